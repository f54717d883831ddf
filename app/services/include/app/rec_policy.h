// Recording start policy: whether a recorder starts recording by itself,
// the timer handlers that hand it the record key, the forced-recording end,
// and the G-sensor shock detector.
#pragma once

#include "kernel/itron.h"

// Decides the automatic start of a recorder application (16, 17, 18).
INT app_check_boot_to_record(void);
// The record key with motion detection on arms or disarms the current
// recorder's motion standby instead of recording: 1 when it toggled, else 0.
INT app_check_motion_detection_reminder_enable(void);
// Timer-2 handlers: the record key 0xfffe000c, and 0xfffe0045 on DC power.
INT app_boot_rec_tick(INT event);
INT app_boot_rec_tick_dc(INT event);
// Timer-1 handler of the event wait: shows object 0x215 each second and
// posts 0xfffe004c when `wait_time` seconds have passed.
INT app_wait_time_tick(INT event);
// Timer-1 handler of the bad-pixel calibration (preference
// `calibration_flag`), a count from 4 a tick: the bad-pixel step at 3, the
// notice (objects 398, 394, 395) at 2, its second picture (396) at 1, the
// calibration at 0. The flag is cleared and saved only when the
// calibration succeeds ("Calibration failed (N)" otherwise); either way
// the notice goes and the handler takes itself off timer 1.
INT app_cal_start_tick(INT event);
// Timer-1 handler that ends a forced recording after `force_rec_ticks`.
INT app_force_rec_clear_tick(INT event);
// Shock detector over samples (x, y, z) against threshold t: the axes that
// triggered (bit 2 x, bit 1 y, bit 0 z).
INT app_gsensor_detect(INT x, INT y, INT z, INT t);
// Forgets the samples seen (the next call starts filling afresh).
void app_gsensor_detect_reset(void);
// Threshold of a G-sensor level (0: off).
INT app_gsensor_threshold(UW level);
// Reads the G-sensor and posts 0x00150005 on a shock.
INT app_gsensor_sample_tick(void);
// The G-sensor sample as OSD text (object 0x21b while `gsensor_osd` is 1)
// and as the G-sensor track text; a value beyond 255 forgets the samples.
INT app_gsensor_show(INT x, INT y, INT z);
// The G-sensor track's data callback: its text and length.
INT app_gsensor_get_track(UW* len, const char** text);
// Disables both data tracks; with flag 1 registers and enables the GPS
// track (GPS on) and the G-sensor track (G-sensor level set), 500 ms each.
INT app_register_ext_tracks(UW flag);
