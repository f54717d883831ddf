// AMP_rec_ wrappers: encode configurations, record builders, set-ups and
// encoder buffer sizing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes.h"
#include "mw/amp_rec.h"
#include "mw/registry.h"

namespace {

// Tests of the AMP_rec_ wrappers that look at what arrives at a fake recorder: the command number,
// the recorder id in p1 and the record p2 points to. Before each test the fakes are reset, the ids
// become 10 to 13 and recorder 10 is made current, so an expected p1 of 10 means "the current
// recorder". A test's answer hook plays two parts: it scripts what the recorder returns, and it
// copies a record out during the call, since a wrapper may build it on its own stack. The
// assertions then compare the copies, the call counts and the wrapper's return value.
class AmpRec : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::use_fake_recorder();
    amp_ids = amp_ids_t{};
    amp_ids.rec_av = 10;
    amp_ids.rec_photo = 11;
    amp_ids.rec_pccam = 12;
    amp_ids.rec_sound = 13;
    amp_mon_ids.cur_recorder = 10;
  }
};

// Index 64 is the highest accepted here and 65 the first refused, so the two calls pin the upper
// edge of the table.
TEST_F(AmpRec, EncodeConfigTable) {
  amp_encode_config_t c{};
  EXPECT_EQ(AMP_rec_select_encode_config(64, &c), 0);
  EXPECT_EQ(c.width, 1280);
  EXPECT_EQ(c.height, 960);
  EXPECT_EQ(c.scan, 1);
  EXPECT_EQ(c.rate, 25);
  EXPECT_EQ(AMP_rec_select_encode_config(65, &c), -1);
  EXPECT_TRUE(fake::logged("No such encode config 65"));
  // c is reused on purpose: it still holds 1280 x 960 from index 64, so a sum of 0 also shows that
  // selecting an entry overwrites the earlier values.
  AMP_rec_select_encode_config(52, &c);
  EXPECT_EQ(c.width + c.height + c.scan + c.rate, 0);
  AMP_rec_select_encode_config(56, &c);
  EXPECT_EQ(c.rate, 300);
}

TEST_F(AmpRec, CountInMillisecondsAndRefusalOfAny) {
  // 900000 ticks must come out as 10000 ms, a division by 90, which is a 90 kHz clock. The
  // variable is static so that the hook can reach it without a capture and its address stays valid
  // after the hook returns.
  static const std::uint64_t ticks = 900000;
  fake::s().answer = [](const fake::Call& c) {
    // The recorder answers this command with the address of its counter, stored through p2, not
    // with the count itself; the wrapper has to follow that pointer to get the ticks.
    if (c.cmd == 0xba00201bu) *reinterpret_cast<const std::uint64_t**>(c.p2) = &ticks;
    // Recorder 11 alone refuses, with -3. The wrapper is expected to answer -1, so one refusal
    // outweighs the zeros of the others and its own code is not passed on.
    if (c.cmd == 0xba002085u) return c.p1 == 11 ? -3 : 0;
    return 0;
  };
  std::uint64_t ms = 0;
  AMP_rec_cmd_201b(&ms);
  EXPECT_EQ(ms, 10000u);
  EXPECT_EQ(AMP_rec_cmd_2085(1), -1);
  // 0x2016 goes to the PC camera only while it is current.
  AMP_rec_cmd_2016(1, 2, 3, 4);
  EXPECT_EQ(fake::s().calls.back().p1, 10);
  amp_mon_ids.cur_recorder = 12;
  AMP_rec_cmd_2016(1, 2, 3, 4);
  EXPECT_EQ(fake::s().calls.back().p1, 12);
}

// The result is not one factor times the first argument: with 1000 as the second, 25 gives 80 per
// unit, 40 gives 62.5 and 4 gives 100. Each call therefore covers a different branch of the rule,
// and a change to one branch needs its own expected number.
TEST_F(AmpRec, BandRule) {
  EXPECT_EQ(amp_rec_band(25, 1000), 2000u);
  EXPECT_EQ(amp_rec_band(40, 1000), 2500u);
  EXPECT_EQ(amp_rec_band(4, 1000), 400u);
  EXPECT_TRUE(fake::logged("IAV memory size is too small , < 500ms"));
}

