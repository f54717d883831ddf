// The web camera's state record: what the host set through the control
// units, read by the application and the stream. One instance, no lock:
// every field is stored with one write of its own width.
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "soc/dram.h"
#include "sys/bootopt.h"
#include "sys/printk.h"
#include "sys/ptb.h"
#include "usb/uavc.h"

namespace {

// Keeps the camera's settings in one global record, reached through small get and set functions,
// many of them generated by macros from lists of fields. uavc_start resets the record on each
// class start, so values stored earlier are lost, except sensor_sn. Stream switches are kept as
// stop bits, and message codes leave through one sink function installed from outside.
uavc_state_t g{};
int (*g_sink)(std::uint32_t) = nullptr;

constexpr std::uint32_t kDspCodeAddr = 0xc7e00000u;
constexpr std::uint32_t kAudioStopped = 1u << 0;
constexpr std::uint32_t kAudio2Stopped = 1u << 16;
constexpr std::uint32_t kVideoStopped = 1u << 0;
constexpr std::uint32_t kVideo2Stopped = 1u << 1;
constexpr std::uint32_t kVideo3Stopped = 1u << 2;

// "on" clears the stop bit; the test answers 1 while it is clear.
void set_switch(std::uint32_t& word, std::uint32_t bit, int on) {
  if (on != 0) word &= ~bit;
  else word |= bit;
}
int is_on(std::uint32_t word, std::uint32_t bit) { return (word & bit) == 0 ? 1 : 0; }

void print_status() { printk("[UAVC] device status = 0x%X.", static_cast<unsigned>(g.device_status)); }

}  // namespace

void uavc_state_init(void) {
  // Carries sensor_sn across the wipe below. The buffer is 44 bytes and must be at least as large
  // as the field.
  std::array<std::uint32_t, 11> sn{};
  std::memcpy(sn.data(), g.sensor_sn, sizeof g.sensor_sn);
  g = uavc_state_t{};
  g.mjpeg_quality = 50;
  g.aenc_c = 2;
  g.ain_volume = 1;
  const std::uint32_t xu25[4] = {1, 2, 1, 2};
  std::memcpy(g.xu25_values, xu25, sizeof xu25);
  // Video and audio start stopped, so uavc_video_ready and uavc_audio_ready answer 0 until the
  // host selects a nonzero alternate setting.
  g.audio_ctrl = kAudioStopped | kAudio2Stopped;
  g.video_ctrl = kVideoStopped | kVideo2Stopped;
  g.ae_enable = g.awb_enable = g.af_enable = g.func4_enable = 1;
  g.cfa_nf = uavc_cfa_nf_t{1, 12, 18, 12, 650, 650, 650};
  g.xu65_values[0] = 1;
  g.xu_cmd.ready = 1;
  std::memcpy(g.sensor_sn, sn.data(), sizeof g.sensor_sn);
  // Gives 0 only when the command line is exactly "pri"; a longer line that contains it gives 1.
  g.boot_image = std::strcmp(bootopt_cmdline(), "pri") == 0 ? 0 : 1;
}

int uavc_init(void) {
  uavc_state_init();
  return 0;
}

const uavc_state_t* uavc_state(void) { return &g; }

// Each list entry yields a getter and a setter for the member of g with the same name, so a new
// field needs both the member and an entry. The setter stores the value without a range check.
#define UAVC_DEFINE_SCALAR(name, type)            \
  type uavc_get_##name(void) { return g.name; } \
  void uavc_set_##name(type v) { g.name = v; }
UAVC_SCALARS(UAVC_DEFINE_SCALAR)
#define UAVC_DEFINE_BYTE_READ(name, type)                                                \
  std::uint8_t uavc_get_##name(void) { return static_cast<std::uint8_t>(g.name & 0xff); } \
  void uavc_set_##name(type v) { g.name = v; }
UAVC_BYTE_READ(UAVC_DEFINE_BYTE_READ)
#define UAVC_DEFINE_RECORD(name)                                                           \
  void uavc_get_##name(void* out) {                                                        \
    if (out != nullptr) std::memcpy(out, &g.name, sizeof g.name);                          \
  }                                                                                        \
  void uavc_set_##name(const void* in) {                                                   \
    if (in != nullptr) std::memcpy(&g.name, in, sizeof g.name);                            \
  }                                                                                        \
  std::uint32_t uavc_sizeof_##name(void) { return static_cast<std::uint32_t>(sizeof g.name); }
UAVC_RECORDS(UAVC_DEFINE_RECORD)

uavc_xu_cmd_t* uavc_get_xu_cmd(void) { return &g.xu_cmd; }

int uavc_get_xu29_on(void) { return g.xu29_off == 0 ? 1 : 0; }
// Stored inverted: 1 stores 0, and 0 stores 1. A value above 1 counts as on, which keeps 1 - v
// from wrapping.
void uavc_set_xu29_on(std::uint32_t v) { g.xu29_off = v <= 1 ? static_cast<std::uint8_t>(1 - v) : 0; }

