/*
 * Runs the AAC core on synthetic PCM and checks its open, its re-open and the frames it writes.
 * The tests lay a core over plain byte vectors, feed it interleaved blocks of 1024 samples per
 * channel and compare its internal state, header fields or whole streams with numbers worked out
 * by hand; one test drives the encoder through its module interface instead. Decoding by ffmpeg
 * closes the loop where the stream itself matters. A core must be opened with success before a
 * frame is encoded, and its state carries over from frame to frame, so loops that continue a run
 * must also continue the frame number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_core_state.h"
#include "aacenc_instance.h"
#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "codec_log_util.h"

namespace {

// A core opened over its own blocks.
struct Core {
  // The members' initialisers run first, in the order they are declared, so the blocks already
  // have their full size when the body paints them with the caller's byte and opens the core over
  // them.
  explicit Core(const aacenc_core_cfg_t& c, std::uint8_t fill = 0xA5) : cfg(c) {
    for (auto* block : {&arena, &scratch_a, &scratch_b}) std::fill(block->begin(), block->end(), fill);
    // The open receives the addresses of these cursors; the vectors stay the owners of the memory
    // and have to live as long as the core is used.
    std::uint8_t* a = arena.data();
    std::uint8_t* sa = scratch_a.data();
    std::uint8_t* sb = scratch_b.data();
    rc = aacenc_core_open(&core, &cfg, &a, &sa, &sb);
  }
  aacenc_core_cfg_t cfg;
  std::vector<std::uint8_t> arena = std::vector<std::uint8_t>(kAacencInstanceBytes, 0xA5);
  std::vector<std::uint8_t> scratch_a = std::vector<std::uint8_t>(kAacencScratchABytes, 0xA5);
  std::vector<std::uint8_t> scratch_b = std::vector<std::uint8_t>(kAacencScratchBBytes, 0xA5);
  // A marker that is neither null nor a real core: after a refused open, a null here proves that
  // the open itself wrote it.
  aac_core_t* core = reinterpret_cast<aac_core_t*>(1);
  // The open answers 0 or 1 in these tests, so -1 cannot pass for a result.
  int rc = -1;
};

// Starts from the core's defaults and sets both channel counts alike. A bandwidth of 0 leaves the
// choice to the open; ADTS framing, CRC and ancillary data stay at their defaults until a test
// changes them.
aacenc_core_cfg_t cfg_of(std::int32_t rate, std::int32_t channels, std::int32_t bit_rate, std::int32_t bandwidth) {
  aacenc_core_cfg_t c;
  aacenc_core_cfg_defaults(&c);
  c.sample_rate = rate;
  c.channels = channels;
  c.core_channels = channels;
  c.bit_rate = bit_rate;
  c.bandwidth = bandwidth;
  c.use_tns = 1;
  c.quant_effort = 1;
  return c;
}

TEST(AacCoreOpen, BudgetsBandwidthAndStagesOfTheOpen) {
  {
    // The cost tables are global and an earlier open in the same process may have filled them.
    // Clearing them first makes the checks further down prove that this open does it.
    std::fill(std::begin(aacenc_sect_bits_long), std::end(aacenc_sect_bits_long), 0);
    std::fill(std::begin(aacenc_sect_bits_short), std::end(aacenc_sect_bits_short), 0);
    Core k(cfg_of(48000, 2, 128000, 15300));
    ASSERT_EQ(0, k.rc);
    const aac_core_t& c = *k.core;
    // 128000 * 1024 / 48000 is 2730.67, cut to 2730. The ceiling is 6144 bits for each of the two
    // channels, and the reservoir is what lies between the two: 9558.
    EXPECT_EQ(2730, c.qc.frame.frame_bits);
    EXPECT_EQ(12288, c.qc.frame.max_frame_bits);
    EXPECT_EQ(12288 - 2730, c.qc.frame.bit_reservoir_total);
    EXPECT_EQ(3, c.qc.frame.static_header_bits);
    EXPECT_EQ(48000, c.qc.frame.remainder_acc);
    // 540000 * 2 / 2730 = 395.6, cut to 395; the re-open test below checks the same quotient for
    // 2048 bits.
    EXPECT_EQ(395, c.qc.max_bit_factor);
    ASSERT_EQ(1, c.list.element_count);
    EXPECT_EQ(AACENC_ID_CPE, c.list.element[0].type);
    // The element rate is per channel: 128000 over the two channels of the pair.
    EXPECT_EQ(64000, c.qc.budget[0].element_rate);
    // The element's reservoir starts full, with 9558 brought down to whole bytes: 1194 * 8 = 9552.
    // The total kept for the frame is not rounded, as the last check of this block shows.
    EXPECT_EQ(9552, c.qc.budget[0].reservoir_fill);
    EXPECT_EQ(9552, c.qc.budget[0].reservoir_size);
    // The window lies 20 % to either side of the base, in integer arithmetic: 5222 and 7833.
    EXPECT_EQ(6528 * 80 / 100, c.qc.thr.element[0].pe_low) << "PE base 6528";
    EXPECT_EQ(6528 * 120 / 100, c.qc.thr.element[0].pe_high);
    EXPECT_EQ(0, c.width[0].enabled) << "64000 per channel: no stereo pre-processing";
    // A section costs 4 bits for its codebook plus its length in 5-bit steps for long blocks. A
    // length of 31 is the escape value and needs a second step, hence 9 bits at 30 and 14 at 31.
    EXPECT_EQ(9, aacenc_sect_bits_long[30]) << "the open fills the section cost tables";
    EXPECT_EQ(14, aacenc_sect_bits_long[31]);
    // Short blocks use 3-bit steps with 7 as the escape: 15 = 7 + 7 + 1 takes three steps, 4 + 9 =
    // 13 bits.
    EXPECT_EQ(13, aacenc_sect_bits_short[15]);
    EXPECT_EQ(1, c.qc.adif_written);
    EXPECT_EQ(2, aacenc_core_channels(k.core));
    EXPECT_EQ(12288 - 2730, aacenc_core_reservoir_fill(k.core));
  }
  {
    Core k(cfg_of(24000, 2, 48000, 15300));
    ASSERT_EQ(0, k.rc);
    EXPECT_EQ(1, k.core->width[0].enabled) << "24000 per channel at 24 kHz";
  }
  {
    Core k(cfg_of(8000, 1, 8000, 15300));
    ASSERT_EQ(0, k.rc);
    // The request for 15300 Hz lies far above the 4000 Hz that a rate of 8000 can carry; the open
    // lowers it to fit the bit rate.
    EXPECT_NEAR(3440, k.core->cfg.bandwidth, 20);
  }
  {
    Core k(cfg_of(48000, 2, 80000, 0));
    ASSERT_EQ(0, k.rc);
    // With 0 requested, the open picks the bandwidth from the rates and the channel count.
    EXPECT_EQ(15500, k.core->cfg.bandwidth);
  }
  {
    aacenc_core_cfg_t c = cfg_of(48000, 2, 128000, 15300);
    c.anc_enable = 1;
    Core k(c);
    ASSERT_EQ(0, k.rc);
    EXPECT_EQ(12800, k.core->dse.rate);
    // 12800 * 1024 / 48000 gives 273 bits a frame; masking the low three bits leaves 272, which is
    // 34 whole bytes.
    EXPECT_EQ((12800 * 1024 / 48000) & ~7, k.core->dse.max_data_bits);
    // The data element comes after the channel pair, so the pair keeps index 0.
    ASSERT_EQ(2, k.core->list.element_count);
    EXPECT_EQ(AACENC_ID_DSE, k.core->list.element[1].type);
  }
}

TEST(AacCoreOpen, RefusedConfigurationsClearTheCorePointer) {
  struct Case {
    const char* what;
    aacenc_core_cfg_t cfg;
    int want;
  };
  // Takes the configuration by value, so each row alters a copy and base stays as it is for the
  // next one.
  auto with = [](aacenc_core_cfg_t c, auto f) {
    f(c);
    return c;
  };
  const aacenc_core_cfg_t base = cfg_of(48000, 2, 128000, 15300);
  // Several rows sit just past a limit: 15998 / 2 = 7999 per channel, 42200 * 1024 / 8000 = 5401
  // bits against 5400, and 9601 against 15 % of 64000, which is 9600. The first row is the one
  // that must be accepted.
  const Case cases[] = {
      {"88200 passes the core's check", cfg_of(88200, 2, 128000, 15300), 0},
      {"64000 Hz", cfg_of(64000, 2, 128000, 15300), 1},
      {"three channels", with(base, [](aacenc_core_cfg_t& c) { c.channels = 3; }), 1},
      {"7999 per channel", cfg_of(48000, 2, 15998, 15300), 1},
      {"160001 per channel", cfg_of(96000, 1, 160001, 15300), 1},
      {"above 5400 bits per 1024 samples", cfg_of(8000, 1, 42200, 15300), 1},
      {"CRC with ancillary data", with(base, [](aacenc_core_cfg_t& c) { c.use_crc = 1, c.anc_enable = 1; }), 1},
      {"ancillary mode 1", with(base, [](aacenc_core_cfg_t& c) { c.anc_enable = 1, c.anc_mode = 1; }), 1},
      {"ancillary rate 19200", with(base, [](aacenc_core_cfg_t& c) { c.anc_enable = 1, c.anc_bitrate = 19200; }),
       1},
      {"ancillary rate over 15 %",
       with(cfg_of(48000, 2, 64000, 15300), [](aacenc_core_cfg_t& c) { c.anc_enable = 1, c.anc_bitrate = 9601; }), 1},
      {"two single channels with a DSE",
       with(base, [](aacenc_core_cfg_t& c) { c.independent_channels = 1, c.anc_enable = 1; }), 1},
  };
  for (const auto& c : cases) {
    Core k(c.cfg);
    EXPECT_EQ(c.want, k.rc) << c.what;
    if (c.want != 0) {
      EXPECT_EQ(nullptr, k.core) << c.what;
    }
  }
}

// The whole encoder as the audio task drives it: PCM in, ADTS out, decoded
// by ffmpeg with errors fatal, compared with the input 1600 samples later.
TEST(AacEncodeEndToEnd, FfmpegDecodesTheStreamCloseToTheInput) {
  struct Case {
    std::uint32_t rate, channels, bit_rate, effort;
    bool bursts;  // short blocks and TNS
    double min_snr;
  };
  const Case cases[] = {{48000, 2, 128000, 1, false, 40}, {48000, 1, 64000, 2, false, 35},
                        {44100, 2, 128000, 0, false, 35}, {32000, 2, 128000, 3, false, 35},
                        {48000, 2, 128000, 1, true, 24},  {48000, 1, 96000, 2, true, 24}};
  for (const Case& k : cases) {
    // Puts rate and channel count in one number: 48000 Hz stereo shows as 480002.
    SCOPED_TRACE(k.rate * 10 + k.channels);
    constexpr int kFrames = 60;
    // The input has two slots per sample for mono too; the right one is then 0 and is left out of
    // the comparison.
    std::vector<std::int16_t> in(2 * 1024 * kFrames);
    for (std::size_t i = 0; i < in.size() / 2; ++i) {
      const double t = static_cast<double>(i) / k.rate;
      // The envelope moves between 0.2 and 1.0, so the left channel peaks at no more than 9000 +
      // 3000 + 2000 = 14000 and the cast cannot overflow.
      const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 1.5 * t);
      const double a = std::sin(2 * std::numbers::pi * 440 * t), b = std::sin(2 * std::numbers::pi * 1250 * t);
      // The phase grows with the square of t, so the frequency heard is 200 + 3000 * t: about 4040
      // Hz at the end of the 1.28 s that 60 frames last at 48000 Hz.
      const double sweep = std::sin(2 * std::numbers::pi * (200 + 1500 * t) * t);
      in[2 * i] = static_cast<std::int16_t>(9000 * env * a + 3000 * b + 2000 * sweep);
      in[2 * i + 1] = k.channels == 2 ? static_cast<std::int16_t>(7000 * a + 5000 * env * b + 2000 * sweep) : 0;
      if (k.bursts) {
        // A decaying burst every 150 ms over a quiet tone, inside the coded
        // bandwidth so that the comparison holds.
        const std::size_t at = i % (k.rate * 3 / 20);
        // The burst falls to 1/e every 300 samples. At 48000 Hz the period is 7200 samples, so it
        // has died away long before the next one, and each new attack stands out against the quiet
        // tone.
        const double decay = std::exp(-static_cast<double>(at) / 300.0);
        const double n1 = (std::sin(2 * std::numbers::pi * 2100 * t) + std::sin(2 * std::numbers::pi * 4700 * t + 1) +
                           std::sin(2 * std::numbers::pi * 7300 * t + 2)) /
                          3;
        in[2 * i] = static_cast<std::int16_t>(300 * a + 20000 * decay * n1);
        if (k.channels == 2) in[2 * i + 1] = static_cast<std::int16_t>(300 * b + 18000 * decay * n1);
      }
    }
    std::int64_t bits = 0;
    int short_frames = 0, tns_frames = 0;
    aactest::ModuleRun run;
    run.rate = k.rate;
    run.channels = k.channels;
    run.bit_rate = k.bit_rate;
    run.effort = k.effort;
    // Runs after each frame and reads the core behind the global module, so the counts follow
    // channel 0 as just coded. The ASSERT macros in here return from the lambda alone; the
    // encoding goes on after a failure.
    run.after_frame = [&](int) {
      const aacenc_psy_channel_result_t& o = aacenc_module()->handle->enc->core->psy_out[0];
      short_frames += o.window_sequence == kAacencBlockShort;
      tns_frames += std::any_of(std::begin(o.tns.active), std::end(o.tns.active), [](std::int32_t v) { return v != 0; });
      ASSERT_EQ(0u, aacenc_cfg.frame_bits % 8);
      ASSERT_GT(aacenc_cfg.frame_bits, 56u);
      bits += aacenc_cfg.frame_bits;
    };
    const aactest::Encoded e = aactest::encode_module(in, run);
    ASSERT_EQ(0, e.init);
    const std::vector<std::uint8_t>& stream = e.stream;
    if (k.bursts) {
      // Without these counts, a signal that never triggered short blocks or TNS would pass while
      // testing neither.
      EXPECT_GT(short_frames, 5);
      EXPECT_GT(tns_frames, 0);
    }
    // The frames spend the bit rate: the reservoir absorbs at most its size.
    const double expected = static_cast<double>(k.bit_rate) * 1024 * kFrames / k.rate;
    EXPECT_NEAR(expected, static_cast<double>(bits), 6144.0 * k.channels);
    const std::string path = aactest::temp_file("core_e2e.aac");
    aactest::write_file(path, stream);
    std::string log;
    const auto pcm = aactest::ffmpeg_decode(path, "", &log);
    EXPECT_EQ("", log);
    const std::size_t ch = k.channels;
    ASSERT_EQ(ch * 1024 * kFrames, pcm.size());
    constexpr int kDelay = 1600;
    double sig = 0, err = 0;
    // The first 4096 samples and the last two frames are left out, which keeps start and end
    // effects from counting as coding noise; the first condition keeps the delayed index inside
    // the decoded data.
    for (std::size_t i = 4096; i + kDelay < pcm.size() / ch && i < 1024 * (kFrames - 2); ++i) {
      for (std::size_t j = 0; j < ch; ++j) {
        const double x = in[2 * i + j];
        // The decoded data has k.channels slots per sample, the input always two, so the strides
        // differ for mono.
        const double y = pcm[ch * (i + kDelay) + j];
        sig += x * x;
        err += (x - y) * (x - y);
      }
    }
    // Energy ratio in dB: 40 means that the error holds at most a ten-thousandth of the signal's
    // energy. The floor of 1.0 avoids a division by zero on a perfect match.
    EXPECT_GT(10 * std::log10(sig / std::max(err, 1.0)), k.min_snr);
  }
}

}  // namespace

namespace {

// The core framing its own output as ADTS (with and without CRC): frames
// that ffmpeg takes as they are, with the header's length matching.
// At 32000 and 64000 bit/s the pair opens with its stereo pre-processing
// on, 32000 where the angle factor's divisor is 0.
TEST(AacCoreEncode, OwnAdtsFramesDecode) {
  struct Case {
    std::int32_t bit_rate, crc, width_enabled, angle_factor;
  };
  // The last row expects 400000 / 32000 = 12 in integer arithmetic. The 32000 row expects a factor
  // of 1, and at 128000 the stage is off with a factor of 0.
  for (const Case w : {Case{128000, 0, 0, 0}, Case{128000, 1, 0, 0}, Case{32000, 0, 1, 1},
                       Case{64000, 1, 1, 400000 / (64000 - 32000)}}) {
    const std::int32_t crc = w.crc;
    aacenc_core_cfg_t c = cfg_of(48000, 2, w.bit_rate, 15300);
    c.core_adts = 1;
    c.use_crc = crc;
    Core k(c);
    SCOPED_TRACE(w.bit_rate);
    ASSERT_EQ(0, k.rc);
    EXPECT_EQ(w.width_enabled, k.core->width[0].enabled);
    EXPECT_EQ(w.angle_factor, k.core->width[0].angle_factor);
    std::vector<std::uint8_t> stream;
    std::vector<std::int16_t> pcm(2048);
    // 1536 bytes are 12288 bits, the most a frame of two channels may take.
    std::vector<std::uint8_t> out(1536);
    for (int f = 0; f < 20; ++f) {
      for (int i = 0; i < 1024; ++i) {
        const double t = (f * 1024 + i) / 48000.0;
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
        pcm[2 * i + 1] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 660 * t));
      }
      std::int32_t bytes = 0;
      ASSERT_EQ(0, aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0));
      ASSERT_GT(bytes, 7);
      // The length spans bytes 3 to 5 and counts the header as well, so it must equal the byte
      // count the call returns.
      const int length = ((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5);
      EXPECT_EQ(bytes, length) << "frame " << f;
      stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    }
    const std::string path = aactest::temp_file("core_adts.aac");
    aactest::write_file(path, stream);
    std::string log;
    const auto dec = aactest::ffmpeg_decode(path, "", &log);
    EXPECT_EQ("", log) << crc;
    EXPECT_EQ(2u * 1024 * 20, dec.size()) << crc;
  }
}

}  // namespace

namespace {

// A re-open for a new bit rate resets budgets and reservoirs and keeps the
// transform history; a refused one changes nothing.
TEST(AacCoreEncode, ReopenKeepsHistoryAndResetsBudgets) {
  Core k(cfg_of(48000, 2, 128000, 15300));
  ASSERT_EQ(0, k.rc);
  std::vector<std::int16_t> pcm(2048);
  std::vector<std::uint8_t> out(1536);
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < 2048; ++i) pcm[i] = static_cast<std::int16_t>(((f * 2048 + i) * 7919) % 20001 - 10000);
    std::int32_t bytes = 0;
    aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
  }
  ASSERT_NE(9552, k.core->qc.budget[0].reservoir_fill) << "noise drew on the reservoir";
  // A copy, because the delay line lives in the core's memory and is to be compared after both
  // re-opens.
  const std::vector<std::int16_t> history(k.core->psy_ch[0].delay, k.core->psy_ch[0].delay + kAacencDelayLine);
  std::uint8_t* a = k.arena.data();
  std::uint8_t* sa = k.scratch_a.data();
  std::uint8_t* sb = k.scratch_b.data();
  // 250000 per channel is above the 160000 that the open's check allows, so this request must fail
  // before it touches budgets or settings.
  aacenc_core_cfg_t bad = cfg_of(48000, 2, 500000, 15300);
  const std::int32_t fill = k.core->qc.budget[0].reservoir_fill;
  EXPECT_EQ(1, aacenc_core_reopen(&k.core, &bad, &a, &sa, &sb));
  EXPECT_EQ(fill, k.core->qc.budget[0].reservoir_fill);
  EXPECT_EQ(128000, k.core->cfg.bit_rate);
  aacenc_core_cfg_t c = cfg_of(48000, 2, 96000, 15300);
  ASSERT_EQ(0, aacenc_core_reopen(&k.core, &c, &a, &sa, &sb));
  // 96000 * 1024 / 48000 is exactly 2048. The reservoir of 10240 bits is already a whole number of
  // bytes, so no rounding shows here, unlike the 9552 of the first open.
  EXPECT_EQ(2048, k.core->qc.frame.frame_bits);
  EXPECT_EQ(48000, k.core->qc.budget[0].element_rate);
  EXPECT_EQ(12288 - 2048, k.core->qc.budget[0].reservoir_fill);
  EXPECT_EQ(540000 * 2 / 2048, k.core->qc.max_bit_factor);
  EXPECT_EQ(history, std::vector<std::int16_t>(k.core->psy_ch[0].delay, k.core->psy_ch[0].delay + kAacencDelayLine));
}

}  // namespace

namespace {

// A frame of the core's own ADTS stream: a tone left, noise right.
void stereo_frame(int f, std::vector<std::int16_t>* pcm) {
  // The sample index runs on from frame to frame, so callers must pass consecutive values of f or
  // the tone jumps at the border. The vector needs room for 2048 samples.
  for (int i = 0; i < 1024; ++i) {
    const double t = (f * 1024 + i) / 48000.0;
    (*pcm)[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    (*pcm)[2 * i + 1] = static_cast<std::int16_t>(((f * 1024 + i) * 7919) % 12001 - 6000);
  }
}

// The CRC recomputed bit by bit: the 56 header bits, 192 bits of the pair
// from after its id (into the second channel when the first is short) and 128 bits of its second channel, zeros past the end
// of a region, polynomial 0x8005 from 0xFFFF. ffmpeg does not check it.
TEST(AacCoreEncode, AdtsCrcCoversHeaderPairAndSecondChannel) {
  aacenc_core_cfg_t c = cfg_of(48000, 2, 128000, 15300);
  c.core_adts = 1;
  c.use_crc = 1;
  Core k(c);
  ASSERT_EQ(0, k.rc);
  std::vector<std::int16_t> pcm(2048);
  std::vector<std::uint8_t> out(1536);
  for (int f = 0; f < 12; ++f) {
    stereo_frame(f, &pcm);
    std::int32_t bytes = 0;
    aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
    aactest::AdtsCrc crc;
    const auto feed = [&](int from, int n, int limit) { crc.feed(out.data(), from, n, limit); };
    // If no region of kind 4 turns up, -1 stays here and the assertion below stops the test before
    // a negative position is fed.
    int second = -1;
    int second_end = -1;
    for (const auto& r : k.core->regions)
      if (r.kind == 4) second = r.start_bit, second_end = r.end_bit;
    // 75 is the 72-bit header plus the 3-bit id. Then come 4 bits of instance tag, 1 for the
    // common window, 11 of long-block side information and 2 for the mid/side mask, all ahead of
    // the first channel.
    ASSERT_GT(second, 75 + 4 + 1 + 11 + 2) << "the second channel follows the first";
    ASSERT_EQ(0, out[1] & 1) << "protection_absent 0";
    feed(0, 56, 56);
    feed(75, 192, second_end);  // the pair's region runs to its end
    feed(second, 128, second_end);
    EXPECT_EQ(crc.reg, (out[7] << 8) | out[8]) << "frame " << f;
  }
}

// Extension bytes ride in fill elements: 14 bytes take one element, 15 its
// escape count, 300 several; lengths chain, the reservoir stays in range
// and the stream decodes.
TEST(AacCoreEncode, ExtensionBytesRideInFillElements) {
  for (const std::int32_t n : {14, 15, 300}) {
    aacenc_core_cfg_t c = cfg_of(48000, 2, 128000, 15300);
    c.core_adts = 1;
    Core k(c);
    ASSERT_EQ(0, k.rc);
    // In AAC the first four bits of a fill payload give its type, and 0 is plain filling, so the
    // decoder has nothing to act on.
    const std::vector<std::uint8_t> ext(static_cast<std::size_t>(n), 0);
    std::vector<std::uint8_t> stream;
    std::vector<std::int16_t> pcm(2048);
    std::vector<std::uint8_t> out(1536);
    for (int f = 0; f < 30; ++f) {
      stereo_frame(f, &pcm);
      std::int32_t bytes = 0;
      ASSERT_EQ(0, aacenc_core_encode(k.core, pcm.data(), ext.data(), n, out.data(), 0, &bytes, 0));
      const int length = ((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5);
      ASSERT_EQ(bytes, length) << n << " frame " << f;
      // Id and count take 3 + 4 bits: 14 bytes make 7 + 112 = 119. From 15 bytes on an 8-bit
      // escape count is added, 15 + 120 = 135, and the same sum for 300 bytes is 2415.
      EXPECT_EQ(n == 14 ? 119 : n == 15 ? 135 : 8 * 301 + 7, k.core->bits[0].anc_bits) << n;
      const auto& b = k.core->qc.budget[0];
      // The payload is paid for from the same bit budget, so 30 frames in a row show whether the
      // reservoir drifts out of its range.
      EXPECT_GE(b.reservoir_fill, 0) << n << " frame " << f;
      EXPECT_LE(b.reservoir_fill, b.reservoir_size) << n << " frame " << f;
      stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    }
    const std::string path = aactest::temp_file("core_ext.aac");
    aactest::write_file(path, stream);
    std::string log;
    const auto dec = aactest::ffmpeg_decode(path, "", &log);
    EXPECT_EQ("", log) << n;
    EXPECT_EQ(2u * 1024 * 30, dec.size()) << n;
  }
}

}  // namespace

namespace {

// 25 ADTS frames with CRC of tone, noise and clicks from a core opened over
// blocks filled with the given byte.
std::vector<std::uint8_t> stream_over(std::uint8_t fill, std::int32_t channels, std::int32_t rate) {
  // 12000 bit/s per channel at 8000 Hz and 48000 otherwise; the bandwidth of 0 lets the open
  // choose.
  aacenc_core_cfg_t c = cfg_of(rate, channels, (rate == 8000 ? 12000 : 48000) * channels, 0);
  c.quant_effort = 2;
  c.core_adts = 1;
  c.use_crc = 1;
  Core k(c, fill);
  // A failed open yields an empty stream, which the caller's size check turns into a failure.
  if (k.rc != 0) return {};
  // The generator has a fixed seed and its raw values are used, so every call codes the same
  // samples.
  std::mt19937 rng(5);
  std::vector<std::int16_t> pcm(2048);
  // The output buffer gets the fill byte too: a byte counted in the frame but not written would
  // differ between runs.
  std::vector<std::uint8_t> out(1536, fill);
  std::vector<std::uint8_t> all;
  for (int f = 0; f < 25; ++f) {
    for (int i = 0; i < 1024; ++i) {
      const int n = f * 1024 + i;
      // Every 9000 samples, 40 samples alternate between 30000 and -30000, a sharp attack on top
      // of tone and noise.
      const int click = (n % 9000) < 40 ? ((n & 1) ? 30000 : -30000) : 0;
      const int v = click + static_cast<int>(rng() % 4001) - 2000 +
                    static_cast<int>(6000 * std::sin(2 * std::numbers::pi * 1000 * n / rate));
      // Click, noise and tone can add up to 38000, beyond 16 bits, so the sum is clamped before
      // the cast.
      pcm[2 * i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
      pcm[2 * i + 1] = static_cast<std::int16_t>(std::clamp(-v / 2, -32768, 32767));
    }
    std::int32_t bytes = 0;
    aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
    all.insert(all.end(), out.begin(), out.begin() + bytes);
  }
  return all;
}

// The bytes depend on the input alone: nothing is read from the blocks
// before it is written, and two runs agree.
TEST(AacCoreEncode, BytesDoNotDependOnTheBlocksOldContents) {
  for (const std::int32_t channels : {1, 2})
    for (const std::int32_t rate : {8000, 48000}) {
      const auto x = stream_over(0x00, channels, rate);
      // More than 20 bytes a frame on average: two empty or near-empty streams would agree without
      // proving anything.
      ASSERT_GT(x.size(), 25u * 20) << channels << " " << rate;
      EXPECT_EQ(x, stream_over(0xA5, channels, rate)) << channels << " " << rate;
      EXPECT_EQ(x, stream_over(0xFF, channels, rate)) << channels << " " << rate;
    }
}

}  // namespace

namespace {

// The core's ADTS fullness: (reservoir total before the frame + the frame's
// average bits - the frame's own bits) / channels / 32, the frame's bits
// being those that follow the header.
// The header is 56 bits, 72 with its CRC word.
TEST(AacCoreEncode, AdtsFullnessCountsTheFrameAfterItsHeader) {
  struct Case {
    std::int32_t channels, bit_rate, crc;
  };
  for (const Case& cs : {Case{2, 128000, 0}, Case{2, 128000, 1}, Case{1, 64000, 0}, Case{1, 64000, 1}}) {
    aacenc_core_cfg_t c = cfg_of(48000, cs.channels, cs.bit_rate, 15300);
    c.core_adts = 1;
    c.use_crc = cs.crc;
    Core k(c);
    ASSERT_EQ(0, k.rc);
    const std::int32_t header = cs.crc != 0 ? 72 : 56;
    std::vector<std::int16_t> pcm(2048);
    std::vector<std::uint8_t> out(1536);
    for (int f = 0; f < 20; ++f) {
      stereo_frame(f, &pcm);
      // Read before the call, since encoding the frame updates the total that the header's value
      // is based on.
      const std::int32_t before = k.core->qc.frame.bit_reservoir_total;
      std::int32_t bytes = 0;
      aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
      ASSERT_EQ(bytes, ((out[3] & 0x03) << 11) | (out[4] << 3) | (out[5] >> 5)) << "frame " << f;
      // Eleven bits: the low five of byte 5, then the upper six of byte 6.
      const int fullness = ((out[5] & 0x1F) << 6) | (out[6] >> 2);
      // Say a stereo frame without CRC has 341 bytes and meets a total of 9558: 2728 - 56 = 2672
      // bits follow the header, and (9558 + 2730 - 2672) / 2 / 32 = 150.
      EXPECT_EQ((before + k.core->qc.frame.frame_bits - (8 * bytes - header)) / cs.channels / 32, fullness)
          << cs.channels << " ch crc " << cs.crc << " frame " << f;
    }
  }
}

}  // namespace

namespace {

// An element whose reservoir lies outside its range is refused by its
// quantiser; the frame must then carry it silent, not a repeat of its last
// spectrum, and its reservoir comes back into range so that the frames after
// it are coded again.
TEST(AacCoreEncode, ElementOutsideItsReservoirIsCodedSilentThenRecovers) {
  for (const int side : {-1, 1}) {
    Core k(cfg_of(48000, 2, 128000, 15300));
    ASSERT_EQ(0, k.rc);
    std::vector<std::int16_t> pcm(2048);
    std::vector<std::uint8_t> out(1536);
    std::int32_t bytes = 0;
    for (int f = 0; f < 6; ++f) {
      stereo_frame(f, &pcm);
      aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
    }
    auto nonzero_lines = [&](int ch) {
      return std::count_if(k.core->coded[ch].quantized, k.core->coded[ch].quantized + 1024,
                           [](std::int16_t v) { return v != 0; });
    };
    // Counts from the last ordinary frame; the recovery below is measured against them.
    const long coded_before[2] = {nonzero_lines(0), nonzero_lines(1)};
    ASSERT_LT(10, coded_before[0]);
    auto& b = k.core->qc.budget[0];
    // One byte below the empty reservoir, or one byte above the full one.
    b.reservoir_fill = side < 0 ? -8 : b.reservoir_size + 8;
    codec_test::log_lines().clear();
    // Numbering goes on at 6 so that the signal continues. Frame 6 meets the bad reservoir and
    // must have no nonzero line; frames 7 and 8 must reach more than half of the earlier count.
    for (int f = 6; f < 9; ++f) {
      stereo_frame(f, &pcm);
      aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
      for (int ch = 0; ch < 2; ++ch) {
        if (f == 6) {
          EXPECT_EQ(0, nonzero_lines(ch)) << side << " ch " << ch;
        } else {
          EXPECT_LT(coded_before[ch] / 2, nonzero_lines(ch)) << side << " frame " << f << " ch " << ch
                                                            << ": coded again";
        }
      }
      EXPECT_LE(0, b.reservoir_fill) << side << " frame " << f;
      EXPECT_LE(b.reservoir_fill, b.reservoir_size) << side << " frame " << f;
      // With a single element, the total has to follow that element's fill once a frame is done,
      // although the two differ right after the open (9558 and 9552).
      EXPECT_EQ(b.reservoir_fill, aacenc_core_reservoir_fill(k.core));
    }
    // One message for three frames: the refusal is logged once and does not come back after the
    // recovery.
    EXPECT_EQ(1u, codec_test::log_lines().size()) << side;
  }
}

// The re-open keeps the open's element list, band tables and transport
// template: a request for another sample rate, channel layout or ancillary
// data is refused and the core's memory stays as it was, byte for byte.
TEST(AacCoreEncode, ReopenRefusesWhatOnlyAnOpenCanChange) {
  struct Case {
    const char* what;
    void (*change)(aacenc_core_cfg_t&);
  };
  const Case cases[] = {
      {"sample rate", [](aacenc_core_cfg_t& c) { c.sample_rate = 44100; }},
      {"channels", [](aacenc_core_cfg_t& c) { c.channels = c.core_channels = 1; }},
      {"core channels", [](aacenc_core_cfg_t& c) { c.core_channels = 1; }},
      {"independent channels", [](aacenc_core_cfg_t& c) { c.independent_channels = 1; }},
      {"ancillary data", [](aacenc_core_cfg_t& c) { c.anc_enable = 1; }},
      {"own ADTS", [](aacenc_core_cfg_t& c) { c.core_adts = 1; }},
      {"CRC", [](aacenc_core_cfg_t& c) { c.use_crc = 1; }},
  };
  for (const auto& c : cases) {
    // A fresh core for each row, so one request cannot colour the next.
    Core k(cfg_of(48000, 2, 128000, 15300));
    ASSERT_EQ(0, k.rc);
    std::vector<std::int16_t> pcm(2048);
    std::vector<std::uint8_t> out(1536);
    std::int32_t bytes = 0;
    for (int f = 0; f < 3; ++f) {
      stereo_frame(f, &pcm);
      aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
    }
    const std::vector<std::uint8_t> before = k.arena;
    // The new bit rate by itself is a request the re-open accepts, as an earlier test shows, so
    // the refusal comes from the one field changed on the next line.
    aacenc_core_cfg_t cfg = cfg_of(48000, 2, 96000, 15300);
    c.change(cfg);
    std::uint8_t* a = k.arena.data();
    std::uint8_t* sa = k.scratch_a.data();
    std::uint8_t* sb = k.scratch_b.data();
    EXPECT_EQ(1, aacenc_core_reopen(&k.core, &cfg, &a, &sa, &sb)) << c.what;
    // Compared inside EXPECT_TRUE, so a mismatch prints the row's name and not the contents of two
    // whole blocks.
    EXPECT_TRUE(before == k.arena) << c.what << ": the core changed";
  }
}

// A refused re-open (a mono core asked for 320000 bit/s on two channels,
// which also has no bandwidth row) leaves the running configuration whole:
// the stream goes on byte for byte as without the request.
TEST(AacCoreEncode, RefusedReopenLeavesTheStreamAsItWas) {
  Core k(cfg_of(48000, 1, 64000, 0));
  // A twin with the same settings and input that never sees the request; its stream is the
  // yardstick.
  Core ref(cfg_of(48000, 1, 64000, 0));
  ASSERT_EQ(0, k.rc);
  ASSERT_EQ(0, ref.rc);
  std::vector<std::int16_t> pcm(2048);
  std::vector<std::uint8_t> out(1536), out_ref(1536);
  std::int32_t bytes = 0, bytes_ref = 0;
  for (int f = 0; f < 8; ++f) {
    if (f == 4) {
      aacenc_core_cfg_t c = cfg_of(48000, 2, 320000, 0);
      std::uint8_t* a = k.arena.data();
      std::uint8_t* sa = k.scratch_a.data();
      std::uint8_t* sb = k.scratch_b.data();
      const aac_core_t* before = k.core;
      EXPECT_EQ(1, aacenc_core_reopen(&k.core, &c, &a, &sa, &sb));
      EXPECT_EQ(before, k.core);
      EXPECT_EQ(64000, k.core->cfg.bit_rate);
      EXPECT_EQ(1, k.core->cfg.core_channels);
    }
    stereo_frame(f, &pcm);
    // Copied before either call, so the twin gets the same samples whatever the first encode does
    // to its buffer.
    std::vector<std::int16_t> pcm_ref = pcm;
    aacenc_core_encode(k.core, pcm.data(), nullptr, 0, out.data(), 0, &bytes, 0);
    aacenc_core_encode(ref.core, pcm_ref.data(), nullptr, 0, out_ref.data(), 0, &bytes_ref, 0);
    // Sizes come first: the byte comparison below takes its length from the first stream and
    // relies on the twin's being equally long.
    ASSERT_EQ(bytes_ref, bytes) << "frame " << f;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + bytes, out_ref.begin())) << "frame " << f;
  }
}

}  // namespace