// Records live on the wrapper's stack: read them while the call is made.
std::vector<std::pair<VP_INT, std::string>> g_formats;
// Packs the first two words of a 0x2015 record into one key, first * 100 + second, and copies the
// UTF-16 text behind the fourth word. A record starting {8, 2} with "TDT" becomes {802, "TDT"};
// the key stays unambiguous while the second word is below 100. Every command is answered 0, so
// the set-up under test runs through to its end.
int capture_formats(const fake::Call& c) {
  if (c.cmd == 0xba002015u) {
    auto* r = reinterpret_cast<const VP_INT*>(c.p2);
    g_formats.emplace_back(r[0] * 100 + r[1], fake::narrow(reinterpret_cast<const char16_t*>(r[3])));
  }
  return 0;
}

TEST_F(AmpRec, SetupAvchdUsesMtsAndTdt) {
  amp_ids.avchdmux = 1;
  amp_ids.avchdthmmux = 2;
  amp_ids.exifmux = 11;
  g_formats.clear();
  fake::s().answer = capture_formats;
  AMP_rec_setup(0, 0x1002);
  // Fatal on purpose: the next check indexes element 0, which must exist.
  ASSERT_GE(g_formats.size(), 4u);
  EXPECT_EQ(g_formats[0], (std::pair<VP_INT, std::string>{0 * 100 + 1, "MTS"}));
  bool tdt = false;
  // The position of the TDT record is left open and the whole list is searched; only MTS is tied
  // to the first place.
  for (auto& f : g_formats) tdt |= f == std::pair<VP_INT, std::string>{8 * 100 + 2, "TDT"};
  EXPECT_TRUE(tdt);
  fake::s().calls.clear();
  // Replaces the capturing hook. With 0x207c refused, the set-up has to turn the refusal into its
  // own -1 and a log line.
  fake::s().answer = [](const fake::Call& c) { return c.cmd == 0xba00207cu ? -1 : 0; };
  EXPECT_EQ(AMP_rec_setup(0, 3), -1);
  EXPECT_TRUE(fake::logged("Recorder no support this mux_format"));
}

TEST_F(AmpRec, Cmd2068WindowForAvchdAndMuxerParameter) {
  amp_ids.avchdmux = 1;
  amp_ids.mp4mux = 7;
  amp_ids.avimux = 14;
  std::vector<VP_INT> window;
  static std::vector<VP_INT> values;
  values.clear();
  fake::s().answer = [&window](const fake::Call& c) {
    // Collects p2 of every muxer set call, so the final comparison fixes both the value, 0x2000,
    // and the number of calls, two.
    if (c.who == "fmt_set") values.push_back(c.p2);
    if (c.cmd == 0xba002068u) return 1;
    if (c.cmd == 0xba00206au) return 2;
    if (c.cmd == 0xba002069u) {
      auto* r = reinterpret_cast<const VP_INT*>(c.p2);
      // The four words are copied during the call, as the record need not outlive it.
      window.assign(r, r + 4);
    }
    return 0;
  };
  fake::install_format_recorder();
  AMP_rec_cmd_2068(2);
  EXPECT_EQ(window, (std::vector<VP_INT>{416, 240, 240, 55}));
  EXPECT_EQ(values, (std::vector<VP_INT>{0x2000, 0x2000}));
}

