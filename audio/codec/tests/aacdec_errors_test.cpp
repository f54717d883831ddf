// The decoder on python3 fixtures written from the AAC syntax: the error
// code of each refused construct, concealment by transport, the ADTS CRC,
// sync searches over garbage and short input, ADIF and LATM configurations
// the decoder cannot take, and a bounded fuzz run of mutated frames.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "aacdec_sbr_if.h"
#include "aacdec_test_util.h"
#include "codec/aac_dec.h"
#include "test_support/campaign.h"

namespace {

using aacdtest::decode_module;
using aacdtest::DecodeRun;
using aacdtest::read_file;

DecodeRun raw48() {
  DecodeRun r;
  r.transport = 0;
  r.rate = 48000;
  return r;
}

DecodeRun transport(std::uint32_t t) {
  DecodeRun r;
  r.transport = t;
  return r;
}

struct RawCase {
  const char* fixture;
  std::uint32_t error;
};

// Raw access units report the code and produce nothing for the call.
TEST(AacdecErrors, RawFramesReportTheirCode) {
  const std::string dir = aacdtest::fixture_dir();
  ASSERT_FALSE(dir.empty());
  const RawCase cases[] = {
      {"silent_mono", 0},
      {"silent_stereo", 0},
      {"escape_ok", 0},
      {"pce_stereo", 0},
      {"predictor", AACDEC_PREDICTION},
      {"cce", AACDEC_CCE},
      {"gain_control", AACDEC_GAIN_CONTROL},
      {"codebook12", AACDEC_INVALID_CODE_BOOK},
      {"tns_range", AACDEC_TNS_RANGE_ERROR},
      {"sce_then_cpe", AACDEC_UNSUPPORTED_FORMAT},
      {"three_sce", AACDEC_UNSUPPORTED_FORMAT},
      // Bounds the syntax does not stop: max_sfb above the band count, a
      // section past max_sfb, pulses past the band table or line 1023, an
      // escape prefix of nine ones.
      {"max_sfb", AACDEC_DECODE_FRAME_ERROR},
      {"section_past", AACDEC_DECODE_FRAME_ERROR},
      {"pulse_table", AACDEC_DECODE_FRAME_ERROR},
      {"pulse_line", AACDEC_DECODE_FRAME_ERROR},
      {"escape_ones", AACDEC_DECODE_FRAME_ERROR},
      // A PCE over two channels, and one whose front list counts 15: read,
      // rejected, the access unit bad.
      {"pce_three", AACDEC_DECODE_FRAME_ERROR},
      {"pce_long_list", AACDEC_DECODE_FRAME_ERROR},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto unit = read_file(dir + "fx/" + c.fixture + ".au");
    ASSERT_FALSE(unit.empty());
    DecodeRun run = raw48();
    run.lengths = {static_cast<std::uint32_t>(unit.size())};
    const auto d = decode_module(unit, run);
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].error, c.error);
    EXPECT_EQ(d.calls[0].ready, c.error == 0 ? 1u : 0u);
    EXPECT_EQ(d.calls[0].errors, c.error == 0 ? 0 : 1);
    EXPECT_FALSE(d.overrun);
  }
}

// A raw stream's rate must be one of the twelve: no 96 kHz tables for others.
TEST(AacdecErrors, RawRateOutsideTheTwelveIsRefusedEachFrame) {
  const auto unit = read_file(aacdtest::fixture_dir() + "fx/silent_mono.au");
  for (const std::uint32_t rate : {0u, 7350u, 44101u, 96001u}) {
    SCOPED_TRACE(rate);
    DecodeRun run = raw48();
    run.rate = rate;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
      stream.insert(stream.end(), unit.begin(), unit.end());
      run.lengths.push_back(static_cast<std::uint32_t>(unit.size()));
    }
    const auto d = decode_module(stream, run);
    ASSERT_EQ(d.calls.size(), 3u);
    for (const auto& c : d.calls) {
      EXPECT_EQ(c.error, AACDEC_UNSUPPORTED_FORMAT);
      EXPECT_EQ(c.ready, 0u);
    }
  }
}

