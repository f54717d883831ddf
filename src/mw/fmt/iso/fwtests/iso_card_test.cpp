// The ISO muxer on the simulated board: a fixture fed through IAV objects
// into mp4, mov and 3gp files on FAT card images, checked with ffprobe,
// ffmpeg, fsck.fat, mtools and a box walker written from the file layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "fed_read_run.h"
#include "iso_decoder.h"
#include "iso_feeder.h"
#include "iso_play.h"
#include "iso_walk_run.h"
#include "../../../dmf/dcf.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/fmt_iso.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;
using isowalk::hash_lines;
using isowalk::walk;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "ffmpeg", "ffprobe"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

// A card with clusters of the given bytes: FAT32 for 512-byte clusters,
// FAT16 (enough clusters for either width) for larger ones.
std::string card(const std::string& name, unsigned cluster) {
  std::string img = temp_path(name);
  std::remove(img.c_str());
  unsigned mib = cluster <= 512 ? 64 : cluster <= 4096 ? 128 : 256;
  int fat = cluster <= 512 ? 32 : 16;
  int st = 0;
  std::string out = run("mkfs.fat -C -F " + std::to_string(fat) + " -S 512 -s " + std::to_string(cluster / 512) +
                            " -n ISOCARD " + img + " " + std::to_string(mib * 1024),
                        &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

// Each decoded picture's 128-bit hash: murmur3 tells pictures apart as
// surely as md5 at a third of its hashing time.
const char* const kFrameHash = "-f framehash -hash murmur3";

// One fixture per parameter set, made once per build tree (x264 and the AAC
// encoder give the same bytes on every run) with the hashes of its decoded
// pictures (src.framehash), and read once per test program.
const isofeed::Fixture& fixture(double seconds, std::uint32_t rate, std::uint32_t scale, bool text,
                                const std::string& aac_tool = "") {
  static std::map<std::string, isofeed::Fixture> made;
  const std::string args = isofeed::fixture_args(seconds, rate, scale, text, aac_tool);
  auto it = made.find(args);
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(
      LUMORA_TOOLS_DIR, seconds, rate, scale, text,
      {"ffmpeg -v error -i src.h264 -map 0:v " + std::string(kFrameHash) + " src.framehash"}, &err, aac_tool);
  isofeed::Fixture fx;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, rate, scale, text, &fx)) << dir;
  return made.emplace(args, fx).first->second;
}

fwh::Options options() {
  fwh::Options o;
  // The test reads the middleware's HMI messages itself: no Host Control Manager.
  o.bootopt = "app=disable";
  o.until = 1800 * sim::kSec;
  return o;
}

// Copies a file out of the card image.
std::string copy_out(const std::string& img, const std::string& name) {
  std::string out = temp_path("out_" + name);
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + name + " " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

std::string probe(const std::string& file, const std::string& args) {
  int st = 0;
  std::string out = run("ffprobe -v error " + args + " " + file, &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

// One ffprobe call for what several with -select_streams would print: for
// each stream type in `fields`, a csv line of those fields per stream of
// that type (as -of csv=p=0 prints them, in their order), and under `tag`
// the format tag's line. Anything else ffprobe says fails the check.
std::map<std::string, std::string> probe_streams(const std::string& file,
                                                 const std::map<std::string, std::vector<std::string>>& fields,
                                                 const std::string& tag, bool count_frames) {
  std::string entries = "codec_type";
  for (const auto& [type, names] : fields)
    for (const std::string& n : names)
      if (("," + entries + ",").find("," + n + ",") == std::string::npos) entries += "," + n;
  std::string out = probe(file, std::string(count_frames ? "-count_frames " : "") + "-show_entries stream=" + entries +
                                    (tag.empty() ? "" : ":format_tags=" + tag) + " -of compact");
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> kv;
    std::istringstream parts(line);
    std::string part;
    std::getline(parts, part, '|');
    const std::string section = part;
    while (std::getline(parts, part, '|')) {
      auto eq = part.find('=');
      if (eq != std::string::npos) kv[part.substr(0, eq)] = part.substr(eq + 1);
    }
    if (section == "format" && !tag.empty()) {
      lines[tag] += kv["tag:" + tag] + "\n";
      continue;
    }
    if (section != "stream") {
      ADD_FAILURE() << "ffprobe said: " << line;
      continue;
    }
    auto f = fields.find(kv["codec_type"]);
    if (f == fields.end()) continue;
    std::string csv;
    for (const std::string& n : f->second) csv += (csv.empty() ? "" : ",") + kv[n];
    lines[f->first] += csv + "\n";
  }
  return lines;
}

// A fixture's source pictures as ffmpeg decodes them.
std::vector<std::string> source_hashes(const isofeed::Fixture& fx) {
  const std::string text = tsup::read_text(fx.dir + "/src.framehash");
  EXPECT_FALSE(text.empty()) << fx.dir;
  return hash_lines(text);
}

// A file of one track on a 4 KB-cluster card decodes without a word from
// ffmpeg and each of its `packets` chunk offsets points into the mdat.
void expect_whole_tables(const std::string& file, std::uint32_t packets) {
  int st = 0;
  std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  std::string pos = probe(file, "-show_entries packet=pos -of csv=p=0");
  std::vector<std::uint8_t> b = tsup::read_file(file);
  std::istringstream in(pos);
  long long p = 0, n = 0;
  while (in >> p) {
    EXPECT_GE(p, 4100);
    EXPECT_LT(p, static_cast<long long>(b.size()));
    ++n;
  }
  EXPECT_EQ(n, static_cast<long long>(packets));
}

struct Recording {
  isofeed::Result res;
  std::string file;  // copied out of the card
  std::string img;
  std::string console;
  std::vector<std::uint32_t> messages;  // through the application's callback
};

// In the firmware task: the card in drive D, the active drive, with its
// temporary index store.
void card_in_drive_d(const std::string& img) {
  ASSERT_TRUE(fwcard::insert_card(img));
  std::uint32_t slot = 3;
  ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
  ASSERT_EQ(AMP_index_setup(0), 0);
}

// The last 4000 characters of a boot's console.
std::string console_tail(const fwh::Run& r) {
  return r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);
}

// body in a boot of its own with the card img in drive D; the boot must
// run body to its end.
fwh::Run boot_with_card(const std::string& img, const std::function<void()>& body) {
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_in_drive_d(img));
        body();
      },
      options());
  EXPECT_TRUE(r.body_finished) << r.detail << console_tail(r);
  return r;
}

Recording record_on_card(const std::string& tag, const isofeed::Fixture& fx, isofeed::Options opt,
                         unsigned cluster = 32768) {
  Recording rec;
  rec.img = card(tag + ".img", cluster);
  const fwh::Run r = boot_with_card(rec.img, [&] {
    rec.res = isofeed::record(fx, opt);
    std::uint32_t code = 0;
    while (hmi_trcv_msg(&code, 0) == E_OK) rec.messages.push_back(code);
  });
  EXPECT_EQ(rec.res.problem, "");
  rec.console = r.console;
  return rec;
}

// A recording that ended as expected and closed: the card is clean and the
// file is copied out of it.
std::string finished(const Recording& rec, int end = 1, const std::string& name = "CLIP0001.MP4") {
  EXPECT_EQ(rec.res.end, end);
  EXPECT_EQ(rec.res.close, 0);
  tsup::expect_fsck_clean(rec.img);
  return copy_out(rec.img, name);
}

void discard(const Recording& rec, const std::string& file) {
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// The card's root folder, one name a line.
std::string card_listing(const std::string& img) {
  int st = 0;
  return tsup::mtools("mdir -b ::", img, &st);
}

// The card is clean and no index snapshot was left behind.
void expect_clean_without_index(const std::string& img) {
  tsup::expect_fsck_clean(img);
  std::string dir = card_listing(img);
  EXPECT_EQ(dir.find(".IDX"), std::string::npos) << dir;
}

// A close failed by a table writer: the writers' messages are on the
// console and the index snapshot stays on the card for recovery.
void expect_failed_close_keeps_index(const Recording& rec, std::initializer_list<const char*> messages) {
  EXPECT_EQ(rec.res.end, 1);
  EXPECT_LT(rec.res.close, 0);
  EXPECT_EQ(rec.res.err, 1u);
  for (const char* msg : messages) EXPECT_NE(rec.console.find(msg), std::string::npos) << msg;
  std::string dir = card_listing(rec.img);
  EXPECT_NE(dir.find("ULIP0001.IDX"), std::string::npos) << dir;
  std::remove(rec.img.c_str());
}

// Puts a copy of the movie's stream operations in its place; the caller
// then replaces the operations it fails.
void wrap_sink(fmt_movie_t* m, mw_stream_ops& copy, const mw_stream_ops*& real) {
  real = m->p_sink.ops;
  copy = *real;
  m->p_sink.ops = &copy;
}

// What ffmpeg and ffprobe say of a finished recording of fx.
void expect_plays(const std::string& file, const isofeed::Fixture& fx, const isofeed::Result& res,
                  const char* major_brand, int video = -1) {
  int frames = video < 0 ? fx.video_frames() : video;
  // One ffprobe pass counts the frames of every stream: a line of the
  // checked fields per video and per audio stream, and the brand.
  std::map<std::string, std::string> got =
      probe_streams(file, {{"video", {"codec_name", "width", "height", "r_frame_rate", "nb_read_frames"}},
                           {"audio", {"codec_name", "sample_rate", "channels", "nb_read_frames"}}},
                    "major_brand", true);
  std::uint32_t g = std::gcd(fx.rate, fx.scale);  // ffprobe reduces the rate
  EXPECT_EQ(got["video"], "h264,1280,720," + std::to_string(fx.rate / g) + "/" + std::to_string(fx.scale / g) + "," +
                              std::to_string(frames) + "\n");
  EXPECT_EQ(got["audio"], "aac,48000,2," + std::to_string(res.acfno) + "\n");
  EXPECT_EQ(got["major_brand"], std::string(major_brand) + "\n");
  // One decoding pass: every stream with errors fatal, and the pictures'
  // hashes, which are the source's.
  int st = 0;
  const std::string hashes = file + ".framehash";
  std::string err =
      run("ffmpeg -v error -xerror -y -i " + file + " -map 0:v " + kFrameHash + " " + hashes + " -f null -", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
  const std::string text = tsup::read_text(hashes);
  std::remove(hashes.c_str());
  std::vector<std::string> src = source_hashes(fx);
  if (video >= 0 && static_cast<std::size_t>(video) < src.size()) src.resize(static_cast<std::size_t>(video));
  EXPECT_EQ(hash_lines(text), src);
  // Every sample is whole length-prefixed units: the byte stream the Annex
  // B filter makes of them holds every picture.
  const std::string annexb = file + ".h264";
  err = run("ffmpeg -v error -y -i " + file + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " + annexb, &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
  err = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                annexb,
            &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, std::to_string(frames) + "\n");
  std::remove(annexb.c_str());
}

TEST(IsoCard, Mp4At29_97DecodesFrameForFrameWithAacAndAClosedCard) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("mp4", fx, opt);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  EXPECT_EQ(rec.res.end, 1);
  EXPECT_EQ(rec.res.close, 0);
  EXPECT_EQ(rec.res.vcfno, static_cast<std::uint32_t>(fx.video_frames()));
  expect_clean_without_index(rec.img);
  std::string file = copy_out(rec.img, "CLIP0001.MP4");
  expect_plays(file, fx, rec.res, "avc1");
  auto kv = walk(file, 32768, "mp4", fx);
  EXPECT_EQ(kv["S"], "0");
  EXPECT_EQ(kv["track_ids"], "1,2");
  EXPECT_EQ(kv["next_id"], "3");
  EXPECT_EQ(kv["vide_name"], "Veltora AVC");
  EXPECT_EQ(kv["soun_name"], "Veltora AAC");
  EXPECT_EQ(kv["vlta"], "128,16,9,1,3,15,0,2,1001,30000");
  EXPECT_EQ(kv["elst"], std::to_string(fx.video_frames() * 3003) + ",3003");
  // Every IDR picture is a key packet; ffmpeg also marks the open-GOP I
  // pictures (recovery points), never a P or B picture.
  std::string keys = probe(file, "-select_streams v -show_entries packet=flags -of csv=p=0");
  std::istringstream kin(keys);
  std::vector<int> types;
  for (const isofeed::Line& l : fx.lines)
    if (l.stream == 0) types.push_back(l.type);
  std::string flag;
  std::size_t i = 0;
  for (; std::getline(kin, flag) && i < types.size(); ++i) {
    bool key = flag.find('K') != std::string::npos;
    if (types[i] == 1) {
      EXPECT_TRUE(key) << "packet " << i;
    }
    if (types[i] > 2) {
      EXPECT_FALSE(key) << "packet " << i;
    }
  }
  EXPECT_EQ(i, types.size());
  discard(rec, file);
}


// The firmware's own AAC (tools/aac_encode through the fixture's --aac) in
// an MP4: ffprobe sees AAC LC, 48000 Hz, 2 channels; ffmpeg decodes the
// file without a word; the track decodes to the samples of the ADTS file
// it came from.
TEST(IsoCard, Mp4CarriesTheFirmwaresAacAsItsAdtsFileDecodes) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false, LUMORA_AAC_ENCODE);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("mp4aac", fx, opt);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  std::string file = finished(rec);
  EXPECT_GE(rec.res.acfno, 90u) << "2 s of 1024-sample frames at 48 kHz";
  expect_plays(file, fx, rec.res, "avc1");
  EXPECT_EQ(probe(file, "-select_streams a -show_entries stream=profile -of csv=p=0"), "LC\n");
  auto decode = [](const std::string& in) {
    const std::string pcm = temp_path("aac_decoded.pcm");
    int st = 0;
    std::string said =
        run("ffmpeg -v error -xerror -y -i " + in + " -map 0:a -f s16le -acodec pcm_s16le " + pcm + " 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_EQ(said, "");
    std::vector<std::uint8_t> b = tsup::read_file(pcm);
    std::remove(pcm.c_str());
    return b;
  };
  const std::vector<std::uint8_t> track = decode(file);
  const std::vector<std::uint8_t> adts = decode(fx.dir + "/src.aac");
  ASSERT_EQ(track.size(), static_cast<std::size_t>(rec.res.acfno) * 1024 * 2 * 2);
  ASSERT_LE(track.size(), adts.size());
  EXPECT_TRUE(std::equal(track.begin(), track.end(), adts.begin())) << "the track decodes as the ADTS file";
  discard(rec, file);
}
}  // namespace

