// The on-chip HDMI transmitter: hot-plug and receiver-sense detection,
// EDID over DDC, clock, TMDS and HDMI/DVI mode, the video timing of a
// format, audio clock regeneration, AV mute and the InfoFrame packets.
#include <array>
#include <cstring>

#include "dsp/hdmi.h"
#include "hdmi_internal.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/idc.h"
#include "sys/printk.h"

namespace {

using hdmi::reg;

constexpr std::uint32_t kDdcBase = 0x70007000u;
// Sets the debounce time together with kStableThreshold: 30 unchanged samples at 30 ms are about
// 900 ms before a plug is reported.
constexpr RELTIM kHpdPeriodMs = 30;
constexpr int kStableThreshold = 30;
constexpr int kDdcBus = 1;

// Debounce state of hpd_cyclic. The retry and prev_status fields are not used by the handler; they
// belong to the sampling loop of hdmi_read_edid.
struct Hpd {
  bool started = false;
  std::uint32_t state = 4;  // 4 unplugged, 2 plugged
  std::uint32_t threshold = kStableThreshold;
  std::uint32_t stable = 0;
  std::uint32_t prev_hpd = 0, prev_sense = 0;
  std::uint32_t retry = 0;
  std::uint32_t prev_status = 0;
};
Hpd g_hpd;
ID g_ddc_sem = 0;
// Shadow copies indexed by packet_slot. hdmi_tx_write_packet fills them and hdmi_tx_update_packets
// copies them to the registers.
std::array<infoframe, 4> g_packets{};  // AVI, audio, vendor-specific, source product

std::uint32_t rd(std::uint32_t off) { return readl(reg(off)); }
void wr(std::uint32_t off, std::uint32_t v) { writel(reg(off), v); }
void set_bits(std::uint32_t off, std::uint32_t bits) { wr(off, rd(off) | bits); }
void clear_bits(std::uint32_t off, std::uint32_t bits) { wr(off, rd(off) & ~bits); }

// Runs in the context of hpd_cyclic, so a listener must not make a blocking kernel call. Empty
// slots are skipped, since removing a listener leaves a hole in the array.
void call_listeners(int plugged) {
  hdmi_dev* d = hdmi_get_dev(0);
  if (d == nullptr) return;
  for (hdmi_listener_t l : d->listener)
    if (l) l(plugged);
}

// Cyclic handler that debounces both inputs. A change in either one restarts the count, and the
// state is judged only when the count reaches the threshold.
void hpd_cyclic(VP_INT) {
  const std::uint32_t status = rd(hdmi::kStatus);
  const std::uint32_t hpd = (status & hdmi::kStatusHotPlug) ? 1 : 0;
  const std::uint32_t sense = (status & hdmi::kStatusSense) ? 1 : 0;
  if (hpd == g_hpd.prev_hpd && sense == g_hpd.prev_sense)
    ++g_hpd.stable;
  else
    g_hpd.stable = 0;
  // Equality is enough here because the count returns to 0 below at every match, so it cannot run
  // past a threshold that has just been lowered from 30 to 1.
  if (g_hpd.stable == g_hpd.threshold) {
    // Only a low hot-plug line counts as an unplug. With hpd 1 and sense 0 neither branch is taken
    // and the last reported state stays.
    if ((hpd == 0 || sense == 0) && hpd == 0 && g_hpd.state != 4) {
      call_listeners(0);
      g_hpd.state = 4;
      g_hpd.threshold = kStableThreshold;
    } else if (hpd == 1 && sense == 1 && g_hpd.state != 2) {
      call_listeners(1);
      g_hpd.state = 2;
      // Once plugged, a single repeated sample is enough, so an unplug is reported about 30 ms
      // after the line is first seen low. The unplug branch restores the long threshold for the
      // next plug.
      g_hpd.threshold = 1;
    }
    g_hpd.stable = 0;
  }
  g_hpd.prev_hpd = hpd;
  g_hpd.prev_sense = sense;
}

int packet_slot(int kind) {
  switch (kind) {
    case 0x82: return 0;
    case 0x84: return 1;
    case 0x81: return 2;
    case 0x83: return 3;
    default: return -1;
  }
}

// Two bits of 0x130 per kind.
int packet_shift(int kind) {
  // Kinds 5 and 6 share one field, as do 0x81 and 0x85, so a setting for one replaces that of the
  // other.
  switch (kind) {
    case 3: return 0;
    case 4: return 2;
    case 5: case 6: return 4;
    case 0x82: return 6;
    case 0x83: return 8;
    case 0x84: return 10;
    case 0x81: case 0x85: return 12;
    default: return -1;
  }
}

// The blocks lie 0x24 bytes apart: one header word plus four groups of two words, 4 + 4 * 8 = 36.
// The default is the block of 0x81, so a kind must be checked before it gets here.
std::uint32_t packet_header_reg(int kind) {
  switch (kind) {
    case 0x82: return 0x1a4;
    case 0x83: return 0x1c8;
    case 0x84: return 0x1ec;
    default: return 0x210;
  }
}

// Divides half the clock by 400000, rounded to nearest. For 27000000 it is (13500000 + 200000) /
// 400000 = 34, where the exact quotient is 33.75.
std::uint16_t ddc_prescaler(std::uint32_t clock) { return static_cast<std::uint16_t>((clock / 2 + 200000) / 400000); }

void ddc_write_prescaler(std::uint16_t p) {
  writel(kDdcBase + 4 * 4, p & 0xffu);
  writel(kDdcBase + 5 * 4, p >> 8);
}

}  // namespace

