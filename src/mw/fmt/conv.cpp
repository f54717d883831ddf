// Time-stamp, frame and table conversions.
#include <array>
#include <cmath>

#include "mw/deps.h"
#include "mw/fmt_conv.h"

namespace {

// Temporal level of each frame position of a GOP (entry 0: level count).
constexpr int kLevelEntries = 256;
// One table serves all movies: fmt_gop_level() refills it when asked for frame 0 and only reads it
// for later frames, so frame 0 of a movie has to be asked for first.
std::array<std::uint8_t, kLevelEntries> g_levels;

int aac_index(std::uint32_t rate) {
  switch (rate) {
    case 48000: return 3;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    case 8000: return 11;
    default: return 0xff;
  }
}

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    // The top bit is shifted out first, so an entry is the remainder of its index byte. For i = 1
    // seven shifts reach 0x80000000 and the eighth leaves 0x04c11db7.
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

void build_levels(const fmt_movie_t* m) {
  int M = m->M;
  g_levels.fill(0);
  // Positions run from 1 to M, not from 0, because fmt_gop_level() turns a remainder of 0 into M.
  int last = std::min(M, kLevelEntries - 1);
  if (m->gop_hier == 0) {
    g_levels[0] = 1;
    g_levels[1] = 0;
    for (int i = 2; i <= last; ++i) g_levels[i] = 1;
    return;
  }
  std::array<int, 7> step{};
  for (int l = 1; l <= 5; ++l) {
    int s = l == 1 ? M / 2 : M >> l;
    // The step halves with each level and stays at 1 once M is below 2^l, since a step of 0 would
    // keep the loop in nest from advancing. M = 8 gives 4, 2, 1, 1, 1.
    step[l] = M < (1 << l) ? 1 : s;
  }
  step[6] = 1;
  g_levels[0] = M / 2 == 1 ? 1 : (M >> 2) == 1 ? 2 : (M >> 3) == 1 ? 3 : (M >> 4) == 1 ? 4 : 5;
  g_levels[1] = 0;
  int at = 2;
  // Each level walks its own step up to the step of the level above; the
  // position that meets the bound belongs to the level above.
  auto nest = [&](auto& self, int level, int bound) -> void {
    // Positions are filled in coding order, a picture before the finer levels on either side of
    // it. The descent also happens at the bound, which fills the second half. M = 4 gives levels
    // 0, 1, 2, 2 for positions 1 to 4.
    for (int x = step[level]; x <= bound; x += step[level]) {
      if (x != bound && at < kLevelEntries) g_levels[at++] = static_cast<std::uint8_t>(level);
      if (level < 6) self(self, level + 1, step[level]);
    }
  };
  nest(nest, 1, M);
}

}  // namespace

int fmt_get_desc_stream(const bits_info_t* d) {
  std::uint32_t type = d->size_flags & 7;
  if (type == 5 || type == 6) return 2;
  // All ones is excluded before the top bit is tested, so that value falls through to stream 0.
  if (d->frame_num != 0xffffffffu && (d->frame_num == 0x7fffffffu || (d->frame_num & 0x80000000u))) return 1;
  return 0;
}

std::int64_t fmt_audio_frames_to_pts(const fmt_movie_t* m, std::uint32_t n) {
  std::uint32_t rate = m->sample_rate;
  std::uint32_t d;
  // d is the length of one audio frame in 90 kHz ticks, cut to a whole number. At 48000 Hz the
  // default case gives 1920, case 0x2000 gives 2880 and case 1 gives 90000 / 200 = 450. The rate
  // must not be 0, and in case 1 it must be at least 240.
  switch (m->audio_fmt) {
    case 0x2000: d = 138240000u / rate; break;
    case 0x11: d = 183690000u / rate; break;
    case 1: d = 90000u / (rate * 4 / 960); break;
    default: d = 92160000u / rate; break;
  }
  // 64-bit product: a long recording passes 2^31 ticks.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * d);
}