namespace {

struct Case {
  const char* brand;
  std::uint32_t rate, scale;
  bool text;
  unsigned cluster;
};

// A file name in the root of drive D.
std::u16string on_drive_d(const std::string& name) {
  std::u16string wide = u"D:\\";
  for (char ch : name) wide += static_cast<char16_t>(ch);
  return wide;
}

const mw_format_ops* ops_of(const std::string& brand) {
  return brand == "mov" ? &fmt_movmux : brand == "3gp" ? &fmt_3gpmux : &fmt_mp4mux;
}

TEST(IsoCard, BrandsRatesTextTracksAndClusterSizes) {
  require_tools();
  const Case cases[] = {
      {"mov", 30000, 1001, false, 4096},
      {"3gp", 30000, 1001, false, 512},
      {"mp4", 180000, 3003, true, 4096},
      {"mov", 180000, 3003, true, 32768},
      {"mp4", 55000, 2000, false, 4096},  // 27.5 frames a second: 3272.72 ticks each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + std::to_string(c.rate) + " cluster " + std::to_string(c.cluster));
    const isofeed::Fixture& fx = fixture(2, c.rate, c.scale, c.text);
    isofeed::Options opt;
    opt.ops = ops_of(c.brand);
    std::string name = std::string("CLIP0001.") + (c.brand == std::string("mov") ? "MOV" : c.brand == std::string("3gp") ? "3GP" : "MP4");
    const std::u16string wide = on_drive_d(name);
    opt.name = wide.c_str();
    Recording rec = record_on_card(std::string("brand_") + c.brand, fx, opt, c.cluster);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.end, 1);
    EXPECT_EQ(rec.res.close, 0);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, name);
    const char* major = c.brand == std::string("mov") ? "qt  " : c.brand == std::string("3gp") ? "3gp6" : "avc1";
    expect_plays(file, fx, rec.res, major);
    auto kv = walk(file, c.cluster, c.brand, fx);
    bool mov = c.brand == std::string("mov");
    EXPECT_EQ(kv["track_ids"], c.text ? "1,2,3" : "1,2");
    EXPECT_EQ(kv["next_id"], mov ? (c.text ? "4" : "3") : (c.text ? "4" : "3"));
    unsigned F = mov ? 24 : 32;
    unsigned M = static_cast<unsigned>(std::stoul(kv["M"]));
    unsigned want_s = c.cluster - F - 4 >= M + 9 ? 0 : (M + 13 - (c.cluster - F) + c.cluster - 1) / c.cluster * c.cluster;
    EXPECT_EQ(kv["S"], std::to_string(want_s));
    int frames = fx.video_frames();
    // Whole ticks whose sum is the pictures' exact time, truncated: the
    // video never drifts from its sound.
    const std::uint64_t exact = std::uint64_t{90000} * c.scale * static_cast<std::uint64_t>(frames) / c.rate;
    EXPECT_EQ(kv["stts_sum"], std::to_string(exact));
    EXPECT_EQ(kv["vide_mdhd"], "90000," + std::to_string(exact));
    if (c.scale == 3003) {
      // Durations alternate 1501 and 1502 ticks; the edit starts at 1502.
      EXPECT_EQ(kv["stts_entries"], std::to_string(frames));
      EXPECT_EQ(kv["elst"], std::to_string(static_cast<long>(frames * 1501.5)) + ",1502");
    } else if (c.rate == 55000) {
      EXPECT_EQ(kv["stts_range"], "3272,3273");
      EXPECT_EQ(kv["elst"], std::to_string(exact) + ",3273");
    } else {
      EXPECT_EQ(kv["stts_entries"], "1");
      EXPECT_EQ(kv["elst"], std::to_string(frames * 3003) + ",3003");
    }
    if (c.text) {
      EXPECT_EQ(kv["text_name"], "Veltora EXT");
      EXPECT_EQ(kv["text_frames"], "2");
      EXPECT_EQ(kv["text_tkhd_duration"], "180000");  // its own two seconds
      EXPECT_EQ(rec.res.text_next, MAX_TIMESTAMP);  // ended as the other streams
    }
    discard(rec, file);
  }
}

TEST(IsoCard, Mp4And3gpDifferOnlyInFtypAndTwoRunsAreIdentical) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  std::vector<std::uint8_t> bytes[3];
  const char* brands[3] = {"mp4", "mp4", "3gp"};
  for (int i = 0; i < 3; ++i) {
    isofeed::Options opt;
    opt.ops = ops_of(brands[i]);
    opt.name = i == 2 ? u"D:\\CLIP0001.3GP" : u"D:\\CLIP0001.MP4";
    Recording rec = record_on_card("same" + std::to_string(i), fx, opt, 4096);
    ASSERT_EQ(rec.res.close, 0) << rec.console;
    std::string file = copy_out(rec.img, i == 2 ? "CLIP0001.3GP" : "CLIP0001.MP4");
    bytes[i] = tsup::read_file(file);
    discard(rec, file);
  }
  ASSERT_GT(bytes[0].size(), 4096u);
  EXPECT_TRUE(bytes[0] == bytes[1]) << "two runs differ";
  ASSERT_EQ(bytes[0].size(), bytes[2].size());
  std::size_t first_diff = bytes[0].size(), last_diff = 0;
  for (std::size_t k = 0; k < bytes[0].size(); ++k)
    if (bytes[0][k] != bytes[2][k]) first_diff = std::min(first_diff, k), last_diff = k;
  EXPECT_LT(first_diff, 32u);
  EXPECT_LT(last_diff, 32u);
}

}  // namespace

namespace {

std::vector<std::uint32_t> idr_messages(const std::vector<std::uint32_t>& all) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t m : all)
    if ((m & 0xf0000000u) == 0x60000000u) out.push_back(m);
  return out;
}

struct EndCase {
  const char* what;
  int end;
  std::function<void(isofeed::Options&)> set;
  std::vector<std::uint32_t> idr_msgs;  // 0x60000000 | vcfno, in order
};

// Every end comes at the IDR picture of frame 30 (the second), writes
// nothing of it, and leaves a playable file of the 30 frames before it. The
// stamps start just below 2^32 ticks in the last case.
TEST(IsoCard, FilesEndAtTheirLimitsOnAnIdrPicture) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  const EndCase cases[] = {
      {"split request", -4,
       [](isofeed::Options& o) {
         o.before_process = [](fmt_movie_t* m, int) {
           if (m->vcfno >= 20) mw_recorder_cmd(0xba002094u, 0, 1);
         };
       },
       {0x60000000u}},
      {"split time", -4, [](isofeed::Options& o) { o.split_time = 1; }, {0x60000000u}},
      {"size limit", -3,
       [](isofeed::Options& o) {
         o.limit = 100;          // KB
         o.min_brate = 100000;   // eight seconds of index for it
       },
       {0x60000000u, 0x6000001eu}},
      {"stamps past 2^32", -5,
       [](isofeed::Options& o) {
         // The file's pts start 60060 ticks below 2^32.
         o.before_process = [](fmt_movie_t* m, int call) {
           if (call == 0) m->pts_origin = -static_cast<std::int64_t>(0x100000000ll - 60060);
         };
       },
       {0x60000000u}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    c.set(opt);
    Recording rec = record_on_card("end", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console.substr(rec.console.find("fmt_isomux_open"));
    EXPECT_EQ(rec.res.end, c.end);
    EXPECT_EQ(rec.res.vcfno, 30u);
    EXPECT_EQ(rec.res.limit & 0x80000000u, 0x80000000u);
    if (c.end != -3) {
      EXPECT_EQ(rec.res.max_vcfno, 0xffffffffu);
    }
    EXPECT_EQ(idr_messages(rec.messages), c.idr_msgs);
    std::string file = finished(rec, c.end);
    if (c.end != -5) {  // the composition offsets of the last case are past 32 bits
      expect_plays(file, fx, rec.res, "avc1", 30);
      walk(file, 4096, "mp4", fx, 30);
    }
    discard(rec, file);
  }
}

// The end at 2^32 ticks counts from the file's own start: a DSP clock far
// on (its extended stamps past 2^32) records the whole fixture.
TEST(IsoCard, ALateDspClockDoesNotEndTheFile) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.vpts_ref = 0xc0000000u;
  Recording rec = record_on_card("lateclock", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0);
  EXPECT_EQ(rec.res.vcfno, static_cast<std::uint32_t>(fx.video_frames()));
  std::string file = finished(rec, 1);
  expect_plays(file, fx, rec.res, "avc1");
  walk(file, 4096, "mp4", fx);
  discard(rec, file);
}

// The tail cut of a final close and the cut back to the last GOP.
TEST(IsoCard, CutsShortenTheTablesOnly) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  struct Cut {
    const char* what;
    std::uint32_t id, value;
    std::uint32_t vcfno;
  };
  // 500 ms: X = 15 frames, g = (60 + 2) mod 3 = 2, half a second 14: 60 - 17.
  // To the GOP: the last checkpoint is two pictures after the I picture at 43.
  const Cut cuts[] = {{"500 ms", ISO_SET_CUT_MS, 500, 43}, {"to GOP", ISO_SET_CUT_TO_GOP, 1, 46}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.before_open = [&](fmt_movie_t*) { ASSERT_EQ(fmt_mp4mux.set(nullptr, c.id, c.value), 0); };
    Recording rec = record_on_card("cut", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.close, 0);
    EXPECT_EQ(rec.res.vcfno, c.vcfno);
    if (c.id == ISO_SET_CUT_MS) {
      EXPECT_NE(rec.console.find("===>Cut last 500 msec, vcfno 60 -> 43"), std::string::npos);
      EXPECT_NE(rec.console.find("===>Cut last 500 msec, kcfno 2 -> 2, key frm 31"), std::string::npos);
      // 15 frames of 3003 ticks are 23 audio frames; the audio then still
      // outlasts the video by one frame.
      EXPECT_NE(rec.console.find("===>Cut last 500 msec, acfno 94 -> 71"), std::string::npos);
      EXPECT_NE(rec.console.find("audio duration > video duraion, acfno --"), std::string::npos);
      EXPECT_EQ(rec.res.acfno, 70u);
    }
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    expect_plays(file, fx, rec.res, "avc1", static_cast<int>(c.vcfno));
    walk(file, 4096, "mp4", fx, static_cast<int>(c.vcfno));
    discard(rec, file);
  }
}

}  // namespace

namespace {

// A header of exactly C - F - 13 bytes fits the first cluster with a free
// box of 9 bytes; one byte more inserts one cluster after it.
TEST(IsoCard, AHeaderFillsTheFirstClusterOrGetsOneMoreCluster) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  const unsigned C = 4096, F = 32;
  auto with_udta = [&](unsigned udta, const std::string& tag) {
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.before_open = [udta](fmt_movie_t*) { ASSERT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_UDTA_SIZE, udta), 0); };
    Recording rec = record_on_card(tag, fx, opt, C);
    EXPECT_EQ(rec.res.close, 0) << rec.console;
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    auto kv = walk(file, C, "mp4", fx);
    if (udta != 256) expect_plays(file, fx, rec.res, "avc1");
    discard(rec, file);
    return kv;
  };
  auto base = with_udta(256, "hdr0");
  unsigned M0 = static_cast<unsigned>(std::stoul(base["M"]));
  ASSERT_LT(M0, C - F - 13);
  unsigned fit = 256 + (C - F - 13 - M0);
  auto a = with_udta(fit, "hdr1");
  EXPECT_EQ(a["M"], std::to_string(C - F - 13));
  EXPECT_EQ(a["S"], "0");
  EXPECT_EQ(a["K"], "9");
  auto b = with_udta(fit + 1, "hdr2");
  EXPECT_EQ(b["S"], std::to_string(C));
  EXPECT_EQ(b["K"], std::to_string(C + C - F - (C - F - 12) - 4));
}

// Takes the firmware heap down to less than 64 bytes; gives it back.
void hold_heap(std::vector<void*>& held) {
  for (std::uint32_t free = mw_mpl_chk(MW_MPL_FW_HEAP); free >= 64; free = mw_mpl_chk(MW_MPL_FW_HEAP)) {
    void* p = nullptr;
    if (mw_mpl_get(MW_MPL_FW_HEAP, &p, MW_MPL_NO_RAW, free) < 0) break;
    held.push_back(p);
  }
}
void release_heap(std::vector<void*>& held) {
  for (void* p : held) mw_mpl_rel(MW_MPL_FW_HEAP, p);
  held.clear();
}

