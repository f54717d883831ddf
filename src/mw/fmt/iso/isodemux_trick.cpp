// The ISO demuxer's trick play (forward IDR, slow backward, backward I and
// IDR, backward IDR), time search, the step back to a wanted picture, IDR thumbnails and
// audio resume. Every walk stays inside [0, vcfno) and reloads its window
// before it reads an entry outside it; a walk that meets a picture it does
// not want steps on instead of repeating it.
#include <algorithm>
#include <cmath>

#include "iso_priv.h"
#include "mw/deps.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_io.h"
#include "mw/fmt_isodemux.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

using iso::rbe32;

// Stored in vdts and adts as an end mark. The backward loops run only while vdts differs from it,
// so a finished walk stays finished on later calls until something such as isodemux_time_search
// resets vdts.
constexpr std::uint64_t kEnded = ~std::uint64_t{0};

// Both parts matter: isodemux_time_search and fmt_isodemux_resume_a divide by adelta only after
// this test, and resume computes acfno - 1, which would wrap for an empty track.
bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0 && m->acfno != 0; }
// The distance in pictures from one sync picture to the next, e.g. idr_interval 2 and N 15 give
// 30. It is kept at 1 or more because callers divide by it.
std::uint32_t key_period(const fmt_movie_t* m) { return std::max<std::uint32_t>(1, m->idr_interval * m->N); }

// adts is marked along with vdts, so audio counts as finished too, even when ano has not reached
// acfno.
void both_end(fmt_movie_t* m, const char* who) {
  m->vdts = m->adts = kEnded;
  printk("ISODEMUX %s: video end, vno %d", who, static_cast<int>(m->vno));
}

// The picture at vno inside the window (reloaded backward when needed).
bool in_window_bw(isodemux_local_ctx_t* lc, fmt_movie_t* m, const char* msg) {
  if (isodemux_in_v(lc, m, m->vno)) return true;
  if (isodemux_bw_load_v(lc, m, 1) < 0) {
    printk("%s", msg);
    return false;
  }
  return true;
}

// Seeks the source to the picture at vno and checks it ends inside the
// file: 1 ready, 0 seek failed (err set), -1 past the file.
int at_picture(fmt_movie_t* m, std::uint32_t pos, std::uint32_t size, const char* who) {
  // The seek comes before the size check, so a picture past the file still moves the source.
  // Callers hand a 0 on as their own result, which reads as nothing fed with err set.
  const int r = m->p_source.ops->seek(m->p_source.handle, pos, 0);
  if (r < 0) {
    printk("%s p_source->seek fail %d", who, r);
    m->err = 1;
    return 0;
  }
  // The sum is taken in 64 bits; in 32 bits a large pos plus size could wrap to a small number and
  // pass the check.
  if (std::uint64_t{pos} + size > m->fsize) {
    printk("ISODEMUX %s: (vpos %x + vsize %x) > p_movie->fsize %x", who, pos, size, m->fsize);
    return -1;
  }
  return 1;
}

// Called before any walk state changes, so a full buffer lets the caller break off and try the
// same picture again on its next call.
bool room_for(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t size) {
  const int space = iavobj_query_bits_space(static_cast<int>(m->vobj_id));
  // A negative answer is refused before the cast, which would otherwise turn it into a huge
  // unsigned space.
  return space >= 0 && static_cast<std::uint32_t>(space) >= lc->sps_len + lc->pps_len + size + 35;
}

// Steps vno back until n wanted pictures were passed (class 1, or with
// `idr_only` unset also class 2); never below picture 0. 1 when it
// reloaded the window, 0 when not, -1 on failure.
int step_back(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t n, bool idr_only, const char* msg) {
  int reloaded = 0;
  // Picture 0 ends the walk even when fewer than n wanted pictures were passed, and that still
  // counts as success, so callers must look at the picture they land on.
  for (std::uint32_t passed = 0; passed < n && m->vno > 0;) {
    --m->vno;
    if (!isodemux_in_v(lc, m, m->vno)) {
      if (!in_window_bw(lc, m, msg)) return -1;
      reloaded = 1;
    }
    const std::uint32_t c = isodemux_class(isodemux_v_word(lc, m, m->vno));
    // Landing on a sync picture takes it out of key_idx, the counterpart of the increment the play
    // loops make when they handle one. Without this pairing, isodemux_key_pair would be asked for
    // the wrong GOP.
    if (c == 1 && lc->key_idx > 0) --lc->key_idx;
    if (c == 1 || (!idr_only && c == 2)) ++passed;
  }
  return reloaded;
}

// Misc samples up to the picture at vno, fed forward when their queue has
// room (forward IDR play).
int misc_catch_up(isodemux_local_ctx_t* lc, fmt_movie_t* m) {
  for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i) {
    ext_track_t& t = m->misc[i];
    // An unset object or a zero duration drops the track here, ahead of the division below.
    if (static_cast<std::int32_t>(t.obj_id) <= 0 || t.duration == 0) continue;
    // The sample whose time span covers the picture. With vno 60, vdelta 3003 and duration 90000,
    // 180180 / 90000 gives sample 2.
    const auto k = static_cast<std::uint32_t>(std::floor(m->vno * m->vdelta / t.duration));
    if (!(t.pending <= k && k < t.frames)) continue;
    // Samples between the old pending and k are dropped, not fed; only k goes out. When the feed
    // returns 0, pending stays at k and a later call can retry it.
    t.pending = k;
    if (!isodemux_in_m(lc, m, i, k)) {
      printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", i, static_cast<int>(lc->off_m[i]), static_cast<int>(k));
      continue;
    }
    const int r = isodemux_feed_misc_sample(lc, m, i, "forward_idr()");
    if (r == 0) continue;
    // A -2 ends the catch-up without making it a failure: forward_idr tests only for negative
    // results and plays on.
    if (r < 0) return r == -2 ? 0 : -1;
    isodemux_misc_next(m, i);
  }
  return 1;
}

