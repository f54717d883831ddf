// The AVI demuxer's trick play and time search: fast forward by IDR
// pictures, backward play by IDR, by I and IDR or by reversed segments, the
// step back to a key picture and the search for a time. Every step back
// that leaves the loaded window loads the earlier one, so the positions it
// finds (also the edit manager's cuts) are exact.
#include <algorithm>
#include <cmath>

#include "dsp/iavobj.h"
#include "mw/fmt_avidemux.h"
#include "mw/fmt_feed.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// Moves m->vno through the file for search and trick play and feeds key pictures or short
// stretches into the video ring. A feeding call runs until enough fields are fed, the ring is full
// or m->vdts carries the end mark, and leaves vno and m->trick_state where the next call goes on.
// Sizes and types come from the index window, so vno is brought into it before a word is read.
// reach() then checks the ring room and seeks, and the feed functions take the data. Steps back
// and searches renew lc->cur_gop through fmt_avidemux_match_k_v().
constexpr std::uint64_t kEnded = ~std::uint64_t{0};

std::uint32_t period(const fmt_movie_t* m) { return std::uint32_t{m->N} * m->idr_interval; }

// Marks both clocks as ended. The feeding loops test m->vdts, so later calls feed nothing until it
// is set anew, as the time search does.
void play_end(fmt_movie_t* m, const char* who) {
  m->vdts = m->adts = kEnded;
  printk("AVIDEMUX %s: video end, vno %d", who, static_cast<int>(m->vno));
}

// Brings vno into the window, loading backward.
int hold_back(avidemux_local_ctx_t* lc, fmt_movie_t* m, const char* msg) {
  if (avidemux_in_v(lc, m->vno)) return 0;
  // The window is tested again after the load, because a load that reports success does not by
  // itself prove that vno is inside.
  if (fmt_avidemux_bw_load_v(lc, m, 0) < 0 || !avidemux_in_v(lc, m->vno)) {
    printk("%s", msg);
    return -1;
  }
  return 0;
}

bool key_type(std::uint32_t t, int kind) {
  return t == AVIDEMUX_IDR || (kind == 2 && t == AVIDEMUX_I);
}

// Feeds the misc samples that belong to the IDR picture at vno, going back.
int backward_misc(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s) {
  for (int k = 0; k < m->misc_count && k < 2; ++k) {
    ext_track_t& t = m->misc[k];
    if (static_cast<std::int32_t>(t.obj_id) <= 0 || t.frames == 0) continue;
    // Sample at the picture's time: with vdelta 3003 and duration 90000, vno 300 gives 900900 /
    // 90000 = 10. The samples from pending down to that one are then visited.
    const auto target = static_cast<std::uint32_t>(m->vno * m->vdelta / t.duration);
    if (!(target < t.pending && target < t.frames)) continue;
    // Thins the samples at speed: s = 60 gives 60 * 3003 / 90000 + 1 = 3, so numbers divisible by
    // 3 are fed and the others passed over.
    const auto step = static_cast<std::uint32_t>(s * m->vdelta / t.duration + 1.0);
    // Without a free descriptor slot the loop stops and pending stays, so a later call picks up
    // there.
    while (target <= t.pending && t.cur_time != -1 && iavobj_get_desc_wp(static_cast<int>(t.obj_id)) != IAV_NO_SLOT) {
      if (t.pending < t.frames && t.pending % step == 0) {
        if (!avidemux_in_m(lc, m, k, t.pending)) {
          printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", static_cast<unsigned>(k), static_cast<int>(lc->off_m[k]),
                 static_cast<int>(t.pending));
          break;
        }
        const std::uint32_t pos = avidemux_m_pos(lc, m, k, t.pending), size = avidemux_m_size(lc, m, k, t.pending);
        const int g = avidemux_goto_frame(m, pos, size, "fmt_avidemux_backward_misc() p_source->seek fail %d",
                                          "fmt_avidemux_backward_misc(): (mpos %x + msize %x) > p_movie->fsize %x");
        if (g == -2) return 0;
        if (g < 0) return -1;
        const std::uint32_t slot = iavobj_get_desc_wp(static_cast<int>(t.obj_id));
        bits_info_t d{};
        if (feed_misc(m, m->p_source.ops, m->p_source.handle, size, &d, static_cast<std::uint32_t>(k)) < 0) {
          printk("fmt_avidemux_backward_misc(): cannot feed misc");
          return -1;
        }
        *dram_ptr_as<bits_info_t>(slot) = d;
      }
      if (t.pending == 0) {
        t.cur_time = -1;
        printk("misc[%u] end", static_cast<unsigned>(k));
        break;
      }
      --t.pending;
      t.cur_time = t.start_time + static_cast<std::int64_t>(t.pending) * t.duration;
    }
  }
  return 0;
}

