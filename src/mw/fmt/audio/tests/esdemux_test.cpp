// The AAC, AC-3 and MPEG audio demuxers on the file stream over the fakes'
// files: ffmpeg's streams read as ffprobe reads them, the fed blocks the
// file's frames byte for byte (a frame splitter in python finds them), and
// damaged or foreign files refused without reading past a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mw/fmt_esaudio.h"
#include "sound_demux_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using sdtest::Parsed;
using sdtest::tool;

std::string frames_script() { return std::string(LUMORA_ES_FRAMES); }

// ffmpeg's files and the python-made ADIF ones, once per build tree. Ten
// seconds each: the encoders' priming frames stay well inside 1%.
std::string tool_files(std::string* err) {
  const std::string tone = "-f lavfi -i aevalsrc='0.4*sin(2*PI*(300+200*t)*t)':d=10";
  const std::string py = tsup::python3() + " " + frames_script();
  return tsup::cached_commands(
      "esaudio-sources",
      {"ffmpeg -v error -y " + tone + ":s=48000 -ac 2 -c:a aac -b:a 128k -f adts adts48.aac",
       "ffmpeg -v error -y " + tone + ":s=22050 -ac 1 -c:a aac -b:a 48k -f adts adts22_mono.aac",
       "ffmpeg -v error -y " + tone + ":s=48000 -ac 2 -c:a ac3 -b:a 192k ac3_48.ac3",
       "ffmpeg -v error -y " + tone + ":s=44100 -ac 2 -c:a ac3 -b:a 128k ac3_44.ac3",
       "ffmpeg -v error -y " + tone + ":s=32000 -ac 1 -c:a ac3 -b:a 96k ac3_32_mono.ac3",
       "dd if=ac3_48.ac3 of=ac3_swab.ac3 conv=swab status=none",
       "ffmpeg -v error -y " + tone + ":s=44100 -ac 2 -c:a libmp3lame -b:a 128k cbr.mp3",
       "ffmpeg -v error -y " + tone + ":s=48000 -ac 2 -c:a libmp3lame -q:a 2 vbr.mp3",
       "ffmpeg -v error -y " + tone + ":s=32000 -ac 1 -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 "
           "plain.mp3",
       "ffmpeg -v error -y " + tone + ":s=22050 -ac 1 -c:a libmp3lame -b:a 32k -write_xing 0 lsf.mp3",
       "ffmpeg -v error -y " + tone + ":s=48000 -ac 2 -c:a mp2 -b:a 192k -f mp2 layer2.mp3",
       "ffmpeg -v error -y " + tone + ":s=44100 -ac 2 -c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 "
           "-t 1 rate96.mp3",
       "ffmpeg -v error -y " + tone + ":s=44100 -ac 2 -c:a libmp3lame -b:a 160k -write_xing 0 -id3v2_version 0 "
           "-t 1 rate160.mp3",
       py + " adif adts48.aac adif_cbr.aac 3 128000 0 1",
       py + " adif adts22_mono.aac adif_var.aac 7 48000 1 0"},
      {"ffmpeg", "dd", tsup::python3()}, tsup::file_digest(frames_script()), err);
}

// What the python splitter finds in a file.
struct Split {
  long first = -1, frames = 0, end = 0, rate = 0, channels = 0;
};
Split split(const char* kind, const std::string& path) {
  Split s;
  const std::string out = tool(tsup::python3() + " " + frames_script() + " split " + kind + " " + path);
  EXPECT_EQ(std::sscanf(out.c_str(), "first=%ld frames=%ld end=%ld rate=%ld channels=%ld", &s.first, &s.frames, &s.end,
                        &s.rate, &s.channels),
            5)
      << out;
  return s;
}

