// PJPEG: pictures made by cjpeg with optimised tables, re-coded in place to
// the standard tables, checked with djpeg, jpegtran, jpeginfo and the
// python3 marker reader; damaged and unsupported pictures give -1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "aac_test_util.h"
#include "codec/pjpeg.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string sh(const std::string& cmd, int* status) { return aactest::run(cmd + " 2>&1", status); }

std::string tmp(const std::string& name) { return aactest::temp_file("pjpeg_" + name); }

// A textured test picture (edges, gradients, noise) as binary PPM.
std::string make_ppm(int w, int h) {
  const std::string path = tmp("src_" + std::to_string(w) + "x" + std::to_string(h) + ".ppm");
  Bytes b;
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  b.assign(head.begin(), head.end());
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int n = static_cast<int>((seed >> 16) & 31);
      b.push_back(static_cast<std::uint8_t>((x * 255 / (w > 1 ? w - 1 : 1) + n) & 255));
      b.push_back(static_cast<std::uint8_t>(((x / 5 + y / 3) % 2 != 0 ? 230 : 20) + n / 4));
      b.push_back(static_cast<std::uint8_t>((y * 7 + x * 3 + n * 2) & 255));
    }
  aactest::write_file(path, b);
  return path;
}

// cjpeg's output for the picture with the given options.
Bytes cjpeg(int w, int h, const std::string& opts, const std::string& name) {
  const std::string out = tmp(name + ".jpg");
  int st = 0;
  const std::string log = sh("cjpeg " + opts + " -outfile " + out + " " + make_ppm(w, h), &st);
  EXPECT_EQ(st, 0) << log;
  return read_file(out);
}

// The demuxer's records, from the picture's markers up to the SOS.
bool parse(const Bytes& j, pjpeg::exif_frame_info_t* info, pjpeg::exif_segment_table_t* seg) {
  *info = {};
  *seg = {};
  std::size_t p = 2;
  while (p + 4 <= j.size()) {
    if (j[p] != 0xFF) return false;
    const std::uint8_t m = j[p + 1];
    const std::uint32_t len = static_cast<std::uint32_t>(j[p + 2] << 8 | j[p + 3]);
    const std::uint32_t pos = static_cast<std::uint32_t>(p + 4);
    if (m == 0xDB && seg->dqt_num < 3) seg->dqt_pos[seg->dqt_num] = pos, seg->dqt_len[seg->dqt_num++] = len;
    if (m == 0xC4 && seg->dht_num < 4) seg->dht_pos[seg->dht_num] = pos, seg->dht_len[seg->dht_num++] = len;
    if (m == 0xDD) seg->dri_pos = pos, seg->dri_len = len, info->restart_interval = j[pos] << 8 | j[pos + 1];
    if (m >= 0xC0 && m <= 0xC2) {
      seg->sof_pos = pos, seg->sof_len = len;
      info->height = j[pos + 1] << 8 | j[pos + 2];
      info->width = j[pos + 3] << 8 | j[pos + 4];
      info->h_samp = j[pos + 7] >> 4, info->v_samp = j[pos + 7] & 15;
    }
    if (m == 0xDA) {
      seg->sos_pos = pos, seg->sos_len = len;
      return true;
    }
    p += 2 + len;
  }
  return false;
}

std::vector<std::uint8_t> g_work(kPjpegWorkBytes);

// Converts a copy of the picture in a buffer of limit bytes; the result or -1.
int convert(const Bytes& in, std::uint32_t limit, Bytes* out, std::uint32_t work = kPjpegWorkBytes,
            const std::function<void(pjpeg::exif_frame_info_t*, pjpeg::exif_segment_table_t*)>& edit = {}) {
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  EXPECT_TRUE(parse(in, &info, &seg));
  if (edit) edit(&info, &seg);
  std::vector<std::uint8_t> buf(limit, 0xA5);
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(in.size(), limit)),
            buf.begin());
  pjpeg_build_std_tables();
  const int n = pjpeg_convert(buf.data(), g_work.data(), work, limit, &info, &seg);
  if (n > 0 && out != nullptr) out->assign(buf.begin(), buf.begin() + n);
  return n;
}

