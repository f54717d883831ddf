// Readable task names, one 128-byte entry per kernel task id 1..96.
#pragma once

#include "kernel/itron.h"

#define TASK_NAME_ENTRIES 96
#define TASK_NAME_LEN 128

// Task id 0 is the calling task. Names of 128 characters or more are cut to
// 127 and terminated.
void task_set_name(ID tskid, const char* name);
// "?" for an id that cannot be resolved, lies outside 1..96 or is unnamed.
const char* task_get_name(ID tskid);
// Sets every entry to unset (kernel-init time).
void task_name_clear(void);
