// The six audio clock objects: cyclic handlers that post time-out ticks to
// the audio tasks while armed and turn audio DMA completions into messages
// while polling.
#pragma once

#include "kernel/itron.h"

#define AUDIO_CLOCK_OBJECTS 6

struct audio_clk_obj_t;

// 0, or the number of objects that could not be made.
UB audio_create_clock_objects(void);
void audio_clock_reset(void);
audio_clk_obj_t* audio_clock_object(int slot);

int audio_clock_arm_0(void);
int audio_clock_disarm_0(void);
int audio_clock_poll_on_0(void);
int audio_clock_poll_off_0(void);
int audio_clock_arm_1(void);
int audio_clock_disarm_1(void);
int audio_clock_poll_on_1(void);
int audio_clock_poll_off_1(void);
int audio_clock_arm_2(void);
int audio_clock_disarm_2(void);
int audio_clock_poll_on_2(void);
int audio_clock_poll_off_2(void);
int audio_clock_arm_3(void);
int audio_clock_disarm_3(void);
int audio_clock_poll_on_3(void);
int audio_clock_poll_off_3(void);
int audio_clock_arm_4(void);
int audio_clock_disarm_4(void);
int audio_clock_arm_5(void);
int audio_clock_disarm_5(void);
int audio_clock_poll_on_5(void);
int audio_clock_poll_off_5(void);
