// VOUT DSP data and the VOUT reset handshake.
#include "dsp/vout_dsp.h"

#include <array>
#include <cstring>

#include "dsp/vout.h"
#include "iav_dumps.h"
#include "iav_util.h"
#include "kernel/itron.h"
#include "soc/bus.h"
#include "sys/printk.h"

using iav::CpuLock;
using iav::get16;
using iav::get32;
using iav::put16;
using iav::put32;

namespace {

// Reset and restart use different bits of one event flag, so each wait is released by the step it
// asked for.
constexpr FLGPTN kResetDone = 1u << 1;
constexpr FLGPTN kRestartDone = 1u << 2;
// In milliseconds. If the VOUT interrupt does not come, the wait ends with an error instead of
// blocking for good.
constexpr TMO kWaitMs = 1000;
constexpr std::uint32_t kVoutStatus = VOUT_REG_BASE0 + VOUT_STATUS;
constexpr std::uint32_t kDspChannel0 = 0x70104000u;

struct State {
  // Set on the second interrupt that finds an area bound; handshakes are refused until then.
  std::array<std::uint8_t, 2> enabled{};
  std::array<std::int16_t, 2> event_flag{};
  // Memory supplied by the caller and not freed here; null until vout_dsp_set_default_image binds
  // it.
  std::array<std::uint8_t*, 2> area{};
  // Stops at 2, so it is no running total; isr_seen is.
  std::array<std::uint32_t, 2> irq_count{};
  // 0 idle, 1 reset seen, 2 reset reported, 3 restart seen, then 0 again.
  std::array<std::uint32_t, 2> reset_state{};
  std::array<std::uint32_t, 2> isr_seen{};  // VOUT interrupt steps run
  // Working copy. The setters write here, and vout_dsp_commit or the interrupt copies it whole to
  // the area.
  std::array<std::array<std::uint8_t, VOUT_DSP_DATA_SIZE>, 2> data{};
};
State g;

// Validated slot of a channel, or -1.
int slot(int ch) { return vout_check_id(&ch) == 0 ? ch : -1; }
std::uint8_t* D(int s) { return g.data[static_cast<std::size_t>(s)].data(); }
std::size_t I(int s) { return static_cast<std::size_t>(s); }

// Stores the request, then sleeps until vout_isr_check_reset has answered it, so it must be called
// from a task and not from an interrupt handler.
int handshake_wait(int ch, bool reset) {
  int s = slot(ch);
  if (s < 0 || !g.enabled[I(s)]) return -1;
  {
    CpuLock lock;
    D(s)[VOUT_DSP_RESET] = reset ? 1 : 0;
    // A restart is also written straight to the area, ahead of the next copy. A reset reaches the
    // area when the working copy is next copied.
    if (!reset && g.area[I(s)] != nullptr) g.area[I(s)][VOUT_DSP_RESET] = 0;
  }
  printk(reset ? "wait for VOUT reset" : "wait for VOUT restart");
  FLGPTN ptn = 0;
  // The flag is created with TA_CLR, so waking up clears it and no separate clear is needed.
  ER r = twai_flg(g.event_flag[I(s)], reset ? kResetDone : kRestartDone, TWF_ORW, &ptn, kWaitMs);
  printk(reset ? "VOUT%d reset, %d" : "VOUT%d restart, %d", ch, static_cast<int>(r));
  return r == E_OK ? 0 : -1;
}

}  // namespace

// Also rewrites the caller's id: 1 is accepted and becomes 0, so channels 0 and 1 share one set of
// data.
int vout_check_id(int* id) {
  if (id == nullptr || *id >= 2 || *id < 0) return -1;
  *id = 0;  // chip version 1: every output works on slot 0
  return 0;
}

// This wipes the event flag ids too, so vout_flags_init has to run after it.
void vout_dsp_power_on(void) { g = {}; }

void vout_flags_init(void) {
  for (auto& f : g.event_flag) {
    T_CFLG cf{};
    cf.flgatr = TA_WMUL | TA_CLR;
    cf.iflgptn = 0;
    f = static_cast<std::int16_t>(acre_flg(&cf));
  }
}

void vout_dsp_set_default_image(std::uint8_t* area, int ch) {
  int s = slot(ch);
  if (s < 0 || area == nullptr) return;
  g.area[I(s)] = area;
  std::uint8_t* d = D(s);
  // The default image is read from the area into the working copy, because later copies go the
  // other way and would overwrite it.
  put32(d + VOUT_DSP_DEFAULT_Y, get32(area + VOUT_DSP_DEFAULT_Y));
  put32(d + VOUT_DSP_DEFAULT_UV, get32(area + VOUT_DSP_DEFAULT_UV));
  put16(d + VOUT_DSP_DEFAULT_PITCH, get16(area + VOUT_DSP_DEFAULT_PITCH));
  put16(d + VOUT_DSP_DEFAULT_HEIGHT, get16(area + VOUT_DSP_DEFAULT_HEIGHT));
}

