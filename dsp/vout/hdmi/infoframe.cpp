// InfoFrame records (AVI, audio, vendor-specific) and the audio tables:
// clock regeneration N and CTS per pixel clock and sample rate, channel
// count per speaker allocation.
#include <array>
#include <cstring>

#include "dsp/edid.h"
#include "sys/printk.h"

namespace {

constexpr int kRates = 7;  // 32, 44.1, 48, 88.2, 96, 176.4, 192 kHz
// Fixes the column order of kN and kCts, so a rate added here needs a column in both tables.
constexpr std::array<int, kRates> kRateHz = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

struct ClockRow {
  std::uint32_t clock;  // 10 kHz
  std::array<std::uint32_t, kRates> v;
};

// The values the HDMI specification recommends.
constexpr std::array<ClockRow, 10> kN = {{
    {2517, {4576, 7007, 6864, 14014, 13728, 28028, 27456}},
    {2520, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
    {2700, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
    {2702, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
    {5400, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
    {5405, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
    {7417, {11648, 17836, 11648, 35672, 23296, 71344, 46592}},
    {7425, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
    {14835, {11648, 8918, 5824, 17836, 11648, 35672, 23296}},
    {14850, {4096, 6272, 6144, 12544, 12288, 25088, 24576}},
}};
// Rows must stay in the order of kN, because hdmi_audio_n_cts uses one index for both. Each pair
// satisfies clock * N / CTS = 128 * rate: 27 MHz * 6144 / 27000 is 6144000, or 128 * 48000.
constexpr std::array<ClockRow, 10> kCts = {{
    {2517, {28125, 31250, 28125, 31250, 28125, 31250, 28125}},
    {2520, {25200, 28000, 25200, 28000, 25200, 28000, 25200}},
    {2700, {27000, 30000, 27000, 30000, 27000, 30000, 27000}},
    {2702, {27027, 30030, 27027, 30030, 27027, 30030, 27027}},
    {5400, {54000, 60000, 54000, 60000, 54000, 60000, 54000}},
    {5405, {54054, 60060, 54054, 60060, 54054, 60060, 54054}},
    {7417, {210937, 234375, 140625, 234375, 140625, 234375, 140625}},
    {7425, {74250, 82500, 74250, 82500, 74250, 82500, 74250}},
    {14835, {421875, 234375, 140625, 234375, 140625, 234375, 140625}},
    {14850, {148500, 165000, 148500, 165000, 148500, 165000, 148500}},
}};

// Indexed by the CEA speaker allocation code: 0x00 is plain stereo, 0x0b has 6 channels and 0x13
// has 8.
constexpr std::array<std::uint8_t, 32> kAllocChannels = {2, 3, 3, 4, 3, 4, 4, 5, 4, 5, 5, 6, 5, 6, 6, 7,
                                                         6, 7, 7, 8, 4, 5, 5, 6, 5, 6, 6, 7, 6, 7, 7, 8};

// Has to come first in a builder, since it wipes the record. Bytes the builder leaves alone are
// therefore sent as 0.
void frame_begin(infoframe* f, int type, int version, int length) {
  std::memset(f, 0, sizeof *f);
  f->type = static_cast<std::uint16_t>(type);
  f->version = static_cast<std::uint16_t>(version);
  f->length = static_cast<std::uint16_t>(length);
}

}  // namespace

// Must run after the last data byte is set. It makes header, checksum and data add up to 0 modulo
// 256: stereo audio sums to 0x84 + 1 + 10 + 1 = 0x90, so pb[0] becomes 0x70. The bound of 28 keeps
// the index inside the payload.
void infoframe_checksum(infoframe* f) {
  unsigned sum = f->type + f->version + f->length;
  for (int i = 1; i <= f->length && i < 28; ++i) sum += f->pb[i];
  f->checksum = static_cast<std::uint16_t>((0x100 - (sum & 0xff)) & 0xff);
  f->pb[0] = f->checksum;
}

void hdmi_build_avi(infoframe* f, int aspect, int mode, int format) {
  frame_begin(f, 0x82, 2, 13);
  // The upper bits carry the colour format: 0x51 is YCbCr 4:4:4, 0x31 is 4:2:2 and 0x11 is RGB.
  f->pb[1] = format == 1 ? 0x51 : format == 2 ? 0x31 : 0x11;
  const bool hd = mode == 1 || mode == 3 || mode == 7 || mode == 8 || mode == 11 || mode == 12;
  // Adds the picture aspect to the colorimetry. A 16:9 picture in one of the listed modes gives
  // 0x20 + 0x88 = 0xa8, and a 4:3 picture in another mode gives 0x10 + 0x48 = 0x58.
  f->pb[2] = static_cast<std::uint16_t>((aspect == 2 ? 0x20 : 0x10) + (hd ? 0x88 : 0x48));
  f->pb[3] = 0;
  f->pb[4] = static_cast<std::uint16_t>(hdmi_mode_to_vic(mode, aspect) & 0xff);
  infoframe_checksum(f);
}

int hdmi_alloc_channels(int code) {
  return code >= 0 && code < 32 ? kAllocChannels[static_cast<std::size_t>(code)] : 0;
}

void hdmi_build_audio(infoframe* f, int alloc) {
  frame_begin(f, 0x84, 1, 10);
  const int n = hdmi_alloc_channels(alloc);
  // The smallest table entry is 2, so this catches only codes outside 0 to 31, for which the
  // lookup gives 0. The frame then describes plain stereo.
  if (n < 2) {
    printk("Audio channels support 2, 4, or 6 channels only!");
    printk("Set to 2 channels!");
    f->pb[1] = 1;
    f->pb[4] = 0;
  } else {
    // The field holds the channel count minus one, rounded down to 2, 4 or 6 channels: a count of
    // 5 is sent as 3, and 7 or 8 as 5. The allocation code itself is sent unchanged.
    f->pb[1] = n <= 3 ? 1 : n <= 5 ? 3 : 5;
    f->pb[4] = static_cast<std::uint16_t>(alloc);
  }
  infoframe_checksum(f);
}

void hdmi_build_vsi(infoframe* f, int video_format, int hdmi_vic, int structure, int ext_data) {
  // The length covers the identifier, the format byte and what follows it. Format 0x20 adds a
  // video code and 0x40 a 3D structure; bytes not set below stay 0 from frame_begin.
  const int length = video_format == 0x20 ? 6 : video_format == 0x40 ? 7 : 5;
  frame_begin(f, 0x81, 1, length);
  // These three bytes are the HDMI identifier 0x000c03, low byte first.
  f->pb[1] = 0x03;
  f->pb[2] = 0x0c;
  f->pb[3] = 0x00;
  f->pb[4] = static_cast<std::uint16_t>(video_format & 0xff);
  if (video_format == 0x20) f->pb[5] = static_cast<std::uint16_t>(hdmi_vic & 0xff);
  if (video_format == 0x40) {
    f->pb[5] = static_cast<std::uint16_t>((structure << 4) & 0xff);
    // The extra data applies only to structures from 8 up. Structure 8 with ext_data 1 gives pb[5]
    // = 0x80 and pb[6] = 0x10.
    f->pb[6] = static_cast<std::uint16_t>(structure >= 8 ? (ext_data << 4) & 0xff : 0);
  }
  for (int i = 1; i <= length; ++i) printk("vs_info_frame.data[%d] = 0x%08x", i, f->pb[i]);
  infoframe_checksum(f);
}

// Takes the rate in Hz, not the codes of hdmi_audio_rate_code, and uses the 48 kHz column for an
// unknown one. Either output may be null, and a bad index returns -1 with both untouched.
int hdmi_audio_n_cts(int clock_index, int rate, std::uint32_t* n, std::uint32_t* cts) {
  if (clock_index < 0 || clock_index >= static_cast<int>(kN.size())) return -1;
  int col = 2;
  for (int i = 0; i < kRates; ++i)
    if (kRateHz[static_cast<std::size_t>(i)] == rate) col = i;
  if (n) *n = kN[static_cast<std::size_t>(clock_index)].v[static_cast<std::size_t>(col)];
  if (cts) *cts = kCts[static_cast<std::size_t>(clock_index)].v[static_cast<std::size_t>(col)];
  return 0;
}

// N by pixel clock (10 kHz), falling back to the 27 MHz row; nothing calls it.
int hdmi_audio_n_lookup(std::uint32_t clock, int rate, std::uint32_t* n) {
  // Only an exact clock selects another row: 2702 finds row 3, while 2701 stays on row 2.
  int row = 2;
  for (std::size_t i = 0; i < kN.size(); ++i)
    if (kN[i].clock == clock) row = static_cast<int>(i);
  return hdmi_audio_n_cts(row, rate, n, nullptr);
}
