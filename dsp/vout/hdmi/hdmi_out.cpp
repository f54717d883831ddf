// The HDMI device of the registry: plug handling and the capability mask,
// mode set-up from the sink's own timings, HDMI or DVI, colour formats, the
// InfoFrames and the audio set-up.
#include <array>
#include <cstring>

#include "../vout_modes.h"
#include "dsp/hdmi.h"
#include "hdmi_internal.h"
#include "pending_neighbours.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/i2s.h"
#include "sys/irq.h"
#include "sys/printk.h"

namespace {

using hdmi::reg;

// These two records carry state between the steps of a mode change. Plug handling fills
// g_sink.edid and g_out.caps. Mode set-up then picks clock_index, and the video step sets
// cur_format, color_format and the 3D fields. The audio step comes last because it reads
// clock_index, active_3d and the 3D fields to build its packets.
hdmi::OutputState g_out{};
hdmi::SinkState g_sink{};

std::uint32_t rd(std::uint32_t off) { return readl(reg(off)); }
void wr(std::uint32_t off, std::uint32_t v) { writel(reg(off), v); }

// The index is the bit number in the capability mask, so the order here must follow the HDMI_VO_
// bit order. kCapOrder only rearranges the printing.
constexpr std::array<const char*, 13> kCapNames = {"HDMI_VO_1080P",   "HDMI_VO_720P",    "HDMI_VO_480P",
                                                   "HDMI_VO_1080I",   "HDMI_VO_576P",    "HDMI_VO_480I",
                                                   "HDMI_VO_576I",    "HDMI_VO_720P50",  "HDMI_VO_1080I50",
                                                   "HDMI_VO_1080P50", "HDMI_VO_1080P24", "HDMI_VO_1080P25",
                                                   "HDMI_VO_1080P30"};
// Print order of the capability lines.
constexpr std::array<int, 13> kCapOrder = {5, 2, 1, 3, 0, 6, 4, 7, 8, 9, 10, 11, 12};

// Two of these codes steer the code below: 3 is the state in which the AVI packet and the audio
// are set up, and codes from 0x11 up stop the sink's timings from being used for progressive
// modes.
const char* cable_text(int s) {
  switch (s) {
    case 1: return "Cable plug-in_check EDID";
    case 2: return "Cable plug-in check";
    case 3: return "Cable plug-in HDMI output";
    case 4: return "Cable plug-in DVI output";
    case 0x10: return "Cable unplug";
    case 0x11: return "Cable plug-in check EDID corrupted";
    case 0x12: return "Cable plug-in HDMI out RX No Power";
    case 0x13: return "Cable plug-in DVI out RX No Power";
    default: return "Unknown Cable status";
  }
}

// Mode -> {row, format name, line length} of the HDMI set-up.
struct HdmiMode {
  int mode, row;
  const char* name;
  std::uint32_t line;
};
// Modes 9 and 10 have no entry, so find_mode returns null for them and the callers give up with
// -1. The line length is the total pixels per line; vout_apply_dtd_timing multiplies it by line
// counts to get vertical sync positions in pixels.
constexpr std::array<HdmiMode, 10> kModes = {{{1, 2, "720p60", 1650},
                                              {2, 1, "480p", 858},
                                              {3, 3, "1080i60", 2200},
                                              {4, 12, "576p", 864},
                                              {5, 4, "480i", 858},
                                              {6, 15, "576i", 864},
                                              {7, 13, "720p50", 1980},
                                              {8, 14, "1080i50", 2640},
                                              {11, 26, "1080p25", 2640},
                                              {12, 27, "1080p30", 2200}}};
const HdmiMode* find_mode(int m) {
  for (const HdmiMode& x : kModes)
    if (x.mode == m) return &x;
  return nullptr;
}

// Rows 11 and 24 are accepted by hdmi_vout_format too, although no entry of kModes leads to them.
bool hd_row(int row) {
  return row == 2 || row == 3 || row == 11 || row == 13 || row == 14 || row == 24 || row == 26 || row == 27;
}
bool sd_row(int row) { return row == 1 || row == 4 || row == 12 || row == 15; }

// Colour conversion B for the current format row and colour format.
void load_csc_b(int ch, int format, int dvi) {
  // The row comes from the stored EDID state and not from an argument, so hdmi_vout_format has to
  // store cur_format before it calls this.
  const int row = g_sink.edid.cur_format;
  const int fmt_index = format == 1 ? 1 : format == 2 ? 3 : 2;
  // These defaults stay for a row that is neither SD nor HD, for example when no format has been
  // set yet.
  int matrix = 1, cls = 0;
  if (sd_row(row)) {
    matrix = format == 2 ? 4 : format == 1 ? 6 : (dvi ? 1 : 0);
    cls = format == 1 || format == 2 ? 1 : 0;
  } else if (hd_row(row)) {
    // The DVI flag changes the matrix only for RGB; both YCbCr formats use the same one either
    // way.
    matrix = format == 2 ? 5 : format == 1 ? 7 : (dvi ? 3 : 2);
    cls = format == 1 || format == 2 ? 3 : 2;
  }
  // The last argument packs class and format into one index of three formats per class. 720p (row
  // 2) in RGB has class 2 and fmt_index 2, giving 2 * 3 + 2 - 1 = 7; in YCbCr 4:4:4 it has class 3
  // and fmt_index 1, giving 9.
  vout_load_csc_preset(ch, 2, matrix, cls * 3 + fmt_index - 1);
}

// The two-bit field at bits 11 and 12 uses another coding than the format argument: 0 becomes 2, 1
// stays 1 and 2 becomes 3. The argument's own coding is kept in g_out, where
// hdmi_config_video_impl picks it up at the next mode change. Unknown formats count as RGB in both
// places.
void set_color_bits(int ch, int format) {
  const std::uint32_t v = format == 1 ? 1u : format == 2 ? 3u : 2u;
  vout_channel* c = vout_get_channel(ch);
  if (c) c->ctrl = (c->ctrl & ~(3u << 11)) | v << 11;
  g_out.color_format = format == 1 ? 1 : format == 2 ? 2 : 0;
}

int hdmi_hpd_query(hdmi_dev*) { return (rd(hdmi::kStatus) & hdmi::kStatusHotPlug) ? 1 : 0; }

int hdmi_init_slot(hdmi_dev*) { return 0; }

// Works on a copy of the channel's configuration, so the other fields go back unchanged through
// vout_set_config.
int hdmi_set_aspect_slot(hdmi_dev* dev, int aspect) {
  const vout_config* c = vout_get_config(static_cast<int>(dev->vout_channel));
  if (c == nullptr) return -1;
  vout_config cfg = *c;
  cfg.aspect = static_cast<std::uint8_t>(aspect);
  return vout_set_config(static_cast<int>(dev->vout_channel), &cfg);
}

void shutdown_steps() {
  printk("Vlta HDMI shutdown");
  hdmi_tmds_off();
  hdmi_tx_disable();
  hdmi_tx_clock_off();
  // Clearing the flag and the error together lets the next plug event get past the early return in
  // hdmi_plug_handler and read the EDID afresh. The rest of the EDID record stays as it was until
  // edid_reset runs there.
  g_sink.edid_valid = 0;
  g_sink.edid.error = EDID_UNREAD;
}

}  // namespace

