// Audio codec library speed against ffmpeg on the same input, one run each:
//   ac3dec  60 s of 48 kHz 5.1 pink noise, ffmpeg's AC-3 at 448 kbit/s, six
//           channels out; ffmpeg decodes with ac3_fixed
//   ac3enc  the same 60 s as 48 kHz stereo 16-bit PCM into 2/0 192 kbit/s
//           syncframes; ffmpeg encodes with ac3_fixed
//   imadec  IMA ADPCM (ffmpeg's adpcm_ima_wav, 2048-byte blocks, stereo)
//   imaenc  the stereo PCM into 2041-sample blocks; ffmpeg adpcm_ima_wav
//   mp3     libmp3lame 128 kbit/s, 44.1 kHz stereo
//   mp2     ffmpeg's mp2 192 kbit/s, 44.1 kHz stereo
//   cavlc   300 pictures of 1920x1088 (an IDR, then P pictures cycling eight
//           sets of random macroblock records) coded into H.264; ffmpeg
//           decodes the stream (goal ours/ffmpeg >= 2)
//   jpeg    a 12 MP picture (4000x3000, cjpeg -optimize: its own Huffman
//           tables) re-coded with the standard tables by pjpeg_convert, as
//           the EXIF demuxer calls it; jpegtran (no switches: standard
//           tables) re-codes the same file as a child (goal ours/jpegtran
//           >= 0.5)
//   cavld   300 x264 baseline pictures (two references, intra 4x4, CAVLC)
//           of 720x480, the largest picture the transcoder takes (1350
//           macroblocks), turned into the DSP decoder's stream one access
//           unit a call; ffmpeg decodes the same stream (goal >= 2)
// Each module is driven as the audio services drive it (set-up once, one
// call a frame). ffmpeg runs `-threads 1` as a child: its figure is the
// whole process's CPU time. Prints frames per CPU second, the ratio
// ours/ffmpeg (goal >= 0.5), the high-water mark of each pattern-filled
// work block, and the heap allocations made inside the codec calls (goal 0;
// not counted in sanitizer builds). AAC has its own benches (aacenc_bench,
// aacdec_bench).
//
//   codec_bench [dir [row]]   (dir holds the streams, default the temporary
//                             directory; row runs one row: ac3dec, ac3enc,
//                             imadec, imaenc, mp3, mp2, cavlc, cavld or jpeg)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "annexb_split.h"
#include "jpeg_segments.h"
#include "bench_cpu.h"
#include "cavlc_stream.h"
#include "codec/cavlc.h"
#include "codec/cavld.h"
#include "soc/dram.h"
#include "bench_files.h"
#include "codec/ac3_dec.h"
#include "codec/ac3_enc.h"
#include "codec/adpcm.h"
#include "codec/mpeg_dec.h"
#include "codec/pjpeg.h"

// Heap allocations while counting is on: malloc and friends pass through to
// the C library's own. Sanitizers keep their own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define CODEC_BENCH_COUNTS_ALLOCATIONS 0
#else
#define CODEC_BENCH_COUNTS_ALLOCATIONS 1
namespace {
bool g_counting = false;
long g_allocations = 0;
}  // namespace
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  if (g_counting) ++g_allocations;
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  if (g_counting) ++g_allocations;
  return __libc_realloc(p, n);
}
}
#endif

