// The TS writer on the simulated board: a fixture fed through IAV objects
// into .TS files on FAT card images, read back by ffprobe, ffmpeg, mediainfo,
// fsck.fat and tools/ts_check.py (a reader of the packet layout with a
// decoder buffer model).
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
#include "ts_card.h"
#include "dsp/iavobj.h"
#include "mw/amp.h"
#include "mw/stream.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using tsup::run;
using tsup::temp_path;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "ffmpeg", "ffprobe", "mediainfo", "sox", "tshark"})
    tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

using tscard::card;
using tscard::copy_out;
using tscard::fixture;
using tscard::record_on_card;
using tscard::Recording;

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line.rfind("FAULT", 0) != 0) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

std::map<std::string, std::string> ts_check(const std::string& file, const std::string& args = "") {
  int st = 0;
  std::string out = run(tsup::python3() + " " + LUMORA_TS_CHECK + " " + file + " " + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return key_values(out);
}

// Lines of `ffprobe -show_entries packet=...` for one stream as numbers.
std::vector<std::vector<long long>> packets(const std::string& file, const char* stream, const char* fields) {
  int st = 0;
  std::string out = run(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries packet=" + fields +
                            " -of csv=p=0 " + file,
                        &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::vector<long long>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;  // side data of a packet
    std::vector<long long> row;
    std::istringstream l(line);
    std::string cell;
    while (std::getline(l, cell, ',')) row.push_back(cell.empty() || cell == "N/A" ? -1 : std::stoll(cell));
    rows.push_back(row);
  }
  return rows;
}

// The bytes of the first `n` video frames as the DSP put them in its ring.
std::vector<std::uint8_t> fed_video(const isofeed::Fixture& fx, std::uint32_t n) {
  std::vector<std::uint8_t> out;
  std::uint32_t k = 0;
  for (const isofeed::Line& l : fx.lines) {
    if (l.stream != 0) continue;
    if (k++ == n) break;
    auto f = isofeed::long_start_codes(fx.h264.data() + l.offset, l.size);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// What every TS recording shows: program 1 on PMT PID 256 with the PCR on
// 0x1001, the video as fed byte for byte with the DTS and PTS the writer's
// clock gives, ffmpeg without a word, mediainfo's MPEG-TS, the checker's
// packet layout and buffer model, a clean card.
void expect_ts(const Recording& rec, const isofeed::Fixture& fx, const std::string& file, const char* audio_codec,
               const char* audio_id = "0x1100") {
  int st = 0;
  std::string probe = run("ffprobe -v error -show_programs -show_streams -of json " + file + " 2>&1", &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_NE(probe.find("\"program_num\": 1,"), std::string::npos) << probe.substr(0, 1500);
  EXPECT_NE(probe.find("\"pmt_pid\": 256,"), std::string::npos);
  EXPECT_NE(probe.find("\"pcr_pid\": 4097,"), std::string::npos);
  EXPECT_NE(probe.find("\"id\": \"0x1011\""), std::string::npos);
  EXPECT_NE(probe.find("\"codec_name\": \"h264\""), std::string::npos);
  if (audio_codec) {
    EXPECT_NE(probe.find(std::string("\"id\": \"") + audio_id + "\""), std::string::npos);
    EXPECT_NE(probe.find(std::string("\"codec_name\": \"") + audio_codec + "\""), std::string::npos) << probe;
  }
  std::string count = run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                          "-of csv=p=0 " + file + " 2>&1",
                          &st);
  EXPECT_EQ(count.substr(0, count.find('\n') + 1), std::to_string(rec.res.vcfno) + "\n");
  std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  const std::string es = file + ".264";
  err = run("ffmpeg -v error -y -i " + file + " -map 0:v -c copy -f h264 " + es + " 2>&1", &st);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(tsup::read_file(es) == fed_video(fx, rec.res.vcfno)) << "the video stream is not the fed one";
  std::remove(es.c_str());
  // Decoding times go up a frame at a time from 1 s (90000: the instances
  // start with the AVCHD writer's parameters, no frames of delay, as it
  // registers first); presentation times are the stamps' distances from
  // the first picture's, M frames after its decoding time.
  auto v = packets(file, "v", "pts,dts");
  ASSERT_EQ(v.size(), rec.res.vcfno);
  std::vector<std::uint32_t> stamps;
  for (const isofeed::Line& l : fx.lines)
    if (l.stream == 0) stamps.push_back(l.pts);
  for (std::size_t k = 0; k < v.size(); ++k) {
    ASSERT_EQ(v[k].size(), 2u);
    EXPECT_EQ(v[k][1], 90000 + 3003 * static_cast<long long>(k)) << k;
    EXPECT_EQ(v[k][0], 90000 + 3 * 3003 + static_cast<long long>((stamps[k] - stamps[0]) & 0x3fffffffu)) << k;
  }
  // tshark's dissector: every PAT and PMT with a good CRC, program 1, the
  // PCR on 0x1001 and the video first; no continuity drop anywhere.
  std::string tk = run("tshark -r " + file + " -o mpeg_sect.verify_crc:TRUE -Y \"mpeg_pat || mpeg_pmt\" -T fields "
                       "-e mpeg_pat.prog_num -e mpeg_pmt.pcr_pid -e mpeg_pmt.stream.type "
                       "-e mpeg_pmt.stream.elementary_pid -e mpeg_sect.crc.status 2>/dev/null",
                       &st);
  EXPECT_EQ(st, 0);
  std::istringstream lines(tk);
  std::string line;
  int pats = 0, pmts = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Running as user", 0) == 0) continue;  // tshark's word to root
    std::vector<std::string> f;
    std::istringstream l(line);
    std::string cell;
    while (std::getline(l, cell, '\t')) f.push_back(cell);
    ASSERT_EQ(f.size(), 5u) << line;
    EXPECT_EQ(f[4], "1") << line;
    if (!f[0].empty()) {
      ++pats;
      EXPECT_EQ(f[0], "0x0000,0x0001");
    } else {
      ++pmts;
      EXPECT_EQ(f[1], "0x1001");
      EXPECT_EQ(f[3].substr(0, 6), "0x1011");
    }
  }
  EXPECT_GT(pats, 10);
  EXPECT_EQ(pmts, pats);
  std::string drops = run("tshark -r " + file + " -Y mp2t.cc.drop 2>/dev/null");
  if (drops.rfind("Running as user", 0) == 0) drops.erase(0, drops.find('\n') + 1);
  EXPECT_EQ(drops, "");
  std::string mi = run("mediainfo --Output=JSON " + file + " 2>&1", &st);
  EXPECT_NE(mi.find("\"Format\": \"MPEG-TS\""), std::string::npos) << mi.substr(0, 1500);
  EXPECT_NE(mi.find("\"Format\": \"AVC\""), std::string::npos);
  tsup::expect_fsck_clean(rec.img);
}

std::string tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

TEST(TsCard, AacWithGpsPlaysFrameForFrameWithTablesAndClockInOrder) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, true);
  isofeed::Options opt;
  Recording rec = record_on_card("ts_aac", fx, opt);
  ASSERT_EQ(rec.res.open, 0) << tail(rec.console);
  EXPECT_EQ(rec.res.end, -6) << tail(rec.console);
  EXPECT_EQ(rec.res.close, 0) << tail(rec.console);
  EXPECT_EQ(rec.res.vcfno, rec.res.fed_video);
  EXPECT_GT(rec.res.text_samples, 5u);
  const std::string file = copy_out(rec.img, "CLIP0001.TS", "ts_aac");
  expect_ts(rec, fx, file, "aac");
  // Without null packets the file leaves out the empty slots: the
  // transport buffers' timing is checked where every slot is in the file.
  auto kv = ts_check(file, "--no-tb");
  EXPECT_EQ(kv["program"], "1");
  EXPECT_EQ(kv["pmt_pid"], "0x100");
  EXPECT_EQ(kv["network_pid"], "0x1f");
  EXPECT_EQ(kv["pcr_pid"], "0x1001");
  EXPECT_EQ(kv["pcr_on"], "0x1001");
  EXPECT_EQ(kv["streams"], "0x1b:0x1011,0xf:0x1100,0xa0:0x1600");
  EXPECT_EQ(kv["pmt_section_length"], "0x44");  // 0x35 and one GPS entry
  EXPECT_EQ(kv["null_packets"], "0");
  EXPECT_EQ(kv["pid_0x1600_units"], std::to_string(rec.res.text_samples));
  EXPECT_EQ(kv["pid_0x1100_units"], std::to_string(rec.res.acfno));
  // Audio starts a frame after the video's first decoding time, 1920
  // ticks a frame.
  EXPECT_EQ(kv["pid_0x1100_first_pts"], "93003");
  auto a = packets(file, "a", "pts");
  ASSERT_EQ(a.size(), rec.res.acfno);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k][0], 93003 + 1920 * static_cast<long long>(k)) << k;
  // The sound comes back out as ADTS frames of the fixture's AAC.
  int st = 0;
  const std::string adts = file + ".aac";
  run("ffmpeg -v error -y -i " + file + " -map 0:a -c copy -f adts " + adts, &st);
  std::string ap = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " +
                       adts + " 2>&1");
  EXPECT_EQ(ap, "aac,LC,48000,2\n");
  std::vector<std::uint8_t> got = tsup::read_file(adts), want;
  std::uint32_t k = 0;
  for (const isofeed::Line& l : fx.lines) {
    if (l.stream != 1) continue;
    if (k++ == rec.res.acfno) break;
    want.insert(want.end(), fx.audio.begin() + l.offset, fx.audio.begin() + l.offset + l.size);
  }
  std::vector<std::uint8_t> raw;
  for (std::size_t p = 0; p + 7 <= got.size();) {
    const std::size_t len = (got[p + 3] & 3u) << 11 | got[p + 4] << 3 | got[p + 5] >> 5;
    ASSERT_GE(len, 7u);
    raw.insert(raw.end(), got.begin() + static_cast<long>(p) + 7, got.begin() + static_cast<long>(p + len));
    p += len;
  }
  EXPECT_TRUE(raw == want) << "the sound is not the fed AAC";
  std::remove(adts.c_str());
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// AC-3 (ffmpeg's encoder) and LPCM (sox, big-endian 16-bit, 240 samples a
// frame): their PMT entries, stream ids and time stamps.
TEST(TsCard, Ac3AndLpcmRecordingsPlay) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, false);
  struct Case {
    const char* tag;
    std::uint32_t fmt, frmsz, frame;
    std::string make;
    const char* codec;
    const char* streams;
    const char* pmt_length;
  };
  const std::string dir = temp_path("ts_audio_src");
  run("mkdir -p " + dir);
  const std::vector<Case> cases = {
      {"ts_ac3", 0x2000, 1536, 768,
       "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=11 -ac 2 -c:a ac3 -b:a 192k "
       "-f ac3 " + dir + "/a.ac3",
       "ac3", "0x1b:0x1011,0x81:0x1100", "0x43"},
      {"ts_lpcm", 0x0001, 240, 960,
       "sox -n -r 48000 -c 2 -b 16 -e signed-integer -B -t raw " + dir + "/a.pcm synth 11 sine 1000 vol 0.5",
       "pcm_bluray", "0x1b:0x1011,0x80:0x1100", "0x3f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    int st = 0;
    std::string said = run(c.make + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    isofeed::Options opt;
    opt.audio_fmt = c.fmt;
    opt.frmsz_a = c.frmsz;
    opt.raw_frame = c.frame;
    opt.raw_audio = tsup::read_file(dir + (c.fmt == 0x2000 ? "/a.ac3" : "/a.pcm"));
    Recording rec = record_on_card(c.tag, fx, opt);
    ASSERT_EQ(rec.res.open, 0) << tail(rec.console);
    EXPECT_EQ(rec.res.close, 0) << tail(rec.console);
    const std::string file = copy_out(rec.img, "CLIP0001.TS", c.tag);
    expect_ts(rec, fx, file, c.codec);
    // AC-3's buffer and leak are the writer's own for it.
    auto kv = ts_check(file, c.fmt == 0x2000 ? "--no-tb --audio-eb 18640" : "--no-tb --audio-leak 18000000 --audio-eb 536832");
    EXPECT_EQ(kv["streams"], c.streams);
    EXPECT_EQ(kv["pmt_section_length"], c.pmt_length);
    auto a = packets(file, "a", "pts,duration");
    ASSERT_GT(a.size(), 100u);
    const long long step = c.frmsz * 90000LL / 48000;
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k][0], 93003 + step * static_cast<long long>(k)) << k;
    // Sound and pictures end together, within a frame.
    const double vend = 90000 + 3003.0 * rec.res.vcfno, aend = 93003 + step * static_cast<double>(a.size());
    EXPECT_NEAR(aend, vend, 3003.0 + step);
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
}