int vout_dsp_is_bound(int ch) {
  int s = slot(ch);
  return s >= 0 && g.area[I(s)] != nullptr ? 1 : 0;
}

void vout_dsp_commit(int ch) {
  int s = slot(ch);
  if (s < 0 || g.area[I(s)] == nullptr) return;
  std::memcpy(g.area[I(s)], D(s), VOUT_DSP_DATA_SIZE);
}

void vout_dsp_set_mode(const vout_dsp_mode* mode) {
  if (mode == nullptr) return;
  int s = slot(mode->channel);
  if (s < 0) return;
  D(s)[VOUT_DSP_FORMAT] = mode->format;
  D(s)[VOUT_DSP_FRAME_RATE] = mode->frame_rate;
  put16(D(s) + VOUT_DSP_WIDTH, mode->width);
  put16(D(s) + VOUT_DSP_HEIGHT, mode->height);
}

void vout_dsp_set_format(std::uint8_t format, std::uint8_t frame_rate, int ch) {
  int s = slot(ch);
  if (s < 0) return;
  D(s)[VOUT_DSP_FORMAT] = format;
  D(s)[VOUT_DSP_FRAME_RATE] = frame_rate;
}

// Bit 0 of hcode is ignored and the next four bits shift the width down. With w 1440, hcode 2, h
// 240 and vshift 1 the size is 720 by 480, and the pitch rounds up to a multiple of 32, here 736.
void vout_dsp_set_size(std::uint16_t w, std::uint16_t h, int vshift, int hcode, int ch, std::uint16_t extra) {
  int s = slot(ch);
  if (s < 0) return;
  auto width = static_cast<std::uint16_t>(w >> ((hcode >> 1) & 0xf));
  auto height = static_cast<std::uint16_t>(h << (vshift & 0xf));
  put16(D(s) + VOUT_DSP_WIDTH, width);
  put16(D(s) + VOUT_DSP_HEIGHT, height);
  put16(D(s) + VOUT_DSP_DEFAULT_PITCH, static_cast<std::uint16_t>((width + 31u) & ~31u));
  put16(D(s) + VOUT_DSP_DEFAULT_HEIGHT, vshift != 0 ? 6 : 3);
  put16(D(s) + VOUT_DSP_EXTRA, extra);
}

void vout_dsp_set_osd(int layer, const vout_dsp_osd* osd) {
  if (osd == nullptr) return;
  int s = slot(osd->channel);
  if (s < 0) return;
  std::uint8_t* d = D(s);
  // Other layer numbers change just the progressive flag, which both OSD layers share.
  if (layer == 0 || layer == 1) {
    put32(d + (layer == 0 ? VOUT_DSP_OSD1_ADDR : VOUT_DSP_OSD2_ADDR), osd->addr);
    // Height and pitch are written at +2 and +4 from the width, so these offsets must stay
    // adjacent.
    std::uint8_t* f = d + (layer == 0 ? VOUT_DSP_OSD1_WIDTH : VOUT_DSP_OSD2_WIDTH);
    put16(f, osd->width);
    put16(f + 2, osd->height);
    put16(f + 4, osd->pitch);
  }
  d[VOUT_DSP_OSD_PROGRESSIVE] = osd->progressive;
}

void vout_dsp_set_osd_addr(int layer, std::uint32_t addr, int ch) {
  int s = slot(ch);
  if (s < 0 || (layer != 0 && layer != 1)) return;
  put32(D(s) + (layer == 0 ? VOUT_DSP_OSD1_ADDR : VOUT_DSP_OSD2_ADDR), addr);
}

void vout_dsp_set_flip(std::uint8_t flip, int ch) {
  int s = slot(ch);
  if (s >= 0) D(s)[VOUT_DSP_FLIP] = flip;
}

// Takes no channel: the clocks are kept in slot 0.
void vout_dsp_set_audio_clk(std::uint8_t sampling, std::uint8_t output) {
  D(0)[VOUT_DSP_AUDIO_SAMPLING] = sampling;
  D(0)[VOUT_DSP_AUDIO_OUTPUT] = output;
}

int vout_reset_wait(int ch) { return handshake_wait(ch, true); }
int vout_restart_wait(int ch) { return handshake_wait(ch, false); }

