// The TS reader's module and its stream-information parse: ffmpeg-made
// transport streams on the camera's PIDs read as ffprobe reads them,
// damaged or foreign files refused without a read outside their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "../../iso/tests/isodemux_fixture.h"
#include "test_support/card_image.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

constexpr std::size_t kPkt = 188;

// A two-second 320x240 clip of 29.97 Hz pictures (one GOP header every 15)
// with AAC, in a TS of ffmpeg; `pids` chooses the camera's PIDs.
std::vector<std::uint8_t> ffmpeg_ts(bool camera_pids, std::string* path_out = nullptr) {
  tsup::require_tool("ffmpeg");
  const std::string path = tsup::temp_path(camera_pids ? "tsd_cam.ts" : "tsd_other.ts");
  int st = 0;
  const std::string out = tsup::run(
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30000/1001 -f lavfi -i "
      "sine=frequency=1000:sample_rate=48000 -t 2 -c:v libx264 -g 15 -bf 2 -x264-params aud=1 -pix_fmt yuv420p "
      "-c:a aac " + std::string(camera_pids ? "-mpegts_pmt_start_pid 0x100 -mpegts_start_pid 0x1011 " : "") +
          "-f mpegts " + path + " 2>&1",
      &st);
  EXPECT_EQ(st, 0) << out;
  if (path_out) *path_out = path;
  return tsup::read_file(path);
}

std::string ffprobe(const std::string& path, const char* what) {
  int st = 0;
  std::string out = tsup::run("ffprobe -v error -select_streams v -count_frames -show_entries stream=" +
                                  std::string(what) + " -of csv=p=0 " + path,
                              &st);
  EXPECT_EQ(st, 0) << out;
  return out.substr(0, out.find('\n'));
}

// The ISO demuxer tests' ground: the stream tests' run, fresh(), log().
class TsDemux : public isotest::DemuxTest {
 protected:
  static fmt_movie_t info(const std::vector<std::uint8_t>& bytes, int fio) {
    const std::u16string name = u"D:\\F.TS";
    fake::s().files[name] = bytes;
    fmt_movie_t m{};
    m.type = FMT_KIND_MOVIE;
    std::memcpy(m.name, name.c_str(), (name.size() + 1) * 2);
    EXPECT_EQ(fmt_get_media_info(&fmt_tsdemux, &m, fio, fio), 0);
    return m;
  }
};

