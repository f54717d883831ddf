// The TS reader on the simulated board: clips the TS writer recorded on a
// FAT card image, parsed for their media information and played into the
// decoder task; the fed pictures decode to ffmpeg's pictures of the file,
// the sound and GPS samples come out as recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// board.h names the boot tags the boot options define again: first.
#include "ts_card.h"
#include "iso_play.h"
#include "mw/amp.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "test_support/python.h"

namespace {

using tscard::copy_out;
using tscard::fixture;
using tscard::record_avchd_on_card;
using tscard::record_on_card;
using tscard::Recording;
using tsup::run;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "ffmpeg", "ffprobe", "sox"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

constexpr char16_t kClip[] = u"D:\\CLIP0001.TS";
constexpr char16_t kMts[] = u"D:\\00001.MTS";

// The media information of a clip on the card, as the player asks for it.
fmt_movie_t media_info(const char16_t* name, int* rc, const mw_format_ops& reader = fmt_tsdemux) {
  fmt_movie_t m{};
  m.type = FMT_KIND_MOVIE;
  std::memcpy(m.name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
  *rc = fmt_get_media_info(&reader, &m, amp_ids.stream_fio, amp_ids.stream_fio);
  return m;
}

// ffmpeg's picture hashes of a file's video.
std::vector<std::string> file_hashes(const std::string& file) {
  const std::string es = file + ".264";
  int st = 0;
  const std::string err = run("ffmpeg -v error -y -i " + file + " -map 0:v -c copy -f h264 " + es + " 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  std::vector<std::string> h = isoplay::decoded_hashes(es);
  std::remove(es.c_str());
  return h;
}

// The fixture's frames of one stream (1 audio, 2 text) as recorded.
std::vector<std::vector<std::uint8_t>> fixture_frames(const isofeed::Fixture& fx, int stream, std::uint32_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::vector<std::uint8_t>& src = stream == 1 ? fx.audio : fx.gps;
  for (const isofeed::Line& l : fx.lines) {
    if (l.stream != stream || out.size() == n) continue;
    out.emplace_back(src.begin() + l.offset, src.begin() + l.offset + l.size);
  }
  return out;
}

// ffprobe's pictures of a file in output order: type, presentation time,
// byte position of the packet its PES starts in.
struct Pic {
  char type;
  long long pts, pos;
};
std::vector<Pic> pictures(const std::string& file) {
  int st = 0;
  const std::string out = run("ffprobe -v error -select_streams v -show_entries frame=pict_type,pts,pkt_pos -of "
                              "csv=p=0 " + file,
                              &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<Pic> pics;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    long long pts = 0, pos = 0;
    char type = 0;
    if (std::sscanf(line.c_str(), "%lld,%lld,%c", &pts, &pos, &type) == 3) pics.push_back({type, pts, pos});
  }
  return pics;
}

// The first n pictures of the fixture whose type (1 IDR, 2 I, 3 P, 4 B)
// `want` takes, as recorded without their delimiters, one after another.
std::vector<std::uint8_t> pictures_of(const isofeed::Fixture& fx, std::uint32_t n, bool (*want)(int)) {
  std::vector<std::uint8_t> out;
  std::uint32_t k = 0;
  for (const isofeed::Line& l : fx.lines) {
    if (l.stream != 0 || k++ >= n || !want(l.type)) continue;
    const std::vector<std::uint8_t> au = isofeed::long_start_codes(fx.h264.data() + l.offset, l.size);
    out.insert(out.end(), au.begin() + 6, au.end());
  }
  return out;
}

// What a fed video ring holds without the GOP headers.
std::vector<std::uint8_t> plain_of(const std::vector<std::uint8_t>& video, const std::string& tag,
                                   fedread::Read* read) {
  const std::string fed = tsup::temp_path(tag + ".fed"), plain = fed + ".plain";
  *read = fedread::run(video, fed, plain);
  std::vector<std::uint8_t> bytes = tsup::read_file(plain);
  std::remove(fed.c_str());
  std::remove(plain.c_str());
  return bytes;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

TEST(TsDemuxCard, AacWithGpsClipGivesItsInformationAndPlaysAsRecorded) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, true);
  int info_rc = -9;
  fmt_movie_t info{};
  isoplay::Played played, resumed;
  Recording rec = record_on_card("tsd_aac", fx, isofeed::Options{}, {}, [&] {
    info = media_info(kClip, &info_rc);
    isoplay::play(kClip, played, nullptr, true, nullptr, fmt_tsdemux);
    // Past 5 s, back to it, the sound from 5 s.
    isoplay::play(kClip, resumed, [&](ctx_format_t& ctx, isoplay::Played& p) {
      for (int calls = 0; calls < 100000 && p.m.vno < 200 && p.m.vdts != MAX_TIMESTAMP; ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 13, 5 * 90000, 0), 0);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 11, 0, 0), 0);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 10, 5 * 90000, 0), 0);
      for (int calls = 0; calls < 100000 && !(p.m.vdts == MAX_TIMESTAMP && p.m.adts == MAX_TIMESTAMP); ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
    }, false, nullptr, fmt_tsdemux);
  });
  ASSERT_EQ(rec.res.close, 0) << tail(rec.console);
  ASSERT_EQ(info_rc, 0) << tail(rec.console);
  // What the stream and its PMT tell.
  EXPECT_EQ(info.parsed, 1u);
  EXPECT_EQ(info.valid, 1u);
  EXPECT_EQ(info.err, 0u);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.rate, 180000u);
  EXPECT_EQ(info.scale, 6006u);
  EXPECT_EQ(info.mode, 1u);
  EXPECT_EQ(info.closed_gop, 1u);  // decoding order I P B B
  EXPECT_EQ(std::vector<std::uint32_t>({info.M, info.N, info.idr_interval, info.ar_x}),
            std::vector<std::uint32_t>({3, 15, 2, 16}));
  EXPECT_EQ(info.vcfno, rec.res.vcfno);
  EXPECT_EQ(info.limit, static_cast<std::uint32_t>(rec.res.vcfno * 3003.0 / 90));
  EXPECT_EQ(info.audio_fmt, TS_AUDIO_AAC);
  EXPECT_EQ(info.sample_rate, 48000u);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.adelta, 1920.0);
  EXPECT_EQ(info.misc_count, 1u);
  EXPECT_EQ(info.misc[0].type, 0x67707320u);  // 'gps '
  EXPECT_EQ(info.misc[0].duration, 90000u);   // one sample a second
  // Normal play to the end: every picture once, a GOP header before each
  // IDR picture, one end of sequence.
  EXPECT_EQ(played.m.vno, rec.res.vcfno);
  EXPECT_EQ(played.m.vdts, MAX_TIMESTAMP);
  EXPECT_EQ(played.m.err, 0u) << tail(rec.console);
  const std::string file = copy_out(rec.img, "CLIP0001.TS", "tsd_aac");
  fedread::Read read;
  const std::vector<std::string> fed = isoplay::fed_hashes(played.video, "tsd_aac", &read);
  EXPECT_EQ(fed, file_hashes(file));
  EXPECT_EQ(fed.size(), rec.res.vcfno);
  EXPECT_EQ(read.pictures, static_cast<int>(rec.res.vcfno)) << read.said;
  EXPECT_EQ(read.eos, 1) << read.said;
  fedread::expect_gops(read, 6006, 180000, 15, 3, 30, rec.res.vcfno);
  // The sound: one descriptor per AAC frame with the frame's raw bytes.
  ASSERT_EQ(played.audio.size(), rec.res.acfno);
  const auto aac = fixture_frames(fx, 1, rec.res.acfno);
  for (std::size_t k = 0; k < played.audio.size(); ++k) {
    EXPECT_EQ(played.audio[k].words[0], k);
    ASSERT_EQ(played.audio[k].bytes, aac[k]) << k;
  }
  // The GPS samples with their times a second apart.
  ASSERT_EQ(played.text.size(), rec.res.text_samples);
  const auto gps = fixture_frames(fx, 2, rec.res.text_samples);
  for (std::size_t k = 0; k < played.text.size(); ++k) {
    EXPECT_EQ(played.text[k].bytes, gps[k]) << k;
    EXPECT_EQ(played.text[k].words[1], 90000u * (k + 1)) << k;
  }
  // Command 10 at 5 s: the sound goes on from the frame that covers 5 s on
  // the reader's time line (the audio stamps less the first picture's
  // presentation time less a frame: 93003 - 96006 + 1920 k), frame for
  // frame to the end.
  const std::uint32_t cover = (5 * 90000 + 3003) / 1920;
  std::size_t j = 1;
  while (j < resumed.audio.size() && resumed.audio[j].words[0] == resumed.audio[j - 1].words[0] + 1) ++j;
  ASSERT_LT(j, resumed.audio.size());
  EXPECT_GT(resumed.audio[j - 1].words[0], cover);
  for (std::uint32_t k = cover; j < resumed.audio.size(); ++j, ++k) {
    ASSERT_EQ(resumed.audio[j].words[0], k);
    ASSERT_EQ(resumed.audio[j].bytes, aac[k]) << k;
  }
  EXPECT_EQ(resumed.audio.back().words[0] + 1, rec.res.acfno);
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// AC-3 and LPCM recordings, by the TS writer and by the AVCHD writer: the
// PMT's AC-3 descriptor gives rate and channels as recorded, the LPCM
// header its own; every frame fed once with
// its bytes, the pictures as ffmpeg's.
TEST(TsDemuxCard, Ac3AndLpcmClipsPlayTheirSound) {
  require_tools();
  const isofeed::Fixture& fx = fixture(4, false);
  struct Case {
    const char* tag;
    std::uint32_t fmt, frmsz, frame;
    std::string make;
    double adelta;
  };
  const std::string dir = tsup::temp_path("tsd_audio_src");
  run("mkdir -p " + dir);
  const Case cases[] = {
      {"tsd_ac3", TS_AUDIO_AC3, 1536, 768,
       "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=5 -ac 2 -c:a ac3 -b:a 192k "
       "-f ac3 " + dir + "/a.raw",
       2880.0},
      {"tsd_lpcm", TS_AUDIO_LPCM, 240, 960,
       "sox -n -r 48000 -c 2 -b 16 -e signed-integer -B -t raw " + dir + "/a.raw synth 5 sine 1000 vol 0.5", 450.0},
  };
  std::vector<std::pair<const Case*, bool>> runs;
  for (const Case& k : cases)
    for (const bool avchd : {false, true}) runs.emplace_back(&k, avchd);
  for (const auto& [kase, avchd] : runs) {
    const Case& c = *kase;
    const std::string tag = std::string(c.tag) + (avchd ? "_avchd" : "");
    SCOPED_TRACE(tag);
    int st = 0;
    const std::string said = run(c.make + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    isofeed::Options opt;
    opt.audio_fmt = c.fmt;
    opt.frmsz_a = c.frmsz;
    opt.raw_frame = c.frame;
    opt.raw_audio = tsup::read_file(dir + "/a.raw");
    int info_rc = -9;
    fmt_movie_t info{};
    isoplay::Played played;
    // The same sound through the AVCHD writer and reader.
    const mw_format_ops& reader = avchd ? fmt_avchddemux : fmt_tsdemux;
    const char16_t* name = avchd ? kMts : kClip;
    const auto after = [&] {
      info = media_info(name, &info_rc, reader);
      isoplay::play(name, played, nullptr, false, nullptr, reader);
    };
    Recording rec = avchd ? record_avchd_on_card(tag, fx, opt, after) : record_on_card(tag, fx, opt, {}, after);
    ASSERT_EQ(rec.res.close, 0) << tail(rec.console);
    ASSERT_EQ(info_rc, 0);
    EXPECT_EQ(info.parsed, 1u) << tail(rec.console);
    EXPECT_EQ(info.audio_fmt, c.fmt);
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.adelta, c.adelta);
    EXPECT_EQ(info.vcfno, rec.res.vcfno);
    ASSERT_EQ(played.audio.size(), rec.res.acfno);
    for (std::size_t k = 0; k < played.audio.size(); ++k) {
      const auto from = opt.raw_audio.begin() + static_cast<long>(k * c.frame);
      ASSERT_EQ(played.audio[k].bytes, std::vector<std::uint8_t>(from, from + c.frame)) << k;
      ASSERT_EQ(played.audio[k].words[0], k);
    }
    const std::string file = copy_out(rec.img, avchd ? "00001.MTS" : "CLIP0001.TS", tag);
    fedread::Read read;
    EXPECT_EQ(isoplay::fed_hashes(played.video, tag, &read), file_hashes(file));
    std::remove(file.c_str());
    std::remove(rec.img.c_str());
  }
  run("rm -rf " + dir);
}

