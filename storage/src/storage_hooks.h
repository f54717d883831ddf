// Per-drive byte flags of the storage start (drives a to m).
#pragma once

void stk_clear_drive_flags(void);