TEST_F(TsDemux, ModuleInitProbesAndOneInstance) {
  run([&] {
    ASSERT_EQ(fmt_tsdemux.init(), 0);
    EXPECT_EQ(fmt_tsdemux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA tsdemux fmt was inited before"));
    EXPECT_EQ(fmt_tsdemux.set(nullptr, 0, 0), -1);
    EXPECT_EQ(fmt_tsdemux.get(nullptr, 0, 0), -1);
    // The extension compares up to the shorter string's end.
    const std::pair<const char16_t*, int> probes[] = {
        {u"D:\\A.TS", 0},  {u"D:\\A.ts", 0},   {u"D:\\A.tS", 0},     {u"D:\\A.TSV", 0}, {u"D:\\A.T", 0},
        {u"D:\\A.MTS", -1}, {u"D:\\A.M2TS", -1}, {u"D:\\NODOT", -1}, {u"D:\\A.MP4", -1},
    };
    for (const auto& [name, want] : probes)
      EXPECT_EQ(fmt_tsdemux.func(MW_FMT_PROBE_EXTENSION, w(name)), want) << fake::narrow(name);
    EXPECT_EQ(fmt_tsdemux.func(MW_FMT_GET_KIND, 0), 2);
    EXPECT_EQ(fmt_tsdemux.func(0xb3000119u, 0), -1);
    // One instance: a failed open gives it back, a second open is refused.
    const int fio = register_all()[st::FIO];
    fake::s().files[u"D:\\A.TS"] = std::vector<std::uint8_t>(188 * 4, 0x47);
    fmt_movie_t a{}, b{};
    std::memcpy(a.name, u"D:\\MISSING.TS", 28);
    std::memcpy(b.name, u"D:\\A.TS", 16);
    STREAM_CONTEXT ha{}, hb{};
    mw_stream_cmd(MW_STREAM_GET_OPS, fio, w(&a.p_source.ops));
    mw_stream_cmd(MW_STREAM_GET_OPS, fio, w(&b.p_source.ops));
    a.p_source.handle = &ha, b.p_source.handle = &hb;
    ctx_format_t ca{FMT_KIND_MOVIE, &a, nullptr}, cb{FMT_KIND_MOVIE, &b, nullptr}, cc{FMT_KIND_MOVIE, &b, nullptr};
    EXPECT_EQ(fmt_tsdemux.open(&ca), -1);
    EXPECT_TRUE(fake::logged("TSDEMUX open(): cannot open real file D:\\MISSING.TS"));
    EXPECT_EQ(ca.instance, nullptr);
    ASSERT_EQ(fmt_tsdemux.open(&cb), 0);
    EXPECT_EQ(b.fsize, 188u * 4);
    EXPECT_EQ(fmt_tsdemux.open(&cc), -1);
    EXPECT_TRUE(fake::logged("VLTA tsdemux fmt has too many instances"));
    EXPECT_EQ(fmt_tsdemux.close(&cb), 0);
    ASSERT_EQ(fmt_tsdemux.open(&cc), 0);
    EXPECT_EQ(fmt_tsdemux.close(&cc), 0);
    mw_stream_cmd(MW_STREAM_PUT_OPS, w(&a.p_source.ops), 0);
    mw_stream_cmd(MW_STREAM_PUT_OPS, w(&b.p_source.ops), 0);
    EXPECT_TRUE(fake::logged("TSDEMUX fmt_tsdemux_func() no such command 0xb3000119"));
  });
}

// A TS of another writer on the camera's PIDs: the stream's own picture
// size and rate, the GOP defaults (no recorder descriptor), the frame
// count of ffprobe; its sound on another PID is not the camera's.
TEST_F(TsDemux, FfmpegStreamOnTheCameraPidsParsesWithGopDefaults) {
  std::string path;
  const std::vector<std::uint8_t> bytes = ffmpeg_ts(true, &path);
  const std::string frames = ffprobe(path, "nb_read_frames");
  run([&] {
    const int fio = register_all()[st::FIO];
    ASSERT_EQ(fmt_tsdemux.init(), 0);
    const fmt_movie_t m = info(bytes, fio);
    ASSERT_EQ(m.parsed, 1u) << log();
    EXPECT_EQ(m.valid, 1u);
    EXPECT_EQ(m.err, 0u);
    EXPECT_EQ(m.width, 320u);
    EXPECT_EQ(m.height, 240u);
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(m.rate, 180000u);
    EXPECT_EQ(m.scale, 6006u);
    EXPECT_EQ(std::vector<std::uint32_t>({m.M, m.N, m.idr_interval, m.gop_hier}),
              std::vector<std::uint32_t>({1, 15, 1, 0}));
    EXPECT_EQ(std::to_string(m.vcfno), frames);
    EXPECT_EQ(m.limit, static_cast<std::uint32_t>(m.vcfno * 3003.0 / 90));
    EXPECT_EQ(m.audio_fmt, 0u);
    EXPECT_EQ(m.misc_count, 0);
    EXPECT_EQ(m.fsize, bytes.size());
  });
  std::remove(path.c_str());
}

// Damaged and foreign files: `err` set and nothing parsed (or parsed
// within the file), no read past a packet or the file.
TEST_F(TsDemux, DamagedOrForeignFilesAreRefused) {
  std::string path;
  const std::vector<std::uint8_t> good = ffmpeg_ts(true, &path);
  std::remove(path.c_str());
  const std::vector<std::uint8_t> other = ffmpeg_ts(false, &path);
  std::remove(path.c_str());
  ASSERT_GT(good.size(), 100 * kPkt);
  auto pid = [](const std::vector<std::uint8_t>& b, std::size_t k) { return (b[k * kPkt + 1] & 0x1f) << 8 | b[k * kPkt + 2]; };
  struct Case {
    const char* tag;
    std::function<std::vector<std::uint8_t>()> make;
    bool parsed;
  };
  const Case cases[] = {
      {"sync lost at the start",
       [&] {
         auto b = good;
         b[0] = 0x00;
         return b;
       },
       false},
      {"sync lost in the middle",
       [&] {
         auto b = good;
         for (std::size_t k = good.size() / kPkt / 2; k < good.size() / kPkt; ++k) b[k * kPkt] = 0x48;
         return b;
       },
       true},
      {"torn last packet",
       [&] { return std::vector<std::uint8_t>(good.begin(), good.end() - 100); }, true},
      {"cut after three packets",
       [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 3 * kPkt + 7); }, false},
      {"PMT section length past the packet",
       [&] {
         auto b = good;
         for (std::size_t k = 0; k < b.size() / kPkt; ++k)
           if (pid(b, k) == 0x100) b[k * kPkt + 6] = 0xb3, b[k * kPkt + 7] = 0xff;
         return b;
       },
       false},
      {"ES information length past the section",
       [&] {
         auto b = good;
         for (std::size_t k = 0; k < b.size() / kPkt; ++k)
           if (pid(b, k) == 0x100) b[k * kPkt + 4 + 16] = 0xf3, b[k * kPkt + 4 + 17] = 0xff;
         return b;
       },
       false},
      {"no PMT",
       [&] {
         auto b = good;
         for (std::size_t k = 0; k < b.size() / kPkt; ++k)
           if (pid(b, k) == 0x100) b[k * kPkt + 1] = 0x1f, b[k * kPkt + 2] = 0xff;
         return b;
       },
       false},
      {"other PIDs", [&] { return other; }, false},
      {"empty", [] { return std::vector<std::uint8_t>{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::vector<std::uint8_t> bytes = c.make();
    fresh();
    run([&] {
      const int fio = register_all()[st::FIO];
      ASSERT_EQ(fmt_tsdemux.init(), 0);
      const fmt_movie_t m = info(bytes, fio);
      EXPECT_EQ(m.parsed, c.parsed ? 1u : 0u) << log();
      if (c.parsed) {
        EXPECT_GT(m.vcfno, 0u);
      } else {
        EXPECT_EQ(m.err, 1u);
      }
    });
  }
}

}  // namespace

namespace {

// The frames up to the latest picture among the whole ones of a torn TS,
// as ffprobe lists its video packets: the last one in decoding order runs
// into the torn packet and is not fed.
std::uint32_t whole_frames(const std::vector<std::uint8_t>& bytes) {
  const std::string path = tsup::temp_path("tsd_torn.ts");
  tsup::write_file(path, bytes);
  int st = 0;
  const std::string out =
      tsup::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + path, &st);
  std::remove(path.c_str());
  EXPECT_EQ(st, 0) << out;
  std::vector<long long> pts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pts.push_back(std::stoll(line));
  if (pts.size() < 2) return 0;
  pts.pop_back();
  const auto [lo, hi] = std::minmax_element(pts.begin(), pts.end());
  return static_cast<std::uint32_t>((*hi - *lo) / 3003 + 1);
}

}  // namespace

// A file torn inside a packet (a copy cut short, a pulled card): the frame
// count and the length reach the latest picture whole in it, not the one
// the torn packet cuts, so the player's end is a picture it shows.
TEST_F(TsDemux, ATornFileCountsItsWholePictures) {
  const std::vector<std::uint8_t> good = ffmpeg_ts(true);
  ASSERT_GT(good.size(), 200 * kPkt);
  for (std::size_t back : {1u, 2u, 7u, 20u, 61u}) {
    SCOPED_TRACE(back);
    const std::size_t at = (good.size() / kPkt - back) * kPkt + 100;
    const std::vector<std::uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
    const std::uint32_t want = whole_frames(bytes);
    ASSERT_GT(want, 0u);
    fresh();
    run([&] {
      const int fio = register_all()[st::FIO];
      ASSERT_EQ(fmt_tsdemux.init(), 0);
      const fmt_movie_t m = info(bytes, fio);
      ASSERT_EQ(m.parsed, 1u) << log();
      EXPECT_EQ(m.vcfno, want);
      EXPECT_EQ(m.limit, static_cast<std::uint32_t>(m.vcfno * 3003.0 / 90));
    });
  }
}