namespace hdmi {

// The pointer leads into g_packets and is never to be freed. Kinds without a slot, such as 3 or
// 0x85, give null.
infoframe* packet_ram(int kind) {
  int s = packet_slot(kind);
  return s < 0 ? nullptr : &g_packets[static_cast<std::size_t>(s)];
}

// Forgets the handles without deleting the kernel objects, so it belongs at power-on, before
// hdmi_ddc_init and hdmi_hpd_init have created any.
void power_on_tx() {
  g_hpd = Hpd{};
  g_ddc_sem = 0;
  g_packets = {};
}

}  // namespace hdmi

void hdmi_tx_clock_set(void) { set_bits(hdmi::kClock, 1); }
void hdmi_tx_clock_off(void) { clear_bits(hdmi::kClock, 1); }

// Leaves the transmitter configured for timing row 0 but still disabled: hdmi_tx_start does not
// touch control bit 1, so hdmi_tx_enable has to follow. The delays need task context.
int hdmi_tx_clock_on(void) {
  rct_set_hdmi_clk_mode(0);
  hdmi_tx_disable();
  dly_tsk(100);
  if (!(rd(hdmi::kClock) & 1u)) hdmi_tx_clock_set();
  // Reads the register back to learn whether the write took hold. On failure the function returns
  // with the transmitter disabled and the PHY reset untouched.
  if (!(rd(hdmi::kClock) & 1u)) {
    printk("HDMI clock isn't ON after enable it.");
    return -1;
  }
  wr(hdmi::kPhyReset, 0);
  dly_tsk(10);
  wr(hdmi::kPhyReset, 1);
  hdmi_tx_start(0, 0, 0);
  return 0;
}

void hdmi_tx_enable(void) {
  if (rd(hdmi::kControl) & 2u) {
    printk("TX is already enable");
    return;
  }
  set_bits(hdmi::kControl, 2);
  printk("Enable TX");
}

void hdmi_tx_disable(void) { clear_bits(hdmi::kControl, 2); }

// The two directions differ. Switching on sets bit 0 alone, while switching off clears the whole
// register, including the enable bit that hdmi_tx_enable sets.
void hdmi_tx_set_hdmi_mode(int on) {
  if (on)
    set_bits(hdmi::kControl, 1);
  else
    wr(hdmi::kControl, 0);
}

void hdmi_tmds_on(void) { set_bits(hdmi::kTmds, 0x21); }
void hdmi_tmds_off(void) { clear_bits(hdmi::kTmds, 0x21); }

// The audio side is programmed for every sink, the video side only for a CEA format. Here row is
// an index into the timing table, not a video code, and only mode 1 turns the video enable bit on.
void hdmi_tx_start(int row, int non_cea, int mode) {
  hdmi_tx_set_hdmi_mode(1);
  wr(hdmi::kAcrCts, 0x1800);
  set_bits(hdmi::kAcrCtrl, 2);  // automatic CTS
  wr(hdmi::kAcrStart, 1);
  clear_bits(hdmi::kReg288, 1);
  wr(hdmi::kAudioFifo, 1);
  dly_tsk(10);
  wr(hdmi::kAudioFifo, 0);
  wr(hdmi::kI2sFormat, 4);
  wr(hdmi::kI2sWordLen, 15);
  wr(hdmi::kI2sField2, 0);
  wr(hdmi::kI2sFlags, 0);
  set_bits(hdmi::kI2sBit5, 1u << 5);
  // A non-CEA format leaves the timing registers and the video enable bit as they were.
  if (non_cea) {
    printk("HDMI VUNIT receive the CEA861 format only!");
    return;
  }
  hdmi_tx_set_video_timing(row);
  wr(hdmi::kVideoEnable, (rd(hdmi::kVideoEnable) & ~1u) | (mode == 1 ? 1u : 0u));
}

