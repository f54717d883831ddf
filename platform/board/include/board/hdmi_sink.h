// An HDMI sink (a TV) on the board's HDMI connector: its EDID in the DDC
// EEPROM (whole 128-byte blocks), hot plug and receiver sense, and a CEC
// TV peer. Script commands:
//
//   hdmi plug FILE | hdmi unplug | hdmi sense on|off
//   hdmi bounce PERIOD N          hot plug toggled N times, PERIOD apart
//   hdmi fault plain on|off       reads without the segment pointer corrupt
//   cec send "HEX"                the TV sends a frame ("01 8f")
//   cec occupy ADDR...            logical addresses other devices hold
//   cec busy TIME                 the line held busy
//
// With an outputs file it writes what the sink receives while TMDS is on
// and the transmitter enabled (each line when its value changes):
//   <us> hdmi tmds on|off, hdmi mode hdmi|dvi, hdmi timing H V HTIMING
//   VTIMING SYNC, hdmi avmute 0|1, hdmi audio N CTS LANES,
//   hdmi packet TYPE HEX (header, checksum, payload), and every CEC frame
//   as <us> cec HEX ack|nack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/script.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace board {

class HdmiSink {
 public:
  HdmiSink(soc::Soc& soc, Script& script);
  // The file the sink's lines go to (null: none).
  void set_outputs(std::FILE* f) { out_ = f; }
  // Plugs a sink with the EDID of a file; false with a message.
  bool plug(const std::string& path, std::string* error);
  void unplug();
  static bool read_edid(const std::string& path, std::vector<std::uint8_t>* out, std::string* error);

 private:
  void line(const std::string& key, const std::string& text);
  void scan();

  soc::Soc& soc_;
  std::FILE* out_ = nullptr;
  std::map<std::string, std::string> last_;
  std::unique_ptr<sim::Event> tick_;
  std::unique_ptr<sim::Event> bounce_;
  int bounces_left_ = 0;
  sim::Time bounce_period_ = 0;
};

}  // namespace board
