// Filter, debug, special and no-delay commands (class 0xf) and the generic
// command.
#include <cstddef>

#include "cmd_internal.h"
#include "dsp/cmd.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace dspcmd {
namespace {

// Each entry is a name, a byte offset in the record, a size in bytes and, in some tables, a repeat
// count. Offsets start at 4 because the command code takes the first word.
constexpr Field kf001[] = {{"enable", 4, 4},         {"center_weight_red", 8, 4}, {"center_weight_green", 12, 4},
                           {"center_weight_blue", 16, 4}, {"thresh_red", 20, 4}, {"thresh_green", 24, 4},
                           {"thresh_blue", 28, 4}};
constexpr Field kf002[] = {{"level", 4, 4}};
constexpr Field kf003[] = {{"enable", 4, 4}};
constexpr Field kf004[] = {{"strength", 4, 4}};
constexpr Field kf005[] = {{"lp_coef", 4, 4, 7}, {"alpha_max_pos", 32, 4}, {"alpha_max_neg", 36, 4}, {"thresh_gradient", 40, 4}};
constexpr Field kf006[] = {{"strength_luma", 4, 1}, {"strength_chroma", 5, 1}};
constexpr Field kf007[] = {{"strength", 4, 1}};
constexpr Field kff00[] = {{"dram_addr", 4, 4}};
constexpr Field kff03[] = {{"p0", 4, 4}, {"p1", 8, 4}, {"p2", 12, 4}};
constexpr Field kff04_head[] = {{"ae_awb_enb", 4, 1}, {"histogram_enb", 5, 1}, {"af_enb", 6, 1},
                                {"data_fifo_base", 8, 4}, {"data_fifo_limit", 12, 4}};
// Kept apart from the head because the tile fields of kAaaTiles go between them;
// dsp_cmd_aaa_stat_debug1 joins the three tables in that order.
constexpr Field kff04_tail[] = {{"af_tile_y_shift", 0x3c, 2},
                                {"af_horizontal_filter1_mode", 0x3e, 1},
                                {"af_horizontal_filter1_stage1_enb", 0x3f, 1}};
constexpr Field kff06[] = {{"enable", 4, 1}, {"offset_horiz", 6, 2, 1, Fmt::Dec}, {"offset_vert", 8, 2, 1, Fmt::Dec}};
constexpr Field kff07[] = {{"enable", 4, 1}};
constexpr Field kff08[] = {{"enable", 4, 1}, {"dram_address", 8, 4}};
constexpr Field kff09[] = {{"sel", 4, 1}};
constexpr Field kff0a[] = {{"bitrate", 4, 4}};
constexpr Field kgen[] = {{"param", 4, 4, 31}};

// The third value is the record size in bytes with the code included, here 4 + 7 * 4 = 32. A new
// field may need a larger size; the static_assert stops the build if fits() rejects the
// descriptor.
constexpr Cmd cf001{0xf001, "cfa noise filter setup", 32, Path::D, Log::Img, kf001};
static_assert(fits(cf001));
constexpr Cmd cf002{0xf002, "digital gain sat. level", 8, Path::D, Log::Img, kf002};
static_assert(fits(cf002));
constexpr Cmd cf003{0xf003, "chroma median filter setup", 8, Path::D, Log::Img, kf003};
static_assert(fits(cf003));
constexpr Cmd cf004{0xf004, "luma direction filter setup", 8, Path::D, Log::Img, kf004};
static_assert(fits(cf004));
constexpr Cmd cf005{0xf005, "luma sharpeness setup", 44, Path::D, Log::Img, kf005};
static_assert(fits(cf005));
constexpr Cmd cf006{0xf006, "main resampler bandwidth", 8, Path::D, Log::Img, kf006};
static_assert(fits(cf006));
constexpr Cmd cf007{0xf007, "CFA resampler bandwidth", 8, Path::D, Log::Img, kf007};
static_assert(fits(cf007));
constexpr Cmd cff00{0xff00, "dsp debug_0", 8, Path::D, Log::Img, kff00};
static_assert(fits(cff00));
constexpr Cmd cff01{0xff01, "dsp debug_1", 8, Path::D, Log::Img, kff00};
static_assert(fits(cff01));
constexpr Cmd cff03{0xff03, "dsp special", 16, Path::D, Log::Img, kff03};
static_assert(fits(cff03));
constexpr Cmd cff06{0xff06, "dsp bad pixel mask cropping", 28, Path::D, Log::Img, kff06};
static_assert(fits(cff06));
constexpr Cmd cff07{0xff07, "switch vout in encoding", 8, Path::D, Log::Cmd, kff07};
static_assert(fits(cff07));
// Enable and disable share code 0xff08 and one layout. The two descriptors differ only in name;
// the mask byte tells the DSP which kinds are on.
constexpr Cmd cff08e{0xff08, "enable no delay", 16, Path::D, Log::Img, kff08};
static_assert(fits(cff08e));
constexpr Cmd cff08d{0xff08, "disable no delay", 16, Path::D, Log::Img, kff08};
static_assert(fits(cff08d));
constexpr Cmd cff09{0xff09, "dsp rate control", 8, Path::D, Log::Cmd, kff09};
static_assert(fits(cff09));
constexpr Cmd cff0a{0xff0a, "bitrate change", 8, Path::D, Log::None, kff0a};
static_assert(fits(cff0a));

// Widened fields: each wire word from a parameter byte or 16-bit value.
struct Widen {
  unsigned wire;
  unsigned param;
  // 1 reads a byte; another value, such as the 2 used below, reads 16 bits.
  unsigned width;
};
// Writes one 32-bit word per table row, then sends the record. With the row {8, 1, 1}, a byte of 3
// at parameter offset 1 becomes the word 3 at record offset 8.
template <std::size_t N>
int widened(const Cmd& c, const void* p, const Widen (&w)[N]) {
  Rec r(c.code);
  for (const Widen& x : w) r.u32(x.wire, x.width == 1 ? rd8(p, x.param) : rd16(p, x.param));
  return send(c, r);
}

int debug_cmd(const Cmd& c, const void* p) { return send_u32(c, iav::phys(rd32(p, 0))); }


// Builds the record from the shared state, so callers must update nodelay_mask first. The whole
// mask goes out, not just the bits that changed.
int nodelay_send(const Cmd& c) {
  auto& s = state();
  Rec r(c.code);
  r.u8(4, s.nodelay_mask);
  // The DSP takes physical addresses; without a buffer it is pointed nowhere.
  r.u32(8, s.nodelay_buf != nullptr ? iav::phys(dram_addr(s.nodelay_buf)) : 0);
  return send(c, r);
}

// Describes one parameter set that is written straight into the no-delay buffer. These are
// compile-time constants while the buffer is allocated at run time, so the target is held as a
// pointer to a state member, not as an address.
struct NodelayKind {
  std::uint32_t bit;
  std::uint8_t* dsp_cmd_builder_state::*section;
  const char* refusal;
  const char* header;
  const char* names[6];
  // Words to write and log. It must not exceed the names filled in, or a null name would reach
  // printk.
  unsigned words;
};
constexpr NodelayKind kBayer{DSP_NODELAY_BAYER, &dsp_cmd_builder_state::nodelay_buf, "Not enable dsp bayerpattern turbo command",
                             "dsp no delay command for bayerpattern setup", {"bayerpattern"}, 1};
constexpr NodelayKind kEis{DSP_NODELAY_EIS, &dsp_cmd_builder_state::nodelay_eis, "Not enable dsp eis bad crop turbo command",
                           "dsp no delay command for eis bad crop setup",
                           {"x_direct", "y_direct", "eis_vector_x", "eis_vector_y", "eis_max_vin_width",
                            "eis_max_vin_height"},
                           6};
constexpr NodelayKind kBpc{DSP_NODELAY_BPC, &dsp_cmd_builder_state::nodelay_bpc, "Not enable dsp bad pixel correction command",
                           "dsp no delay command for bad pixel correction",
                           {"bad_pixel_mask_addr", "num_rows", "pitch_per_row", "num_columns"}, 4};

// Returns true, after printing the reason, unless the bit is set and a buffer exists. After a
// disable the buffer is still there, so the cleared bit is what blocks the write.
bool nodelay_refused(const NodelayKind& k) {
  auto& s = state();
  if ((s.nodelay_mask & k.bit) != 0 && s.nodelay_buf != nullptr) return false;
  printk("%s", k.refusal);
  return true;
}

// Stores the words in the shared buffer and sends no command, since dsp_nodelay_enable has already
// given the DSP its address. The caller must supply k.words entries: 1 for bayerpattern, 6 for
// eis, 4 for bad pixel. A refusal leaves last_result alone.
int nodelay_write(const NodelayKind& k, const std::uint32_t* words) {
  if (nodelay_refused(k)) return -1;
  auto& s = state();
  // The section is a byte pointer, so the index is scaled by hand: word 5 of the eis set lands 20
  // bytes in.
  for (unsigned i = 0; i < k.words; ++i) iav::put32(s.*k.section + 4 * i, words[i]);
  if (s.img_cmd_log) {
    printk("%s", k.header);
    for (unsigned i = 0; i < k.words; ++i) printk("DSP_LOG: %s = 0x%X", k.names[i], static_cast<unsigned>(words[i]));
  }
  return 0;
}

}  // namespace
}  // namespace dspcmd