std::string markers(const std::string& path) {
  int st = 0;
  const std::string out = sh(std::string("python3 ") + CODEC_TEST_DIR + "/jpeg_markers.py " + path, &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

std::string lines(const std::string& text, const std::string& prefix, bool sorted = false) {
  std::istringstream in(text);
  std::string l, r;
  std::vector<std::string> v;
  while (std::getline(in, l))
    if (l.rfind(prefix, 0) == 0) v.push_back(l + "\n");
  if (sorted) std::sort(v.begin(), v.end());
  for (const std::string& x : v) r += x;
  return r;
}

Bytes djpeg(const std::string& path) {
  const std::string out = path + ".ppm";
  int st = 0;
  const std::string log = sh("djpeg -outfile " + out + " " + path, &st);
  EXPECT_EQ(st, 0) << log;
  return read_file(out);
}

struct Good {
  const char* name;
  int w, h;
  const char* opts;
};

const Good kGood[] = {
    {"s11", 64, 48, "-optimize -quality 90 -sample 1x1"},
    {"s21", 96, 40, "-optimize -quality 85 -sample 2x1"},
    {"s22", 128, 64, "-optimize -quality 75 -sample 2x2"},
    {"s12", 40, 96, "-optimize -quality 95 -sample 1x2"},
    {"odd22", 77, 45, "-optimize -quality 92 -sample 2x2"},
    {"odd11", 13, 9, "-optimize -quality 100 -sample 1x1"},
    {"rst22", 100, 70, "-optimize -quality 80 -sample 2x2 -restart 4B"},
    {"rst11", 50, 33, "-optimize -quality 99 -sample 1x1 -restart 1B"},
    {"std21", 72, 24, "-quality 88 -sample 2x1"},
    {"big22", 640, 480, "-optimize -quality 97 -sample 2x2 -restart 7B"},
};

TEST(PjpegConvert, OptimisedPicturesComeOutLosslessWithStandardTables) {
  const Bytes ref = cjpeg(16, 16, "-quality 75", "ref_std");
  const std::string want_dht = lines(markers(tmp("ref_std.jpg")), "dht", true);
  ASSERT_EQ(std::count(want_dht.begin(), want_dht.end(), '\n'), 4) << want_dht;
  for (const Good& g : kGood) {
    SCOPED_TRACE(g.name);
    const Bytes in = cjpeg(g.w, g.h, g.opts, g.name);
    Bytes out;
    const int n = convert(in, static_cast<std::uint32_t>(in.size() + 65536), &out);
    ASSERT_GT(n, 0);
    const std::string path = tmp(std::string(g.name) + "_std.jpg");
    aactest::write_file(path, out);
    EXPECT_EQ(djpeg(path), djpeg(tmp(std::string(g.name) + ".jpg")));   // lossless
    int st = 0;
    const std::string info = sh("jpeginfo -c " + path, &st);
    EXPECT_EQ(st, 0) << info;
    EXPECT_NE(info.find(" OK"), std::string::npos) << info;
    const std::string ours = markers(path);
    EXPECT_EQ(lines(ours, "dht"), want_dht);   // one segment: 0x00, 0x01, 0x10, 0x11
    EXPECT_EQ(lines(ours, "end"), "end D9\n");
    // jpegtran re-codes with the same standard tables and restart layout.
    const std::string ref_path = tmp(std::string(g.name) + "_jpegtran.jpg");
    const std::string rst = std::string(g.opts).find("-restart") == std::string::npos
                                ? std::string()
                                : std::string(" -restart ") + (std::string(g.opts).substr(std::string(g.opts).find("-restart") + 9));
    const std::string log =
        sh("jpegtran -copy none" + rst + " -outfile " + ref_path + " " + tmp(std::string(g.name) + ".jpg"), &st);
    ASSERT_EQ(st, 0) << log;
    const std::string theirs = markers(ref_path);
    EXPECT_EQ(lines(ours, "scan"), lines(theirs, "scan"));
    EXPECT_EQ(lines(ours, "rst"), lines(theirs, "rst"));
    EXPECT_EQ(lines(ours, "dqt"), lines(markers(tmp(std::string(g.name) + ".jpg")), "dqt"));
  }
}

TEST(PjpegConvert, StandardTablePictureKeepsItsEntropyBytes) {
  const Bytes in = cjpeg(72, 24, "-quality 88 -sample 2x1", "same");
  Bytes out;
  ASSERT_GT(convert(in, static_cast<std::uint32_t>(in.size() + 4096), &out), 0);
  aactest::write_file(tmp("same_out.jpg"), out);
  EXPECT_EQ(lines(markers(tmp("same_out.jpg")), "scan"), lines(markers(tmp("same.jpg")), "scan"));
}

// Restart interval 4: RST0 and RST1 after MCUs 4 and 8 of 10, only RST0 of 8
// (no marker behind the last MCU).
TEST(PjpegConvert, RestartMarkersOnlyBetweenIntervals) {
  struct Case {
    int w;
    const char* want;
  } const cases[] = {{80, "rst 0 "}, {64, "rst 0 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const std::string name = "rst4_" + std::to_string(c.w);
    const Bytes in = cjpeg(c.w, 8, "-optimize -sample 1x1 -restart 4B", name);
    Bytes out;
    ASSERT_GT(convert(in, static_cast<std::uint32_t>(in.size() + 4096), &out), 0);
    aactest::write_file(tmp(name + "_out.jpg"), out);
    const std::string r = lines(markers(tmp(name + "_out.jpg")), "rst");
    std::istringstream rs(r);
    std::vector<int> ids;
    std::string word;
    int id = 0, after = 0;
    while (rs >> word >> id >> after) ids.push_back(id);
    if (c.w == 80) {
      EXPECT_EQ(ids, (std::vector<int>{0, 1})) << r;
    } else {
      EXPECT_EQ(ids, (std::vector<int>{0})) << r;
    }
    EXPECT_EQ(djpeg(tmp(name + "_out.jpg")), djpeg(tmp(name + ".jpg")));
  }
}

TEST(PjpegConvert, SingleDqtGainsTableOne) {
  const std::string q = tmp("one.qt");
  {
    std::ofstream f(q);
    for (int i = 0; i < 64; ++i) f << (2 + i % 9) << (i % 8 == 7 ? "\n" : " ");
  }
  const Bytes in = cjpeg(32, 32, "-optimize -qtables " + q + " -qslots 0 -sample 2x2", "oneq");
  Bytes out;
  ASSERT_GT(convert(in, static_cast<std::uint32_t>(in.size() + 4096), &out), 0);
  aactest::write_file(tmp("oneq_out.jpg"), out);
  const std::string dqt = lines(markers(tmp("oneq_out.jpg")), "dqt");
  ASSERT_EQ(std::count(dqt.begin(), dqt.end(), '\n'), 2) << dqt;
  const std::string first = dqt.substr(0, dqt.find('\n')), second = dqt.substr(dqt.find('\n') + 1);
  EXPECT_EQ(first.substr(0, 6), "dqt 0 ");
  EXPECT_EQ(second.substr(0, 6), "dqt 1 ");
  EXPECT_EQ(first.substr(6), second.substr(6, second.size() - 7));
  EXPECT_EQ(djpeg(tmp("oneq_out.jpg")), djpeg(tmp("oneq.jpg")));
}

// One DQT segment holding both tables stays as it is (no third table).
TEST(PjpegConvert, TwoTableDqtSegmentIsNotDuplicated) {
  const Bytes in = cjpeg(48, 32, "-optimize -sample 2x1", "twoq");
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  ASSERT_TRUE(parse(in, &info, &seg));
  ASSERT_EQ(seg.dqt_num, 2u);
  ASSERT_EQ(seg.dqt_pos[1], seg.dqt_pos[0] + seg.dqt_len[0] + 2);
  // Join the two segments: drop the second marker and length, fix the first length.
  Bytes merged(in.begin(), in.begin() + seg.dqt_pos[1] - 4);
  merged.insert(merged.end(), in.begin() + seg.dqt_pos[1], in.end());
  const std::uint32_t len = seg.dqt_len[0] + seg.dqt_len[1] - 2;
  merged[seg.dqt_pos[0] - 2] = static_cast<std::uint8_t>(len >> 8), merged[seg.dqt_pos[0] - 1] = len & 255;
  aactest::write_file(tmp("twoq_merged.jpg"), merged);
  Bytes out;
  ASSERT_GT(convert(merged, static_cast<std::uint32_t>(merged.size() + 4096), &out), 0);
  aactest::write_file(tmp("twoq_out.jpg"), out);
  EXPECT_EQ(lines(markers(tmp("twoq_out.jpg")), "dqt"), lines(markers(tmp("twoq.jpg")), "dqt"));
  EXPECT_EQ(djpeg(tmp("twoq_out.jpg")), djpeg(tmp("twoq.jpg")));
}

// Offset of the first byte of the DHT table with class/id byte tcth.
std::size_t find_dht_table(const Bytes& j, std::uint8_t tcth) {
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  parse(j, &info, &seg);
  for (std::uint32_t s = 0; s < seg.dht_num; ++s) {
    std::size_t p = seg.dht_pos[s];
    while (p < seg.dht_pos[s] + seg.dht_len[s] - 2) {
      if (j[p] == tcth) return p;
      int total = 0;
      for (int i = 1; i <= 16; ++i) total += j[p + i];
      p += 17 + static_cast<std::size_t>(total);
    }
  }
  ADD_FAILURE() << "no table " << int(tcth);
  return 0;
}

TEST(PjpegConvert, RefusedPicturesGiveMinusOne) {
  const Bytes base = cjpeg(64, 48, "-optimize -quality 90 -sample 2x2", "bad_base");
  const Bytes rst = cjpeg(64, 48, "-optimize -quality 90 -sample 1x1 -restart 2B", "bad_rst");
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  ASSERT_TRUE(parse(base, &info, &seg));
  const std::size_t scan = seg.sos_pos + seg.sos_len - 2;
  using Edit = std::function<void(pjpeg::exif_frame_info_t*, pjpeg::exif_segment_table_t*)>;
  struct Case {
    const char* name;
    Bytes pic;
    std::uint32_t limit;
    std::uint32_t work;
    Edit edit;
  };
  auto with = [&](const Bytes& b, const std::function<void(Bytes&)>& f) {
    Bytes c = b;
    f(c);
    return c;
  };
  std::vector<Case> cases = {
      {"greyscale", cjpeg(32, 32, "-optimize -grayscale", "grey"), 0, kPjpegWorkBytes, {}},
      {"progressive", cjpeg(32, 32, "-progressive", "prog"), 0, kPjpegWorkBytes, {}},
      {"work 1023", base, 0, 1023, {}},
      {"work 512K (ring past the work area)", base, 0, 0x80000, {}},
      {"four DQT", base, 0, kPjpegWorkBytes, [](auto*, auto* s) { s->dqt_num = 4; }},
      {"five DHT", base, 0, kPjpegWorkBytes, [](auto*, auto* s) { s->dht_num = 5; }},
      {"DHT id 2", with(base, [&](Bytes& b) { b[find_dht_table(b, 0x11)] = 0x12; }), 0, kPjpegWorkBytes, {}},
      {"DHT id 3", with(base, [&](Bytes& b) { b[find_dht_table(b, 0x11)] = 0x13; }), 0, kPjpegWorkBytes, {}},
      {"DHT class 2", with(base, [&](Bytes& b) { b[find_dht_table(b, 0x01)] = 0x21; }), 0, kPjpegWorkBytes, {}},
      {"DHT table past its segment", with(base, [&](Bytes& b) { b[find_dht_table(b, 0x10) + 16] += 40; }), 0,
       kPjpegWorkBytes, {}},
      {"DHT more codes than bits", with(base, [&](Bytes& b) { b[find_dht_table(b, 0x00) + 1] = 3; }), 0,
       kPjpegWorkBytes, {}},
      {"table 1 undefined", with(base, [&](Bytes& b) { b[find_dht_table(b, 0x01)] = 0x00; }), 0, kPjpegWorkBytes,
       {}},
      {"16-bit DQT", with(base, [&](Bytes& b) { b[seg.dqt_pos[0]] |= 0x10; }), 0, kPjpegWorkBytes, {}},
      {"SOF2 marker", with(base, [&](Bytes& b) { b[seg.sof_pos - 3] = 0xC2; }), 0, kPjpegWorkBytes, {}},
      {"12-bit SOF", with(base, [&](Bytes& b) { b[seg.sof_pos] = 12; }), 0, kPjpegWorkBytes, {}},
      {"luma H 3", with(base, [&](Bytes& b) { b[seg.sof_pos + 7] = 0x32; }), 0, kPjpegWorkBytes,
       [](auto* i, auto*) { i->h_samp = 3; }},
      {"luma V 0", with(base, [&](Bytes& b) { b[seg.sof_pos + 7] = 0x20; }), 0, kPjpegWorkBytes,
       [](auto* i, auto*) { i->v_samp = 0; }},
      {"chroma 2x1", with(base, [&](Bytes& b) { b[seg.sof_pos + 10] = 0x21; }), 0, kPjpegWorkBytes, {}},
      {"frame info disagrees with SOF", base, 0, kPjpegWorkBytes, [](auto* i, auto*) { i->width += 16; }},
      {"SOS component order 2 1 3", with(base, [&](Bytes& b) { std::swap(b[seg.sos_pos + 1], b[seg.sos_pos + 3]); }),
       0, kPjpegWorkBytes, {}},
      {"SOS Se 62", with(base, [&](Bytes& b) { b[seg.sos_pos + 8] = 62; }), 0, kPjpegWorkBytes, {}},
      {"SOS past the limit", base, static_cast<std::uint32_t>(seg.sos_pos + 4), kPjpegWorkBytes, {}},
      {"DC symbol the standard lacks", with(base, [&](Bytes& b) {
         std::size_t t = find_dht_table(b, 0x00);
         int n = 0;
         for (int i = 1; i <= 16; ++i) n += b[t + i];
         for (int i = 0; i < n; ++i) b[t + 17 + i] = 12;
       }), 0, kPjpegWorkBytes, {}},
      // Run 0 size 1 becomes run 0 size 11, which the standard's AC table
      // lacks (its sizes end at 10).
      {"AC symbol the standard lacks", with(base, [&](Bytes& b) {
         std::size_t t = find_dht_table(b, 0x10);
         int n = 0;
         for (int i = 1; i <= 16; ++i) n += b[t + i];
         for (int i = 0; i < n; ++i)
           if (b[t + 17 + i] == 0x01) b[t + 17 + i] = 0x0B;
       }), 0, kPjpegWorkBytes, {}},
      {"AC past 63", with(base, [&](Bytes& b) {
         std::size_t t = find_dht_table(b, 0x10);
         int n = 0;
         for (int i = 1; i <= 16; ++i) n += b[t + i];
         for (int i = 0; i < n; ++i)
           if (b[t + 17 + i] == 0x00) b[t + 17 + i] = 0xF0;
       }), 0, kPjpegWorkBytes, {}},
      {"scan cut, EOI behind", with(base, [&](Bytes& b) {
         b.resize(scan + (b.size() - scan) / 2);
         b.push_back(0xFF), b.push_back(0xD9);
       }), 0, kPjpegWorkBytes, {}},
      {"scan cut at the limit", base, static_cast<std::uint32_t>(scan + (base.size() - scan) / 2), kPjpegWorkBytes,
       {}},
      {"marker inside the scan", with(base, [&](Bytes& b) {
         const std::size_t at = scan + (b.size() - scan) / 3;
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), {0xFF, 0xD3});
       }), 0, kPjpegWorkBytes, {}},
      {"restart marker out of order", with(rst, [&](Bytes& b) {
         for (std::size_t i = scan; i + 1 < b.size(); ++i)
           if (b[i] == 0xFF && b[i + 1] == 0xD1) { b[i + 1] = 0xD2; break; }
       }), 0, kPjpegWorkBytes, {}},
      {"restart marker missing", with(rst, [&](Bytes& b) {
         for (std::size_t i = scan; i + 1 < b.size(); ++i)
           if (b[i] == 0xFF && b[i + 1] == 0xD0) { b.erase(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i) + 2); break; }
       }), 0, kPjpegWorkBytes, {}},
      {"restart interval disagrees with DRI", rst, 0, kPjpegWorkBytes,
       [](auto* i, auto*) { i->restart_interval = 3; }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t limit = c.limit != 0 ? c.limit : static_cast<std::uint32_t>(c.pic.size() + 65536);
    EXPECT_EQ(convert(c.pic, limit, nullptr, c.work, c.edit), -1);
  }
}

// Pictures that pass the segment checks but that the converter cannot code
// with the standard tables, or whose geometry only looks like one it codes:
// a scan selecting a table id 2 or 3, a DHT table id 3, an AC run/size the
// standard tables lack, a luma factor of 3 where the MCU layout happens to
// match 1x2 or 2x1, a data byte left before a restart marker. Each base
// picture converts unchanged; each edit gives -1.
TEST(PjpegConvert, SelectorsSamplingSymbolsAndRestartGapsAreRefused) {
  const Bytes b22 = cjpeg(64, 48, "-optimize -quality 90 -sample 2x2", "sel_22");
  const Bytes b12 = cjpeg(40, 64, "-optimize -quality 90 -sample 1x2", "sel_12");
  const Bytes b21 = cjpeg(64, 40, "-optimize -quality 90 -sample 2x1", "sel_21");
  const Bytes rst = cjpeg(64, 48, "-optimize -quality 90 -sample 1x1 -restart 2B", "sel_rst");
  using Edit = std::function<void(pjpeg::exif_frame_info_t*, pjpeg::exif_segment_table_t*)>;
  struct Case {
    const char* name;
    const Bytes* base;
    std::function<void(Bytes&, const pjpeg::exif_segment_table_t&)> change;
    Edit edit;
  };
  auto replace_symbol = [](Bytes& b, std::uint8_t tcth, std::uint8_t from, std::uint8_t to) {
    const std::size_t t = find_dht_table(b, tcth);
    int n = 0;
    for (int i = 1; i <= 16; ++i) n += b[t + i];
    bool done = false;
    for (int i = 0; i < n; ++i)
      if (b[t + 17 + i] == from) b[t + 17 + i] = to, done = true;
    ASSERT_TRUE(done) << int(tcth) << " lacks " << int(from);
  };
  const std::vector<Case> cases = {
      {"scan selects AC table 2 for Cb and Cr", &b22,
       [](Bytes& b, const auto& s) { b[s.sos_pos + 4] = 0x12, b[s.sos_pos + 6] = 0x12; }, {}},
      {"scan selects DC table 3 for Y", &b22, [](Bytes& b, const auto& s) { b[s.sos_pos + 2] = 0x30; }, {}},
      {"DHT table id 3", &b22, [](Bytes& b, const auto&) { b[find_dht_table(b, 0x11)] = 0x13; }, {}},
      {"AC size 11 (chroma end of block re-labelled)", &b22,
       [&](Bytes& b, const auto&) { replace_symbol(b, 0x11, 0x00, 0x0B); }, {}},
      {"AC run 5 size 0 (luma end of block re-labelled)", &b22,
       [&](Bytes& b, const auto&) { replace_symbol(b, 0x10, 0x00, 0x50); }, {}},
      {"luma H 3 on a 1x2 picture", &b12, [](Bytes& b, const auto& s) { b[s.sof_pos + 7] = 0x32; },
       [](auto* i, auto*) { i->h_samp = 3; }},
      {"luma V 3 on a 2x1 picture", &b21, [](Bytes& b, const auto& s) { b[s.sof_pos + 7] = 0x23; },
       [](auto* i, auto*) { i->v_samp = 3; }},
      {"a data byte before a restart marker", &rst,
       [](Bytes& b, const auto& s) {
         for (std::size_t i = s.sos_pos + s.sos_len - 2; i + 1 < b.size(); ++i)
           if (b[i] == 0xFF && b[i + 1] == 0xD0) {
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(i), 0x55);
             return;
           }
         ADD_FAILURE() << "no RST0";
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t room = static_cast<std::uint32_t>(c.base->size() + 65536);
    ASSERT_GT(convert(*c.base, room, nullptr), 0) << "the unchanged picture converts";
    pjpeg::exif_frame_info_t info;
    pjpeg::exif_segment_table_t seg;
    ASSERT_TRUE(parse(*c.base, &info, &seg));
    Bytes pic = *c.base;
    c.change(pic, seg);
    EXPECT_EQ(convert(pic, room + 16, nullptr, kPjpegWorkBytes, c.edit), -1);
  }
}

// A 1x1 baseline picture of w x h pixels with one quantisation table, one
// DC and one AC table (given as 16 counts and the symbols) used by all three
// components, and the given entropy-coded bytes.
Bytes synthetic(int w, int h, const std::vector<std::uint8_t>& dc, const std::vector<std::uint8_t>& ac,
                const Bytes& data) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 0x01);
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                     static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 0x03, 0x01, 0x11, 0x00, 0x02,
                     0x11, 0x00, 0x03, 0x11, 0x00});
  const std::size_t len = 2 + 1 + dc.size() + 1 + ac.size();
  b.insert(b.end(), {0xFF, 0xC4, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0x00});
  b.insert(b.end(), dc.begin(), dc.end());
  b.push_back(0x10);
  b.insert(b.end(), ac.begin(), ac.end());
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x3F, 0x00});
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// The standard codes can be far longer than the picture's: here each block
// is 6 bits in (DC 0, three zero runs of 16, end of block, with 1- and
// 2-bit codes) and 34 to 39 bits out, so the output runs more than the
// 512 KB ring ahead of what the input read position lets it move. With the
// demuxer's 768 KB work area that is a failure (-1), not a wrapped ring;
// with a work area whose ring holds it, the picture converts to the same
// pixels.
TEST(PjpegConvert, OutputRunningARingAheadOfTheInputIsRefused) {
  const std::vector<std::uint8_t> dc = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  const std::vector<std::uint8_t> ac = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x00};
  // "0 000 10" per block: 24 bits are four blocks, 0x08 0x20 0x82.
  const int side = 2048;
  Bytes data;
  for (int i = 0; i < side / 8 * side / 8 * 3 / 4; ++i) data.insert(data.end(), {0x08, 0x20, 0x82});
  const Bytes in = synthetic(side, side, dc, ac, data);
  aactest::write_file(tmp("ring_in.jpg"), in);
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  ASSERT_TRUE(parse(in, &info, &seg));
  const std::uint32_t limit = 2u << 20;
  pjpeg_build_std_tables();
  for (const std::uint32_t work : {kPjpegWorkBytes, kPjpegSymbolBytes + (1u << 20)}) {
    SCOPED_TRACE(work);
    Bytes buf(limit, 0xA5);
    std::copy(in.begin(), in.end(), buf.begin());
    std::vector<std::uint8_t> area(work);
    const int n = pjpeg_convert(buf.data(), area.data(), work, limit, &info, &seg);
    if (work == kPjpegWorkBytes) {
      EXPECT_EQ(n, -1);
    } else {
      ASSERT_GT(n, static_cast<int>(in.size() + (600u << 10)));
      aactest::write_file(tmp("ring_out.jpg"), Bytes(buf.begin(), buf.begin() + n));
      EXPECT_EQ(djpeg(tmp("ring_out.jpg")), djpeg(tmp("ring_in.jpg")));
    }
  }
}