TEST(AacdecErrors, ChannelPairAfterSingleChannelIsConcealedInAdts) {
  const auto d = decode_module(read_file(aacdtest::fixture_dir() + "fx/sce_then_cpe.aac"), transport(2));
  ASSERT_GE(d.calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.calls[i].error, 0u);
    EXPECT_EQ(d.calls[i].ready, 1u);
    EXPECT_EQ(d.calls[i].samples, 1024u);
  }
  EXPECT_EQ(d.calls[0].errors, 0);
  EXPECT_EQ(d.calls[1].errors, 1);
  EXPECT_EQ(d.calls[2].errors, 1);
}

TEST(AacdecErrors, AdifRefusesPairAfterSingleAndRatesPastTheTable) {
  const std::string dir = aacdtest::fixture_dir();
  auto d = decode_module(read_file(dir + "fx/adif_silent.adif"), transport(1));
  ASSERT_GE(d.calls.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.calls[i].error, 0u);
  EXPECT_EQ(d.calls[0].version, 1u);
  d = decode_module(read_file(dir + "fx/adif_sce_cpe.adif"), transport(1));
  ASSERT_GE(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].ready, 1u);
  EXPECT_EQ(d.calls[1].error, AACDEC_UNSUPPORTED_FORMAT);
  EXPECT_EQ(d.calls[1].ready, 0u);
  // Sampling index 13: refused before any element.
  d = decode_module(read_file(dir + "fx/adif_sfi13.adif"), transport(1));
  ASSERT_FALSE(d.calls.empty());
  EXPECT_EQ(d.calls[0].error, AACDEC_UNSUPPORTED_FORMAT);
  EXPECT_EQ(d.calls[0].ready, 0u);
}

// LATM configurations the decoder cannot take (audioMuxVersion 1, sampling
// index 13, 960-sample frames, nine programs) conceal with one muted frame of at most 1024
// words each, never more.
TEST(AacdecErrors, UnusableLatmConfigurationsMuteOneFrameEach) {
  const std::string dir = aacdtest::fixture_dir();
  for (const char* name : {"latm_version1", "latm_sfi13", "latm_960", "latm_programs9"}) {
    SCOPED_TRACE(name);
    const auto d = decode_module(read_file(dir + "fx/" + name + ".latm"), transport(3));
    EXPECT_FALSE(d.overrun);
    int muted = 0;
    for (const auto& c : d.calls) {
      if (c.ready == 0) continue;
      ++muted;
      EXPECT_EQ(c.error, 0u);
      EXPECT_LE(c.samples, 1024u);
      EXPECT_EQ(c.errors, muted);
    }
    EXPECT_GE(muted, 2);
    for (const std::int16_t s : d.pcm) ASSERT_EQ(s, 0);
  }
}

// otherDataLenBits of six escaped bytes: held to the 32-bit range, skipped
// modulo the buffer, every frame still output.
TEST(AacdecErrors, HugeOtherDataLengthIsHeldInRange) {
  const auto d = decode_module(read_file(aacdtest::fixture_dir() + "fx/latm_other_huge.latm"), transport(3));
  EXPECT_FALSE(d.overrun);
  ASSERT_FALSE(d.calls.empty());
  EXPECT_EQ(d.calls[0].ready, 1u);
}

// Frames reusing the configuration decode once one has been parsed since
// init; before it they are skipped.
TEST(AacdecErrors, LoasFramesReuseTheLastConfiguration) {
  const auto d = decode_module(read_file(aacdtest::fixture_dir() + "fx/latm_same_first.latm"), transport(3));
  int frames = 0;
  for (const auto& c : d.calls) frames += c.ready != 0 ? 1 : 0;
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(d.calls.back().errors, 0);
}

