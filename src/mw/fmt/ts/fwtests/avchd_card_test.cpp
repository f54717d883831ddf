// The AVCHD writer on the simulated board: a fixture fed through IAV objects
// into an .MTS clip of 192-byte source packets with its .CPI on a FAT card
// image, read back by ffprobe, ffmpeg, mediainfo, tools/ts_check.py (arrival
// time stamps and the decoder buffer model) and tools/avchd_reader.py (the
// clip information and its entry points), then checked against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "../../fmt_snapshot.h"
#include "../../../dmf/avchd.h"
#include "dcf_card_util.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "../ts_priv.h"

namespace {

using tsup::run;
using tsup::temp_path;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "ffmpeg", "ffprobe", "mediainfo", "sox"})
    tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

const isofeed::Fixture& fixture() {
  static isofeed::Fixture fx;
  static bool made = false;
  if (made) return fx;
  std::string err;
  std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, 10, 30000, 1001, false, {}, &err);
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, false, &fx)) << dir;
  made = true;
  return fx;
}

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

std::vector<long long> numbers(const std::string& csv) {
  std::vector<long long> v;
  std::istringstream in(csv);
  std::string cell;
  while (std::getline(in, cell, ',')) v.push_back(std::stoll(cell));
  return v;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

struct Clip {
  isofeed::Result res;
  std::string img, console, mts, cpi, listing;
  std::uint32_t intime = 0, outtime = 0;
};

// One clip recorded as the recorder does it: the clip, its clip information
// through a second (file) stream, its side file in the card's temporary
// index store.
Clip record(const std::string& tag, isofeed::Options opt, std::uint32_t width = 1280, std::uint32_t height = 720,
            const std::function<void()>& then = nullptr) {
  Clip c;
  c.img = temp_path(tag + ".img");
  std::remove(c.img.c_str());
  int st = 0;
  std::string said = run("mkfs.fat -C -F 16 -S 512 -s 8 -n AVCHD " + c.img + " " + std::to_string(128 * 1024), &st);
  EXPECT_EQ(st, 0) << said;
  opt.ops = &fmt_avchdmux;
  opt.name = u"D:\\00001.MTS";
  static STREAM_CONTEXT* idx_ctx = nullptr;
  static const mw_stream_ops* fio = nullptr;
  opt.before_open = [&](fmt_movie_t* m) {
    mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&fio));
    idx_ctx = mw_stream_ctx_get();
    m->p_idx = {fio, idx_ctx};
    std::memcpy(m->cor_name, u"D:\\00001.CPI", sizeof(u"D:\\00001.CPI"));
    std::memcpy(m->tmp_name, u"D:\\00001.IDX", sizeof(u"D:\\00001.IDX"));
    m->width = width;
    m->height = height;
  };
  opt.after_close = [&] {
    if (idx_ctx != nullptr) mw_stream_ctx_release(idx_ctx);
    idx_ctx = nullptr;
  };
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 1800 * sim::kSec;
  static fmt_movie_t* seen = nullptr;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(c.img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        auto keep = opt.before_process;
        opt.before_process = [&](fmt_movie_t* m, int k) {
          seen = m;
          if (keep) keep(m, k);
        };
        c.res = isofeed::record(fixture(), opt);
        if (seen) c.intime = seen->intime, c.outtime = seen->outtime;
        if (then) then();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(c.res.problem, "");
  c.console = r.console;
  c.listing = tsup::mtools("mdir -/ -a ::/", c.img);
  c.mts = temp_path(tag + ".mts");
  c.cpi = temp_path(tag + ".cpi");
  for (auto [on_card, out] : {std::pair{"00001.MTS", c.mts}, std::pair{"00001.CPI", c.cpi}}) {
    std::remove(out.c_str());
    said = tsup::mtools("mcopy -n ::" + std::string(on_card) + " " + out, c.img, &st);
    EXPECT_EQ(st, 0) << said << c.listing;
  }
  return c;
}