// Moves vno back to the previous picture of the kind (strictly before
// it); false at frame 0 or when a window cannot be loaded.
bool step_back_to(avidemux_local_ctx_t* lc, fmt_movie_t* m, int kind, const char* msg, bool* failed) {
  *failed = false;
  while (m->vno > 0) {
    --m->vno;
    if (hold_back(lc, m, msg) < 0) {
      *failed = true;
      return false;
    }
    if (key_type(avidemux_type(avidemux_v_word(lc, m, m->vno)), kind)) {
      fmt_avidemux_match_k_v(lc, m, 0);
      return true;
    }
  }
  fmt_avidemux_match_k_v(lc, m, 0);
  return false;
}

// The picture at vno: room in the ring, seek, inside the file. 1 fed-able,
// 0 ring full, -1 past the file, -2 seek failed (err set).
int reach(avidemux_local_ctx_t* lc, fmt_movie_t* m, const char* seek_msg, const char* end_msg) {
  const std::uint32_t word = avidemux_v_word(lc, m, m->vno), z = word & AVIDEMUX_SIZE_MASK;
  const std::uint32_t ring = m->vbits_limit - m->vbits_base;
  // A picture too large for the whole ring would get 0 on each call and play would never move on,
  // so it is refused with m->err set.
  if (std::uint64_t{z} + 27 > ring) {
    printk("AVIDEMUX: frame %d of %u bytes never fits the ring of %u", static_cast<int>(m->vno), z, ring);
    m->err = 1;
    return -1;
  }
  const int room = avidemux_ring_room(m);
  if (room < 0 || static_cast<std::uint32_t>(room) < z + 27) return 0;
  const int g = avidemux_goto_frame(m, avidemux_v_pos(lc, m, m->vno), z, seek_msg, end_msg);
  if (g < 0) return g;
  // Counted after the room check and the seek, so a retry after a full ring does not count a
  // picture twice.
  avidemux_count_level(lc, avidemux_level(word));
  return 1;
}

}  // namespace

