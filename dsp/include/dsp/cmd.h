// DSP command builders: one function per command lays out its record
// (little-endian, zero-filled, addresses physical), logs it on request and
// hands it to the transport. See cmd/catalogue.cpp for the catalogue.
#pragma once

#include <cstdint>

// Log switches (debug shell "iav": "dsp_cmd", "idsp_cmd").
void dsp_cmd_log_enable(int on);
void dsp_img_cmd_log_enable(int on);
int dsp_cmd_log_is_on(void);
// Result of the last writer call of any builder.
int dsp_cmd_last_result(void);