struct Kind {
  const mw_format_ops* fmt;
  const char16_t* name;
  const char* split;
  std::uint32_t codec;
};
const Kind kAac{&fmt_aacdemux, u"D:\\S.AAC", "aac", 0x20};
const Kind kAc3{&fmt_ac3demux, u"D:\\S.AC3", "ac3", 0x50};
const Kind kMp3{&fmt_mp3demux, u"D:\\S.MP3", "mp3", 0x30};

class EsDemux : public sdtest::SoundDemuxTest {
 protected:
  static Parsed demux(const Kind& k, const std::vector<std::uint8_t>& bytes, bool feed) {
    return SoundDemuxTest::demux(*k.fmt, k.name, bytes, feed);
  }
};

// ffmpeg's streams: rate, channels and duration as ffprobe gives them (1%),
// the first frame where the splitter finds it, and every byte from it to
// the file's end fed in order.
TEST_F(EsDemux, ToolFilesReadAsFfprobeAndFedWhole) {
  tsup::require_tool("ffprobe");
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  struct Case {
    const char* file;
    const Kind& kind;
    std::uint32_t vbr;
    std::uint32_t bitrate;  // 0: not checked
  } cases[] = {
      {"adts48.aac", kAac, 2, 0},          {"adts22_mono.aac", kAac, 2, 0},  {"ac3_48.ac3", kAc3, 0, 192000},
      {"ac3_44.ac3", kAc3, 0, 128000},     {"ac3_32_mono.ac3", kAc3, 0, 96000}, {"ac3_swab.ac3", kAc3, 0, 192000},
      {"cbr.mp3", kMp3, 0, 128},           {"vbr.mp3", kMp3, 2, 0},          {"plain.mp3", kMp3, 0, 64},
      {"lsf.mp3", kMp3, 0, 32},            {"layer2.mp3", kMp3, 0, 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    const std::vector<std::uint8_t> in = tsup::read_file(path);
    const Parsed p = demux(c.kind, in, true);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.s.valid, 1u);
    EXPECT_EQ(p.s.codec_type, c.kind.codec);
    // The swapped stream: ffprobe does not read it; its source does.
    const std::string probe_path = std::strcmp(c.file, "ac3_swab.ac3") == 0 ? dir + "/ac3_48.ac3" : path;
    const std::string probe =
        tool("ffprobe -v error -show_entries stream=sample_rate,channels:format=duration -of csv=p=0 " + probe_path);
    unsigned rate = 0, ch = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%u\n%lf", &rate, &ch, &seconds), 3) << probe;
    EXPECT_EQ(p.s.sample_rate, rate);
    EXPECT_EQ(p.s.channels, ch);
    EXPECT_NEAR(p.s.duration_ms, seconds * 1000.0, seconds * 10.0);
    if (c.vbr != 2) {
      EXPECT_EQ(p.s.vbr, c.vbr);
    }
    if (c.bitrate != 0) {
      EXPECT_EQ(p.s.bit_rate, c.bitrate);
    }
    const Split f = split(c.kind.split, path);
    EXPECT_EQ(f.end, static_cast<long>(in.size()));
    EXPECT_EQ(f.rate, static_cast<long>(rate));
    ASSERT_GE(f.first, 0);
    EXPECT_EQ(p.s.data_start, static_cast<std::uint32_t>(f.first));
    ASSERT_EQ(p.fed.size(), in.size() - static_cast<std::size_t>(f.first));
    EXPECT_TRUE(std::equal(p.fed.begin(), p.fed.end(), in.begin() + f.first));
  }
}

