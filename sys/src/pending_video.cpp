// Placeholders of the video-output devices: each notes its call and
// registers nothing.
#include "sys/pending.h"
#include "sys/pending_video.h"

int lcd_t15p00_register(void) { pending_note("lcd_t15p00_register"); return 0; }
int dve_register(void) { pending_note("dve_register"); return 0; }
int hdmi_device_register(void) { pending_note("hdmi_device_register"); return 0; }
int lcd_set_brightness(int dev, int value) {
  pending_note("lcd_set_brightness", dev, value);
  return 0;
}