namespace {

using benchcpu::children_cpu_seconds;
using benchcpu::cpu_seconds;

constexpr std::uint8_t kPattern = 0xC3;

// CPU time of the codec calls only, with their allocations counted.
struct Meter {
  double seconds = 0;
  double t0 = 0;
  void start() {
#if CODEC_BENCH_COUNTS_ALLOCATIONS
    g_counting = true;
#endif
    t0 = cpu_seconds();
  }
  void stop() {
    seconds += cpu_seconds() - t0;
#if CODEC_BENCH_COUNTS_ALLOCATIONS
    g_counting = false;
#endif
  }
};

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Bytes of the work block the module wrote (from the end of the pattern).
std::size_t high_water(const std::vector<std::uint8_t>& work) {
  std::size_t high = work.size();
  while (high > 0 && work[high - 1] == kPattern) --high;
  return high;
}

// Interleaved 16-bit stereo as pair words, left in the low half.
std::vector<std::uint32_t> read_pairs(const std::string& path) {
  const std::vector<std::uint8_t> pcm = read_all(path);
  std::vector<std::uint32_t> pairs(pcm.size() / 4);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    pairs[i] = std::uint32_t{pcm[4 * i]} | std::uint32_t{pcm[4 * i + 1]} << 8 | std::uint32_t{pcm[4 * i + 2]} << 16 |
               std::uint32_t{pcm[4 * i + 3]} << 24;
  return pairs;
}

std::string work_line(const std::vector<std::uint8_t>& work) {
  return "work block high-water mark " + std::to_string(high_water(work)) + " of " + std::to_string(work.size()) +
         " bytes";
}

// ffmpeg's CPU seconds for one command, or a negative figure when it failed.
double ffmpeg_seconds(const std::string& args) {
  const double c0 = children_cpu_seconds();
  if (!benchcpu::sh("ffmpeg -nostdin -v error -threads 1 " + args)) return -1;
  return children_cpu_seconds() - c0;
}

bool report(const char* name, std::size_t frames, double audio_s, const Meter& ours, double theirs,
            const char* work_line = nullptr) {
  if (theirs < 0) return false;
  std::printf("%-7s frames %zu (%.1f s of audio)\n", name, frames, audio_s);
  std::printf("        ours              %.0f frames per CPU second, %.1f x real time\n", frames / ours.seconds,
              audio_s / ours.seconds);
  std::printf("        ffmpeg (process)  %.0f frames per CPU second, %.1f x real time\n", frames / theirs,
              audio_s / theirs);
  std::printf("        ratio ours/ffmpeg %.2f (goal >= 0.5)\n", theirs / ours.seconds);
  if (work_line != nullptr) std::printf("        %s\n", work_line);
  return true;
}

// The 60 s source: pink noise at 48 kHz, as six channels and as stereo PCM.
bool sources(const std::string& dir) {
  const std::string noise = "-f lavfi -i anoisesrc=color=pink:sample_rate=48000:duration=60:amplitude=0.5 ";
  return benchcpu::sh("ffmpeg -nostdin -v error -y " + noise + "-ac 6 -c:a ac3 -b:a 448k " + dir +
                      "/codec_bench_51.ac3") &&
         benchcpu::sh("ffmpeg -nostdin -v error -y " + noise + "-ac 2 -f s16le -c:a pcm_s16le " + dir +
                      "/codec_bench_2ch.raw") &&
         benchcpu::sh("ffmpeg -nostdin -v error -y -f s16le -ar 48000 -ac 2 -i " + dir +
                      "/codec_bench_2ch.raw -c:a adpcm_ima_wav -block_size 2048 " + dir + "/codec_bench_ima.wav");
}

bool ac3dec_row(const std::string& dir) {
  const std::string path = dir + "/codec_bench_51.ac3";
  const std::vector<std::uint8_t> stream = read_all(path);
  std::vector<std::uint8_t> work(kAc3DecWorkBytes, kPattern);
  std::vector<std::uint8_t> out(kAc3DecMaxFrameBytes);
  auto& d = ac3dec_cfg;
  d = {};
  d.output_mode = 7;
  d.lfe_output = 1;
  d.output_channels = 6;
  d.byte_order = 1;
  d.work_mem = work.data();
  ac3dec_setup();
  Meter m;
  std::size_t frames = 0, pos = 0;
  while (pos < stream.size()) {
    d.input = stream.data() + pos;
    d.input_size = static_cast<std::uint16_t>(std::min<std::size_t>(stream.size() - pos, 0xffff));
    d.output = out.data();
    m.start();
    ac3dec_init();
    ac3dec_decode_frame();
    m.stop();
    frames += d.frame_decoded;
    if (d.bytes_consumed == 0) break;
    pos += d.bytes_consumed;
  }
  return report("ac3dec", frames, frames * 1536.0 / 48000, m,
                ffmpeg_seconds("-c:a ac3_fixed -i " + path + " -f null -"), work_line(work).c_str());
}

bool ac3enc_row(const std::string& dir) {
  const std::string path = dir + "/codec_bench_2ch.raw";
  const std::vector<std::uint32_t> pairs = read_pairs(path);
  std::vector<std::uint8_t> work(kAc3EncWorkBytes, kPattern);
  std::vector<std::uint16_t> out(kAc3EncMaxFrameBytes / 2);
  auto& c = ac3enc_cfg;
  c = {};
  c.sample_rate = 48000;
  c.bit_rate = 192000;
  c.coding_mode = 2;
  c.output_swap = 1;
  c.work_mem = work.data();
  ac3enc_setup();
  ac3enc_set_bitrate();
  Meter m;
  std::size_t frames = 0;
  for (std::size_t at = 0; at + kAc3EncFrameSamples <= pairs.size(); at += kAc3EncFrameSamples) {
    c.input = pairs.data() + at;
    c.output = out.data();
    m.start();
    ac3enc_encode_frame();
    m.stop();
    if (c.frame_bits != 0) ++frames;
  }
  return report("ac3enc", frames, frames * 1536.0 / 48000, m,
                ffmpeg_seconds("-f s16le -ar 48000 -ac 2 -i " + path + " -c:a ac3_fixed -b:a 192k -f null -"),
                work_line(work).c_str());
}

// The data chunk of a WAVE file: offset and size, or {0, 0}.
std::pair<std::size_t, std::size_t> wave_data(const std::vector<std::uint8_t>& w) {
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{w[at]} | std::uint32_t{w[at + 1]} << 8 | std::uint32_t{w[at + 2]} << 16 |
           std::uint32_t{w[at + 3]} << 24;
  };
  for (std::size_t at = 12; at + 8 <= w.size();) {
    const std::uint32_t size = le32(at + 4);
    if (std::memcmp(&w[at], "data", 4) == 0) return {at + 8, std::min<std::size_t>(size, w.size() - at - 8)};
    at += 8 + size + (size & 1);
  }
  return {0, 0};
}