namespace hdmi {
OutputState& out() { return g_out; }
SinkState& sink() { return g_sink; }
void power_on_out() {
  g_out = {};
  g_sink = {};
  g_sink.edid.error = EDID_UNREAD;
}
}  // namespace hdmi

edid_info* hdmi_edid(void) { return &g_sink.edid; }
std::uint32_t hdmi_caps(void) { return g_out.caps; }

// Rebuilds the mask from the EDID and overwrites the old one, so modes forced on by hand have to
// be added after this call.
std::uint32_t hdmi_print_video_caps(void) {
  g_out.caps = hdmi_vo_mode_of(&g_sink.edid);
  for (int bit : kCapOrder)
    if (g_out.caps & (1u << bit)) printk("Video cap : %s", kCapNames[static_cast<std::size_t>(bit)]);
  return g_out.caps;
}

void hdmi_vout_format(int row, int format, int, int dvi) {
  struct Row {
    int row;
    std::uint32_t mask, value;
  };
  // Each entry keeps the bits set in mask and then ORs in value. The masks leave bits 11 and 12
  // alone and the values do not set them, so the colour field survives until set_color_bits
  // rewrites it.
  static constexpr std::array<Row, 12> kRows = {{{1, 0xe1de7fd0u, 0x100e0011u},
                                                 {2, 0xe1dfffd0u, 0x100f8014u},
                                                 {3, 0xe1ffffd0u, 0x102f8016u},
                                                 {4, 0xe1fe7ff0u, 0x102e0030u},
                                                 {11, 0xe1d7ffd0u, 0x10078018u},
                                                 {12, 0xe1de7fd0u, 0x100e0013u},
                                                 {13, 0xe1dfffd0u, 0x100f8015u},
                                                 {14, 0xe1ffffd0u, 0x102f8017u},
                                                 {15, 0xe1fe7ff0u, 0x102e0032u},
                                                 {24, 0xe1d7ffd0u, 0x10078019u},
                                                 {26, 0xe1d7ffd0u, 0x1007801cu},
                                                 {27, 0xe1d7ffd0u, 0x1007801du}}};
  const int ch = 0;
  const std::uint32_t before = vout_get_ctrl_shadow(ch);
  // Fallback for an unknown row: bits 25 to 28 are cleared, then bits 28 and 4 are set. cur_format
  // is not touched in that case, so the colour conversion below still follows the previous row.
  std::uint32_t image = (before & 0xe1ffffffu) | 0x10000010u;
  const Row* found = nullptr;
  for (const Row& r : kRows)
    if (r.row == row) found = &r;
  if (found) {
    image = (before & found->mask) | found->value;
    g_sink.edid.cur_format = static_cast<std::uint16_t>(row);
  } else {
    printk("Unknow Video mode!");
  }
  vout_set_ctrl(ch, image);
  set_color_bits(ch, format);
  // set_color_bits changes only the ctrl field of the channel record, so the control word is
  // written a second time to bring the new colour bits out.
  vout_set_ctrl(ch, vout_get_ctrl_shadow(ch));
  load_csc_b(ch, format, dvi);
}

