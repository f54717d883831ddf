// The AVI demuxer's feeding: pictures into the video decoder's ring behind
// the private GOP header, audio chunks with one descriptor each, misc
// samples, interleaved in file order; the thumbnail and the audio resume.
// Nothing is read outside the loaded windows or past the file; a full ring
// or queue ends a call without loss, the next one continues at the same
// chunk.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dsp/cavlc.h"
#include "dsp/iavobj.h"
#include "mw/deps.h"
#include "mw/fmt_avidemux.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_io.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// Stands in vdts or adts for a finished stream. The feeding loops compare for equality, so the
// field must hold exactly this value.
constexpr std::uint64_t kEnded = ~std::uint64_t{0};

int vobj(const fmt_movie_t* m) { return static_cast<int>(m->vobj_id); }
int aobj(const fmt_movie_t* m) { return static_cast<int>(m->aobj_id); }
bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0 && m->acfno != 0; }
bool eos_each(const fmt_movie_t* m, std::uint32_t s) { return s == m->N && m->width == 1920; }

void push_job(const fmt_movie_t* m, std::uint32_t start, std::uint32_t after) {
  // `after` is the first byte behind the picture, so stepping back one with ring wrap gives its
  // last byte. Streams with cabac set get no job.
  if (m->cabac == 0) cavld_job_push(start, fmt_ring_ptr_sub(1, after, m->vbits_base, m->vbits_limit), 1);
}

// Derives the audio time from the chunk index, shifted by half a picture period. It must run after
// each change of ano, because feed_audio() copies adts into the descriptor without recomputing it.
void set_adts(fmt_movie_t* m) {
  m->adts = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->ano * m->adelta + m->apts_start + m->vdelta / 2));
}

// A picture of `size` bytes at the write position, behind a GOP header
// when `flag` is not -1.
int put_picture(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int flag, const char* msg) {
  // The position is taken before the header goes in, so the decode job below spans the header as
  // well as the picture.
  const std::uint32_t wp = iavobj_get_bits_wp(vobj(m));
  std::uint32_t p = wp;
  if (flag >= 0) {
    fmt_demux_put_gop_header(m, 0, flag, m->M, m->N, static_cast<std::uint64_t>(avidemux_v_time(lc, m, m->vno)));
    // The header takes 22 bytes and the picture starts right behind it, wrapped if needed. The
    // same 22 is added when the write position moves.
    p = fmt_ring_ptr_add(22, wp, m->vbits_base, m->vbits_limit);
  }
  const std::uint32_t after = fmt_read_stream(m->p_source.ops, m->p_source.handle, size, p, m->vbits_base,
                                              m->vbits_limit);
  // The read returns the position behind the data, with 0 or FMT_BAD_PTR for failure. err is
  // sticky: one set before this call also fails here, and the write position then stays put, so a
  // partial picture is not handed on.
  if (after == 0 || after == FMT_BAD_PTR) m->err = 1;
  if (m->err) {
    printk("%s", msg);
    return -1;
  }
  // A 1000-byte picture moves the position by 1022 with a header and by 1000 without.
  iavobj_update_bits_wp(vobj(m), size + (flag >= 0 ? 22 : 0));
  push_job(m, wp, after);
  return 0;
}

}  // namespace

// How much one picture adds to forward's fed count: 1 in mode 1, 2 in mode 2. Any other mode gives
// 0, so there fed never reaches the requested count.
int avidemux_fields(const fmt_movie_t* m) { return m->mode == 1 ? 1 : m->mode == 2 ? 2 : 0; }

int avidemux_ring_room(const fmt_movie_t* m) { return iavobj_query_bits_space(vobj(m)); }

// Counts the pictures since the last one of level 0: levels 0, 1, 1, 0 give runs 0, 1, 2, 0. It
// must be called once per picture walked, before avidemux_wanted().
void avidemux_count_level(avidemux_local_ctx_t* lc, std::uint32_t level) {
  lc->level_run = level == 0 ? 0 : lc->level_run + 1;
}