// Finds the picture within half a frame of t in two steps: a model of group times picks the group,
// then the stored times in the window are compared one by one in file order. dir picks the load
// direction if the window does not hold the group. A failure returns -1 with vno already moved to
// the group's start.
int fmt_avidemux_time_search(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t, int dir) {
  // The group model's times carry the B-picture delay.
  const double d = static_cast<double>(t - m->vdts_off + lc->b_delay), h = m->vdelta / 2;
  const std::uint32_t K = lc->kfrm_count, M = m->M;
  const double g0 = d / m->vdelta / period(m) + 1.0;
  std::uint32_t g = g0 <= 0 ? 0 : static_cast<std::uint32_t>(std::min(g0, static_cast<double>(K)));
  std::uint32_t a = 0, b = 0, c = 0, x = 0;
  // The estimate can be off when groups vary in length, so g moves by one until its time range
  // holds d; the limit stops a walk that finds none.
  for (std::uint32_t guard = 0; guard < 2 * K + 4; ++guard) {
    g = std::min(g, K);
    fmt_avidemux_gop_bounds(lc, m, g, &a, &b);
    fmt_avidemux_gop_bounds(lc, m, g + 1, &x, &c);
    const double vd = m->vdelta;
    // p0 and p1 are the modelled first times of this group and the next. With keys 1, 31, 61, 91,
    // M 3 and vdelta 3003, group 2 has a = 31 and b = 61: p0 = (30 + 3) * 3003 = 99099 and p1 =
    // (60 + 3) * 3003 = 189189. The test below moves both bounds up by half a frame.
    double p0 = 0;
    if (b - a != 1) p0 = (b - a) % M == 0 ? (a - 1.0) * vd + M * vd : (a - 1.0) * vd + vd;
    const double p1 = (c - b) % M == 0 ? (b - 1.0 + M) * vd : b * vd;
    const auto q0 = static_cast<double>(static_cast<std::int64_t>(p0));
    const auto q1 = static_cast<double>(static_cast<std::int64_t>(p1));
    // The last group holds what lies past it, the first (the file's first
    // picture alone) what lies before it.
    if ((g == K || d <= q1 + h) && (g == 0 || q0 + h < d)) break;
    if (g < K && d > q1 + h) ++g;
    else --g;
  }
  lc->cur_gop = g;
  m->vno = a >= 1 ? a - 1 : 0;
  // The scan may have to run M - 1 pictures past the next key picture at vno b - 1: b = 61 and M =
  // 3 give 62. Both ends are wanted in the window before it starts.
  const std::uint32_t before_next = (c - b) % M == 0 ? b - 2 + M : b - 1;
  if (!avidemux_in_v(lc, m->vno) || (before_next < m->vcfno && !avidemux_in_v(lc, before_next))) {
    if (dir == 1 ? fmt_avidemux_fw_load_v(lc, m, 0) < 0 : fmt_avidemux_bw_load_v(lc, m, 0) < 0) {
      printk(dir == 1 ? "AVIDEMUX time_search(): cannot fw load v" : "AVIDEMUX time_search(): cannot bw load v");
      return -1;
    }
  }
  std::uint32_t i = m->vno;
  std::int64_t p = 0;
  for (;;) {
    if (g == 0) {
      p = avidemux_v_time(lc, m, 0);
      break;
    }
    if (!avidemux_in_v(lc, i)) {
      printk("AVIDEMUX time_search(): Time search not found. target_vpts %lld, off_v %d", static_cast<long long>(t),
             static_cast<int>(lc->off_v));
      return -1;
    }
    p = avidemux_v_time(lc, m, i);
    const double diff = static_cast<double>(p - t);
    // At the last picture the scan stops with whatever time it has, so a t past the end lands
    // there.
    if ((diff >= 0 && diff < h) || (diff <= 0 && -diff < h) || i + 1 >= m->vcfno) break;
    ++i;
    if (i == b - 1) ++lc->cur_gop;
  }
  m->vno = i;
  m->vdts = 0;
  // cur_gop may still be the one a window load set, so it is worked out again from the final vno.
  fmt_avidemux_match_k_v(lc, m, 0);
  const auto ap = static_cast<std::int64_t>(m->apts_start);
  // Takes the first audio frame that starts after p: 3003 ticks in, with adelta 1920, gives 1.56 +
  // 1, cut to frame 2.
  m->ano = p <= ap || m->adelta <= 0 ? 0 : static_cast<std::uint32_t>(std::min((p - ap) / m->adelta + 1.0, 4.0e9));
  m->adts = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->ano * m->adelta + m->apts_start + m->vdelta / 2));
  for (int k = 0; k < m->misc_count && k < 2; ++k) {
    ext_track_t& tr = m->misc[k];
    // Unlike audio, this is the sample already running at p, held to the track's last one.
    tr.pending = p <= tr.start_time ? 0 : static_cast<std::uint32_t>((p - tr.start_time) / tr.duration);
    if (tr.frames != 0) tr.pending = std::min(tr.pending, tr.frames - 1);
    tr.cur_time = tr.start_time + static_cast<std::int64_t>(tr.pending) * tr.duration;
  }
  return 0;
}