// Video alone with null packets on: no audio entry (section length 0x30),
// every empty slot a null packet, so the file holds the packets at one
// constant rate: the PCR advances by the same period per packet.
TEST(TsCard, VideoOnlyWithNullPacketsKeepsAConstantPacketRate) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, false);
  isofeed::Options opt;
  opt.audio = false;
  opt.after_open = [](const ctx_format_t* ctx) {
    fmt_tsmux.set(const_cast<ctx_format_t*>(ctx), MW_FMT_SET_TS_NULL_PACKETS, 1);
  };
  Recording rec = record_on_card("ts_null", fx, opt);
  ASSERT_EQ(rec.res.open, 0) << tail(rec.console);
  EXPECT_EQ(rec.res.close, 0) << tail(rec.console);
  const std::string file = copy_out(rec.img, "CLIP0001.TS", "ts_null");
  expect_ts(rec, fx, file, nullptr);
  auto kv = ts_check(file);
  EXPECT_EQ(kv["streams"], "0x1b:0x1011");
  EXPECT_EQ(kv["pmt_section_length"], "0x30");
  EXPECT_NE(kv["null_packets"], "0");
  // 18 Mbit/s: 2256 ticks a packet (the period truncated).
  const long long first = std::stoll(kv["pcr_first"]), last = std::stoll(kv["pcr_last"]);
  const long long between = std::stoll(kv["pcr_last_packet"]) - std::stoll(kv["pcr_first_packet"]);
  EXPECT_GT(between, 1000);
  EXPECT_EQ(last - first, 2256LL * between);
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// A time limit of 4 s: each file ends at an IDR picture with -3 and the
// next one opens on the same movie record; the arrival clock goes on.
TEST(TsCard, TimeLimitSplitsAtAnIdrPictureAndTheClockGoesOn) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, false);
  isofeed::Options opt;
  opt.split_time = 4;
  opt.name = u"D:\\CLIP0001.TS";
  opt.split_names = {u"D:\\CLIP0002.TS", u"D:\\CLIP0003.TS"};
  Recording rec = record_on_card("ts_split", fx, opt);
  ASSERT_EQ(rec.res.open, 0) << tail(rec.console);
  EXPECT_EQ(rec.res.close, 0) << tail(rec.console);
  ASSERT_EQ(rec.res.split_files.size(), 2u);
  EXPECT_NE(rec.console.find("TS REACH LIMIT"), std::string::npos);
  long long last_pcr = -1;
  // Per stream: the last file's latest presentation time and its step.
  struct Span {
    long long last = -1, step = 0;
  } span[2];
  std::uint32_t total = 0;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "CLIP000" + std::to_string(i) + ".TS";
    const std::string file = copy_out(rec.img, name, "ts_split" + std::to_string(i));
    auto kv = ts_check(file, "--no-tb");
    const std::uint32_t frames = i < 3 ? rec.res.split_files[static_cast<std::size_t>(i - 1)].vcfno : rec.res.vcfno;
    if (i < 3) {
      // 4 s is 119 frames, a limit of seven GOPs of 15 (105); the file
      // ends at the first IDR picture from there (one every 30).
      EXPECT_EQ(frames, 120u);
    }
    total += frames;
    EXPECT_GT(std::stoll(kv["pcr_first"]), last_pcr);
    last_pcr = std::stoll(kv["pcr_last"]);
    // Pictures and sound go on where the last file's ended, within a
    // picture: a player joining the files sees no gap.
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s == 0 ? "video" : "audio");
      std::vector<long long> pts;
      for (const auto& row : packets(file, s == 0 ? "v" : "a", "pts")) pts.push_back(row.at(0));
      ASSERT_GT(pts.size(), 2u);
      const auto [lo, hi] = std::minmax_element(pts.begin(), pts.end());
      if (span[s].last >= 0) {
        EXPECT_NEAR(*lo, span[s].last + span[s].step, 3003) << "file " << i;
      }
      span[s] = {*hi, s == 0 ? 3003 : pts[1] - pts[0]};
    }
    int st = 0;
    std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
    EXPECT_EQ(err, "");
    std::string count = run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                            "-of csv=p=0 " + file + " 2>&1");
    EXPECT_EQ(count.substr(0, count.find('\n') + 1), std::to_string(frames) + "\n");
    std::remove(file.c_str());
  }
  EXPECT_EQ(total, rec.res.fed_video);
  tsup::expect_fsck_clean(rec.img);
  std::remove(rec.img.c_str());
}