// Frames of a LOAS stream: the offset of each and whether it carries its
// configuration (useSameStreamMux 0).
struct LoasFrame {
  std::size_t at, size;
  bool config;
};
std::vector<LoasFrame> loas_frames(const std::vector<std::uint8_t>& s) {
  std::vector<LoasFrame> f;
  for (std::size_t at = 0; at + 4 <= s.size() && s[at] == 0x56 && (s[at + 1] & 0xE0) == 0xE0;) {
    const std::size_t size = 3 + ((static_cast<std::size_t>(s[at + 1] & 0x1F) << 8) | s[at + 2]);
    f.push_back({at, size, (s[at + 3] & 0x80) == 0});
    at += size;
  }
  return f;
}

// A stream joined between two configurations: the frames before the next
// configuration are passed over a call each, and every frame from it on
// decodes as the stream cut at that configuration does. Garbage longer than
// the decoder's 2048-byte buffer before the first frame is passed over a
// buffer at a time. No call takes more than its buffer.
TEST(AacdecErrors, LoasJoinedBetweenConfigurationsDecodesFromTheNextOne) {
  const auto loas = aacdtest::ffmpeg_stream(
      "loas-joined", "ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=2' -ac 2 -c:a "
                     "aac -b:a 128k -f latm out",
      "loas");
  ASSERT_TRUE(loas.error.empty()) << loas.error;
  const std::vector<LoasFrame> f = loas_frames(loas.stream);
  ASSERT_GT(f.size(), 60u);
  ASSERT_EQ(f.back().at + f.back().size, loas.stream.size());
  std::size_t second = 1;  // the second configuration, and the one after it
  while (second < f.size() && !f[second].config) ++second;
  std::size_t third = second + 1;
  while (third < f.size() && !f[third].config) ++third;
  ASSERT_LT(third, f.size());
  const auto from = [&](std::size_t frame) {
    return std::vector<std::uint8_t>(loas.stream.begin() + static_cast<std::ptrdiff_t>(f[frame].at), loas.stream.end());
  };
  std::mt19937 rng(7);
  std::vector<std::uint8_t> garbage(5000);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(rng() & 0x55);  // never a sync word's first byte
  std::vector<std::uint8_t> after_garbage = garbage;
  after_garbage.insert(after_garbage.end(), loas.stream.begin(), loas.stream.end());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream, same_as;
    std::size_t skipped_frames;  // frames passed over before the decode starts
  };
  const Case cases[] = {{"one frame after a configuration", from(second + 1), from(third), third - second - 1},
                        {"garbage before the first frame", after_garbage, loas.stream, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto d = decode_module(k.stream, transport(3));
    const auto want = decode_module(k.same_as, transport(3));
    EXPECT_FALSE(d.overrun);
    std::size_t consumed = 0;
    int frames = 0;
    for (const auto& c : d.calls) {
      EXPECT_LE(c.consumed, 2048u);
      consumed += c.consumed;
      frames += c.ready != 0 ? 1 : 0;
    }
    EXPECT_LE(consumed, k.stream.size());
    int wanted = 0;
    for (const auto& c : want.calls) wanted += c.ready != 0 ? 1 : 0;
    EXPECT_GE(wanted, static_cast<int>(f.size()) - static_cast<int>(third) - 1);
    EXPECT_EQ(frames, wanted);
    EXPECT_EQ(d.pcm, want.pcm);
    EXPECT_EQ(d.calls.back().errors, want.calls.back().errors);
  }
}

TEST(AacdecErrors, GarbageBeforeTheFirstSyncIsSkipped) {
  const auto d = decode_module(read_file(aacdtest::fixture_dir() + "fx/garbage.aac"), transport(2));
  int frames = 0;
  for (const auto& c : d.calls) frames += c.ready != 0 ? 1 : 0;
  EXPECT_EQ(frames, 4);
  EXPECT_EQ(d.calls[0].consumed, 300u + 11u);
  EXPECT_EQ(d.calls[0].errors, 0);
}