// Misc samples back down to the picture at vno, after a fed sync picture
// of backward play: every step-th one fed, the others only checked. 1 on,
// 0 stop (seek failed, err set), -1 failure.
int backward_misc(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s) {
  for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i) {
    ext_track_t& t = m->misc[i];
    if (static_cast<std::int32_t>(t.obj_id) <= 0 || t.duration == 0 || t.frames == 0) continue;
    const auto k = static_cast<std::uint32_t>(std::floor(m->vno * m->vdelta / t.duration));
    // Thins the samples to match the speed. For s 60, vdelta 3003 and duration 30000, 6.006 + 1
    // floors to 7, so only sample numbers divisible by 7 are fed.
    const auto step = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(s * m->vdelta / t.duration + 1.0)));
    // Forward play may have left pending one past the last sample; the walk down has to start at
    // one that exists.
    if (t.pending >= t.frames) t.pending = t.frames - 1;
    if (!(k < t.pending && k < t.frames)) continue;
    // Runs from pending down to k + 1 and leaves sample k itself pending. A sample missing from
    // the window is logged and stepped over, so it cannot hold up the loop.
    while (t.pending > k) {
      const std::uint32_t j = t.pending;
      if (!isodemux_in_m(lc, m, i, j)) {
        printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", i, static_cast<int>(lc->off_m[i]), static_cast<int>(j));
      } else {
        const std::uint32_t pos = isodemux_m_pos(lc, m, i, j), size = isodemux_m_size(lc, m, i, j);
        // Checked for skipped samples as well as fed ones, so an entry pointing outside the file
        // fails the walk either way.
        if (std::uint64_t{pos} + size > m->fsize) {
          printk("fmt_isodemux_backward_misc(): (mpos %x + msize %x) > p_movie->fsize %x", pos, size, m->fsize);
          if (j % step != 0) printk("mno %u, mcfno %u", j, t.frames);
          return -1;
        }
        if (j % step == 0) {
          const int r = isodemux_feed_misc_sample(lc, m, i, "backward_misc()");
          // Nothing was fed, so pending is kept for the next call; the break leaves only this
          // track and the other one still gets its turn.
          if (r == 0) break;
          if (r == -2) return 0;
          if (r < 0) {
            printk("fmt_isodemux_backward_misc(): cannot feed misc");
            return -1;
          }
        }
      }
      --t.pending;
      t.cur_time = t.start_time + static_cast<std::int64_t>(t.pending) * t.duration;
      if (t.pending == 0) {
        printk("misc[%u] end", i);
        break;
      }
    }
  }
  return 1;
}

// Forward IDR play: only sync pictures, every jump-gap-th one fed.
int forward_idr(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t budget, std::uint32_t s) {
  // How many sync pictures one fed picture stands for: s 60 with a key period of 30 gives 2.
  // isodemux_trick calls this only with s at or above the period, which keeps gap at 1 or more.
  const std::uint32_t gap = s / key_period(m);
  if (gap == 0) {
    printk("fmt_isodemux_forward_idr(): jump_gap == 0!!");
    m->err = 1;
    return -1;
  }
  std::uint32_t count = 0;
  while (count < budget && m->vno < m->vcfno) {
    if (!isodemux_in_v(lc, m, m->vno) && fmt_isodemux_fw_load_v(lc, m, 0) < 0) {
      printk("ISODEMUX forward(): Cannot fw load v");
      return -1;
    }
    const std::uint32_t word = isodemux_v_word(lc, m, m->vno), size = word & ISODEMUX_SIZE_MASK;
    if (isodemux_class(word) == 1) {
      if (m->trick_state == 0) {
        // The break comes before vno, key_idx and trick_state move, so the next call starts at
        // this same picture.
        if (!room_for(lc, m, size)) break;
        const int at = at_picture(m, isodemux_v_pos(lc, m, m->vno), size, "fmt_isodemux_forward()");
        if (at <= 0) return at;
        if (isodemux_feed_idr(lc, m, size, 1, s) < 0) {
          printk("ISODEMUX forward(): cannot feed idr");
          return -1;
        }
        // The next picture fed does not follow this one in the movie, so each is closed as a
        // sequence of its own.
        fmt_demux_put_eos_nal(m);
        ++count;
        if (misc_catch_up(lc, m) < 0) return -1;
      }
      // trick_state counts sync pictures since the last one fed. With gap 2 it goes from 0 (fed)
      // to 1, the next sync picture is passed over and wraps it to 0, and the one after is fed.
      if (++m->trick_state >= gap) m->trick_state = 0;
      ++lc->key_idx;
    }
    // Updated for passed-over pictures too, since it counts the pictures since the last one of
    // level 0 in file order, not those fed.
    lc->ref_run = isodemux_level(word) == 0 ? 0 : lc->ref_run + 1;
    ++m->vno;
  }
  if (m->vno >= m->vcfno) {
    both_end(m, "forward()");
    printk("ISODEMUX forward(): ISODEMUX_FORWARD_V, audio end, ano %d", static_cast<int>(m->ano));
  }
  return static_cast<int>(count);
}