bool imadec_row(const std::string& dir) {
  const std::string path = dir + "/codec_bench_ima.wav";
  const std::vector<std::uint8_t> file = read_all(path);
  const auto [at, size] = wave_data(file);
  constexpr std::uint32_t kBlock = 2048, kSamples = 2041;
  static_assert(adpcm_block_bytes(kSamples, 2) == kBlock);
  std::vector<std::uint32_t> block(kBlock / 4), out(kSamples);
  auto& d = adpcmdec_cfg;
  d.samples_per_block = kSamples;
  d.channels = 2;
  Meter m;
  std::size_t frames = 0;
  for (std::size_t k = at; k + kBlock <= at + size; k += kBlock) {
    std::memcpy(block.data(), &file[k], kBlock);  // the decoder takes 4-byte aligned blocks
    d.input = block.data();
    d.output = out.data();
    m.start();
    adpcmdec_decode_frame();
    m.stop();
    ++frames;
  }
  return report("imadec", frames, frames * double{kSamples} / 48000, m, ffmpeg_seconds("-i " + path + " -f null -"));
}

bool imaenc_row(const std::string& dir) {
  const std::string path = dir + "/codec_bench_2ch.raw";
  const std::vector<std::uint32_t> pairs = read_pairs(path);
  constexpr std::uint32_t kSamples = 2041;
  std::vector<std::uint32_t> out(adpcm_block_bytes(kSamples, 2) / 4);
  auto& e = adpcmenc_cfg;
  e.samples_per_block = kSamples;
  e.predictor[0] = e.predictor[1] = 0;
  e.step_index[0] = e.step_index[1] = 0;
  e.channels = 2;
  Meter m;
  std::size_t frames = 0;
  for (std::size_t at = 0; at + kSamples <= pairs.size(); at += kSamples) {
    e.input = pairs.data() + at;
    e.output = out.data();
    m.start();
    adpcmenc_encode_frame();
    m.stop();
    ++frames;
  }
  return report("imaenc", frames, frames * double{kSamples} / 48000, m,
                ffmpeg_seconds("-f s16le -ar 48000 -ac 2 -i " + path +
                               " -c:a adpcm_ima_wav -block_size 2048 -f null -"));
}

