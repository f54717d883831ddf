// What the encoder's frame layer asks of the SBR/PS encoder.
#pragma once

#include <cstdint>

// Non-zero when a tuning row exists for the configuration; the core rate
// (input rate / 2) is stored through core_rate.
int sbr_config_check(std::int32_t bit_rate, std::int32_t alt, std::int32_t core_channels, std::int32_t in_rate,
                     std::int32_t* core_rate);