TEST(IsoCard, FaultsReportAndLoseNothingElse) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  {
    SCOPED_TRACE("short index store");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.before_open = [](fmt_movie_t* m) { ASSERT_EQ(idx_temp_ops.set(m->idx_handle, 0x3000000u, 12288), 0); };
    Recording rec = record_on_card("shortidx", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, -1);
    EXPECT_EQ(rec.res.close, -1);
    EXPECT_NE(rec.console.find("ISOMUX: Index buffer too small: 12288"), std::string::npos);
    EXPECT_NE(rec.console.find("ISOMUX: vdts"), std::string::npos);
    expect_clean_without_index(rec.img);
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("no memory left in the heap");
    static std::vector<void*> held;
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.before_open = [](fmt_movie_t*) {
      hold_heap(held);
    };
    opt.after_close = [] {
      release_heap(held);
    };
    Recording rec = record_on_card("nomem", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, -1);
    EXPECT_EQ(rec.res.close, -1);  // no header: nothing was recorded
    // The stream finds no room for its buffer first.
    EXPECT_NE(rec.console.find("fmt_isomux_open() cannot open file D:\\CLIP0001.MP4"), std::string::npos);
    EXPECT_NE(rec.console.find("fmt_isomux_open done"), std::string::npos);
    EXPECT_NE(rec.console.find("isomux close done"), std::string::npos);
    expect_clean_without_index(rec.img);
    std::remove(rec.img.c_str());
  }
  {
    // The file opened, then the heap runs dry: the batch-write buffer fails
    // the open; the close frees the instance without a header.
    SCOPED_TRACE("no heap for the batch-write buffer");
    static std::vector<void*> held;
    static mw_stream_ops ops;
    static const mw_stream_ops* real;
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.before_open = [](fmt_movie_t* m) {
      wrap_sink(m, ops, real);
      ops.open = [](STREAM_CONTEXT* h, const char16_t* name, const char16_t* mode) {
        int r = real->open(h, name, mode);
        hold_heap(held);
        return r;
      };
    };
    opt.after_close = [] {
      release_heap(held);
    };
    Recording rec = record_on_card("nowbuf", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, -1);
    EXPECT_EQ(rec.res.close, -1);
    // Past the index store and the file: only the buffer is left to fail.
    EXPECT_NE(rec.console.find("ISO muxer[0] takes"), std::string::npos);
    EXPECT_EQ(rec.console.find("fmt_isomux_open(): Detect write error."), std::string::npos);
    EXPECT_NE(rec.console.find("isomux close done"), std::string::npos);
    tsup::expect_fsck_clean(rec.img);
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("card pulled before close");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    static bool pulled;
    pulled = false;
    opt.before_process = [](fmt_movie_t* m, int) {
      if (m->vcfno >= 40 && !pulled) fwh::board().cards().remove(), pulled = true;
    };
    Recording rec = record_on_card("pulled", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.close, -1);
    EXPECT_NE(rec.console.find("ISOMUX: File didn't exist. Card removed."), std::string::npos) << rec.console;
    EXPECT_NE(rec.console.find("isomux close done"), std::string::npos);
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("card data error");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.aio_buf = 0x40000;  // banks that reach the card within the recording
    static bool armed;
    armed = false;
    opt.before_process = [](fmt_movie_t* m, int) {
      if (m->vcfno >= 40 && !armed) fwh::board().world().faults().arm("card.data_crc", 0, 1u << 30), armed = true;
    };
    Recording rec = record_on_card("crc", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, 0);
    EXPECT_EQ(rec.res.end, -1);  // the stream's write code
    EXPECT_EQ(rec.res.err, 1u);
    EXPECT_NE(rec.console.find("fmt_isomux_process(): Detect write error."), std::string::npos);
    EXPECT_NE(rec.console.find("isomux close done"), std::string::npos);
    std::remove(rec.img.c_str());
  }
}

// A first picture that follows a wrap of the 30-bit reference is extended
// like every stamp after it: the file's times are those of the same
// recording without the wrap.
TEST(IsoCard, AFirstStampAfterAWrapOfTheReferenceKeepsTheTimes) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Fixture moved = fx;
  std::uint32_t first = 0;
  for (const isofeed::Line& l : fx.lines)
    if (l.stream == 0) {
      first = l.pts;
      break;
    }
  for (isofeed::Line& l : moved.lines) l.pts = (l.pts - first + 5000u) & 0x3fffffffu;
  std::string times[2];
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "reference before the wrap" : "no wrap");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    // The reference: the first stamp less four frame periods.
    opt.vpts_ref = wrapped ? (5000u - 4u * 3003u) & 0x3fffffffu : 5000u - 4u * 1000u;
    Recording rec = record_on_card("wrap", moved, opt, 4096);
    ASSERT_EQ(rec.res.open, 0);
    std::string file = finished(rec, 1);
    times[wrapped] = probe(file, "-select_streams v -show_entries packet=pts,dts -of csv=p=0");
    discard(rec, file);
  }
  EXPECT_FALSE(times[0].empty());
  EXPECT_EQ(times[1], times[0]);
}

// A first field whose second is the end of the stream ends the stream: the
// file holds the pictures before it and closes complete.
TEST(IsoCard, AnEndOfStreamInPlaceOfASecondFieldEndsTheFile) {
  require_tools();
  isofeed::Fixture fx = fixture(2, 30000, 1001, false);
  for (auto it = fx.lines.rbegin(); it != fx.lines.rend(); ++it)
    if (it->stream == 0) {
      it->type |= 0x80;  // a second field follows
      break;
    }
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.close_when_ended = false;
  Recording rec = record_on_card("field", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0);
  int frames = fx.video_frames() - 1;
  EXPECT_EQ(rec.res.vcfno, static_cast<std::uint32_t>(frames));
  std::string file = finished(rec, 1);
  EXPECT_EQ(probe(file, "-count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0"),
            std::to_string(frames) + "\n");
  int st = 0;
  std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  discard(rec, file);
}

// With the queues full, every call muxes its budget of pictures (3n/2 + 1
// for n = 4) and reports them; no call claims an empty queue.
TEST(IsoCard, FullQueuesGiveEveryCallItsPictures) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("budget", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0);
  ASSERT_FALSE(rec.res.process.empty());
  std::string all;
  for (int r : rec.res.process) all += std::to_string(r) + " ";
  EXPECT_EQ(rec.res.process.front(), 7) << all;
  EXPECT_EQ(rec.res.process.back(), 1) << all;
  for (std::size_t i = 0; i + 1 < rec.res.process.size(); ++i) EXPECT_GT(rec.res.process[i], 0) << all;
  // The last call muxed the pictures left and the end: it answers 1, the
  // end's meaning, not its picture count.
  int before = std::accumulate(rec.res.process.begin(), rec.res.process.end() - 1, 0);
  EXPECT_GT(static_cast<int>(rec.res.vcfno) - before, 1) << all;
  std::string file = finished(rec, 1);
  discard(rec, file);
}

// A close that cannot learn the cluster size writes no header and says so.
TEST(IsoCard, ACloseWithoutAClusterSizeFails) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.before_process = [](fmt_movie_t* m, int) {
    if (m->vcfno >= 50) {
      std::uint32_t slot = 0;  // a drive without a card
      AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0);
    }
  };
  Recording rec = record_on_card("nocluster", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0);
  EXPECT_EQ(rec.res.end, 1);
  EXPECT_EQ(rec.res.close, -1);
  EXPECT_EQ(rec.res.err, 1u);
  EXPECT_NE(rec.console.find("fmt_isomux_close(): cannot get the cluster size"), std::string::npos);
  std::remove(rec.img.c_str());
}

// The index file a recording left for the recovery: on the card, with the
// recording state, the identification, the drive letter and the movie's name.
void expect_recovery_index(const std::string& img, const std::string& idx_name, const char16_t* movie) {
  SCOPED_TRACE(idx_name);
  std::string idx = copy_out(img, idx_name);
  std::FILE* f = std::fopen(idx.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::uint8_t head[0xa4] = {};
  std::size_t got_bytes = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  std::remove(idx.c_str());
  ASSERT_EQ(got_bytes, sizeof head);
  auto le = [&](int o) { return head[o] | head[o + 1] << 8 | head[o + 2] << 16 | static_cast<std::uint32_t>(head[o + 3]) << 24; };
  EXPECT_EQ(le(0), 0x00020001u);
  EXPECT_EQ(le(4), 0x12345678u);
  EXPECT_EQ(head[0x10], 'D');
  std::u16string got;
  for (int i = 0; i < 64 && (head[0x24 + 2 * i] | head[0x25 + 2 * i]); ++i)
    got.push_back(static_cast<char16_t>(head[0x24 + 2 * i] | head[0x25 + 2 * i] << 8));
  EXPECT_TRUE(got == movie);
}

// A close before both streams ended, after the index store took its first
// snapshot, leaves that store on the card for recovery: its head is the movie
// record's (state, magic, drive letter at 0x10, name at 0x24) as the index
// stores' recovery checks read it.
TEST(IsoCard, AnEarlyCloseAfterTheSnapshotLeavesTheIndexForRecovery) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.close_when_ended = false;
  opt.before_process = [](fmt_movie_t* m, int) {
    if (m->vcfno >= 140) mw_recorder_cmd(0xba002094u, 0, 1);
  };
  Recording rec = record_on_card("early", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0);
  EXPECT_EQ(rec.res.end, -4);
  EXPECT_GT(rec.res.vcfno, 128u);
  EXPECT_EQ(rec.res.close, -1);
  EXPECT_NE(rec.console.find("ISOMUX: vdts"), std::string::npos);
  expect_recovery_index(rec.img, "ULIP0001.IDX", u"D:\\CLIP0001.MP4");
  std::remove(rec.img.c_str());
}

// Recordings that stop after their snapshot leave their index files for the
// recovery but give the store's instance back: the store has two, and a
// third recording in the same boot still gets one.
TEST(IsoCard, EarlyClosesAfterTheSnapshotFreeTheIndexStoreForTheNextRecording) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, false);
  std::string img = card("three.img", 4096);
  const char16_t* names[3] = {u"D:\\CLIP0001.MP4", u"D:\\CLIP0002.MP4", u"D:\\CLIP0003.MP4"};
  static mw_stream_ops sink;
  static const mw_stream_ops* real;
  isofeed::Result res[3];
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_in_drive_d(img));
        for (int i = 0; i < 3; ++i) {
          isofeed::Options opt;
          opt.ops = &fmt_mp4mux;
          opt.name = names[i];
          if (i == 0) {
            // Closed before the streams ended.
            opt.close_when_ended = false;
            opt.before_process = [](fmt_movie_t* m, int) {
              if (m->vcfno >= 140) mw_recorder_cmd(0xba002094u, 0, 1);
            };
          } else if (i == 1) {
            // The movie cannot be reopened for its header.
            opt.before_open = [](fmt_movie_t* m) {
              wrap_sink(m, sink, real);
              sink.open = [](STREAM_CONTEXT* h, const char16_t* name, const char16_t* mode) {
                return std::u16string(mode) == u"r+" ? -1 : real->open(h, name, mode);
              };
            };
          }
          res[i] = isofeed::record(fx, opt);
        }
      },
      options());
  EXPECT_TRUE(r.body_finished) << r.detail;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(res[i].problem, "");
    EXPECT_EQ(res[i].open, 0);
    EXPECT_GT(res[i].vcfno, 128u);  // past the snapshot
  }
  EXPECT_EQ(res[0].end, -4);
  EXPECT_EQ(res[0].close, -1);
  EXPECT_EQ(res[1].end, 1);
  EXPECT_EQ(res[1].close, -1);
  EXPECT_NE(r.console.find("fmt_isomux_close(): Cannot open file D:\\CLIP0002.MP4."), std::string::npos);
  EXPECT_EQ(res[2].end, 1);
  EXPECT_EQ(res[2].close, 0);
  auto small = r.console.find("ISOMUX: Index buffer too small");
  EXPECT_EQ(small, std::string::npos) << r.console.substr(small == std::string::npos ? 0 : small, 60);
  tsup::expect_fsck_clean(img);
  expect_recovery_index(img, "ULIP0001.IDX", names[0]);
  expect_recovery_index(img, "ULIP0002.IDX", names[1]);
  std::string dir = card_listing(img);
  EXPECT_EQ(dir.find("ULIP0003.IDX"), std::string::npos) << dir;
  if (res[2].close == 0) {
    std::string file = copy_out(img, "CLIP0003.MP4");
    expect_plays(file, fx, res[2], "avc1");
    std::remove(file.c_str());
  }
  std::remove(img.c_str());
}

}  // namespace

namespace {

// Past 128 video and audio frames the tables go through the index store:
// snapshot, sections, tails flushed at close and read back in batches.
TEST(IsoCard, TablesBeyondTheMemoryTailsComeBackFromTheIndexStore) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, true);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("long", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  EXPECT_EQ(rec.res.end, 1) << rec.console.substr(rec.console.find("fmt_isomux_open done"));
  ASSERT_EQ(rec.res.close, 0) << rec.console.substr(rec.console.find("closing mp4"));
  EXPECT_EQ(rec.res.vcfno, 180u);
  tsup::expect_fsck_clean(rec.img);
  std::string file = copy_out(rec.img, "CLIP0001.MP4");
  expect_plays(file, fx, rec.res, "avc1");
  auto kv = walk(file, 4096, "mp4", fx);
  EXPECT_EQ(kv["text_frames"], "6");
  discard(rec, file);
}

}  // namespace