int hdmi_tx_set_video_timing(int row) {
  const hdmi_vic_row* r = hdmi_vic_timing_row(row);
  if (r == nullptr) return -1;
  // Sync and back porch have 6 bits each here and 10 bits each in the horizontal word. Nothing is
  // masked, so a larger value would spill into its neighbour. Front porch 10, sync 2 and back
  // porch 33 give 0xa0a1.
  wr(hdmi::kVTiming, std::uint32_t{r->v_front_porch} << 12 | std::uint32_t{r->v_sync} << 6 | r->v_back_porch);
  wr(hdmi::kHTiming, std::uint32_t{r->h_front_porch} << 20 | std::uint32_t{r->h_sync} << 10 | r->h_back_porch);
  const int vic = r->vic;
  // These interlaced codes are programmed with the lines of one field, so 1080 becomes 540.
  const bool halve = vic == 5 || vic == 6 || vic == 7 || vic == 20 || vic == 21 || vic == 22;
  wr(hdmi::kVActive, halve ? r->v_active / 2u : r->v_active);
  wr(hdmi::kHActive, r->h_active);
  // Bit 2 passes through as the interlace flag while the two polarity bits are inverted: flags 3
  // give 0, 0 gives 3, 7 gives 4 and 4 gives 7.
  wr(hdmi::kSyncCfg, ((r->flags & 4u) ? 4u : 0u) | (3u - (r->flags & 3u)));
  return 0;
}

// Status 3 selects HDMI mode with audio and status 4 plain DVI video. Any other status leaves the
// transmitter as it is.
void hdmi_tx_apply_sink(edid_info* e) {
  if (e->cable_status == 3) {
    hdmi_tx_set_hdmi_mode(1);
    hdmi_tx_start(e->cur_format, e->non_cea, 1);
  } else if (e->cable_status == 4) {
    wr(hdmi::kControl, 0);
    if (e->non_cea) {
      printk("HDMI VUNIT receive the CEA861 format only!");
      return;
    }
    hdmi_tx_set_video_timing(e->cur_format);
    set_bits(hdmi::kVideoEnable, 1);
  }
}

// Both directions send the same packet: 0x01 sets the mute flag and 0x10 is the separate clear
// flag, so unmuting must be sent too. The byte is written before the packet's control field.
void hdmi_tx_av_mute(int on) {
  wr(hdmi::kGcp, on ? 0x01u : 0x10u);
  hdmi_tx_packet_ctrl(3, 1);
}

// Copies the record into its shadow slot only. Nothing reaches the transmitter before
// hdmi_tx_update_packets, and the checksum must already be in pb[0].
int hdmi_tx_write_packet(int kind, const infoframe* record) {
  infoframe* slot = hdmi::packet_ram(kind);
  if (slot == nullptr || record == nullptr) {
    printk("Unknow packet type");
    return -1;
  }
  *slot = *record;
  return 0;
}

// Replaces only the two bits of this kind. Kind 0x84 with setting 2 clears bits 10 and 11 and then
// sets 0x800. Unknown kinds are ignored.
void hdmi_tx_packet_ctrl(int kind, int setting) {
  const int s = packet_shift(kind);
  if (s < 0) return;
  std::uint32_t v = rd(hdmi::kPacketCtrl);
  v = (v & ~(3u << s)) | (static_cast<std::uint32_t>(setting) & 3u) << s;
  wr(hdmi::kPacketCtrl, v);
}