bool avidemux_wanted(const avidemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t level, std::uint32_t s) {
  if (s == 0) s = 1;
  // Without a hierarchy every s-th picture of the run stays: s = 2 keeps runs 0, 2 and 4.
  if (m->gop_hier == 0) return lc->level_run % s == 0 && s <= m->M;
  // With a hierarchy, each doubling of s drops one level from the top. gop_hier 0x60 gives k = 2,
  // so s = 1 keeps levels 0 to 2, s = 2 keeps 0 and 1, and s = 4 keeps level 0 alone.
  int k = (m->gop_hier >> 5) - 1;
  for (std::uint32_t x = s; x > 1; x >>= 1) --k;
  return s <= m->M && static_cast<int>(level) <= k;
}

// Tells two failures apart: -2 for a failed seek, which also sets err, and -1 for a range that
// passes the end of the file, which leaves err alone.
int avidemux_goto_frame(fmt_movie_t* m, std::uint32_t pos, std::uint32_t size, const char* seek_msg,
                        const char* end_msg) {
  const int r = m->p_source.ops->seek(m->p_source.handle, pos, 0);
  if (r < 0) {
    printk(seek_msg, r);
    m->err = 1;
    return -2;
  }
  // The sum is formed in 64 bits, since two 32-bit values could wrap and pass the test.
  if (std::uint64_t{pos} + size > m->fsize) {
    printk(end_msg, pos, size, m->fsize);
    return -1;
  }
  return 0;
}

// Feeds an IDR picture, always behind a GOP header because the flag is 0 or 1. The GOP bounds come
// from cur_gop, so the caller may advance cur_gop only afterwards.
int fmt_avidemux_feed_idr(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int kind, std::uint32_t s) {
  std::uint32_t st = 0, e = 0, e2 = 0, x = 0;
  fmt_avidemux_gop_bounds(lc, m, lc->cur_gop, &st, &e);
  fmt_avidemux_gop_bounds(lc, m, lc->cur_gop + 1, &x, &e2);
  int c = kind == 2 && s < m->N ? 1 : 0;
  const std::int64_t M = m->M, N = m->N, vno = m->vno;
  if (kind == 1) {
    const std::int64_t pts = avidemux_v_time(lc, m, m->vno) - m->vdts_off;
    // The time must lie between one picture before e and M pictures after it: e = 30, M = 3 and
    // vdelta = 3000 allow 87000 to 99000. The subtraction is done in double because e is unsigned
    // and e = 0 would wrap.
    const auto lo = static_cast<std::int64_t>((static_cast<double>(e) - 1) * m->vdelta);
    const auto hi = static_cast<std::int64_t>((e + M) * m->vdelta);
    if (pts < lo || pts > hi) {
      printk("AVIDEMUX feed_idr(): pts %llu - vdts_off %llu exceeds bounding check. lower %llu, upper: %llu",
             static_cast<unsigned long long>(avidemux_v_time(lc, m, m->vno)),
             static_cast<unsigned long long>(m->vdts_off), static_cast<unsigned long long>(lo),
             static_cast<unsigned long long>(hi));
      printk("AVIDEMUX feed_idr(): M %u, N %u, nxt_idr_frmnum_p %u", m->M, m->N, e);
      m->err = 1;
      return -1;
    }
  }
  if (c == 1 && m->trick_state == 0) {
    // The flag survives only if the GOP lengths and the pictures left allow it. With M = 3, N =
    // 15, d = 30 and both lengths multiples of 3, r = 300 keeps it, while r = 18 clears it because
    // 18 - 3 is not above 15. Signed 64-bit values let the differences go negative.
    const std::int64_t A = (static_cast<std::int64_t>(e2) - e) % M, B = (static_cast<std::int64_t>(e) - st) % M;
    const std::int64_t d = static_cast<std::int64_t>(e) - vno, r = static_cast<std::int64_t>(m->vcfno) - vno;
    const bool keep = (A == 0 || d - 1 > N) && (B == 0 ? (d - (N + M) != 1 && r - M > N) : (d - N != 2 && r - 1 > N));
    if (!keep) c = 0;
  }
  return put_picture(lc, m, size, c, "AVIDEMUX feed_idr(): Detect error in read frame");
}