int fmt_avidemux_point_to_prev_target_frame_type(avidemux_local_ctx_t* lc, fmt_movie_t* m, int kind) {
  if (kind != 1 && kind != 2) return 0;
  const char* msg = "AVIDEMUX point_to_prev_frm_typ(): cannot bw load v";
  if (hold_back(lc, m, msg) < 0) return 0;
  const std::uint32_t M = m->M;
  std::uint32_t u = avidemux_type(avidemux_v_word(lc, m, m->vno));
  if (m->vcfno - m->vno <= M && u == AVIDEMUX_I && m->vno >= M) {
    m->vno -= M;
    if (hold_back(lc, m, msg) < 0) return 0;
    u = avidemux_type(avidemux_v_word(lc, m, m->vno));
  }
  std::uint32_t k = 0;
  // k counts the steps, and a key picture met after 1 to M - 1 of them is passed over.
  while (!key_type(u, kind) || (k > 0 && k < M)) {
    if (m->vno == 0) break;
    ++k;
    --m->vno;
    if (!avidemux_in_v(lc, m->vno)) {
      printk("AVIDEMUX point_to_prev_frm_typ(): ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v),
             static_cast<int>(m->vno));
      if (hold_back(lc, m, msg) < 0) return 0;
    }
    u = avidemux_type(avidemux_v_word(lc, m, m->vno));
    std::uint32_t s = 0, e = 0;
    fmt_avidemux_match_k_v(lc, m, 0);
    fmt_avidemux_gop_bounds(lc, m, lc->cur_gop, &s, &e);
    // Lifts that minimum distance just after a key picture in a group whose length is no multiple
    // of M. With s = 31, M 3 and a start at vno 32, the step to 31 sets k to 4, so the key picture
    // at vno 30 is accepted two steps back.
    if ((e - s) % M != 0 && m->vno + 1 - s < M) k = M + 1;
    if (m->vno == 0) k = M + 1;
  }
  fmt_avidemux_match_k_v(lc, m, 0);
  return 0;
}

int fmt_avidemux_bw_jump(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t n) {
  const std::uint32_t from = lc->off_v;
  std::uint32_t met = 0;
  while (met < n && m->vno > 0) {
    --m->vno;
    if (hold_back(lc, m, "AVIDEMUX bw_jump(): cannot bw load v") < 0) return -1;
    const std::uint32_t t = avidemux_type(avidemux_v_word(lc, m, m->vno));
    if (t == AVIDEMUX_IDR || t == AVIDEMUX_I) ++met;
  }
  fmt_avidemux_match_k_v(lc, m, 0);
  return lc->off_v != from ? 1 : 0;
}