using namespace dspcmd;

int dsp_cmd_cfa_noise_filter(const void* p) {
  static constexpr Widen w[] = {{4, 0, 1}, {8, 1, 1}, {12, 2, 1}, {16, 3, 1}, {20, 4, 2}, {24, 6, 2}, {28, 8, 2}};
  return widened(cf001, p, w);
}
int dsp_cmd_digital_gain_sat_level(const void* p) {
  static constexpr Widen w[] = {{4, 0, 2}};
  return widened(cf002, p, w);
}
int dsp_cmd_chroma_median_filter(const void* p) {
  static constexpr Widen w[] = {{4, 0, 1}};
  return widened(cf003, p, w);
}
int dsp_cmd_luma_direction_filter(const void* p) {
  static constexpr Widen w[] = {{4, 0, 1}};
  return widened(cf004, p, w);
}
int dsp_cmd_luma_sharpness_setup(const void* p) {
  // The 16-bit threshold sits at odd offset 9, right after nine single bytes, so a struct with
  // default alignment would not match this block.
  static constexpr Widen w[] = {{4, 0, 1},  {8, 1, 1},  {12, 2, 1}, {16, 3, 1}, {20, 4, 1},
                                {24, 5, 1}, {28, 6, 1}, {32, 7, 1}, {36, 8, 1}, {40, 9, 2}};
  return widened(cf005, p, w);
}
int dsp_cmd_main_resampler_bw(std::uint8_t luma, std::uint8_t chroma) {
  Rec r(cf006.code);
  r.u8(4, luma);
  r.u8(5, chroma);
  return send(cf006, r);
}
int dsp_cmd_cfa_resampler_bw(std::uint8_t strength) { return send_u8(cf007, strength); }
int dsp_cmd_debug0(const void* p) { return debug_cmd(cff00, p); }
int dsp_cmd_debug1(const void* p) { return debug_cmd(cff01, p); }