int fmt_avidemux_feed_i(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int kind, std::uint32_t s) {
  int flag = -1;
  // Forward play calls pick() first, which has already raised trick_state from 0, so from there a
  // header is written only through the branch for kind 1 below.
  if (m->trick_state == 0) {
    std::uint32_t st = 0, e = 0, x = 0, e2 = 0;
    fmt_avidemux_gop_bounds(lc, m, lc->cur_gop, &st, &e);
    fmt_avidemux_gop_bounds(lc, m, lc->cur_gop + 1, &x, &e2);
    const std::int64_t M = m->M, N = m->N, v = m->vno;
    int c = kind == 2 && s < m->N ? 1 : 0;
    // With N = 15 and M = 3, the flag is cleared when either GOP end lies exactly 19 pictures
    // ahead, or when 18 or fewer pictures remain in the file. A next GOP whose length is no
    // multiple of M also clears it once e is 16 or fewer pictures away.
    if ((e - v) - (N + M) == 1 || (e2 - v) - (N + M) == 1 ||
        ((static_cast<std::int64_t>(e2) - e) % M != 0 && (e - v) - 1 <= N) || (m->vcfno - v - M) <= N)
      c = 0;
    flag = c;
  } else if (kind == 1 && eos_each(m, s)) {
    flag = 0;
  }
  return put_picture(lc, m, size, flag, "AVIDEMUX feed_i(): Detect error in read frame");
}

int avidemux_feed_p_b(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size) {
  return put_picture(lc, m, size, -1, "AVIDEMUX feed_p_b(): Detect error in read frame");
}

