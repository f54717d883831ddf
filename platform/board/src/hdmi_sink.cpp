/*
 * Plays the display at the far end of the HDMI link and logs what it receives. Script commands
 * change hot plug, sense, the EDID and the CEC line at given times, while a repeating event
 * samples the transmitter's registers once a frame. Everything scan() sees goes through line(),
 * which prints only changes; CEC frames are printed as they come, straight from their callback.
 */
#include "board/hdmi_sink.h"

#include <cinttypes>
#include <fstream>
#include <iterator>
#include <set>

namespace board {

namespace {
constexpr sim::Time kFrame = 16683 * sim::kUs;  // the sink looks once a frame

// Accepts 1 to 16 bytes, with spaces ignored wherever they stand: "40 04" and "4004" both give
// 0x40, 0x04. On a bad digit it returns false with the earlier bytes already in the output, so
// callers must not use them.
bool parse_hex_bytes(const std::string& text, std::vector<std::uint8_t>* out) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 32) return false;
  out->clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string b = digits.substr(i, 2);
    const long v = std::strtol(b.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char t[4];
  for (std::uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}
}  // namespace

HdmiSink::HdmiSink(soc::Soc& soc, Script& script)
    : soc_(soc), tick_(std::make_unique<sim::Event>()), bounce_(std::make_unique<sim::Event>()) {
  soc_.idc().ddc().absent = true;  // nothing plugged at power-on
  last_["tmds"] = "tmds off";      // a line only once TMDS comes on
  // The event re-arms itself after each scan, so sampling goes on whether or not TMDS is active.
  tick_->set([this] {
    scan();
    tick_->schedule_in(kFrame);
  });
  tick_->schedule_in(kFrame);
  bounce_->set([this] {
    if (bounces_left_ <= 0) return;
    // Each step inverts the present hot-plug level and makes sense follow it. Starting plugged
    // with N = 3 gives off, on, off: an odd count ends in the opposite state, an even one where it
    // began. The EDID's presence is not touched.
    const bool on = !soc_.hdmi().hot_plug();
    soc_.hdmi().set_hot_plug(on);
    soc_.hdmi().set_sense(on);
    if (--bounces_left_ > 0) bounce_->schedule_in(bounce_period_);
  });
  soc_.hdmi().on_cec_frame([this](const soc::HdmiTx::CecFrame& f) {
    if (out_ != nullptr)
      std::fprintf(out_, "%" PRIu64 " cec %s %s\n", sim::now() / sim::kUs, hex(f.bytes).c_str(),
                   f.ack ? "ack" : "nack");
  });
  script.add_command(
      "hdmi",
      "<time> hdmi plug FILE | unplug | sense on|off | bounce PERIOD N | fault plain on|off  (the HDMI sink)",
      [](const Script::Args& a, std::string* e) {
        sim::Time t = 0;
        std::vector<std::uint8_t> edid;
        // Loads the EDID only to reject an unusable file early; plug() reads it again when the
        // command runs.
        if (a.size() == 2 && a[0] == "plug") return read_edid(a[1], &edid, e);
        if (a.size() == 1 && a[0] == "unplug") return true;
        if (a.size() == 2 && a[0] == "sense" && (a[1] == "on" || a[1] == "off")) return true;
        if (a.size() == 3 && a[0] == "fault" && a[1] == "plain" && (a[2] == "on" || a[2] == "off")) return true;
        // The period must be above zero as well as the count, or the toggles would all fall on the
        // same instant.
        if (a.size() == 3 && a[0] == "bounce" && sim::parse_time(a[1], &t) && t > 0 && std::atoi(a[2].c_str()) > 0)
          return true;
        *e = "plug FILE, unplug, sense on|off, bounce PERIOD N or fault plain on|off expected";
        return false;
      },
      [this](const Script::Args& a) {
        if (a[0] == "plug") {
          std::string err;
          if (!plug(a[1], &err)) sim::report("hdmi", "%s", err.c_str());
        } else if (a[0] == "unplug") {
          unplug();
        } else if (a[0] == "sense") {
          soc_.hdmi().set_sense(a[1] == "on");
        } else if (a[0] == "fault") {
          soc_.idc().ddc().corrupt_plain = a[2] == "on";
        } else {
          sim::parse_time(a[1], &bounce_period_);
          bounces_left_ = std::atoi(a[2].c_str());
          // The first toggle comes one full period after the command, not at once.
          bounce_->schedule_in(bounce_period_);
        }
      });
  script.add_command(
      "cec", "<time> cec send \"HEX\" | occupy ADDR... | busy TIME  (the TV on the CEC line)",
      [](const Script::Args& a, std::string* e) {
        std::vector<std::uint8_t> b;
        sim::Time t = 0;
        if (a.size() == 2 && a[0] == "send" && parse_hex_bytes(a[1], &b)) return true;
        if (!a.empty() && a[0] == "occupy") {
          for (std::size_t i = 1; i < a.size(); ++i) {
            char* end = nullptr;
            // Base 0 takes decimal, 0x and leading-zero octal forms, so 0xe and 14 name the same
            // address. The second callback must parse with the same base.
            const long v = std::strtol(a[i].c_str(), &end, 0);
            if (a[i].empty() || *end != '\0' || v < 0 || v > 14) {
              *e = "logical addresses 0-14 expected";
              return false;
            }
          }
          // A bare "occupy" is valid too and hands over an empty set.
          return true;
        }
        if (a.size() == 2 && a[0] == "busy" && sim::parse_time(a[1], &t)) return true;
        *e = "send \"HEX\", occupy ADDR... or busy TIME expected";
        return false;
      },
      [this](const Script::Args& a) {
        if (a[0] == "send") {
          std::vector<std::uint8_t> b;
          // The result can be ignored because the checking callback has already parsed the same
          // text.
          parse_hex_bytes(a[1], &b);
          soc_.hdmi().cec_peer_send(b);
        } else if (a[0] == "occupy") {
          std::set<int> s;
          for (std::size_t i = 1; i < a.size(); ++i) s.insert(static_cast<int>(std::strtol(a[i].c_str(), nullptr, 0)));
          soc_.hdmi().cec_occupy(s);
        } else {
          sim::Time t = 0;
          sim::parse_time(a[1], &t);
          soc_.hdmi().cec_busy(t);
        }
      });
}

// Checks only the size: 1 to 256 whole blocks, so 128 and 256 bytes pass while 200 does not. The
// output is already overwritten when a size is refused.
bool HdmiSink::read_edid(const std::string& path, std::vector<std::uint8_t>* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (out->empty() || out->size() % 128 != 0 || out->size() > 256 * 128) {
    *error = path + ": an EDID is whole 128-byte blocks";
    return false;
  }
  return true;
}

// The EDID is in place before hot plug rises, so code reacting to the edge can read it at once. If
// the file fails, the current connection stays as it was.
bool HdmiSink::plug(const std::string& path, std::string* error) {
  std::vector<std::uint8_t> edid;
  if (!read_edid(path, &edid, error)) return false;
  auto& ddc = soc_.idc().ddc();
  ddc.data = std::move(edid);
  ddc.absent = false;
  soc_.hdmi().set_hot_plug(true);
  soc_.hdmi().set_sense(true);
  return true;
}

// Reverse order of plug(): the line drops first, then the DDC stops answering. The EDID bytes stay
// stored but are marked absent.
void HdmiSink::unplug() {
  soc_.hdmi().set_hot_plug(false);
  soc_.hdmi().set_sense(false);
  soc_.idc().ddc().absent = true;
}

void HdmiSink::line(const std::string& key, const std::string& text) {
  auto it = last_.find(key);
  if (it != last_.end() && it->second == text) return;
  // Remembered even with no output open, so a state first seen then is not printed later unless it
  // changes.
  last_[key] = text;
  if (out_ != nullptr) std::fprintf(out_, "%" PRIu64 " hdmi %s\n", sim::now() / sim::kUs, text.c_str());
}

void HdmiSink::scan() {
  soc::HdmiTx& t = soc_.hdmi();
  const bool on = t.active();
  line("tmds", on ? "tmds on" : "tmds off");
  // The other keys keep their last text while TMDS is off. Coming back with the same mode and
  // timing therefore logs just "tmds on".
  if (!on) return;
  char b[160];
  line("mode", (t.peek(0x008) & 1u) ? "mode hdmi" : "mode dvi");
  std::snprintf(b, sizeof b, "timing %u %u %08x %08x %u", t.peek(0x29c), t.peek(0x298), t.peek(0x294), t.peek(0x290),
                t.peek(0x2a0));
  line("timing", b);
  line("avmute", (t.peek(0x134) & 1u) ? "avmute 1" : "avmute 0");
  if (!(t.peek(0x008) & 1u)) return;  // DVI: no packets
  std::snprintf(b, sizeof b, "audio %u %u %u", t.peek(0x10c) & 0xfffffu, t.peek(0x108), t.peek(0x110) & 7u);
  line("audio", b);
  struct Slot {
    int kind;
    std::uint32_t header;
    int shift;
  };
  // Each slot gives the packet type, its header register and the position of its two-bit field in
  // 0x130. With 0x80 there, (0x80 >> 6) & 3 is 2, so packet 82 is logged; 1 and 3 are skipped like
  // 0.
  for (const Slot& s : {Slot{0x82, 0x1a4, 6}, Slot{0x83, 0x1c8, 8}, Slot{0x84, 0x1ec, 10}, Slot{0x81, 0x210, 12}}) {
    if (((t.peek(0x130) >> s.shift) & 3u) != 2u) continue;  // sent every frame only
    const std::uint32_t h = t.peek(s.header);
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                                       static_cast<std::uint8_t>(h >> 16)};
    // The third header byte counts the payload bytes without the checksum in front of them.
    const unsigned length = (h >> 16) & 0xffu;
    std::vector<std::uint8_t> pb;
    // Each register pair carries seven bytes, four from the first and three from the second, low
    // byte first. Four pairs give 28; for header 0x1a4 they run from 0x1a8 to 0x1c4.
    for (std::uint32_t g = 0; g < 4; ++g) {
      const std::uint32_t a = t.peek(s.header + 4 + 8 * g), c = t.peek(s.header + 8 + 8 * g);
      for (int i = 0; i < 4; ++i) pb.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
      for (int i = 0; i < 3; ++i) pb.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
    }
    // "<=" takes in the checksum: length 13 copies 14 bytes, 17 with the header. A length above 27
    // stops at the 28 bytes collected.
    for (unsigned i = 0; i <= length && i < pb.size(); ++i) bytes.push_back(pb[i]);
    std::snprintf(b, sizeof b, "packet %02x ", s.kind);
    // A key per packet type keeps one packet's change from reprinting the others. A packet that
    // stops leaves no line, and returning unchanged leaves none either.
    line("packet" + std::to_string(s.kind), b + hex(bytes));
  }
}

}  // namespace board
