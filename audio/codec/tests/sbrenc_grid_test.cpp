// The SBR encoder's time grid: the transient detector and the FIXVAR,
// VARFIX and VARVAR grids it leads to, on their own and through the whole
// encoder on castanet-like clicks, against FIXFIX framing of the same input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacenc_instance.h"
#include "codec/aac_enc.h"
#include "sbrenc_internal.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

std::vector<int> borders(const sbr_enc_grid_t& g) { return {g.border, g.border + g.num_env + 1}; }
std::vector<int> follow(const sbr_grid_state_t& s) { return {s.follow, s.follow + s.follow_n}; }

// Energy rows of silence with one onset: the SBR band jumps from a quiet
// floor to loud at `row`.
struct Rows {
  float e[2 * kSbrSteps][kSbrBands] = {};
  explicit Rows(int row) {
    for (int t = 0; t < 2 * kSbrSteps; ++t)
      for (int k = 0; k < kSbrBands; ++k) e[t][k] = t >= row ? 1e7f : 100.0f;
  }
};

}  // namespace

// A transient's border, the two after it (2 and 4 steps) and the fill to
// the end of the look-ahead in segments of 6 (positions 0-3), 4 (4, 5) or
// up to 8 (later); the frame ends on the first border at or past 16 and
// carries the rest into the next frame; the pointer names the transient's
// envelope.
TEST(SbrGrid, TransientPositionsSetTheFillAfterIt) {
  struct Row {
    int position;
    std::vector<int> borders;
    int end, pointer;
    std::vector<int> follow;
  };
  const Row rows[] = {
      {0, {0, 4, 6, 10, 16}, 0, 4, {0, 6}},   {2, {0, 6, 8, 12, 18}, 2, 4, {2, 8}},
      {5, {0, 9, 11, 15, 19}, 3, 4, {3, 7}},  {6, {0, 10, 12, 16}, 0, 3, {0, 8}},
      {15, {0, 11, 19}, 3, 1, {3, 5, 9}},     {12, {0, 8, 16}, 0, 1, {0, 2, 6}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.position);
    sbr_grid_state_t st;
    sbr_grid_state_reset(&st);
    sbr_enc_grid_t g;
    sbr_grid_generate(&st, 1, r.position, 0, 0, &g);
    EXPECT_EQ(g.cls, 1);
    EXPECT_EQ(borders(g), r.borders);
    EXPECT_EQ(g.abs1, r.end);
    EXPECT_EQ(g.pointer, r.pointer);
    EXPECT_EQ(follow(st), r.follow);
    // The envelope the pointer names starts on the transient (FIXVAR:
    // envelope n + 1 - p).
    EXPECT_EQ(g.border[g.num_env + 1 - g.pointer], r.position + 4);
  }
}

// Classes over frames: two transients give FIXVAR then VARVAR; a frame
// without one after FIXVAR is VARFIX, then FIXFIX; a split frame is FIXFIX
// with two envelopes; static framing keeps FIXFIX of its count. Each frame
// starts where the last one ended.
TEST(SbrGrid, ClassesFollowTheTransients) {
  struct Frame {
    int transient, position, split;
    int cls;
    std::vector<int> borders;
  };
  const std::vector<std::vector<Frame>> runs = {
      {{1, 6, 0, 1, {0, 10, 12, 16}}, {1, 6, 0, 3, {0, 10, 12, 16}}, {0, 0, 0, 2, {0, 8, 16}}, {0, 0, 0, 0, {0, 16}}},
      {{1, 15, 0, 1, {0, 11, 19}}, {0, 0, 1, 2, {3, 5, 9, 16}}, {0, 0, 1, 0, {0, 8, 16}}},
      {{1, 2, 0, 1, {0, 6, 8, 12, 18}}, {1, 9, 0, 3, {2, 8, 13, 15, 19}}, {0, 0, 0, 2, {3, 9, 16}}},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    sbr_grid_state_t st;
    sbr_grid_state_reset(&st);
    int end = 0;
    for (std::size_t f = 0; f < runs[i].size(); ++f) {
      SCOPED_TRACE(testing::Message() << "run " << i << " frame " << f);
      const Frame& fr = runs[i][f];
      sbr_enc_grid_t g;
      sbr_grid_generate(&st, fr.transient, fr.position, fr.split, 0, &g);
      EXPECT_EQ(g.cls, fr.cls);
      EXPECT_EQ(borders(g), fr.borders);
      EXPECT_EQ(g.border[0], end) << "starts where the last frame ended";
      end = g.border[g.num_env] - kSbrSteps;
      if (fr.transient != 0) {
        const int l_a = g.cls == 2 ? g.pointer - 1 : g.num_env + 1 - g.pointer;
        EXPECT_EQ(g.border[l_a], fr.position + 4);
      }
    }
  }
  sbr_grid_state_t st;
  sbr_grid_state_reset(&st);
  sbr_enc_grid_t g;
  sbr_grid_generate(&st, 0, 0, 1, 4, &g);
  EXPECT_EQ(borders(g), (std::vector<int>{0, 4, 8, 12, 16}));
}

