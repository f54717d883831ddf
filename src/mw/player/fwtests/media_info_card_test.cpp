// The media information of files on a card: clips the firmware's own
// muxers wrote (MP4, TS, AVCHD) and a sound file, read through the format
// layer and compared with what ffprobe reads from the same files; files no
// format reads are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "card_insert.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"
#include "../../fmt/ts/fwtests/ts_card.h"

namespace {

using tsup::run;
using tsup::temp_path;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "mcopy", "ffmpeg", "ffprobe"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// ffprobe's value of one entry of a file's first stream of a kind.
std::string probe(const std::string& file, const std::string& kind, const std::string& entry) {
  int st = 0;
  std::string out = run("ffprobe -v error -select_streams " + kind + ":0 -show_entries stream=" + entry +
                            " -of default=nw=1:nk=1 " + file + " 2>&1",
                        &st);
  EXPECT_EQ(st, 0) << out;
  // A TS lists its streams under their program too: the first line.
  return out.substr(0, out.find('\n'));
}

double rate_of(const std::string& fraction) {
  const auto slash = fraction.find('/');
  return slash == std::string::npos ? std::stod(fraction)
                                    : std::stod(fraction.substr(0, slash)) / std::stod(fraction.substr(slash + 1));
}

struct Answer {
  int r = -2;
  media_info_t info{};
};

// A clip recorded by a muxer, its media information read in the same boot,
// and the file copied out for ffprobe.
struct Recorded {
  Answer a;
  std::string file;
};
Recorded record_and_read(const std::string& tag, const char16_t* name, const std::string& on_card,
                         void (*options)(isofeed::Options&), const isofeed::Fixture& fx = tscard::fixture(2, false)) {
  Recorded out;
  isofeed::Options opt;
  opt.name = name;
  options(opt);
  const tscard::Recording rec = tscard::record_on_card(tag, fx, opt, {}, [&] {
    out.a.r = AMP_get_media_info(name, &out.a.info);
  });
  EXPECT_EQ(rec.res.close, 0);
  out.file = tscard::copy_out(rec.img, on_card, tag);
  return out;
}

// Width, height, frame rate and length as ffprobe reads the file's video.
void expect_as_ffprobe(const Recorded& c) {
  ASSERT_EQ(c.a.r, 0);
  EXPECT_EQ(c.a.info.media_type, 1u);
  EXPECT_EQ(std::to_string(c.a.info.width), probe(c.file, "v", "width"));
  EXPECT_EQ(std::to_string(c.a.info.height), probe(c.file, "v", "height"));
  EXPECT_NEAR(c.a.info.frame_rate, rate_of(probe(c.file, "v", "r_frame_rate")), 1e-6);
  // The clip's length: its pictures at the frame rate, within one picture.
  const int frames = std::stoi(probe(c.file, "v", "nb_read_frames -count_frames"));
  EXPECT_NEAR(c.a.info.duration_ms, frames * 1001.0 / 30.0, 1001.0 / 30.0);
  // The entropy coding as ffmpeg's header trace reads the picture parameters.
  int st = 0;
  const std::string trace = run("ffmpeg -hide_banner -i " + c.file +
                                    " -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 entropy_coding_mode_flag",
                                &st);
  ASSERT_NE(trace, "");
  EXPECT_EQ(c.a.info.cavlc, trace[trace.find_last_not_of(" \n")] == '1' ? 1 : 0) << trace;
}

// A Baseline CAVLC stream of 720 x 480, the one the DSP leaves to software.
const isofeed::Fixture& cavlc_fixture() {
  static isofeed::Fixture fx;
  if (!fx.lines.empty()) return fx;
  std::string err;
  const std::string tools = LUMORA_TOOLS_DIR;
  const std::string dir = tsup::cached_commands(
      "iav_fixture_cavlc", {isofeed::fixture_command(tools, ".", 2, 30000, 1001, false) + " --cavlc --size 720x480"},
      {tsup::python3(), "ffmpeg", "ffprobe"}, tsup::file_digest(tools + "/iav_fixture.py"), &err);
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &fx)) << err;
  return fx;
}

}  // namespace

TEST(MediaInfoCard, AnMp4ClipTheMuxerWroteReadsAsFfprobeReadsIt) {
  require_tools();
  const Recorded c = record_and_read("mi_mp4", u"D:\\CLIP0001.MP4", "CLIP0001.MP4",
                                     [](isofeed::Options& o) { o.ops = &fmt_mp4mux; });
  expect_as_ffprobe(c);
  EXPECT_EQ(c.a.info.cavlc, 1);
  EXPECT_EQ(c.a.info.aspect, 2) << "1280 x 720 is 16:9";
  EXPECT_EQ(c.a.info.gop >> 24, static_cast<std::uint32_t>(tscard::fixture(2, false).gop_m())) << "M of the GOP";
  std::remove(c.file.c_str());
}