void hdmi_tx_update_packets(void) {
  for (int kind : {0x84, 0x82, 0x83, 0x81}) {
    const infoframe& f = *hdmi::packet_ram(kind);
    // The source-product frame of this build carries no texts: never sent.
    if (kind == 0x83) continue;
    // The field goes to 0 while the registers are rewritten and to 2 once they are complete, so a
    // half-written frame is not left under the sending setting.
    hdmi_tx_packet_ctrl(kind, 0);
    const std::uint32_t h = packet_header_reg(kind);
    wr(h, std::uint32_t{f.type} | std::uint32_t{f.version} << 8 | std::uint32_t{f.length} << 16);
    // Each group packs 7 bytes into two words, 4 and then 3, with the top byte of the second left
    // 0. For g = 1, pb[7] to pb[10] go to h + 12 and pb[11] to pb[13] to h + 16.
    for (std::uint32_t g = 0; g < 4; ++g) {
      auto b = [&](std::uint32_t i) { return std::uint32_t{static_cast<std::uint8_t>(f.pb[7 * g + i])}; };
      wr(h + 4 + 8 * g, b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
      wr(h + 8 + 8 * g, b(4) | b(5) << 8 | b(6) << 16);
    }
    hdmi_tx_packet_ctrl(kind, 2);
  }
}

// The argument is inverted: 0 switches the test mode on with 3, and anything else writes 0.
void hdmi_tx_test_mode(int off) {
  const std::uint32_t v = off == 0 ? 3u : 0u;
  wr(hdmi::kTestMode, v);
  printk("Test mode reg = %#x", v);
}

// Recovers the sample rate from N and CTS in units of 100 Hz, with the clock given in 10 kHz. For
// 2700, N 6144 and CTS 27000 the result is 480, so the code is 0x30, which is 48 in decimal. 0
// means no match.
int hdmi_audio_rate_code(std::uint32_t clock) {
  const std::uint32_t n = rd(hdmi::kAcrN) & 0xfffffu;
  const std::uint32_t cts = rd(hdmi::kAcrCts);
  if (n == 0 || cts == 0) return 0;
  // Needs 64 bits: 14850 * 6144 * 100 is already above 9 billion. The zero test above protects the
  // division.
  const std::uint64_t v = std::uint64_t{clock} * n * 100 / (128ull * cts);
  if (v >= 471 && v <= 489) return 0x30;
  if (v >= 311 && v <= 329) return 0x20;
  if (v >= 431 && v <= 449) return 0x2c;
  if (v >= 871 && v <= 889) return 0x58;
  if (v >= 951 && v <= 969) return 0x60;
  if (v >= 1701 && v <= 1799) return 0xb0;
  if (v >= 1801 && v <= 1999) return 0xc0;
  return 0;
}

// An unknown rate gives 0, the same code as 44.1 kHz (0x2c), so the caller cannot tell them apart
// from the result.
int hdmi_audio_fs_code(int rate) {
  int code = 0;
  switch (rate) {
    case 0x20: code = 3; break;
    case 0x2c: code = 0; break;
    case 0x30: code = 2; break;
    case 0x58: code = 8; break;
    case 0x60: code = 10; break;
    case 0xb0: code = 12; break;
    case 0xc0: code = 14; break;
    default: code = 0; break;
  }
  printk("Fs = %d", code);
  return code;
}

// The order matches the columns of the N and CTS tables. An unknown code gives 0xff, which must be
// tested before it is used as an index.
int hdmi_audio_rate_index(int rate) {
  static constexpr std::array<int, 7> kCodes = {0x20, 0x2c, 0x30, 0x58, 0x60, 0xb0, 0xc0};
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == rate) return static_cast<int>(i);
  return 0xff;
}

// The semaphore is created once with a count of 1, so it acts as a lock on the bus. Later calls
// only enable the block and set the prescaler again.
int hdmi_ddc_init(void) {
  if (g_ddc_sem <= 0) {
    T_CSEM cs{TA_TFIFO, 1, 1};
    g_ddc_sem = acre_sem(&cs);
    if (g_ddc_sem <= 0) return -1;
  }
  writel(kDdcBase, 1);
  ddc_write_prescaler(ddc_prescaler(get_core_freq()));
  return 0;
}

// Takes the bus lock so that the prescaler cannot change in the middle of an EDID read. It fails
// until hdmi_ddc_init has made the semaphore.
int hdmi_ddc_set_clock(std::uint32_t clock) {
  if (g_ddc_sem <= 0) return -1;
  wai_sem(g_ddc_sem);
  ddc_write_prescaler(ddc_prescaler(clock));
  sig_sem(g_ddc_sem);
  return 0;
}