TEST(AacdecErrors, InputEndingBeforeAHeaderReportsASyncError) {
  const auto stream = read_file(aacdtest::fixture_dir() + "fx/garbage.aac");
  for (const std::size_t n : {1u, 2u, 3u, 20u, 299u}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
    const auto d = decode_module(part, transport(2));
    ASSERT_FALSE(d.calls.empty());
    EXPECT_TRUE(d.calls[0].error == AACDEC_ADTS_SYNCWORD_ERROR || d.calls[0].error == AACDEC_ADTS_SYNC_ERROR);
    EXPECT_EQ(d.calls[0].ready, 0u);
    EXPECT_TRUE(d.pcm.empty());
  }
}

TEST(AacdecErrors, CrcProtectedMonoDecodesAndAFlippedBitMutesItsFrame) {
  const std::string dir = aacdtest::fixture_dir();
  const auto plain = decode_module(read_file(dir + "mono.aac"), transport(2));
  const auto crc = decode_module(read_file(dir + "fx/crc.aac"), transport(2));
  ASSERT_FALSE(plain.pcm.empty());
  EXPECT_EQ(crc.pcm, plain.pcm);
  EXPECT_EQ(crc.calls.back().errors, 0);
  const auto flip = decode_module(read_file(dir + "fx/crc_flip.aac"), transport(2));
  const auto silent = decode_module(read_file(dir + "fx/crc_silent5.aac"), transport(2));
  ASSERT_GT(flip.frames.size(), 6u);
  EXPECT_EQ(flip.calls[5].error, 0u);
  EXPECT_EQ(flip.calls[5].ready, 1u);
  EXPECT_EQ(flip.calls[4].errors, 0);
  EXPECT_EQ(flip.calls[5].errors, 1);
  // Muted: the previous frame's tail alone, as a frame coding nothing gives.
  EXPECT_EQ(flip.frames[5], silent.frames[5]);
  EXPECT_EQ(flip.frames[4], plain.frames[4]);
}

// Header, four data stream elements, then the SCE: its region would be the
// sixth. The access unit is bad; the frames around it are clean.
TEST(AacdecErrors, CrcRegionThatCannotStartMakesTheUnitBad) {
  const auto d = decode_module(read_file(aacdtest::fixture_dir() + "fx/crc_six.aac"), transport(2));
  ASSERT_EQ(d.calls.size(), 3u);
  EXPECT_EQ(d.calls[0].errors, 0);
  EXPECT_EQ(d.calls[1].errors, 1);
  EXPECT_EQ(d.calls[2].errors, 1);
  for (const auto& c : d.calls) EXPECT_EQ(c.ready, 1u);
}

// Mutated frames of every transport: no call writes past its frame and no
// call consumes nothing without an error.
TEST(AacdecErrors, FuzzedFramesStayInBounds) {
  const std::string dir = aacdtest::fixture_dir();
  const auto loas = aacdtest::ffmpeg_stream(
      "fuzz-loas", "ffmpeg -nostdin -v error -f lavfi -i 'anoisesrc=sample_rate=44100:duration=0.3:seed=5' -ac 2 -c:a "
                   "aac -b:a 96k -f latm out",
      "loas");
  ASSERT_TRUE(loas.error.empty()) << loas.error;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> seeds = {
      {read_file(dir + "mono.aac"), 2},        {read_file(dir + "fx/crc.aac"), 2},
      {read_file(dir + "fx/adif_silent.adif"), 1}, {loas.stream, 3},
      {read_file(dir + "fx/escape_ok.au"), 0}};
  const int runs = tsup::campaign_runs(40, 2000);
  std::mt19937 rng(91);
  for (int r = 0; r < runs; ++r) {
    auto [stream, t] = seeds[static_cast<std::size_t>(r) % seeds.size()];
    ASSERT_FALSE(stream.empty());
    const int flips = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < flips; ++i) stream[rng() % stream.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    DecodeRun run = transport(t);
    run.rate = 48000;
    run.work_fill = static_cast<std::uint8_t>(rng());
    const auto d = decode_module(stream, run);
    ASSERT_FALSE(d.overrun) << "run " << r;
    for (const auto& c : d.calls) {
      if (c.ready != 0) {
        ASSERT_LE(c.samples, 2048u) << "run " << r;
      }
      if (c.consumed == 0) {
        ASSERT_NE(c.error, 0u) << "run " << r;
      }
    }
  }
}

