// OSD texts built in 8-bit buffers and widened for the string tables.
#pragma once

#include <span>

// Widens src byte for byte (0xb0 stays the degree sign) into dst, always
// terminated; a text longer than dst holds is cut. The units written.
std::size_t app_str_to_wstr(std::span<char16_t> dst, const char* src);
