// Bad pixel maps: run-length packing, pages and block detection against a
// python3/numpy reference written from the formats; the maps' geometry,
// mask addresses, correction commands and the save/unpack round trip on
// the IAV pool.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_badpix.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ref(const std::string& args, int* status) {
  return tsup::run(tsup::python3() + " " + BPC_REF + " " + args + " 2>&1", status);
}

std::string put(const std::string& name, const Bytes& b) {
  const std::string p = tsup::temp_path(name);
  EXPECT_TRUE(tsup::write_file(p, b));
  return p;
}

UW rd32(const UB* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UW>(p[3]) << 24; }
void wr32(UB* p, UW v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UB>(v >> (8 * i));
}

Bytes pack(const Bytes& mask, UW bits, int* count) {
  Bytes out(bits + 16);  // a set bit each: a byte each
  UW cap = static_cast<UW>(out.size());
  *count = bpc_rle_pack(mask.data(), bits, out.data(), &cap);
  out.resize(cap);
  return out;
}

TEST(BadPixelRle, EdgeCases) {
  fwh::Run r = fwh::run_bare(fwh::kLog, [] {
    // 1000 clear bits: three full runs and the rest; nothing bad.
    Bytes clear(125, 0);
    int count = -1;
    Bytes p = pack(clear, 1000, &count);
    EXPECT_EQ(p, (Bytes{255, 255, 255, 235}));
    EXPECT_EQ(count, 0);
    Bytes back(200, 0xee);
    UW cap = 200;
    EXPECT_EQ(bpc_rle_unpack(p.data(), static_cast<UW>(p.size()), back.data(), &cap), 0);
    EXPECT_EQ(cap, 125u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 125), clear);
    // {255, 0, 7}: 255 clear bits, the bad pixel right after them, 7 clear.
    const Bytes q{255, 0, 7};
    back.assign(40, 0xee);
    cap = 40;
    EXPECT_EQ(bpc_rle_unpack(q.data(), 3, back.data(), &cap), 1);
    EXPECT_EQ(cap, 32u);  // bits 256..262 make no whole byte
    EXPECT_EQ(back[31], 0x80);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(back[static_cast<std::size_t>(i)], 0) << i;
    // The last bit of a byte set: the byte is whole at once.
    const Bytes last{7, 0};
    cap = 1;
    EXPECT_EQ(bpc_rle_unpack(last.data(), 2, back.data(), &cap), 1);
    EXPECT_EQ(cap, 1u);
    EXPECT_EQ(back[0], 0x80);
    // Outputs beyond their capacity: size 0 and the message.
    cap = 100;
    bpc_rle_unpack(p.data(), static_cast<UW>(p.size()), back.data(), &cap);
    EXPECT_EQ(cap, 0u);
    Bytes small(3);
    cap = 3;
    bpc_rle_pack(clear.data(), 1000, small.data(), &cap);
    EXPECT_EQ(cap, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("decompressed badpix mask exceed limitation"), std::string::npos);
  EXPECT_NE(r.console.find("compressed badpix mask exceed limitation"), std::string::npos);
}

TEST(BadPixelRle, RandomMasksAgainstTheReference) {
  tsup::require_tool(tsup::python3());
  struct Case {
    double density;
    UW bits;
    bool last_set;
  };
  // From empty to dense, with long clear runs, a set last bit and a map of
  // 256 x 1088 bytes.
  const Case cases[] = {{0.0, 8 * 512, false}, {0.0005, 8 * 4096, false}, {0.01, 8 * 4096, true},
                        {0.5, 8 * 1024, true},  {0.002, 256 * 1088 * 8, false}};
  std::mt19937 rng(1422);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    Bytes mask(c.bits / 8, 0);
    std::bernoulli_distribution bad(c.density);
    for (UW b = 0; b < c.bits; ++b)
      if (bad(rng)) mask[b / 8] = static_cast<UB>(mask[b / 8] | 1u << (b % 8));
    if (c.last_set) mask.back() |= 0x80;
    int count = 0;
    const Bytes mine = pack(mask, c.bits, &count);
    const std::string in = put("bpc_mask_" + std::to_string(i), mask);
    const std::string out = tsup::temp_path("bpc_packed_" + std::to_string(i));
    int st = 0;
    const std::string said = ref("pack " + in + " " + std::to_string(c.bits) + " " + out, &st);
    ASSERT_EQ(st, 0) << said;
    EXPECT_EQ(std::stoi(said), count);
    EXPECT_EQ(tsup::read_file(out), mine);
    // The reference's unpacking of our packing, and ours of it.
    const std::string back = tsup::temp_path("bpc_back_" + std::to_string(i));
    std::istringstream s(ref("unpack " + out + " " + back, &st));
    int rc = -1, rn = -1;
    s >> rc >> rn;
    EXPECT_EQ(rc, count);
    EXPECT_EQ(tsup::read_file(back), mask);
    Bytes un(mask.size(), 0xee);
    UW cap = static_cast<UW>(un.size());
    EXPECT_EQ(bpc_rle_unpack(mine.data(), static_cast<UW>(mine.size()), un.data(), &cap), count);
    EXPECT_EQ(cap, mask.size());
    EXPECT_EQ(un, mask);
    for (const std::string& f : {in, out, back}) std::remove(f.c_str());
    ++i;
  }
}