// Backward play of sync pictures (every gap-th; `with_i` also the I
// pictures, every one), each followed by an end of sequence.
int backward_key(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t budget, std::uint32_t s, bool with_i) {
  const char* who = with_i ? "bw_i_idr()" : "bw_idr()";
  std::uint32_t gap = 1;
  if (!with_i) {
    gap = s / key_period(m);
    if (gap == 0) {
      printk("fmt_isodemux_backward_idr(): jump_gap == 0!!");
      m->err = 1;
      return -1;
    }
  }
  std::uint32_t count = 0;
  while (count < budget && m->vdts != kEnded) {
    if (!in_window_bw(lc, m, "ISODEMUX backward(): cannot bw load v")) return -1;
    const std::uint32_t word = isodemux_v_word(lc, m, m->vno), size = word & ISODEMUX_SIZE_MASK;
    const std::uint32_t c = isodemux_class(word);
    const bool wanted = c == 1 || (with_i && c == 2);
    if (!wanted) {
      // Not on a wanted picture: step back to one instead of repeating it.
      printk("test error!");
      if (m->vno == 0) {
        both_end(m, who);
        break;
      }
      // A step of one wanted picture is enough here, because vno is not on a wanted one. The loop
      // then checks the new position from the top.
      if (step_back(lc, m, 1, !with_i, "ISODEMUX bw_i_idr(): cannot bw jump idr") < 0) return -1;
      continue;
    }
    const bool feed = with_i || m->trick_state == 0;
    if (feed) {
      if (!room_for(lc, m, size)) break;
      const int at = at_picture(m, isodemux_v_pos(lc, m, m->vno), size, who);
      if (at <= 0) return at;
      // Raised only after the room and file checks, so a break for lack of room leaves key_idx
      // untouched. The step_back below takes it down again when it crosses this picture.
      if (c == 1) ++lc->key_idx;
      const int r = c == 1 ? isodemux_feed_idr(lc, m, size, 2, s) : isodemux_feed_i(lc, m, size, 2, s);
      if (r < 0) {
        printk(with_i ? "ISODEMUX bw_i_idr(): cannot feed idr" : "ISODEMUX bw_idr(): cannot feed idr");
        return -1;
      }
      fmt_demux_put_eos_nal(m);
      ++count;
      if (c == 1) {
        const int r = backward_misc(lc, m, s);
        if (r < 0) {
          printk("ISODEMUX backward_idr(): cannot feed misc");
          return -1;
        }
        if (r == 0) return static_cast<int>(count);
      }
    } else if (c == 1) {
      // A sync picture that is passed over still has to be counted, because step_back lowers
      // key_idx for it just as for a fed one.
      ++lc->key_idx;
    }
    m->trick_state = with_i ? 0 : (m->trick_state + 1) % gap;
    // Nothing lies before picture 0, so the walk ends once it has been handled, fed or not.
    if (m->vno == 0) {
      both_end(m, who);
      break;
    }
    // Past this picture and back over it and the wanted one before.
    ++m->vno;
    // Two are needed because vno was moved one past the current picture. With sync pictures at 30
    // and 60 and vno at 61, the first one passed is 60 and the second is 30, where the walk stops.
    if (step_back(lc, m, 2, !with_i, with_i ? "ISODEMUX bw_i_idr(): cannot bw jump idr"
                                            : "ISODEMUX bw_idr(): cannot bw jump idr") < 0)
      return -1;
  }
  return static_cast<int>(count);
}

// Slow backward play: each GOP fed forward from its I or IDR picture,
// then back to the GOP before it. One picture at a time; a dry step only
// decides, and leaves a picture it would feed as it found it.
enum class Slow { Fed, Skipped, Jumped, Ended, WouldFeed, Full, Stop, Fail };

