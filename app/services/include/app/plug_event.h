// The plug-event handling the system and USB applications share: outputs
// plugged or removed, the external device, the audio jacks.
#pragma once

#include "kernel/itron.h"

// What a caller handles beyond the common plugs.
enum app_plug_extra : UW {
  APP_PLUG_COMMON = 0,
  // 0x120019/0x12001a set the audio input channel.
  APP_PLUG_AUDIO_IN = 1u << 0,
  // The AV-in plug (0x120000/0x120001) and the earphone and sensor jacks
  // (0x120019-0x12001c): the audio input channel, the output change and the
  // recorder parameter hooks.
  APP_PLUG_MSC = 1u << 1,
};

// 0 handled, -1 a message that is not a plug event of the caller.
INT app_plug_event(UW msg, UW extras = APP_PLUG_COMMON);