// Walks the pictures in file order and feeds one IDR picture out of s / period. The others still
// pass reach(), which needs ring room and counts their level. Returns the fields fed; a failed
// seek gives 0 with m->err set.
int fmt_avidemux_forward_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t s) {
  const mw_stream_ops* ops = m->p_source.ops;
  if (m->ano == 0 && m->vno == 0 && lc->cur_gop == 0) {
    lc->gop_frame = 0;
    const int r = ops->seek(m->p_source.handle, 0, 0);
    if (r < 0) {
      printk("fmt_avidemux_forward() p_source->seek fail %d", r);
      m->err = 1;
      return 0;
    }
  }
  const auto fields = static_cast<std::uint32_t>(avidemux_fields(m));
  if (m->mode == 2) count *= 2;
  std::uint32_t fed = 0;
  while (fed < count && m->vdts != kEnded) {
    if (m->vno >= m->vcfno) break;
    if (!avidemux_in_v(lc, m->vno)) {
      printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v), static_cast<int>(m->vno));
      if (fmt_avidemux_fw_load_v(lc, m, 0) < 0) {
        printk("AVIDEMUX forward(): Cannot fw load v");
        return -1;
      }
    }
    const std::uint32_t word = avidemux_v_word(lc, m, m->vno), z = word & AVIDEMUX_SIZE_MASK;
    const int r = reach(lc, m, "fmt_avidemux_forward() p_source->seek fail %d",
                        "AVIDEMUX forward(): cpos %d + vsize %d > fsize %d");
    if (r == 0) break;
    if (r == -2) return 0;
    if (r < 0) return -1;
    if (avidemux_type(word) == AVIDEMUX_IDR) {
      // With s = 120 and a period of 30, jump is 4 and one IDR picture in four is fed. An s below
      // the period gives 0, which the modulo further down could not take.
      const std::uint32_t jump = s / period(m);
      if (jump == 0) {
        printk("fmt_avidemux_forward_idr(): jump_gap == 0!!");
        m->err = 1;
        return -1;
      }
      if (m->trick_state == 0) {
        if (fmt_avidemux_feed_idr(lc, m, z, 1, s) < 0) {
          printk("AVIDEMUX forward(): cannot feed idr");
          return -1;
        }
        fed += fields;
        fmt_demux_put_eos_nal(m);
        for (int k = 0; k < m->misc_count && k < 2; ++k) {
          ext_track_t& t = m->misc[k];
          if (static_cast<std::int32_t>(t.obj_id) <= 0) continue;
          const auto n = static_cast<std::uint32_t>(m->vno * m->vdelta / t.duration);
          // Samples already passed are not fed again, and since pending becomes n + 1, those
          // between two fed pictures are dropped.
          if (n < t.pending || n >= t.frames) continue;
          if (!avidemux_in_m(lc, m, k, n)) {
            printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", static_cast<unsigned>(k),
                   static_cast<int>(lc->off_m[k]), static_cast<int>(n));
            continue;
          }
          const std::uint32_t pos = avidemux_m_pos(lc, m, k, n), size = avidemux_m_size(lc, m, k, n);
          const int g = avidemux_goto_frame(m, pos, size, "fmt_avidemux_forward_idr() p_source->seek fail %d",
                                            "AVIDEMUX forward idr(): (cpos %x + msize %x) > p_movie->fsize %x");
          if (g == -2) return 0;
          if (g < 0) return -1;
          const std::uint32_t slot = iavobj_get_desc_wp(static_cast<int>(t.obj_id));
          if (slot == IAV_NO_SLOT) continue;
          bits_info_t d{};
          if (feed_misc(m, ops, m->p_source.handle, size, &d, static_cast<std::uint32_t>(k)) < 0) {
            printk("AVIDEMUX forward idr(): cannot feed misc");
            return -1;
          }
          *dram_ptr_as<bits_info_t>(slot) = d;
          t.pending = n + 1;
          t.cur_time = t.start_time + static_cast<std::int64_t>(t.pending) * t.duration;
          if (t.pending >= t.frames) {
            printk("misc[%u] end", static_cast<unsigned>(k));
            t.cur_time = -1;
          }
        }
      }
      // Advances on skipped IDR pictures too, which is what spaces out the fed ones.
      m->trick_state = (m->trick_state + 1) % jump;
      ++lc->cur_gop;
    }
    ++m->vno;
    if (m->vno >= m->vcfno) {
      m->vdts = kEnded;
      printk("AVIDEMUX forward(): video end, vno %d", static_cast<int>(m->vno));
      m->adts = kEnded;
      printk("AVIDEMUX forward(): AVIDEMUX_FORWARD_V, audio end, ano %d", static_cast<int>(m->ano));
    }
  }
  return static_cast<int>(fed);
}