TEST(AacdecErrors, ErrorNamesIndexByCode) {
  EXPECT_STREQ(aacdec_error_name(0), "AAC_DEC_OK");
  EXPECT_STREQ(aacdec_error_name(0x1000), "AAC_DEC_ADTS_SYNC_ERROR");
  EXPECT_STREQ(aacdec_error_name(0x1009), "AAC_DEC_UNSUPPORTED_WINOW_SHAPE");
  EXPECT_STREQ(aacdec_error_name(0x1012), "AAC_DEC_TNS_RANGE_ERROR");
  EXPECT_STREQ(aacdec_error_name(0x1013), "");
  EXPECT_STREQ(aacdec_error_name(0x0FFF), "");
  EXPECT_EQ(sizeof aacdec_error_names, 20u * 64u);
}

}  // namespace

namespace {

// A stand-in SBR stage: it records its calls, writes a mark into the time
// buffer's SBR output and, as PS would, dirties channel 1's overlap.
struct FakeSbr {
  int opens = 0, frames = 0;
  std::int32_t last_mono_core = -1, last_payloads = -1;
  int handle = 0;
};
FakeSbr g_fake;

void* fake_open(std::int32_t, std::int32_t, std::int8_t, std::int32_t mono_core) {
  ++g_fake.opens;
  g_fake.last_mono_core = mono_core;
  return &g_fake.handle;
}

int fake_frame(void*, const sbrdec_payload_list_t* list, std::int32_t* time_buf, std::int32_t*, std::int8_t,
               std::int32_t, int) {
  ++g_fake.frames;
  g_fake.last_payloads = static_cast<std::int32_t>(list->count);
  for (int i = 0; i < 4096; ++i) time_buf[i] = 0x12340000;
  for (int i = 0; i < 512; ++i) aacdec_ifc.overlap[512 + i] = 0x40000000;
  return 0;
}

// Mono with SBR payloads, then a stereo frame, then mono again: the stage
// stays open through the changes (one open, a frame call each) and every
// frame comes out at the SBR rate with the core's channel count.
TEST(AacdecSbrSeam, CoreChannelChangeKeepsTheStage) {
  const std::string dir = aacdtest::fixture_dir();
  const auto mono = read_file(dir + "fx/sbr_mono.au");
  const auto stereo = read_file(dir + "fx/sbr_stereo.au");
  ASSERT_FALSE(mono.empty());
  std::vector<std::uint8_t> stream;
  DecodeRun run = raw48();
  for (const auto* u : {&mono, &mono, &stereo, &mono}) {
    stream.insert(stream.end(), u->begin(), u->end());
    run.lengths.push_back(static_cast<std::uint32_t>(u->size()));
  }
  g_fake = {};
  run.before_init = [] { aacdec_sbr_ops = {fake_open, fake_frame}; };
  const auto d = decode_module(stream, run);
  ASSERT_EQ(d.calls.size(), 4u);
  EXPECT_EQ(g_fake.opens, 1);
  EXPECT_EQ(g_fake.frames, 4);
  EXPECT_EQ(g_fake.last_mono_core, 1) << "opened for the first frame's mono core";
  EXPECT_EQ(g_fake.last_payloads, 1);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.calls[i].error, 0u) << i;
    EXPECT_EQ(d.calls[i].kind, 1u) << i;
    EXPECT_EQ(d.calls[i].samples, 2048u) << i;
    EXPECT_EQ(d.calls[i].rate, 96000u) << i;
    EXPECT_EQ(d.calls[i].channels, i == 2 ? 2u : 1u) << i;
  }
  EXPECT_EQ(d.calls[3].kind, 1u);
  aacdec_reset_static();
}

}  // namespace