// Seeks, scans and backward play through the index the reader builds while
// it plays: command 13 lands on the PES of the latest I picture at or
// before the target; forward scans feed the I and P or the IDR pictures;
// 14 and backward I play give every I picture once, newest first, each
// alone, ending with both times all ones.
TEST(TsDemuxCard, SeeksScansAndBackwardPlayFeedTheirPictures) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, false);
  std::uint32_t seek_pkt = 0, after_first = 0;
  int scan_calls = 0;
  isoplay::Played seek, back, gop_back, scan_all, scan_ip, scan_idr, pulled;
  int pulled_result = 0, pulled_calls = 0;
  constexpr std::uint64_t kTarget = 5 * 90000;
  isofeed::Options opt;
  opt.audio = false;
  Recording rec = record_on_card("tsd_seek", fx, opt, {}, [&] {
    isoplay::play(kClip, seek, [&](ctx_format_t& ctx, isoplay::Played& p) {
      // Past the target, then back to it.
      for (int calls = 0; calls < 100000 && p.m.vno < 200 && p.m.vdts != MAX_TIMESTAMP; ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 13, kTarget, 0), 0);
      seek_pkt = p.m.pktcnt;
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 11, 0, 0), 0);
      for (int calls = 0; calls < 1000 && p.m.vdts != MAX_TIMESTAMP; ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) == 0) dly_tsk(1);
    }, false, nullptr, fmt_tsdemux);
    isoplay::play(kClip, back, [&](ctx_format_t& ctx, isoplay::Played& p) {
      for (int calls = 0; calls < 100000 && p.m.vdts != MAX_TIMESTAMP; ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) == 0) dly_tsk(1);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 14, 0xffffffffu, 0), 0);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 11, 0, 0), 0);
      p.m.vdts = 0;
      for (; scan_calls < 1000 && p.m.vdts != MAX_TIMESTAMP; ++scan_calls) {
        const int r = fmt_tsdemux.process(&ctx, 0x20000 + 15, 1, 0);
        if (scan_calls == 0) after_first = static_cast<std::uint32_t>(r);
        if (r == 0 && p.m.vdts != MAX_TIMESTAMP) dly_tsk(1);
      }
      p.last = static_cast<int>(p.m.trick_state);
    }, false, nullptr, fmt_tsdemux);
    isoplay::play(kClip, gop_back, [&](ctx_format_t& ctx, isoplay::Played& p) {
      for (int calls = 0; calls < 100000 && p.m.vdts != MAX_TIMESTAMP; ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 14, 0xffffffffu, 0), 0);
      EXPECT_EQ(fmt_tsdemux.process(&ctx, 11, 0, 0), 0);
      p.m.vdts = 0;
      for (int calls = 0; calls < 1000 && p.m.vdts != MAX_TIMESTAMP; ++calls)
        if (fmt_tsdemux.process(&ctx, 0x20000 + 1, 8, 0) <= 0 && p.m.vdts != MAX_TIMESTAMP) dly_tsk(1);
      p.last = static_cast<int>(p.m.trick_state);
    }, false, nullptr, fmt_tsdemux);
    // Forward scans from the start: 1 every picture, M the I and P
    // pictures, N x the IDR interval the IDR pictures.
    for (auto [played, step] : {std::pair{&scan_all, 1u}, std::pair{&scan_ip, 3u}, std::pair{&scan_idr, 30u}})
      isoplay::play(kClip, *played, [step](ctx_format_t& ctx, isoplay::Played& p) {
        for (int calls = 0; calls < 100000 && p.m.vdts != MAX_TIMESTAMP; ++calls)
          if (fmt_tsdemux.process(&ctx, 0x10000 + step, 4, 0) <= 0) dly_tsk(1);
      }, false, nullptr, fmt_tsdemux);
    // The card pulled in play: an error, no hang.
    isoplay::play(kClip, pulled, [&](ctx_format_t& ctx, isoplay::Played& p) {
      for (int calls = 0; calls < 100000 && p.m.vno < 60; ++calls)
        if (fmt_tsdemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
      fwh::board().cards().remove();
      for (pulled_result = 0; pulled_calls < 1000 && pulled_result >= 0; ++pulled_calls) {
        pulled_result = fmt_tsdemux.process(&ctx, 5, 8, 0);
        if (pulled_result == 0) dly_tsk(1);
      }
    }, false, nullptr, fmt_tsdemux);
  });
  ASSERT_EQ(rec.res.close, 0) << tail(rec.console);
  EXPECT_LT(pulled_result, 0);
  EXPECT_LT(pulled_calls, 1000);
  EXPECT_EQ(pulled.m.err, 1u) << pulled.m.vno << " " << pulled.m.vdts << tail(rec.console);
  const std::string file = copy_out(rec.img, "CLIP0001.TS", "tsd_seek");
  {
    static constexpr std::uint8_t kEos[5] = {0, 0, 0, 1, 0x0a};
    fedread::Read read;
    std::vector<std::uint8_t> want = pictures_of(fx, rec.res.vcfno, [](int) { return true; });
    want.insert(want.end(), kEos, kEos + 5);
    EXPECT_TRUE(plain_of(scan_all.video, "tsd_all", &read) == want) << read.said;
    // The scan ends when fewer than M pictures are left.
    want = pictures_of(fx, rec.res.vcfno - 2, [](int type) { return type != 4; });
    want.insert(want.end(), kEos, kEos + 5);
    EXPECT_TRUE(plain_of(scan_ip.video, "tsd_ip", &read) == want) << read.said;
    want = pictures_of(fx, rec.res.vcfno, [](int type) { return type == 1; });
    want.insert(want.end(), kEos, kEos + 5);
    EXPECT_TRUE(plain_of(scan_idr.video, "tsd_idr", &read) == want) << read.said;
    EXPECT_EQ(read.gops.size(), (rec.res.vcfno + 29) / 30) << read.said;
  }
  const std::vector<Pic> pics = pictures(file);
  ASSERT_EQ(pics.size(), rec.res.vcfno);
  // The reader's times: the presentation times less the first picture's
  // (99009: decoding starts at 90000, three frames ahead), less a frame.
  const long long first = 99009 - 3003;
  long long want = -1, best = -1;
  for (const Pic& p : pics)
    if (p.type == 'I' && p.pts - first <= static_cast<long long>(kTarget) && p.pts > best) best = p.pts, want = p.pos;
  ASSERT_GE(want, 0);
  EXPECT_EQ(static_cast<long long>(seek_pkt) * 188, want) << tail(rec.console);
  EXPECT_EQ(seek.m.err, 0u);
  // Backward: after the forward pass, the I pictures of the recording,
  // newest first, each alone as recorded (without its delimiter) and
  // followed by an end of sequence.
  fedread::Read read;
  const std::vector<std::uint8_t> bytes = plain_of(back.video, "tsd_back", &read);
  std::vector<std::vector<std::uint8_t>> parts(1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    parts.back().push_back(bytes[i]);
    if (i >= 4 && bytes[i - 4] == 0 && bytes[i - 3] == 0 && bytes[i - 2] == 0 && bytes[i - 1] == 1 &&
        (bytes[i] & 0x1f) == 10) {
      parts.back().resize(parts.back().size() - 5);
      parts.emplace_back();
    }
  }
  if (parts.back().empty()) parts.pop_back();
  std::vector<std::vector<std::uint8_t>> is;
  std::uint32_t k = 0;
  for (const isofeed::Line& l : fx.lines) {
    if (l.stream != 0 || k++ >= rec.res.vcfno || (l.type != 1 && l.type != 2)) continue;
    const std::vector<std::uint8_t> au = isofeed::long_start_codes(fx.h264.data() + l.offset, l.size);
    is.emplace(is.begin(), au.begin() + 6, au.end());
  }
  ASSERT_EQ(parts.size(), is.size() + 1) << read.said;
  for (std::size_t i = 0; i < is.size(); ++i) EXPECT_TRUE(parts[i + 1] == is[i]) << i;
  // Backward by GOPs: each GOP whole in decoding order, newest first.
  {
    const std::vector<std::uint8_t> gb = plain_of(gop_back.video, "tsd_gop_back", &read);
    std::vector<std::vector<std::uint8_t>> segs(1);
    for (std::size_t i = 0; i < gb.size(); ++i) {
      segs.back().push_back(gb[i]);
      if (i >= 4 && gb[i - 4] == 0 && gb[i - 3] == 0 && gb[i - 2] == 0 && gb[i - 1] == 1 && (gb[i] & 0x1f) == 10) {
        segs.back().resize(segs.back().size() - 5);
        segs.emplace_back();
      }
    }
    if (segs.back().empty()) segs.pop_back();
    std::vector<std::vector<std::uint8_t>> gops;
    std::uint32_t n = 0;
    for (const isofeed::Line& l : fx.lines) {
      if (l.stream != 0 || n++ >= rec.res.vcfno) continue;
      if (l.type == 1 || l.type == 2) gops.emplace(gops.begin());
      const std::vector<std::uint8_t> au = isofeed::long_start_codes(fx.h264.data() + l.offset, l.size);
      gops.front().insert(gops.front().end(), au.begin() + 6, au.end());
    }
    ASSERT_EQ(segs.size(), gops.size() + 1) << read.said;
    for (std::size_t i = 0; i < gops.size(); ++i) EXPECT_TRUE(segs[i + 1] == gops[i]) << i;
    EXPECT_EQ(gop_back.last, 16);  // N + 1
  }
  EXPECT_EQ(after_first, 1u);
  EXPECT_EQ(static_cast<std::size_t>(scan_calls), is.size() + 1);
  EXPECT_EQ(back.last, 17);  // N + 2
  EXPECT_EQ(back.m.vdts, MAX_TIMESTAMP);
  EXPECT_EQ(back.m.adts, MAX_TIMESTAMP);
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// ---- the AVCHD reader: the same engine over 192-byte source packets, the
// clip information for the media information, seeks and backward play.