// The firmware's own encoders: ADTS and ADIF from the AAC encoder, AC-3
// with its words high byte first and in native order, all read as ffprobe
// reads them (the ADIF and native ones through their twins) and fed whole
// from their first frame.
TEST_F(EsDemux, OwnEncodersFilesReadAndFed) {
  tsup::require_tool("ffprobe");
  const std::string aac = LUMORA_AAC_ENCODE, codec = LUMORA_CODEC_TOOL;
  std::string err;
  const std::string dir = tsup::cached_commands(
      "esaudio-own",
      {"ffmpeg -v error -y -f lavfi -i aevalsrc='0.4*sin(2*PI*(300+200*t)*t)':d=10:s=48000 -ac 2 -c:a pcm_s16le in.wav",
       aac + " in.wav own.aac --format t", aac + " in.wav own_adif.aac --format a",
       codec + " ac3enc in.wav own.ac3", codec + " ac3enc in.wav own_native.ac3 --native"},
      {"ffmpeg", aac, codec}, "", &err);
  ASSERT_NE(dir, "") << err;
  struct Case {
    const char* file;
    const char* probed;  // the twin ffprobe reads
    const Kind& kind;
    std::uint32_t aac_kind;
  } cases[] = {{"own.aac", "own.aac", kAac, 2},
               {"own_adif.aac", "own.aac", kAac, 1},
               {"own.ac3", "own.ac3", kAc3, 0},
               {"own_native.ac3", "own.ac3", kAc3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::uint8_t> in = tsup::read_file(dir + "/" + c.file);
    ASSERT_FALSE(in.empty());
    const Parsed p = demux(c.kind, in, true);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.s.aac_kind, c.aac_kind);
    const std::string probe = tool("ffprobe -v error -show_entries stream=sample_rate,channels:format=duration -of "
                                   "csv=p=0 " + dir + "/" + c.probed);
    unsigned rate = 0, ch = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%u\n%lf", &rate, &ch, &seconds), 3) << probe;
    EXPECT_EQ(p.s.sample_rate, rate);
    if (c.aac_kind != 1) {
      EXPECT_EQ(p.s.channels, ch);
      EXPECT_NEAR(p.s.duration_ms, seconds * 1000.0, seconds * 10.0);
    }
    const long first = c.aac_kind == 1 ? 0 : split(c.kind.split, dir + "/" + c.file).first;
    ASSERT_GE(first, 0);
    EXPECT_EQ(p.s.data_start, static_cast<std::uint32_t>(first));
    ASSERT_EQ(p.fed.size(), in.size() - static_cast<std::size_t>(first));
    EXPECT_TRUE(std::equal(p.fed.begin(), p.fed.end(), in.begin() + first));
  }
}

// ADIF heads made from ISO/IEC 13818-7's layout, with and without the
// copyright id, constant and variable rate: the rate of the program config
// element, the head's bit rate, and a duration only for a constant rate.
TEST_F(EsDemux, AdifHeads) {
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  const std::vector<std::uint8_t> cbr = tsup::read_file(dir + "/adif_cbr.aac");
  Parsed p = demux(kAac, cbr, true);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.s.aac_kind, 1u);
  EXPECT_EQ(p.s.sample_rate, 48000u);
  EXPECT_EQ(p.s.bit_rate, 128000u);
  EXPECT_EQ(p.s.duration_ms, cbr.size() * 8000 / 128000);
  EXPECT_EQ(p.fed, cbr);
  EXPECT_TRUE(fake::logged("ADIF sampling rate 48000"));
  p = demux(kAac, tsup::read_file(dir + "/adif_var.aac"), false);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.s.sample_rate, 22050u);
  EXPECT_EQ(p.s.bit_rate, 48000u);
  EXPECT_EQ(p.s.duration_ms, 0xFFFFFFFFu);
}

std::vector<std::uint8_t> adts_frame(std::uint32_t sfi, std::uint32_t channels, std::uint32_t length,
                                     std::uint32_t fullness = 0x7FF) {
  std::vector<std::uint8_t> f(length < 7 ? 7 : length, 0x21);
  f[0] = 0xFF;
  f[1] = 0xF1;
  f[2] = static_cast<std::uint8_t>(1 << 6 | sfi << 2 | channels >> 2);
  f[3] = static_cast<std::uint8_t>((channels & 3) << 6 | length >> 11);
  f[4] = static_cast<std::uint8_t>(length >> 3);
  f[5] = static_cast<std::uint8_t>((length & 7) << 5 | fullness >> 6);
  f[6] = static_cast<std::uint8_t>((fullness & 0x3F) << 2);
  return f;
}

