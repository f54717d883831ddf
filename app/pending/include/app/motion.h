// Motion detection of the recorder previews.
#pragma once

#include "kernel/itron.h"

// 1 arms the detection (when the motion setting is on), 0 disarms it; 0.
INT motion_detect_enable(UW on);