// The whole walk is steered by trick_state (T below): under M it is passing pictures ahead of the
// first anchor, at M it shows the GOP, and above M it shows the start of the GOP after. At 2 * M
// that part is done and the walk goes back. Skips and jumps change the state even in a dry step;
// only a picture that would be fed is rolled back.
Slow slow_one(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s, bool dry) {
  const std::uint32_t saved_state = m->trick_state, saved_vno = m->vno, saved_key = lc->key_idx,
                      saved_run = lc->ref_run;
  const std::uint64_t saved_vdts = m->vdts, saved_adts = m->adts;
  const std::uint32_t word = isodemux_v_word(lc, m, m->vno), size = word & ISODEMUX_SIZE_MASK;
  const std::uint32_t c = isodemux_class(word), l = isodemux_level(word);
  // Done before any state is touched, so Full, Stop and Fail from here leave the position as it
  // was. A dry step needs neither buffer room nor the source.
  if (!dry) {
    if (!room_for(lc, m, size)) return Slow::Full;
    const int at = at_picture(m, isodemux_v_pos(lc, m, m->vno), size, "backward()");
    if (at == 0) return Slow::Stop;
    if (at < 0) return Slow::Fail;
  }
  lc->ref_run = l == 0 ? 0 : lc->ref_run + 1;
  const std::uint32_t M = m->M, N = m->N, fgs = m->first_gop_short;
  // A reference, so each change to T is at once a change to trick_state and carries over to the
  // next step.
  std::uint32_t& T = m->trick_state;
  auto eos = [&] {
    if (!dry) fmt_demux_put_eos_nal(m);
  };
  // Marks the end even in a dry step. Only the end of sequence is held back then, and
  // backward_slow puts it in after bw_chk_eos returns 1.
  auto end_walk = [&] {
    eos();
    both_end(m, "backward()");
    return Slow::Ended;
  };
  auto jump = [&](std::uint32_t n) {
    eos();
    if (step_back(lc, m, n, false, "ISODEMUX backward(): cannot bw jump") < 0) return Slow::Fail;
    return Slow::Jumped;
  };
  auto restart = [&] {
    eos();
    // Here vno is set directly instead of through step_back, so key_idx must be zeroed by hand. In
    // a GOP not reported open, with M 3, T becomes 4 at picture 0 and its two B pictures raise it
    // to 6; the P picture at 3 then meets T == 2 * M and vno == M, and the walk ends.
    T = M, m->vno = 0, lc->key_idx = 0;
    return Slow::Jumped;
  };
  // Undoes the changes made since this step began, so the real step later takes the same decisions
  // from the same state.
  auto would_feed = [&] {
    m->trick_state = saved_state, m->vno = saved_vno, lc->key_idx = saved_key, lc->ref_run = saved_run;
    m->vdts = saved_vdts, m->adts = saved_adts;
    return Slow::WouldFeed;
  };
  std::uint32_t k0 = 0, k1 = 0;
  if (c == 1) {
    ++lc->key_idx;
    isodemux_key_pair(lc, m, lc->key_idx, &k0, &k1);
    const bool open = isodemux_gop_open(lc, m, k0, k1);
    if (fgs == 1) {
      // Has to come before the general T == M case, which would jump back. With M 3 and N 15, a
      // sync picture met at 4 to 13 ends the walk, as no earlier GOP is left to go to.
      if (T == M && M + 1 <= m->vno && m->vno <= N - M + 1) return end_walk();
    } else {
      if (T == 2 * M && m->vno == M) return end_walk();
      if (open && T == M && 2 * M <= m->vno && m->vno <= N) return restart();
    }
    if (T == 0) {
      // No pictures need passing over after this sync picture, so T goes straight to M and those
      // that follow can be shown at once.
      if (open || k1 - k0 == 1) T = M;
    } else if (T == M || T + 1 == M) {
      if (open) {
        T = 0;
        --lc->key_idx;
        // vno stands on the next GOP's sync picture, which is not fed. Going back two anchors
        // crosses the GOP just played and lands on the one before it. key_idx was lowered first
        // because this sync picture was counted on entry but not taken.
        return jump(2);
      }
      T = M + 1;
    } else if (T == 2 * M) {
      T = 0;
      --lc->key_idx;
      // One more than above, because at 2 * M the following anchor was fed too and must also be
      // crossed.
      return jump(3);
    }
    if (dry) return would_feed();
    if (isodemux_feed_idr(lc, m, size, 2, s) < 0) {
      printk("ISODEMUX backward(): cannot feed idr");
      return Slow::Fail;
    }
    const int r = backward_misc(lc, m, s);
    if (r < 0) {
      printk("ISODEMUX backward(): cannot feed misc");
      return Slow::Fail;
    }
    ++m->vno;
    return r == 0 ? Slow::Stop : Slow::Fed;
  }
  if (c == 2) {
    if (T == M) T = M + 1;
    isodemux_key_pair(lc, m, lc->key_idx, &k0, &k1);
    if (T == 0 && std::int64_t{k1} - m->vno - 1 == M) {
      const int r = step_back(lc, m, 1, false, "ISODEMUX backward(): cannot bw jump");
      return r < 0 ? Slow::Fail : Slow::Jumped;
    }
    if (dry) return would_feed();
    if (isodemux_feed_i(lc, m, size, 2, s) < 0) {
      printk("ISODEMUX backward(): cannot feed i");
      return Slow::Fail;
    }
    ++m->vno;
    return Slow::Fed;
  }
  if (c == 3 && T == 2 * M) {
    T = 0;
    if (fgs == 1) {
      if (m->vno > N + 1 || (M != 0 && (m->vno - 1) % M != 0)) return jump(3);
      return end_walk();
    }
    if (m->vno == M) return end_walk();
    if (m->vno > N + M || (M != 0 && m->vno % M != 0)) return jump(3);
    return restart();
  }
  // P and B pictures: those before the GOP's first anchor are skipped.
  bool show = false;
  // With M 3 and T starting at 0, two B pictures take T to 1 and 2 unshown; the P picture after
  // them makes it 3 and is shown. From then on T rests at M until the next anchor.
  if (c == 4 && T < M) {
    ++T;
  } else {
    if (T != M) ++T;
    // isodemux_wanted can still drop a picture by its level and the speed. T has been counted by
    // then, so dropping it does not upset the walk.
    show = T >= M && isodemux_wanted(lc, m, l, s);
  }
  if (!show) {
    ++m->vno;
    return Slow::Skipped;
  }
  if (dry) return would_feed();
  if (isodemux_feed_p_b(lc, m, size) < 0) {
    printk(c == 3 ? "ISODEMUX backward(): cannot feed p" : "ISODEMUX backward(): cannot feed b");
    return Slow::Fail;
  }
  ++m->vno;
  return Slow::Fed;
}