namespace {

const dcf_cfg0_t kDcf{nullptr, u"DCIM", u"MEDIA", u"MOVI"};

// Loop recording short of space (clips in the recording directory, 101;
// directory 100 holds the protected ones): each trigger deletes one clip,
// the oldest that is not locked, through the DMF and the asynchronous operation
// manager; the locked clip and the clip being recorded stay, and once only
// they are left a trigger deletes nothing. Whether the card is short of
// the limit itself or only of the limit and margin, a card with room for
// the file's first five seconds loses nothing at the open: the process
// deletes, once five seconds are in the file, one clip per trigger.
TEST(IsoCard, LoopOverwriteDeletesTheOldestUnlockedClip) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, 30000, 1001, false);
  for (const std::uint32_t limit : {300000u, 220000u}) {
    SCOPED_TRACE(limit);
    std::string img = card("loop.img", 32768);
    std::string clip = temp_path("loop_clip.bin");
    tsup::write_file(clip, std::vector<std::uint8_t>(3u << 20, 0x5a));
    int st = 0;
    std::string out = tsup::mtools("mmd ::DCIM ::DCIM/101MEDIA", img, &st);
    ASSERT_EQ(st, 0) << out;
    for (const char* n : {"MOVI0001.MP4", "MOVI0002.MP4", "MOVI0003.MP4"}) {
      out = tsup::mtools("mcopy " + clip + " ::DCIM/101MEDIA/" + n, img, &st);
      ASSERT_EQ(st, 0) << out;
    }
    std::remove(clip.c_str());
    isofeed::Result res;
    int deleted_mode = -2;
    fwh::Run r = fwh::boot(
        [&] {
          ASSERT_NO_FATAL_FAILURE(card_in_drive_d(img));
          G_dcf->cfg.flags &= ~0x10000u;  // numbered names, not date-stamped ones
          ASSERT_EQ(AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kDcf)), 0);
          dcf_wait_refresh(50);
          ASSERT_EQ(AMP_dmf_set_file_mode(2, u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4", 1), 0);
          isofeed::Options opt;
          opt.ops = &fmt_mp4mux;
          opt.name = u"D:\\DCIM\\101MEDIA\\MOVI0004.MP4";
          opt.loop_rec = true;
          opt.realtime = true;
          opt.limit = limit;  // KB: the card (about 250 MB free) short of limit + 50000
          res = isofeed::record(fx, opt);
          VP_INT mode = 0;
          deleted_mode = AMP_dmf_get_file_mode(2, u"D:\\DCIM\\101MEDIA\\MOVI0002.MP4", &mode);
        },
        options());
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(res.open, 0);
    EXPECT_EQ(res.end, 1);
    EXPECT_EQ(res.close, 0);
    // Each message names the clip deleted, the oldest unlocked one first.
    std::size_t first = r.console.find("to del D:\\DCIM\\101MEDIA\\MOVI0002.MP4");
    std::size_t second = r.console.find("to del D:\\DCIM\\101MEDIA\\MOVI0003.MP4");
    std::size_t none = r.console.find("fmt_isomux_overwrite_process: no clip to delete");
    EXPECT_NE(first, std::string::npos) << r.console;
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(none, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, none);
    // Every deletion after the open.
    const std::size_t opened = r.console.find("fmt_isomux_open done");
    EXPECT_GT(first, opened);
    EXPECT_EQ(deleted_mode, -1);  // gone from the DMF too
    tsup::expect_fsck_clean(img);
    std::string listing = tsup::mtools("mdir -/ -b ::DCIM/101MEDIA", img, &st);
    EXPECT_EQ(listing, "::/DCIM/101MEDIA/MOVI0001.MP4\n::/DCIM/101MEDIA/MOVI0004.MP4\n");
    std::remove(img.c_str());
  }
}

// A call that finds room enough (free at the limit and margin, and past
// them) deletes nothing and logs no deletion; one short of it by a
// kilobyte deletes the oldest clip and names it.
TEST(IsoCard, LoopOverwriteWithRoomEnoughDeletesAndNamesNothing) {
  require_tools();
  std::string img = card("loop_room.img", 32768);
  std::string clip = temp_path("loop_room_clip.bin");
  tsup::write_file(clip, std::vector<std::uint8_t>(1u << 20, 0x5a));
  int st = 0;
  std::string out = tsup::mtools("mmd ::DCIM ::DCIM/101MEDIA", img, &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* n : {"MOVI0001.MP4", "MOVI0002.MP4"}) {
    out = tsup::mtools("mcopy " + clip + " ::DCIM/101MEDIA/" + n, img, &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::remove(clip.c_str());
  constexpr std::uint32_t kLimit = 20000, kMargin = 50000;
  std::uint32_t answers[3] = {};
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(card_in_drive_d(img));
        G_dcf->cfg.flags &= ~0x10000u;
        ASSERT_EQ(AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kDcf)), 0);
        dcf_wait_refresh(50);
        static fmt_movie_t m;
        std::memset(&m, 0, sizeof m);
        m.limit = kLimit;
        const std::uint32_t frees[3] = {kLimit + kMargin + 1000, kLimit + kMargin, kLimit + kMargin - 1};
        for (int i = 0; i < 3; ++i) answers[i] = fmt_isomux_overwrite_process(frees[i], &m, 3000);
      },
      options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(answers[0], kLimit + kMargin + 1000);
  EXPECT_EQ(answers[1], kLimit + kMargin);
  EXPECT_EQ(answers[2], kLimit + kMargin - 1 + (1u << 20) / 1000);
  std::vector<std::string> dels;
  for (std::size_t at = r.console.find(" to del "); at != std::string::npos; at = r.console.find(" to del ", at + 1))
    dels.push_back(r.console.substr(at + 8, r.console.find_first_of("\r\n", at) - at - 8));
  EXPECT_EQ(dels, std::vector<std::string>{"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"}) << r.console;
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(tsup::mtools("mdir -/ -b ::DCIM/101MEDIA", img, &st), "::/DCIM/101MEDIA/MOVI0002.MP4\n");
  std::remove(img.c_str());
}

}  // namespace

namespace {

// Records the open and the size estimate must cope with: a minimum bit rate
// below 8 kbit/s (the index budget divides by it in kB/s) and a movie
// without video (its header still carries the maker box).
TEST(IsoCard, LowMinimumBitRateAndAudioOnlyMoviesCloseComplete) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  {
    SCOPED_TRACE("min_brate 4000");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.min_brate = 4000;
    Recording rec = record_on_card("lowrate", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    std::string file = finished(rec);
    expect_plays(file, fx, rec.res, "avc1");
    discard(rec, file);
  }
  {
    SCOPED_TRACE("audio only");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.video = false;
    Recording rec = record_on_card("audioonly", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.end, 1);
    EXPECT_EQ(rec.res.close, 0);
    EXPECT_EQ(rec.res.vcfno, 0u);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    std::string a = probe(file, "-count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0");
    EXPECT_EQ(a, "aac,audio," + std::to_string(rec.res.acfno) + "\n");
    int st = 0;
    std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err, "");
    // The header still fills its cluster exactly: ftyp, moov, mdat at 4096.
    std::vector<std::uint8_t> b = tsup::read_file(file);
    ASSERT_GT(b.size(), 4100u);
    EXPECT_EQ(std::string(b.begin() + 4096, b.begin() + 4100), "mdat");
    std::uint32_t moov = static_cast<std::uint32_t>(b[32]) << 24 | b[33] << 16 | b[34] << 8 | b[35];
    EXPECT_EQ(moov, 4096u - 32 - 4);
    discard(rec, file);
  }
  {
    SCOPED_TRACE("audio only past the index store's seconds");
    const isofeed::Fixture& fx12 = fixture(12, 30000, 1001, false);
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.video = false;
    opt.before_open = [](fmt_movie_t* m) { ASSERT_EQ(idx_temp_ops.set(m->idx_handle, 0x3000000u, 20480), 0); };
    Recording rec = record_on_card("audiolong", fx12, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.end, -4);
    EXPECT_EQ(rec.res.close, 0);
    EXPECT_GT(rec.res.acfno, 0u);
    EXPECT_LT(rec.res.acfno, 12u * 47u);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    std::string a = probe(file, "-count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0");
    EXPECT_EQ(a, "aac,audio," + std::to_string(rec.res.acfno) + "\n");
    expect_whole_tables(file, rec.res.acfno);
    discard(rec, file);
  }
}

}  // namespace

namespace {

// A video-only file that the split extension carries past the seconds its
// index sections were laid out for ends before a section runs into the next
// one: the tables stay whole and the file plays every picture it holds.
// The store gives 17 seconds (video sizes 8192..10240, 2 entries spare);
// the file may last 12 s plus the extension of 10 s.
TEST(IsoCard, AVideoFileEndsBeforeItsIndexSectionsOverflow) {
  require_tools();
  const isofeed::Fixture& fx = fixture(24, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.audio = false;
  std::uint32_t vsize_end = 0;
  opt.before_open = [](fmt_movie_t* m) {
    ASSERT_EQ(idx_temp_ops.set(m->idx_handle, 0x3000000u, 23040), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba002093u, 0, 10), 0);
  };
  opt.after_open = [&](const ctx_format_t* ctx) {
    const auto* c = static_cast<const ctx_fmt_isomux_t*>(ctx->instance);
    vsize_end = c->sec_base[ISO_SEC_VOFF];
    EXPECT_EQ(c->sec_base[ISO_SEC_VSIZE], 8192u);
    EXPECT_EQ(vsize_end, 10240u);
  };
  Recording rec = record_on_card("vsections", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  EXPECT_EQ(rec.res.end, -4);
  EXPECT_LE(rec.res.vcfno, (vsize_end - 8192) / 4);
  EXPECT_GT(rec.res.vcfno, 12u * 30u);
  EXPECT_EQ(rec.res.vcfno % 30, 0u);  // at an IDR picture, nothing of it written
  EXPECT_NE(rec.console.find("fmt_isomux_process(): video index full at"), std::string::npos);
  std::string file = finished(rec, -4);
  std::string v = probe(file, "-count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0");
  EXPECT_EQ(v, std::to_string(rec.res.vcfno) + "\n");
  expect_whole_tables(file, rec.res.vcfno);
  discard(rec, file);

  // An IDR period longer than the sections hold: the first picture is
  // written all the same, the next IDR picture ends the file.
  const isofeed::Fixture& fx2 = fixture(2, 30000, 1001, false);
  isofeed::Options opt2;
  opt2.ops = &fmt_mp4mux;
  opt2.audio = false;
  opt2.before_open = [](fmt_movie_t* m) {
    ASSERT_EQ(idx_temp_ops.set(m->idx_handle, 0x3000000u, 23040), 0);
    m->idr_interval = 100;  // 1500 pictures
  };
  Recording rec2 = record_on_card("vperiod", fx2, opt2, 4096);
  ASSERT_EQ(rec2.res.open, 0) << rec2.console;
  EXPECT_EQ(rec2.res.end, -4);
  EXPECT_EQ(rec2.res.vcfno, 30u);
  std::string file2 = finished(rec2, -4);
  EXPECT_EQ(probe(file2, "-count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0"), "30\n");
  discard(rec2, file2);
}

// A recording of six GPS samples split in two at its third second (a split
// request): each file keeps the samples of its own seconds, the second's
// starting with the file as its video does.
TEST(IsoCard, EachFileOfASplitRecordingKeepsItsTextSamples) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, true);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.split_names = {u"D:\\CLIP0002.MP4"};
  opt.before_process = [](fmt_movie_t* m, int) {
    if (m->split_no == 1 && m->vcfno >= 80) mw_recorder_cmd(0xba002094u, 0, 1);
  };
  Recording rec = record_on_card("split_text", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  ASSERT_EQ(rec.res.split_files.size(), 1u);
  const isofeed::SplitFile& first = rec.res.split_files[0];
  EXPECT_EQ(first.close, 0);
  EXPECT_EQ(first.vcfno, 90u);
  // The samples of 0 to 3 s: the one of 3 s goes before the picture of
  // 3.003 s that starts the next file.
  EXPECT_EQ(first.text_samples, 4u);
  EXPECT_EQ(rec.res.vcfno, 90u);
  EXPECT_EQ(rec.res.text_samples, 2u);
  std::string second = finished(rec, 1, "CLIP0002.MP4");
  std::string one = copy_out(rec.img, "CLIP0001.MP4");
  // What ffprobe counts in each file: its video pictures and its GPS
  // samples (a text track, a subtitle stream to ffprobe).
  const std::pair<std::string, const char*> files[] = {{one, "4"}, {second, "2"}};
  for (const auto& [file, samples] : files) {
    SCOPED_TRACE(file);
    std::string counts = probe(file, "-count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0");
    std::istringstream in(counts);
    std::map<std::string, std::string> packets;
    for (std::string line; std::getline(in, line);) packets[line.substr(0, line.find(','))] = line.substr(line.find(',') + 1);
    EXPECT_EQ(packets["video"], "90") << counts;
    EXPECT_EQ(packets["subtitle"], samples) << counts;
  }
  // The first file's samples are the fixture's first four.
  EXPECT_EQ(walk(one, 4096, "mp4", fx, 90)["text_frames"], "4");
  std::remove(one.c_str());
  discard(rec, second);
}

// Text samples faster than the video tail's flush: a text tail that fills
// goes to the index store at once instead of running into its neighbour.
TEST(IsoCard, AFullTextTailIsFlushedAtOnce) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, true);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.text_ticks = 1000;  // 90 a second: 64 of them in 0.7 s
  Recording rec = record_on_card("textfull", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  std::string file = finished(rec);
  expect_plays(file, fx, rec.res, "avc1");
  auto kv = walk(file, 4096, "mp4", fx, -1, true);
  EXPECT_GT(std::stoul(kv["text_frames"]), 128u);
  EXPECT_EQ(kv["text_frames"], std::to_string(rec.res.text_samples));
  discard(rec, file);
}

}  // namespace

