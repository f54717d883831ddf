/*
 * Builds AAC test streams, runs the encoder module and reads results back through outside
 * programs. Streams come either from hand-written silent payloads wrapped by the transport writer
 * or from encode_module, which drives the global aacenc_cfg record frame by frame. The file
 * readers pass a path to a python script or ffmpeg through run and turn the output into fields or
 * samples. Some failures are reported to gtest here, others come back as a status, a log or an
 * empty result that the caller has to check.
 */
#include "aac_test_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "aacenc_module.h"
#include "codec/aac_enc.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace aactest {

namespace {

// One vector element per bit, most significant first: put(b, 3, 1) appends 0, 0, 1.
void put(std::vector<int>& bits, int n, std::uint32_t v) {
  for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((v >> i) & 1u));
}

void ics_info_long_empty(std::vector<int>& b) {
  put(b, 1, 0);  // ics_reserved_bit
  put(b, 2, 0);  // ONLY_LONG_SEQUENCE
  put(b, 1, 0);  // window_shape
  // With no bands, no section, scale factor or spectral bits follow, which is why the blocks can
  // end right after the tail flags.
  put(b, 6, 0);  // max_sfb
  put(b, 1, 0);  // predictor_data_present
}

void ics_tail_empty(std::vector<int>& b) {
  put(b, 1, 0);  // pulse_data_present
  put(b, 1, 0);  // tns_data_present
  put(b, 1, 0);  // gain_control_data_present
}

}  // namespace

std::vector<int> silent_block_bits(int channels) {
  std::vector<int> b;
  if (channels == 1) {
    put(b, 3, 0);  // SCE
    put(b, 4, 0);
    put(b, 8, 100);  // global_gain
    ics_info_long_empty(b);
    ics_tail_empty(b);
  } else {
    put(b, 3, 1);  // CPE
    put(b, 4, 0);
    put(b, 1, 1);  // common_window
    // With a common window the info comes once, before both channels' gains; in the single channel
    // element it follows the gain.
    ics_info_long_empty(b);
    put(b, 2, 0);  // ms_mask_present
    for (int ch = 0; ch < 2; ++ch) {
      put(b, 8, 100);
      ics_tail_empty(b);
    }
  }
  // One channel makes exactly 32 bits here; two make 46 and get two bits of padding.
  put(b, 3, 7);  // END
  while (b.size() % 8) b.push_back(0);
  return b;
}

// The start bit comes from aacenc_tt_begin, so the payload is written behind whatever the writer
// put there. The range is read again after aacenc_tt_end, and the copy takes whole bytes from
// start_bit / 8.
std::vector<std::uint8_t> frame(aacenc_transport_t* t, const std::vector<int>& payload, int fullness, int* rc) {
  std::vector<std::uint8_t> buf(1636, 0);
  aacenc_outbuf_t out{buf.data(), 0, 0, 0};
  *rc = aacenc_tt_begin(t, &out);
  if (*rc != 0) return {};
  bitwriter_t w;
  bitwriter_init(&w, buf.data(), 1636, out.start_bit);
  for (int bit : payload) bitwriter_put(&w, 1, static_cast<std::uint32_t>(bit));
  bitwriter_complete(&w);
  out.end_bit = out.start_bit + static_cast<std::int32_t>(payload.size());
  *rc = aacenc_tt_end(t, out.end_bit - out.start_bit, fullness, &out);
  if (*rc != 0) return {};
  const std::int32_t bits = out.end_bit - out.start_bit;
  return {buf.begin() + out.start_bit / 8, buf.begin() + out.start_bit / 8 + bits / 8};
}

std::string temp_file(const std::string& name) { return tsup::temp_path("aacenc_" + name); }

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Collects standard output only. The status is the raw value of pclose, not the exit code, so
// callers compare it with 0; -1 also stands for a failed popen.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::vector<Fields> read_headers(char format, const std::string& path) {
  int status = 0;
  const std::string out = run(tsup::python3_stdlib() + " " + std::string(CODEC_TEST_DIR) + "/aac_headers.py " + format + " " + path, &status);
  // A failing script marks the test as failed, but the records it did print are still returned.
  EXPECT_EQ(0, status) << out;
  std::vector<Fields> recs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Fields f;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      // Splits at the first equals sign, so a value may hold more of them; words without one are
      // dropped.
      const auto eq = w.find('=');
      if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    recs.push_back(f);
  }
  return recs;
}

int num(const Fields& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end()) {
    ADD_FAILURE() << "no field " << key;
    return -1;
  }
  // A value that does not start with a number makes stoi throw.
  return std::stoi(it->second);
}