TEST(BadPixelPages, ShiftedCopiesAgainstTheReference) {
  tsup::require_tool(tsup::python3());
  constexpr UW kRowBytes = 256, kRows = 24;
  std::mt19937 rng(7);
  Bytes page0(kRowBytes * kRows);
  for (auto& b : page0) b = static_cast<UB>(rng() & (rng() & 1 ? 0xff : 0x11));
  std::vector<Bytes> pages(7, Bytes(page0.size(), 0xee));
  UB* ptrs[7];
  for (int k = 0; k < 7; ++k) ptrs[k] = pages[static_cast<std::size_t>(k)].data();
  bpc_build_pages(page0.data(), kRowBytes, kRows, ptrs);
  const std::string in = put("bpc_page0", page0), out = tsup::temp_path("bpc_pages");
  int st = 0;
  const std::string said = ref("pages " + in + " " + std::to_string(kRowBytes) + " " + std::to_string(kRows) + " " + out, &st);
  ASSERT_EQ(st, 0) << said;
  const Bytes want = tsup::read_file(out);
  ASSERT_EQ(want.size(), 7 * page0.size());
  for (int k = 0; k < 7; ++k)
    EXPECT_EQ(pages[static_cast<std::size_t>(k)], Bytes(want.begin() + k * page0.size(), want.begin() + (k + 1) * page0.size()))
        << "page " << k + 1;
  // Window pixel X starts a byte on page (8 - X % 8) % 8: bit 0 of byte
  // (X + 7) / 8 there is page 0's bit X.
  for (UW X : {1u, 3u, 7u, 9u, 2045u}) {
    const UW p = (8 - X % 8) % 8;
    const UB* pg = p == 0 ? page0.data() : pages[p - 1].data();
    for (UW j = 0; j < 16; ++j) {
      const UW bit = X + j;
      EXPECT_EQ((pg[(X + 7) / 8 + j / 8] >> (j % 8)) & 1, (page0[bit / 8] >> (bit % 8)) & 1) << X << " " << j;
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}

struct Frame {
  UW w, h, pitch;
  std::vector<UH> raw;
};

// A Bayer frame with channel levels, a gradient, noise and defects (hot,
// cold and half-bright), with bits above the twelve that count.
Frame frame(UW w, UH h, int defects, unsigned seed) {
  Frame f{w, h, (w + 15) & ~15u, {}};
  f.raw.assign(f.pitch * h, 0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 12);
  const int level[4] = {700, 1400, 1350, 500};
  for (UW y = 0; y < h; ++y)
    for (UW x = 0; x < w; ++x) {
      const double v = level[(x & 1) + 2 * (y & 1)] * (0.7 + 0.6 * x / w) + noise(rng);
      f.raw[y * f.pitch + x] = static_cast<UH>(std::clamp(v, 0.0, 4095.0)) | (rng() & 1 ? 0x8000 : 0);
    }
  std::uniform_int_distribution<UW> px(0, w - 1), py(0, h - 1u);
  for (int i = 0; i < defects; ++i) {
    const UW x = px(rng), y = i < 4 ? static_cast<UW>(i % 2) : py(rng);  // some on rows 0 and 1
    const UH v = i % 3 == 0 ? 4095 : i % 3 == 1 ? 0 : static_cast<UH>(f.raw[y * f.pitch + x] * 3 / 2 & 0xfff);
    f.raw[y * f.pitch + x] = v;
  }
  return f;
}

TEST(BadPixelDetect, BlocksAgainstTheReference) {
  tsup::require_tool(tsup::python3());
  struct Case {
    UB rule;
    UH upper, lower, bw, bh;
    UB distance;
    UW w;
    UH h;
  };
  const Case cases[] = {
      {2, 300, 300, 0, 0, 0, 1920, 1088},     // default blocks of 160
      {0, 250, 0, 64, 64, 0, 1920, 1088},     // high only
      {0, 900, 0, 100, 90, 1, 1920, 1088},    // distance: last blocks wider
      {1, 0, 400, 24, 24, 0, 640, 480},       // low only
      {2, 100, 1500, 160, 160, 0, 200, 100},  // lower above 1000: low 0, not a wrap
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const Frame f = frame(c.w, c.h, 2000 * c.w / 1920, 100 + static_cast<unsigned>(i));
    const UW mp = bpc_pitch(c.w);
    // Marks of an earlier capture count in the total.
    Bytes mask(mp * c.h, 0);
    std::mt19937 rng(9 + static_cast<unsigned>(i));
    for (int k = 0; k < 50; ++k) mask[rng() % mask.size()] |= static_cast<UB>(1u << (rng() % 8));
    const Bytes before = mask;
    UB rec[17] = {};
    rec[0] = 1;
    rec[1] = c.rule;
    rec[6] = static_cast<UB>(c.upper);
    rec[7] = static_cast<UB>(c.upper >> 8);
    rec[8] = static_cast<UB>(c.lower);
    rec[9] = static_cast<UB>(c.lower >> 8);
    rec[11] = static_cast<UB>(c.bw);
    rec[13] = static_cast<UB>(c.bh);
    rec[16] = c.distance;
    UW fresh = 0;
    int total = 0;
    fwh::Run r = fwh::run_bare(fwh::kLog, [&] {
      total = bpc_detect_on(f.raw.data(), f.pitch, c.w, c.h, mask.data(), mp, bpc_decode_params(rec), &fresh);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_GT(fresh, 0u);
    Bytes raw(f.raw.size() * 2);
    std::memcpy(raw.data(), f.raw.data(), raw.size());
    const std::string rp = put("bpc_raw", raw), mi = put("bpc_mask_in", before), mo = tsup::temp_path("bpc_mask_out");
    std::ostringstream args;
    args << "detect " << rp << " " << c.w << " " << c.h << " " << f.pitch << " " << mi << " " << mp << " "
         << int(c.rule) << " " << c.upper << " " << c.lower << " " << c.bw << " " << c.bh << " " << int(c.distance)
         << " " << mo;
    int st = 0;
    std::istringstream said(ref(args.str(), &st));
    ASSERT_EQ(st, 0) << said.str();
    UW want_new = 0;
    int want_total = 0;
    said >> want_new >> want_total;
    EXPECT_EQ(fresh, want_new);
    EXPECT_EQ(total, want_total);
    EXPECT_TRUE(tsup::read_file(mo) == mask) << "the marks differ";
    EXPECT_NE(r.console.find("Bad pixel count:" + std::to_string(fresh) + " total_count:" + std::to_string(total)),
              std::string::npos);
    for (const std::string& p : {rp, mi, mo}) std::remove(p.c_str());
    ++i;
  }
  // A pixel marked on row 0 or 1 marks no row above it; one on row 3 marks
  // row 1, and pixels below a mark count in the total; an unknown rule is
  // refused.
  fwh::Run r = fwh::run_bare(fwh::kLog, [] {
    std::vector<UH> raw(32 * 48, 1000);
    raw[0 * 32 + 2] = 4095;
    raw[1 * 32 + 5] = 4095;
    raw[3 * 32 + 6] = 4095;
    Bytes mask(32 * 48, 0);
    UB rec[17] = {1, 2, 0, 0, 0, 0, 100, 0, 100, 0};
    UW fresh = 0;
    // Counted: (2, 0), (2, 2), (5, 1), (5, 3), (6, 3), (6, 5).
    EXPECT_EQ(bpc_detect_on(raw.data(), 32, 32, 48, mask.data(), 32, bpc_decode_params(rec), &fresh), 6);
    EXPECT_EQ(fresh, 3u);
    Bytes want(32 * 48, 0);
    want[0] = 1u << 2;
    want[1 * 32] = 1u << 5 | 1u << 6;
    want[3 * 32] = 1u << 6;
    EXPECT_EQ(mask, want);
    rec[1] = 3;
    EXPECT_EQ(bpc_detect_on(raw.data(), 32, 32, 48, mask.data(), 32, bpc_decode_params(rec), &fresh), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

void with_maps(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(kServices, [&] {
    imgr_reset();
    mw_pending_reset();
    ASSERT_EQ(iav_mpl_init(8u << 20), 0);
    ASSERT_EQ(img_bad_pixel_alloc(), 0);
    body();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(BadPixelMaps, GeometryPagesAndMaskAddresses) {
  with_maps([] {
    // The 1920-wide still map: pitch 256, width 2048; no video maps.
    const bpc_map_desc* m = bpc_map(0);
    EXPECT_EQ(bpc_pitch(1920), 256u);
    EXPECT_EQ(m->width, 2048);
    EXPECT_EQ(m->height, 1088);
    for (int k = 0; k < BPC_PAGES; ++k) {
      EXPECT_NE(m->page[k], 0u) << k;
      EXPECT_EQ(m->page[k] % 32, 0u) << k;
    }
    EXPECT_EQ(bpc_map(1)->page[0], 0u);
    UB calib[BPC_CALIB_SIZE];
    bpc_get_calib_record(calib);
    EXPECT_EQ(rd32(calib + 10), 256u * 1088 * 8);
    EXPECT_EQ(rd32(calib + 26), 0u);
    UW addr = 0;
    img_get_bad_pixel_map_addr(4, &addr);
    EXPECT_EQ(addr, m->page[0]);
    addr = 7;
    img_get_bad_pixel_map_addr(3, &addr);  // no such map: untouched
    EXPECT_EQ(addr, 7u);
    // Still mode: a window x offset of 3 starts on page 5, byte 1.
    ASSERT_EQ(img_bad_pixel_update_offsets(4), 0);
    ASSERT_EQ(img_get_bad_pixel_map_offset(4, 3, 0, &addr), 0);
    EXPECT_EQ(addr, m->page[5] + 1);
    ASSERT_EQ(img_get_bad_pixel_map_offset(4, 8, 2, &addr), 0);
    EXPECT_EQ(addr, m->page[0] + 2 * 256 + 1);
  });
}

TEST(BadPixelMaps, CorrectionCommandsByStrength) {
  with_maps([] {
    const bpc_map_desc* m = bpc_map(0);
    struct Case {
      UB strength;
      bool sent;
      UB enable, mode;
      int entry;
    };
    const Case cases[] = {{0, true, 0, 1, 1}, {3, true, 3, 3, 3}, {5, true, 3, 3, 5}, {6, false, 0, 0, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(int(c.strength));
      std::array<UB, BPC_CMD_SIZE> before{};
      std::memcpy(before.data(), bpc_kept_command(), before.size());
      img_set_bad_pixel_correction_strength(4, c.strength);
      const UB* cmd = bpc_kept_command();
      if (!c.sent) {
        EXPECT_EQ(std::memcmp(cmd, before.data(), before.size()), 0);
        continue;
      }
      EXPECT_EQ(cmd[0], c.enable);
      EXPECT_EQ(cmd[71], c.mode);
      // The still window (0, 4) 1920 x 1080: its first pixel on page 0.
      EXPECT_EQ(rd32(cmd + 4), m->page[0] + 4 * 256);
      EXPECT_EQ(rd32(cmd + 8), 1080u * 256);
      EXPECT_EQ(rd32(cmd + 12), 256u);
      EXPECT_EQ(rd32(cmd + 16), 0u);
      EXPECT_EQ(rd32(cmd + 20), 0u);
      EXPECT_EQ(rd32(cmd + 24), 1920u);
      EXPECT_EQ(rd32(cmd + 28), 1080u);
      const UB* e = bpc_strength_entry(c.entry);
      EXPECT_EQ(std::memcmp(dram_ptr(rd32(cmd + 64)), e, BPC_STRENGTH_ENTRY_SIZE), 0);
      EXPECT_EQ(std::memcmp(cmd + 68, e + 768, 3), 0);
      EXPECT_EQ(img_ctx.bpc_corr[0][0], c.strength);
    }
    // A window reaching past its map sends nothing.
    sensor_mode_cfg cfg{};
    sensor_get_mode_config(&cfg);
    const sensor_mode_cfg saved = cfg;
    cfg.still_windows[cfg.still_cfg & 3].window_x = 200;
    sensor_set_mode_config(&cfg);
    std::array<UB, BPC_CMD_SIZE> before{};
    std::memcpy(before.data(), bpc_kept_command(), before.size());
    UB rec[9] = {2};
    EXPECT_EQ(img_bad_correction(4, rec), -1);
    EXPECT_EQ(std::memcmp(bpc_kept_command(), before.data(), before.size()), 0);
    sensor_set_mode_config(&saved);
    // The strength table's ends.
    const std::array<std::array<int, 3>, 5> ends{
        {{0xa4, 9353, 3}, {0xf9, 13385, 3}, {0xe9, 12873, 3}, {0x84, 8777, 3}, {0x84, 8777, 3}}};
    for (int s = 1; s <= 5; ++s) {
      const UB* e = bpc_strength_entry(s);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(e[256 * c], 0x80) << s;
        EXPECT_EQ(e[256 * c + 255], ends[static_cast<std::size_t>(s - 1)][0]) << s;
      }
      EXPECT_EQ(e[768] | e[769] << 8, ends[static_cast<std::size_t>(s - 1)][1]) << s;
      EXPECT_EQ(e[770], ends[static_cast<std::size_t>(s - 1)][2]) << s;
      if (s == 2 || s == 4) {
        EXPECT_EQ(e[15], 0x80) << s;
      }
      if (s == 1 || s == 3) {
        EXPECT_GT(e[1], 0x80) << s;
      }
    }
  });
}

TEST(BadPixelMaps, SaveAndUnpackRoundTrip) {
  with_maps([] {
    const bpc_map_desc* m = bpc_map(0);
    const UW size = 256u * 1088;
    // The packed area and the calibration data's header.
    void* packed = nullptr;
    void* raw = nullptr;
    void* header = nullptr;
    void* raw2 = nullptr;
    ASSERT_EQ(iav_mpl_alloc(&packed, &raw, 65536), 0);
    ASSERT_EQ(iav_mpl_alloc(&header, &raw2, 64), 0);
    std::memset(header, 0, 64);
    UB calib[BPC_CALIB_SIZE];
    bpc_get_calib_record(calib);
    wr32(calib + 6, dram_addr(header));
    wr32(calib + 18, 65536);
    wr32(calib + 22, dram_addr(packed));
    bpc_set_calib_record(calib);
    UB* page0 = static_cast<UB*>(dram_ptr(m->page[0]));
    std::mt19937 rng(3);
    std::vector<UB> want(size, 0);
    for (int i = 0; i < 300; ++i) {
      const UW b = rng() % (size * 8);
      want[b / 8] = static_cast<UB>(want[b / 8] | 1u << (b % 8));
    }
    std::memcpy(page0, want.data(), size);
    ASSERT_EQ(img_save_bad_pixel(4), 0);
    bpc_get_calib_record(calib);
    const UW psize = rd32(calib + 14);
    EXPECT_GT(psize, 300u);
    EXPECT_EQ(rd32(static_cast<UB*>(header) + 14), psize);
    // Unpacked again into page 0, the pages built from it.
    std::memset(page0, 0, size);
    img_unpack_bad_pixel_map(4);
    EXPECT_EQ(std::memcmp(page0, want.data(), size), 0);
    const UB* page3 = static_cast<const UB*>(dram_ptr(m->page[3]));
    EXPECT_EQ(page3[1], static_cast<UB>((want[1] << 3) | (want[0] >> 5)));
    // Once per run: a second unpack leaves the page as it is.
    std::memset(page0, 0, size);
    img_unpack_bad_pixel_map(4);
    EXPECT_EQ(page0[0] | page0[size - 1], 0);
    // Mode 0 refused at once.
    EXPECT_EQ(img_unpack_bad_pixel_map(0), -1);
  });
}

TEST(BadPixelMaps, AnUnpackOfTheWrongSizeIsNotUsedAndTriedAgain) {
  std::string console;
  fwh::Run r = fwh::run_bare(kServices, [&] {
    imgr_reset();
    ASSERT_EQ(iav_mpl_init(8u << 20), 0);
    ASSERT_EQ(img_bad_pixel_alloc(), 0);
    UB* page0 = static_cast<UB*>(dram_ptr(bpc_map(0)->page[0]));
    page0[0] = 0x5a;
    // 1000 clear bits where the map has 256 x 1088 bytes.
    void* packed = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(iav_mpl_alloc(&packed, &raw, 16), 0);
    const UB runs[4] = {255, 255, 255, 235};
    std::memcpy(packed, runs, 4);
    UB calib[BPC_CALIB_SIZE];
    bpc_get_calib_record(calib);
    wr32(calib + 14, 4);
    wr32(calib + 22, dram_addr(packed));
    bpc_set_calib_record(calib);
    EXPECT_EQ(img_unpack_bad_pixel_map(4), -1);
    EXPECT_EQ(img_unpack_bad_pixel_map(4), -1);  // the flag stays: tried again
    // Recorded as 1000 bits it is the map's: unpacked once, pages built.
    wr32(calib + 10, 1000);
    bpc_set_calib_record(calib);
    img_unpack_bad_pixel_map(4);
    EXPECT_EQ(page0[0], 0);
    img_unpack_bad_pixel_map(4);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(count_of(r.console, "unpacked badpixel mask: page:0 count:0 size:4 byte"), 3);
  EXPECT_EQ(count_of(r.console, "build bad pixel maps"), 1);
}

TEST(BadPixelMaps, APageThatFindsNoMemoryLeavesNoMap) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    imgr_reset();
    ASSERT_EQ(iav_mpl_init(1u << 20), 0);  // four pages of 278528 bytes at most
    EXPECT_EQ(img_bad_pixel_alloc(), -1);
    EXPECT_EQ(bpc_map(0)->page[0], 0u);
    EXPECT_EQ(bpc_map(0)->width, 0);
    UB calib[BPC_CALIB_SIZE];
    bpc_get_calib_record(calib);
    EXPECT_EQ(rd32(calib + 10), 0u);
    UW addr = 5;
    img_get_bad_pixel_map_addr(0, &addr);
    EXPECT_EQ(addr, 0u);
    UB rec[9] = {3};
    EXPECT_EQ(img_bad_correction(4, rec), -1);  // no map, nothing sent
    // The blocks went back: the pool serves a page again.
    void* p = nullptr;
    void* raw = nullptr;
    EXPECT_EQ(iav_mpl_alloc(&p, &raw, 256u * 1088), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(BadPixelDetect, ParametersAndRefusal) {
  fwh::Run r = fwh::run_bare(kServices, [] {
    imgr_reset();
    mw_pending_reset();
    UB rec[17] = {};
    rec[11] = 10;
    rec[13] = 200;
    EXPECT_EQ(img_bad_pixel_detect(0, rec), -1);  // no captures: nothing touched
    EXPECT_EQ(mw_pending_count("img_bad_pixel_detect_capture", 0), 0u);
    EXPECT_EQ(bpc_kept_params()[11], 0);
    rec[0] = 4;
    // Without maps there is no mask to mark: refused, the parameters kept.
    EXPECT_EQ(img_bad_pixel_detect(0, rec), -1);
    const UB* p = bpc_kept_params();
    EXPECT_EQ(p[11] | p[12] << 8, 24);
    EXPECT_EQ(p[13] | p[14] << 8, 160);
    rec[2] = 2;
    EXPECT_EQ(img_bad_pixel_detect(0, rec), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("unknown bpc method"), std::string::npos);
}

}  // namespace

// The statistics-buffer set-up at the manager start allocates the maps
// before the vignette tables: the still map exists afterwards.
TEST(BadPixelMaps, StatisticsBufferSetUpAllocatesTheMaps) {
  fwh::Run r = fwh::run_bare(kServices, [&] {
    imgr_reset();
    mw_pending_reset();
    ASSERT_EQ(iav_mpl_init(8u << 20), 0);
    EXPECT_EQ(bpc_map(0)->width, 0u);
    ASSERT_EQ(img_stat_buffers_init(), 0);
    EXPECT_EQ(bpc_map(0)->width, 2048u);
    UW addr = 0;
    img_get_bad_pixel_map_addr(4, &addr);
    EXPECT_NE(addr, 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The map check: bit by bit, the mask running on across rows. A 2 x 12 map
// in rows of 2 bytes: row 0 is bits[0] bits 0-7 and bits[1] bits 0-3; row
// 1 starts at bits[2] bit 4 (the twelfth entry's mask), wraps to bit 0 at
// its fifth entry and ends at bits[3] bit 7.
TEST(BadPixelMapCheck, EntriesAgainstTheirBitsAndTheFirstDifference) {
  struct Case {
    const char* name;
    std::vector<std::pair<UW, UW>> bad;  // (y, x) with bit 15
    std::vector<std::pair<UW, UB>> bits;  // (byte, mask) set
    int result;
  };
  const Case cases[] = {
      {"clean", {}, {}, 0},
      {"first entry", {{0, 0}}, {{0, 0x01}}, 0},
      {"row end", {{0, 11}}, {{1, 0x08}}, 0},
      {"second row start", {{1, 0}}, {{2, 0x10}}, 0},
      {"second row wraps", {{1, 3}, {1, 4}}, {{2, 0x80}, {2, 0x01}}, 0},
      {"last entry", {{1, 11}}, {{3, 0x80}}, 0},
      {"bit without bad entry", {}, {{3, 0x80}}, -1},
      {"bad entry without bit", {{1, 11}}, {}, -1},
      {"row restart is wrong", {{1, 0}}, {{2, 0x01}}, -1},
  };
  for (const Case& c : cases) {
    std::array<UH, 24> map{};
    for (UH& v : map) v = 0x0123;  // other bits do not count
    for (auto [y, x] : c.bad) map[y * 12 + x] |= 0x8000u;
    std::array<UB, 4> bits{};
    for (auto [b, m] : c.bits) bits[b] |= m;
    EXPECT_EQ(img_check_bad_pixel_map(map.data(), bits.data(), 2, 12, 2), c.result) << c.name;
  }
  EXPECT_EQ(img_check_bad_pixel_map(nullptr, nullptr, 2, 12, 2), -1);
}

namespace {

// A save whose packed map does not fit the capacity the calibration record
// gives answers -1 and records nothing: the packed size of the record and
// of the calibration header stay as they were, and the area past the
// capacity is untouched. Exactly the packed size fits.
TEST(BadPixelMaps, ASaveBeyondThePackedCapacityAnswersMinusOneAndKeepsTheRecordedSizes) {
  with_maps([] {
    constexpr UW kArea = 16384;  // a 256 x 1088 map packs to 8738 bytes and more
    const bpc_map_desc* m = bpc_map(0);
    void* packed = nullptr;
    void* raw = nullptr;
    void* header = nullptr;
    void* raw2 = nullptr;
    ASSERT_EQ(iav_mpl_alloc(&packed, &raw, kArea), 0);
    ASSERT_EQ(iav_mpl_alloc(&header, &raw2, 64), 0);
    UB* page0 = static_cast<UB*>(dram_ptr(m->page[0]));
    std::memset(page0, 0, 256u * 1088);
    for (UW i = 0; i < 40; ++i) page0[i * 6000] = static_cast<UB>(1u << (i % 8));
    const auto save_with = [&](UW cap) {
      std::memset(packed, 0xee, kArea);
      std::memset(header, 0, 64);
      wr32(static_cast<UB*>(header) + 14, 0x1234);
      UB calib[BPC_CALIB_SIZE];
      bpc_get_calib_record(calib);
      wr32(calib + 6, dram_addr(header));
      wr32(calib + 14, 0x1234);
      wr32(calib + 18, cap);
      wr32(calib + 22, dram_addr(packed));
      bpc_set_calib_record(calib);
      return img_save_bad_pixel(4);
    };
    ASSERT_EQ(save_with(kArea), 0);
    UB calib[BPC_CALIB_SIZE];
    bpc_get_calib_record(calib);
    const UW need = rd32(calib + 14);
    ASSERT_GT(need, 8738u);
    ASSERT_LT(need, kArea);
    struct Case {
      UW cap;
      int result;
      UW recorded;
    } cases[] = {{need, 0, need}, {need - 1, -1, 0x1234}, {1, -1, 0x1234}, {0, -1, 0x1234}};
    for (const Case& c : cases) {
      SCOPED_TRACE("capacity " + std::to_string(c.cap) + " for " + std::to_string(need) + " bytes");
      EXPECT_EQ(save_with(c.cap), c.result);
      bpc_get_calib_record(calib);
      EXPECT_EQ(rd32(calib + 14), c.recorded) << "the record's packed size";
      EXPECT_EQ(rd32(static_cast<UB*>(header) + 14), c.recorded) << "the header's packed size";
      const UB* p = static_cast<const UB*>(packed);
      UW touched = 0;
      for (UW i = c.cap; i < kArea; ++i) touched += p[i] != 0xee;
      EXPECT_EQ(touched, 0u) << "bytes written past the capacity";
    }
    iav_mpl_free(raw);
    iav_mpl_free(raw2);
  });
}

}  // namespace