namespace {

// A picture whose parameter sets do not fit the 64 bytes kept for each
// (custom scaling lists make a 90-byte PPS) is refused, nothing of it
// written; the file still closes as a valid empty movie.
TEST(IsoCard, ParameterSetsOver64BytesAreRefused) {
  require_tools();
  std::string c4, c8;
  for (int i = 0; i < 16; ++i) {
    if (i) c4 += ',';
    c4 += std::to_string(10 + i);
  }
  for (int i = 0; i < 64; ++i) {
    if (i) c8 += ',';
    c8 += std::to_string(10 + (i * 7) % 50);
  }
  const std::string encode =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30000/1001:"
      "duration=0.1 -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params cqm4=" + c4 + ":cqm8=" + c8 +
      ":aud=1:repeat-headers=1:keyint=1 -f h264 src.h264";
  std::string err;
  const std::string dir = tsup::cached_commands("cqm", {encode}, {"ffmpeg"}, "", &err);
  ASSERT_NE(dir, "") << err;
  isofeed::Fixture fx;
  fx.dir = dir;
  fx.h264 = tsup::read_file(dir + "/src.h264");
  // Access units start at their delimiters; every picture is an IDR.
  std::vector<std::uint32_t> starts;
  for (std::size_t k = 0; k + 5 <= fx.h264.size(); ++k)
    if (fx.h264[k] == 0 && fx.h264[k + 1] == 0 && fx.h264[k + 2] == 0 && fx.h264[k + 3] == 1 && fx.h264[k + 4] == 9)
      starts.push_back(static_cast<std::uint32_t>(k));
  ASSERT_EQ(starts.size(), 3u);
  starts.push_back(static_cast<std::uint32_t>(fx.h264.size()));
  for (std::size_t k = 0; k + 1 < starts.size(); ++k)
    fx.lines.push_back({0, 1, 0x3fff0000u + static_cast<std::uint32_t>(k) * 3003, starts[k], starts[k + 1] - starts[k]});
  // With M 1 the refused picture is a GOP checkpoint's own: a cut to the
  // last GOP must not count it either.
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut to GOP, M 1" : "plain");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.audio = false;
    opt.before_open = [&](fmt_movie_t* m) {
      ASSERT_EQ(fmt_mp4mux.set(nullptr, ISO_SET_CUT_TO_GOP, cut ? 1 : 0), 0);
      if (cut) m->M = 1;
    };
    Recording rec = record_on_card("cqm", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.end, -1);
    EXPECT_EQ(rec.res.vcfno, 0u);
    EXPECT_NE(rec.console.find("fmt_isomux_process(): parameter sets larger than 64 bytes are refused"),
              std::string::npos);
    EXPECT_EQ(rec.res.close, 0);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    EXPECT_EQ(tsup::read_file(file).size(), 4096u + 4);  // the reserve and the mdat header only
    discard(rec, file);
  }
}

// PCM (mov only) and IMA ADPCM get QuickTime sound descriptions; each
// frame is one chunk of frmsz_a single samples.
struct AudioCase {
  const char* brand;
  std::uint32_t fmt, rate, ch, bits, frmsz;
  const char* format;  // the entry's format as the walker prints it
  const char* stsd;    // its size
  const char* fields;  // version 1 or 2 fields as the walker prints them
  const char* codec;   // ffprobe's name
};

std::vector<std::uint8_t> raw_audio(const AudioCase& c, std::uint32_t frame, std::uint32_t frames) {
  std::vector<std::uint8_t> raw(std::size_t{frame} * frames);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    raw[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  if (c.fmt == 0x11) {  // block headers: predictor and step index 0 per channel
    for (std::uint32_t k = 0; k < frames; ++k)
      for (std::uint32_t ch = 0; ch < c.ch; ++ch) std::memset(&raw[std::size_t{k} * frame + 4 * ch], 0, 4);
  }
  return raw;
}

TEST(IsoCard, PcmAndImaAdpcmAudioGetTheirSoundDescriptions) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  const AudioCase cases[] = {
      {"mov", 1, 48000, 2, 16, 1024, "sowt", "68", "audio_v1=2,16,65535,0,48000,1,2,4,2", "pcm_s16le"},
      {"mov", 1, 32000, 1, 16, 800, "twos", "68", "audio_v1=1,16,65535,0,32000,1,2,2,2", "pcm_s16be"},
      {"mov", 1, 48000, 2, 24, 1024, "in24", "106", "audio_v1=2,24,65535,0,48000,1,3,6,2", "pcm_s24le"},
      {"mov", 1, 96000, 2, 16, 1024, "lpcm", "88",
       "audio_v2=00030010,fffe0000,00010000,72,96000,2,7f000000,16,0000000c,4,1", "pcm_s16le"},
      {"mp4", 0x11, 48000, 2, 16, 2041, "6d730011", "124", "audio_v1=2,16,65535,0,48000,2041,2048,2048,2",
       "adpcm_ima_wav"},
      {"mov", 0x11, 32000, 1, 16, 2041, "6d730011", "124", "audio_v1=1,16,65535,0,32000,2041,1024,1024,2",
       "adpcm_ima_wav"},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + c.format + " " + std::to_string(c.rate));
    bool ima = c.fmt == 0x11;
    std::uint32_t frame = ima ? c.ch * (c.frmsz - 1) / 2 + 4 * c.ch : c.frmsz * c.ch * c.bits / 8;
    // A little more audio than the pictures last.
    std::uint32_t frames = static_cast<std::uint32_t>(2.2 * c.rate / c.frmsz) + 1;
    isofeed::Options opt;
    opt.ops = ops_of(c.brand);
    opt.name = std::string(c.brand) == "mov" ? u"D:\\CLIP0001.MOV" : u"D:\\CLIP0001.MP4";
    opt.audio_fmt = c.fmt;
    opt.sample_rate = c.rate;
    opt.channels = c.ch;
    opt.bits = c.bits;
    opt.frmsz_a = c.frmsz;
    opt.raw_frame = frame;
    opt.raw_audio = raw_audio(c, frame, frames);
    std::string rawfile = temp_path("raw_audio.bin");
    {
      FILE* f = std::fopen(rawfile.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(opt.raw_audio.data(), 1, opt.raw_audio.size(), f);
      std::fclose(f);
    }
    Recording rec = record_on_card(std::string("pcm_") + c.format, fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    std::string file = finished(rec, 1, std::string(c.brand) == "mov" ? "CLIP0001.MOV" : "CLIP0001.MP4");
    ASSERT_GT(rec.res.acfno, 0u);
    std::uint32_t samples = rec.res.acfno * c.frmsz;
    auto kv = walk(file, 4096, c.brand, fx, -1, false,
                   " --raw-audio " + rawfile + " --raw-frame " + std::to_string(frame));
    EXPECT_EQ(kv["audio_format"], c.format);
    EXPECT_EQ(kv["audio_stsd"], c.stsd);
    std::string fields = c.fields;
    EXPECT_EQ(fields.substr(0, 9) == "audio_v1=" ? "audio_v1=" + kv["audio_v1"] : "audio_v2=" + kv["audio_v2"],
              fields);
    EXPECT_EQ(kv["audio_stts"], "1," + std::to_string(samples) + ",1");
    EXPECT_EQ(kv["audio_stsc"], std::to_string(c.frmsz));
    std::uint32_t ssize = c.rate < 65536 ? 1 : c.ch * c.bits / 8;
    EXPECT_EQ(kv["audio_stsz"], "20," + std::to_string(ssize) + "," + std::to_string(samples));
    EXPECT_EQ(kv["audio_frames"], std::to_string(rec.res.acfno));
    EXPECT_EQ(kv["soun_name"], "Veltora AAC");
    if (std::string(c.format) == "in24") {
      EXPECT_EQ(kv["audio_wave"], "38:" + std::string("66726d61/12,656e6461/10,00000000/8"));
      EXPECT_EQ(kv["audio_enda"], "1");
    }
    if (ima) {
      EXPECT_EQ(kv["audio_wave"], "56:66726d61/12,6d730011/28,00000000/8");
      std::uint32_t b = frame;
      EXPECT_EQ(kv["audio_wfx"], "17," + std::to_string(c.ch) + "," + std::to_string(c.rate) + "," +
                                     std::to_string(std::uint64_t{b} * c.rate / c.frmsz) + "," + std::to_string(b) +
                                     ",4,2," + std::to_string(c.frmsz));
    }
    std::map<std::string, std::string> got = probe_streams(
        file, {{"audio", {"codec_name", "sample_rate", "channels", "duration_ts"}}, {"video", {"nb_read_frames"}}}, "",
        true);
    EXPECT_EQ(got["audio"], std::string(c.codec) + "," + std::to_string(c.rate) + "," + std::to_string(c.ch) + "," +
                                std::to_string(samples) + "\n");
    EXPECT_EQ(got["video"], std::to_string(fx.video_frames()) + "\n");
    int st = 0;
    std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err, "");
    std::remove(rawfile.c_str());
    discard(rec, file);
  }
}

// The index sections of a field-coded movie: a field pair is one sample,
// so sizes, offsets and sync entries count frames; only the composition
// offsets count fields. All sections agree on one duration n.
TEST(IsoCard, FieldCodingCountsFramesInAllSectionsButTheCompositionOffsets) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, true);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.before_open = [](fmt_movie_t* m) { m->mode = 2; };
  std::uint32_t base[ISO_SECS] = {}, text0 = 0;
  opt.after_open = [&](const ctx_format_t* ctx) {
    const auto* c = static_cast<const ctx_fmt_isomux_t*>(ctx->instance);
    std::memcpy(base, c->sec_base, sizeof base);
    text0 = c->tsz_base[0];
  };
  Recording rec = record_on_card("fields", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  EXPECT_EQ(rec.res.close, 0);
  auto R = [](std::uint64_t x) { return static_cast<std::uint32_t>((x + 2048) & ~std::uint64_t{2047}); };
  // 30 frames, 2 fields, 47 AAC frames and 2 IDR pictures (+1) a second.
  const std::uint32_t v = 30, f = 2, a = 47, k = 2;
  std::uint32_t found = 0;
  for (std::uint32_t n = 5; n < 1000000 && found == 0; ++n)
    if (base[ISO_SEC_ASIZE] == 4096 && base[ISO_SEC_AOFF] == R(4096 + 4ull * n * a) &&
        base[ISO_SEC_VSIZE] == R(base[ISO_SEC_AOFF] + 4ull * n * a) &&
        base[ISO_SEC_VOFF] == R(base[ISO_SEC_VSIZE] + 4ull * n * v) &&
        base[ISO_SEC_SYNC] == R(base[ISO_SEC_VOFF] + 4ull * n * v) &&
        base[ISO_SEC_CTTS] == R(base[ISO_SEC_SYNC] + 4ull * n * k) && text0 == R(base[ISO_SEC_CTTS] + 8ull * n * f * v))
      found = n;
  EXPECT_NE(found, 0u) << base[0] << " " << base[1] << " " << base[2] << " " << base[3] << " " << base[4] << " "
                       << base[5] << " " << text0;
  tsup::expect_fsck_clean(rec.img);
  std::remove(rec.img.c_str());
}

// Results and messages of open and process at their edges.
TEST(IsoCard, EdgeResultsOfOpenAndProcessAndTheirMessages) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  {
    SCOPED_TRACE("end of stream, then a call after the end");
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    int after = 0;
    opt.after_end = [&](ctx_format_t* ctx) { after = fmt_mp4mux.process(ctx, FMT_OP_FORWARD, 4, 0); };
    Recording rec = record_on_card("edge_end", fx, opt, 4096);
    EXPECT_EQ(rec.res.end, 1);
    EXPECT_EQ(after, -6);
    EXPECT_NE(rec.console.find(" Isomux met EOS 0 ffffff 0 stream_id=0"), std::string::npos);
    EXPECT_EQ(rec.res.close, 0);
    std::remove(rec.img.c_str());
  }
  {
    SCOPED_TRACE("a text queue holding only consumed samples");
    const isofeed::Fixture& tfx = fixture(2, 30000, 1001, true);
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.text_ticks = 9000;
    opt.keep_consumed_text = true;
    Recording rec = record_on_card("edge_gps", tfx, opt, 4096);
    EXPECT_EQ(rec.res.end, -2);
    EXPECT_LT(rec.res.vcfno, 60u);
    EXPECT_NE(rec.console.find("no my gps data, please check ext(gps) setting"), std::string::npos);
    std::remove(rec.img.c_str());
  }
  // The store's size decides the seconds n the sections are laid out for
  // (14336 bytes fixed, 864 a second here); the file may last n - 5 seconds.
  struct Store {
    std::uint32_t bytes;
    int open;
    const char* message;
    std::uint32_t max_vcfno;
  };
  const Store stores[] = {
      {16384, -1, "ISOMUX: Duration too small: 2", 0},
      {19456, -1, "ISOMUX: max_vcfno=0", 0},
      {19968, 0, nullptr, 29},  // 6 seconds: one second of frames
  };
  for (const Store& st : stores) {
    SCOPED_TRACE("index store of " + std::to_string(st.bytes));
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    std::uint32_t max_vcfno = 0;
    opt.before_open = [&](fmt_movie_t* m) { ASSERT_EQ(idx_temp_ops.set(m->idx_handle, 0x3000000u, st.bytes), 0); };
    opt.after_open = [&](const ctx_format_t* ctx) { max_vcfno = static_cast<const fmt_movie_t*>(ctx->record)->max_vcfno; };
    Recording rec = record_on_card("edge_store", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, st.open);
    if (st.message) {
      EXPECT_NE(rec.console.find(st.message), std::string::npos) << st.message;
    }
    if (st.open == 0) {
      EXPECT_EQ(max_vcfno, st.max_vcfno);
      EXPECT_EQ(rec.res.end, -4);  // at the IDR picture after it
      EXPECT_EQ(rec.res.vcfno, 30u);
      std::string file = finished(rec, -4);
      expect_plays(file, fx, rec.res, "avc1", 30);
      discard(rec, file);
    } else {
      std::remove(rec.img.c_str());
    }
  }
}

