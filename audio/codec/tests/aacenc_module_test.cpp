/*
 * Drives the encoder module through its shared record aacenc_cfg, checking the codes, sizes,
 * memory layout and output bytes it answers with, and tests the half-rate filter on its own. A
 * module test resets the statics, fills the record, runs aacenc_setup to carve the work block and
 * aacenc_init to open the encoder, then calls aacenc_encode_frame or aacenc_reconfigure. The
 * record, the module's statics and the captured log lines outlive a single case, so each test that
 * loops over streams restores them between cases. Refusals are checked by their traces: a preset
 * frame_bits, a patterned output buffer or a byte copy of the work block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aacenc_instance.h"
#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "codec_log_util.h"

namespace {

// The module's record and statics back at program start, a work block and
// an output buffer filled with a pattern that shows what a call wrote.
class AacencModule : public ::testing::Test {
 protected:
  // Several tests also call this at the top of each case in a loop, because the fixture runs it
  // just once per test. The work block starts as 0xA5 rather than zero, so code that counts on
  // cleared memory shows up.
  void SetUp() override {
    aacenc_reset_statics();
    codec_test::log_lines().clear();
    work_.assign(AACENC_WORK_MEM_SIZE, 0xA5);
    out_.assign(AACENC_OUTPUT_SIZE, 0x5A);
    pcm_.assign(1024, 0x00010001u);
  }
  // Must follow SetUp, which sizes the buffers whose addresses go into the record. The output rate
  // and channels start equal to the input; aacenc_setup lowers them for the modes that code at
  // half rate or in one channel. Tests that need another effort or format overwrite that field
  // afterwards, before aacenc_setup reads the record.
  void fill(std::uint32_t rate, std::uint32_t ch, std::uint32_t bit_rate, std::uint32_t mode, char format,
            bool with_work = true) {
    auto& c = aacenc_cfg;
    c.in_rate = rate;
    c.out_rate = rate;
    c.in_channels = ch;
    c.out_channels = ch;
    c.bit_rate = bit_rate;
    c.quant_effort = 1;
    c.use_tns = 1;
    c.format = static_cast<std::uint8_t>(format);
    c.mode = mode;
    c.work_mem = with_work ? work_.data() : nullptr;
    c.output = out_.data();
    c.input = pcm_.data();
  }
  // Sees a write only where the byte differs from the 0x5A that SetUp put there.
  bool output_untouched() const {
    for (auto b : out_)
      if (b != 0x5A) return false;
    return true;
  }
  std::vector<std::uint8_t> work_;
  std::vector<std::uint8_t> out_;
  // One frame of 1024 words, each holding a stereo pair of 16-bit samples, so 0x00010001 is the
  // value 1 on both channels.
  std::vector<std::uint32_t> pcm_;
};

// The codes are 3 for the rate, 4 for the channels, 5 for the bit rate and 6 for the mode. Limits
// are tried on both sides: at 48000 Hz stereo in mode 0, 320000 passes and 320001 gives 5, 32000
// being the floor that makes 31999 fail. The mode is judged first: 8000 Hz with 7 channels at 1
// bit/s in mode 2 answers 6, not 4 or 5. Mode 3 with one channel is also a 6, though its rate and
// bit rate would do.
TEST(AacencConfig, AcceptedRatesChannelsAndBitRates) {
  struct Case {
    std::uint32_t rate, ch, bit_rate, mode;
    int want;
  };
  const Case cases[] = {
      {48000, 2, 160000, 0, 0},  {48000, 2, 320000, 0, 0}, {48000, 2, 320001, 0, 5}, {48000, 2, 31999, 0, 5},
      {48000, 1, 16000, 0, 0},   {48000, 1, 15999, 0, 5},  {44100, 1, 160000, 0, 0}, {32000, 2, 32000, 0, 0},
      {8000, 1, 8000, 0, 0},     {8000, 1, 7999, 0, 5},    {12000, 2, 80000, 0, 0},  {12000, 2, 80001, 0, 5},
      {11025, 1, 40000, 0, 0},   {16000, 1, 80000, 0, 0},  {22050, 2, 160001, 0, 5}, {24000, 1, 15999, 0, 5},
      {96000, 2, 128000, 0, 3},  {88200, 1, 64000, 0, 3},  {64000, 1, 64000, 0, 3},  {0, 1, 64000, 0, 3},
      {24000, 1, 40000, 1, 3},   {32000, 1, 14000, 1, 0},  {32000, 2, 27999, 1, 5},  {48000, 2, 128000, 1, 0},
      {48000, 2, 128001, 1, 5},  {48000, 1, 40000, 3, 6},  {48000, 2, 64001, 3, 5},  {44100, 2, 16000, 3, 0},
      {22050, 2, 40000, 3, 3},   {48000, 2, 128000, 2, 6}, {8000, 7, 1, 2, 6},       {48000, 3, 128000, 0, 4},
      {48000, 0, 128000, 1, 4},  {44100, 2, 15999, 3, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, aacenc_check_config(c.rate, c.ch, c.bit_rate, c.mode))
        << c.rate << " Hz " << c.ch << " ch " << c.bit_rate << " mode " << c.mode;
}

TEST(AacencConfig, MemorySizesInWords) {
  std::uint32_t s[3] = {};
  EXPECT_EQ(1, aacenc_get_memory_sizes(nullptr, 48000, 2, 128000, 0));
  ASSERT_EQ(0, aacenc_get_memory_sizes(s, 48000, 2, 128000, 0));
  EXPECT_EQ((std::vector<std::uint32_t>{1024, 3922, 9320}), std::vector<std::uint32_t>(s, s + 3));
  ASSERT_EQ(0, aacenc_get_memory_sizes(s, 44100, 2, 40000, 3));
  // Mode 3 needs the largest instance: 21078 words are 84312 bytes, the offset at which the first
  // scratch area starts in the set-up test below. The other two sizes, 1024 and 4096 words, are
  // the 4096 and 16384 bytes between the next offsets there.
  EXPECT_EQ((std::vector<std::uint32_t>{1024, 4096, 21078}), std::vector<std::uint32_t>(s, s + 3));
  EXPECT_EQ(21078u * 4, static_cast<std::uint32_t>(kAacencInstanceBytes)) << "the carving is the largest mode's";
  EXPECT_EQ(5, aacenc_get_memory_sizes(s, 48000, 2, 500000, 0));
  std::uint8_t v[16];
  // The version takes 15 bytes: three numbers, eleven characters and a zero. The 0xEE left in the
  // sixteenth shows that nothing is written past them.
  std::memset(v, 0xEE, sizeof v);
  EXPECT_EQ(1, aacenc_get_version(nullptr));
  ASSERT_EQ(0, aacenc_get_version(v));
  const std::uint8_t want[16] = {1, 2, 0, 'J', 'a', 'n', ' ', ' ', '8', ' ', '2', '0', '1', '0', 0, 0xEE};
  EXPECT_EQ(0, std::memcmp(want, v, sizeof v));
}

TEST_F(AacencModule, SetUpFillsTheRecordAndCarvesTheBlock) {
  struct Case {
    std::uint32_t rate, ch, mode, out_rate, out_ch, period;
  };
  // The period is the input rate over 1024, rounded up: 48000 / 1024 = 46.9 gives 47 and 44100 /
  // 1024 = 43.07 gives 44. It follows the input rate even when the core runs at half of it, as in
  // the 44100 Hz case of mode 1. At 22050 Hz it is 0, which turns re-configuration off.
  const Case cases[] = {{48000, 2, 0, 48000, 2, 47}, {44100, 1, 0, 44100, 1, 44}, {44100, 2, 1, 22050, 2, 44},
                        {48000, 2, 3, 24000, 1, 47}, {32000, 2, 0, 32000, 2, 32}, {22050, 2, 0, 22050, 2, 0}};
  for (const auto& c : cases) {
    aacenc_reset_statics();
    fill(c.rate, c.ch, 64000, c.mode, 't');
    // Both fields are set beforehand so that the zeros checked below must come from aacenc_setup.
    aacenc_cfg.spare = 9;
    aacenc_cfg.reconfig_request = 1;
    aacenc_setup();
    EXPECT_EQ(c.out_rate, aacenc_cfg.out_rate) << c.rate << "/" << c.mode;
    EXPECT_EQ(c.out_ch, aacenc_cfg.out_channels);
    EXPECT_EQ(0u, aacenc_cfg.spare);
    EXPECT_EQ(0, aacenc_cfg.reconfig_request);
    EXPECT_EQ(c.period, aacenc_module()->reconfig_period);
    // The literal's own terminator is the eighth byte, so the field has to be zero-filled after
    // the four digits.
    EXPECT_EQ(0, std::memcmp(aacenc_cfg.version.revision, "1392\0\0\0", 8));
    EXPECT_NE(std::string::npos,
              std::string(aacenc_cfg.version.repository_path).find("/svn/audio/trunk/AAC_ENC/ARM_9"));
    const aacenc_module_t* m = aacenc_module();
    // The offsets are the same for every mode, since the block is carved for the largest one:
    // 84312 + 4096 = 88408, and 88408 + 16384 = 104792. Changing an instance or scratch size moves
    // everything behind it.
    EXPECT_EQ(reinterpret_cast<void*>(work_.data()), m->handle->enc);
    EXPECT_EQ(work_.data() + 84312, m->handle->scratch_a);
    EXPECT_EQ(work_.data() + 88408, m->handle->scratch_b);
    EXPECT_EQ(reinterpret_cast<void*>(work_.data() + 104792), m->transport);
    EXPECT_EQ(AACENC_TT_ADTS, m->transport->kind);
    // The header states the core's rate and channels, not the input's: 48000 Hz stereo in mode 3
    // is announced as 24000 Hz mono.
    EXPECT_EQ(aacenc_sf_index(static_cast<std::int32_t>(c.out_rate)), m->transport->params.adts.sf_index);
    EXPECT_EQ(c.out_ch, m->transport->params.adts.channel_config);
  }
}

// Five calls stay below the period of 47, so they only count and no re-open is tried. The second
// aacenc_setup must leave the count alone; aacenc_reset_statics is what puts it back to zero.
TEST_F(AacencModule, FrameCountSurvivesSetUp) {
  fill(48000, 2, 128000, 0, 'r');
  aacenc_setup();
  for (int i = 0; i < 5; ++i) aacenc_reconfigure();
  EXPECT_EQ(5u, aacenc_module()->frame_count);
  aacenc_setup();
  EXPECT_EQ(5u, aacenc_module()->frame_count);
}

// Init answers a code and no frame call writes anything after a refusal:
// no header, frame_bits 0.
TEST_F(AacencModule, RefusedInitLeavesFramesEmpty) {
  struct Case {
    const char* what;
    std::uint32_t rate, ch, bit_rate, mode, effort;
    char format;
    bool work;
    int want;
  };
  const Case cases[] = {
      {"no work memory", 48000, 2, 128000, 0, 1, 't', false, 1},
      {"unknown format", 48000, 2, 128000, 0, 1, 'x', true, 6},
      {"mode 2", 48000, 2, 128000, 2, 1, 't', true, 6},
      {"effort 4", 48000, 2, 128000, 0, 4, 't', true, 6},
      {"rate 96000", 96000, 2, 128000, 0, 1, 'l', true, 3},
      {"three channels", 48000, 3, 128000, 0, 1, 'a', true, 4},
      {"bit rate", 48000, 2, 500000, 0, 1, 'r', true, 5},
      {"PS from one channel", 48000, 1, 40000, 3, 1, 't', true, 6},
      {"SBR at 24000 Hz", 24000, 2, 64000, 1, 1, 't', true, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    fill(c.rate, c.ch, c.bit_rate, c.mode, c.format, c.work);
    aacenc_cfg.quant_effort = c.effort;
    aacenc_setup();
    EXPECT_EQ(c.want, aacenc_init()) << c.what;
    // The preset value means the 0 below has to be written by the frame calls, which still return
    // 0 after a refused init.
    aacenc_cfg.frame_bits = 1234;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, aacenc_encode_frame());
    EXPECT_EQ(0u, aacenc_cfg.frame_bits) << c.what;
    EXPECT_TRUE(output_untouched()) << c.what;
  }
}

// A frame whose transport header cannot be written (a second PCE, an ASC
// of another object type) or whose encode step fails (no input) is dropped
// whole: frame_bits 0 and one message. The next good frame still carries
// what the dropped one would have (the ADIF header, the LOAS mux config).
TEST_F(AacencModule, WriterAndEncodeErrorsDropTheFrameWithAMessage) {
  struct Case {
    const char* what;
    char format;
    // Breaks one thing before a frame and, with undo set, repairs it. The "no input" case has
    // nothing to undo here because the test itself puts the input pointer back.
    void (*spoil)(aacenc_transport_t*, bool undo);
  };
  const Case cases[] = {
      {"two PCEs", 'a', [](aacenc_transport_t* t, bool undo) { t->params.adif.num_pce = undo ? 1 : 2; }},
      {"ASC object type 5", 'l',
       [](aacenc_transport_t* t, bool undo) { t->params.latm.asc.object_type = undo ? 2 : 5; }},
      {"no input", 't',
       [](aacenc_transport_t*, bool undo) {
         if (!undo) aacenc_cfg.input = nullptr;
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    fill(48000, 2, 128000, 0, c.format);
    aacenc_setup();
    ASSERT_EQ(0, aacenc_init()) << c.what;
    // Has to come after aacenc_setup, which fills the transport parameters and would overwrite the
    // spoiled value.
    c.spoil(aacenc_module()->transport, false);
    aacenc_cfg.frame_bits = 777;
    codec_test::log_lines().clear();
    // The return value is 0 for a dropped frame too, so a caller can tell the drop only by
    // frame_bits being 0 and by the log line.
    EXPECT_EQ(0, aacenc_encode_frame());
    EXPECT_EQ(0u, aacenc_cfg.frame_bits) << c.what;
    ASSERT_EQ(1u, codec_test::log_lines().size()) << c.what;
    EXPECT_NE(std::string::npos, codec_test::log_lines()[0].find("frame dropped")) << codec_test::log_lines()[0];
    c.spoil(aacenc_module()->transport, true);
    aacenc_cfg.input = pcm_.data();  // the encode step's own spoiling
    EXPECT_EQ(0, aacenc_encode_frame());
    // An ADTS header alone is 56 bits, so a larger count means that coded data followed it.
    ASSERT_GT(aacenc_cfg.frame_bits, 56u) << c.what;
    const std::uint8_t* o = out_.data();
    if (c.format == 'a') {
      EXPECT_EQ(0, std::memcmp(o, "ADIF", 4)) << "the header goes out with the first frame sent";
    } else if (c.format == 'l') {
      // The LOAS sync word has 11 bits: 0x56 << 3 is 0x2B0, and the top three bits of the next
      // byte add 7. The 13-bit length then ends at bit 24, which makes the top bit of byte 3
      // useSameStreamMux.
      EXPECT_EQ(0x2B7u, (o[0] << 3u) | (o[1] >> 5u));
      EXPECT_EQ(0, (o[3] >> 7) & 1) << "useSameStreamMux 0: the config goes out with the first frame sent";
    } else {
      EXPECT_EQ(0xFF, o[0]);
      EXPECT_EQ(0xF9, o[1]);
    }
    // Still the one message of the dropped frame: the good frame after it logs nothing.
    EXPECT_EQ(1u, codec_test::log_lines().size()) << c.what;
  }
}

TEST_F(AacencModule, UnknownFormatLeavesNoTransportOfAnEarlierStream) {
  fill(48000, 2, 128000, 0, 't');
  aacenc_setup();
  EXPECT_EQ(AACENC_TT_ADTS, aacenc_module()->transport->kind);
  // The second aacenc_setup runs without a reset, so the ADTS transport of the first would still
  // be in place if an unknown format were merely skipped.
  aacenc_cfg.format = 'q';
  aacenc_setup();
  EXPECT_EQ(AACENC_TT_NONE, aacenc_module()->transport->kind);
  EXPECT_EQ(6, aacenc_init());
}

// A re-open that the open would refuse, or that changes what the stream is
// (mode, rate, channels), leaves the instance and the ADIF writer alone.
TEST_F(AacencModule, RefusedReconfigurationTouchesNothing) {
  struct Case {
    const char* what;
    std::uint32_t bit_rate, mode, effort, rate, ch;
    bool refused;
  };
  // The last case is the control: an accepted bit rate must change the work block, which proves
  // that the comparison would notice a re-open in the refused cases.
  const Case cases[] = {{"bit rate", 500000, 0, 1, 48000, 2, true},
                        {"mode", 64000, 1, 1, 48000, 2, true},
                        {"effort", 64000, 0, 4, 48000, 2, true},
                        {"channels", 64000, 0, 1, 48000, 1, true},
                        {"rate", 64000, 0, 1, 44100, 2, true},
                        {"a taken bit rate", 64000, 0, 1, 48000, 2, false}};
  for (const auto& c : cases) {
    SetUp();
    fill(48000, 2, 128000, 0, 'a');
    aacenc_setup();
    ASSERT_EQ(0, aacenc_init());
    for (int i = 0; i < 3; ++i) aacenc_encode_frame();  // the ADIF header went out with the first
    // The transport lies inside the work block, so this copy covers the ADIF writer as well as the
    // instance.
    const std::vector<std::uint8_t> before(work_.begin(), work_.end());
    aacenc_cfg.bit_rate = c.bit_rate;
    aacenc_cfg.mode = c.mode;
    aacenc_cfg.quant_effort = c.effort;
    aacenc_cfg.in_rate = c.rate;
    aacenc_cfg.in_channels = c.ch;
    codec_test::log_lines().clear();
    // aacenc_reconfigure is called directly, with no request set in the record, and acts on the
    // 47th call, the period at 48000 Hz. A count of exactly 47 also shows that the three encoded
    // frames before it were not counted.
    for (int i = 0; i < 47; ++i) aacenc_reconfigure();
    EXPECT_EQ(47u, aacenc_module()->frame_count);
    EXPECT_EQ(c.refused, before == work_) << c.what << ": work memory changed";
    EXPECT_EQ(c.refused ? 1u : 0u, codec_test::log_lines().size()) << c.what;
  }
}

// The instance's own re-open refuses before it stores anything: the work
// memory of the running stream stays as it was, byte for byte.
TEST_F(AacencModule, RefusedInstanceReopenLeavesTheWorkMemory) {
  struct Case {
    const char* what;
    std::int32_t bit_rate, mode, alt_tuning, effort;
    int want;
  };
  // Each case departs in one argument from a re-open at 64000 bit/s, mode 0, tuning 0 and effort
  // 1, so the code returned belongs to that argument.
  const Case cases[] = {{"mode 1", 64000, 1, 0, 1, 6},
                        {"alternative tuning 2", 64000, 0, 2, 1, 6},
                        {"effort 4", 64000, 0, 0, 4, 6},
                        {"bit rate", 500000, 0, 0, 1, 5}};
  for (const auto& c : cases) {
    SetUp();
    fill(48000, 2, 128000, 0, 't');
    aacenc_setup();
    ASSERT_EQ(0, aacenc_init());
    for (int i = 0; i < 3; ++i) aacenc_encode_frame();
    const std::vector<std::uint8_t> before(work_.begin(), work_.end());
    EXPECT_EQ(c.want, aacenc_reopen(aacenc_module()->handle, 48000, 2, c.bit_rate, c.mode, c.alt_tuning, 1, c.effort))
        << c.what;
    EXPECT_TRUE(before == work_) << c.what << ": work memory changed";
  }
}

TEST_F(AacencModule, ReconfigurationRunsOnlyAtItsPeriodAndNeverAt22050) {
  fill(22050, 2, 64000, 0, 'a');
  aacenc_setup();
  // A marker value: a re-configuration that restarted the ADIF writer would disturb it. With a
  // period of 0 the calls do not even advance frame_count.
  aacenc_module()->transport->frames = 2;
  for (int i = 0; i < 200; ++i) aacenc_reconfigure();
  EXPECT_EQ(0u, aacenc_module()->frame_count);
  EXPECT_EQ(2, aacenc_module()->transport->frames);
}

TEST(AacencDownsampler, InitAndTheSaturatedEnds) {
  aacenc_downsampler_t ds;
  ds.delay = 77;
  EXPECT_EQ(-1, aacenc_downsampler_init(&ds, 48000, 22050));
  EXPECT_EQ(77, ds.delay) << "left unset";
  ASSERT_EQ(0, aacenc_downsampler_init(&ds, 48000, 24000));
  EXPECT_EQ(25, ds.delay);
  EXPECT_EQ(49, ds.taps);
  int sum = 0;
  for (int j = 0; j < 49; ++j) {
    sum += aacenc_ds_coeffs[j];
    EXPECT_EQ(aacenc_ds_coeffs[j], aacenc_ds_coeffs[48 - j]);
  }
  // Unity in Q14 is 16384, so the filter's gain is slightly above 1: a constant 32767 comes out
  // near 33001 and -32768 at -33002. Both exceed 16 bits and must be clamped, not wrapped.
  EXPECT_EQ(16501, sum);
  for (const std::int16_t v : {std::int16_t{32767}, std::int16_t{-32768}}) {
    aacenc_downsampler_init(&ds, 48000, 24000);
    std::vector<std::int16_t> in(400, v), out(200, 0);
    std::int32_t count = 0;
    aacenc_downsample(&ds, in.data(), 400, 1, out.data(), &count, 1);
    EXPECT_EQ(200, count);
    // The 49 taps span about 25 output samples, so the first outputs still mix in the empty
    // history; from 30 on, the window holds nothing but the constant.
    for (int k = 30; k < 200; ++k) ASSERT_EQ(v, out[k]) << v << " at " << k;
  }
}

TEST(AacencDownsampler, HalfRateImpulseLandsAtItsDelayWithTheCentreWeight) {
  // Zeroed memory stands in for an opened instance; the test then sets just the fields it needs
  // for the halving.
  std::vector<std::uint8_t> mem(sizeof(aacenc_t), 0);
  auto* e = reinterpret_cast<aacenc_t*>(mem.data());
  e->core_cfg.channels = 2;
  e->core_cfg.core_channels = 1;  // parametric stereo: down-mix first
  e->input_offset = 296;
  aacenc_downsampler_init(&e->downsampler[0], 48000, 24000);
  aacenc_downsampler_init(&e->downsampler[1], 48000, 24000);
  // The filter's delay is added to the read position, 296 + 25 = 321, and the input below is
  // placed from that pair on.
  e->input_offset += e->downsampler[0].delay;
  ASSERT_EQ(321, e->input_offset);
  // Left and right alternate in the buffer, so pair 321 begins at element 642.
  std::int16_t* in = e->input_buf + 2 * e->input_offset;
  in[2 * 1] = 16384;      // left, second input sample
  in[2 * 1 + 1] = 16384;  // right: the mix keeps 16384
  // The down-mix halves it to 500, far too small to be taken for the peak of about 6831.
  in[2 * 1500 + 1] = 1000;  // right only, far from the impulse
  aacenc_halve_input(e, 4096);
  // Compares magnitudes because the result may be negative; on a tie the earlier position stays.
  int best = 0;
  for (int k = 0; k < 1024; ++k)
    if (std::abs(e->input_buf[2 * k]) > std::abs(e->input_buf[2 * best])) best = k;
  // The centre of 49 taps is tap 24, so the impulse at input sample 1 meets it at input 25. Output
  // k ends at input 2k + 1, which gives k = 12. Moving the impulse to an even sample would put the
  // centre between two outputs.
  EXPECT_EQ(321 + 12, best);
  // The centre tap in Q14 on the mix (16384 + 16384) >> 1.
  EXPECT_NEAR(16384.0 * 6831 / 16384, e->input_buf[2 * best], 2.0);
  EXPECT_EQ(1000, e->input_buf[2 * (321 + 1500) + 1]) << "the mono core leaves the right slots";
}

}  // namespace