std::vector<std::int16_t> ffmpeg_decode(const std::string& path, const std::string& input_format, std::string* log) {
  const std::string pcm = path + ".pcm";
  const std::string err = path + ".err";
  int status = 0;
  run("ffmpeg -nostdin -v error -err_detect explode -xerror " +
          (input_format.empty() ? std::string() : "-f " + input_format + " ") + "-i " + path +
          " -f s16le -acodec pcm_s16le -y " + pcm + " 2>" + err,
      &status);
  std::ifstream e(err);
  std::stringstream es;
  es << e.rdbuf();
  *log = es.str();
  // Keeps a failure without messages visible, so an empty log means ffmpeg succeeded.
  if (status != 0 && log->empty()) *log = "ffmpeg exit " + std::to_string(status);
  std::ifstream f(pcm, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> s(raw.size() / 2);
  // Little-endian bytes go through uint8_t so the low one is not sign-extended: 0xFE, 0xFF gives
  // -2.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                     (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
  std::remove(pcm.c_str());
  std::remove(err.c_str());
  return s;
}

std::vector<std::int16_t> sox_stereo(const std::string& name, std::uint32_t rate, const std::string& effects) {
  std::string err;
  const std::string r = std::to_string(rate);
  const std::string dir = tsup::cached_commands(
      name, {"sox -R -r " + r + " -c 2 -n -r " + r + " -c 2 -b 16 -e signed-integer -L -t raw pcm.raw synth " + effects},
      {"sox"}, "", &err);
  if (dir.empty()) return {};
  std::ifstream f(dir + "/pcm.raw", std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm(b.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[2 * i]) | (static_cast<std::uint8_t>(b[2 * i + 1]) << 8));
  return pcm;
}

Encoded encode_module(const std::vector<std::int16_t>& pcm, const ModuleRun& run) {
  aacenc_reset_statics();
  // The fill value lets runs with different fills show whether the output depends on the work
  // memory's old contents.
  std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE, run.work_fill);
  std::vector<std::uint8_t> out(AACENC_OUTPUT_SIZE);
  auto& c = aacenc_cfg;
  c.in_rate = run.rate;
  c.out_rate = run.mode == 0 ? run.rate : run.rate / 2;
  c.in_channels = run.channels;
  c.out_channels = run.mode == 3 ? 1 : run.channels;
  c.bit_rate = run.bit_rate;
  c.quant_effort = run.effort;
  c.use_tns = run.tns;
  c.format = static_cast<std::uint8_t>(run.format);
  c.mode = run.mode;
  // The record keeps pointers into this function's vectors, so they are valid only until it
  // returns.
  c.work_mem = work.data();
  aacenc_setup();
  Encoded e;
  e.init = aacenc_init();
  // The other modes halve the rate, so 2048 input pairs make 1024 at the output rate.
  const std::size_t n = run.mode == 0 ? 1024 : 2048;
  std::vector<std::uint32_t> pairs(n);
  // A last partial frame is not encoded: 5000 pairs in mode 0 give 4 frames and leave 904.
  for (std::size_t f = 0; f < pcm.size() / (2 * n); ++f) {
    for (std::size_t i = 0; i < n; ++i)
      pairs[i] = static_cast<std::uint16_t>(pcm[2 * (f * n + i)]) |
                 (static_cast<std::uint32_t>(static_cast<std::uint16_t>(pcm[2 * (f * n + i) + 1])) << 16);
    // Runs before input and output are set, so changes to those two fields are overwritten.
    if (run.before_frame) run.before_frame(static_cast<int>(f));
    c.input = pairs.data();
    c.output = out.data();
    EXPECT_EQ(0, aacenc_encode_frame()) << "frame " << f;
    e.frame_bytes.push_back((c.frame_bits + 7) / 8);
    e.stream.insert(e.stream.end(), out.begin(), out.begin() + e.frame_bytes.back());
    if (run.after_frame) run.after_frame(static_cast<int>(f));
  }
  return e;
}

void AdtsCrc::feed(const std::uint8_t* buf, int from, int n, int limit) {
  for (int i = from; i < from + n; ++i) {
    // Bits from limit on count as zero without touching buf.
    const int b = i < limit ? (buf[i / 8] >> (7 - i % 8)) & 1 : 0;
    // The polynomial is applied when the outgoing bit differs from the input bit. From 0xFFFF a 1
    // gives 0xFFFE, while a 0 gives 0xFFFE ^ 0x8005 = 0x7FFB. The register carries over between
    // calls, so ranges can be chained.
    const bool top = ((reg & 0x8000) != 0) != (b != 0);
    reg = static_cast<std::uint16_t>(reg << 1);
    if (top) reg ^= 0x8005;
  }
}

}  // namespace aactest