// Feeds with command `cmd` until the video ends (or `stop` holds); the last
// call's result in p.last.
void feed_until_end(const mw_format_ops& r, ctx_format_t& ctx, isoplay::Played& p, std::uint32_t cmd,
                    std::uint32_t budget, const std::function<bool()>& stop = nullptr) {
  for (int calls = 0; calls < 100000 && p.m.vdts != MAX_TIMESTAMP && !(stop && stop()); ++calls)
    if ((p.last = r.process(&ctx, cmd, budget, 0)) <= 0 && p.m.vdts != MAX_TIMESTAMP) dly_tsk(1);
}

// A fed ring cut at its end-of-sequence NALs, without them.
std::vector<std::vector<std::uint8_t>> runs_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> parts(1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    parts.back().push_back(bytes[i]);
    if (i >= 4 && bytes[i - 4] == 0 && bytes[i - 3] == 0 && bytes[i - 2] == 0 && bytes[i - 1] == 1 &&
        (bytes[i] & 0x1f) == 10) {
      parts.back().resize(parts.back().size() - 5);
      parts.emplace_back();
    }
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

// The camera's AVCHD clip: its information from the clip and its clip
// information; normal play feeds every picture (ffmpeg's hashes of the
// .MTS) and every AAC frame as recorded; a seek at 5 s lands on the PES
// of the latest I picture at or before it and the sound resumes from the
// frame covering 5 s.
TEST(AvchdPlay, AClipGivesItsInformationAndPlaysAsRecorded) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, false);
  int info_rc = -9, eos_again = -9;
  fmt_movie_t info{};
  isoplay::Played played, resumed;
  std::uint32_t seek_pkt = 0;
  constexpr std::uint64_t kTarget = 5 * 90000;
  Recording rec = record_avchd_on_card("avp_aac", fx, isofeed::Options{}, [&] {
    info = media_info(kMts, &info_rc, fmt_avchddemux);
    isoplay::play(kMts, played, [&](ctx_format_t& ctx, isoplay::Played& p) {
      for (int calls = 0; calls < 100000 && !(p.m.vdts == MAX_TIMESTAMP && p.m.adts == MAX_TIMESTAMP); ++calls)
        if (fmt_avchddemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 5, 8, 0), 0);
      p.eos = fmt_avchddemux.process(&ctx, 15, 0, 0);
      eos_again = fmt_avchddemux.process(&ctx, 15, 0, 0);
    }, false, nullptr, fmt_avchddemux);
    isoplay::play(kMts, resumed, [&](ctx_format_t& ctx, isoplay::Played& p) {
      feed_until_end(fmt_avchddemux, ctx, p, 5, 8, [&] { return p.m.vno >= 200; });
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 13, kTarget, 0), 0);
      seek_pkt = p.m.pktcnt;
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 11, 0, 0), 0);
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 10, kTarget, 0), 0);
      for (int calls = 0; calls < 100000 && !(p.m.vdts == MAX_TIMESTAMP && p.m.adts == MAX_TIMESTAMP); ++calls)
        if (fmt_avchddemux.process(&ctx, 5, 8, 0) <= 0) dly_tsk(1);
    }, false, nullptr, fmt_avchddemux);
  });
  ASSERT_EQ(rec.res.close, 0) << tail(rec.console);
  ASSERT_EQ(info_rc, 0) << tail(rec.console);
  const std::string file = copy_out(rec.img, "00001.MTS", "avp_aac");
  const std::vector<std::uint8_t> bytes = tsup::read_file(file);
  EXPECT_EQ(info.parsed, 1u);
  EXPECT_EQ(info.valid, 1u);
  EXPECT_EQ(info.err, 0u);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.rate, 180000u);
  EXPECT_EQ(info.scale, 6006u);
  EXPECT_EQ(info.mode, 1u);
  EXPECT_EQ(std::vector<std::uint32_t>({info.M, info.N, info.idr_interval}), std::vector<std::uint32_t>({3, 15, 2}));
  EXPECT_EQ(info.vcfno, rec.res.vcfno);
  EXPECT_EQ(info.limit, static_cast<std::uint32_t>(rec.res.vcfno * 3003.0 / 90));
  EXPECT_EQ(info.src_packets, bytes.size() / 192);
  EXPECT_EQ(info.audio_fmt, TS_AUDIO_AAC);
  EXPECT_EQ(info.sample_rate, 48000u);
  EXPECT_EQ(info.channels, 2u);
  // Normal play: every picture once, a GOP header before each IDR picture,
  // one end of sequence however often 15 comes.
  EXPECT_EQ(played.m.vno, rec.res.vcfno);
  EXPECT_EQ(played.m.err, 0u) << tail(rec.console);
  EXPECT_EQ(played.eos, 0);
  EXPECT_EQ(eos_again, 0);
  fedread::Read read;
  const std::vector<std::string> fed = isoplay::fed_hashes(played.video, "avp_aac", &read);
  EXPECT_EQ(fed, file_hashes(file));
  EXPECT_EQ(fed.size(), rec.res.vcfno);
  EXPECT_EQ(read.eos, 1) << read.said;
  fedread::expect_gops(read, 6006, 180000, 15, 3, 30, rec.res.vcfno);
  ASSERT_EQ(played.audio.size(), rec.res.acfno);
  const auto aac = fixture_frames(fx, 1, rec.res.acfno);
  for (std::size_t k = 0; k < played.audio.size(); ++k) {
    EXPECT_EQ(played.audio[k].words[0], k);
    ASSERT_EQ(played.audio[k].bytes, aac[k]) << k;
  }
  // The seek: the packet of the latest I picture at or before 5 s on the
  // reader's time line, which starts a frame before the first picture.
  const std::vector<Pic> pics = pictures(file);
  ASSERT_EQ(pics.size(), rec.res.vcfno);
  long long first = pics[0].pts;
  for (const Pic& p : pics) first = std::min(first, p.pts);
  first -= 3003;
  long long want = -1, best = -1;
  for (const Pic& p : pics)
    if (p.type == 'I' && p.pts - first <= static_cast<long long>(kTarget) && p.pts > best) best = p.pts, want = p.pos;
  ASSERT_GE(want, 0);
  EXPECT_EQ(static_cast<long long>(seek_pkt), want / 192) << tail(rec.console);
  // The sound from the frame covering 5 s on that time line, to the end.
  std::uint32_t cover = 0;
  {
    int st = 0;
    std::istringstream in(
        run("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 " + file, &st));
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && std::atoll(line.c_str()) - first + 1920 <= 5 * 90000) ++cover;
  }
  std::size_t j = 1;
  while (j < resumed.audio.size() && resumed.audio[j].words[0] == resumed.audio[j - 1].words[0] + 1) ++j;
  ASSERT_LT(j, resumed.audio.size());
  for (std::uint32_t k = cover; j < resumed.audio.size(); ++j, ++k) {
    ASSERT_EQ(resumed.audio[j].words[0], k) << j << " after " << resumed.audio[j - 1].words[0];
    ASSERT_EQ(resumed.audio[j].bytes, aac[k]) << k;
  }
  EXPECT_EQ(resumed.audio.back().words[0] + 1, rec.res.acfno);
  std::remove(file.c_str());
  std::remove(rec.img.c_str());
}