// With the flag set, offset 0x180 reads segment 1 at byte 0x80. The buffer is filled whatever the
// transfer returns, so its contents count only after the result has been checked.
int hdmi_ddc_read(int segment_flag, int offset, std::uint8_t* buffer, int count) {
  if (buffer == nullptr || count <= 0) return -1;
  VP tmp = nullptr;
  if (get_mpl(1, static_cast<UINT>(count) * sizeof(UH), &tmp) != E_OK) return -1;
  UH* words = static_cast<UH*>(tmp);
  if (g_ddc_sem > 0) wai_sem(g_ddc_sem);
  // A clear flag makes a plain read; the segment is the offset's high byte.
  const int r = idc_ddc_read(kDdcBus, segment_flag ? offset >> 8 : -1, offset & 0xff,
                             reinterpret_cast<UB*>(words), count);
  if (g_ddc_sem > 0) sig_sem(g_ddc_sem);
  const UB* bytes = reinterpret_cast<const UB*>(words);
  for (int i = 0; i < count; ++i) buffer[i] = bytes[i];
  if (rel_mpl(1, tmp) != E_OK) printk("rel_mpl() failed for EDID temp Array");
  return r;
}

// The error field decides the path. 0 reuses the EDID already read and only applies the new row,
// EDID_UNREAD runs the full read, and any other value is a remembered failure that is driven as
// DVI.
int hdmi_read_edid(edid_info* e, int row) {
  e->cur_format = static_cast<std::uint16_t>(row);
  if (e->error == 0) {
    hdmi_tx_apply_sink(e);
    return e->cable_status == 3 ? 0 : -1;
  }
  if (e->error != EDID_UNREAD) {
    e->cable_status = 4;
    hdmi_tx_apply_sink(e);
    return -1;
  }
  e->error = 0;
  e->sink_kind = 0;
  e->cable_status = 0x10;
  g_hpd.retry = 0;
  g_hpd.prev_status = 0;
  // All five samples must show the plug. The first only fills prev_status, the next three raise
  // retry to 3 and the fifth sets status 1. One low sample sets an error that no later sample
  // clears.
  for (int i = 0; i < 5; ++i) {
    const std::uint32_t s = rd(hdmi::kStatus);
    printk("Status Value = %#x", s);
    const std::uint32_t hpd = s & hdmi::kStatusHotPlug;
    if (hpd == 0) {
      e->cable_status = 0x10;
      e->error = EDID_UNREAD;
      g_hpd.retry = 0;
    } else if (hpd == (g_hpd.prev_status & hdmi::kStatusHotPlug) && e->cable_status == 0x10) {
      if (g_hpd.retry >= 3)
        e->cable_status = 1;
      else
        ++g_hpd.retry;
    }
    g_hpd.prev_status = s;
  }
  if (e->error != 0) {
    printk("Hot plug detection failed");
    // Replaces EDID_UNREAD, so later calls take the remembered-failure path until the field is
    // reset elsewhere.
    e->error = EDID_READ_CORRUPT;
    return -1;
  }
  if (edid_check_segments(e, [](int flag, int offset, std::uint8_t* buf) {
        return hdmi_dump_edid_dev(0, flag, offset, buf);
      }) != 0) {
    printk("EDID read failed");
    e->error = EDID_CHECKSUM;
    return -1;
  }
  if (e->cable_status != 1) return e->sink_kind == 2 ? 0 : -1;
  edid_parse_base(e);
  const bool sense = (rd(hdmi::kStatus) & hdmi::kStatusSense) != 0;
  if (e->error == 0) {
    printk("Status Value = %#x", rd(hdmi::kStatus));
    e->cable_status = e->sink_kind == 2 ? 3 : 4;
  } else {
    printk("EDID Error 0x%x", e->error);
    e->sink_kind = 4;
    // With the receiver sensed, a bad EDID still gets DVI output. Otherwise status 0x13 makes
    // hdmi_tx_apply_sink do nothing.
    e->cable_status = sense ? 4 : 0x13;
  }
  hdmi_tx_apply_sink(e);
  return e->sink_kind == 2 ? 0 : -1;
}

// TA_STA starts the handler at creation. The started flag is set only on success, so a failed call
// can be repeated and a later one creates no second handler.
int hdmi_hpd_init(void) {
  if (g_hpd.started) return 0;
  printk("HDMI use cyclic timer mode(2) to detect HPD and RX Sense");
  T_CCYC cc{TA_STA, 0, hpd_cyclic, kHpdPeriodMs, 0};
  if (acre_cyc(&cc) <= 0) return -1;
  g_hpd.started = true;
  return 0;
}

void hdmi_edid_ready(void) {
  set_flg(hdmi::event_flag(), 0x200);
  printk("Send EDID down to CEC");
}

// Waits without a timeout, so the calling task sleeps until hdmi_edid_ready has set bit 0x200.
void hdmi_wait_edid_ready(void) {
  FLGPTN got = 0;
  wai_flg(hdmi::event_flag(), 0x200, TWF_ANDW, &got);
  printk("Wait EDID down");
}
