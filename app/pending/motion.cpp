// Placeholder of motion detection: records each call; nothing is detected.
#include "app/motion.h"
#include "sys/pending.h"

INT motion_detect_enable(UW on) { pending_note("motion_detect_enable", on); return 0; }