TEST_F(AmpRec, EncodeConfigIndexOutsideTheTableIsRefused) {
  // The values just below the table, just past it and far past it. The count of 0 shows the
  // refusal comes before the recorder is called, so no configuration from outside the table is
  // handed on.
  for (int index : {-1, 65, 1000}) {
    EXPECT_EQ(AMP_rec_cmd_2077(1, 2, index), -1) << index;
    EXPECT_EQ(fake::count_calls("recorder", 0xba002077u), 0) << index;
  }
  static std::uint16_t width = 0;
  fake::s().answer = [](const fake::Call& c) {
    // The configuration starts four bytes into the record. p2 is an integer here, so + 4 moves by
    // bytes and not by elements.
    if (c.cmd == 0xba002077u) width = reinterpret_cast<const amp_encode_config_t*>(c.p2 + 4)->width;
    return 0;
  };
  EXPECT_EQ(AMP_rec_cmd_2077(1, 2, 64), 0);
  EXPECT_EQ(width, 1280);
}

// The recorder's answers for the encoder buffer sizing; rates in bytes.
struct BufferCase {
  // Printed when a check fails, to tell which row of the table it was.
  const char* what;
  std::uint32_t bitrate;
  int a, b;            // second stream: A x B bytes per second
  int enabled, period;  // extra stream 0 (stream 1 off)
  // Expected return value. It also decides how often 0x200c must be seen: once for 0, not at all
  // for -1.
  int answer;
  int extra_records;  // kind-4 records sent
};

// The main stream gives bytes through the bit rate, the second through A x B (100 x 10 = 1000
// bytes per second), and the extra one counts only with a period. An enabled extra stream with
// period 0 adds nothing, so alone it ends like the row with no bytes at all: -1.
TEST_F(AmpRec, EncodeBuffersRefuseStreamsWithoutBytesAndSkipStreamsWithoutPeriod) {
  const BufferCase cases[] = {
      {"main and second stream", 8000000, 100, 10, 0, 0, 0, 0},
      {"extra stream every 100 ms", 8000000, 100, 10, 1, 100, 0, 1},
      {"extra stream without period", 8000000, 100, 10, 1, 0, 0, 0},
      {"no bytes at all", 0, 0, 0, 0, 0, -1, 0},
      {"only an extra stream without period", 0, 0, 0, 1, 0, -1, 0},
  };
  for (const auto& tc : cases) {
    // Empties the call log so that the counts below belong to one row. The recorder hooked in by
    // SetUp stays in place, as those counts rely on it.
    fake::reset();
    // Static so that the hook below can read the current row without a capture. It is set anew on
    // each pass, and the rows outlive the loop.
    static const BufferCase* cur;
    cur = &tc;
    fake::s().answer = [](const fake::Call& c) {
      switch (c.cmd) {
        // p2 chooses the extra stream; answering 0 for any other number keeps stream 1 off.
        case 0xba002089u: return c.p2 == 0 ? cur->enabled : 0;
        case 0xba00208eu: return 1000;
        case 0xba00208au: return c.p2 == 0 ? cur->period : 0;
        case 0xba002065u: return cur->a;
        case 0xba002066u: return cur->b;
        case 0xba002060u: return 4 << 20;
        case 0xba002063u: return 1 << 20;
        case 0xba002067u: return 8;
        default: return 0;
      }
    };
    int kind4 = 0;
    // Wraps the hook just installed: the init-capture copies the old one before the assignment
    // replaces it. The first word of a 0x2061 record is its kind. kind4 is local to this pass, so
    // the hook must be gone before the pass after it calls the recorder; the reset at the top of
    // the loop, and the one after it, sees to that.
    fake::s().answer = [inner = fake::s().answer, &kind4](const fake::Call& c) {
      if (c.cmd == 0xba002061u && reinterpret_cast<const VP_INT*>(c.p2)[0] == 4) ++kind4;
      return inner(c);
    };
    EXPECT_EQ(AMP_rec_set_encode_buffers(1, tc.bitrate, 3, 4), tc.answer) << tc.what;
    EXPECT_EQ(kind4, tc.extra_records) << tc.what;
    EXPECT_EQ(fake::count_calls("recorder", 0xba00200cu), tc.answer == 0 ? 1 : 0) << tc.what;
    // A refusal has to be decided before the first record goes out, or the recorder would keep
    // half a set-up.
    if (tc.answer < 0) {
      EXPECT_EQ(fake::count_calls("recorder", 0xba002061u), 0) << tc.what;
    }
  }
  fake::reset();
  EXPECT_EQ(AMP_rec_set_encode_buffers_single(1, 2, 0, 4), -1);  // every query answers 0
  EXPECT_EQ(fake::count_calls("recorder", 0xba00200du), 0);
  // The recorder refusing the rates is the caller's answer too.
  fake::reset();
  fake::s().answer = [](const fake::Call& c) {
    if (c.cmd == 0xba00200cu) return -1;
    return c.cmd == 0xba002060u ? 4 << 20 : 0;
  };
  // Same -1 as the rows above but reached differently: there 0x200c was not sent, here it is sent
  // once and its own refusal is returned.
  EXPECT_EQ(AMP_rec_set_encode_buffers(1, 8000000, 3, 4), -1);
  EXPECT_EQ(fake::count_calls("recorder", 0xba00200cu), 1);
}