namespace {

// One audio chunk of `size` bytes from the stream position.
int feed_audio(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size) {
  const std::uint32_t slot = iavobj_get_desc_wp(aobj(m));
  // A full queue returns 1 with nothing read. The callers here treat any nonzero result as an
  // error, so they test for a free slot before calling.
  if (slot == IAV_NO_SLOT) return 1;
  // A chunk longer than its slot would run into the next one's.
  const std::uint32_t room = iavobj_get_audio_frame_size(1);
  if (room != 0 && size > room) {
    printk("AVIDEMUX feed_audio(): audio chunk %d of %u bytes does not fit its slot of %u bytes, file damaged",
           static_cast<int>(m->ano), size, room);
    m->err = 1;
    return -1;
  }
  const std::uint32_t pos = iavobj_next_frame_pos(aobj(m));
  // An empty chunk reads nothing but still gets its descriptor; starting from pos lets it through
  // the failure test below.
  std::uint32_t after = pos;
  if (size != 0) after = fmt_read_stream(m->p_source.ops, m->p_source.handle, size, pos, m->abits_base, m->abits_limit);
  if (after == 0 || after == FMT_BAD_PTR) {
    printk("AVIDEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", pos);
    m->err = 1;
    return -1;
  }
  // The final chunk carries the end mark unless seg_role is 1.
  const bool last = m->ano + 1 == m->acfno && (m->seg_role == 0 || m->seg_role == 2 || m->seg_role == 3);
  if (last) {
    printk("AVIDEMUX feed_audio(): feed audio eos!!");
    lc->audio_eos_fed = 1;
  }
  *dram_ptr_as<bits_info_t>(slot) =
      bits_info_t{m->ano, static_cast<std::uint32_t>(m->adts & 0x7fffffffu), pos, (last ? 1u : 0u) | size << 8};
  // The descriptor is filled before the write position moves past it. Its last word holds the end
  // mark in bit 0 and the size from bit 8 up: a final chunk of 0x200 bytes gives 0x20001.
  iavobj_update_desc_wp(aobj(m));
  return 0;
}

// Moves index and time together. The end value is written last, since set_adts() would overwrite
// it.
void next_audio(fmt_movie_t* m) {
  ++m->ano;
  set_adts(m);
  if (m->ano >= m->acfno) {
    m->adts = kEnded;
    printk("audio end");
  }
}

void misc_next(fmt_movie_t* m, int k) {
  ext_track_t& t = m->misc[k];
  ++t.pending;
  // pending is the index of the next sample: start 0, duration 3000 and pending 4 give 12000. A
  // finished track shows -1 instead.
  t.cur_time = t.start_time + static_cast<std::int64_t>(t.pending) * t.duration;
  if (t.pending >= t.frames) {
    t.cur_time = -1;
    printk("misc[%u] end", static_cast<unsigned>(k));
  }
}

void video_end(fmt_movie_t* m, int mode, const char* who) {
  m->vdts = kEnded;
  printk("AVIDEMUX %s: video end, vno %d", who, static_cast<int>(m->vno));
  // Mode 2 only steps over audio and never feeds it, so the end of the video ends the audio too
  // and lets the forward loop stop.
  if (mode == 2) {
    m->adts = kEnded;
    printk("AVIDEMUX forward(): AVIDEMUX_FORWARD_V, audio end, ano %d", static_cast<int>(m->ano));
  }
}

// What forward play does with the picture at vno.
enum class Pick { Skip, Idr, I, PB, Bad };
Pick pick(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t word, std::uint32_t s, bool dry) {
  const std::uint32_t t = avidemux_type(word), l = avidemux_level(word);
  // The first M pictures of the file pass even while trick_state is below 2. In a dry walk this
  // holds only for seg_role 1 and 3.
  const bool early = m->vno < m->M && (!dry || m->seg_role == 1 || m->seg_role == 3);
  switch (t) {
    case AVIDEMUX_IDR:
      if (m->trick_state < 2) ++m->trick_state;
      return Pick::Idr;
    case AVIDEMUX_I:
      // A step above N leaves only the IDR pictures.
      if (s > m->N) return Pick::Skip;
      if (m->trick_state == 0) m->trick_state = 1;
      return Pick::I;
    case AVIDEMUX_P:
      if (m->trick_state == 1 && l == 0) m->trick_state = 2;
      return (m->trick_state == 2 || early) && avidemux_wanted(lc, m, l, s) ? Pick::PB : Pick::Skip;
    case AVIDEMUX_B: return (m->trick_state == 2 || early) && avidemux_wanted(lc, m, l, s) ? Pick::PB : Pick::Skip;
    default: return Pick::Bad;
  }
}

// Reloads the window when vno has left it. An ended video or a vno past the last picture needs no
// window and counts as success.
int keep_in_window(avidemux_local_ctx_t* lc, fmt_movie_t* m, const char* msg) {
  if (m->vdts == kEnded || m->vno >= m->vcfno || avidemux_in_v(lc, m->vno)) return 0;
  if (fmt_avidemux_fw_load_v(lc, m, 0) < 0) {
    printk("%s", msg);
    return -1;
  }
  return 0;
}

// Walks on without feeding until a picture would be fed or the video
// ends; 1 when it ended, 0 when a picture is waiting (state restored).
int fw_chk_eos(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s, int mode) {
  // The forward loop has already closed the video here, so returning 0 prevents a second
  // end-of-sequence NAL.
  if (m->vdts == kEnded) return 0;
  // pick(), the level count and the walk all change this state, so it is saved for the real
  // feeding that follows.
  const std::uint32_t ts = m->trick_state, vno = m->vno, gop = lc->cur_gop, run = lc->level_run;
  while (m->vno < m->vcfno) {
    if (keep_in_window(lc, m, "AVIDEMUX fw_chk_eos(): cannot fw load v") < 0) return -1;
    const std::uint32_t word = avidemux_v_word(lc, m, m->vno);
    avidemux_count_level(lc, avidemux_level(word));
    const Pick p = pick(lc, m, word, s, true);
    if (p != Pick::Skip) {
      m->trick_state = ts, m->vno = vno, lc->cur_gop = gop, lc->level_run = run;
      // The walk may have moved the window on, so the one holding the restored vno is loaded
      // again.
      if (!avidemux_in_v(lc, m->vno) && fmt_avidemux_fw_load_v(lc, m, 0) < 0) return -1;
      return 0;
    }
    ++m->vno;
  }
  video_end(m, mode, "fw_chk_eos()");
  // The video has ended in any case; 1 asks the caller for an end-of-sequence NAL, which only
  // seg_role 0 and 3 get.
  return m->seg_role == 0 || m->seg_role == 3 ? 1 : 0;
}

// Byte distance in either direction. The cap of 0x7ffffffe keeps an active track nearer than an
// inactive one, which is given 0x7fffffff.
std::uint32_t distance(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::uint32_t>(std::min<long long>(std::llabs(static_cast<long long>(to) - from), 0x7ffffffe));
}

}  // namespace

