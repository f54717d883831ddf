// Snaps of the video output for scripts and tests.
#pragma once

#include <string>

#include "soc/vout.h"

namespace soc {

// Writes the output as a PNG file as Vout::snap_png does; with osd_only the
// OSD layers alone, over black (no picture, no background colour).
bool vout_snap_png(const Vout& vout, const std::string& path, std::string* error, bool osd_only);

}  // namespace soc