std::uint64_t fmt_video_frames_to_pts(const fmt_movie_t* m, std::uint32_t n) {
  // Counts n + 1 durations, so frame 0 already yields one. The fraction is dropped only after the
  // product: with scale 1001 and rate 60000, n = 1 gives 3003, where the whole ticks of
  // fmt_frame_ticks() would add up to 3002.
  return static_cast<std::uint64_t>((static_cast<double>(n) + 1.0) * (m->scale * 90000.0 / m->rate));
}

std::uint32_t fmt_frame_ticks(const fmt_movie_t* m) {
  return static_cast<std::uint32_t>(m->scale * 90000.0 / m->rate);
}

std::uint64_t fmt_audio_clock_to_pts(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t rate) {
  printk("REC_CALC: %d %d %d %d", static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), static_cast<int>(rate));
  // The clock runs at 256 times 44100 or 48000 Hz, and every rate but 44100 uses the second. A
  // difference c - b of 12288000 is then 90000 ticks; a goes only to the log.
  double k = rate == 44100 ? 11289600.0 : 12288000.0;
  double span = (static_cast<double>(c) - static_cast<double>(b)) / k * 90000.0;
  // A negative span goes through the signed type first, because converting a negative double
  // straight to unsigned is undefined.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(span));
}

std::uint32_t fmt_calc_size(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if (d <= 256) return 1;
  std::uint32_t n = d >> 8;
  // n is at least 1 here, so the remainder is defined. With a = 32, n = 16 divides it and is
  // returned, while n = 24 does not and gives 32.
  if (n <= a) return a % n != 0 ? a : n;
  if (3 * b / 5 > n) return b;
  if (n < c) return c;
  // Gives the next multiple of c strictly above n: c = 100 and n = 200 make 300. c must not be 0.
  return c * (n / c + 1);
}

std::uint16_t aac_audio_config(std::uint32_t rate, std::uint32_t channels) {
  // The index sits in bits 7 to 10 and the channel count in bits 3 to 6; 48000 Hz stereo gives
  // 0x1190.
  return static_cast<std::uint16_t>(0x1000u | static_cast<std::uint32_t>(aac_index(rate)) << 7 | channels << 3);
}

std::uint16_t aac_adts_bytes(std::uint32_t rate) {
  return static_cast<std::uint16_t>(0xf940u | static_cast<std::uint32_t>(aac_index(rate)) << 2);
}

int fmt_gop_level(const fmt_movie_t* m, std::uint32_t n) {
  if (n == 0) {
    build_levels(m);
    return g_levels[0];
  }
  std::uint32_t M = m->M ? m->M : 1;
  std::uint32_t i = m->first_gop_short != 1 ? n + 1 : n;
  std::uint32_t r = i % M;
  if (r == 0) r = M;
  return r < kLevelEntries ? g_levels[r] : 0;
}