namespace {

// Backward play by key pictures: IDR only (kind 1) or I and IDR (kind 2).
int backward_keys(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t s, int kind) {
  // Between rounds vno rests on a wanted picture: it is fed or skipped, then step_back_to() finds
  // the one before. On a full ring the loop ends with vno unmoved, so the next call retries the
  // same picture.
  const char* who = kind == 1 ? "bw_idr()" : "bw_i_idr()";
  const char* seek_msg =
      kind == 1 ? "fmt_avidemux_forward() p_source->seek fail %d" : "AVIDEMUX bw_i_idr() p_source->seek fail %d";
  const char* end_msg = kind == 1 ? "AVIDEMUX bw_idr(): (vpos %x + vsize %x) > p_movie->fsize %x"
                                  : "AVIDEMUX bw_i_idr(): (vpos %x + vsize %x) > p_movie->fsize %x";
  const char* jump_msg = kind == 1 ? "AVIDEMUX bw_idr(): cannot bw jump idr" : "AVIDEMUX bw_i_idr(): cannot bw jump idr";
  const auto fields = static_cast<std::uint32_t>(avidemux_fields(m));
  if (m->mode == 2) count *= 2;
  std::uint32_t fed = 0;
  bool failed = false;
  while (fed < count && m->vdts != kEnded) {
    if (hold_back(lc, m, "AVIDEMUX bw_jump_idr(): cannot bw load v") < 0) return -1;
    const std::uint32_t word = avidemux_v_word(lc, m, m->vno), z = word & AVIDEMUX_SIZE_MASK;
    const std::uint32_t type = avidemux_type(word);
    if (!key_type(type, kind)) {
      // Not a wanted picture (play set up elsewhere): go back to one, or
      // end the play at the file's start.
      printk("test error!");
      if (!step_back_to(lc, m, kind, jump_msg, &failed)) {
        if (failed) return -1;
        play_end(m, who);
      }
      continue;
    }
    const int r = reach(lc, m, seek_msg, end_msg);
    if (r == 0) break;
    if (r == -2) return 0;
    if (r < 0) return -1;
    if (type == AVIDEMUX_IDR) {
      // Kind 1 skips IDR pictures by the ratio of s to the period; kind 2 feeds the key pictures
      // as it meets them, so its jump is 1.
      const std::uint32_t jump = kind == 1 ? s / period(m) : 1;
      if (jump == 0) {
        printk("fmt_avidemux_backward_idr(): jump_gap == 0!!");
        m->err = 1;
        return -1;
      }
      if (m->trick_state % jump == 0) {
        if (fmt_avidemux_feed_idr(lc, m, z, 2, s) < 0) {
          printk(kind == 1 ? "AVIDEMUX bw_idr(): cannot feed idr" : "AVIDEMUX bw_i_idr(): cannot feed idr");
          return -1;
        }
        fmt_demux_put_eos_nal(m);
        fed += fields;
        if (m->misc_count != 0 && backward_misc(lc, m, s) < 0) {
          printk(kind == 1 ? "AVIDEMUX backward_idr(): cannot feed misc" : "AVIDEMUX bw_i_idr(): cannot feed misc");
          return -1;
        }
      }
      m->trick_state = kind == 1 ? (m->trick_state + 1) % jump : 0;
    } else {
      if (fmt_avidemux_feed_i(lc, m, z, 2, s) < 0) {
        printk("AVIDEMUX bw_i_idr(): cannot feed idr");
        return -1;
      }
      fmt_demux_put_eos_nal(m);
      fed += fields;
      m->trick_state = 0;
    }
    if (m->vno == 0) {
      play_end(m, who);
      break;
    }
    if (!step_back_to(lc, m, kind, jump_msg, &failed)) {
      if (failed) return -1;
      // Nothing of the kind before: the file's first picture was fed.
      play_end(m, who);
    }
  }
  return static_cast<int>(fed);
}

}  // namespace

int fmt_avidemux_backward_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t s) {
  return backward_keys(lc, m, count, s, 1);
}

int fmt_avidemux_backward_i_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t s) {
  return backward_keys(lc, m, count, s, 2);
}