// What every clip shows: whole aligned units, the stream as the fed
// pictures, the clip information matching the stream packet for packet.
void expect_clip(const Clip& c, const char* audio_codec, std::uint32_t coding, std::uint32_t format,
                 const std::string& model) {
  const std::vector<std::uint8_t> bytes = tsup::read_file(c.mts);
  ASSERT_GT(bytes.size(), 100000u);
  EXPECT_EQ(bytes.size() % 6144, 0u);
  EXPECT_EQ(c.listing.find("00001.IDX"), std::string::npos) << "the side file stays: " << c.listing;
  int st = 0;
  std::string probe = run("ffprobe -v error -show_entries stream=codec_name,id -of csv=p=0 " + c.mts + " 2>&1", &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_NE(probe.find("h264,0x1011"), std::string::npos) << probe;
  EXPECT_NE(probe.find(std::string(audio_codec) + ",0x1100"), std::string::npos) << probe;
  std::string count = run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                          "-of csv=p=0 " + c.mts + " 2>&1");
  EXPECT_EQ(count.substr(0, count.find('\n') + 1), std::to_string(c.res.vcfno) + "\n");
  std::string err = run("ffmpeg -v error -xerror -i " + c.mts + " -f null - 2>&1", &st);
  EXPECT_EQ(err, "");
  std::string mi = run("mediainfo --Inform='General;%Format%' " + c.mts + " 2>&1");
  EXPECT_EQ(mi, "BDAV\n");
  std::string chk = run(tsup::python3() + " " + LUMORA_TS_CHECK + " --m2ts --no-tb " + model + " " + c.mts + " 2>&1", &st);
  EXPECT_EQ(st, 0) << chk;
  auto ts = key_values(chk);
  EXPECT_EQ(ts["pcr_pid"], "0x1001");
  std::string rd = run(tsup::python3() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + c.cpi + " 2>&1", &st);
  EXPECT_EQ(st, 0) << rd;
  auto kv = key_values(rd);
  EXPECT_EQ(kv["clip_stream_type"], "1");
  EXPECT_EQ(kv["application_type"], "1");
  EXPECT_EQ(kv["num_source_packets"], std::to_string(bytes.size() / 192));
  EXPECT_EQ(kv["ts_recording_rate"], std::to_string(18000000 / 8));
  EXPECT_EQ(kv["stc_sequences"], "1");
  EXPECT_EQ(kv["stc.0.pcr_pid"], "0x1001");
  EXPECT_EQ(kv["stc.0.start"], std::to_string(c.intime));
  EXPECT_EQ(kv["stc.0.end"], std::to_string(c.outtime));
  EXPECT_GT(c.outtime, c.intime);
  // The span is the pictures': a frame is 1501.5 ticks of 45 kHz.
  EXPECT_NEAR((c.outtime - c.intime) / 45000.0, c.res.vcfno * 1001.0 / 30000.0, 1001.0 / 30000.0 * 3);
  EXPECT_EQ(kv["streams"], "2");
  EXPECT_EQ(kv["stream.0.pid"], "0x1011");
  EXPECT_EQ(kv["stream.0.coding_type"], "0x1b");
  EXPECT_EQ(kv["stream.0.aspect"], "0x30");
  EXPECT_EQ(kv["stream.1.pid"], "0x1100");
  EXPECT_EQ(kv["stream.1.coding_type"], "0x" + (std::stringstream{} << std::hex << coding).str());
  EXPECT_EQ(kv["stream.1.format"], "0x" + (std::stringstream{} << std::hex << format).str());
  EXPECT_EQ(kv["cpi_type"], "1");
  EXPECT_EQ(kv["ep_pid"], "0x1011");
  EXPECT_EQ(kv["clip_marks_length"], "0");
  EXPECT_EQ(kv["ext.0.id"], "0x1000.0x0100");
  EXPECT_EQ(kv["ext.0.length"], "70");
  EXPECT_EQ(kv["private.vcfno"], std::to_string(c.res.vcfno));
  // libbluray reads the same clip information, key for key.
  std::string bd = run(std::string(LUMORA_CLPI_DUMP) + " " + c.cpi + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << bd;
  const auto lib = key_values(bd);
  EXPECT_GT(lib.size(), 20u) << bd;
  for (const auto& [key, value] : lib) EXPECT_EQ(kv[key], value) << key << " as libbluray reads it";
  // An entry for every I picture: the fixture has one each 15 pictures.
  const int fine = std::stoi(kv["ep_fine"]), coarse = std::stoi(kv["ep_coarse"]);
  EXPECT_EQ(fine, static_cast<int>((c.res.vcfno + 14) / 15));
  ASSERT_GE(coarse, 1);
  // Every fine entry points at the first packet of a picture: the video
  // PID with the payload start, a PES header whose PTS bits 19..9 are the
  // entry's.
  int k_coarse = 0;
  for (int k = 0; k < fine; ++k) {
    while (k_coarse + 1 < coarse && numbers(kv["coarse." + std::to_string(k_coarse + 1)])[0] <= k) ++k_coarse;
    const auto cz = numbers(kv["coarse." + std::to_string(k_coarse)]);
    const auto f = numbers(kv["fine." + std::to_string(k)]);
    const long long spn = (cz[2] & ~0x1ffffLL) | f[2];
    ASSERT_LT(static_cast<std::size_t>(spn * 192 + 192), bytes.size() + 1) << k;
    const std::uint8_t* p = bytes.data() + spn * 192 + 4;
    ASSERT_EQ(p[0], 0x47) << k;
    EXPECT_EQ(p[1] & 0x40, 0x40) << "no payload start at entry " << k;
    EXPECT_EQ(((p[1] & 0x1f) << 8) | p[2], 0x1011) << k;
    std::size_t at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    ASSERT_EQ(p[at] | p[at + 1] | (p[at + 2] ^ 1), 0) << k;
    const std::uint8_t* s = p + at + 9;
    const long long pts = (static_cast<long long>((s[0] >> 1) & 7) << 30) | (s[1] << 22) | ((s[2] >> 1) << 15) |
                          (s[3] << 7) | (s[4] >> 1);
    EXPECT_EQ((pts >> 9) & 0x7ff, f[1]) << k;
    EXPECT_EQ((pts >> 19) & 0x3fff, cz[1]) << k;
    EXPECT_GE(f[0], 1);
  }
  tsup::expect_fsck_clean(c.img);
}

// The camera's three sounds in an AVCHD clip: AAC from the fixture, AC-3
// from ffmpeg's encoder, LPCM from sox; each clip plays whole, its sound
// ending with its pictures.
TEST(AvchdClip, ClipsOfEachSoundPlayWithTheirClipInformation) {
  require_tools();
  const std::string dir = temp_path("avchd_audio_src");
  run("mkdir -p " + dir);
  struct Case {
    const char* tag;
    std::uint32_t fmt, frmsz, frame;
    std::string make;
    const char* codec;
    std::uint32_t coding, format;
    std::string model;  // the sound's buffer as the writer sizes it
  };
  const std::vector<Case> cases = {
      {"avchd_aac", 0xff, 1024, 0, "", "aac", 0x0f, 0x31, "--audio-eb 18640"},
      {"avchd_ac3", 0x2000, 1536, 768,
       "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=11 -ac 2 -c:a ac3 -b:a 192k "
       "-f ac3 " + dir + "/a.ac3",
       "ac3", 0x81, 0x31, "--audio-eb 18640"},
      {"avchd_lpcm", 0x0001, 240, 960,
       "sox -n -r 48000 -c 2 -b 16 -e signed-integer -B -t raw " + dir + "/a.pcm synth 11 sine 1000 vol 0.5",
       "pcm_bluray", 0x80, 0x31, "--audio-leak 18000000 --audio-eb 536832"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tag);
    isofeed::Options opt;
    if (!k.make.empty()) {
      int st = 0;
      std::string said = run(k.make + " 2>&1", &st);
      ASSERT_EQ(st, 0) << said;
      opt.audio_fmt = k.fmt;
      opt.frmsz_a = k.frmsz;
      opt.raw_frame = k.frame;
      opt.raw_audio = tsup::read_file(dir + (k.fmt == 0x2000 ? "/a.ac3" : "/a.pcm"));
    }
    Clip c = record(k.tag, opt);
    ASSERT_EQ(c.res.open, 0) << tail(c.console);
    EXPECT_EQ(c.res.end, -6) << tail(c.console);
    EXPECT_EQ(c.res.close, 0) << tail(c.console);
    EXPECT_EQ(c.res.vcfno, c.res.fed_video);
    EXPECT_NE(c.console.find("AVCHD muxer closed the M2TS file D:\\00001.MTS"), std::string::npos);
    expect_clip(c, k.codec, k.coding, k.format, k.model);
    // Sound and pictures end together, within a frame.
    std::string d = run("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + c.mts + " 2>&1");
    std::istringstream in(d);
    double v = 0, a = 0;
    in >> v >> a;
    EXPECT_NEAR(a, v, 1001.0 / 30000.0 + 0.04) << d;
    std::remove(c.mts.c_str());
    std::remove(c.cpi.c_str());
    std::remove(c.img.c_str());
  }
}

// A card file's bytes, read in the board.
std::vector<std::uint8_t> card_bytes(const char16_t* name) {
  std::vector<std::uint8_t> b;
  ff_file_t* f = ff_fopen(name, u"r");
  if (f == nullptr) return b;
  std::uint8_t buf[4096];
  for (std::uint32_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  ff_fclose(f);
  return b;
}

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// A clip without sound: one stream in the program information (its length
// the bytes written, every later start address with it), the compact PMT
// of the pictures alone; libbluray and the reader agree key for key and the
// clip plays.
TEST(AvchdClip, AClipWithoutSoundDeclaresOneStream) {
  require_tools();
  isofeed::Options opt;
  opt.audio = false;
  Clip c = record("avchd_silent", opt);
  ASSERT_EQ(c.res.open, 0) << tail(c.console);
  EXPECT_EQ(c.res.end, -6) << tail(c.console);
  EXPECT_EQ(c.res.close, 0) << tail(c.console);
  EXPECT_EQ(c.res.vcfno, c.res.fed_video);
  const std::vector<std::uint8_t> bytes = tsup::read_file(c.mts);
  EXPECT_EQ(bytes.size() % 6144, 0u);
  int st = 0;
  EXPECT_EQ(run("ffmpeg -v error -xerror -i " + c.mts + " -f null - 2>&1", &st), "");
  std::string probe = run("ffprobe -v error -show_entries stream=codec_name,id -of csv=p=0 " + c.mts + " 2>&1");
  EXPECT_NE(probe.find("h264,0x1011"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("0x1100"), std::string::npos) << probe;
  std::string chk = run(tsup::python3() + " " + LUMORA_TS_CHECK + " --m2ts --no-tb " + c.mts + " 2>&1", &st);
  EXPECT_EQ(st, 0) << chk;
  EXPECT_EQ(key_values(chk)["pmt_section_length"], "0x28");
  std::string rd = run(tsup::python3() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + c.cpi + " 2>&1", &st);
  EXPECT_EQ(st, 0) << rd;
  auto kv = key_values(rd);
  EXPECT_EQ(kv["streams"], "1");
  EXPECT_EQ(kv["num_source_packets"], std::to_string(bytes.size() / 192));
  EXPECT_EQ(kv["ep_fine"], std::to_string((c.res.vcfno + 14) / 15));
  std::string bd = run(std::string(LUMORA_CLPI_DUMP) + " " + c.cpi + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << bd;
  const auto lib = key_values(bd);
  EXPECT_GT(lib.size(), 20u) << bd;
  for (const auto& [key, value] : lib) EXPECT_EQ(kv[key], value) << key << " as libbluray reads it";
  const std::vector<std::uint8_t> cpi = tsup::read_file(c.cpi);
  ASSERT_GT(cpi.size(), 0x200u);
  EXPECT_EQ(be32_at(cpi, 16) - be32_at(cpi, 12), 4 + be32_at(cpi, be32_at(cpi, 12)));
  tsup::expect_fsck_clean(c.img);
  std::remove(c.mts.c_str());
  std::remove(c.cpi.c_str());
  std::remove(c.img.c_str());
}

// A time limit splits an AVCHD recording into clips at IDR pictures: each
// clip whole (units of 32 packets, its own clip information with its own
// packet count, pictures and entry points), the next clip's presentation
// starting where the last one's ended and its arrival clock going on.
TEST(AvchdClip, ATimeLimitSplitsTheRecordingIntoClipsThatFollowEachOther) {
  require_tools();
  isofeed::Options opt;
  opt.split_time = 4;
  opt.split_names = {u"D:\\00002.MTS", u"D:\\00003.MTS"};
  opt.before_process = [](fmt_movie_t* m, int) {
    // The database names each clip's information after the clip.
    std::memcpy(m->cor_name, m->name, sizeof m->cor_name);
    for (int k = 0; k < 59; ++k)
      if (m->cor_name[k] == u'.') {
        std::memcpy(m->cor_name + k, u".CPI", sizeof(u".CPI"));
        break;
      }
  };
  Clip c = record("avchd_split", opt);
  ASSERT_EQ(c.res.open, 0) << tail(c.console);
  EXPECT_EQ(c.res.close, 0) << tail(c.console);
  ASSERT_EQ(c.res.split_files.size(), 2u) << tail(c.console);
  EXPECT_NE(c.console.find("AVCHD REACH LIMIT"), std::string::npos);
  std::uint32_t total = 0;
  long long last_out = -1, last_ats = -1;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::string mts = temp_path("avchd_split" + std::to_string(i) + ".mts");
    const std::string cpi = temp_path("avchd_split" + std::to_string(i) + ".cpi");
    int st = 0;
    for (auto [ext, out] : {std::pair{".MTS", mts}, std::pair{".CPI", cpi}}) {
      std::remove(out.c_str());
      std::string said = tsup::mtools("mcopy -n ::0000" + std::to_string(i) + ext + " " + out, c.img, &st);
      ASSERT_EQ(st, 0) << said << c.listing;
    }
    const std::uint32_t frames =
        i < 3 ? c.res.split_files[static_cast<std::size_t>(i - 1)].vcfno : c.res.vcfno;
    if (i < 3) {
      EXPECT_EQ(c.res.split_files[static_cast<std::size_t>(i - 1)].close, 0);
    }
    total += frames;
    const std::vector<std::uint8_t> bytes = tsup::read_file(mts);
    ASSERT_GT(bytes.size(), 6144u);
    EXPECT_EQ(bytes.size() % 6144, 0u);
    EXPECT_EQ(run("ffmpeg -v error -xerror -i " + mts + " -f null - 2>&1", &st), "");
    std::string count = run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                            "-of csv=p=0 " + mts + " 2>&1");
    EXPECT_EQ(count.substr(0, count.find('\n') + 1), std::to_string(frames) + "\n");
    std::string rd = run(tsup::python3() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + cpi + " 2>&1", &st);
    EXPECT_EQ(st, 0) << rd;
    auto kv = key_values(rd);
    EXPECT_EQ(kv["num_source_packets"], std::to_string(bytes.size() / 192));
    EXPECT_EQ(kv["private.vcfno"], std::to_string(frames));
    EXPECT_EQ(kv["ep_fine"], std::to_string((frames + 14) / 15));
    std::string bd = run(std::string(LUMORA_CLPI_DUMP) + " " + cpi + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << bd;
    for (const auto& [key, value] : key_values(bd)) EXPECT_EQ(kv[key], value) << key << " as libbluray reads it";
    // The presentation and the arrival clock go on from the last clip.
    const long long in = std::stoll(kv["stc.0.start"]), out = std::stoll(kv["stc.0.end"]);
    if (last_out >= 0) {
      EXPECT_NEAR(in, last_out, 1501.5) << "clip " << i << " starts away from the last one's end";
    }
    EXPECT_NEAR((out - in) / 45000.0, frames * 1001.0 / 30000.0, 1001.0 / 30000.0 * 3);
    last_out = out;
    const long long first_ats = be32_at(bytes, 0) & 0x3fffffff;
    if (last_ats >= 0) {
      EXPECT_GT(first_ats, last_ats);
    }
    last_ats = be32_at(bytes, bytes.size() - 192) & 0x3fffffff;
    std::remove(mts.c_str());
    std::remove(cpi.c_str());
  }
  EXPECT_EQ(total, c.res.fed_video);
  tsup::expect_fsck_clean(c.img);
  std::remove(c.mts.c_str());
  std::remove(c.cpi.c_str());
  std::remove(c.img.c_str());
}

// The rewrite of a recorded clip's information: the first gives it the
// following-clip part (16 bytes more, every start address 16 larger, the
// name "%05d" of the caller's number at 0xE2, all else moved as it was);
// the second patches the name in place. A missing file, a name without a
// dot and a file that is no clip information give -1 and leave no
// temporary file and the file as it was.
TEST(AvchdClip, RewriteOfTheClipInformationAddsThenPatchesTheFollowingClip) {
  require_tools();
  std::vector<std::uint8_t> orig, once, twice, mts_before, mts_after;
  std::vector<int> said;
  bool temp_left = true;
  Clip c = record("avchd_rw", isofeed::Options{}, 1280, 720, [&] {
    orig = card_bytes(u"D:\\00001.CPI");
    said.push_back(avchd_rewrite_clpi(u"D:\\00001.CPI", 12));
    once = card_bytes(u"D:\\00001.CPI");
    said.push_back(avchd_rewrite_clpi(u"D:\\00001.CPI", 7));
    twice = card_bytes(u"D:\\00001.CPI");
    said.push_back(avchd_rewrite_clpi(u"D:\\00009.CPI", 1));
    said.push_back(avchd_rewrite_clpi(u"D:\\NODOT", 1));
    mts_before = card_bytes(u"D:\\00001.MTS");
    said.push_back(avchd_rewrite_clpi(u"D:\\00001.MTS", 3));
    said.push_back(avchd_rewrite_clpi(u"D:\\00001.CPI", 100000));
    mts_after = card_bytes(u"D:\\00001.MTS");
    ff_stat_t st{};
    temp_left = ff_stat(u"D:\\0000A.CPI", &st) >= 0 || ff_stat(u"D:\\0000A.MTS", &st) >= 0;
  });
  ASSERT_EQ(c.res.close, 0) << tail(c.console);
  EXPECT_EQ(said, (std::vector<int>{0, 0, -1, -1, -1, -1}));
  EXPECT_FALSE(temp_left);
  EXPECT_EQ(mts_before, mts_after);
  ASSERT_GT(orig.size(), 0x200u);
  EXPECT_EQ(be32_at(orig, 8), 0xfcu);
  ASSERT_EQ(once.size(), orig.size() + 16);
  EXPECT_EQ(be32_at(once, 8), 0x10cu);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(be32_at(once, 8 + 4 * i), be32_at(orig, 8 + 4 * i) + 16) << i;
  EXPECT_EQ(be32_at(once, 40), 0xc0u);
  EXPECT_EQ(be32_at(once, 48), 1u);
  EXPECT_TRUE(std::equal(orig.begin() + 0x34, orig.begin() + 0xdc, once.begin() + 0x34));
  EXPECT_EQ(std::string(once.begin() + 0xdc, once.begin() + 0xec),
            std::string("\x00\x01\x00\x00\x00\x00" "00012M2TS\x00", 16));
  EXPECT_TRUE(std::equal(orig.begin() + 0xdc, orig.end(), once.begin() + 0xec));
  ASSERT_EQ(twice.size(), once.size());
  EXPECT_EQ(std::string(twice.begin() + 0xe2, twice.begin() + 0xe7), "00007");
  for (std::size_t i = 0; i < twice.size(); ++i)
    if (i < 0xe2 || i >= 0xe7) {
      ASSERT_EQ(twice[i], once[i]) << i;
    }
  // The reader finds the clip's fields where they were.
  int st = 0;
  std::string rd = run(tsup::python3() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + c.cpi + " 2>&1", &st);
  EXPECT_EQ(st, 0) << rd;
  auto kv = key_values(rd);
  EXPECT_EQ(kv["num_source_packets"], std::to_string(tsup::read_file(c.mts).size() / 192)) << rd;
  EXPECT_EQ(kv["stc.0.start"], std::to_string(c.intime)) << rd;
  EXPECT_EQ(kv["ep_fine"], std::to_string((c.res.vcfno + 14) / 15)) << rd;
  tsup::expect_fsck_clean(c.img);
  std::remove(c.mts.c_str());
  std::remove(c.cpi.c_str());
  std::remove(c.img.c_str());
}

// The side file as the writer left it in the middle of a clip (what a power
// cut would leave), served from memory for the repair.
std::vector<std::uint8_t> g_side_copy;
int side_copy_read(INDEX_CONTEXT*, std::uint32_t at, std::uint32_t n, void* buf) {
  if (at + n > g_side_copy.size()) return -1;
  std::memcpy(buf, g_side_copy.data() + at, n);
  return static_cast<int>(n);
}
int side_copy_ok(INDEX_CONTEXT*) { return 0; }
const mw_index_ops kSideCopy = [] {
  mw_index_ops o{};
  o.read = side_copy_read, o.close = side_copy_ok, o.seek = side_copy_ok;
  return o;
}();
int refuse_open(STREAM_CONTEXT*, const char16_t*, const char16_t*) { return -1; }
int refuse_write(STREAM_CONTEXT*, std::uint32_t, const void*) { return -1; }

// A repair that cannot write the clip information (a full card, a write
// error) answers -1 and leaves the card as it was: the clip keeps every
// byte, no cut-off tail file stays beside it, so the next start can offer
// the repair again.
struct Repair {
  Clip clip;
  int answer = 0;
  std::vector<std::uint8_t> before, after;
  bool tail_file = true;
  bool info_file = true;
  std::vector<std::uint8_t> info_before, info_after;  // the clip information
};

// What the repair cannot write: nothing, the clip information, the clip.
enum class Refuse { kNothing, kClipInformation, kClip };

// A clip recorded whole, then repaired from the side file as the writer
// left it after its last snapshot (what a power cut would leave), on the
// card's AVCHD database; `no_cpi`: the clip information cannot be opened.
Repair repair_recorded(const std::string& tag, std::uint32_t width, std::uint32_t height, Refuse refuse) {
  isofeed::Options opt;
  opt.after_end = [](ctx_format_t* ctx) {
    const auto* m = static_cast<fmt_movie_t*>(ctx->record);
    const auto* t = static_cast<const ts::Temp*>(ctx->instance);
    g_side_copy.assign(t->side_size, 0);
    EXPECT_GE(m->idx_ops->read(m->idx_handle, 0, t->side_size, g_side_copy.data()), 0);
  };
  Repair out;
  out.clip = record(tag, opt, width, height, [&] {
    static const avchd_create_cfg_t cfg{u"BDMV", u"VLTAA", 0};
    AMP_config_dmf(1, 2, reinterpret_cast<VP_INT>(&cfg));
    dcfcard::hmi_until(HMSG_AVCHD_SCAN_DONE, 5000);
    static fmt_movie_t m;
    m = fmt_movie_t{};
    fmtsnap::SnapReader rs{g_side_copy.data()};
    fmtsnap::movie_fields(rs, &m);
    std::uint32_t first_vdts = 0, period = 0;
    ts::side_movie_fields(rs, &m, first_vdts, period);
    ts::SideInst si{};
    fmtsnap::SnapReader ri{g_side_copy.data() + ts::kSideInstAt};
    ts::side_inst_fields(ri, &si);
    static INDEX_CONTEXT side_handle{};
    m.idx_ops = &kSideCopy;
    m.idx_handle = &side_handle;
    const mw_stream_ops* fio = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&fio));
    static mw_stream_ops refusing;
    refusing = *fio;
    refusing.open = refuse_open;
    static mw_stream_ops unwritable;
    unwritable = *fio;
    unwritable.write = refuse_write;
    STREAM_CONTEXT* clip = mw_stream_ctx_get();
    STREAM_CONTEXT* info = mw_stream_ctx_get();
    m.p_sink = {refuse == Refuse::kClip ? &unwritable : fio, clip};
    m.p_idx = {refuse == Refuse::kClipInformation ? &refusing : fio, info};
    out.before = card_bytes(u"D:\\00001.MTS");
    out.info_before = card_bytes(m.cor_name);
    out.answer = ts::fmt_avchd_recover(si, &m);
    out.after = card_bytes(u"D:\\00001.MTS");
    ff_stat_t st{};
    out.tail_file = ff_stat(u"D:\\0000A.MTS", &st) >= 0;
    out.info_file = ff_stat(m.cor_name, &st) >= 0;
    out.info_after = card_bytes(m.cor_name);
    out.tail_file = out.tail_file || ff_stat(u"D:\\0000A.CPI", &st) >= 0;
    mw_stream_ctx_release(clip);
    mw_stream_ctx_release(info);
  });
  EXPECT_EQ(out.clip.res.close, 0) << tail(out.clip.console);
  EXPECT_GT(out.before.size(), 100000u);
  return out;
}

void drop(const Repair& r) {
  std::remove(r.clip.mts.c_str());
  std::remove(r.clip.cpi.c_str());
  std::remove(r.clip.img.c_str());
}

// A repair that cannot write the clip information (a full card, a write
// error) answers -1 and leaves the card as it was: the clip keeps every
// byte, no cut-off tail file stays beside it, so the next start can offer
// the repair again.
TEST(AvchdClip, ARepairThatCannotWriteTheClipInformationLeavesTheClipAsItWas) {
  require_tools();
  const Repair r = repair_recorded("avchd_repair_no_cpi", 1280, 720, Refuse::kClipInformation);
  EXPECT_EQ(r.answer, -1) << tail(r.clip.console);
  EXPECT_EQ(r.after.size(), r.before.size());
  EXPECT_TRUE(r.after == r.before) << "the first changed byte: "
                                   << std::mismatch(r.before.begin(), r.before.end(), r.after.begin()).first -
                                          r.before.begin();
  EXPECT_FALSE(r.tail_file) << "a working file (0000A.MTS, 0000A.CPI) stays";
  EXPECT_TRUE(r.info_after == r.info_before) << "the clip information as it was";
  tsup::expect_fsck_clean(r.clip.img);
  drop(r);
}

// A repair whose end packets cannot be written (a card that fails under
// the repair) answers -1 and leaves the card as it was: every byte of the
// clip, no tail file, and no clip information written ahead of them.
TEST(AvchdClip, ARepairThatCannotWriteTheClipsEndLeavesTheClipAsItWas) {
  require_tools();
  const Repair r = repair_recorded("avchd_repair_no_end", 1280, 720, Refuse::kClip);
  EXPECT_EQ(r.answer, -1) << tail(r.clip.console);
  EXPECT_TRUE(r.after == r.before) << "sizes " << r.before.size() << " and " << r.after.size();
  EXPECT_FALSE(r.tail_file) << "a working file (0000A.MTS, 0000A.CPI) stays";
  EXPECT_TRUE(r.info_after == r.info_before) << "the clip information as it was";
  tsup::expect_fsck_clean(r.clip.img);
  drop(r);
}

// The packets a repair appends (the end of the sequence, the null packets
// to a whole unit) arrive one slot apart, the slot the writer itself kept:
// at 1080 lines and 29.97 Hz that slot is a tick longer than 27 MHz x 1504
// bits over the rate, and the arrival clock never steps back against the
// writer's own spacing.
TEST(AvchdClip, ARepairedClipKeepsTheWritersPacketSlotAt1080Lines) {
  require_tools();
  const Repair r = repair_recorded("avchd_repair_1080", 1920, 1080, Refuse::kNothing);
  ASSERT_EQ(r.answer, 0) << tail(r.clip.console);
  EXPECT_TRUE(r.info_file);
  EXPECT_FALSE(r.tail_file);
  ASSERT_EQ(r.after.size() % 6144, 0u);
  ASSERT_LT(r.after.size(), r.before.size());
  auto ats = [&](const std::vector<std::uint8_t>& b, std::size_t k) { return be32_at(b, k * 192) & 0x3fffffffu; };
  // The writer's smallest step between two packets of the clip.
  std::uint32_t writer_step = 0xffffffffu;
  for (std::size_t k = 1; k < 2000; ++k) writer_step = std::min(writer_step, ats(r.before, k) - ats(r.before, k - 1));
  EXPECT_EQ(writer_step, 2257u);
  // The packets from the end of the sequence on.
  std::size_t eos = r.after.size() / 192;
  while (eos > 0 && !(r.after[(eos - 1) * 192 + 6] == 0x11 && r.after[(eos - 1) * 192 + 187 + 4] == 0x0a)) --eos;
  ASSERT_GT(eos, 1u);
  std::uint32_t repair_step = 0xffffffffu;
  for (std::size_t k = eos - 1; k < r.after.size() / 192; ++k)
    repair_step = std::min(repair_step, (ats(r.after, k) - ats(r.after, k - 1)) & 0x3fffffffu);
  EXPECT_GE(repair_step, writer_step) << "from packet " << eos - 1;
  drop(r);
}

}  // namespace

// ---- Reading a clip back: its clip information and EP-map lookups ----

void put_card_file(const char16_t* name, const std::vector<std::uint8_t>& b) {
  ff_file_t* f = ff_fopen(name, u"w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ff_fwrite(b.data(), 1, static_cast<std::uint32_t>(b.size()), f), b.size());
  EXPECT_EQ(ff_fclose(f), 0);
}

void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A record reading `cpi` through a file stream of its own (given back by
// `done`).
struct ClipReader {
  fmt_movie_t m{};
  fmt_avchddemux_inst_t in{};
  bool mts_open = false;
  explicit ClipReader(const char16_t* cpi, const char16_t* mts = nullptr) {
    m.type = FMT_KIND_MOVIE;
    const mw_stream_ops* fio = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&fio));
    m.p_idx = {fio, mw_stream_ctx_get()};
    m.p_source = {fio, mw_stream_ctx_get()};
    std::memcpy(m.cor_name, cpi, (std::char_traits<char16_t>::length(cpi) + 1) * 2);
    if (mts) mts_open = fio->open(m.p_source.handle, mts, u"r") >= 0;
  }
  ~ClipReader() {
    fmt_avchddemux_free_clip_info(&in);
    if (mts_open) m.p_source.ops->close(m.p_source.handle);
    mw_stream_ctx_release(m.p_idx.handle);
    mw_stream_ctx_release(m.p_source.handle);
  }
};

// The EP fine entries as the clip stores them, by avchd_reader.py, each
// with the full 33-bit PTS of the PES its packet starts.
struct EntryPoint {
  long long spn, pts;
};
std::vector<EntryPoint> entry_points(const Clip& c) {
  const std::vector<std::uint8_t> bytes = tsup::read_file(c.mts);
  int st = 0;
  auto kv = key_values(run(tsup::python3() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + c.cpi + " 2>&1", &st));
  EXPECT_EQ(st, 0);
  std::vector<EntryPoint> eps;
  const int fine = std::stoi(kv["ep_fine"]), coarse = std::stoi(kv["ep_coarse"]);
  int kc = 0;
  for (int k = 0; k < fine; ++k) {
    while (kc + 1 < coarse && numbers(kv["coarse." + std::to_string(kc + 1)])[0] <= k) ++kc;
    const long long spn = (numbers(kv["coarse." + std::to_string(kc)])[2] & ~0x1ffffLL) |
                          numbers(kv["fine." + std::to_string(k)])[2];
    EXPECT_LE(static_cast<std::size_t>(spn * 192 + 192), bytes.size()) << k;
    if (static_cast<std::size_t>(spn * 192 + 192) > bytes.size()) break;
    const std::uint8_t* p = bytes.data() + spn * 192 + 4;
    std::size_t at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    const std::uint8_t* s = p + at + 9;
    const long long pts = (static_cast<long long>((s[0] >> 1) & 7) << 30) | (s[1] << 22) | ((s[2] >> 1) << 15) |
                          (s[3] << 7) | (s[4] >> 1);
    eps.push_back({spn, pts});
  }
  return eps;
}

// A recorded clip's information read back gives the clip as recorded;
// every lookup from before the first to past the last picture lands on the
// last entry point whose stored time (the PTS without its low 9 bits) is
// not after the target, or the first when the target precedes them all;
// a target past 2^32 compares as later than every entry.
TEST(AvchdClipRead, ClipInformationAndTimeLookupsMatchTheClip) {
  require_tools();
  fmt_movie_t got{};
  fmt_avchddemux_inst_t got_in{};
  std::uint32_t stc0[2] = {}, start90 = 0;
  struct Look {
    std::uint64_t t;
    int idx;
    std::uint32_t pkt, seq;
  };
  std::vector<Look> looks;
  std::vector<int> closed;
  std::int64_t pos_after = -1;
  struct Table {
    int rc;
    std::vector<std::uint32_t> pkts;
    std::uint32_t end, bound, iidr;
  };
  std::vector<Table> tables;
  Clip c = record("avchd_read", isofeed::Options{}, 1280, 720, [&] {
    ClipReader r(u"D:\\00001.CPI", u"D:\\00001.MTS");
    ASSERT_TRUE(r.mts_open);
    fmt_avchddemux_parse_clip_info(&r.m, &r.in);
    got = r.m;
    got_in = r.in;
    if (r.in.stc_table) stc0[0] = r.in.stc_table[0], stc0[1] = r.in.stc_table[1], start90 = r.in.stc_start90[0];
    got_in.stc_table = nullptr, got_in.stc_start90 = nullptr;
    const std::uint64_t from = r.m.intime * 2ull, to = r.m.outtime * 2ull;
    std::vector<std::uint64_t> ts;
    for (std::uint64_t t = from > 9000 ? from - 9000 : 0; t <= to + 18000; t += 9000) ts.push_back(t);
    for (std::uint64_t t : {from, from + 1, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + from}) ts.push_back(t);
    for (std::uint64_t t : ts) {
      r.in.idr_skip = 7;
      r.m.pktcnt = 0x5a5a;
      const int idx = fmt_avchddemux_pts_to_pktcnt(&r.m, t, &r.in);
      EXPECT_EQ(r.in.idr_skip, 0u);
      looks.push_back({t, idx, r.m.pktcnt, r.in.clip_cur});
      closed.push_back(r.m.closed_gop);
    }
    pos_after = r.m.p_source.ops->getpos(r.m.p_source.handle);
    // The scan tables: whole, and cut by their size at either end.
    const std::uint32_t total = r.in.ep_fine_total;
    static std::uint32_t block[0x6500 / 4];
    struct Req {
      bool fw;
      std::uint32_t bytes, iidr;
    };
    for (Req q : {Req{true, 0x6500, 0}, Req{true, 8, 1}, Req{false, 0x6500, 0}, Req{false, 8, total}}) {
      fmt_avchddemux_inst_t in = r.in;
      in.itab = block;
      in.iidr_cnt = q.iidr;
      in.itab_bound = 77;
      const int rc = q.fw ? fmt_avchddemux_build_fw_pktcnt_table(&r.m, q.bytes, &in)
                          : fmt_avchddemux_build_bw_pktcnt_table(&r.m, q.bytes, &in);
      tables.push_back({rc, std::vector<std::uint32_t>(block, block + in.itab_n), in.itab_end, in.itab_bound,
                        in.iidr_cnt});
    }
    fmt_avchddemux_inst_t in = r.in;
    in.disconti_count = 1;
    in.itab = block;
    tables.push_back({fmt_avchddemux_build_fw_pktcnt_table(&r.m, 0x6500, &in), {}, 0, 0, r.m.err});
  });
  ASSERT_EQ(c.res.close, 0) << tail(c.console);
  const std::vector<std::uint8_t> bytes = tsup::read_file(c.mts);
  EXPECT_EQ(got.err, 0u);
  EXPECT_EQ(got.parsed, 1u);
  EXPECT_EQ(got.valid, 1u);
  EXPECT_EQ(got.src_packets, bytes.size() / 192);
  EXPECT_EQ(got.brate, 18000000u);
  EXPECT_EQ(got_in.clip_cnt, 1u);
  EXPECT_EQ(stc0[0], 0u);
  EXPECT_EQ(stc0[1], c.intime);
  EXPECT_EQ(start90, c.intime * 2);
  EXPECT_EQ(got.intime, c.intime);
  EXPECT_EQ(got.outtime, c.outtime);
  EXPECT_EQ(got.pts_off, static_cast<std::int64_t>(c.intime) * 2);
  EXPECT_EQ(got.pktcnt, 0u);
  EXPECT_EQ(got.width, 1280u);
  EXPECT_EQ(got.height, 720u);
  EXPECT_EQ(got.mode, 1u);
  EXPECT_EQ(got.rate, 180000u);
  EXPECT_EQ(got.scale, 6006u);
  EXPECT_DOUBLE_EQ(got.vdelta, 3003.0);
  EXPECT_EQ(got.ar_x, 16u);
  EXPECT_EQ(got.ar_y, 9u);
  EXPECT_EQ(got.vcfno, c.res.vcfno);
  EXPECT_EQ(got.N, 15u);
  EXPECT_EQ(got.limit, static_cast<std::uint32_t>(c.res.vcfno * 3003.0 / 90.0));

  const std::vector<EntryPoint> eps = entry_points(c);
  ASSERT_GE(eps.size(), 3u);
  EXPECT_EQ(got_in.ep_fine_total, eps.size());
  ASSERT_FALSE(looks.empty());
  for (const Look& l : looks) {
    std::size_t want = 0;
    for (std::size_t k = 0; k < eps.size(); ++k)
      if (static_cast<std::uint64_t>(eps[k].pts & 0xfffffe00LL) <= l.t) want = k;
    EXPECT_EQ(l.idx, static_cast<int>(want)) << "target " << l.t;
    EXPECT_EQ(l.pkt, static_cast<std::uint32_t>(eps[want].spn)) << "target " << l.t;
    EXPECT_EQ(l.seq, 0u);
  }
  EXPECT_EQ(looks.front().idx, 0) << "before the first entry";
  // The clip opens I P B B in decoding order (the P shown after both B):
  // every lookup probes its first GOP as such and leaves the clip where
  // the sequence starts.
  int st = 0;
  const std::string pk = run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + c.mts +
                             " 2>&1 | grep -E '^[0-9]' | head -4", &st);
  const std::vector<long long> p4 = [&] {
    std::vector<long long> v;
    std::istringstream in(pk);
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] >= '0' && l[0] <= '9') v.push_back(std::strtoll(l.c_str(), nullptr, 10));
    return v;
  }();
  ASSERT_EQ(p4.size(), 4u) << pk;
  EXPECT_GT(p4[1], p4[2]);
  EXPECT_GT(p4[1], p4[3]);
  EXPECT_EQ(closed, std::vector<int>(looks.size(), 1));
  EXPECT_EQ(pos_after, 0);

  // I-picture tables list the entry points' packets in order.
  const std::uint32_t total = static_cast<std::uint32_t>(eps.size());
  std::vector<std::uint32_t> all;
  for (const EntryPoint& e : eps) all.push_back(static_cast<std::uint32_t>(e.spn));
  ASSERT_EQ(tables.size(), 5u);
  EXPECT_EQ(tables[0].rc, 0);
  EXPECT_EQ(tables[0].pkts, all);
  EXPECT_EQ(tables[0].end, 1u);
  EXPECT_EQ(tables[0].bound, 77u) << "a whole forward table leaves the bound";
  EXPECT_EQ(tables[1].pkts, (std::vector<std::uint32_t>{all[1], all[2]}));
  EXPECT_EQ(tables[1].end, 0u);
  EXPECT_EQ(tables[1].bound, 3u);
  EXPECT_EQ(tables[2].rc, static_cast<int>(total));
  EXPECT_EQ(tables[2].pkts, all);
  EXPECT_EQ(tables[2].end, 1u);
  EXPECT_EQ(tables[2].bound, 0u);
  EXPECT_EQ(tables[2].iidr, 1u) << "a table from the clip's end";
  EXPECT_EQ(tables[3].rc, 2);
  EXPECT_EQ(tables[3].pkts, (std::vector<std::uint32_t>{all[total - 2], all[total - 1]}));
  EXPECT_EQ(tables[3].end, 0u);
  EXPECT_EQ(tables[3].bound, total - 2);
  EXPECT_EQ(tables[4].rc, 0) << "disconti_count past the stream entries";
  EXPECT_EQ(tables[4].iidr, 1u) << "err";
  EXPECT_NE(c.console.find("disconti_count error"), std::string::npos);
  EXPECT_EQ(looks.back().idx, static_cast<int>(eps.size() - 1)) << "past 2^32";
  std::remove(c.mts.c_str());
  std::remove(c.cpi.c_str());
  std::remove(c.img.c_str());
}