// A failing index read while the tables are copied into the header (the
// first block of the size, offset and composition sections; the tails'
// read-modify-writes lie past it): each table writer says so, the close
// fails and the snapshot stays for recovery.
TEST(IsoCard, IndexReadErrorsOfTheTableWritersFailTheClose) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, true);
  static mw_index_ops failing;
  static bool armed;
  static std::uint32_t bases[ISO_SECS];
  failing = idx_temp_ops;
  armed = false;
  failing.read = [](INDEX_CONTEXT* h, std::uint32_t off, std::uint32_t size, void* buf) {
    for (int s : {ISO_SEC_ASIZE, ISO_SEC_AOFF, ISO_SEC_VSIZE, ISO_SEC_VOFF, ISO_SEC_CTTS})
      if (armed && off == bases[s]) return -1;
    return idx_temp_ops.read(h, off, size, buf);
  };
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.before_open = [](fmt_movie_t* m) { m->idx_ops = &failing; };
  opt.after_open = [](const ctx_format_t* ctx) {
    std::memcpy(bases, static_cast<const ctx_fmt_isomux_t*>(ctx->instance)->sec_base, sizeof bases);
  };
  opt.after_end = [](ctx_format_t*) { armed = true; };
  Recording rec = record_on_card("idxread", fx, opt, 4096);
  armed = false;
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  expect_failed_close_keeps_index(rec, {"fmt_isomux_put_ctts(): Detect index read error.",
                                        "fmt_isomux_put_stsz(): Detect index read error.",
                                        "fmt_isomux_put_stco(): Detect index read error.",
                                        "fmt_mp4mux_put_video_trak(): Detect write error."});
}

// The sync-sample and sdtp writers read the sync section back from the
// index store; a failing read there says which writer failed, fails the
// close and leaves the snapshot for recovery. The reads fail from the
// reopening of the file on, after the close's own tail flush.
TEST(IsoCard, SyncSectionReadErrorsFailTheClose) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, false);
  static mw_index_ops failing;
  static mw_stream_ops sink;
  static const mw_stream_ops* real;
  static bool armed;
  static std::uint32_t sync_base;
  failing = idx_temp_ops;
  armed = false;
  failing.read = [](INDEX_CONTEXT* h, std::uint32_t off, std::uint32_t size, void* buf) {
    if (armed && (off & ~511u) == sync_base) return -1;
    return idx_temp_ops.read(h, off, size, buf);
  };
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.before_open = [](fmt_movie_t* m) {
    m->idx_ops = &failing;
    wrap_sink(m, sink, real);
    sink.open = [](STREAM_CONTEXT* h, const char16_t* name, const char16_t* mode) {
      if (std::u16string(mode) == u"r+") armed = true;
      return real->open(h, name, mode);
    };
  };
  opt.after_open = [](const ctx_format_t* ctx) {
    sync_base = static_cast<const ctx_fmt_isomux_t*>(ctx->instance)->sec_base[ISO_SEC_SYNC];
  };
  Recording rec = record_on_card("syncread", fx, opt, 4096);
  armed = false;
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  EXPECT_GT(rec.res.vcfno, 128u);  // the tables went through the store
  expect_failed_close_keeps_index(rec, {"fmt_isomux_put_sidx(): Detect index read error.",
                                        "fmt_isomux_put_sdtp(): Detect index read error.",
                                        "fmt_mp4mux_put_video_trak(): Detect write error."});
}

// Failures of the stream around the header: a wait for the buffered writes
// that fails is noted and the close goes on to a whole file; a reopen that
// fails ends the close without a header and frees the instance.
TEST(IsoCard, StreamFailuresAtCloseAreReported) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  static mw_stream_ops sink;
  static const mw_stream_ops* real;
  struct Case {
    const char* what;
    bool fail_wait;  // else the reopen fails
    int close;
    std::uint32_t err;
    const char* message;
  };
  const Case cases[] = {
      {"wait for the buffers fails", true, 0, 1, "fmt_isomux_close(): p_sink->func(MW_STREAM_WAIT_FREE) fail."},
      {"reopen fails", false, -1, 0, "fmt_isomux_close(): Cannot open file D:\\CLIP0001.MP4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.before_open = [&](fmt_movie_t* m) {
      wrap_sink(m, sink, real);
      if (c.fail_wait)
        // The buffers reach the card, but the wait reports a failure.
        sink.func = [](std::uint32_t code, std::uintptr_t arg) {
          int r = real->func(code, arg);
          return code == MW_STREAM_WAIT_FREE ? -1 : r;
        };
      else
        sink.open = [](STREAM_CONTEXT* h, const char16_t* name, const char16_t* mode) {
          return std::u16string(mode) == u"r+" ? -1 : real->open(h, name, mode);
        };
    };
    Recording rec = record_on_card("closefail", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.end, 1);
    EXPECT_EQ(rec.res.close, c.close);
    EXPECT_EQ(rec.res.err, c.err);
    EXPECT_NE(rec.console.find(c.message), std::string::npos) << c.message;
    EXPECT_NE(rec.console.find("isomux close done"), std::string::npos);
    tsup::expect_fsck_clean(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    if (c.close == 0) {
      expect_plays(file, fx, rec.res, "avc1");
    } else {
      std::vector<std::uint8_t> d = tsup::read_file(file);
      ASSERT_GT(d.size(), 4100u);
      EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 40), "free");  // the reserve, no moov
    }
    discard(rec, file);
  }
}

// Room for the header that the card cannot give: the cluster insertion
// fails, close says so with the count it asked for and writes no header.
// The card fails from the end of the snapshot that names the insertion on:
// the insertion's own writes meet it, not an earlier one of the close.
TEST(IsoCard, AClusterInsertionThatFailsEndsTheClose) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  static mw_stream_ops sink;
  static const mw_stream_ops* real;
  static mw_index_ops index;
  static bool closed, armed;
  closed = armed = false;
  index = idx_temp_ops;
  index.seek = [](INDEX_CONTEXT* h) {
    const int r = idx_temp_ops.seek(h);
    if (closed && !armed) {
      fwh::board().world().faults().arm("card.data_crc", 0, 1u << 30);
      armed = true;
    }
    return r;
  };
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.before_open = [](fmt_movie_t* m) {
    m->idx_ops = &index;
    wrap_sink(m, sink, real);
    // The stream is closed and on the card; the snapshot for the insertion
    // comes next.
    sink.func = [](std::uint32_t code, std::uintptr_t arg) {
      const int r = real->func(code, arg);
      if (code == MW_STREAM_WAIT_FREE) closed = true;
      return r;
    };
  };
  opt.after_close = [] { fwh::board().world().faults().disarm("card.data_crc"); };
  Recording rec = record_on_card("padfail", fx, opt, 512);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  EXPECT_TRUE(armed);
  EXPECT_EQ(rec.res.end, 1);
  EXPECT_EQ(rec.res.close, -1);
  const std::size_t at = rec.console.find("closing mp4");
  ASSERT_NE(at, std::string::npos) << rec.console;
  const std::string close = rec.console.substr(at);
  EXPECT_NE(close.find("ERROR pad="), std::string::npos) << close;
  EXPECT_EQ(close.find("Detect index write error"), std::string::npos) << close;
  EXPECT_NE(close.find("isomux close done"), std::string::npos);
  std::remove(rec.img.c_str());
}

// Without a card in the active drive open finds no free space.
TEST(IsoCard, OpenWithoutACardSaysSo) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.before_open = [](fmt_movie_t*) {
    std::uint32_t slot = 0;  // a drive without a card
    ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
  };
  Recording rec = record_on_card("nocard", fx, opt, 4096);
  EXPECT_EQ(rec.res.open, -1);
  EXPECT_NE(rec.console.find("No card?"), std::string::npos);
  EXPECT_NE(rec.console.find("fmt_isomux_open done"), std::string::npos);
  EXPECT_EQ(rec.res.close, -1);
  EXPECT_NE(rec.console.find("isomux close done"), std::string::npos);
  std::remove(rec.img.c_str());
}

// The muxer finds the NAL units of a picture by scanning the ring: a picture
// that ends at the ring's limit (the next one's start code follows at the
// base), a delimiter and a start code split by the limit are all read as
// they are, and the file decodes to the source's pictures.
TEST(IsoCard, PicturesAtTheRingLimitAreWrittenWhole) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  std::vector<std::uint32_t> sizes;
  for (const isofeed::Line& l : fx.lines)
    if (l.stream == 0) sizes.push_back(isofeed::ring_bytes(fx, l));
  std::uint32_t biggest = *std::max_element(sizes.begin(), sizes.end());
  // The first picture that starts past twice the biggest: the ring takes
  // any picture while others are in flight.
  std::size_t k = 0;
  std::uint32_t before = 0;
  while (k < sizes.size() && before < 2 * biggest + 1024) before += sizes[k++];
  ASSERT_LT(k + 1, sizes.size());
  struct Case {
    const char* what;
    std::uint32_t ring;
  };
  const Case cases[] = {
      {"a picture ends at the limit", before},
      {"its delimiter's start code split", before + 2},
      {"the start code after the delimiter split", before + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    opt.video_ring = c.ring;
    Recording rec = record_on_card("ringlimit", fx, opt, 4096);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    std::string file = finished(rec);
    expect_plays(file, fx, rec.res, "avc1");
    walk(file, 4096, "mp4", fx);
    discard(rec, file);
  }
}

// Only a file stream gets a header at close: on a memory stream (the
// handle's tag says so) the close ends without moov and without touching
// the file, and answers 0.
TEST(IsoCard, ACloseOnAMemoryStreamWritesNoHeader) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  static STREAM_CONTEXT* handle;
  static std::uint32_t tag;
  opt.after_end = [](ctx_format_t* ctx) {
    handle = static_cast<fmt_movie_t*>(ctx->record)->p_sink.handle;
    tag = handle->type;
    handle->type = MW_STREAM_TAG_MIO;
  };
  opt.after_close = [] { handle->type = tag; };
  Recording rec = record_on_card("memclose", fx, opt, 4096);
  EXPECT_EQ(rec.res.end, 1);
  EXPECT_EQ(rec.res.close, 0);
  EXPECT_EQ(rec.console.find("pad="), std::string::npos);
  tsup::expect_fsck_clean(rec.img);
  std::string file = copy_out(rec.img, "CLIP0001.MP4");
  std::vector<std::uint8_t> d = tsup::read_file(file);
  ASSERT_GT(d.size(), 4100u);
  EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 8), "ftyp");
  EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 40), "free");  // the reserve, not moov
  EXPECT_EQ(std::string(d.begin() + 4096, d.begin() + 4100), "mdat");
  discard(rec, file);
}

}  // namespace

// A split recording whose second file runs past the last GPS sample: its
// text track has no sample, and the file is still one ffprobe reads (its
// video whole, its text stream empty).
TEST(IsoCard, ASplitFileWithoutTextSamplesIsReadable) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6, 30000, 1001, true);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  opt.split_names = {u"D:\\CLIP0002.MP4"};
  opt.text_ticks = 3 * 90000;  // samples at 0 and 3 s: both go to the first file
  opt.before_process = [](fmt_movie_t* m, int) {
    if (m->split_no == 1 && m->vcfno >= 80) mw_recorder_cmd(0xba002094u, 0, 1);
  };
  Recording rec = record_on_card("split_text_empty", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  ASSERT_EQ(rec.res.split_files.size(), 1u);
  EXPECT_EQ(rec.res.split_files[0].text_samples, 2u);
  EXPECT_EQ(rec.res.text_samples, 0u);
  std::string second = finished(rec, 1, "CLIP0002.MP4");
  std::string counts = probe(second, "-count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0");
  EXPECT_NE(counts.find("video,90"), std::string::npos) << counts;
  std::remove(copy_out(rec.img, "CLIP0001.MP4").c_str());
  discard(rec, second);
}

namespace {

// m made the movie record of the file name on drive D.
void name_movie(fmt_movie_t& m, const std::string& name) {
  m.type = FMT_KIND_MOVIE;
  const std::u16string wide = on_drive_d(name);
  std::memcpy(m.name, wide.c_str(), (wide.size() + 1) * 2);
}

// The demuxer's media information of a file on the card, read in a boot
// of its own as the player would read it.
fmt_movie_t card_media_info(const std::string& img, const std::string& name) {
  fmt_movie_t m{};
  boot_with_card(img, [&] {
    name_movie(m, name);
    EXPECT_EQ(fmt_get_media_info(&fmt_isodemux, &m, amp_ids.stream_fio, amp_ids.stream_fio), 0);
  });
  return m;
}

// The file of case c recorded on a card of its own (tag names the card),
// ended and closed cleanly and copied out as file.
struct CaseFile {
  Recording rec;
  std::string name, file;
};
void record_case(const Case& c, const std::string& tag, const isofeed::Fixture& fx, CaseFile& out) {
  isofeed::Options opt;
  opt.ops = ops_of(c.brand);
  out.name = std::string("CLIP0001.") + (c.brand == std::string("mov") ? "MOV" : "MP4");
  const std::u16string wide = on_drive_d(out.name);
  opt.name = wide.c_str();
  out.rec = record_on_card(tag + c.brand, fx, opt, c.cluster);
  ASSERT_EQ(out.rec.res.open, 0) << out.rec.console;
  out.file = finished(out.rec, 1, out.name);
}

// Each case under its own trace, with its fixture.
void for_each_case(std::initializer_list<Case> cases,
                   const std::function<void(const Case&, const isofeed::Fixture&)>& body) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + std::to_string(c.rate) + " cluster " + std::to_string(c.cluster));
    body(c, fixture(2, c.rate, c.scale, c.text));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The muxer's files read back through the demuxer: what ffprobe says of