int hdmi_set_csc(hdmi_dev* dev, int format) {
  printk(format == 1 ? "YCBCR444 CSC" : format == 2 ? "YCBCR422 CSC" : "RGB444 CSC");
  const int ch = static_cast<int>(dev->vout_channel);
  set_color_bits(ch, format);
  load_csc_b(ch, format, 0);
  return 0;
}

// The buffer must hold 128 bytes, one EDID block, printed as 8 rows of 16. The result is that
// block's checksum from edid_block_checksum, or -1 for a null buffer or a failed read.
int hdmi_dump_edid(hdmi_dev*, int segment, int offset, std::uint8_t* buf) {
  if (buf == nullptr) return -1;
  if (hdmi_ddc_read(segment, offset, buf, 128) != 0) return -1;
  printk("Segment = 0x%02x, Word Offset = 0x%02x", segment, offset);
  printk("All numbers are Hex, omitted the prefix 0x");
  // A row needs 4 characters of label and 16 times 3 of data, 52 in all, so 96 leaves room and n
  // stays below the buffer size.
  char line[96];
  int n = std::snprintf(line, sizeof line, "H:L ");
  for (int c = 0; c < 16; ++c) n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02x ", c);
  printk("%s", line);
  printk("---------------------------------------------------");
  for (int r = 0; r < 8; ++r) {
    n = std::snprintf(line, sizeof line, "%02x |", r * 16);
    for (int c = 0; c < 16; ++c)
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02x ", buf[r * 16 + c]);
    printk("%s", line);
  }
  return edid_block_checksum(buf);
}

int hdmi_vic_3d_modes(hdmi_dev*, int mode, int aspect) {
  const int vic = hdmi_mode_to_vic(mode & 0x7fff, aspect);
  for (const edid_svd& s : g_sink.edid.svd)
    if (s.vic == vic && vic != 0) return s.struct_modes | s.detail << 16;
  return 0;
}