std::vector<std::uint8_t> repeat(const std::vector<std::uint8_t>& frame, std::size_t bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes + frame.size());
  while (out.size() < bytes) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// ADTS edges: a file past 4.3 MB keeps its duration (no 32-bit product),
// a reserved rate gives none, the buffer fullness gives `vbr`.
TEST_F(EsDemux, AdtsDurationsAndEdges) {
  // 5.4 MB of 372-byte frames at 48 kHz: 1024 samples a frame.
  const std::vector<std::uint8_t> big = repeat(adts_frame(3, 2, 372), 5400000);
  Parsed p = demux(kAac, big, false);
  ASSERT_EQ(p.result, 0);
  const std::uint64_t frames = big.size() / 372;
  EXPECT_NEAR(p.s.duration_ms, frames * 1024 * 1000 / 48000, 2);
  EXPECT_EQ(p.s.vbr, 1u);
  EXPECT_EQ(p.s.channels, 2u);
  p = demux(kAac, repeat(adts_frame(3, 1, 300, 0x100), 3000), false);
  EXPECT_EQ(p.s.vbr, 0u);
  EXPECT_EQ(p.s.duration_ms, 10 * 1024 * 1000 / 48000u);
  p = demux(kAac, repeat(adts_frame(13, 2, 300), 3000), false);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.s.duration_ms, 0xFFFFFFFFu);
  EXPECT_TRUE(fake::logged("Unknown sampling_frequency_index = d"));
}

std::vector<std::uint8_t> bytes_of(const std::string& path) { return tsup::read_file(path); }

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Damaged and foreign files: each refused (parsed, not valid, -1) or read
// at the right place, and ASan sees no byte read past a buffer.
TEST_F(EsDemux, DamagedAndForeignFiles) {
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  const auto ac3 = bytes_of(dir + "/ac3_48.ac3");
  const auto mp3 = bytes_of(dir + "/plain.mp3");
  const auto aac = bytes_of(dir + "/adts48.aac");
  const std::vector<std::uint8_t> text(12000, 'A');
  std::vector<std::uint8_t> asf = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  asf = cat(asf, mp3);
  std::vector<std::uint8_t> bad_code = ac3;
  bad_code[4] = static_cast<std::uint8_t>((bad_code[4] & 0xC0) | 40);
  struct Case {
    const char* what;
    const Kind& kind;
    std::vector<std::uint8_t> bytes;
    int result;
    std::uint32_t data_start;
  } cases[] = {
      {"empty aac", kAac, {}, -1, 0},
      {"aac cut to its sync", kAac, {aac.begin(), aac.begin() + 3}, -1, 0},
      {"aac of text", kAac, text, -1, 0},
      {"aac cut mid frame", kAac, {aac.begin(), aac.begin() + 100}, 0, 0},
      {"empty ac3", kAc3, {}, -1, 0},
      {"ac3 cut after its sync", kAc3, {ac3.begin(), ac3.begin() + 5}, -1, 0},
      {"ac3 of text", kAc3, text, -1, 0},
      {"ac3 at an odd offset", kAc3, cat({0}, ac3), -1, 0},
      {"ac3 behind 2 KB", kAc3, cat(std::vector<std::uint8_t>(2048, 0), ac3), 0, 2048},
      {"ac3 at the last even word of 10 KB", kAc3, cat(std::vector<std::uint8_t>(10238, 0), ac3), 0, 10238},
      {"ac3 behind 11 KB", kAc3, cat(std::vector<std::uint8_t>(11264, 0), ac3), -1, 0},
      {"ac3 frame size code 40", kAc3, bad_code, -1, 0},
      {"empty mp3", kMp3, {}, -1, 0},
      {"mp3 cut in its header", kMp3, {mp3.begin(), mp3.begin() + 3}, -1, 0},
      {"mp3 of text", kMp3, text, -1, 0},
      {"mp3 behind 4 KB", kMp3, cat(std::vector<std::uint8_t>(4096, 0), mp3), 0, 4096},
      {"mp3 behind 6 KB", kMp3, cat(std::vector<std::uint8_t>(6144, 0), mp3), -1, 0},
      {"asf", kMp3, asf, -1, 0},
      {"id3 tag cut", kMp3, {'I', 'D', '3', 4, 0, 0, 0, 0, 0x7F, 0x7F}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = demux(c.kind, c.bytes, c.result == 0);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.s.parsed, 1u);
    EXPECT_EQ(p.s.valid, c.result == 0 ? 1u : 0u);
    if (c.result != 0) continue;
    EXPECT_EQ(p.s.data_start, c.data_start);
    ASSERT_EQ(p.fed.size(), c.bytes.size() - c.data_start);
    EXPECT_TRUE(std::equal(p.fed.begin(), p.fed.end(), c.bytes.begin() + c.data_start));
  }
  EXPECT_TRUE(fake::logged("fmt_mp3demux_parse(): This is ASF header, reported invalid."));
}

