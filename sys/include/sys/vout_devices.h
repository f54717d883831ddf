// Start-up registrations of the video-output devices that the board start
// list runs (the drivers live in dsp/vout).
#pragma once

int lcd_t15p00_register(void);
int dve_register(void);
int hdmi_device_register(void);