// A scan cut short ends in marker fill (one-bits). A picture whose tables
// give every bit pattern a code (the code space filled up) would decode
// that fill as further blocks; the converter must refuse the cut picture
// rather than invent its missing blocks. The whole picture converts (such
// tables hold an all-ones code, which T.81 does not allow; a converter that
// refused them outright would have to change this control).
TEST(PjpegConvert, BlocksDecodedFromPastTheDataAreRefused) {
  // DC: "0" -> 0, "1" -> 1; AC: "0" -> run 0 size 1, "1" -> end of block.
  const std::vector<std::uint8_t> dc = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
  const std::vector<std::uint8_t> ac = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
  // 64 x 64: 64 MCUs of three "01" blocks, 48 bytes of 0x55.
  const Bytes whole = synthetic(64, 64, dc, ac, Bytes(48, 0x55));
  const Bytes cut = synthetic(64, 64, dc, ac, Bytes(24, 0x55));
  EXPECT_GT(convert(whole, static_cast<std::uint32_t>(whole.size() + 4096), nullptr), 0);
  EXPECT_EQ(convert(cut, static_cast<std::uint32_t>(cut.size() + 4096), nullptr), -1);
}

// The output must fit the limit: exactly its length works, one less fails.
TEST(PjpegConvert, LimitIsTheWholeNewPicture) {
  const Bytes in = cjpeg(200, 120, "-optimize -quality 60 -sample 2x2", "limit");
  Bytes out;
  const int n = convert(in, static_cast<std::uint32_t>(in.size() + 65536), &out);
  ASSERT_GT(n, static_cast<int>(in.size()));
  Bytes again;
  EXPECT_EQ(convert(in, static_cast<std::uint32_t>(n), &again), n);
  EXPECT_EQ(again, out);
  EXPECT_EQ(convert(in, static_cast<std::uint32_t>(n - 1), nullptr), -1);
}