// The real-time writer runs in a task of its own over a recording already
// in its rings: one packet every slot (null packets where nothing is due),
// PCR, PAT and PMT every 0.1 s, at the pace of the kernel clock; the end of
// both streams ends it (-6). A stop request ends a second run part-way,
// whole. Both files play; the checker's buffer model holds packet by
// packet.
struct RtRun {
  int open = 0, process = 1, close = 0;
  std::uint32_t vcfno = 0, fed = 0;
  std::uint32_t ms = 0;
};
RtRun g_rt_run;
ctx_format_t g_rt_ctx;
volatile int g_rt_done = 0;
void rt_task(VP_INT) {
  g_rt_run.process = fmt_rttsmux.process(&g_rt_ctx, 5, 4, 0);
  g_rt_done = 1;
}

// `live`: the producer's rings hold a second of the stream, not all of it;
// it feeds them as the writer gives frames back.
RtRun run_rt(const isofeed::Fixture& fx, bool stop_early, bool live = false) {
  RtRun out;
  if (iav_mpl_ref() == 0) {
    EXPECT_EQ(iav_mpl_init(8u << 20), 0);
  }
  isofeed::Queue q[2];
  EXPECT_TRUE(q[0].create(IAV_ROLE_VIDEO_ENC, live ? 1u << 20 : 4u << 20, live ? 32 : 512));
  EXPECT_TRUE(q[1].create(IAV_ROLE_AUDIO_ENC, 256u << 10, live ? 48 : 512));
  std::uint32_t fno[2] = {0, 0};
  std::size_t next[2] = {0, 0};
  bool eos[2] = {false, false};
  // Puts what each ring has room for, each stream in its own order (the
  // encoders fill their rings apart); true when all of it and both ends
  // are in.
  auto feed = [&] {
    for (int s = 0; s < 2; ++s) {
      q[s].sync();
      for (; next[s] < fx.lines.size(); ++next[s]) {
        const isofeed::Line& l = fx.lines[next[s]];
        if (l.stream != s) continue;
        std::vector<std::uint8_t> f = s == 0 ? isofeed::long_start_codes(fx.h264.data() + l.offset, l.size)
                                             : std::vector<std::uint8_t>(fx.audio.begin() + l.offset,
                                                                         fx.audio.begin() + l.offset + l.size);
        if (!q[s].room(static_cast<std::uint32_t>(f.size()))) break;
        EXPECT_TRUE(q[s].put(f.data(), static_cast<std::uint32_t>(f.size()), fno[s]++, l.pts,
                             s == 0 ? static_cast<std::uint32_t>(l.type) : 0));
        if (s == 0) ++out.fed;
      }
      if (next[s] == fx.lines.size() && !eos[s] && q[s].room(0))
        eos[s] = q[s].put(nullptr, IAV_SIZE_EOS, IAV_FRAME_EOS, 0, 0);
    }
    return eos[0] && eos[1];
  };
  bool all_in = feed();
  EXPECT_TRUE(all_in || live);
  static fmt_movie_t m;
  m = fmt_movie_t{};
  const mw_stream_ops* sops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_aio, reinterpret_cast<VP_INT>(&sops));
  STREAM_CONTEXT* sctx = mw_stream_ctx_get();
  m.type = FMT_KIND_MOVIE;
  std::memcpy(m.name, u"D:\\LIVE.TS", sizeof(u"D:\\LIVE.TS"));
  m.p_sink = {sops, sctx};
  m.audio_fmt = 0xff, m.channels = 2, m.sample_rate = 48000, m.frmsz_a = 1024;
  m.aobj_id = static_cast<std::uint32_t>(q[1].id), m.abits_base = q[1].base, m.abits_limit = q[1].base + q[1].len;
  m.vobj_id = static_cast<std::uint32_t>(q[0].id), m.vbits_base = q[0].base, m.vbits_limit = q[0].base + q[0].len;
  m.vcodec = 1, m.mode = 1, m.M = 3, m.N = 15, m.idr_interval = 2, m.ar_x = 16, m.ar_y = 9;
  m.width = 1280, m.height = 720, m.rate = fx.rate, m.scale = fx.scale, m.speed = 1.0, m.first_gop_short = 1;
  m.max_brate = 12000000;
  g_rt_ctx = {FMT_KIND_MOVIE, &m, nullptr};
  out.open = fmt_rttsmux.open(&g_rt_ctx);
  if (out.open != 0) return out;
  g_rt_done = 0;
  SYSTIM t0{}, t1{};
  get_tim(&t0);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, rt_task, 80, 0x4000, nullptr};
  EXPECT_GT(acre_tsk(&ct), 0);
  if (stop_early) {
    dly_tsk(1500);
    EXPECT_EQ(fmt_rttsmux_stop(&g_rt_ctx), 0);
  }
  for (int i = 0; i < 6000 && !g_rt_done; ++i) {
    if (!all_in) all_in = feed();
    dly_tsk(10);
  }
  EXPECT_TRUE(all_in) << "the writer gave back no room: " << out.fed << " pictures fed";
  get_tim(&t1);
  out.ms = t1.ltime - t0.ltime;
  out.process = g_rt_run.process;
  out.vcfno = m.vcfno;
  out.close = fmt_rttsmux.close(&g_rt_ctx);
  sops->close(sctx);
  sops->func(MW_STREAM_WAIT_FREE, 0);
  mw_stream_ctx_release(sctx);
  for (auto& x : q) x.destroy();
  return out;
}