bool mpeg_row(const std::string& dir, const char* name, const char* codec_args) {
  const std::string path = dir + "/codec_bench_" + name;
  if (!benchcpu::sh("ffmpeg -nostdin -v error -y -f lavfi -i "
                    "anoisesrc=color=pink:sample_rate=44100:duration=60:amplitude=0.5 -ac 2 " +
                    std::string(codec_args) + " " + path))
    return false;
  const std::vector<std::uint8_t> stream = read_all(path);
  std::vector<std::uint32_t> out(kMpegMaxFrameBytes / 4);
  mpegdec_init();
  Meter m;
  std::size_t frames = 0, pos = 0, pcm = 0;
  while (pos < stream.size()) {
    auto& c = mpegdec_cfg;
    c.input = stream.data() + pos;
    c.input_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(stream.size() - pos, 4096));
    c.output = out.data();
    m.start();
    mpegdec_decode_frame();
    m.stop();
    if (c.status == 0) ++frames;
    pcm += c.output_bytes;
    if (c.bytes_consumed == 0 && c.output_bytes == 0) break;
    pos += c.bytes_consumed;
  }
  return report(name, frames, static_cast<double>(pcm) / 4 / 44100, m, ffmpeg_seconds("-i " + path + " -f null -"));
}


// The CAVLC encoder as the encode task drives it: per picture the header
// bytes and the records in their rings, one cavlc_encode.
bool cavlc_row(const std::string& dir) {
  constexpr std::uint32_t kW = 120, kH = 68, kPictures = 300, kSets = 8;
  std::unique_ptr<soc::Dram> dram;
  if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
  cavlc_cfg_t& c = cavlc_cfg;
  c = {};
  c.out_base = soc::kDramBase + 0x1000000;
  c.out_limit = c.out_base + 0x1000000 - 1;
  c.header_base = soc::kDramBase + 0x100000;
  c.header_limit = c.header_base + 0x10000 - 1;
  c.pjpeg_base = soc::kDramBase + 0x2000000;
  c.pjpeg_limit = c.pjpeg_base + 0x1000000 - 1;
  const std::uint32_t out_len = c.out_limit - c.out_base + 1, mb_len = c.pjpeg_limit - c.pjpeg_base + 1;
  cavlctest::RecordMaker maker;
  maker.mbs = kW * kH;
  std::vector<std::vector<std::uint8_t>> sets;
  for (std::uint32_t s = 0; s <= kSets; ++s) {
    cavlctest::Bits b;
    maker.next_picture();
    for (std::uint32_t mb = 0; mb < kW * kH; ++mb) maker.record(b, s > 0, 1, mb);
    while (b.bytes.size() % 32 != 0) b.bytes.push_back(0);
    sets.push_back(b.bytes);
  }
  cavlc_init();
  const std::string path = dir + "/codec_bench_cavlc.h264";
  std::ofstream out(path, std::ios::binary);
  auto* mb_ring = static_cast<std::uint8_t*>(dram_span(c.pjpeg_base, mb_len));
  const auto* out_ring = static_cast<const std::uint8_t*>(dram_span(c.out_base, out_len));
  std::uint32_t mb_wp = 0, out_wp = 0;
  std::size_t bytes = 0;
  Meter m;
  for (std::uint32_t pic = 0; pic < kPictures; ++pic) {
    std::vector<std::uint8_t> hdr = {0, 0, 0, 1, 9, pic == 0 ? std::uint8_t{0x10} : std::uint8_t{0x30}};
    if (pic == 0) {
      std::vector<std::uint8_t> ps = cavlctest::parameter_sets(kW, kH);
      hdr.insert(hdr.end(), ps.begin(), ps.end());
    }
    std::vector<std::uint8_t> sh =
        cavlctest::slice_header(pic == 0 ? cavlctest::Slice::kIdr : cavlctest::Slice::kP, pic, pic == 0 ? 0 : 1);
    hdr.insert(hdr.end(), sh.begin(), sh.end());
    std::memcpy(dram_span(c.header_base, static_cast<std::uint32_t>(hdr.size())), hdr.data(), hdr.size());
    const std::vector<std::uint8_t>& rec = sets[pic == 0 ? 0 : 1 + (pic - 1) % kSets];
    for (std::size_t i = 0; i < rec.size(); ++i) mb_ring[(mb_wp + i) % mb_len] = rec[i];
    mb_wp = static_cast<std::uint32_t>((mb_wp + rec.size()) % mb_len);
    c.src = c.header_base;
    c.src_size = static_cast<std::uint32_t>(hdr.size());
    c.out_wp = c.out_base + out_wp;
    c.result_count = pic % 6;
    m.start();
    cavlc_encode();
    m.stop();
    if (c.cavlc_error != 0 || c.pjpeg_rp != c.pjpeg_base + mb_wp) {
      std::fprintf(stderr, "codec_bench: CAVLC picture %u: status %u\n", pic, c.cavlc_error);
      return false;
    }
    for (std::uint32_t i = 0; i < c.out_size; ++i) out.put(static_cast<char>(out_ring[(out_wp + i) % out_len]));
    bytes += c.out_size;
    out_wp = (out_wp + ((c.out_size + 31) & ~31u)) % out_len;
  }
  out.close();
  const double theirs = ffmpeg_seconds("-i " + path + " -f null -");
  if (theirs < 0) return false;
  std::printf("cavlc   pictures %u of %ux%u, %.1f MB coded\n", kPictures, kW * 16, kH * 16, bytes / 1e6);
  std::printf("        ours (encode)     %.1f pictures per CPU second (%.3f CPU s)\n", kPictures / m.seconds, m.seconds);
  std::printf("        ffmpeg (decode)   %.1f pictures per CPU second (%.3f CPU s)\n", kPictures / theirs, theirs);
  std::printf("        ratio ours/ffmpeg %.2f (goal >= 2)\n", theirs / m.seconds);
  return true;
}