// Byte 17, the stream, is cleared in the record for the recorder, while the image pipeline still
// gets the caller's 1. Type 2 calls both pipeline set-ups, type 1 neither, and both types send
// 0x200a once.
TEST_F(AmpRec, EncoderConfigSetsUpThePipelineForKindTwoAndSendsStreamZero) {
  static std::vector<std::uint8_t> sent, size_rec;
  fake::s().answer = [](const fake::Call& c) {
    auto* p = reinterpret_cast<const std::uint8_t*>(c.p2);
    if (c.cmd == 0xba00200au) sent.assign(p, p + AMP_ENCODER_CONFIG_SIZE);
    if (c.who == "img_setup_enc_size") {
      // This call carries its record in p1, unlike the recorder's commands. Its six bytes are the
      // width and height as 16-bit little-endian values, then the rate and the stream: 1920 is
      // 0x0780, stored as 80 07, and 1080 is 0x0438, stored as 38 04.
      p = reinterpret_cast<const std::uint8_t*>(c.p1);
      size_rec.assign(p, p + 6);
    }
    return 0;
  };
  for (std::uint8_t type : {2, 1}) {
    sent.clear();
    size_rec.clear();
    fake::s().calls.clear();
    amp_encoder_config_t r{};
    // Neighbouring bytes get different values, so a field copied from the wrong offset or a record
    // cut short shows up in the comparison.
    for (std::size_t i = 0; i < AMP_ENCODER_CONFIG_SIZE; ++i) r.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    r.bytes[0] = type;
    // 1920 x 1080 as 32-bit words at 4 and 8; 30 fps, stream 1.
    r.bytes[4] = 0x80, r.bytes[5] = 0x07, r.bytes[6] = 0, r.bytes[7] = 0;
    r.bytes[8] = 0x38, r.bytes[9] = 0x04, r.bytes[10] = 0, r.bytes[11] = 0;
    r.bytes[16] = 30, r.bytes[17] = 1;
    EXPECT_EQ(AMP_rec_set_encoder_config(&r), 0);
    std::vector<std::uint8_t> expect(r.bytes, r.bytes + AMP_ENCODER_CONFIG_SIZE);
    expect[17] = 0;
    EXPECT_EQ(sent, expect) << int{type};
    EXPECT_EQ(fake::count_calls("recorder", 0xba00200au), 1);
    const int pipeline = type == 2 ? 1 : 0;
    EXPECT_EQ(fake::count_calls("img_setup_enc_size", 0), pipeline) << int{type};
    EXPECT_EQ(fake::count_calls("img_setup_enc_config", 0), pipeline) << int{type};
    if (type == 2) {
      EXPECT_EQ(size_rec, (std::vector<std::uint8_t>{0x80, 0x07, 0x38, 0x04, 30, 1}));
      // The pipeline's second set-up gets the caller's whole record.
      auto cfg = std::find_if(fake::s().calls.begin(), fake::s().calls.end(),
                              [](const fake::Call& c) { return c.who == "img_setup_enc_config"; });
      ASSERT_NE(cfg, fake::s().calls.end());
      EXPECT_EQ(cfg->p1, reinterpret_cast<VP_INT>(&r));
    }
  }
}