// Scans of an AVCHD clip: forward at steps 1, M, N and N x the IDR
// interval keep every picture, the I and P pictures, the I pictures, the
// IDR pictures, the same at one picture a feed, whose last feed ends the
// stream with its picture; backward
// play straight after the open (the clip information lists the I pictures)
// gives each I picture alone, newest first, then each GOP whole; a card
// pulled in play gives an error, no hang.
TEST(AvchdPlay, ScansBothWaysAndAPulledCard) {
  require_tools();
  const isofeed::Fixture& fx = fixture(10, false);
  isofeed::Options opt;
  opt.audio = false;
  isoplay::Played scan_all, scan_ip, scan_i, scan_idr, scan_ip1, scan_i1, back, gop_back, pulled;
  int pulled_result = 0, pulled_calls = 0;
  Recording rec = record_avchd_on_card("avp_scan", fx, opt, [&] {
    for (auto [played, step] : {std::pair{&scan_all, 1u}, std::pair{&scan_ip, 3u}, std::pair{&scan_i, 15u},
                                std::pair{&scan_idr, 30u}})
      isoplay::play(kMts, *played, [step](ctx_format_t& ctx, isoplay::Played& p) {
        feed_until_end(fmt_avchddemux, ctx, p, 0x10000 + step, 4);
      }, false, nullptr, fmt_avchddemux);
    // A picture a feed, as the player scans.
    for (auto [played, step] : {std::pair{&scan_ip1, 3u}, std::pair{&scan_i1, 15u}})
      isoplay::play(kMts, *played, [step](ctx_format_t& ctx, isoplay::Played& p) {
        feed_until_end(fmt_avchddemux, ctx, p, 0x10000 + step, 1);
      }, false, nullptr, fmt_avchddemux);
    isoplay::play(kMts, back, [&](ctx_format_t& ctx, isoplay::Played& p) {
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 14, 0xffffffffu, 0), 0);
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 11, 0, 0), 0);
      feed_until_end(fmt_avchddemux, ctx, p, 0x20000 + 15, 1);
      p.last = static_cast<int>(p.m.trick_state);
    }, false, nullptr, fmt_avchddemux);
    isoplay::play(kMts, gop_back, [&](ctx_format_t& ctx, isoplay::Played& p) {
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 14, 0xffffffffu, 0), 0);
      EXPECT_EQ(fmt_avchddemux.process(&ctx, 11, 0, 0), 0);
      feed_until_end(fmt_avchddemux, ctx, p, 0x20000 + 1, 8);
    }, false, nullptr, fmt_avchddemux);
    isoplay::play(kMts, pulled, [&](ctx_format_t& ctx, isoplay::Played& p) {
      feed_until_end(fmt_avchddemux, ctx, p, 5, 8, [&] { return p.m.vno >= 60; });
      fwh::board().cards().remove();
      for (pulled_result = 0; pulled_calls < 1000 && pulled_result >= 0; ++pulled_calls) {
        pulled_result = fmt_avchddemux.process(&ctx, 5, 8, 0);
        if (pulled_result == 0) dly_tsk(1);
      }
    }, false, nullptr, fmt_avchddemux);
  });
  ASSERT_EQ(rec.res.close, 0) << tail(rec.console);
  static constexpr std::uint8_t kEos[5] = {0, 0, 0, 1, 0x0a};
  fedread::Read read;
  std::vector<std::uint8_t> want = pictures_of(fx, rec.res.vcfno, [](int) { return true; });
  want.insert(want.end(), kEos, kEos + 5);
  EXPECT_TRUE(plain_of(scan_all.video, "avp_all", &read) == want) << read.said;
  want = pictures_of(fx, rec.res.vcfno - 2, [](int type) { return type != 4; });
  want.insert(want.end(), kEos, kEos + 5);
  EXPECT_TRUE(plain_of(scan_ip.video, "avp_ip", &read) == want) << read.said;
  want = pictures_of(fx, rec.res.vcfno, [](int type) { return type == 1 || type == 2; });
  want.insert(want.end(), kEos, kEos + 5);
  EXPECT_TRUE(plain_of(scan_i.video, "avp_i", &read) == want) << read.said;
  want = pictures_of(fx, rec.res.vcfno, [](int type) { return type == 1; });
  want.insert(want.end(), kEos, kEos + 5);
  EXPECT_TRUE(plain_of(scan_idr.video, "avp_idr", &read) == want) << read.said;
  // The feed with a scan's last picture carries the end of sequence too: a
  // feed of no picture is never handed to the decoder.
  for (const isoplay::Played* one : {&scan_ip1, &scan_i1}) EXPECT_EQ(one->last, 1);
  EXPECT_TRUE(scan_ip1.video == scan_ip.video);
  EXPECT_TRUE(scan_i1.video == scan_i.video);
  // Backward: the I pictures newest first, each alone; then whole GOPs.
  std::vector<std::vector<std::uint8_t>> is, gops;
  std::uint32_t k = 0;
  for (const isofeed::Line& l : fx.lines) {
    if (l.stream != 0 || k++ >= rec.res.vcfno) continue;
    const std::vector<std::uint8_t> au = isofeed::long_start_codes(fx.h264.data() + l.offset, l.size);
    if (l.type == 1 || l.type == 2) {
      is.emplace(is.begin(), au.begin() + 6, au.end());
      gops.emplace(gops.begin());
    }
    gops.front().insert(gops.front().end(), au.begin() + 6, au.end());
  }
  const auto parts = runs_of(plain_of(back.video, "avp_back", &read));
  ASSERT_EQ(parts.size(), is.size()) << read.said << tail(rec.console);
  for (std::size_t i = 0; i < is.size(); ++i) EXPECT_TRUE(parts[i] == is[i]) << i;
  EXPECT_EQ(back.last, 17);  // N + 2
  EXPECT_EQ(back.m.adts, MAX_TIMESTAMP);
  const auto segs = runs_of(plain_of(gop_back.video, "avp_gop_back", &read));
  ASSERT_EQ(segs.size(), gops.size()) << read.said;
  for (std::size_t i = 0; i < gops.size(); ++i) EXPECT_TRUE(segs[i] == gops[i]) << i;
  EXPECT_LT(pulled_result, 0);
  EXPECT_LT(pulled_calls, 1000);
  EXPECT_EQ(pulled.m.err, 1u);
  std::remove(rec.img.c_str());
}

