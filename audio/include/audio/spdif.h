// The digital audio input's detection (PCM or a compressed bitstream) and
// the DDCE application test task, which turns each word it receives into
// one HMI message for the applications.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define SPDIF_RX_PCM 0
#define SPDIF_RX_BITSTREAM 1
#define SPDIF_RX_NONE 2

// Polls the receiver's status in 16 steps of time_out / 16 ms (at least
// 10 ms): SPDIF_RX_PCM, SPDIF_RX_BITSTREAM, or SPDIF_RX_NONE when no lock
// was seen.
int spdif_rx_detect(int time_out);
// The receiver's two status words through the codec lock. This board has
// no receiver behind them: both read 0 unless a test seam supplies them.
void aud_adda_spdif_status(UW* first, UW* second);
typedef void (*spdif_status_seam_t)(UW* first, UW* second);
// The same words without the codec lock, for the clock callback (handler
// context).
void audio_spdif_peek_status(UW* first, UW* second);
void audio_spdif_set_status_seam(spdif_status_seam_t seam);
// Prints the receiver's state once (protocol error, bitstream or PCM).
void audio_spdif_status(void);

#define DDCE_HMSG 0x400a0000u
// 0, or -1 when its memory or an object could not be had (nothing is
// kept then); a second create while it runs is -1.
int ddce_apptest_create(void);
void ddce_apptest_delete(void);
int ddce_apptest_send(UW word);
// Takes one word the task has not taken (waits); -1 without the task.
int ddce_apptest_receive(UW* word);
// Called by the task for each word (nothing to do on this camera).
void ddce_apptest_hook(UW word);
ID ddce_apptest_task_id(void);