// A boot with the card `img` in which run_rt runs.
fwh::Run boot_rt(const std::string& img, const isofeed::Fixture& fx, bool stop_early, bool live, RtRun* res) {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 600 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        *res = run_rt(fx, stop_early, live);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

// A live producer whose rings hold about a second of the stream: the
// writer gives each frame back once its last packet is out, so the
// producer goes on feeding and every picture of the 4 s reaches the file.
TEST(TsCard, RealTimeWriterGivesTheProducerItsFramesBack) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, false);
  const std::string img = card("ts_rt_live.img");
  RtRun res;
  const fwh::Run r = boot_rt(img, fx, false, true, &res);
  ASSERT_EQ(res.open, 0) << tail(r.console);
  EXPECT_EQ(res.process, -6) << tail(r.console);
  EXPECT_EQ(res.close, 0) << tail(r.console);
  EXPECT_EQ(res.vcfno, res.fed);
  EXPECT_EQ(res.fed, 120u);
  const std::string file = copy_out(img, "LIVE.TS", "ts_rt_live");
  int st = 0;
  EXPECT_EQ(run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st), "");
  std::string count = run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                          "-of csv=p=0 " + file + " 2>&1");
  EXPECT_EQ(count.substr(0, count.find('\n') + 1), std::to_string(res.fed) + "\n");
  std::remove(file.c_str());
  std::remove(img.c_str());
}