// Each round feeds or passes over whichever of the next picture, audio chunk or misc sample lies
// nearest to the stream position. Returns the amount fed in units of avidemux_fields(), -1 on
// error, or 0 with err set when a seek fails.
int fmt_avidemux_forward(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t count, int mode, std::uint32_t s) {
  const mw_stream_ops* ops = m->p_source.ops;
  STREAM_CONTEXT* h = m->p_source.handle;
  if (m->ano == 0 && m->vno == 0 && lc->cur_gop == 0) {
    lc->gop_frame = 0;
    const int r = ops->seek(h, 0, 0);
    if (r < 0) {
      printk("fmt_avidemux_forward() p_source->seek fail %d", r);
      m->err = 1;
      return 0;
    }
  }
  auto cpos = static_cast<std::uint32_t>(ops->getpos(h));
  // Mode 2 counts two per picture, so a request for 5 becomes 10 and still means five pictures.
  if (m->mode == 2) count *= 2;
  // Misc samples are thinned along with the pictures: s = 4, vdelta = 3000 and duration = 6000
  // give 3, so every third sample is read.
  std::uint32_t step[2] = {1, 1};
  for (int k = 0; k < m->misc_count && k < 2; ++k)
    step[k] = static_cast<std::uint32_t>(s * m->vdelta / m->misc[k].duration + 1.0);
  // Skips the seek when the wanted data follows directly. cpos must therefore match the stream
  // after every read.
  auto seek = [&](std::uint32_t pos) {
    if (pos == cpos) return true;
    const int r = ops->seek(h, pos, 0);
    if (r < 0) {
      printk("fmt_avidemux_forward() p_source->seek fail %d", r);
      m->err = 1;
      return false;
    }
    cpos = pos;
    return true;
  };
  const int fields = avidemux_fields(m);
  std::uint32_t fed = 0;
  bool full = false;
  while (!full && fed < count && !(m->vdts == kEnded && m->adts == kEnded)) {
    const bool v_on = m->vdts != kEnded && m->vno < m->vcfno;
    if (v_on && !avidemux_in_v(lc, m->vno)) {
      printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v), static_cast<int>(m->vno));
      if (keep_in_window(lc, m, "AVIDEMUX forward(): Cannot fw load v") < 0) return -1;
    }
    const bool a_on = has_audio(m) && m->adts != kEnded && m->ano < m->acfno;
    if (a_on && !avidemux_in_a(lc, m, m->ano)) {
      // The audio lies outside the stretch of the video window: a reload
      // from the audio's own time.
      printk("ASSERT! Miss a. off_a %d, ano %d", static_cast<int>(lc->off_a), static_cast<int>(m->ano));
      // Windows are loaded by picture number, so vno is lent to the picture at the audio's time:
      // chunk 100 with adelta 2000 and vdelta 3000 gives picture 66. It is put back before any
      // error return.
      const std::uint32_t keep = m->vno;
      m->vno = std::min(static_cast<std::uint32_t>(m->ano * m->adelta / m->vdelta), m->vcfno - 1);
      const int r = fmt_avidemux_fw_load_v(lc, m, 0);
      m->vno = keep;
      // While video runs, the window is loaded once more for the real vno, and the audio chunk
      // must be inside that one as well.
      if (r < 0 || !avidemux_in_a(lc, m, m->ano) || (v_on && fmt_avidemux_fw_load_v(lc, m, 0) < 0)) {
        printk("AVIDEMUX forward(): cannot load a");
        m->err = 1;
        return -1;
      }
      if (v_on && !avidemux_in_a(lc, m, m->ano)) {
        // Audio and video of the same instant lie further apart than a
        // window holds.
        printk("AVIDEMUX forward(): audio %d and video %d too far apart", static_cast<int>(m->ano),
               static_cast<int>(m->vno));
        m->err = 1;
        return -1;
      }
    }
    const std::uint32_t dv = v_on ? distance(cpos, avidemux_v_pos(lc, m, m->vno)) : 0x7fffffffu;
    const std::uint32_t da = a_on ? distance(cpos, avidemux_a_pos(lc, m, m->ano)) : 0x7fffffffu;
    int misc = -1;
    std::uint32_t dm = 0x7fffffffu;
    for (int k = 0; k < m->misc_count && k < 2; ++k) {
      ext_track_t& t = m->misc[k];
      if (static_cast<std::int32_t>(t.obj_id) <= 0 || t.pending >= t.frames) continue;
      if (!avidemux_in_m(lc, m, k, t.pending)) {
        printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", static_cast<unsigned>(k), static_cast<int>(lc->off_m[k]),
               static_cast<int>(t.pending));
        // A track whose sample is not in the window just sits out this round.
        continue;
      }
      const std::uint32_t d = distance(cpos, avidemux_m_pos(lc, m, k, t.pending));
      if (d < dm) dm = d, misc = k;
    }
    if (!v_on && !a_on && misc < 0) break;
    // A misc sample must be strictly nearer than both others; on a tie between audio and video,
    // audio goes first.
    if (misc >= 0 && dm < dv && dm < da) {
      ext_track_t& t = m->misc[misc];
      const std::uint32_t pos = avidemux_m_pos(lc, m, misc, t.pending), size = avidemux_m_size(lc, m, misc, t.pending);
      if (std::uint64_t{pos} + size > m->fsize) {
        printk("AVIDEMUX forward(): (cpos %x + msize %x) > p_movie->fsize %x", pos, size, m->fsize);
        return -1;
      }
      if (t.pending % step[misc] == 0) {
        if (iavobj_get_desc_wp(static_cast<int>(t.obj_id)) == IAV_NO_SLOT) {
          // Leaves the sample pending, so the next call starts with it again.
          full = true;
          continue;
        }
        const std::uint32_t slot = iavobj_get_desc_wp(static_cast<int>(t.obj_id));
        if (!seek(pos)) return 0;
        bits_info_t d{};
        if (feed_misc(m, ops, h, size, &d, static_cast<std::uint32_t>(misc)) < 0) {
          printk("AVIDEMUX forward(): cannot feed misc");
          return -1;
        }
        *dram_ptr_as<bits_info_t>(slot) = d;
        cpos = pos + size;
      }
      // Samples dropped by the step are counted here too, without being read.
      misc_next(m, misc);
    } else if (a_on && da <= dv) {
      const std::uint32_t pos = avidemux_a_pos(lc, m, m->ano), size = avidemux_a_size(lc, m, m->ano);
      if (std::uint64_t{pos} + size > m->fsize) {
        if (mode == 1)
          printk("AVIDEMUX forward(): cpos %d + asize %d > fsize %d. ano %d", static_cast<int>(pos),
                 static_cast<int>(size), static_cast<int>(m->fsize), static_cast<int>(m->ano));
        else
          printk("AVIDEMUX forward(): (cpos %x + asize %x) > p_movie->fsize %x", pos, size, m->fsize);
        return -1;
      }
      // Mode 1 feeds the chunk and mode 2 merely counts it; any other mode fails as soon as audio
      // is due.
      if (mode == 1) {
        if (iavobj_get_desc_wp(aobj(m)) == IAV_NO_SLOT) {
          full = true;
          continue;
        }
        if (!seek(pos)) return 0;
        if (feed_audio(lc, m, size) != 0) {
          printk("AVIDEMUX forward(): cannot feed audio");
          return -1;
        }
        cpos = pos + size;
      } else if (mode != 2) {
        printk("AVIDEMUX forward(): no such operation mode");
        return -1;
      }
      next_audio(m);
    } else if (v_on) {
      const std::uint32_t word = avidemux_v_word(lc, m, m->vno), size = word & AVIDEMUX_SIZE_MASK;
      const int space = avidemux_ring_room(m);
      const std::uint32_t ring = m->vbits_limit - m->vbits_base;
      // The margin of 27 covers the 22-byte header and 5 bytes more. This test comes before the
      // one for free room, because a picture larger than the ring would otherwise report a full
      // ring on every call.
      if (std::uint64_t{size} + 27 > ring) {
        printk("AVIDEMUX forward(): frame %d of %u bytes never fits the ring of %u", static_cast<int>(m->vno), size,
               ring);
        m->err = 1;
        return -1;
      }
      // A negative room is caught before the cast makes it a huge number. Leaving here, before the
      // level count and pick() change any state, means the retry does not count the picture twice.
      if (space < 0 || static_cast<std::uint32_t>(space) < size + 27) {
        full = true;
        continue;
      }
      const std::uint32_t pos = avidemux_v_pos(lc, m, m->vno);
      if (std::uint64_t{pos} + size > m->fsize) {
        printk("AVIDEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", static_cast<int>(pos),
               static_cast<int>(size), static_cast<int>(m->fsize), static_cast<int>(m->vno));
        return -1;
      }
      if (!seek(pos)) return 0;
      avidemux_count_level(lc, avidemux_level(word));
      const Pick p = pick(lc, m, word, s, false);
      int r = 0;
      if (p == Pick::Bad) {
        printk("AVIDEMUX forward(): no such frame type %d", static_cast<int>(avidemux_type(word)));
        m->err = 1;
        return -1;
      }
      if (p == Pick::Idr) r = fmt_avidemux_feed_idr(lc, m, size, 1, s);
      else if (p == Pick::I) r = fmt_avidemux_feed_i(lc, m, size, 1, s);
      else if (p == Pick::PB) r = avidemux_feed_p_b(lc, m, size);
      if (r < 0) {
        printk(p == Pick::Idr ? "AVIDEMUX forward(): cannot feed idr"
               : p == Pick::I ? "AVIDEMUX forward(): cannot feed i"
                              : "AVIDEMUX forward(): cannot feed p");
        return -1;
      }
      // Advanced only after the feed, which reads the GOP bounds through the old value.
      if (p == Pick::Idr) ++lc->cur_gop;
      if (p != Pick::Skip) {
        cpos = pos + size;
        fed += static_cast<std::uint32_t>(fields);
        if ((p == Pick::Idr || p == Pick::I) && eos_each(m, s)) fmt_demux_put_eos_nal(m);
      }
      ++m->vno;
      if (m->vno >= m->vcfno) {
        if ((m->seg_role == 0 || m->seg_role == 3) && !eos_each(m, s)) fmt_demux_put_eos_nal(m);
        video_end(m, mode, "forward()");
      }
    }
    if (keep_in_window(lc, m, "AVIDEMUX forward(): Cannot fw load v") < 0) return -1;
    // In a mode that counts no fields, fed stays 0, so the loop ends with the last picture.
    if (fields == 0 && fed == 0 && m->vno >= m->vcfno) break;
  }
  // Looks ahead so that, if all remaining pictures would be skipped, the end is signalled in this
  // call.
  const int eos = fw_chk_eos(lc, m, s, mode);
  if (eos < 0) return -1;
  if (eos == 1 && !eos_each(m, s)) fmt_demux_put_eos_nal(m);
  return static_cast<int>(fed);
}