// After a picture that moved vno on: the end of the movie jumps back (or
// ends the walk), a picture past the window reloads it.
Slow slow_after(isodemux_local_ctx_t* lc, fmt_movie_t* m, bool dry, bool* jumped) {
  if (m->vno >= m->vcfno) {
    if (!dry) fmt_demux_put_eos_nal(m);
    *jumped = true;
    // A movie of N + M pictures or fewer has no earlier GOP to jump to, so reaching its end
    // finishes the walk.
    if (std::uint32_t{m->N} + m->M < m->vcfno) {
      // T up to M means only the last GOP was played, so crossing it takes two anchors. Above M
      // the anchor of a further GOP was fed as well, which makes three.
      const std::uint32_t n = m->trick_state < m->M + 1u ? 2 : 3;
      m->trick_state = 0;
      if (step_back(lc, m, n, false, "ISODEMUX backward(): cannot bw jump") < 0) return Slow::Fail;
      return Slow::Jumped;
    }
    both_end(m, "backward()");
    return Slow::Ended;
  }
  if (!isodemux_in_v(lc, m, m->vno)) {
    printk("Oops, backward load v! v %d, off_v %d", static_cast<int>(m->vno), static_cast<int>(lc->off_v));
    if (isodemux_bw_load_v(lc, m, 1) < 0) {
      printk(dry ? "ISODEMUX bw_chk_eos(): Cannot bw load v" : "ISODEMUX backward(): cannot bw load v");
      return Slow::Fail;
    }
  }
  // Skipped here only means that nothing special happened and the walk goes on from vno.
  return Slow::Skipped;
}

// Whether the walk, from where the feeding stopped, meets a jump back or
// its end before the next picture it would feed: 1, 0, or -1.
int bw_chk_eos(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s) {
  // Runs on the real state, not a copy: passed-over pictures and jumps stay done, and the next
  // backward_slow call feeds from where this stops. The return value tells the caller whether an
  // end of sequence is due between the two.
  bool jumped = false;
  // A bound on the walk, so a movie whose pictures never lead to a feed or an end cannot keep it
  // looping. The 64-bit product cannot overflow.
  for (std::uint64_t guard = 0; guard < 4ull * m->vcfno + 16; ++guard) {
    if (m->vdts == kEnded) return 1;
    Slow r = slow_one(lc, m, s, true);
    if (r == Slow::WouldFeed) return jumped ? 1 : 0;
    if (r == Slow::Fail) return -1;
    if (r == Slow::Ended) return 1;
    if (r == Slow::Jumped) jumped = true;
    if (r == Slow::Skipped) {
      r = slow_after(lc, m, true, &jumped);
      if (r == Slow::Fail) return -1;
      if (r == Slow::Ended) return 1;
    }
  }
  return jumped ? 1 : 0;
}

int backward_slow(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t budget, std::uint32_t s) {
  std::uint32_t count = 0;
  bool stopped = false;
  // Every picture is examined a bounded number of times a call.
  for (std::uint64_t steps = 0; count < budget && m->vdts != kEnded && steps < 4ull * m->vcfno + 16; ++steps) {
    // The window may have moved or vno may stand at the end since the last call, and slow_one
    // reads its table entry unchecked. slow_after settles both, then the loop conditions are
    // tested again.
    if (m->vno >= m->vcfno || !isodemux_in_v(lc, m, m->vno)) {
      bool jumped = false;
      const Slow a = slow_after(lc, m, false, &jumped);
      if (a == Slow::Fail) return -1;
      continue;
    }
    const Slow r = slow_one(lc, m, s, false);
    if (r == Slow::Fail) return -1;
    if (r == Slow::Full) break;
    if (r == Slow::Stop) {
      stopped = true;
      break;
    }
    if (r == Slow::Fed) ++count;
    if (r == Slow::Fed || r == Slow::Skipped) {
      bool jumped = false;
      if (slow_after(lc, m, false, &jumped) == Slow::Fail) return -1;
    }
  }
  // A walk that ended in the loop has already put its end of sequence, so the look-ahead is left
  // out and no second one is written.
  if (!stopped && m->vdts != kEnded && m->err == 0) {
    const int e = bw_chk_eos(lc, m, s);
    if (e < 0) {
      printk("ISODEMUX bw_chk_eos(): cannot bw jump");
      return -1;
    }
    if (e == 1) fmt_demux_put_eos_nal(m);
  }
  return static_cast<int>(count);
}

}  // namespace

// The first test wins: with N 15 and a key period of 30, s 15 gives 2, 16 to 29 give 0, and 30 or
// more give 1.
std::uint32_t isodemux_speed_mode(const fmt_movie_t* m, std::uint32_t s) {
  if (s <= m->N) return 2;
  return s >= key_period(m) ? 1 : 0;
}

std::uint32_t isodemux_point_to_prev_frm_typ(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t mode) {
  auto word = [&] { return isodemux_v_word(lc, m, m->vno); };
  if (!isodemux_in_v(lc, m, m->vno)) {
    printk("ISODEMUX point_to_prev_frm_typ(): ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v),
           static_cast<int>(m->vno));
    return 0;
  }
  if (m->vcfno - m->vno <= m->M && isodemux_class(word()) == 2 && m->vno >= m->M) m->vno -= m->M;
  if (mode == 0) return word();
  auto is_wanted = [&] {
    const std::uint32_t c = isodemux_class(word());
    return c == 1 || (mode == 2 && c == 2);
  };
  const std::uint32_t M = m->M;
  // Once the walk has moved, a wanted picture fewer than M steps back is not accepted. B pictures
  // stored just after an anchor can be shown before it, so that anchor could lie later than the
  // time asked for.
  for (std::uint32_t c = 0; !is_wanted() || (c > 0 && c < M);) {
    if (m->vno == 0 || !isodemux_in_v(lc, m, m->vno - 1)) {
      if (m->vno != 0)
        printk("ISODEMUX point_to_prev_frm_typ(): ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v),
               static_cast<int>(m->vno - 1));
      break;
    }
    ++c;
    --m->vno;
    if (isodemux_class(word()) == 1 && lc->key_idx > 0) --lc->key_idx;
    std::uint32_t k0 = 0, k1 = 0;
    isodemux_key_pair(lc, m, lc->key_idx, &k0, &k1);
    // Lifts the M-step minimum where it should not apply: near the start of a GOP reported open,
    // and at picture 0, where there is nothing further back.
    if ((isodemux_gop_open(lc, m, k0, k1) && m->vno + 1 < M + k0) || m->vno == 0) c = M + 1;
  }
  return word();
}