TEST(TsCard, RealTimeWriterSendsAPacketEverySlotAndStopsOnRequest) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, false);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "to the end");
    const std::string img = card("ts_rt.img");
    RtRun res;
    const fwh::Run r = boot_rt(img, fx, stop, false, &res);
    ASSERT_EQ(res.open, 0) << tail(r.console);
    EXPECT_EQ(res.process, -6) << tail(r.console);
    EXPECT_EQ(res.close, 0) << tail(r.console);
    EXPECT_NE(r.console.find("RTTS muxer closed the RTTS file D:\\LIVE.TS"), std::string::npos);
    if (stop) {
      EXPECT_LT(res.vcfno, res.fed);
      EXPECT_GT(res.vcfno, 10u);
      EXPECT_LT(res.ms, 2500u);
    } else {
      EXPECT_EQ(res.vcfno, res.fed);
      // The pace of the clock: the stream's 4 s (and its start) take as
      // long on the kernel's clock.
      EXPECT_GT(res.ms, 3900u);
    }
    const std::string file = copy_out(img, "LIVE.TS", "ts_rt");
    int st = 0;
    std::string err = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
    EXPECT_EQ(err, "");
    std::string count = run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                            "-of csv=p=0 " + file + " 2>&1");
    EXPECT_EQ(count.substr(0, count.find('\n') + 1), std::to_string(res.vcfno) + "\n");
    auto kv = ts_check(file);
    EXPECT_EQ(kv["streams"], "0x1b:0x1011,0xf:0x1100");
    EXPECT_NE(kv["null_packets"], "0");
    // 22 Mbit/s: 1845 ticks a packet, every packet a slot.
    const long long between = std::stoll(kv["pcr_last_packet"]) - std::stoll(kv["pcr_first_packet"]);
    EXPECT_EQ(std::stoll(kv["pcr_last"]) - std::stoll(kv["pcr_first"]), 1845LL * between);
    EXPECT_GE(std::stoll(kv["pat_count"]), std::stoll(kv["pcr_last"]) / 2700000);
    tsup::expect_fsck_clean(img);
    std::remove(file.c_str());
    std::remove(img.c_str());
  }
}

}  // namespace