// Each forwarder reaches its own switch: the bypass the codec, the three
// on/off switches the codec's lock, the fourth answers -1, the last three
// the receiver's status, the output's start and its stop.
TEST_F(AmpRec, AudioForwardersReachTheirSwitches) {
  EXPECT_EQ(AMP_audio_set_bypass(1), 0);
  EXPECT_EQ(AMP_audio_cmd_1(1), 0);
  EXPECT_EQ(AMP_audio_cmd_2(0), 0);
  EXPECT_EQ(AMP_audio_cmd_3(1), 0);
  EXPECT_EQ(AMP_audio_set_bypass(0), 0);
  EXPECT_EQ(AMP_audio_cmd_4(), -1);
  EXPECT_EQ(AMP_audio_cmd_5(5, 6), 0);
  EXPECT_EQ(AMP_audio_cmd_6(7, 8), 0);
  EXPECT_EQ(AMP_audio_cmd_7(9, 10), 0);
  std::vector<std::string> who;
  for (const auto& c : fake::s().calls) who.push_back(c.who);
  // Nine calls leave eight names, because the fourth switch reaches nothing. Bypass on and off are
  // two different functions, while the lock is one function whatever the value passed.
  EXPECT_EQ(who, (std::vector<std::string>{"aud_adda_bypass_on", "aud_adda_locked", "aud_adda_locked",
                                           "aud_adda_locked", "aud_adda_bypass_off", "audio_spdif_status",
                                           "aout_start_alt", "adec_stop"}));
}

// The blend configuration reaches the current recorder as a pointer to the
// caller's record, whose areas the recorder then reads.
TEST_F(AmpRec, BlendConfigGoesToTheCurrentRecorderByAddress) {
  stamp_area_t a{1, 200, 200, 28, 50, 999, 0xc1000000u, 0xc1010000u, 0xc1020000u};
  // count is 1, so only the first area pointer is set. Both records are locals of the test and
  // stay valid after the call, which is why the fields can be read through seen further down.
  stamp_blend_config_t cfg{1, 1, {0, 0}, {&a, nullptr, nullptr}};
  const stamp_blend_config_t* seen = nullptr;
  fake::s().answer = [&seen](const fake::Call& c) {
    if (c.cmd == 0xba002059u) seen = reinterpret_cast<const stamp_blend_config_t*>(c.p2);
    return 0;
  };
  EXPECT_EQ(AMP_rec_set_blend_config(&cfg), 0);
  // Fatal, since seen stays null if the command did not arrive and is dereferenced next.
  ASSERT_EQ(seen, &cfg);
  EXPECT_EQ(fake::s().calls.back().p1, 10);
  EXPECT_EQ(seen->mode, 1);
  EXPECT_EQ(seen->count, 1);
  EXPECT_EQ(seen->area[0]->start_y, 999);
  EXPECT_EQ(seen->area[0]->alpha_addr, 0xc1020000u);
}

}  // namespace

namespace {

// The recorder reads every stream record as {kind, stream id, output, more}:
// the wrappers that name a kind's stream send all four words (ASan sees a
// shorter record read past its end).
TEST_F(AmpRec, StreamRecordsCarryTheFourWordsTheRecorderReads) {
  amp_ids.stream_pccam = 21;
  amp_ids.stream_ext = 22;
  amp_ids.stream_fio = 23;
  amp_ids.stream_aio = 24;
  static std::vector<std::vector<VP_INT>> got;
  got.clear();
  fake::s().answer = [](const fake::Call& c) {
    if (c.cmd == 0xba002020u) {
      auto* r = reinterpret_cast<const VP_INT*>(c.p2);
      got.emplace_back(r, r + 4);
    }
    return 0;
  };
  AMP_rec_cmd_2020_by_kind(3, 9);
  AMP_rec_cmd_2020_by_kind(4, 6);
  AMP_rec_set_jpg_format(1);
  // Three calls produce four records. The second words 22, 21 and 24 are ids set above, 23 is used
  // by none of these calls, and the last two words must be sent as zeros, not left out.
  EXPECT_EQ(got, (std::vector<std::vector<VP_INT>>{{3, 0, 0, 0}, {3, 22, 0, 0}, {4, 21, 0, 0}, {7, 24, 0, 0}}));
}

}  // namespace