// them, and M, N and the IDR interval from the maker box.
TEST(IsoCard, DemuxerMediaInformationOfRecordedFilesEqualsFfprobe) {
  require_tools();
  const auto cases = {
      Case{"mp4", 30000, 1001, false, 32768},
      Case{"mov", 180000, 3003, true, 4096},
      Case{"mp4", 30000, 1001, true, 512},
  };
  for_each_case(cases, [](const Case& c, const isofeed::Fixture& fx) {
    CaseFile cf;
    ASSERT_NO_FATAL_FAILURE(record_case(c, "demux_", fx, cf));
    const Recording& rec = cf.rec;
    const std::string& name = cf.name;
    const std::string& file = cf.file;
    std::map<std::string, std::string> got = probe_streams(
        file, {{"video", {"width", "height", "nb_frames", "duration_ts", "time_base"}},
               {"audio", {"sample_rate", "channels", "nb_frames"}}},
        "", false);
    const fmt_movie_t m = card_media_info(rec.img, name);
    ASSERT_EQ(m.valid, 1u);
    auto kv = walk(file, c.cluster, c.brand, fx);
    // The video track's time scale and duration as stored.
    const std::string mdhd = kv["vide_mdhd"];
    ASSERT_NE(mdhd.find(','), std::string::npos) << mdhd;
    const std::uint64_t timescale = std::stoull(mdhd), duration = std::stoull(mdhd.substr(mdhd.find(',') + 1));
    EXPECT_EQ(m.timescale, timescale);
    EXPECT_EQ(m.limit, duration * 1000 / timescale);
    // ffprobe: width,height,frames,duration_ts,1/timescale. Its duration is
    // the stored one where every picture lasts the same (one stts entry).
    std::string video = got["video"];
    const std::size_t d0 = video.find(',', video.find(',', video.find(',') + 1) + 1) + 1;
    const std::uint64_t duration_ts = std::stoull(video.substr(d0));
    if (kv["stts_entries"] == "1") {
      EXPECT_EQ(duration_ts, duration);
    }
    EXPECT_EQ(video, std::to_string(m.width) + "," + std::to_string(m.height) + "," + std::to_string(m.vcfno) + "," +
                         std::to_string(duration_ts) + ",1/" + std::to_string(m.timescale) + "\n");
    EXPECT_EQ(std::uint64_t{m.rate} * c.scale, std::uint64_t{m.scale} * c.rate);
    EXPECT_EQ(m.vcfno, static_cast<std::uint32_t>(fx.video_frames()));
    EXPECT_EQ(got["audio"], std::to_string(m.sample_rate) + "," + std::to_string(m.channels) + "," +
                                std::to_string(m.acfno) + "\n");
    EXPECT_EQ(m.acfno, rec.res.acfno);
    EXPECT_EQ(m.audio_fmt, 0xffu);
    EXPECT_EQ(m.misc_count, c.text ? 1 : 0);
    std::istringstream vlta(kv["vlta"]);  // size,ar_x,ar_y,mode,M,N,gop_hier,idr,scale,rate
    std::vector<std::uint32_t> v;
    for (std::string f; std::getline(vlta, f, ',');) v.push_back(static_cast<std::uint32_t>(std::stoul(f)));
    ASSERT_EQ(v.size(), 10u) << kv["vlta"];
    EXPECT_EQ((std::vector<std::uint32_t>{m.ar_x, m.ar_y, m.mode, m.M, m.N, m.gop_hier, m.idr_interval, m.scale,
                                          m.rate}),
              std::vector<std::uint32_t>(v.begin() + 1, v.end()));
    discard(rec, file);
  });
}

}  // namespace

namespace {

using isoplay::Played;

// Normal play in a boot of its own.
Played play_on_card(const std::string& img, const std::string& name,
                    const std::function<void(ctx_format_t&, Played&)>& drive = nullptr, bool text = false,
                    const std::uint16_t* udta_info = nullptr) {
  Played p;
  const fwh::Run r = boot_with_card(img, [&] { isoplay::play(on_drive_d(name), p, drive, text, udta_info); });
  p.console = console_tail(r);
  return p;
}

// The muxer's files played back: the fed video, read by a reader of the GOP
// header layout, decodes to the source's pictures, with the file's M, N,
// scale and rate before each IDR picture and an end of sequence; the audio
// frames are the file's packets in order, numbered, the last flagged end
// (and process 15's empty end of stream after it); text samples equal the
// fixture's.
TEST(IsoCard, PlayOfRecordedFilesFeedsTheSourcesPicturesAndSound) {
  require_tools();
  const auto cases = {
      Case{"mp4", 30000, 1001, false, 32768},
      Case{"mov", 180000, 3003, true, 4096},
      Case{"mp4", 30000, 1001, false, 512},
  };
  for_each_case(cases, [](const Case& c, const isofeed::Fixture& fx) {
    CaseFile cf;
    ASSERT_NO_FATAL_FAILURE(record_case(c, "play_", fx, cf));
    const Recording& rec = cf.rec;
    const std::string& name = cf.name;
    const std::string& file = cf.file;
    const Played p = play_on_card(rec.img, name, nullptr, c.text);
    ASSERT_GE(p.last, 0) << p.console;
    // The text samples, as the fixture made them.
    std::vector<std::vector<std::uint8_t>> want_text, got_text;
    for (const isofeed::Line& l : fx.lines)
      if (l.stream == 2) want_text.emplace_back(fx.gps.begin() + l.offset, fx.gps.begin() + l.offset + l.size);
    for (const isodec::AudioFrame& f : p.text) got_text.push_back(f.bytes);
    EXPECT_EQ(got_text, c.text ? want_text : std::vector<std::vector<std::uint8_t>>{});
    EXPECT_EQ(want_text.size(), c.text ? 2u : 0u) << "one a second";
    EXPECT_EQ(p.eos, 0);
    EXPECT_EQ(p.m.err, 0u);
    // The video.
    const std::string fed = temp_path("fed_" + std::string(c.brand) + ".h264");
    const std::string plain = fed + ".plain";
    const fedread::Read got = fedread::run(p.video, fed, plain);
    // Before each IDR picture: every N x idr_interval pictures.
    fedread::expect_gops(got, p.m.scale, p.m.rate, p.m.N, p.m.M, p.m.N * p.m.idr_interval, p.m.vcfno);
    EXPECT_EQ(got.pictures, fx.video_frames());
    EXPECT_EQ(got.eos, 2) << "one after the last picture, one of process 15";
    int st = 0;
    const std::string hashes = fed + ".framehash";
    std::string err = run("ffmpeg -v error -y -f h264 -i " + plain + " " + kFrameHash + " " + hashes, &st);
    EXPECT_EQ(st, 0) << err;
    EXPECT_EQ(hash_lines(tsup::read_text(hashes)), source_hashes(fx));
    // The sound.
    const std::string packets = fed + ".aac";
    err = run("ffmpeg -v error -y -i " + file + " -map 0:a -c copy -f data " + packets, &st);
    EXPECT_EQ(st, 0) << err;
    std::vector<std::uint8_t> joined;
    for (std::size_t k = 0; k < p.audio.size(); ++k) {
      const isodec::AudioFrame& f = p.audio[k];
      EXPECT_EQ(f.words[0], k);
      EXPECT_EQ(f.words[3] & 7u, k + 1 >= rec.res.acfno ? 1u : 0u) << k;
      joined.insert(joined.end(), f.bytes.begin(), f.bytes.end());
    }
    // The last descriptor is process 15's empty end of stream.
    ASSERT_EQ(p.audio.size(), rec.res.acfno + 1u);
    EXPECT_EQ(p.audio.back().words[3], 1u);
    EXPECT_TRUE(joined == tsup::read_file(packets));
    for (const std::string& f : {fed, plain, hashes, packets}) std::remove(f.c_str());
    discard(rec, file);
  });
}

}  // namespace

namespace {

using isoplay::fed_hashes;

}  // namespace

// Trick play and thumbnails of the muxer's file (M 3, N 15, an IDR picture
// every 30): forward at N x idr_interval feeds only the IDR pictures, each
// with an end of sequence, decoding to the source's key frames; backward at
// N feeds every I and IDR picture in reverse; the IDR thumbnail near a time
// decodes to the key frame before it; no trick mode feeds audio.
TEST(IsoCard, TrickPlayAndThumbnailsOfARecordedFile) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("trick", fx, opt, 32768);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  const std::string file = finished(rec, 1, "CLIP0001.MP4");
  const std::vector<std::string> src = source_hashes(fx);
  ASSERT_GE(src.size(), 60u);
  auto pump = [](ctx_format_t& ctx, Played& p, std::uint32_t cmd) {
    fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
    for (int calls = 0; calls < 1000 && m.vdts != MAX_TIMESTAMP; ++calls) {
      p.last = fmt_isodemux.process(&ctx, cmd, 4, 0);
      if (p.last < 0) break;
      dly_tsk(1);
    }
  };
  fedread::Read said;
  {
    const Played p = play_on_card(rec.img, "CLIP0001.MP4", [&](ctx_format_t& ctx, Played& pl) {
      pump(ctx, pl, 1u << 16 | 30);
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    EXPECT_EQ(fed_hashes(p.video, "fwidr", &said), std::vector<std::string>({src[0], src[30]}));
    EXPECT_EQ(said.pictures, 2) << said.said;
    EXPECT_EQ(said.eos, 2) << said.said;
  }
  {
    const std::int64_t last = static_cast<std::int64_t>(60 * 3003.0);
    const Played p = play_on_card(rec.img, "CLIP0001.MP4", [&](ctx_format_t& ctx, Played& pl) {
      ASSERT_EQ(fmt_isodemux.process(&ctx, 14, static_cast<VP_INT>(last), 0), 0);
      ASSERT_EQ(fmt_isodemux.process(&ctx, 12, 15, 0), 0);
      pump(ctx, pl, 2u << 16 | 15);
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    // The I and IDR pictures shown at 45, 30, 15 and 0, last first.
    EXPECT_EQ(fed_hashes(p.video, "bwi", &said, true), std::vector<std::string>({src[45], src[30], src[15], src[0]}))
        << said.said;
    // The GOP headers stand before the IDR pictures at 30 and 0, the I
    // pictures at 45 and 15 carry their own: four pictures, four ends.
    EXPECT_EQ(said.pictures, 4) << said.said;
    EXPECT_EQ(said.eos, 4) << said.said;
    ASSERT_EQ(said.gops.size(), 4u) << said.said;
    EXPECT_EQ(said.gops[1][7], 1u) << said.said;  // a header before each picture
  }
  {
    const std::int64_t t = static_cast<std::int64_t>(41 * 3003.0);
    const Played p = play_on_card(rec.img, "CLIP0001.MP4", [&](ctx_format_t& ctx, Played& pl) {
      fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
      m.cabac = 1;
      pl.last = fmt_isodemux.process(&ctx, 3, static_cast<VP_INT>(t), 0);
    });
    ASSERT_EQ(p.last, 0) << p.console;
    EXPECT_EQ(fed_hashes(p.video, "thumb", &said), std::vector<std::string>({src[30]})) << said.said;
  }
  discard(rec, file);
}

namespace {

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
                                  static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3]
                            : 0;
}

std::string fourcc_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 4 <= b.size() ? std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 4)) : "";
}

}  // namespace

// The msmp4 brand on cards of 32 KB, 4 KB and 512-byte clusters: the file
// opens with its MSNV ftyp and profile box, the header's free box fills up
// to H - 4, the moov follows it in inserted clusters, and ffmpeg decodes
// the pictures of every whole IDR period and the audio beside them.
TEST(IsoCard, Msmp4RecordingPlaysWithItsProfileBoxAndChunkTables) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, 30000, 1001, false);
  struct Cluster {
    unsigned cs;
    std::uint32_t H;
  };
  for (const Cluster k : {Cluster{32768, 32768}, Cluster{4096, 4096}, Cluster{512, 1024}}) {
    SCOPED_TRACE("cluster " + std::to_string(k.cs));
    isofeed::Options opt;
    opt.ops = &fmt_msmp4mux;
    Recording rec = record_on_card("msmp4_" + std::to_string(k.cs), fx, opt, k.cs);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    EXPECT_EQ(rec.res.close, 0) << rec.console.substr(rec.console.size() - 3000);
    // A final close ends at the last IDR period seen whole: 30 pictures a
    // period, the fixture's last one cut short.
    const int whole = fx.video_frames() / 30 * 30 - (fx.video_frames() % 30 == 0 ? 30 : 0);
    EXPECT_EQ(rec.res.vcfno, static_cast<std::uint32_t>(whole)) << rec.console.substr(rec.console.size() - 3000);
    expect_clean_without_index(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    expect_plays(file, fx, rec.res, "MSNV", whole);
    const std::vector<std::uint8_t> b = tsup::read_file(file);
    EXPECT_EQ(be32_at(b, 0), 28u);
    EXPECT_EQ(fourcc_at(b, 8), "MSNV");
    EXPECT_EQ(be32_at(b, 28), 148u);
    EXPECT_EQ(fourcc_at(b, 32), "uuid");
    EXPECT_EQ(fourcc_at(b, 36), "PROF");
    // VPRF, the third record: its frame rate words, then width and height.
    EXPECT_EQ(fourcc_at(b, 28 + 32 + 20 + 44 + 4), "VPRF");
    EXPECT_EQ(be32_at(b, 28 + 32 + 20 + 44 + 36), (10000u << 16) / 333u);
    EXPECT_EQ(be32_at(b, 28 + 32 + 20 + 44 + 44), 1280u << 16 | 720u);
    EXPECT_EQ(be32_at(b, 176), k.H - 180);
    EXPECT_EQ(fourcc_at(b, 180), "free");
    EXPECT_EQ(fourcc_at(b, k.H), "moov");
    const std::uint32_t moov = be32_at(b, k.H - 4);
    const std::uint32_t room = be32_at(b, k.H - 4 + moov);
    EXPECT_EQ(fourcc_at(b, k.H + moov), "free");
    EXPECT_EQ((moov + room) % k.cs, 0u);
    EXPECT_GE(room, 9u);
    EXPECT_EQ(fourcc_at(b, k.H + moov + room), "mdat");
    discard(rec, file);
  }
}