std::int64_t fmt_mux_calc_pts(fmt_movie_t* m, std::uint32_t stamp) {
  auto ref = static_cast<std::uint64_t>(m->vpts_ref);
  std::uint64_t epoch = ref & ~std::uint64_t{0x3fffffff};
  std::uint64_t base = ref & 0x3fffffffu;
  // The stamp has 30 bits and is widened with the upper bits of vpts_ref. A stamp below the
  // reference counts as wrapped: reference 0x3ffffff0 and stamp 0x10 give 0x40000010.
  std::uint64_t ext = epoch + stamp + (stamp < base ? 0x40000000u : 0u);
  auto delta = static_cast<std::int64_t>(ext - m->first_pts);
  if (m->field_pts) delta /= 2;
  std::int64_t result = delta;
  if (m->speed != 1.0) {
    double scaled = std::fabs(static_cast<double>(delta)) * m->speed;
    auto t = static_cast<std::int64_t>(scaled);
    // The magnitude is rounded and the sign put back later, so both directions behave alike. An
    // exact half goes toward zero: -3 at speed 0.5 becomes -1.
    if (scaled - static_cast<double>(t) > 0.5) ++t;
    result = delta < 0 ? -t : t;
  }
  m->last_vpts = ext;
  std::uint32_t M = m->M ? m->M : 1;
  // Runs for the first frame of each later segment, and uses ref as it stood before the updates
  // below.
  if (m->vcfno == 0 && m->split_no > 1) {
    if (m->gop_type == 2) {
      auto x = static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(ref - m->first_pts)) * m->speed);
      double v = m->vdelta * (m->field_pts ? 2 : 1);
      if (M > 1) v *= 2;
      auto off = static_cast<std::int64_t>(static_cast<double>(x) + v);
      if (m->field_pts) off = static_cast<std::int64_t>(static_cast<std::uint64_t>(off) >> 1);
      m->pts_origin = off;
    } else if (m->first_gop_short) {
      m->pts_origin = 0;
    } else {
      m->pts_origin = static_cast<std::int64_t>(-(static_cast<double>(M - 1) * m->vdelta));
    }
  }
  // The reference moves once in M frames. If it followed every frame, a reordered picture with an
  // earlier stamp would look like a wrap and gain 2^30 ticks.
  if (m->first_gop_short) {
    if (m->mux_frames % M == 0) m->vpts_ref = static_cast<std::int64_t>(ext);
  } else {
    if (m->mux_frames % M == M - 1) m->vpts_ref = static_cast<std::int64_t>(ext);
    if (m->mux_frames == 0 && m->split_no == 1)
      m->vpts_ref = static_cast<std::int64_t>(static_cast<double>(ext) - (M + 1) * m->ref_step);
  }
  return result;
}

int fmt_mux_reset_counters(fmt_movie_t* m) {
  m->limit &= ~0x80000000u;
  m->acfno = m->vcfno = 0;
  m->ano = m->vno = 0;
  m->mux_frames = 0;
  m->sec_start_off = 0;
  m->vdts_ini = 0;
  // Later segments keep these two offsets. first_pts and vpts_ref are not reset for any segment,
  // so fmt_mux_calc_pts() continues on the same time line.
  if (m->split_no == 1) {
    m->vdts_off = 0;
    m->apts_start = 0;
  }
  if (m->audio_fmt == 0) m->adts = MAX_TIMESTAMP;
  if (m->vcodec == 0) m->vdts = MAX_TIMESTAMP;
  for (auto& t : m->misc) {
    t.pending = 0;
    t.frames = 0;
  }
  return 0;
}

std::uint32_t fmt_crc32_mpeg2(const void* data, int length) {
  std::uint32_t crc = 0xffffffffu;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Bits enter high end first and there is no final inversion, so an empty input returns
  // 0xffffffff.
  for (int i = 0; i < length; ++i) crc = crc << 8 ^ kCrcTable[(crc >> 24 ^ p[i]) & 0xff];
  return crc;
}

std::uint32_t fmt_iso_estimate_moov_size(const fmt_space_req_t* r) {
  std::uint32_t k = r->brate >> 13;
  std::uint64_t seconds = k ? r->free_kb / k : 0;
  // Adds an eighth to the recording time as margin: 8000 seconds count as 9000.
  std::uint64_t n = seconds + seconds / 8;
  std::uint64_t fps = r->den ? (r->num + r->den / 2) / r->den : 0;
  std::uint64_t index = 0;
  if (r->with_index) {
    std::uint64_t per_frame = 12 + 8 * (r->mode > 1 ? 2 : 1);
    index = per_frame * n * fps + n * ((r->sample_rate + 512) >> 10) * 8 + 0x3800;
  }
  // The index is in bytes, so dividing by 512 reserves twice its size in KB, and 5 * k adds five
  // seconds of data.
  return static_cast<std::uint32_t>(5 * k + index / 512);
}