void put_card_file(const char16_t* name, const std::vector<std::uint8_t>& b) {
  ff_file_t* f = ff_fopen(name, u"w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ff_fwrite(b.data(), 1, static_cast<std::uint32_t>(b.size()), f), b.size());
  EXPECT_EQ(ff_fclose(f), 0);
}

std::vector<std::uint8_t> card_file(const char16_t* name) {
  std::vector<std::uint8_t> b(1 << 20);
  ff_file_t* f = ff_fopen(name, u"r");
  if (f == nullptr) return {};
  b.resize(ff_fread(b.data(), 1, static_cast<std::uint32_t>(b.size()), f));
  ff_fclose(f);
  return b;
}

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3])
                            : 0;
}

// A clip whose clip information is missing, cut short, without sequences,
// without an EP map, or listing a packet where no picture starts, is
// refused: `err`, not parsed, nothing fed, and its instance freed so the
// intact clip then plays. The table: a second init is refused, one clip at
// a time, the extension probe.
TEST(AvchdPlay, DamagedOrMissingClipInformationIsRefused) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2, false);
  isofeed::Options opt;
  opt.audio = false;
  struct Case {
    const char* what;
    const char16_t* cpi;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const std::vector<Case> cases = {
      {"missing", u"D:\\NONE.CPI", nullptr},
      {"cut short", u"D:\\CUT.CPI", [](std::vector<std::uint8_t>& b) { b.resize(60); }},
      {"cut in its EP map", u"D:\\CUTEP.CPI", [](std::vector<std::uint8_t>& b) { b.resize(be32_at(b, 16) + 20); }},
      {"no sequence", u"D:\\NOSEQ.CPI", [](std::vector<std::uint8_t>& b) { b[be32_at(b, 8) + 10] = 0; }},
      {"no EP map", u"D:\\NOEP.CPI",
       [](std::vector<std::uint8_t>& b) {
         const std::uint32_t cpi = be32_at(b, 16);
         for (int i = 0; i < 4; ++i) b[cpi + i] = 0;
       }},
      {"an entry on no picture", u"D:\\OFF.CPI",
       [](std::vector<std::uint8_t>& b) {
         // The first fine entry's packet one further: inside the picture.
         const std::uint32_t cpi = be32_at(b, 16);
         const std::uint32_t coarse = be32_at(b, cpi + 10) >> 18 & 0x3fff;
         const std::uint32_t fine = cpi + 6 + be32_at(b, cpi + 16) + 4 + 8 * coarse;
         ASSERT_LT(fine + 3, b.size());
         b[fine + 3] = static_cast<std::uint8_t>(b[fine + 3] + 1);
       }},
  };
  struct Got {
    int process = -9;
    std::uint32_t err = 9, parsed = 9;
    std::size_t video = 99;
  };
  std::vector<Got> got(cases.size());
  int second_init = 0, second_open = 0;
  isoplay::Played good;
  Recording rec = record_avchd_on_card("avp_bad", fx, opt, [&] {
    const std::vector<std::uint8_t> cpi = card_file(u"D:\\00001.CPI");
    ASSERT_GT(cpi.size(), 100u);
    second_init = fmt_avchddemux.init();
    // The extension probe compares up to the shorter name's end.
    struct Probe {
      const char16_t* name;
      int want;
    };
    for (const Probe& p : {Probe{u"A.MTS", 0}, Probe{u"A.m2ts", 0}, Probe{u"A.Mts", 0}, Probe{u"A.M2TSX", 0},
                           Probe{u"A.M2", 0}, Probe{u"A.TS", -1}, Probe{u"A", -1}, Probe{u"A.", -1}, Probe{u"A.MP4", -1}})
      EXPECT_EQ(fmt_avchddemux.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(p.name)), p.want)
          << std::char_traits<char16_t>::length(p.name) << " " << p.want;
    EXPECT_EQ(fmt_avchddemux.func(MW_FMT_GET_KIND, 0), FMT_KIND_DEMUXER);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::uint8_t> b = cpi;
      if (cases[i].damage) {
        cases[i].damage(b);
        put_card_file(cases[i].cpi, b);
      }
      isoplay::Played p;
      std::memcpy(p.m.cor_name, cases[i].cpi, (std::char_traits<char16_t>::length(cases[i].cpi) + 1) * 2);
      isoplay::play(kMts, p, [&](ctx_format_t& ctx, isoplay::Played& pl) {
        got[i].process = fmt_avchddemux.process(&ctx, 5, 8, 0);
        got[i].err = pl.m.err, got[i].parsed = pl.m.parsed;
      }, false, nullptr, fmt_avchddemux);
      got[i].video = p.video.size();
    }
    // The intact clip plays; a second clip cannot open beside it.
    isoplay::play(kMts, good, [&](ctx_format_t& ctx, isoplay::Played& p) {
      fmt_movie_t other{};
      other.type = FMT_KIND_MOVIE;
      std::memcpy(other.name, kMts, sizeof kMts);
      other.p_source = p.m.p_source;
      ctx_format_t ctx2{FMT_KIND_MOVIE, &other, nullptr};
      second_open = fmt_avchddemux.open(&ctx2);
      feed_until_end(fmt_avchddemux, ctx, p, 5, 8);
    }, false, nullptr, fmt_avchddemux);
  });
  ASSERT_EQ(rec.res.close, 0) << tail(rec.console);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i].process, 0);
    EXPECT_EQ(got[i].err, 1u);
    EXPECT_EQ(got[i].parsed, 0u);
    EXPECT_EQ(got[i].video, 0u);
  }
  EXPECT_EQ(second_init, -1);
  EXPECT_NE(rec.console.find("VLTA avchddemux fmt was inited before"), std::string::npos);
  EXPECT_EQ(second_open, -1);
  EXPECT_NE(rec.console.find("VLTA avchddemux fmt has too many instances"), std::string::npos);
  EXPECT_EQ(good.m.vno, rec.res.vcfno) << tail(rec.console);
  EXPECT_EQ(good.m.err, 0u);
  std::remove(rec.img.c_str());
}

}  // namespace