// Returns the table word of the picture found, widened so that -1 cannot be mistaken for one. It
// also sets vno, key_idx, ano, adts and the misc positions to match that picture.
std::int64_t isodemux_time_search(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t target, int dir) {
  const double v = m->vdelta, h = v / 2;
  const double rel = static_cast<double>(target - m->vdts_off);
  const std::int64_t M = m->M;
  // First guess at the key, counted from 1: a target 40 frames in with a period of 30 gives 2.33,
  // so key 2. Targets before the start give 0. The loop below corrects it where keys are unevenly
  // spaced.
  std::uint32_t k = static_cast<std::uint32_t>(std::max(0.0, rel / v / key_period(m) + 1.0));
  std::uint32_t k0 = 0, k1 = 0, k2 = 0;
  // The bracket of key pairs around the target, never below key 0.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (k >= lc->stss_count) {
      k = lc->stss_count;
      isodemux_key_pair(lc, m, k, &k0, &k1);
      isodemux_key_pair(lc, m, k + 1, &k1, &k2);
      break;
    }
    isodemux_key_pair(lc, m, k, &k0, &k1);
    isodemux_key_pair(lc, m, k + 1, &k1, &k2);
    const std::int64_t a = k0, b = k1;
    // The time the key picture is shown: one frame after its slot in a GOP reported open,
    // otherwise M frames after. For k0 31, v 3003 and M 3 the latter is 30 * 3003 + 9009 = 99099.
    const double t0 = b - a == 1 ? 0 : std::trunc((a - 1) * v + (!isodemux_gop_open(lc, m, k0, k1) ? M * v : v));
    const double t1 = std::trunc((b - 1) * v + (!isodemux_gop_open(lc, m, k1, k2) ? M * v : v));
    if (rel > t1 + h) ++k;
    else if (rel <= t0 + h && k > 0) --k;
    else break;
  }
  lc->key_idx = k;
  const std::uint32_t first = k0 > 0 ? k0 - 1 : 0;
  // Unless that GOP is open, the range runs past the next key to the M - 1 pictures stored after
  // it but shown before it. For k1 31 and M 3 that makes 32, not 30.
  const std::uint32_t last =
      std::min(M && !isodemux_gop_open(lc, m, k1, k2) ? k1 + m->M - 2 : k1 - 1, m->vcfno - 1);
  if (!isodemux_in_v(lc, m, first) || !isodemux_in_v(lc, m, last)) {
    // Kept across the load so that key_idx still names the key of the bracket found above.
    const std::uint32_t keep = lc->key_idx;
    m->vno = first;
    const int r = dir == 2 ? isodemux_bw_load_v(lc, m, 0) : fmt_isodemux_fw_load_v(lc, m, 0);
    lc->key_idx = keep;
    if (r < 0) {
      printk(dir == 2 ? "ISODEMUX time_search(): cannot bw load v" : "ISODEMUX time_search(): cannot fw load v");
      return -1;
    }
  }
  std::uint32_t i = first;
  std::int64_t p = 0;
  // A target no picture lies within half a frame of (before the first
  // picture, exactly half-way between two) takes the nearest picture met,
  // once the pictures shown later than every earlier one are passed.
  std::uint32_t best = first, best_key = lc->key_idx;
  double best_dist = -1;
  // Pictures are stored out of display order, so one later than the target does not end the
  // search. It must be more than M frames and a half past it, e.g. 10510.5 for M 3 and v 3003.
  const double after = std::max<double>(1, static_cast<double>(M)) * v + h;
  for (;;) {
    if (!isodemux_in_v(lc, m, i) || i >= m->vcfno) {
      if (best_dist >= 0) {
        i = best, lc->key_idx = best_key, p = isodemux_v_time(lc, m, i);
        break;
      }
      printk("ISODEMUX time_search(): Time search not found. target_vpts %lld, off_v %d",
             static_cast<long long>(target), static_cast<int>(lc->off_v));
      return -1;
    }
    p = isodemux_v_time(lc, m, i);
    const double dp = static_cast<double>(p - target);
    // Strictly less than half a frame on either side, so at most one picture can match; a target
    // exactly between two falls through to the nearest-picture choice.
    if ((dp >= 0 && dp < h) || (dp <= 0 && -dp < h)) break;
    if (best_dist < 0 || std::fabs(dp) < best_dist) best = i, best_key = lc->key_idx, best_dist = std::fabs(dp);
    if (i == m->vcfno - 1 || (i > last && dp > after)) {
      i = best, lc->key_idx = best_key, p = isodemux_v_time(lc, m, i);
      break;
    }
    ++i;
    // The scan has crossed onto the next sync picture. i only grows, so this happens at most once.
    if (i == k1 - 1) ++lc->key_idx;
  }
  m->vno = i;
  // Also clears an end mark left by earlier play, which would otherwise keep the backward loops
  // from running.
  m->vdts = 0;
  fmt_isodemux_match_k_v(lc, m, 0);
  const auto apts = static_cast<std::int64_t>(m->apts_start);
  // Picks the first audio frame starting after the picture: 90000 ticks with adelta 1920 is
  // 46.875, so frame 47 at 90240.
  m->ano = p <= apts || !has_audio(m) ? 0 : static_cast<std::uint32_t>((p - apts) / m->adelta + 1.0);
  if (has_audio(m)) {
    m->ano = std::min(m->ano, m->acfno);
    m->adts = m->apts_start + static_cast<std::uint64_t>(m->ano * m->adelta + h);
  }
  for (std::uint32_t n = 0; n < m->misc_count && n < 2; ++n) {
    ext_track_t& t = m->misc[n];
    if (t.duration == 0 || t.frames == 0) continue;
    t.pending = p <= t.start_time ? 0 : std::min<std::uint32_t>(static_cast<std::uint32_t>((p - t.start_time) / t.duration),
                                                                 t.frames - 1);
    t.cur_time = t.start_time + static_cast<std::int64_t>(t.pending) * t.duration;
  }
  return isodemux_v_word(lc, m, i);
}