// Damaged clip information: a CPI of length 0 parses with no EP map (the
// lookups leave the position as it was); a file cut inside its EP map, one
// with no STC sequence, one whose addresses point past its end and one of
// another clip type are refused with `err` and `parsed` 0; a lookup on a
// refused record leaves the position as it was.
TEST(AvchdClipRead, DamagedClipInformationIsRefusedWithoutReadingPastIt) {
  require_tools();
  struct Case {
    const char* what;
    std::uint32_t err, parsed;
    bool counted;  // the EP map's entries counted
  };
  std::vector<std::pair<std::string, fmt_movie_t>> got;
  std::vector<std::uint32_t> fine_total;
  std::vector<int> lookup;
  std::vector<std::uint32_t> pkt_after;
  Clip c = record("avchd_read_bad", isofeed::Options{}, 1280, 720, [&] {
    const std::vector<std::uint8_t> orig = card_bytes(u"D:\\00001.CPI");
    ASSERT_GT(orig.size(), 0x200u);
    const std::uint32_t seq = be32_at(orig, 8), cpi = be32_at(orig, 16);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    auto no_ep = orig;
    put_be32(no_ep, cpi, 0);
    files.push_back({"cpi length 0", no_ep});
    files.push_back({"cut in the EP map", std::vector<std::uint8_t>(orig.begin(), orig.begin() + cpi + 30)});
    auto no_stc = orig;
    no_stc[seq + 10] = 0;
    files.push_back({"no STC sequence", no_stc});
    auto far = orig;
    put_be32(far, 12, 0x7fffff00u);
    files.push_back({"ProgramInfo past the end", far});
    auto other = orig;
    other[46] = 2;
    files.push_back({"clip type 2", other});
    for (auto& [what, b] : files) {
      put_card_file(u"D:\\00002.CPI", b);
      ClipReader r(u"D:\\00002.CPI");
      fmt_avchddemux_parse_clip_info(&r.m, &r.in);
      r.m.pktcnt = 1234;
      lookup.push_back(fmt_avchddemux_pts_to_pktcnt(&r.m, r.m.intime * 2ull + 90000, &r.in));
      pkt_after.push_back(r.m.pktcnt);
      got.push_back({what, r.m});
      fine_total.push_back(r.in.ep_fine_total);
    }
  });
  ASSERT_EQ(c.res.close, 0) << tail(c.console);
  // The clip type stops ClipInfo only: the sections after it are read.
  const Case want[] = {{"cpi length 0", 0, 1, false},
                       {"cut in the EP map", 1, 0, false},
                       {"no STC sequence", 1, 0, false},
                       {"ProgramInfo past the end", 1, 0, false},
                       {"clip type 2", 1, 0, true}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].what);
    EXPECT_EQ(got[i].first, want[i].what);
    EXPECT_EQ(got[i].second.err, want[i].err);
    EXPECT_EQ(got[i].second.parsed, want[i].parsed);
    EXPECT_EQ(fine_total[i] != 0, want[i].counted);
    EXPECT_EQ(lookup[i], 0);
    EXPECT_EQ(pkt_after[i], 1234u) << "the position stays";
  }
  EXPECT_EQ(got[0].second.width, 1280u) << "the rest of a file without EP map is read";
  std::remove(c.mts.c_str());
  std::remove(c.cpi.c_str());
  std::remove(c.img.c_str());
}