int dsp_cmd_special(const void* p) { return send_plain(cff03, p); }

int dsp_cmd_aaa_stat_debug1(const dsp_aaa_debug1_param_t* p) {
  // Dump: the head, the shared tile fields, the AF filter fields.
  static const auto fields = [] {
    // 5 head, 20 tile and 3 tail entries. The sum is kept by hand: if a table grows, it must
    // follow, or the loops run past the end.
    std::array<Field, 5 + 20 + 3> f{};
    std::size_t n = 0;
    for (const Field& x : kff04_head) f[n++] = x;
    for (const Field& x : kAaaTiles) f[n++] = x;
    for (const Field& x : kff04_tail) f[n++] = x;
    return f;
  }();
  // Static like the field array it uses, so both are built once, on the first call, and stay valid
  // for later ones.
  static const Cmd c{0xff04, "AAA statistics debug1", 104, Path::D, Log::Img, fields};
  Rec r(c.code);
  r.u8(4, p->ae_awb_enb);
  r.u8(5, p->histogram_enb);
  r.u8(6, p->af_enb);
  r.u32(8, obj_bits_base(p->obj));
  r.u32(12, obj_bits_limit(p->obj));
  // Copied as one block right behind the limit word at 12, so p->tiles must already have the
  // record's layout.
  std::memcpy(r.b.data() + 0x10, p->tiles, sizeof p->tiles);
  return send(c, r);
}

int dsp_cmd_bad_pixel_mask_crop(const void* p) {
  Rec r(cff06.code);
  // Parameter byte 1 is skipped. Each value moves up by 4 to leave room for the code, so 0, 2 and
  // 4 become 4, 6 and 8.
  r.u8(4, rd8(p, 0));
  r.u16(6, rd16(p, 2));
  r.u16(8, rd16(p, 4));
  return send(cff06, r);
}

int dsp_cmd_switch_vout_in_encoding(std::uint8_t enable) { return send_u8(cff07, enable); }
int dsp_cmd_rate_control(std::uint8_t sel) { return send_u8(cff09, sel); }