int fmt_isodemux_resume_a(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t) {
  isodemux_set_audio_eos_fed(0);
  if (!has_audio(m)) return 0;
  // The frame play had reached is kept as the end of the range to feed again, while ano goes back
  // to the one for time t.
  std::uint32_t e = m->ano;
  const auto apts = static_cast<std::int64_t>(m->apts_start);
  m->ano = t <= apts ? 0 : static_cast<std::uint32_t>((t - apts) / m->adelta + 1.0);
  if (e <= m->ano) {
    printk("ISODEMUX resume_a(): Add ano from %d to %d + 50", static_cast<int>(e), static_cast<int>(m->ano));
    e = m->ano + 50;
  }
  // Both are clamped to the same last frame, so e stays at or above ano and the unsigned
  // difference below cannot wrap.
  e = std::min(e, m->acfno - 1);
  m->ano = std::min(m->ano, m->acfno - 1);
  // Makes the range reach at least 50 frames past ano where the track is long enough: ano 400 and
  // e 410 become 400 to 450. Near the end it stops at the last frame.
  if (e - m->ano < 50) {
    if (m->ano + 50 < m->acfno) {
      e = m->ano + 50;
      printk("ISODEMUX resume_a(): resume A feed more data 1.");
    } else {
      e = m->acfno - 1;
      printk("ISODEMUX resume_a(): resume A feed more data 2. ");
    }
  }
  m->adts = m->apts_start + static_cast<std::uint64_t>(m->ano * m->adelta + m->vdelta / 2);
  for (; m->ano <= e && m->ano < m->acfno; ) {
    // No free descriptor is not an error: the loop stops with ano on the first frame not fed.
    if (iavobj_get_desc_wp(static_cast<int>(m->aobj_id)) == IAV_NO_SLOT) break;
    if (!isodemux_in_a(lc, m, m->ano)) {
      printk("ISODEMUX resume_a(): Miss a. off_a %d, ano %d. Reload it", static_cast<int>(lc->off_a),
             static_cast<int>(m->ano));
      if (fmt_isodemux_load_a(lc, m) < 0) {
        printk("ISODEMUX resume_a(): cannot load a");
        return -1;
      }
    }
    const std::uint32_t pos = isodemux_a_pos(lc, m, m->ano), size = isodemux_a_size(lc, m, m->ano);
    if (m->p_source.ops->seek(m->p_source.handle, pos, 0) < 0) {
      m->err = 1;
      return 0;
    }
    if (std::uint64_t{pos} + size > m->fsize || isodemux_feed_audio(lc, m, size, 0) < 0) {
      printk("ISODEMUX fmt_isodemux_resume_a(): cannot feed audio");
      return -1;
    }
    ++m->ano;
    m->adts = m->apts_start + static_cast<std::uint64_t>(m->ano * m->adelta + m->vdelta / 2);
    if (m->ano >= m->acfno) {
      m->adts = kEnded;
      printk("audio end");
    }
  }
  return 0;
}

namespace {

// The IDR picture shown at or before time t from the sync table alone (thumbnail
// mode 1): the block holding the table is given back before returning, and
// p_idx is left as it was found.
int sync_only_thumb(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t, std::uint32_t* pos,
                    std::uint32_t* size) {
  const double est = static_cast<double>(t - m->vdts_off) / m->vdelta;
  m->vno = est <= 0 ? 0 : std::min(static_cast<std::uint32_t>(est), m->vcfno - 1);
  const std::uint32_t S = isodemux_kwin_size(lc);
  void* mem = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(MW_MPL_FW_HEAP, &mem, &raw, S * 4) < 0) {
    printk("fmt_isodemux_idr_thumb(): cannot get mpl");
    return -1;
  }
  // An existing idx_mem is taken to mean p_idx is open already; then it is neither opened nor
  // closed here.
  const bool open_here = m->idx_mem == nullptr;
  if (open_here && static_cast<std::int16_t>(m->p_idx.ops->open(m->p_idx.handle, m->name, u"r")) == -1) {
    printk("fmt_isodemux_idr_thumb(): cannot open p_idx");
    mw_mpl_rel(MW_MPL_FW_HEAP, raw);
    return -1;
  }
  auto* sync = static_cast<std::uint8_t*>(mem);
  // Only as many entries as the block holds are read, so the search covers the first S sync
  // pictures at most.
  const std::uint32_t n = std::min(lc->stss_count, S);
  int r = fmt_idx_seek_read(m->p_idx.ops, m->p_idx.handle, 4 * n, lc->stss_pos + 16, sync) == static_cast<int>(4 * n)
              ? 0
              : -1;
  if (r < 0) {
    printk("fmt_isodemux_idr_thumb() p_idx->seek fail %d", -1);
    m->err = 1;
  } else {
    // The sync sample before the estimate's (1-based vno + 1): the key
    // picture shown at or before t, the first picture showing at one frame.
    std::uint32_t k = 0;
    for (std::uint32_t lo = 0, hi = n; lo < hi;) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // Finds the last entry strictly below vno + 1. With entries 1, 31 and 61, vno 31 searches
      // for 32 and gets 31, which is picture 30; vno 30 gets entry 1. If none is lower, k stays 0,
      // the first entry.
      if (rbe32(sync + 4 * mid) < m->vno + 1) k = mid, lo = mid + 1;
      else hi = mid;
    }
    const std::uint32_t key = n ? rbe32(sync + 4 * k) : 1;
    // A sync number outside the movie falls back to picture 0 rather than indexing past the
    // tables.
    m->vno = key >= 1 && key <= m->vcfno ? key - 1 : 0;
    if (!isodemux_video_sample(lc, m, m->vno, size, pos)) {
      printk("fmt_isodemux_idr_thumb() p_idx->seek fail %d", -1);
      r = -1;
    }
  }
  // Comes after isodemux_video_sample, whose lookup may still need p_idx. Failed reads reach this
  // point as well, so the file and the block are given back on either outcome.
  if (open_here) m->p_idx.ops->close(m->p_idx.handle);
  mw_mpl_rel(MW_MPL_FW_HEAP, raw);
  return r;
}

}  // namespace

