// HE-AAC streams of tools/sbr_streams.py (written from the syntax): ffmpeg
// decodes them at twice the core rate with the levels and stereo parameters
// they code, and the decoder's own SBR readers, fed the payloads the AAC core
// collects from their fill elements, read every payload to its end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aacdec_bitreader.h"
#include "aacdec_sbr_if.h"
#include "codec/aac_dec.h"
#include "aacdec_test_util.h"
#include "psdec_internal.h"
#include "sbrdec_internal.h"
#include "test_support/tool_cache.h"

namespace {

struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> pcm;  // ffmpeg's decode, interleaved
  int rate = 0, channels = 0;
  std::string error;
};

// The writer's stream for the given arguments, ffmpeg's decode and ffprobe's
// rate and channels, made once per build tree.
Stream make(const std::string& name, const std::string& args, bool loas = false) {
  const std::string script = tsup::source_path("tools/sbr_streams.py");
  Stream s;
  std::string err;
  const std::string dir = tsup::cached_commands(
      "sbr-streams-" + name,
      {"python3 " + script + " out " + args,
       std::string("ffmpeg -nostdin -v error ") + (loas ? "-f loas " : "") + "-i out -f s16le -acodec pcm_s16le ref.raw",
       "ffprobe -v error -show_entries stream=sample_rate,channels -of default=nw=1 out > probe.txt"},
      {"ffmpeg", "ffprobe", "python3"}, aacdtest::sbr_streams_digest(), &err);
  if (dir.empty()) {
    s.error = err.empty() ? "the stream could not be made" : err;
    return s;
  }
  s.bytes = aacdtest::read_file(dir + "/out");
  const auto raw = aacdtest::read_file(dir + "/ref.raw");
  s.pcm.resize(raw.size() / 2);
  std::memcpy(s.pcm.data(), raw.data(), s.pcm.size() * 2);
  std::ifstream probe(dir + "/probe.txt");
  for (std::string line; std::getline(probe, line);) {
    if (line.rfind("sample_rate=", 0) == 0) s.rate = std::stoi(line.substr(12));
    if (line.rfind("channels=", 0) == 0) s.channels = std::stoi(line.substr(9));
  }
  return s;
}

double level_db(const Stream& s, int channel, std::size_t skip_frames) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = skip_frames * 2048 * 2 + static_cast<std::size_t>(channel); i < s.pcm.size(); i += 2, ++n)
    sum += static_cast<double>(s.pcm[i]) * s.pcm[i];
  return 10 * std::log10(sum / static_cast<double>(n) + 1e-9);
}

struct Row {
  const char* name;
  std::string args;
  int core_rate;
  bool loas;
  int frames;
};

const Row kRows[] = {
    {"m8000", "--rate 8000", 8000, false, 50},
    {"m11025", "--rate 11025", 11025, false, 50},
    {"m12000", "--rate 12000 --grid fixfix2", 12000, false, 50},
    {"m16000", "--rate 16000 --grid fixfix4 --amp-res 0", 16000, false, 50},
    {"m22050", "--rate 22050 --grid varvar --dt --ext 14", 22050, false, 50},
    {"m24000", "--rate 24000 --grid fixvar --harmonic --invf 3", 24000, false, 50},
    {"s22050", "--rate 22050 --channels 2 --grid varfix", 22050, false, 50},
    {"c24000", "--rate 24000 --channels 2 --coupling --balance 10 --dt", 24000, false, 50},
    {"ps20", "--rate 24000 --ps 4:2 --header-every 10", 24000, false, 50},
    {"ps34", "--rate 22050 --ps 3:1 --ps-bands 34 --ps-var --transport loas", 22050, true, 50},
    {"ps10", "--rate 16000 --ps 6:5 --ps-bands 10 --ps-fine --ext 14 --amp-res 0", 16000, false, 50},
};

TEST(SbrStreams, FfmpegDecodesThemAtTwiceTheCoreRate) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const Stream s = make(r.name, r.args + " --frames " + std::to_string(r.frames), r.loas);
    ASSERT_TRUE(s.error.empty()) << s.error;
    EXPECT_EQ(2 * r.core_rate, s.rate);
    // ffmpeg's decoder gives every HE-AAC stream two channels.
    EXPECT_EQ(2, s.channels);
    EXPECT_EQ(static_cast<std::size_t>(r.frames) * 2048 * 2, s.pcm.size());
  }
}