// The entropy-coded bytes of a JPEG: from behind the SOS segment to the end.
std::vector<std::uint8_t> entropy_bytes(const std::vector<std::uint8_t>& j) {
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  if (!jpegseg::segments(j, &info, &seg)) return {};
  return {j.begin() + seg.sos_pos + seg.sos_len - 2, j.end()};
}

// The JPEG converter as the EXIF demuxer drives it: the tables built once,
// the picture converted in place with 768 KB of work memory and the room of
// the decoder's buffer behind it.
bool jpeg_row(const std::string& dir) {
  const std::string ppm = dir + "/codec_bench_12mp.ppm", opt = dir + "/codec_bench_12mp_opt.jpg",
                    peer = dir + "/codec_bench_12mp_std.jpg";
  if (!benchcpu::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=4000x3000:rate=1 -vf noise=alls=24:allf=u "
                    "-frames:v 1 " + ppm) ||
      !benchcpu::sh("cjpeg -optimize -quality 90 -outfile " + opt + " " + ppm))
    return false;
  std::vector<std::uint8_t> pic = read_all(opt);
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  if (!jpegseg::segments(pic, &info, &seg)) {
    std::fprintf(stderr, "codec_bench: %s: no baseline JPEG header\n", opt.c_str());
    return false;
  }
  const std::size_t in_size = pic.size();
  const std::uint32_t room = static_cast<std::uint32_t>(in_size + kPjpegWorkBytes);
  pic.resize(room);
  std::vector<std::uint8_t> work(kPjpegWorkBytes, kPattern);
  pjpeg_build_std_tables();
  Meter m;
  m.start();
  const int n = pjpeg_convert(pic.data(), work.data(), kPjpegWorkBytes, room, &info, &seg);
  m.stop();
  if (n <= 0) {
    std::fprintf(stderr, "codec_bench: pjpeg_convert refused %s\n", opt.c_str());
    return false;
  }
  pic.resize(static_cast<std::size_t>(n));
  const double c0 = children_cpu_seconds();
  if (!benchcpu::sh("jpegtran -outfile " + peer + " " + opt)) return false;
  const double theirs = children_cpu_seconds() - c0;
  const bool same = entropy_bytes(pic) == entropy_bytes(read_all(peer));
  std::printf("jpeg    %ux%u, %zu bytes in (own tables), %d bytes out (standard tables)\n", info.width, info.height,
              in_size, n);
  std::printf("        ours              %.3f CPU seconds\n", m.seconds);
  std::printf("        jpegtran (process) %.3f CPU seconds\n", theirs);
  std::printf("        ratio ours/jpegtran %.2f (goal >= 0.5)\n", theirs / m.seconds);
  std::printf("        entropy-coded data %s jpegtran's\n", same ? "equals" : "DIFFERS FROM");
  std::printf("        %s\n", work_line(work).c_str());
  return same;
}