// Time 0 needs no search: the first picture's stored position and size are used as they are. Other
// times use the sync table alone in mode 1, or the full time search, stepping back to a picture of
// the kind asked for.
int fmt_isodemux_idr_thumb(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t mode, std::int64_t t) {
  std::uint32_t pos = lc->first_vpos, size = lc->idr_size;
  if (t != 0 && mode == 1 && !m->msmp4_layout) {
    if (sync_only_thumb(lc, m, t, &pos, &size) < 0) return -1;
  } else if (t != 0) {
    if (m->idx_mem == nullptr) {
      const double est = static_cast<double>(t - m->vdts_off) / m->vdelta;
      m->vno = est <= 0 ? 0 : std::min(static_cast<std::uint32_t>(est), m->vcfno - 1);
      if (isodemux_init_mem(lc, m, 2) < 0) return -1;
    }
    if (isodemux_time_search(lc, m, t, 2) == -1) return -1;
    const std::uint32_t word = isodemux_point_to_prev_frm_typ(lc, m, m->msmp4_layout ? 2 : mode);
    pos = isodemux_v_pos(lc, m, m->vno);
    size = word & ISODEMUX_SIZE_MASK;
  }
  // The 8 covers the two 4-byte start codes written ahead of the parameter sets: sps 20, pps 4 and
  // a picture of 50000 give 50032.
  m->idr_total = lc->sps_len + lc->pps_len + size + 8;
  const int vobj = static_cast<int>(m->vobj_id);
  // The picture, its parameter sets and both alignments must fit.
  const int space = iavobj_query_bits_space(vobj);
  if (space < 0 || static_cast<std::uint32_t>(space) < m->idr_total + 64) {
    printk("ISODEMUX idr thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  if (m->p_source.ops->seek(m->p_source.handle, pos, 0) < 0) {
    printk("fmt_isodemux_idr_thumb() p_source->seek fail %d", -1);
    m->err = 1;
    return 0;
  }
  printk("pos: idr vno %d, 0x%x size: %d", static_cast<int>(m->vno), pos, static_cast<int>(size));
  fmt_align_bits_wp(vobj, 32);
  // Must be read after the alignment above, which moves the write pointer.
  const std::uint32_t wp = iavobj_get_bits_wp(vobj);
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  // Each copy returns where the next one starts, so the order of these calls is the order in the
  // buffer: SPS, PPS, then the picture.
  std::uint32_t p = fmt_ring_copy_in(kStart, 4, wp, m->vbits_base, m->vbits_limit);
  p = fmt_ring_copy_in(lc->sps, lc->sps_len, p, m->vbits_base, m->vbits_limit);
  p = fmt_ring_copy_in(kStart, 4, p, m->vbits_base, m->vbits_limit);
  p = fmt_ring_copy_in(lc->pps, lc->pps_len, p, m->vbits_base, m->vbits_limit);
  if (isodemux_read_frame(m, size, p) == FMT_BAD_PTR) {
    printk("ISODEMUX idr thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  // Only here is the write pointer moved past the thumbnail; without cabac it stays where the
  // first alignment left it.
  if (m->cabac) {
    iavobj_update_bits_wp(vobj, m->idr_total);
    fmt_align_bits_wp(vobj, 32);
  }
  return 0;
}

int isodemux_trick(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t dir, std::uint32_t s,
                   std::uint32_t budget) {
  if (dir == 1) {
    // The test keeps forward_idr from ever seeing a gap of 0; slower speeds go through the
    // ordinary forward path.
    return s >= key_period(m) ? forward_idr(lc, m, budget, s) : fmt_isodemux_forward(lc, m, budget, 2, s);
  }
  if (dir == 2) {
    if (s == m->N) return backward_key(lc, m, budget, s, true);
    // Above N the speed must also reach the key period, or backward_key sets err and returns -1.
    if (s > m->N) return backward_key(lc, m, budget, s, false);
    return backward_slow(lc, m, budget, s);
  }
  return 0;
}