TEST(SbrStreams, EnvelopeStepsAndStereoParametersAsCoded) {
  // A silent core: all the sound is the SBR noise floor, which follows the
  // envelope: 2 steps of 3 dB are 6 dB.
  const Stream a = make("lv10", "--core silence --level 10 --frames 30");
  const Stream b = make("lv12", "--core silence --level 12 --frames 30");
  ASSERT_TRUE(a.error.empty() && b.error.empty()) << a.error << b.error;
  EXPECT_NEAR(6.0, level_db(b, 0, 4) - level_db(a, 0, 4), 0.3);
  // The same step coded across time in the middle of a stream.
  const Stream t = make("lvstep", "--core silence --level 10 --level-step 15:2 --dt --frames 30");
  ASSERT_TRUE(t.error.empty()) << t.error;
  Stream first = t, second = t;
  first.pcm.assign(t.pcm.begin(), t.pcm.begin() + 14 * 4096);
  second.pcm.assign(t.pcm.begin() + 17 * 4096, t.pcm.end());
  EXPECT_NEAR(6.0, level_db(second, 0, 0) - level_db(first, 0, 4), 0.3);

  // PS: IID index 4 (coarse) is 10 dB between the channels; ICC index 7 is
  // rho -1.
  const Stream iid = make("psiid", "--core silence --ps 4:0 --frames 30");
  ASSERT_TRUE(iid.error.empty()) << iid.error;
  EXPECT_NEAR(10.0, level_db(iid, 0, 4) - level_db(iid, 1, 4), 0.2);
  const Stream icc = make("psicc", "--core silence --ps 0:7 --frames 30");
  ASSERT_TRUE(icc.error.empty()) << icc.error;
  double lr = 0, ll = 0, rr = 0;
  for (std::size_t i = 4 * 4096; i + 1 < icc.pcm.size(); i += 2) {
    lr += static_cast<double>(icc.pcm[i]) * icc.pcm[i + 1];
    ll += static_cast<double>(icc.pcm[i]) * icc.pcm[i];
    rr += static_cast<double>(icc.pcm[i + 1]) * icc.pcm[i + 1];
  }
  EXPECT_LT(lr / std::sqrt(ll * rr), -0.99);
}

// The payloads the core collects, kept by a stand-in stage.
std::vector<sbrdec_payload_t> g_payloads;
int g_handle;
void* keep_open(std::int32_t, std::int32_t, std::int8_t, std::int32_t) { return &g_handle; }
int keep_frame(void*, const sbrdec_payload_list_t* list, std::int32_t*, std::int32_t*, std::int8_t, std::int32_t,
               int) {
  for (std::uint32_t i = 0; i < list->count && i < 2; ++i) g_payloads.push_back(list->payload[i]);
  return 2;  // the core alone
}

TEST(SbrStreams, TheDecodersReadersReadEveryPayloadToItsEnd) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const Stream s = make(r.name, r.args + " --frames " + std::to_string(r.frames), r.loas);
    ASSERT_TRUE(s.error.empty()) << s.error;
    aacdtest::DecodeRun run;
    run.transport = r.loas ? 3 : 2;
    run.before_init = [] { aacdec_sbr_ops = {keep_open, keep_frame}; };
    g_payloads.clear();
    aacdtest::decode_module(s.bytes, run);
    aacdec_reset_static();
    ASSERT_EQ(static_cast<std::size_t>(r.frames), g_payloads.size());

    sbr_common_t c{};
    sbrdec_header_defaults(&c, r.core_rate, 1024);
    ps_dec_t ps{};
    int frame = 0, headers = 0, ps_blocks = 0;
    for (const auto& p : g_payloads) {
      SCOPED_TRACE(frame);
      aacdec_bitreader_t br{};
      sbrdec_br_init(&br, p.bytes, 8 * p.count);
      aacdec_br_read(&br, 4);
      if (p.ext_type == 14) {
        ASSERT_EQ(1, sbrdec_crc_check(&br, 8 * p.count - 14));
      }
      if (aacdec_br_read(&br, 1)) {
        ++headers;
        if (sbrdec_parse_header(&c, &br, p.element_type)) {
          ASSERT_EQ(0, sbrdec_calc_freq_tables(&c));
        }
        c.state = 2;
      }
      ASSERT_EQ(2, c.state);
      sbr_frame_data_t f0{}, f1{};
      ps.data_available = 0;
      const int ok = p.element_type == 1 ? sbrdec_parse_cpe(&c, &f0, &f1, &br) : sbrdec_parse_sce(&c, &f0, &ps, &br);
      ASSERT_EQ(1, ok);
      // The payload holds the data and at most the padding to its last byte.
      EXPECT_GE(br.bits_left, 0);
      EXPECT_LT(br.bits_left, 8);
      ps_blocks += ps.data_available;
      ++frame;
    }
    EXPECT_GE(headers, 1);
    const bool with_ps = r.args.find("--ps ") != std::string::npos;
    EXPECT_EQ(with_ps ? r.frames : 0, ps_blocks);
  }
}

}  // namespace
