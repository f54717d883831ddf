// Loop-recording space: what loop recording can use on the active drive,
// the recordable time on it, and the loop clip length that fits.
#pragma once

#include "kernel/itron.h"

// The writable space's code for "cannot be told" (no card, a capacity out of
// range): no amount of space, and nothing is added to or taken from it.
inline constexpr UW APP_SPACE_UNDETERMINED = 0x0ffffffdu;
inline constexpr bool app_space_known(UW space_k) { return space_k != APP_SPACE_UNDETERMINED; }

// Free space of the active drive in K; 0 without a usable drive or when the
// drive reports an impossible value.
INT app_get_active_free_space(void);
// Seconds recordable on space K at `rec_bitrate` (the quality's fallback
// rate while it is 0).
UW app_loop_record_seconds(UW space_k);
// Stores and returns `total_recording_times` (on `writable_space`; 0 while
// that is undetermined).
UW app_calc_total_record_time(void);
// Stores `rec_time_left` (on the free space) and shows it as the recordable
// time.
INT app_calc_record_time(void);
// The loop clip length in minutes suggested for the total time (0 while the
// writable space is being recomputed).
INT app_loop_rec_reserve_check(void);
// Lowers *len to the cap the total time allows.
INT app_limit_split_time(UB* len, UW value);
// 0 fewer than two loop clips fit, 1 two, 2 three or more, 3 protected
// numbering nearly exhausted.
INT app_min_overwrite_time_check(void);
// Whether three loop clips fit on `writable_space`.
bool app_three_loop_clips_fit(void);
// Whether three loop clips fit (true when the test does not apply).
INT app_overwrite_space_check(void);

// The clip walks. Each recomputes or frees space on the active drive through
// the DMF's video order, where the protected clips (directory 100) come
// first.
// Recomputes `writable_space` and the protected-clip count when the card
// changed; whether three loop clips fit (true while that cannot be told).
INT app_check_writable_space_attribute_minus_method(void);
// Counts the protected clips of the active drive into `locked_files_number`
// (and raises `dmf_video_last_protect_index` to their highest number)
// without the rest of the recomputation: a card put in with loop recording
// off is never measured. The count.
INT app_recount_locked_files(void);
// Deletes the oldest protected clips down to `locked_files_limit`.
INT app_too_many_locked_file_process(void);
// Deletes every protected clip (the "yes" of the question); 0.
INT y_n_app_yes_set(void);
// Deletes the oldest protected clips until three loop clips fit.
INT app_locked_file_space_low_process(void);
// The protected-clip warning: shown (GUI object 4, ROM string 732) and, as a
// timer-1 handler, blinked with the backlight on and a beep every other
// tick; it removes itself after 10 ticks, or after one on drive A.
INT app_locked_file_warning_show(void);
INT app_locked_limit_warning_tick(INT event);
// The over-limit deletion in slices: at most 31 clips visited per call, the
// walk going on where the last call stopped (`too_many_files_resume_name`);
// the deletes are not awaited. 0.
INT app_too_many_files_process(void);
// Raises `dmf_video_last_protect_index` to the number of four ASCII digits;
// -1 (nothing changed) when they are not four digits.
INT app_update_last_protect_index(const char* digits);
// Deletes the oldest unprotected clips until needed x 1000 K are free;
// protected clips and the clip being recorded stay.
INT app_free_space_by_deleting_oldest(UW needed);
// Protects the clip recorded just before the current one: moved into
// directory 100 under the next protected number and marked read-only. -1
// when refused, else the DMF result.
INT app_move_lock_last_recorded_file(void);
// Copies a clip or photo between drive A (active A or L) and the card (active
// D) under the next number of the target's last index (`dmf_video_last_index`
// on the card, `dmf_internal_last_index` on A; 9999 goes on to number 1 of
// the next directory), stored on success with `file_copied`. 0, -2 when the
// target has less free space than the file or 12288 K, -3 for another active
// drive, -1 for a name without its numbers, else the copy's error.
INT app_copy_file_to_other_drive(const char16_t* src);