// Runs once per connection: after the EDID has been handled, further calls return -1 until a
// shutdown clears edid_valid or the error is back at EDID_UNREAD. A read that fails still ends
// with a capability mask and with edid_valid set.
int hdmi_plug_handler(hdmi_dev* dev) {
  edid_info& e = g_sink.edid;
  if (g_sink.edid_valid == 0) {
    edid_reset(&e);
  } else if (e.error != EDID_UNREAD) {
    return -1;
  }
  // Stays -1 if the transmitter clock does not start, so that case takes the same failure path as
  // a bad EDID.
  int r = -1;
  if (hdmi_tx_clock_on() == 0) {
    r = hdmi_read_edid(&e, 0);
    // shutdown_steps puts the error back to EDID_UNREAD, so the messages below no longer show the
    // corrupt-read code, and a later plug event may try again.
    if (e.error == EDID_READ_CORRUPT) shutdown_steps();
  }
  hdmi_set_color_format(0, 0);
  hdmi_print_video_caps();
  if (r != 0) {
    printk("HDMI EDID parsing failed!!");
    printk("hdmi cable Error code = 0x%x", e.cable_status);
    printk("dev info error code = 0x%x", e.error);
    printk("Warning message!");
    printk("%s", cable_text(e.cable_status));
    printk("%s", edid_error_text(e.error));
    // For these three errors the sink is still given a basic picture: 480p and 576p are forced on,
    // and timings for VIC 2 and 17 are added so that the later search for a matching timing has
    // something to find.
    if (e.error == EDID_BAD_VERSION || e.error == EDID_NO_861 || e.error == EDID_CHECKSUM) {
      g_out.caps |= HDMI_VO_480P | HDMI_VO_576P;
      edid_add_vic_timing(&e, 2);
      edid_add_vic_timing(&e, 17);
      printk("Force set video format = 0x%.8x", g_out.caps);
      hdmi_set_color_format(0, 0);
    }
  }
  (void)dev;
  // Set on failure as well. hdmi_edid_ready, however, is called only when the EDID carries no
  // error.
  g_sink.edid_valid = 1;
  printk("Video capability = 0x%.8x", g_out.caps);
  if (e.error == 0) hdmi_edid_ready();
  return r;
}

int hdmi_shutdown(hdmi_dev*) {
  shutdown_steps();
  return 0;
}

// Turns one detailed timing into sync pulses and an active window. Horizontal values are divided
// by rep; vertical sync positions are counted in pixels, as lines times line length. It returns -1
// for bad arguments and -2 for a timing that does not fit.
int vout_apply_dtd_timing(int ch, edid_info* e, int index, int line, int rep) {
  if (e == nullptr || index < 0 || index >= EDID_DTDS || rep <= 0 || line <= 0) return -1;
  const edid_dtd& d = e->dtd[index];
  // A timing whose front porch and sync do not fit its blanking is unusable.
  if (d.h_sync_offset + d.h_sync_width > d.h_blank || d.v_sync_offset + d.v_sync_width > d.v_blank) return -2;
  const std::uint32_t L = static_cast<std::uint32_t>(line);
  vout_set_sync(ch, 0, 0, d.h_sync_width / static_cast<unsigned>(rep));
  vout_set_sync(ch, 1, 0, L * d.v_sync_width);
  // The second field's vertical sync is shifted by half a line. With a line of 1650 and a sync of
  // 5 lines, the first pulse spans 0 to 8250 and this one 825 to 9075.
  vout_set_sync(ch, 2, L / 2, L * d.v_sync_width + L / 2);
  // Counted from the start of sync, the picture begins after sync and back porch, which is
  // blanking minus front porch. For 720p60, (370 - 110) / 1 = 260 is the first pixel and 260 +
  // 1280 - 1 = 1539 the last; vertically, 30 - 5 = 25 and 25 + 720 - 1 = 744.
  int first_px = (d.h_blank - d.h_sync_offset) / rep;
  int first_line = d.v_blank - d.v_sync_offset;
  const int row = e->cur_format;
  // Interlaced rows start one line later, and 480i and 576i also one pixel earlier. The end points
  // are worked out from the adjusted starts, so the window moves without changing size.
  if (row == 3 || row == 4 || row == 14 || row == 15) ++first_line;
  if (row == 4 || row == 15) --first_px;
  const int last_px = first_px + d.h_active / rep - 1;
  const int last_line = first_line + (d.interlaced ? d.v_active / 2 : d.v_active) - 1;
  vout_set_active_region(ch, static_cast<std::uint16_t>(first_px), static_cast<std::uint16_t>(last_px),
                         static_cast<std::uint16_t>(first_line), static_cast<std::uint16_t>(last_line));
  return 0;
}