namespace {

// Pair wrappers build the two 32-bit words the recorder reads, and send them
// to the recorder of their command.
TEST_F(AmpRec, PairWrappersCarryTwoThirtyTwoBitWords) {
  static std::vector<std::vector<std::uint32_t>> got;
  static std::vector<VP_INT> to;
  got.clear();
  to.clear();
  fake::s().answer = [](const fake::Call& c) {
    // Reading as 32-bit words catches a pair built from VP_INT: where that is 64 bits wide and
    // little-endian, {3, 0x1000} would be read here as {3, 0}.
    auto* r = reinterpret_cast<const std::uint32_t*>(c.p2);
    got.emplace_back(r, r + 2);
    to.push_back(c.p1);
    return 0;
  };
  struct Case {
    int (*send)(VP_INT, VP_INT);
    std::uint32_t cmd;
    // Expected p1. Command 0x2054 goes to recorder 0, the others to the current one.
    VP_INT recorder;
  } cases[] = {{AMP_rec_cmd_2054, 0xba002054u, 0}, {AMP_rec_cmd_208f, 0xba00208fu, 10},
               {AMP_rec_cmd_2017, 0xba002017u, 10}, {AMP_rec_cmd_2018, 0xba002018u, 10},
               {AMP_rec_cmd_2024, 0xba002024u, 10}, {AMP_rec_cmd_2041, 0xba002041u, 10},
               {AMP_rec_cmd_2064, 0xba002064u, 10}, {AMP_rec_cmd_206d, 0xba00206du, 10}};
  for (const Case& c : cases) {
    got.clear();
    to.clear();
    EXPECT_EQ(c.send(3, 0x1000), 0);
    ASSERT_EQ(fake::s().calls.back().cmd, c.cmd);
    EXPECT_EQ(got, (std::vector<std::vector<std::uint32_t>>{{3, 0x1000}})) << std::hex << c.cmd;
    EXPECT_EQ(to, std::vector<VP_INT>{c.recorder}) << std::hex << c.cmd;
  }
  // The size wrappers: the pair after the get-config read, and by the flag.
  fake::s().answer = [](const fake::Call& c) {
    // The get-config read that comes before 0x2006 is not a pair; recording it would put an extra
    // entry in front of {320, 240}.
    if (c.cmd == 0xba000006u) return 0;
    auto* r = reinterpret_cast<const std::uint32_t*>(c.p2);
    got.emplace_back(r, r + 2);
    to.push_back(c.p1);
    return 0;
  };
  got.clear();
  to.clear();
  VP_INT out = 0;
  EXPECT_EQ(AMP_rec_cmd_2006(&out, 320, 240), 0);
  EXPECT_EQ(fake::s().calls.back().cmd, 0xba002006u);
  // A flag of 1 selects 0x2028, and 2 below selects 0x2027. The width 0xffff there checks that a
  // value with bit 15 set is not sign-extended.
  EXPECT_EQ(AMP_rec_cmd_2027_2028(640, 480, 1), 0);
  EXPECT_EQ(fake::s().calls.back().cmd, 0xba002028u);
  EXPECT_EQ(AMP_rec_cmd_2027_2028(0xffff, 1, 2), 0);
  EXPECT_EQ(fake::s().calls.back().cmd, 0xba002027u);
  EXPECT_EQ(got, (std::vector<std::vector<std::uint32_t>>{{320, 240}, {640, 480}, {0xffff, 1}}));
  EXPECT_EQ(to, (std::vector<VP_INT>{10, 10, 10}));
}

}  // namespace