// Loads one picture into the ring: t = -1 goes through a separate routine, t = 0 uses the stored
// place of the first picture, and any other time is looked up in the index.
int fmt_avidemux_thumb(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t) {
  if (t == -1) return fmt_demux_feed_thumb(m, m->p_source.ops, m->p_source.handle);
  std::uint32_t pos = 0, size = 0;
  if (t == 0) {
    pos = lc->first_vpos;
    size = lc->first_vsize;
  } else {
    if (m->idx_mem == nullptr) {
      const double est = static_cast<double>(t - m->vdts_off) / m->vdelta;
      // The estimate is limited before the cast, since converting a double beyond the 32-bit range
      // is undefined; then it is held to the last picture.
      m->vno = est <= 0 ? 0 : std::min(static_cast<std::uint32_t>(std::min(est, 4.0e9)), m->vcfno - 1);
      if (fmt_avidemux_init_mem(lc, m, 2) < 0) return -1;
    }
    if (fmt_avidemux_time_search(lc, m, t, 2) < 0) return -1;
    fmt_avidemux_point_to_prev_target_frame_type(lc, m, 2);
    if (!avidemux_in_v(lc, m->vno)) return -1;
    pos = avidemux_v_pos(lc, m, m->vno);
    size = avidemux_v_word(lc, m, m->vno) & AVIDEMUX_SIZE_MASK;
  }
  m->idr_total = size;
  const std::uint32_t ring = m->vbits_limit - m->vbits_base;
  if (std::uint64_t{pos} + size > m->fsize || std::uint64_t{size} + 64 > ring) {
    printk("AVIDEMUX thumb(): cannot read frame, mark as invalid.");
    m->err = 1;
    return -1;
  }
  const int r = m->p_source.ops->seek(m->p_source.handle, pos, 0);
  if (r < 0) {
    printk("fmt_avidemux_thumb() p_source->seek fail %d", r);
    m->err = 1;
    return -1;
  }
  // Aligning moves the write position, so it has to come before that position is read.
  fmt_align_bits_wp(vobj(m), 32);
  const std::uint32_t wp = iavobj_get_bits_wp(vobj(m));
  const std::uint32_t after = fmt_read_stream(m->p_source.ops, m->p_source.handle, size, wp, m->vbits_base,
                                              m->vbits_limit);
  if (after == 0 || after == FMT_BAD_PTR) m->err = 1;
  if (m->err) {
    printk("AVIDEMUX thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  // With cabac zero the write position stays at the start of the picture.
  if (m->cabac != 0) {
    iavobj_update_bits_wp(vobj(m), size);
    fmt_align_bits_wp(vobj(m), 32);
  }
  return 0;
}

// Refills the audio queue after a resume at time t. A queue that fills up early ends the call with
// success, and ano then names the next chunk to feed.
int fmt_avidemux_resume_a(avidemux_local_ctx_t* lc, fmt_movie_t* m, std::int64_t t) {
  if (m->idx_mem == nullptr && fmt_avidemux_init_mem(lc, m, 1) < 0) return -1;
  lc->audio_eos_fed = 0;
  const std::uint32_t old = m->ano;
  const std::uint32_t last = m->acfno - 1;
  if (t <= static_cast<std::int64_t>(m->apts_start)) {
    m->ano = 0;
  } else {
    // Picks the chunk after the one that holds t: 5000 past the start with adelta 2000 gives 3.
    // The limit is applied before the conversion to an integer.
    const double x = (t - static_cast<std::int64_t>(m->apts_start)) / m->adelta + 1.0;
    m->ano = static_cast<std::uint32_t>(std::min(x, static_cast<double>(last)));
  }
  std::uint32_t target;
  // Feeding runs up to where it had got before, but at least 50 chunks on if the file has them.
  // With old = 200 and ano = 120 the target is 200; with old = 130 it becomes 170.
  if (old <= m->ano) {
    printk("AVIDEMUX resume_a(): Add ano from %d to %d + 50", static_cast<int>(old), static_cast<int>(m->ano));
    target = m->ano + 50;
  } else {
    target = old;
  }
  target = std::min(target, last);
  m->ano = std::min(m->ano, last);
  if (target - m->ano < 50) {
    if (m->ano + 50 < m->acfno) {
      target = m->ano + 50;
      printk("AVIDEMUX resume_a(): resume A feed more data 1.");
    } else {
      target = last;
      printk("AVIDEMUX resume_a(): resume A feed more data 2. ");
    }
  }
  set_adts(m);
  // The target itself is fed too, so 120 to 170 makes 51 chunks.
  while (m->ano <= target && m->ano < m->acfno && iavobj_get_desc_wp(aobj(m)) != IAV_NO_SLOT) {
    if (!avidemux_in_a(lc, m, m->ano)) {
      // The window follows the audio here, and vno stays at the picture chosen for it.
      m->vno = std::min(static_cast<std::uint32_t>(m->ano * m->adelta / m->vdelta), m->vcfno - 1);
      printk("AVIDEMUX resume_a(): Miss a. off_a %d, ano %d, vno %d. Reload a&v", static_cast<int>(lc->off_a),
             static_cast<int>(m->ano), static_cast<int>(m->vno));
      if (fmt_avidemux_fw_load_v(lc, m, 0) < 0 || !avidemux_in_a(lc, m, m->ano)) {
        printk("fmt_avidemux_resume_a(): cannot fw load v");
        return -1;
      }
    }
    const std::uint32_t pos = avidemux_a_pos(lc, m, m->ano), size = avidemux_a_size(lc, m, m->ano);
    const int g = avidemux_goto_frame(m, pos, size, "fmt_avidemux_backward() p_source->seek fail %d",
                                      "AVIDEMUX resume_a(): (cpos %x + asize %x) > p_movie->fsize %x");
    // A failed seek returns 0, and the caller learns of it through err.
    if (g == -2) return 0;
    if (g < 0) return -1;
    if (feed_audio(lc, m, size) != 0) {
      printk("AVIDEMUX fmt_avidemux_resume_a(): cannot feed audio");
      return -1;
    }
    next_audio(m);
  }
  return 0;
}