// An EP map past 2^17 packets and across a 2^19-tick boundary, written into
// a recorded clip's information: one coarse entry (presentation key 3) and
// four fine entries whose 11-bit times and 17-bit packets wrap. The times
// after the wrap take key 4, the packets rise to the next 2^17 range; from
// a coarse packet below a 2^17 boundary + 0x10000 that takes a second step,
// which the console reports.
TEST(AvchdClipRead, EntryPointsPastTheFieldWrapsKeepRising) {
  require_tools();
  struct Row {
    std::uint32_t coarse_spn;
    std::vector<std::uint32_t> pkts;
    bool second_step;
  };
  const Row rows[] = {{0x1ff00, {0x1ff00, 0x1ff80, 0x20010, 0x20100}, false},
                      {0x0ff00, {0x0ff00, 0x0ff80, 0x20010, 0x20100}, true}};
  // Entry times (bits 31..9 as stored): 0x1fe000, 0x1ff000, 0x201000, 0x202000.
  const std::uint64_t targets[] = {0x1fd000, 0x1fe000, 0x1fefff, 0x1ff000, 0x201000, 0x201fff, 0x300000};
  const int want_idx[] = {0, 0, 0, 1, 2, 2, 3};
  const int want_pkt[] = {0, 0, 0, 1, 2, 2, 3};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.coarse_spn);
    std::vector<std::pair<int, std::uint32_t>> got;
    Clip c = record("avchd_read_wrap", isofeed::Options{}, 1280, 720, [&] {
      std::vector<std::uint8_t> b = card_bytes(u"D:\\00001.CPI");
      ASSERT_GT(b.size(), 0x200u);
      const std::uint32_t cpi = be32_at(b, 16);
      const std::uint32_t map = cpi + 6 + be32_at(b, cpi + 8 + 2 + 6);
      // counts: 1 coarse, 4 fine (reserved 10 bits, type 4, coarse 16, fine 18)
      const std::uint64_t w = (std::uint64_t{1} << 34) | (std::uint64_t{1} << 18) | 4;
      for (int i = 0; i < 6; ++i) b[cpi + 10 + i] = static_cast<std::uint8_t>(w >> (40 - 8 * i));
      put_be32(b, map + 4, 0u << 14 | 3);
      put_be32(b, map + 8, row.coarse_spn);
      const std::uint32_t fine_pts[] = {0x7f0, 0x7f8, 0x008, 0x010};
      for (int k = 0; k < 4; ++k)
        put_be32(b, map + 12 + 4 * k, 1u << 28 | fine_pts[k] << 17 | (row.pkts[k] & 0x1ffff));
      put_card_file(u"D:\\00002.CPI", b);
      ClipReader r(u"D:\\00002.CPI");
      r.m.p_source.ops = nullptr;  // no clip: no GOP probe
      fmt_avchddemux_parse_clip_info(&r.m, &r.in);
      ASSERT_EQ(r.m.err, 0u);
      ASSERT_EQ(r.in.ep_fine_total, 4u);
      for (std::uint64_t t : targets) {
        const int idx = fmt_avchddemux_pts_to_pktcnt(&r.m, t, &r.in);
        got.push_back({idx, r.m.pktcnt});
      }
    });
    ASSERT_EQ(got.size(), std::size(targets));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want_idx[i]) << std::hex << targets[i];
      EXPECT_EQ(got[i].second, row.pkts[want_pkt[i]]) << std::hex << targets[i];
    }
    EXPECT_EQ(c.console.find("pts cross two range so pktcnt need adjust one more") != std::string::npos,
              row.second_step);
    std::remove(c.mts.c_str());
    std::remove(c.cpi.c_str());
    std::remove(c.img.c_str());
  }
}