// The CAVLD transcoder as the player drives it: each access unit's units
// behind four-byte start codes in the bitstream ring, one call a picture.
bool cavld_row(const std::string& dir) {
  constexpr std::uint32_t kPictures = 300;
  const std::string path = dir + "/codec_bench_cavld.264";
  if (!benchcpu::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=25 -frames:v " +
                    std::to_string(kPictures) +
                    " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params ref=2:partitions=i4x4:cabac=0 " +
                    path))
    return false;
  const std::vector<std::uint8_t> in = read_all(path);
  // Access units: the units up to and including each slice.
  const std::vector<std::vector<std::uint8_t>> windows = annexb::access_units(in);
  std::unique_ptr<soc::Dram> dram;
  if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
  const std::uint32_t ring = soc::kDramBase + 0x100000, out = soc::kDramBase + 0x900000,
                      work = soc::kDramBase + 0xA00000;
  std::memset(dram_span(work, 0xA000), 0, 0xA000);
  cavld_cfg_t& c = cavld_cfg;
  c = {};
  c.ring_base = c.out_ring_base = ring;
  c.ring_limit = c.out_ring_limit = ring + 0x800000 - 1;
  c.out_buf = out;
  c.linear_buf = soc::kDramBase + 0xB00000;
  c.work_mem = work;
  cavld_setup();
  cavld_init();
  Meter m;
  std::size_t bytes = 0;
  for (std::size_t p = 0; p < windows.size(); ++p) {
    const auto& w = windows[p];
    std::memcpy(dram_span(ring, static_cast<std::uint32_t>(w.size())), w.data(), w.size());
    c.win_start = c.cur = ring;
    c.win_end = ring + static_cast<std::uint32_t>(w.size()) - 1;
    c.out_pos = out;
    m.start();
    cavld_decode_slice();
    m.stop();
    if (c.errors != 0) {
      std::fprintf(stderr, "codec_bench: CAVLD picture %zu: errors %u\n", p, c.errors);
      return false;
    }
    bytes += c.out_pos - out;
  }
  const double theirs = ffmpeg_seconds("-i " + path + " -f null -");
  if (theirs < 0) return false;
  std::printf("cavld   pictures %zu of 720x480, %.1f MB in, %.1f MB out\n", windows.size(), in.size() / 1e6,
              bytes / 1e6);
  std::printf("        ours (transcode)  %.1f pictures per CPU second (%.3f CPU s)\n", windows.size() / m.seconds,
              m.seconds);
  std::printf("        ffmpeg (decode)   %.1f pictures per CPU second (%.3f CPU s)\n", windows.size() / theirs, theirs);
  std::printf("        ratio ours/ffmpeg %.2f (goal >= 2)\n", theirs / m.seconds);
  std::printf("        work memory %u of %u bytes\n", kCavldWorkBytes, 0xA000u);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
#if CODEC_BENCH_COUNTS_ALLOCATIONS
  // The counter sees the heap: one allocation while counting is on.
  g_counting = true;
  auto* probe = new std::vector<int>(16);
  g_counting = false;
  delete probe;
  if (g_allocations == 0) {
    std::fprintf(stderr, "codec_bench: the allocation counter sees nothing\n");
    return 1;
  }
  g_allocations = 0;
#endif
  // A second argument names the one row to run.
  const std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* row) { return only.empty() || only == row; };
  bool audio = want("ac3dec") || want("ac3enc") || want("imadec") || want("imaenc");
  if (audio && !sources(dir)) return 1;
  bool ok = (!want("ac3dec") || ac3dec_row(dir)) && (!want("ac3enc") || ac3enc_row(dir)) &&
            (!want("imadec") || imadec_row(dir)) && (!want("imaenc") || imaenc_row(dir)) &&
            (!want("mp3") || mpeg_row(dir, "mp3", "-c:a libmp3lame -b:a 128k -f mp3")) &&
            (!want("mp2") || mpeg_row(dir, "mp2", "-c:a mp2 -b:a 192k -f mp2")) && (!want("cavlc") || cavlc_row(dir)) &&
            (!want("jpeg") || jpeg_row(dir)) && (!want("cavld") || cavld_row(dir));
  if (!ok) return 1;
#if CODEC_BENCH_COUNTS_ALLOCATIONS
  std::printf("heap allocations inside the codec calls: %ld (goal 0)\n", g_allocations);
#else
  std::printf("heap allocations inside the codec calls: not counted in a sanitizer build\n");
#endif
  return 0;
}