void vout_isr_check_reset(int ch) {
  int s = slot(ch);
  if (s < 0) return;
  std::size_t i = I(s);
  // Counted before the area check, so it grows even while no area is bound.
  ++g.isr_seen[i];
  vout_flush_deferred();
  std::uint8_t* area = g.area[i];
  if (area == nullptr) return;
  std::memcpy(area, D(s), VOUT_DSP_DATA_SIZE);
  // Comes after the copy, which would overwrite it, and goes into the area only, not the working
  // copy. Bit 4 set gives 0.
  area[VOUT_DSP_POLARITY] = (readl(kVoutStatus) & (1u << 4)) ? 0 : 1;
  if (g.irq_count[i] == 0) {
    g.irq_count[i] = 1;
  } else if (g.irq_count[i] == 1) {
    g.enabled[i] = 1;
    g.irq_count[i] = 2;
  }
  // Answers are given before new requests are looked at below, so each comes one interrupt after
  // its request is seen. A reset goes 0 to 1, then 1 to 2 with the flag set; a restart goes 2 to
  // 3, then 3 to 0 with its flag.
  if (g.reset_state[i] == 1) {
    g.reset_state[i] = 2;
    iset_flg(g.event_flag[i], kResetDone);
  } else if (g.reset_state[i] == 3) {
    g.reset_state[i] = 0;
    iset_flg(g.event_flag[i], kRestartDone);
  }
  if (area[VOUT_DSP_RESET] == 1 && g.reset_state[i] == 0) g.reset_state[i] = 1;
  if (area[VOUT_DSP_RESET] == 0 && g.reset_state[i] == 2) g.reset_state[i] = 3;
}

std::uint32_t vout_isr_count(int ch) {
  const int s = slot(ch);
  return s < 0 ? 0 : g.isr_seen[I(s)];
}

void vout_dsp_channel_write(std::uint32_t value) { writel(kDspChannel0, value); }

// Prints the working copy, so the polarity shown is not the value the interrupt wrote to the area.
void vout_dsp_dump(int ch) {
  int s = slot(ch);
  if (s < 0) return;
  const std::uint8_t* d = D(s);
  printk("VOUT%d dsp data: ", ch);
  printk("format \t\t\t= %d", d[VOUT_DSP_FORMAT]);
  printk("frame_rate \t\t= %d", d[VOUT_DSP_FRAME_RATE]);
  printk("Audio_Sampling_Clock_Freq = %d", d[VOUT_DSP_AUDIO_SAMPLING]);
  printk("Audio_Output_Clock_Freq = %d", d[VOUT_DSP_AUDIO_OUTPUT]);
  printk("width \t\t\t= %d", get16(d + VOUT_DSP_WIDTH));
  printk("height \t\t\t= %d", get16(d + VOUT_DSP_HEIGHT));
  printk("OSD1_addr \t\t= 0x%x", get32(d + VOUT_DSP_OSD1_ADDR));
  printk("OSD2_addr \t\t= 0x%x", get32(d + VOUT_DSP_OSD2_ADDR));
  printk("OSD1_width \t\t= %d", get16(d + VOUT_DSP_OSD1_WIDTH));
  printk("OSD1_height \t\t= %d", get16(d + VOUT_DSP_OSD1_HEIGHT));
  printk("OSD1_pitch \t\t= %d", get16(d + VOUT_DSP_OSD1_PITCH));
  printk("OSD2_width \t\t= %d", get16(d + VOUT_DSP_OSD2_WIDTH));
  printk("OSD2_height \t\t= %d", get16(d + VOUT_DSP_OSD2_HEIGHT));
  printk("OSD2_pitch \t\t= %d", get16(d + VOUT_DSP_OSD2_PITCH));
  printk("default_image_y_addr \t= 0x%x", get32(d + VOUT_DSP_DEFAULT_Y));
  printk("default_image_u_addr \t= 0x%x", get32(d + VOUT_DSP_DEFAULT_UV));
  printk("default_image_pitch \t= %d", get16(d + VOUT_DSP_DEFAULT_PITCH));
  printk("default_image_height \t= %d", get16(d + VOUT_DSP_DEFAULT_HEIGHT));
  printk("polarity \t\t= %d", d[VOUT_DSP_POLARITY]);
  printk("flip_control \t\t= %d", d[VOUT_DSP_FLIP]);
  printk("reset \t\t\t= %d", d[VOUT_DSP_RESET]);
  printk("OSD_progressive \t= %d", d[VOUT_DSP_OSD_PROGRESSIVE]);
}

// The "iav" command's dump of a channel.
void vout_print_dsp_data(int channel) { vout_dsp_dump(channel); }

// Points at the live working copy, not a snapshot, so later setter calls show through it.
const std::uint8_t* vout_dsp_data(int ch) {
  int s = slot(ch);
  return s < 0 ? nullptr : D(s);
}

int vout_dsp_reset_state(int ch) {
  int s = slot(ch);
  return s < 0 ? -1 : static_cast<int>(g.reset_state[I(s)]);
}

// A bad channel reads as not enabled. vout_dsp_reset_state returns -1 instead, because 0 is a real
// state there.
int vout_dsp_enabled(int ch) {
  int s = slot(ch);
  return s < 0 ? 0 : g.enabled[I(s)];
}