// Finds the sink's timing for an interlaced row, first with the full frame height, then twice with
// the field height. Returns the index in the timing list or -2.
int vout_match_edid_timing(int, int row) {
  const hdmi_vic_row* r = hdmi_vic_timing_row(row);
  if (r == nullptr) return -2;
  edid_info& e = g_sink.edid;
  const std::uint8_t saved = e.error;
  int i = edid_find_dtd(&e, r->h_active, r->v_active, r->h_front_porch, 1);
  if (i < 0) i = edid_find_dtd(&e, r->h_active, r->v_active / 2, r->h_front_porch, 0);
  if (i < 0) {
    i = edid_find_dtd(&e, r->h_active, r->v_active / 2, r->h_front_porch, 1);
    // Here the sink gave the field height, while vout_apply_dtd_timing halves the height of
    // interlaced timings. Doubling 540 to 1080 makes that halving come out at 540 again. The
    // change stays in the stored EDID, so a later call can match in the first search and does not
    // double it again.
    if (i >= 0 && e.cable_status < 0x11) e.dtd[i].v_active = static_cast<std::uint16_t>(e.dtd[i].v_active * 2);
  }
  e.error = saved;  // the search's own error code is not the EDID's
  return i < 0 ? -2 : i;
}

namespace {

// 480i and 576i on the transmitter: pixels doubled.
void program_doubled(int ch, bool ntsc) {
  // Horizontal figures are twice the 858 or 864 pixels of a line, and the vertical sync lasts
  // three lines: 1716 * 3 = 5148, with the other field half a line (858) later, up to 6006. The
  // active window is 1440 pixels wide, 720 doubled: 238 to 1677 or 264 to 1703, with 240 or 288
  // lines per field.
  vout_set_frame_size(ch, ntsc ? 1716 : 1728, ntsc ? 263 : 313, ntsc ? 263 : 313);
  vout_set_digital_format(ch, 0, 0, 0, 3, 0);
  vout_set_sync(ch, 0, 0, ntsc ? 124 : 126);
  vout_set_sync(ch, 1, 0, ntsc ? 5148 : 5184);
  vout_set_sync(ch, 2, ntsc ? 858 : 864, ntsc ? 6006 : 6048);
  if (ntsc)
    vout_set_active_region(ch, 238, 1677, 18, 257);
  else
    vout_set_active_region(ch, 264, 1703, 22, 309);
  const vout_config* c = vout_get_config(ch);
  vout_config cfg = *c;
  cfg.width = 720;
  cfg.height = ntsc ? 480 : 576;
  cfg.field_height = ntsc ? 240 : 288;
  cfg.rate = ntsc ? 0 : 25;
  cfg.aspect = 1;
  cfg.repeat = 2;
  vout_set_config(ch, &cfg);
}

}  // namespace

