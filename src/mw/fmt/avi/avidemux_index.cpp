// The AVI demuxer's index memory: a window of 16384 video entries with the
// audio and misc entries of the same stretch, the whole key-frame table and
// the presentation times, loaded from the standard index chunks. Every
// entry is checked against the file before it is kept; a window with a bad
// entry is loaded whole and then refused.
#include <algorithm>
#include <cstring>

#include "mw/deps.h"
#include "mw/fmt_avidemux.h"
#include "mw/fmt_feed.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

// Keeps a moving stretch of the file's index in one heap block. Setup takes the block and opens
// the index handle; a load then finds the group of m->vno in the key table, copies checked entries
// in, derives a type and level for the video entries and turns composition entries into times. The
// accessors work out addresses from the same layout, relative to lc->off_v, off_a and off_m, so
// the matching in-window test has to come first. Key-table numbers count pictures from 1, while
// vno counts from 0.
constexpr std::uint32_t V = AVIDEMUX_VWIN;

std::uint32_t rd(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t rbe(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint32_t rle(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Rounding goes past the count even at a full 1024: 1024 key frames give 2048 words, so at least
// one zero word follows the table.
std::uint32_t key_words(const avidemux_local_ctx_t* lc) { return ((lc->kfrm_count >> 10) + 1) * 1024; }

// The parts of the block, in order.
struct Parts {
  std::uint8_t *a_size, *a_pos, *v_size, *v_pos, *keys, *work, *m_size[2], *m_pos[2];
  std::uint32_t A, Mk[2];
};

// Works the addresses out anew on each call from the movie's rates and the key count, so those
// must not change while a block is in use. fmt_avidemux_idx_mem_size() has to change with this
// layout.
Parts parts(const avidemux_local_ctx_t* lc, const fmt_movie_t* m) {
  Parts p{};
  auto* b = static_cast<std::uint8_t*>(m->idx_mem);
  p.A = fmt_avidemux_audio_entries(m, V);
  p.a_size = b;
  p.a_pos = b + 4 * p.A;
  p.v_size = b + 8 * p.A;
  p.v_pos = p.v_size + 4 * V;
  p.keys = p.v_pos + 4 * V;
  p.work = p.keys + 4 * key_words(lc);
  std::uint8_t* q = p.work + 8 * V;
  for (int k = 0; k < 2; ++k) {
    p.Mk[k] = k < m->misc_count ? fmt_avidemux_misc_entries(m, V, k) : 0;
    p.m_size[k] = q;
    p.m_pos[k] = q + 4 * p.Mk[k];
    q += 8 * p.Mk[k];
  }
  return p;
}

int file_size(const fmt_movie_t* m) { return AMP_system_cmd(0xb0000087u, reinterpret_cast<VP_INT>(m->name), 0); }

struct Checks {
  const char* off_first;
  const char* off_next;
  const char* size_bad;
};

// n entries of a standard index from `at` into sizes and offsets, checked
// against the file size F. Reads in pieces through the work area.
bool load_entries(avidemux_local_ctx_t* lc, fmt_movie_t* m, const Parts& p, std::uint32_t at, std::uint32_t n,
                  std::uint8_t* sizes, std::uint8_t* offs, std::uint32_t F, const Checks& c, int track,
                  std::uint32_t first) {
  // A short read ends the load at once with false. A bad entry sets m->err and the loop goes on,
  // so true alone does not mean that the entries passed.
  std::uint32_t prev = 0;
  for (std::uint32_t done = 0; done < n;) {
    // The work area holds V entries of 8 bytes, so 26624 audio entries come as 16384 and then
    // 10240. Times kept there are overwritten.
    const std::uint32_t piece = std::min(n - done, V);
    const int r = fmt_idx_seek_read(m->p_idx.ops, m->p_idx.handle, 8 * piece, at + 8 * done, p.work);
    if (r != static_cast<int>(8 * piece)) {
      printk("fmt_avidemux_load_v() p_idx->read fail %d", r);
      m->err = 1;
      return false;
    }
    for (std::uint32_t i = 0; i < piece; ++i) {
      const std::uint32_t k = done + i;
      // The sum is made in 64 bits and held at the 32-bit maximum. With movi_pos 0xfffffff0 and an
      // entry of 0x20 a 32-bit sum would wrap to 0x10 and pass the size check.
      const std::uint64_t off64 = std::uint64_t{lc->movi_pos} + rle(p.work + 8 * i);
      const std::uint32_t off = off64 > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(off64);
      const std::uint32_t size = rle(p.work + 8 * i + 4) & 0x7fffffffu;
      const int no = static_cast<int>(first + k);
      if (k == 0 && off > F) {
        if (track < 0) printk(c.off_first, no, off, F);
        else printk(c.off_first, track, no, off, F);
        m->err = 1;
      } else if (k != 0 && (off > F || off <= prev)) {
        if (track < 0) printk(c.off_next, no, off, no - 1, prev, F);
        else printk(c.off_next, track, no, off, no - 1, prev, F);
        m->err = 1;
      }
      // A video size has to leave the picture-type bits free.
      if (size > F || size == 0 || (sizes == p.v_size && size > AVIDEMUX_SIZE_MASK)) {
        if (track < 0) printk(c.size_bad, no, size, F);
        else printk(c.size_bad, track, no, size, F);
        m->err = 1;
      }
      wr(offs + 4 * k, off);
      wr(sizes + 4 * k, size);
      prev = off;
    }
    done += piece;
  }
  return true;
}

}  // namespace

// The 512 extra entries cover the 256 that fmt_avidemux_fw_load_v() starts early and 256 past the
// window's end. With vdelta 3003 and adelta 1920, 16384 pictures span 25625 entries, 26137 with
// the margin, rounded to 26624. Without audio the part has no entries.
std::uint32_t fmt_avidemux_audio_entries(const fmt_movie_t* m, std::uint32_t v) {
  if (m->audio_fmt == 0 || m->adelta <= 0) return 0;
  const auto x = static_cast<std::uint32_t>(v * (m->vdelta / m->adelta) + 512.0);
  return ((x >> 10) + 1) * 1024;
}

// With vdelta 3003 and a duration of 90000 the quotient is 546, rounded to 1024 entries. A
// duration of 0 counts as 1 to keep the division defined.
std::uint32_t fmt_avidemux_misc_entries(const fmt_movie_t* m, std::uint32_t v, int k) {
  const std::uint32_t d = m->misc[k].duration ? m->misc[k].duration : 1;
  const std::uint32_t x = static_cast<std::uint32_t>(std::uint64_t{v} * static_cast<std::uint32_t>(m->vdelta) / d);
  return ((x >> 10) + 1) * 1024;
}

// 0x40000 is 16 bytes for each of the 16384 video entries: 4 for size and type, 4 for the position
// and 8 for the work area.
std::uint32_t fmt_avidemux_idx_mem_size(const avidemux_local_ctx_t* lc, const fmt_movie_t* m) {
  std::uint32_t n = 8 * fmt_avidemux_audio_entries(m, V) + 0x40000 + key_words(lc) * 4;
  for (int k = 0; k < m->misc_count && k < 2; ++k) n += 8 * fmt_avidemux_misc_entries(m, V, k);
  return n;
}

// The lower bound is tested first because the unsigned difference would wrap for an earlier vno.
// Entries past the file's last picture also count as inside, so this does not prove that vno is
// below m->vcfno.
bool avidemux_in_v(const avidemux_local_ctx_t* lc, std::uint32_t vno) { return vno >= lc->off_v && vno - lc->off_v < V; }
bool avidemux_in_a(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano) {
  return ano >= lc->off_a && ano - lc->off_a < fmt_avidemux_audio_entries(m, V);
}
bool avidemux_in_m(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, int k, std::uint32_t mno) {
  return k >= 0 && k < 2 && mno >= lc->off_m[k] && mno - lc->off_m[k] < fmt_avidemux_misc_entries(m, V, k);
}
// No bounds check is made here: avidemux_in_v() must hold for vno. The word carries the size in
// its low bits, with type and level above.
std::uint32_t avidemux_v_word(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno) {
  return rd(parts(lc, m).v_size + 4 * (vno - lc->off_v));
}
std::uint32_t avidemux_v_pos(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno) {
  return rd(parts(lc, m).v_pos + 4 * (vno - lc->off_v));
}
std::int64_t avidemux_v_time(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t vno) {
  const std::uint8_t* q = parts(lc, m).work + 8 * (vno - lc->off_v);
  return static_cast<std::int64_t>(std::uint64_t{rbe(q)} << 32 | rbe(q + 4));
}
std::uint32_t avidemux_a_size(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano) {
  return rd(parts(lc, m).a_size + 4 * (ano - lc->off_a));
}
std::uint32_t avidemux_a_pos(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t ano) {
  return rd(parts(lc, m).a_pos + 4 * (ano - lc->off_a));
}
std::uint32_t avidemux_m_size(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, int k, std::uint32_t mno) {
  return rd(parts(lc, m).m_size[k] + 4 * (mno - lc->off_m[k]));
}
std::uint32_t avidemux_m_pos(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, int k, std::uint32_t mno) {
  return rd(parts(lc, m).m_pos[k] + 4 * (mno - lc->off_m[k]));
}
std::uint32_t avidemux_key(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t g) {
  return rbe(parts(lc, m).keys + 4 * g);
}

// Group g covers the pictures after *start up to and including *end, so a key picture closes its
// group. Keys 1, 31 and 61 give (0, 1], (1, 31], (31, 61] and a last group up to vcfno + 1. That
// extra number gives a vno equal to vcfno a group as well.
void fmt_avidemux_gop_bounds(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t g,
                             std::uint32_t* start, std::uint32_t* end) {
  const std::uint32_t K = lc->kfrm_count;
  if (g == 0) {
    *start = 0;
    *end = avidemux_key(lc, m, 0);
  } else if (g < K) {
    *start = avidemux_key(lc, m, g - 1);
    *end = avidemux_key(lc, m, g);
  } else if (g == K) {
    *start = avidemux_key(lc, m, K - 1);
    *end = m->vcfno + 1;
  } else {
    *start = *end = m->vcfno + 1;
  }
}

// Sets lc->cur_gop to the group that holds picture vno + 1, walking from a guess by the nominal
// period. With N 30, interval 1 and vno 45 the guess is 45 / 30 + 1 = 2, and with keys 1, 31 and
// 61 that group encloses picture 46. The first call on a new block needs load_kfrm set, since the
// walk reads the table there.
int fmt_avidemux_match_k_v(avidemux_local_ctx_t* lc, fmt_movie_t* m, int load_kfrm) {
  const std::uint32_t K = lc->kfrm_count;
  if (load_kfrm) {
    const Parts p = parts(lc, m);
    const int r = fmt_idx_seek_read(m->p_idx.ops, m->p_idx.handle, 4 * K, lc->kfrm_pos, p.keys);
    if (r != static_cast<int>(4 * K)) {
      printk("fmt_avidemux_match_k_v() p_idx->read fail %d", r);
      m->err = 1;
      return -1;
    }
    std::memset(p.keys + 4 * K, 0, 4 * (key_words(lc) - K));
    // The group search and every cut rely on rising key frames inside the file.
    for (std::uint32_t g = 0, prev = 0; g < K; ++g) {
      const std::uint32_t k = avidemux_key(lc, m, g);
      if (k <= prev || k > m->vcfno) {
        printk("AVIDEMUX detect key frame error when load index. kfrm(%u) %u after %u, %u frames", g, k, prev,
               m->vcfno);
        m->err = 1;
        return -1;
      }
      prev = k;
    }
  }
  const std::uint32_t vno = std::min(m->vno, m->vcfno);
  const std::uint32_t f = vno + 1;
  std::uint32_t g = std::min<std::uint32_t>(vno / (std::uint32_t{m->N} * m->idr_interval) + 1, K + 1);
  std::uint32_t s = 0, e = 0;
  for (std::uint32_t guard = 0; guard <= K + 2; ++guard) {
    fmt_avidemux_gop_bounds(lc, m, g, &s, &e);
    if (e < f) ++g;
    else if (s >= f && g > 0) --g;
    else break;
  }
  lc->cur_gop = g;
  return 0;
}

std::uint32_t fmt_avidemux_frame_type(avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t word, int shift) {
  const std::uint32_t M = m->M ? m->M : 1, N = m->N ? m->N : 1;
  const std::uint32_t L = m->gop_hier == 0 ? 1 : (m->gop_hier >> 5) - 1;
  const std::uint32_t u = lc->gop_frame + (shift ? M - 1 : 0);
  auto level_of = [&](std::uint32_t x) -> std::uint32_t {
    if (L == 1) return 1;
    if (L == 2) return x % M == 1 ? 1 : 2;
    const std::uint32_t r = x % M;
    return r == 1 ? 1 : (r == 2 || r == 5) ? 2 : 3;
  };
  std::uint32_t type = 0, level = 0;
  if (lc->gop_frame == 0) {
    type = AVIDEMUX_IDR;
  } else if (u < M) {
    type = (L == 1 || L >= u) ? AVIDEMUX_P : AVIDEMUX_B;
    level = level_of(u);
  } else if (u % N == 0 && u % (N * (m->idr_interval ? m->idr_interval : 1)) != 0) {
    type = AVIDEMUX_I;
  } else if (u % M == 0 || u % N == 0) {
    // At a period's IDR position only the key-frame table places an IDR
    // picture: an anchor there is a P picture.
    type = AVIDEMUX_P;
  } else {
    type = AVIDEMUX_B;
    level = level_of(u);
  }
  return (word & AVIDEMUX_SIZE_MASK) | type << 29 | (level & 3u) << 26;
}

// Order matters: the key table places the window, then the entry lists pass through the work area,
// and the composition entries go there last. A failed audio, misc or composition read returns 0
// with m->err set, before types and times are written.
int fmt_avidemux_fw_load_v(avidemux_local_ctx_t* lc, fmt_movie_t* m, int load_kfrm) {
  const auto F = static_cast<std::uint32_t>(file_size(m));
  if (fmt_avidemux_match_k_v(lc, m, load_kfrm) < 0) return -1;
  std::uint32_t s = 0, e = 0;
  fmt_avidemux_gop_bounds(lc, m, lc->cur_gop, &s, &e);
  // s numbers pictures from 1, so s - 1 is the vno of the key picture that opens the stretch: s =
  // 31 starts the window at vno 30.
  lc->off_v = s >= 1 ? s - 1 : 0;
  if (lc->off_v >= m->vcfno) lc->off_v = m->vcfno - 1;
  const Parts p = parts(lc, m);
  const std::uint32_t n = std::min(m->vcfno - lc->off_v, V);
  if (!load_entries(lc, m, p, lc->indx_pos_v + 32 + 8 * lc->off_v, n, p.v_size, p.v_pos, F,
                    {"AVIDEMUX detect video offset error when load index. v_off(%d) %x > file size %x",
                     "AVIDEMUX detect video offset error when load index. v_off(%d) %x > v_off(%d) %x or > file size %x ",
                     "AVIDEMUX detect video size error when load index. v_size(%d) %x > file size %x"},
                    -1, lc->off_v)) {
    printk("fmt_avidemux_load_v(): loading video size failed");
    return -1;
  }
  std::memset(p.v_size + 4 * n, 0, 4 * (V - n));
  std::memset(p.v_pos + 4 * n, 0, 4 * (V - n));
  const auto t = static_cast<std::int64_t>(lc->off_v * m->vdelta);
  if (p.A != 0) {
    const double x = t / m->adelta - 256.0;
    lc->off_a = x > 0 ? static_cast<std::uint32_t>(std::min(x, 4.0e9)) : 0;
    lc->off_a = std::min(lc->off_a, m->acfno);
    const std::uint32_t na = std::min(m->acfno - lc->off_a, p.A);
    if (!load_entries(lc, m, p, lc->indx_pos_a + 32 + 8 * lc->off_a, na, p.a_size, p.a_pos, F,
                      {"AVIDEMUX detect audio offset error when load index. a_off(%d) %x > file size %x",
                       "AVIDEMUX detect audio offset error when load index. a_off(%d) %x > a_off(%d) %x or > file size %x ",
                       "AVIDEMUX detect audio size error when load index. a_size(%d) %x > file size %x"},
                      -1, lc->off_a))
      return 0;
  }
  for (int k = 0; k < m->misc_count && k < 2; ++k) {
    ext_track_t& tr = m->misc[k];
    lc->off_m[k] = std::min(static_cast<std::uint32_t>(std::max<std::int64_t>(t, 0) / tr.duration), tr.frames);
    const std::uint32_t nm = std::min(tr.frames - lc->off_m[k], p.Mk[k]);
    if (!load_entries(lc, m, p, lc->indx_pos_m[k] + 32 + 8 * lc->off_m[k], nm, p.m_size[k], p.m_pos[k], F,
                      {"AVIDEMUX detect misc[%u] offset error when load index. m_off(%d) %x > file size %x",
                       "AVIDEMUX detect misc[%u] offset error when load index. m_off(%d) %x > m_off(%d) %x or > file size %x ",
                       "AVIDEMUX detect misc[%u] size error when load index. m_size(%d) %x > file size %x"},
                      k, lc->off_m[k]))
      return 0;
  }
  // Composition entries into the second half of the work area.
  std::uint8_t* cts = p.work + 4 * V;
  // Has to come after the load_entries() calls, which use this same work area for raw entries.
  const int r = fmt_idx_seek_read(m->p_idx.ops, m->p_idx.handle, 4 * n, lc->cts_pos + 4 * lc->off_v, cts);
  if (r != static_cast<int>(4 * n)) {
    printk("fmt_avidemux_load_v(): loading cts failed");
    m->err = 1;
    return 0;
  }
  std::memset(cts + 4 * n, 0, 4 * (V - n));
  // Picture types.
  std::uint32_t g = lc->cur_gop;
  // The window's first picture has the number s and therefore closes the group before cur_gop, so
  // the walk starts one group earlier.
  if (m->vno != 0 && g > 0) --g;
  const std::uint32_t M = m->M;
  for (std::uint32_t i = 0; i < V; ++i) {
    const std::uint32_t f = lc->off_v + i + 1;
    fmt_avidemux_gop_bounds(lc, m, g, &s, &e);
    while (f > e && g <= lc->kfrm_count) {
      ++g;
      fmt_avidemux_gop_bounds(lc, m, g, &s, &e);
    }
    if (!(s < f && f <= e) && f < m->vcfno)
      printk("ASSERT! v k miss match. v %d, k %d, cur %d, k %d", static_cast<int>(f), static_cast<int>(e),
             static_cast<int>(g), static_cast<int>(s));
    int shift = 0;
    if (f == e) {
      ++g;
      lc->gop_frame = 0;
      shift = 1;
    } else {
      ++lc->gop_frame;
      // In a group whose length is no multiple of M, or with keys_short set, the anchors sit right
      // after the key picture: at places 1, 4, 7 for M 3 instead of 3, 6, 9.
      shift = (e - s) % M != 0 || lc->keys_short ? 1 : 0;
    }
    wr(p.v_size + 4 * i, fmt_avidemux_frame_type(lc, m, rd(p.v_size + 4 * i), shift));
  }
  // Presentation times, the composition entry read before its slot is
  // overwritten.
  auto T = static_cast<std::int64_t>(static_cast<double>(m->vdts_off) + lc->off_v * m->vdelta);
  const std::int64_t unit = m->timescale ? 90000 / m->timescale : 1;
  // Walking upward is needed for the change in place: time i covers composition entries 2i - V and
  // 2i - V + 1, neither of which lies after i.
  for (std::uint32_t i = 0; i < V; ++i) {
    // Alternating 1501 and 1502 keeps whole ticks and still adds up to 3003 for two pictures.
    if (m->vdelta == 1501.5) T += (i % 2 == 0) ? 1501 : 1502;
    else T = static_cast<std::int64_t>(static_cast<double>(T) + m->vdelta);
    const std::uint32_t c = rbe(cts + 4 * i);
    const std::int64_t pts = T + (static_cast<std::int64_t>(c) - lc->cts_base) * unit;
    std::uint8_t* q = p.work + 8 * i;
    const auto u = static_cast<std::uint64_t>(pts);
    q[0] = static_cast<std::uint8_t>(u >> 56);
    q[1] = static_cast<std::uint8_t>(u >> 48);
    q[2] = static_cast<std::uint8_t>(u >> 40);
    q[3] = static_cast<std::uint8_t>(u >> 32);
    q[4] = static_cast<std::uint8_t>(u >> 24);
    q[5] = static_cast<std::uint8_t>(u >> 16);
    q[6] = static_cast<std::uint8_t>(u >> 8);
    q[7] = static_cast<std::uint8_t>(u);
  }
  if (m->err) {
    printk("AVIDEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
    return -1;
  }
  return 0;
}

// Places vno near the end of the window by loading forward from an earlier picture. With a period
// of 30, 16384 / 30 = 546, less 3 is 543, so the load starts 16290 pictures back; the periods left
// over absorb the rounding down to a group start. vno is put back even if the load fails.
int fmt_avidemux_bw_load_v(avidemux_local_ctx_t* lc, fmt_movie_t* m, int load_kfrm) {
  const std::uint32_t per = std::uint32_t{m->N} * m->idr_interval;
  const std::uint32_t b = per * (V / per - 3);
  const std::uint32_t keep = m->vno;
  m->vno = keep > b ? keep - b : 0;
  const int r = fmt_avidemux_fw_load_v(lc, m, load_kfrm);
  m->vno = keep;
  if (r < 0) {
    printk("AVIDEMUX bw_load_v(): cannot fw load v");
    return -1;
  }
  fmt_avidemux_match_k_v(lc, m, 0);
  if (!avidemux_in_v(lc, m->vno))
    printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v), static_cast<int>(m->vno));
  return 0;
}

int fmt_avidemux_init_mem(avidemux_local_ctx_t* lc, fmt_movie_t* m, int direction) {
  void* mem = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(MW_MPL_FW_HEAP, &mem, &raw, fmt_avidemux_idx_mem_size(lc, m)) < 0) {
    printk("AVIDEMUX init_mem(): cannot get mpl");
    return -1;
  }
  if (static_cast<std::int16_t>(m->p_idx.ops->open(m->p_idx.handle, m->name, u"r")) == -1) {
    printk("AVIDEMUX init_mem(): cannot open p_idx");
    mw_mpl_rel(MW_MPL_FW_HEAP, raw);
    return -1;
  }
  // The layout helpers read m->idx_mem, so it is set before the load. From here the block and the
  // open handle stay with the movie, also when the load fails.
  m->idx_mem = mem;
  m->idx_mem_raw = raw;
  const int r = direction == 1 ? fmt_avidemux_fw_load_v(lc, m, 1) : fmt_avidemux_bw_load_v(lc, m, 1);
  if (r < 0) {
    printk("AVIDEMUX init_mem(): cannot load v");
    return -1;
  }
  return 0;
}