// The detector: an onset in the SBR band at step 5..19 is found at that
// step (position = step - 4; one at step 4 was the previous frame's last
// value); a flat band and an onset below kx are not transients.
TEST(SbrGrid, TheDetectorFindsAnOnsetInTheSbrBandAtItsStep) {
  for (int row : {5, 7, 12, 19}) {
    SCOPED_TRACE(row);
    sbr_grid_state_t st;
    sbr_grid_state_reset(&st);
    const Rows r(row);
    int position = -1;
    EXPECT_EQ(sbr_transient_detect(&st, r.e, 20, 40, 48000, &position), 1);
    EXPECT_EQ(position, row - 4);
  }
  sbr_grid_state_t st;
  sbr_grid_state_reset(&st);
  const Rows flat(0);
  int position = -1;
  EXPECT_EQ(sbr_transient_detect(&st, flat.e, 20, 40, 48000, &position), 0);
  Rows low(10);
  for (auto& t : low.e)
    for (int k = 20; k < kSbrBands; ++k) t[k] = 100.0f;
  EXPECT_EQ(sbr_transient_detect(&st, low.e, 20, 40, 48000, &position), 0);
}

// Castanet-like clicks (2 ms bursts of decaying noise over a quiet floor)
// through HE-AAC at 48000 Hz: with the detector the frames around the clicks
// are FIXVAR/VARVAR/VARFIX, ffmpeg decodes the stream without a word, and
// the high band's energy in the 27 ms before each click (relative to the
// click's) is lower than the same encoder's with FIXFIX framing.
TEST(SbrGrid, ClicksGetVariableGridsAndLessPreEchoThanFixfix) {
  constexpr std::uint32_t kRate = 48000;
  const std::size_t frames = 5 * kRate;
  std::vector<std::int16_t> pcm(2 * frames);
  std::vector<std::size_t> clicks;
  std::uint32_t seed = 99;
  for (std::size_t c = 9000; c + 2000 < frames; c += 17771) clicks.push_back(c);
  std::vector<double> x(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = 20.0 * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5);
  }
  for (std::size_t c : clicks)
    for (std::size_t i = 0; i < 480; ++i) {
      seed = seed * 1664525u + 1013904223u;
      x[c + i] += 24000.0 * std::exp(-static_cast<double>(i) / 96.0) * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5);
    }
  for (std::size_t i = 0; i < frames; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(x[i]);
  const std::string input = aactest::temp_file("sbr-clicks.raw");
  {
    std::vector<std::uint8_t> bytes(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(pcm[2 * i] & 0xff);
      bytes[2 * i + 1] = static_cast<std::uint8_t>((pcm[2 * i] >> 8) & 0xff);
    }
    aactest::write_file(input, bytes);
  }
  double pre_echo[2] = {0, 0};
  for (int fixfix = 0; fixfix < 2; ++fixfix) {
    SCOPED_TRACE(fixfix != 0 ? "FIXFIX framing" : "the detector's grids");
    aactest::ModuleRun mr;
    mr.rate = kRate;
    mr.channels = 1;
    mr.mode = 1;
    mr.bit_rate = 32000;
    int classes[4] = {0, 0, 0, 0};
    int crossover = 0;
    mr.before_frame = [&](int) {
      auto* e = reinterpret_cast<aacenc_t*>(aacenc_cfg.work_mem);
      if (fixfix != 0) e->sbr->cfg.static_framing = 1, e->sbr->cfg.static_env_log2 = 0;
    };
    mr.after_frame = [&](int) {
      const auto* e = reinterpret_cast<const aacenc_t*>(aacenc_cfg.work_mem);
      ++classes[e->sbr->ch[0].out.grid.cls];
      crossover = e->sbr->crossover_hz;
    };
    const aactest::Encoded enc = aactest::encode_module(pcm, mr);
    ASSERT_EQ(enc.init, 0);
    if (fixfix == 0) {
      EXPECT_GE(classes[1] + classes[3], static_cast<int>(clicks.size()) - 1) << "FIXVAR/VARVAR frames";
      EXPECT_GE(classes[2], static_cast<int>(clicks.size()) - 1) << "VARFIX frames";
    } else {
      EXPECT_EQ(classes[1] + classes[2] + classes[3], 0);
    }
    const std::string path = aactest::temp_file(fixfix != 0 ? "sbr-clicks-fixfix.aac" : "sbr-clicks-var.aac");
    aactest::write_file(path, enc.stream);
    int st = 0;
    const std::string said = aactest::run("ffmpeg -nostdin -v error -err_detect explode -xerror -y -i " + path +
                                              " -f s16le -acodec pcm_s16le " + path + ".raw 2>&1",
                                          &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_EQ(said, "");
    std::ostringstream cmd;
    cmd << tsup::python3() << " " << tsup::source_path("audio/codec/tests/sbr_pre_echo.py") << " " << input << " "
        << path << ".raw " << kRate << " 2 " << crossover;
    for (std::size_t c : clicks) cmd << " " << c;
    const std::string out = aactest::run(cmd.str() + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    std::istringstream in(out);
    int lag = 0, n = 0;
    in >> lag >> pre_echo[fixfix] >> n;
    EXPECT_EQ(n, static_cast<int>(clicks.size())) << out;
    std::printf("%s: lag %d, pre-echo %.2f dB\n", fixfix != 0 ? "FIXFIX" : "variable", lag, pre_echo[fixfix]);
  }
  EXPECT_LT(pre_echo[0], pre_echo[1] - 3.0) << "the variable grids keep the high band out of the time before a click";
}

// The first payload goes out twice, so its grid ends on the frame's end even
// when the input opens with a transient (a tone from the first sample, a
// click in the first frame, coded with the second); every later frame starts
// where the one before ended. (A FIXVAR first payload sent twice made a stream that ffmpeg and
// our decoder read apart, 23 to 29 dB above the crossover.)
TEST(SbrGrid, TheFirstPayloadSentTwiceEndsOnItsFrame) {
  for (int click : {0, 1}) {
    SCOPED_TRACE(click != 0 ? "a click in the first frame" : "a tone from the first sample");
    std::vector<std::int16_t> pcm(2 * 2048 * 8);
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
      const double v = click != 0 ? (i >= 700 && i < 900 ? 20000.0 * std::sin(2.7 * static_cast<double>(i)) : 0.0)
                                  : 8000.0 * std::sin(2 * M_PI * 11000.0 * static_cast<double>(i) / 48000);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(v);
    }
    aactest::ModuleRun mr;
    mr.channels = 1;
    mr.mode = 1;
    mr.bit_rate = 32000;
    std::vector<sbr_enc_grid_t> grids;
    mr.after_frame = [&](int) {
      grids.push_back(reinterpret_cast<const aacenc_t*>(aacenc_cfg.work_mem)->sbr->ch[0].out.grid);
    };
    ASSERT_EQ(aactest::encode_module(pcm, mr).init, 0);
    ASSERT_EQ(grids.size(), 8u);
    EXPECT_EQ(grids[0].border[grids[0].num_env], kSbrSteps);
    for (std::size_t f = 1; f < grids.size(); ++f)
      EXPECT_EQ(grids[f].border[0], grids[f - 1].border[grids[f - 1].num_env] - kSbrSteps) << f;
  }
}
