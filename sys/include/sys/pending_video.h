// The video-output devices that the board start registers and that the
// video-output subsystem does not carry yet; placeholders in
// sys/src/pending_video.cpp until it lands.
#pragma once

int lcd_t15p00_register(void);
int dve_register(void);
int hdmi_device_register(void);
// LCD panel of a device: brightness 0-63.
int lcd_set_brightness(int dev, int value);