// A 300 KB ID3v2 tag (and a second tag behind it) is skipped to the first
// frame; the duration counts from it; a feed from a block back starts at
// the frames, never in the tag.
TEST_F(EsDemux, Mp3BehindLargeTagsAndFeedBack) {
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  const auto mp3 = bytes_of(dir + "/plain.mp3");
  auto tag = [](std::uint32_t size) {
    std::vector<std::uint8_t> t = {'I', 'D', '3', 4, 0, 0, static_cast<std::uint8_t>(size >> 21 & 0x7F),
                                   static_cast<std::uint8_t>(size >> 14 & 0x7F), static_cast<std::uint8_t>(size >> 7 & 0x7F),
                                   static_cast<std::uint8_t>(size & 0x7F)};
    t.resize(10 + size, 0xFF);  // sync-like bytes inside the tag must not be taken for a frame
    return t;
  };
  const std::vector<std::uint8_t> file = cat(cat(tag(300 * 1024), tag(100)), mp3);
  const std::uint32_t start = 300 * 1024 + 10 + 110;
  const Parsed whole = demux(kMp3, mp3, false);
  const Parsed p = demux(kMp3, file, false);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.s.data_start, start);
  EXPECT_EQ(p.s.duration_ms, whole.s.duration_ms);
  EXPECT_EQ(p.s.sample_rate, 32000u);
  EXPECT_EQ(p.s.channels, 1u);
  run([&] {
    static fmt_sound_t s;
    ctx_format_t ctx{};
    open_demux(fmt_mp3demux, kMp3.name, file, &s, &ctx);
    ASSERT_EQ(fmt_mp3demux.process(&ctx, 1, 0, 0), 0);
    to_ring(&s, kFeedObj);
    ASSERT_EQ(fmt_mp3demux.process(&ctx, 5, 2, 0), 0);
    const auto b0 = take_block(kFeedObj), b1 = take_block(kFeedObj);
    ASSERT_EQ(fmt_mp3demux.process(&ctx, 0xC000080Du, 1, 1), 0);  // one back, one block
    const auto again = take_block(kFeedObj);
    EXPECT_EQ(b0, std::vector<std::uint8_t>(file.begin() + start, file.begin() + start + 256));
    EXPECT_EQ(b1, std::vector<std::uint8_t>(file.begin() + start + 256, file.begin() + start + 512));
    EXPECT_EQ(again, b1);
    EXPECT_EQ(fmt_mp3demux.close(&ctx), 0);
    mw_stream_ctx_release(s.p_source.handle);
  });
}