// A positive status from send_u32 is folded to 0, so callers see 0 or -1.
int dsp_cmd_bitrate_change(std::uint32_t bitrate) { return send_u32(cff0a, bitrate) >= 0 ? 0 : -1; }

// words[0] is the command code and n counts the parameters after it, so the array must hold n + 1
// words. With n = 2, words[1] goes to offset 4 and words[2] to offset 8.
int dsp_cmd_generic(const std::uint32_t* words, int n) {
  if (words == nullptr || n < 0) return state().last_result = -1;
  // Longer lists are cut without an error: 4 + 31 * 4 fills the 128-byte record.
  if (n > 31) n = 31;
  static const Cmd c{0, "set generic", 128, Path::D, Log::Cmd, kgen};
  Rec r(words[0]);
  for (int i = 1; i <= n; ++i) r.u32(4 * i, words[i]);
  return send(c, r);
}

int dsp_nodelay_enable(std::uint32_t kinds) {
  auto& s = state();
  if (!s.nodelay_ready) {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, dsp_nodelay_buf::size, 32, 0) != 0) {
      // Nothing to point the DSP at: the mask stays as it was.
      printk("get turbo cmd buf failed");
      return s.last_result = -1;
    }
    s.nodelay_buf = static_cast<std::uint8_t*>(aligned);
    std::memset(s.nodelay_buf, 0, dsp_nodelay_buf::size);
    s.nodelay_eis = s.nodelay_buf + dsp_nodelay_buf::eis;
    s.nodelay_wb = s.nodelay_buf + dsp_nodelay_buf::wb;
    s.nodelay_bpc = s.nodelay_buf + dsp_nodelay_buf::bpc;
    // Set after the pointers, so a failed allocation leaves it 0 and the next call tries again.
    s.nodelay_ready = 1;
  }
  // Kinds already on stay on: mask 0x01 with kinds 0x04 gives 0x05. The mask keeps 8 bits, so
  // higher bits of kinds are dropped.
  s.nodelay_mask = static_cast<std::uint8_t>(s.nodelay_mask | kinds);
  return nodelay_send(cff08e);
}

int dsp_nodelay_disable(std::uint32_t kinds) {
  // Nothing is allocated here: without a buffer the command carries address 0.
  auto& s = state();
  // Clears just the given kinds: 0x05 with kinds 0x01 leaves 0x04. The buffer is kept for a later
  // enable.
  s.nodelay_mask = static_cast<std::uint8_t>(s.nodelay_mask & ~kinds);
  return nodelay_send(cff08d);
}

int dsp_nodelay_bayer_pattern(const std::uint32_t* words) { return nodelay_write(kBayer, words); }
int dsp_nodelay_eis_bad_crop(const std::uint32_t* words) { return nodelay_write(kEis, words); }
int dsp_nodelay_bad_pixel(const std::uint32_t* words) { return nodelay_write(kBpc, words); }

// Cannot go through nodelay_write because the two middle words swap places: {1, 2, 3, 4} is stored
// as 1, 3, 2, 4.
int dsp_nodelay_wb_gain(const std::uint32_t* words) {
  static constexpr NodelayKind kWb{DSP_NODELAY_WB, &dsp_cmd_builder_state::nodelay_wb, "Not enable dsp wb gain turbo command",
                                   "dsp no delay command for wb gain setup", {}, 0};
  if (nodelay_refused(kWb)) return -1;
  auto& s = state();
  // Red, green odd, green even, blue in the buffer.
  iav::put32(s.nodelay_wb + 0x0, words[0]);
  iav::put32(s.nodelay_wb + 0x4, words[2]);
  iav::put32(s.nodelay_wb + 0x8, words[1]);
  iav::put32(s.nodelay_wb + 0xc, words[3]);
  if (s.img_cmd_log) {
    printk("%s", kWb.header);
    printk("DSP_LOG: r_gain = 0x%X", static_cast<unsigned>(words[0]));
    printk("DSP_LOG: g_odd_row_gain = 0x%X", static_cast<unsigned>(words[2]));
    printk("DSP_LOG: b_gain = 0x%X", static_cast<unsigned>(words[3]));
  }
  return 0;
}

// Gives the address before iav::phys, unlike the one nodelay_send puts in the record; 0 means no
// buffer yet.
std::uint32_t dsp_get_nodelay_buf(void) {
  auto& s = state();
  return s.nodelay_buf != nullptr ? dram_addr(s.nodelay_buf) : 0;
}