// Slow backward play: the stretches between key pictures in reverse
// order, each fed forward from its I or IDR picture with the speed filter
// and closed by an end of sequence; `trick_state` counts the stretch's
// pictures so that a call ending on a full ring resumes inside it.
int fmt_avidemux_backward(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, std::uint32_t s) {
  const auto fields = static_cast<std::uint32_t>(avidemux_fields(m));
  if (m->mode == 2) count *= 2;
  std::uint32_t fed = 0;
  bool failed = false;
  while (fed < count && m->vdts != kEnded) {
    if (hold_back(lc, m, "AVIDEMUX backward(): cannot bw load v") < 0) return -1;
    std::uint32_t word = avidemux_v_word(lc, m, m->vno);
    // A trick_state of 0 means that no stretch is open, so play has to begin at a key picture;
    // inside a stretch other types are accepted.
    if (m->trick_state == 0 && !key_type(avidemux_type(word), 2)) {
      if (!step_back_to(lc, m, 2, "AVIDEMUX backward(): cannot bw jump", &failed)) {
        if (failed) return -1;
        play_end(m, "backward()");
      }
      continue;
    }
    const int r = reach(lc, m, "fmt_avidemux_backward() p_source->seek fail %d",
                        "AVIDEMUX backward(): (vpos %x + vsize %x) > p_movie->fsize %x");
    if (r == 0) break;
    if (r == -2) return 0;
    if (r < 0) return -1;
    word = avidemux_v_word(lc, m, m->vno);
    const std::uint32_t type = avidemux_type(word), z = word & AVIDEMUX_SIZE_MASK;
    int fr = 0;
    // A picture the filter turns down still moves vno and trick_state on, but adds no fields.
    bool fed_one = true;
    if (type == AVIDEMUX_IDR) fr = fmt_avidemux_feed_idr(lc, m, z, 2, s);
    else if (type == AVIDEMUX_I) fr = fmt_avidemux_feed_i(lc, m, z, 2, s);
    else if (avidemux_wanted(lc, m, avidemux_level(word), s)) fr = avidemux_feed_p_b(lc, m, z);
    else fed_one = false;
    if (fr < 0) {
      printk(type == AVIDEMUX_IDR ? "AVIDEMUX backward(): cannot feed idr"
             : type == AVIDEMUX_I ? "AVIDEMUX backward(): cannot feed i"
                                  : "AVIDEMUX backward(): cannot feed p");
      return -1;
    }
    if (fed_one) fed += fields;
    if (type == AVIDEMUX_IDR && m->misc_count != 0 && backward_misc(lc, m, s) < 0) {
      printk("AVIDEMUX backward(): cannot feed misc");
      return -1;
    }
    // Taken before both counters move: at vno 33 with trick_state 3 the stretch began at 30. The
    // difference stays the same through the stretch.
    const std::uint32_t start = m->vno - m->trick_state;
    ++m->trick_state;
    ++m->vno;
    // The stretch ends before the next key picture or at the file end.
    bool end = m->vno >= m->vcfno;
    if (!end) {
      // vno may now lie just past the window, and its type is needed to see whether the stretch
      // ends.
      if (hold_back(lc, m, "AVIDEMUX backward(): cannot bw load v") < 0) return -1;
      end = key_type(avidemux_type(avidemux_v_word(lc, m, m->vno)), 2);
    }
    if (!end) continue;
    fmt_demux_put_eos_nal(m);
    m->trick_state = 0;
    if (start == 0) {
      play_end(m, "backward()");
      break;
    }
    // Goes back to the stretch's own key picture, because step_back_to() looks strictly before
    // vno: from 30, with a key picture each 15 pictures, it finds 15.
    m->vno = start;
    if (!step_back_to(lc, m, 2, "AVIDEMUX backward(): cannot bw jump", &failed)) {
      if (failed) return -1;
      play_end(m, "backward()");
    }
  }
  return static_cast<int>(fed);
}