// Flipped bytes, cuts and noise in the headers and the scan: -1 or a picture
// within the limit, never a read or write outside the buffers (ASan).
TEST(PjpegConvert, DamagedPicturesStayInsideTheirBuffers) {
  const Bytes good = cjpeg(64, 40, "-optimize -sample 2x2 -restart 2B", "fuzz");
  std::uint32_t seed = 99;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  pjpeg::exif_frame_info_t info0;
  pjpeg::exif_segment_table_t seg0;
  ASSERT_TRUE(parse(good, &info0, &seg0));
  int refused = 0;
  for (int i = 0; i < 600; ++i) {
    Bytes b = good;
    const int kind = i % 3;
    if (kind == 0) {
      for (int k = 0; k < 1 + static_cast<int>(rnd(4)); ++k) b[2 + rnd(static_cast<std::uint32_t>(b.size() - 2))] ^= static_cast<std::uint8_t>(1u << rnd(8));
    } else if (kind == 1) {
      b.resize(seg0.sos_pos + rnd(static_cast<std::uint32_t>(b.size() - seg0.sos_pos)));
    } else {
      const std::size_t at = seg0.sos_pos + 10 + rnd(static_cast<std::uint32_t>(b.size() - seg0.sos_pos - 10));
      for (std::size_t k = at; k < std::min(b.size(), at + 16); ++k) b[k] = static_cast<std::uint8_t>(rnd(256));
    }
    pjpeg::exif_frame_info_t info;
    pjpeg::exif_segment_table_t seg;
    if (!parse(b, &info, &seg)) continue;
    // The buffer is exactly limit bytes: ASan sees any access past it.
    const std::uint32_t limit = static_cast<std::uint32_t>(b.size() + (i % 2 != 0 ? 0 : 2048));
    Bytes buf(b);
    buf.resize(limit, 0);
    pjpeg_build_std_tables();
    const int n = pjpeg_convert(buf.data(), g_work.data(), kPjpegWorkBytes, limit, &info, &seg);
    EXPECT_TRUE(n == -1 || (n > 0 && static_cast<std::uint32_t>(n) <= limit)) << i << " " << n;
    refused += n == -1;
  }
  EXPECT_GT(refused, 100);
}

// The tool drives the converter as the demuxer does: a picture it takes
// decodes to the input's pixels, a greyscale one is refused with exit 1.
TEST(PjpegConvert, CodecToolConvertsAndRefuses) {
  cjpeg(90, 50, "-optimize -sample 2x2 -restart 3B", "tool");
  cjpeg(24, 24, "-optimize -grayscale", "tool_grey");
  int st = 0;
  std::string log = sh(std::string(CODEC_TOOL_BIN) + " jpeg " + tmp("tool.jpg") + " " + tmp("tool_out.jpg"), &st);
  ASSERT_EQ(st, 0) << log;
  EXPECT_EQ(djpeg(tmp("tool_out.jpg")), djpeg(tmp("tool.jpg")));
  log = sh(std::string(CODEC_TOOL_BIN) + " jpeg " + tmp("tool_grey.jpg") + " " + tmp("tool_grey_out.jpg"), &st);
  EXPECT_EQ(WEXITSTATUS(st), 1) << log;
  EXPECT_NE(log.find("transcode fail"), std::string::npos) << log;
}

}  // namespace