// A bit rate that changes within the first twenty frames marks `vbr`; the
// rate of the last frame read is the one reported.
TEST_F(EsDemux, Mp3RateChangeMarksVbr) {
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  const auto a = bytes_of(dir + "/rate96.mp3");
  const auto b = bytes_of(dir + "/rate160.mp3");
  // Ten frames of 96 kbit/s (313 or 314 bytes at 44.1 kHz), then 160 kbit/s.
  const Split sa = split("mp3", dir + "/rate96.mp3");
  ASSERT_GT(sa.frames, 10);
  std::size_t ten = 0;
  for (int i = 0; i < 10; ++i) ten += 144000 * 96 / 44100 + ((a[ten + 2] >> 1) & 1);
  const std::vector<std::uint8_t> mixed = cat({a.begin(), a.begin() + static_cast<long>(ten)}, b);
  Parsed p = demux(kMp3, mixed, false);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.s.vbr, 1u);
  EXPECT_EQ(p.s.bit_rate, 160u);
  p = demux(kMp3, a, false);
  EXPECT_EQ(p.s.vbr, 0u);
  EXPECT_EQ(p.s.bit_rate, 96u);
}

// The module: one instance, the texts of a second init and open, the
// extension probe, the kind, and an unknown command.
TEST_F(EsDemux, ModuleInstanceProbeAndCommands) {
  run([] {
    static fmt_sound_t s;
    ctx_format_t ctx{};
    open_demux(fmt_ac3demux, kAc3.name, std::vector<std::uint8_t>(64, 0), &s, &ctx);
    EXPECT_EQ(fmt_ac3demux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA ac3demux fmt was inited before"));
    ctx_format_t second{FMT_KIND_SOUND, &s, nullptr};
    EXPECT_EQ(fmt_ac3demux.open(&second), -1);
    EXPECT_TRUE(fake::logged("VLTA ac3demux fmt has too many instances"));
    EXPECT_EQ(fmt_ac3demux.close(&ctx), 0);
    // A name the card lacks: refused with its name, the entry held until
    // the close.
    std::memcpy(s.name, u"D:\\NONE.AC3", sizeof(u"D:\\NONE.AC3"));
    EXPECT_EQ(fmt_ac3demux.open(&ctx), -1);
    EXPECT_TRUE(fake::logged("fmt_ac3demux_open(): p_source->open(D:\\NONE.AC3) fail."));
    EXPECT_EQ(fmt_ac3demux.open(&second), -1);
    fmt_ac3demux.close(&ctx);
    std::memcpy(s.name, kAc3.name, sizeof(u"D:\\S.AC3"));
    EXPECT_EQ(fmt_ac3demux.open(&second), 0);
    EXPECT_EQ(fmt_ac3demux.set(&second, 0, 0), -1);
    EXPECT_EQ(fmt_ac3demux.get(&second, 0, 0), -1);
    EXPECT_EQ(fmt_ac3demux.close(&second), 0);
    mw_stream_ctx_release(s.p_source.handle);
  });
  struct Probe {
    const mw_format_ops* fmt;
    const char16_t* name;
    int answer;
  } probes[] = {{&fmt_aacdemux, u"A.aac", 0}, {&fmt_aacdemux, u"A.AC3", -1}, {&fmt_ac3demux, u"x.Ac3", 0},
                {&fmt_mp3demux, u"B.MP3", 0}, {&fmt_mp3demux, u"B.MP2", -1}, {&fmt_mp3demux, u"MP3", -1}};
  for (const Probe& c : probes)
    EXPECT_EQ(c.fmt->func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(c.name)), c.answer);
  for (const mw_format_ops* f : {&fmt_aacdemux, &fmt_ac3demux, &fmt_mp3demux})
    EXPECT_EQ(f->func(MW_FMT_GET_KIND, 0), 2);
  EXPECT_EQ(fmt_mp3demux.func(0xb3000119u, 0), -1);
  EXPECT_TRUE(fake::logged("MP3DEMUX fmt_mp3demux_func() no such command 0xb3000119"));
}

}  // namespace