// The clip's entropy coding reaches the record: the players' capability
// check refuses a CAVLC clip on a core without the software path by it.
TEST(MediaInfoCard, ACavlcClipSaysItNeedsTheSoftwarePath) {
  require_tools();
  const Recorded c = record_and_read(
      "mi_cavlc", u"D:\\CLIP0001.MP4", "CLIP0001.MP4",
      [](isofeed::Options& o) {
        o.ops = &fmt_mp4mux;
        // The header's picture size as the recorder sets it for this stream.
        o.before_open = [](fmt_movie_t* m) { m->width = 720, m->height = 480; };
      },
      cavlc_fixture());
  expect_as_ffprobe(c);
  EXPECT_EQ(c.a.info.cavlc, 0);
  EXPECT_EQ(c.a.info.width, 720u);
  std::remove(c.file.c_str());
}

TEST(MediaInfoCard, ATsClipTheMuxerWroteReadsAsFfprobeReadsIt) {
  require_tools();
  const Recorded c = record_and_read("mi_ts", u"D:\\CLIP0001.TS", "CLIP0001.TS", [](isofeed::Options& o) {
    o.ops = &fmt_tsmux;
  });
  expect_as_ffprobe(c);
  std::remove(c.file.c_str());
}

TEST(MediaInfoCard, AnAvchdClipTheMuxerWroteReadsAsFfprobeReadsIt) {
  require_tools();
  const Recorded c = record_and_read("mi_avchd", u"D:\\00001.MTS", "00001.MTS", tscard::avchd_options);
  expect_as_ffprobe(c);
  std::remove(c.file.c_str());
}

// On one card: a WAV file gives its rate in the duration word; a missing
// file, a name no format takes, a clip cut before its index and a text
// file named as a sound are refused, each with the record cleared but for
// its type; the answer for the good file is the same when asked again.
TEST(MediaInfoCard, SoundFilesGiveTheirRateAndUnreadableFilesAreRefused) {
  require_tools();
  int st = 0;
  const std::string wav = temp_path("mi_sound.wav");
  std::string out = run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1 -ac 2 "
                        "-c:a pcm_s16le " + wav + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  // A clip cut inside its media data: its index box never written.
  const Recorded mp4 = record_and_read("mi_cut", u"D:\\CLIP0001.MP4", "CLIP0001.MP4",
                                       [](isofeed::Options& o) { o.ops = &fmt_mp4mux; });
  const std::string cut = temp_path("mi_cut_clip.mp4");
  out = run("head -c 20000 " + mp4.file + " > " + cut + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  const std::string text = temp_path("mi_text.wav");
  out = run("printf 'not a sound file at all, only words.' > " + text, &st);
  const std::string img = tscard::card("mi_sound.img");
  for (const auto& [host, name] : std::vector<std::pair<std::string, std::string>>{
           {wav, "SOUND.WAV"}, {cut, "CUT.MP4"}, {text, "TEXT.WAV"}, {wav, "SOUND.XYZ"}}) {
    out = tsup::mtools("mcopy " + host + " ::" + name, img, &st);
    ASSERT_EQ(st, 0) << out;
  }
  struct Case {
    const char16_t* name;
    int want;
    std::uint32_t type;
    std::uint32_t duration;  // the rate for a sound file
  };
  const Case cases[] = {
      {u"D:\\SOUND.WAV", 0, 3, 44100}, {u"D:\\NONE.WAV", -1, 3, 0}, {u"D:\\NONE.MP4", -1, 1, 0},
      {u"D:\\SOUND.XYZ", -1, 0, 0},    {u"D:\\CUT.MP4", -1, 1, 0},  {u"D:\\TEXT.WAV", -1, 3, 0},
      {u"D:\\SOUND.WAV", 0, 3, 44100},
  };
  std::vector<Answer> got(std::size(cases));
  int null_name = -2, null_info = -2;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 300 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        for (std::size_t k = 0; k < std::size(cases); ++k) got[k].r = AMP_get_media_info(cases[k].name, &got[k].info);
        media_info_t info{};
        null_name = AMP_get_media_info(nullptr, &info);
        null_info = AMP_get_media_info(u"D:\\SOUND.WAV", nullptr);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].r, cases[k].want);
    EXPECT_EQ(got[k].info.media_type, cases[k].type);
    EXPECT_EQ(got[k].info.duration_ms, cases[k].duration);
    EXPECT_EQ(got[k].info.width, 0u);
  }
  EXPECT_EQ(probe(wav, "a", "sample_rate"), "44100");
  EXPECT_EQ(null_name, -1);
  EXPECT_EQ(null_info, -1);
  EXPECT_NE(r.console.find("AMP_get_media_info(): Can not find usable format."), std::string::npos)
      << "the name no format takes";
  tsup::expect_fsck_clean(img);
  for (const std::string& f : {wav, cut, text, mp4.file, img}) std::remove(f.c_str());
}