// Sets generic digital timing first, then lets the device bring up the transmitter, and finally
// replaces the sync and active window with the sink's own. Bit 15 of mode asks for 3D; it is
// stripped for table look-ups but passed on to video_config. If no sink timing fits, it returns
// before the audio and the stored mode are touched.
int vout_setup_hdmi_mode(int ch, int mode, int aspect) {
  hdmi_dev* dev = hdmi_get_dev(0);
  if (dev == nullptr || dev->video_config == nullptr) return -1;
  const int m = mode & 0x7fff;
  const HdmiMode* hm = find_mode(m);
  if (hm == nullptr) return -1;
  if (int r = vout_setup_digital_mode(ch, m, aspect, 0); r != 0) return r;
  // clock_index is later handed to hdmi_audio_n_cts, so it has to be set before audio_config is
  // called.
  if (m == 1 || m == 3 || m == 12) {
    vout_set_ctrl_bits15_16(ch, 1);
    g_out.clock_index = 6;
  } else if (m == 2 || m == 4 || m == 5 || m == 6) {
    vout_set_ctrl_bits15_16(ch, 0);
    g_out.clock_index = 2;
  } else {
    vout_set_ctrl_bits15_16(ch, 1);
    g_out.clock_index = 7;
  }
  // This reads the EDID again and so refreshes the cable status and timings used below. Its result
  // is not checked, so a DVI sink, reported as -2, still goes on to the timing step.
  dev->video_config(dev, mode);
  edid_info& e = g_sink.edid;
  const hdmi_vic_row* r = hdmi_vic_timing_row(hm->row);
  int result = 0;
  if (m == 3 || m == 8) {
    const int i = vout_match_edid_timing(ch, hm->row);
    result = i < 0 ? i : vout_apply_dtd_timing(ch, &e, i, static_cast<int>(hm->line), 1);
  } else if (m == 5 || m == 6) {
    const int i = vout_match_edid_timing(ch, hm->row);
    if (i < 0)
      result = i;
    else if (std::strcmp(dev->name, "VLTA") == 0)
      program_doubled(ch, m == 5);
    else
      result = vout_apply_dtd_timing(ch, &e, i, static_cast<int>(hm->line), 1);
  } else {
    const std::uint8_t saved = e.error;
    const int i = edid_find_dtd(&e, r->h_active, r->v_active, r->h_front_porch, 0);
    e.error = saved;
    result = (i >= 0 && e.cable_status < 0x11) ? vout_apply_dtd_timing(ch, &e, i, static_cast<int>(hm->line), 1)
                                               : -2;
  }
  if (result != 0) return result < 0 ? result : -2;
  if (e.cable_status == 3 && dev->audio_config) dev->audio_config(dev, 0, 48000);
  const vout_config* c = vout_get_config(ch);
  vout_config cfg = *c;
  cfg.mode = static_cast<std::uint16_t>(m);
  cfg.aspect = static_cast<std::uint8_t>(aspect);
  cfg.reserved1 = cfg.reserved2 = 0;
  vout_set_config(ch, &cfg);
  return 0;
}

int hdmi_config_video_impl(hdmi_dev* dev, int mode) {
  const int m = mode & 0x7fff;
  hdmi_tx_clock_on();
  // The output is muted before the clocks and formats change. Both ways out, the unknown mode and
  // the normal end, must unmute again.
  hdmi_tx_av_mute(1);
  dly_tsk(100);
  const HdmiMode* hm = find_mode(m);
  if (hm == nullptr) {
    printk("Unknown format");
    hdmi_tx_av_mute(0);
    return -1;
  }
  edid_info& e = g_sink.edid;
  const int format = static_cast<int>(g_out.color_format);
  hdmi_vout_format(hm->row, format, 0, 0);
  int result = 0;
  // Shared bring-up for both kinds of sink: TMDS on, video path on, timing loaded, then the mode.
  // DVI also passes through HDMI mode before it is switched back to 0.
  auto start_tx = [&](bool hdmi_mode) {
    hdmi_tmds_on();
    wr(hdmi::kVideoPath, rd(hdmi::kVideoPath) | 1u);
    hdmi_tx_set_video_timing(hm->row);
    wr(hdmi::kOutCfg, 0x80000010u);
    hdmi_tx_set_hdmi_mode(1);
    if (!hdmi_mode) hdmi_tx_set_hdmi_mode(0);
  };
  if (hdmi_read_edid(&e, hm->row) != 0) {
    // With no usable EDID the sink is driven as DVI. The format is loaded again with the DVI flag,
    // which for RGB picks another conversion matrix, such as 3 instead of 2 for HD rows.
    hdmi_vout_format(hm->row, format, 0, 1);
    start_tx(false);
    result = -2;
  } else if (e.cable_status == 3) {
    start_tx(true);
    const vout_config* cfg = vout_get_config(static_cast<int>(dev->vout_channel));
    // HD modes use aspect 2, 480p and 576p follow the channel's configured aspect, and 480i and
    // 576i use 1.
    const int aspect = hd_row(hm->row) ? 2 : (m == 2 || m == 4) ? (cfg ? cfg->aspect : 1) : 1;
    hdmi_avi_infoframe(aspect, m, 0, format);
  }
  if (result == -2) {
    // A DVI sink gets no audio set-up, so the transmitter is enabled here. For HDMI that happens
    // at the end of hdmi_config_audio_impl, after the packets are written.
    hdmi_tx_enable();
    printk("DVI mode = %s (0x%02x)", hm->name, m);
  } else {
    printk("HDMI mode = %s (0x%02x)", hm->name, m);
  }
  // Cleared on every mode change, so a 2D mode does not inherit the 3D packet of the mode before
  // it.
  g_sink.active_3d = 0;
  if (mode & 0x8000) {
    const int vic = hdmi_mode_to_vic(m, 2);
    for (const edid_svd& s : e.svd)
      if (s.vic == vic && (s.struct_modes & 0x100)) {
        g_out.struct_3d = 8;
        // The lowest detail bit set names the sub-sampling.
        for (int b = 0; b < 16; ++b)
          if (s.detail & (1u << b)) {
            if (b < 8) g_out.ext_3d = static_cast<std::uint8_t>(b);
            break;
          }
        g_sink.active_3d = 1;
      }
  }
  hdmi_tx_av_mute(0);
  return result;
}