// An msmp4 clip carries no maker box, so the demuxer checks its sync
// samples against N x idr_interval and its first M pictures against M;
// the first GOP lacks its leading B pictures. The clip opens and its play
// feeds the source's pictures of every whole IDR period.
TEST(IsoCard, Msmp4RecordingPlaysThroughTheDemuxer) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, 30000, 1001, false);
  isofeed::Options opt;
  opt.ops = &fmt_msmp4mux;
  Recording rec = record_on_card("msmp4_play", fx, opt, 4096);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  const std::string file = copy_out(rec.img, "CLIP0001.MP4");
  // What the camera registers for its msmp4 clips: any size, 2002 at
  // 60000, M 3, N 15, an IDR picture every second GOP.
  const std::uint16_t info[10] = {0xffff, 0xffff, 2002, 0, 60000, 0, 3, 15, 0, 2};
  const Played p = play_on_card(rec.img, "CLIP0001.MP4", nullptr, false, info);
  ASSERT_GE(p.last, 0) << p.console;
  EXPECT_EQ(p.m.valid, 1u) << p.console;
  EXPECT_EQ(p.m.vcfno, rec.res.vcfno);
  fedread::Read said;
  std::vector<std::string> want = source_hashes(fx);
  ASSERT_GE(want.size(), rec.res.vcfno);
  want.resize(rec.res.vcfno);
  EXPECT_EQ(fed_hashes(p.video, "msmp4", &said), want) << said.said;
  EXPECT_EQ(said.pictures, static_cast<int>(rec.res.vcfno)) << said.said;
  discard(rec, file);
}

// Edges of the msmp4 open and of its ends: a GOP of one picture leaves no
// room in the staging buffer, a GOP of none is refused, a minimum bit rate
// below 8 kbit/s counts as 8 kbit/s, a size limit ends the file at an IDR
// picture and a limit of 0 never does (the whole-file case above).
TEST(IsoCard, Msmp4OpenRefusesWhatItCannotHoldAndEndsAtItsLimit) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, 30000, 1001, false);
  struct Edge {
    const char* what;
    std::uint16_t N;
    std::uint32_t min_brate, limit;
    int open, end;
    const char* message;
  };
  const Edge edges[] = {
      {"N 1", 1, 10000000, 0, -1, 0, "VLTA msmp4mux does not have enough index buffer"},
      {"N 0", 0, 10000000, 0, -1, 0, "fmt_msmp4mux_open(): movie record without GOP length"},
      {"minimum bit rate 4000", 15, 4000, 0, 0, -6, nullptr},
      // The index is sized for the seconds the limit holds at the minimum rate.
      {"limit 500 KB", 15, 81920, 500, 0, -3, nullptr},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.what);
    isofeed::Options opt;
    opt.ops = &fmt_msmp4mux;
    opt.min_brate = e.min_brate;
    opt.limit = e.limit;
    opt.before_open = [&](fmt_movie_t* m) { m->N = e.N; };
    Recording rec = record_on_card("msmp4_edge", fx, opt, 4096);
    EXPECT_EQ(rec.res.open, e.open) << rec.console.substr(rec.console.size() > 3000 ? rec.console.size() - 3000 : 0);
    if (e.message) {
      EXPECT_NE(rec.console.find(e.message), std::string::npos) << e.message;
    }
    if (e.open != 0) {
      std::remove(rec.img.c_str());
      continue;
    }
    EXPECT_EQ(rec.res.end == 1 ? -6 : rec.res.end, e.end);
    EXPECT_EQ(rec.res.close, 0);
    expect_clean_without_index(rec.img);
    std::string file = copy_out(rec.img, "CLIP0001.MP4");
    if (e.end == -3) {
      // Ended at an IDR picture once 500 KB were written: whole periods only.
      EXPECT_EQ(rec.res.vcfno % 30, 0u);
      EXPECT_GT(rec.res.vcfno, 0u);
      EXPECT_LT(rec.res.vcfno, static_cast<std::uint32_t>(fx.video_frames()));
    }
    expect_plays(file, fx, rec.res, "MSNV", static_cast<int>(rec.res.vcfno));
    discard(rec, file);
  }
}

// Pictures of the camera's own GOPs typed for trick play. The DSP's GOPs
// (M 3, N 15, an IDR picture every 30) are, in file order, IDR P B B ...
// and each I picture is followed by the two B pictures shown before it;
// IDR pictures lie 30 samples apart, a multiple of M. Backward play at N
// must feed the source's I and IDR pictures, and the I-or-IDR thumbnail
// near picture 50 must be the I picture shown at 45, for the mp4 muxer's
// files (maker box) and the msmp4 muxer's (user-data entry) alike.
TEST(IsoCard, TrickPlayOfTheCamerasGopsFeedsItsIAndIdrPictures) {
  require_tools();
  struct Kind {
    const char* what;
    const mw_format_ops* ops;
    unsigned cluster;
    bool udta;
  };
  const Kind kinds[] = {{"mp4", &fmt_mp4mux, 32768, false}, {"msmp4", &fmt_msmp4mux, 4096, true}};
  const std::uint16_t info[10] = {0xffff, 0xffff, 2002, 0, 60000, 0, 3, 15, 0, 2};
  const isofeed::Fixture& fx = fixture(4, 30000, 1001, false);
  const std::vector<std::string> src = source_hashes(fx);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    isofeed::Options opt;
    opt.ops = k.ops;
    Recording rec = record_on_card(std::string("types_") + k.what, fx, opt, k.cluster);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    const std::string file = copy_out(rec.img, "CLIP0001.MP4");
    const std::uint32_t n = rec.res.vcfno;
    ASSERT_GE(n, 60u);
    ASSERT_GE(src.size(), n);
    std::vector<std::string> want;
    for (std::uint32_t i = (n - 1) / 15 * 15 + 15; i >= 15; i -= 15) want.push_back(src[i - 15]);
    fedread::Read said;
    const Played bw = play_on_card(
        rec.img, "CLIP0001.MP4",
        [&](ctx_format_t& ctx, Played& pl) {
          fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
          ASSERT_EQ(fmt_isodemux.process(&ctx, 14, static_cast<VP_INT>(n * 3003.0), 0), 0);
          ASSERT_EQ(fmt_isodemux.process(&ctx, 12, 15, 0), 0);
          for (int calls = 0; calls < 1000 && m.vdts != MAX_TIMESTAMP; ++calls) {
            pl.last = fmt_isodemux.process(&ctx, 2u << 16 | 15, 4, 0);
            if (pl.last < 0) break;
            dly_tsk(1);
          }
        },
        false, k.udta ? info : nullptr);
    ASSERT_GE(bw.last, 0) << bw.console;
    EXPECT_EQ(fed_hashes(bw.video, std::string("bwi_types_") + k.what, &said, true), want) << said.said;
    EXPECT_EQ(said.pictures, static_cast<int>(want.size())) << said.said;
    const Played th = play_on_card(
        rec.img, "CLIP0001.MP4",
        [&](ctx_format_t& ctx, Played& pl) {
          fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
          m.cabac = 1;
          pl.last = fmt_isodemux.process(&ctx, 3, static_cast<VP_INT>(50 * 3003.0), 0);
        },
        false, k.udta ? info : nullptr);
    ASSERT_EQ(th.last, 0) << th.console;
    EXPECT_EQ(fed_hashes(th.video, std::string("thumb_types_") + k.what, &said), std::vector<std::string>({src[45]}))
        << said.said;
    discard(rec, file);
  }
}

// Slow backward play (speed 1) of the camera's clip feeds its GOPs last
// first, each from its I or IDR picture on: each stretch up to an end of
// sequence decodes to the source's pictures of that GOP (an IDR GOP with
// the I picture after it, which its last B pictures need).
TEST(IsoCard, SlowBackwardPlayOfTheCamerasClipDecodesToItsGopsLastFirst) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, 30000, 1001, false);
  const std::vector<std::string> src = source_hashes(fx);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("slowbw", fx, opt, 32768);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  const std::string file = copy_out(rec.img, "CLIP0001.MP4");
  const std::uint32_t n = rec.res.vcfno;
  ASSERT_GE(n, 60u);
  ASSERT_GE(src.size(), n);
  std::vector<std::string> want;
  for (std::uint32_t g = (n - 1) / 15 + 1; g-- > 0;) {
    const std::uint32_t last = std::min(15 * g + (g % 2 ? 14 : 15), n - 1);
    for (std::uint32_t k = 15 * g; k <= last; ++k) want.push_back(src[k]);
  }
  const Played p = play_on_card(rec.img, "CLIP0001.MP4", [&](ctx_format_t& ctx, Played& pl) {
    fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
    ASSERT_EQ(fmt_isodemux.process(&ctx, 14, static_cast<VP_INT>(n * 3003.0), 0), 0);
    ASSERT_EQ(fmt_isodemux.process(&ctx, 12, 1, 0), 0);
    for (int calls = 0; calls < 2000 && m.vdts != MAX_TIMESTAMP; ++calls) {
      pl.last = fmt_isodemux.process(&ctx, 2u << 16 | 1, 8, 0);
      if (pl.last < 0) break;
      dly_tsk(1);
    }
  });
  ASSERT_GE(p.last, 0) << p.console;
  EXPECT_TRUE(p.audio.empty());
  fedread::Read said;
  EXPECT_EQ(fed_hashes(p.video, "slowbw", &said, true), want) << said.said;
  discard(rec, file);
}

// Backward IDR play of a clip with a text track feeds the text samples
// backward after each IDR picture it feeds, as forward IDR play feeds them
// forward.
TEST(IsoCard, BackwardIdrPlayFeedsTheTextTrackBackward) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, 30000, 1001, true);
  isofeed::Options opt;
  opt.ops = &fmt_mp4mux;
  Recording rec = record_on_card("bwidr_text", fx, opt, 32768);
  ASSERT_EQ(rec.res.open, 0) << rec.console;
  const std::string file = finished(rec, 1, "CLIP0001.MP4");
  const std::uint32_t n = rec.res.vcfno;
  ASSERT_GE(n, 90u);
  for (const std::uint32_t dir : {1u, 2u}) {
    SCOPED_TRACE(dir == 1 ? "forward" : "backward");
    const Played p = play_on_card(
        rec.img, "CLIP0001.MP4",
        [&](ctx_format_t& ctx, Played& pl) {
          fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
          if (dir == 2) {
            ASSERT_EQ(fmt_isodemux.process(&ctx, 14, static_cast<VP_INT>(n * 3003.0), 0), 0);
            ASSERT_EQ(fmt_isodemux.process(&ctx, 12, 30, 0), 0);
          }
          for (int calls = 0; calls < 1000 && m.vdts != MAX_TIMESTAMP; ++calls) {
            pl.last = fmt_isodemux.process(&ctx, dir << 16 | 30, 4, 0);
            if (pl.last < 0) break;
            dly_tsk(1);
          }
        },
        true);
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    EXPECT_FALSE(p.text.empty()) << p.console;
  }
  discard(rec, file);
}

// The presentation times the demuxer gives the camera's pictures (M 3:
// composition offsets from its B pictures). A time search to the time of
// the picture shown k-th (k + 1 frames, the demuxer's first picture lasting
// until one frame) lands on that picture, and the times of the pictures
// shown one after another grow by one frame.
TEST(IsoCard, TimeSearchOfTheCamerasGopsLandsOnThePictureShownThen) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, 30000, 1001, false);
  // Display index of each video sample in file order.
  std::vector<std::uint32_t> shown;
  for (const isofeed::Line& l : fx.lines)
    if (l.stream == 0) shown.push_back(((l.pts - 0x3FFF0000u) & 0x3FFFFFFFu) / 3003u);
  struct Kind {
    const char* what;
    const mw_format_ops* ops;
    unsigned cluster;
    bool udta;
  };
  const std::uint16_t info[10] = {0xffff, 0xffff, 2002, 0, 60000, 0, 3, 15, 0, 2};
  for (const Kind& k : {Kind{"mp4", &fmt_mp4mux, 32768, false}, Kind{"msmp4", &fmt_msmp4mux, 4096, true}}) {
    SCOPED_TRACE(k.what);
    isofeed::Options opt;
    opt.ops = k.ops;
    Recording rec = record_on_card(std::string("tsearch_") + k.what, fx, opt, k.cluster);
    ASSERT_EQ(rec.res.open, 0) << rec.console;
    const std::string file = copy_out(rec.img, "CLIP0001.MP4");
    const std::uint32_t n = rec.res.vcfno;
    ASSERT_GE(n, 60u);
    std::vector<std::uint32_t> want, got;
    std::vector<std::int64_t> times(n, -1);
    const Played p = play_on_card(
        rec.img, "CLIP0001.MP4",
        [&](ctx_format_t& ctx, Played&) {
          fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
          auto* lc = static_cast<isodemux_local_ctx_t*>(ctx.instance);
          for (std::uint32_t d : {1u, 2u, 13u, 14u, 15u, 16u, 29u, 30u, 31u, 32u, 44u, 45u, 46u, 58u}) {
            ASSERT_EQ(fmt_isodemux.process(&ctx, 13, static_cast<VP_INT>((d + 1) * 3003.0), 0), 0);
            want.push_back(d);
            got.push_back(m.vno < shown.size() ? shown[m.vno] : 0xffffffffu);
          }
          for (std::uint32_t s = 0; s < n && s < ISODEMUX_VWIN; ++s)
            if (isodemux_in_v(lc, &m, s)) times[shown[s]] = isodemux_v_time(lc, &m, s);
        },
        false, k.udta ? info : nullptr);
    EXPECT_EQ(got, want) << p.console;
    std::vector<std::int64_t> steps;
    for (std::uint32_t d = 1; d < 60; ++d) steps.push_back(times[d] - times[d - 1]);
    EXPECT_EQ(steps, std::vector<std::int64_t>(59, 3003));
    EXPECT_EQ(times[0], 3003);
    discard(rec, file);
  }
}