void uavc_set_audio_on(int v) { set_switch(g.audio_ctrl, kAudioStopped, v); }
int uavc_is_audio_on(void) { return is_on(g.audio_ctrl, kAudioStopped); }
void uavc_set_audio2_on(int v) { set_switch(g.audio_ctrl, kAudio2Stopped, v); }
int uavc_is_audio2_on(void) { return is_on(g.audio_ctrl, kAudio2Stopped); }
void uavc_set_video_on(int v) { set_switch(g.video_ctrl, kVideoStopped, v); }
int uavc_is_video_on(void) { return is_on(g.video_ctrl, kVideoStopped); }
void uavc_set_video2_on(int v) { set_switch(g.video_ctrl, kVideo2Stopped, v); }
int uavc_is_video2_on(void) { return is_on(g.video_ctrl, kVideo2Stopped); }
void uavc_set_video3_on(int v) { set_switch(g.video_ctrl, kVideo3Stopped, v); }
int uavc_is_video3_on(void) { return is_on(g.video_ctrl, kVideo3Stopped); }

void uavc_set_device_status(std::uint32_t bits) {
  g.device_status |= bits;
  print_status();
}
void uavc_clear_device_status(std::uint32_t bits) {
  g.device_status &= ~bits;
  print_status();
}
// Needs all the bits asked for: status 0x1 tested with 0x3 gives 0. An empty mask gives 1.
int uavc_check_device_status(std::uint32_t bits) { return (g.device_status & bits) == bits ? 1 : 0; }
std::uint32_t uavc_get_device_status(void) { return g.device_status; }

// Reading also resets the counter, so a second reader sees only what was counted since.
std::uint32_t uavc_take_xu62_counter(void) {
  const std::uint32_t v = g.xu62_counter;
  g.xu62_counter = 0;
  return v;
}

void uavc_set_note(std::uint32_t a, std::uint32_t b, const char* text) {
  g.note.a = a;
  g.note.b = b;
  // Cleared first so that a shorter text leaves no old bytes, which means text must not point into
  // the note itself. Too long a text is cut, and the last byte is set to zero because strncpy then
  // adds no terminator.
  std::memset(g.note.text, 0, sizeof g.note.text);
  if (text != nullptr) std::strncpy(g.note.text, text, sizeof g.note.text);
  g.note.text[sizeof g.note.text - 1] = '\0';
}
const uavc_note_t* uavc_get_note(void) { return &g.note; }

std::uint32_t uavc_get_fw_version(int index) {
  constexpr int kWords = static_cast<int>(sizeof g.fw_ver / sizeof g.fw_ver[0]);
  if (index < 0 || index >= kWords) {
    printk("[UAVC] firmware version index(%d) >= %d.", index, kWords);
    return 0;
  }
  return g.fw_ver[index];
}

std::uint32_t uavc_get_boot_image(void) { return g.boot_image; }

// Must run after uavc_state_init, which clears fw_ver.
void uavc_read_fw_versions(void) {
  // A table that cannot be read at all reports zeros, not stale bytes.
  std::array<std::uint8_t, 2048> ptb{};
  if (get_ptb(ptb.data()) != 0) printk("Can't get partition information from flash device.");
  const auto bld = ptb_entry_t::decode(ptb.data() + ptb_entry_offset(MP_BLD));
  const auto pri = ptb_entry_t::decode(ptb.data() + ptb_entry_offset(MP_PRI));
  const auto dsp = ptb_entry_t::decode(ptb.data() + ptb_entry_offset(MP_DSP));
  // The 40 bytes just cover the words read at offsets 32 and 36. Those two slots come from the
  // code in memory, the other seven from the partition table.
  const std::uint8_t* code = static_cast<const std::uint8_t*>(dram_span(kDspCodeAddr, 40));
  g.fw_ver[0] = bld.ver_date;
  g.fw_ver[1] = pri.ver_date;
  g.fw_ver[2] = flash_le::get32(code + 36);
  g.fw_ver[3] = bld.ver_num;
  g.fw_ver[4] = bld.crc32;
  g.fw_ver[5] = pri.ver_num;
  g.fw_ver[6] = pri.crc32;
  g.fw_ver[7] = flash_le::get32(code + 32);
  g.fw_ver[8] = dsp.crc32;
}

int bits_all_set(std::uint32_t a, std::uint32_t b) { return (a & b) != 0 ? 1 : 0; }

void uavc_set_hmsg_sink(int (*sink)(std::uint32_t code)) { g_sink = sink; }
// Without a sink the code is dropped, not queued, so the sink must be set before uavc_start to
// receive its start message. It runs in the caller's context.
void uavc_post_hmsg(std::uint32_t code) {
  if (g_sink != nullptr) g_sink(code);
}