// Patterns exist for modes 1, 2 and 5 only. Other modes leave the format and timing as they are,
// but the clock set-up and the test mode call still run.
int hdmi_gray_bar(hdmi_dev*, int mode) {
  rct_set_hdmi_clk_mode(0);
  hdmi_tx_clock_set();
  const char* text = nullptr;
  int row = -1;
  if (mode == 1) {
    row = 2;
    text = "HDMI 720p gray bar";
  } else if (mode == 2) {
    row = 1;
    text = "HDMI 480p gray bar";
  } else if (mode == 5) {
    row = 4;
    text = "HDMI 480i gray bar";
  }
  if (row >= 0) {
    hdmi_vout_format(row, static_cast<int>(g_out.color_format), 0, 0);
    hdmi_tx_set_video_timing(row);
    printk("%s", text);
  }
  hdmi_tx_test_mode(0);
  return 0;
}

// ---------------------------------------------------------------- InfoFrames and audio

void hdmi_avi_infoframe(int aspect, int mode, int, int format) {
  infoframe f{};
  hdmi_build_avi(&f, aspect, mode, format);
  hdmi_tx_write_packet(0x82, &f);
}

void hdmi_vsi_infoframe(int video_format, int vic, int structure, int ext) {
  infoframe f{};
  hdmi_build_vsi(&f, video_format, vic, structure, ext);
  hdmi_tx_write_packet(0x81, &f);
}

// Needs a sink in HDMI state, cable status 3, and returns -1 otherwise. Muting covers the whole
// change, and the transmitter is enabled only after the packets have been updated.
int hdmi_config_audio_impl(hdmi_dev*, int alloc, int rate) {
  if (g_sink.edid.cable_status != 3) return -1;
  hdmi_tx_av_mute(1);
  // An unsupported rate is only reported. The set-up continues, and the channel status below then
  // carries the 48 kHz code.
  if (rate != 32000 && rate != 44100 && rate != 48000)
    printk("QX6 support 32kHz, 44.1kHz, 48kHz sample freq only !");
  std::uint32_t n = 0, cts = 0;
  hdmi_audio_n_cts(static_cast<int>(g_out.clock_index), rate, &n, &cts);
  const int channels = hdmi_alloc_channels(alloc);
  // Clock regeneration is stopped while CTS and N change, so the pair takes effect together. N is
  // a 20-bit value, hence the mask.
  wr(hdmi::kAcrStart, 0);
  wr(hdmi::kAcrCts, cts);
  wr(hdmi::kAcrN, n & 0xfffffu);
  wr(hdmi::kAcrStart, 1);
  const int os = aud_get_oversampling();
  int os_code = -1;
  switch (os) {
    case 128: os_code = 0; break;
    case 256: os_code = 1; break;
    case 384: os_code = 2; break;
    case 512: os_code = 3; break;
    case 768: os_code = 4; break;
    default: break;
  }
  // An unknown oversampling ratio leaves the I2S format registers as they were; the lanes, the
  // channel status and the packets are still written.
  if (os_code < 0) {
    printk("Unknown audio sample rate = %d", os);
  } else {
    printk("audio over sample rate = %d", os);
    const i2s_ctx* i2s = i2s_get_ctx();
    wr(hdmi::kI2sWordLen, i2s ? (i2s->word_len & 0x1fu) : 15u);
    wr(hdmi::kI2sFormat, i2s ? (i2s->mode & 7u) : 4u);
    wr(hdmi::kI2sFlags, i2s ? (i2s->img.fmt[1] & 7u) : 0u);
  }
  wr(hdmi::kLayout, channels > 2 ? 1u : 0u);
  if (channels < 2) {
    printk("No audio channel count, disable all I2S chans");
    wr(hdmi::kI2sLanes, 0);
  } else {
    // One lane carries two channels, as a bit mask: 2 channels give 1, up to 4 give 3, and more
    // give 7.
    wr(hdmi::kI2sLanes, channels == 2 ? 1u : channels <= 4 ? 3u : 7u);
  }
  // The sampling rate code sits in bits 24 to 27 of the channel status: 3 for 32 kHz, 0 for 44.1
  // kHz and 2 for 48 kHz.
  const std::uint32_t fs = rate == 32000 ? 0x3000000u : rate == 44100 ? 0u : 0x2000000u;
  wr(hdmi::kChanStatus, fs);
  // Clears the other five channel status words, 0x118 to 0x128. One more step would overwrite
  // kLayout at 0x12c.
  for (std::uint32_t i = 1; i < 6; ++i) wr(hdmi::kChanStatus + 4 * i, 0);
  infoframe f{};
  hdmi_build_audio(&f, alloc);
  hdmi_tx_write_packet(0x84, &f);
  infoframe spd{};  // no vendor or product texts in this build
  hdmi_tx_write_packet(0x83, &spd);
  // 0x40 is the HDMI code for a 3D format. Without 3D a zeroed packet is written, so that an
  // earlier 3D signal does not linger in the packet RAM.
  if (g_sink.active_3d)
    hdmi_vsi_infoframe(0x40, 0, g_out.struct_3d, g_out.ext_3d);
  else
    hdmi_vsi_infoframe(0, 0, 0, 0);
  hdmi_tx_update_packets();
  hdmi_tx_enable();
  hdmi_tx_av_mute(0);
  return 0;
}

// ---------------------------------------------------------------- registration

int hdmi_device_register(void) {
  // The record itself is local, but edid and state point at this file's static data, which lives
  // as long as the program.
  hdmi_dev rec{};
  std::strcpy(rec.name, "VLTA");
  rec.vout_channel = 0;
  rec.init = hdmi_init_slot;
  rec.video_config = hdmi_config_video_impl;
  rec.audio_config = hdmi_config_audio_impl;
  rec.shutdown = hdmi_shutdown;
  rec.test_pattern = hdmi_gray_bar;
  rec.set_aspect = hdmi_set_aspect_slot;
  rec.plug = hdmi_plug_handler;
  rec.dump_edid = hdmi_dump_edid;
  rec.color_format = hdmi_set_csc;
  rec.hpd_query = hdmi_hpd_query;
  rec.modes_3d = hdmi_vic_3d_modes;
  rec.edid = &g_sink.edid;
  rec.state = &g_out;
  hdmi_ddc_init();
  hdmi_hpd_init();
  // The clock and the TMDS output start switched off; the clock comes on in hdmi_plug_handler and
  // TMDS only at a mode change.
  hdmi_tx_clock_off();
  hdmi_tmds_off();
  hdmi_dev_register(0, &rec);
  // The device is fetched back by index, so it has to be registered first.
  cec_register(hdmi_get_dev(0));
  wr(hdmi::kIntEnable, rd(hdmi::kIntEnable) | (1u << 3));
  // Marks the EDID as not yet read, so the first plug event is handled in full.
  g_sink.edid.error = EDID_UNREAD;
  hdmi_add_listener(0, cec_hpd_listener);
  return 0;
}
