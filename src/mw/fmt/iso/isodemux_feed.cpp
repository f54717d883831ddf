// The ISO demuxer's feeding: pictures into the video decoder's ring (GOP
// header, parameter sets, NAL units behind start codes), audio frames with
// one descriptor each, misc samples, interleaved in file order. Nothing is
// read outside the loaded windows or past the file; a full ring or queue
// ends a call without loss, the next one continues at the same sample.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dsp/cavlc.h"
#include "mw/deps.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_io.h"
#include "mw/fmt_isodemux.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// All bits set in vdts or adts marks that stream as ended; the feeding loops test for exactly this
// value.
constexpr std::uint64_t kEnded = ~std::uint64_t{0};
// Four bytes, as long as the length field it replaces in read_frame, so a picture takes as many
// bytes in the ring as in the file.
constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};

bool wide_or_msmp4(const fmt_movie_t* m) { return m->width == 1920 || m->msmp4_layout; }
bool has_audio(const fmt_movie_t* m) { return m->audio_fmt != 0 && m->acfno != 0; }
int vobj(const fmt_movie_t* m) { return static_cast<int>(m->vobj_id); }
int aobj(const fmt_movie_t* m) { return static_cast<int>(m->aobj_id); }

// Start code and parameter set, start code and parameter set at p.
std::uint32_t put_param_sets_at(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t p) {
  // Each copy continues at the position the one before returned. Together they take sps_len +
  // pps_len + 8 bytes, which feed_picture counts in its 30.
  p = fmt_ring_copy_in(kStart, 4, p, m->vbits_base, m->vbits_limit);
  p = fmt_ring_copy_in(lc->sps, lc->sps_len, p, m->vbits_base, m->vbits_limit);
  p = fmt_ring_copy_in(kStart, 4, p, m->vbits_base, m->vbits_limit);
  return fmt_ring_copy_in(lc->pps, lc->pps_len, p, m->vbits_base, m->vbits_limit);
}

void push_job(const fmt_movie_t* m, std::uint32_t start, std::uint32_t after) {
  // Only movies with cabac 0 get a job. `after` is one past the picture, so the end handed over is
  // one byte back, stepped through the ring's limits because `after` may lie at the base.
  if (m->cabac == 0) cavld_job_push(start, fmt_ring_ptr_sub(1, after, m->vbits_base, m->vbits_limit), 1);
}

// GOP-header flag of feed_idr (only backward slow play sets it).
int idr_flag(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, int dir, std::uint32_t s) {
  // The speed and direction decide alone once trick_state has left 0; the key picture distances
  // below matter only for the first picture.
  int f = dir == 2 && s < m->N ? 1 : 0;
  if (f == 0 || m->trick_state != 0) return f;
  std::uint32_t k0 = 0, k1 = 0, k2 = 0;
  isodemux_key_pair(lc, m, lc->key_idx, &k0, &k1);
  // Writes k1 a second time, now as the first of the following pair, so k0, k1 and k2 come from
  // two neighbouring pairs.
  isodemux_key_pair(lc, m, lc->key_idx + 1, &k1, &k2);
  // Signed 64-bit copies keep the differences below from wrapping when a key picture or the
  // movie's end lies closer than N or M.
  const std::int64_t v = m->vno, N = m->N, M = m->M;
  const bool open = isodemux_gop_open(lc, m, k0, k1), next_open = isodemux_gop_open(lc, m, k1, k2);
  // k1 - v - 1 is the number of pictures between this one and k1. With v 10, k1 14 and N 3 it is
  // 3, so the flag is dropped.
  if (next_open && k1 - v - 1 <= N) return 0;
  // The conditional binds weaker than ||, so either test gives 0. With v 10 and N 3, a k1 of 15
  // leaves exactly 2 and clears the flag.
  if (open) return k1 - v - N == 2 || m->vcfno - v - 1 <= N ? 0 : 1;
  return k1 - v - (N + M) == 1 || m->vcfno - v - M <= N ? 0 : 1;
}

int i_flag(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, int dir, std::uint32_t s) {
  int f = dir == 2 && s < m->N ? 1 : 0;
  std::uint32_t k0 = 0, k1 = 0, k2 = 0;
  isodemux_key_pair(lc, m, lc->key_idx, &k0, &k1);
  isodemux_key_pair(lc, m, lc->key_idx + 1, &k1, &k2);
  const std::int64_t v = m->vno, N = m->N, M = m->M;
  const bool next_open = isodemux_gop_open(lc, m, k1, k2);
  // Each of these cases clears the flag. With v 10, N 3 and M 1, a k1 or k2 of 15 does it, and so
  // does a vcfno of 14, since 14 - 10 - 1 is not above N.
  if (k1 - v - (N + M) == 1 || k2 - v - (N + M) == 1 || (next_open && k1 - v - 1 <= N) || m->vcfno - v - M <= N)
    f = 0;
  return f;
}

// Whether a P or B picture of level l is shown at speed s.
bool wanted(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t l, std::uint32_t s) {
  // Speed 0 counts as 1; otherwise the remainder below would divide by zero and the logarithm
  // would have no finite value.
  if (s == 0) s = 1;
  // Without a hierarchy the distance from the last level 0 picture decides: at speed 2 those with
  // ref_run 0, 2, 4 are shown. ref_run must therefore already count this picture. Above speed M
  // nothing is shown.
  if (m->gop_hier == 0) return lc->ref_run % s == 0 && s <= m->M;
  // The highest level still shown, one lower for each doubling of the speed. With gop_hier 0x60
  // the shift gives 3, so speed 1 allows levels 0 to 2, speed 2 allows 0 and 1, and speed 4 only
  // 0. Speed 3 rounds down to the result of speed 2.
  const int L = (m->gop_hier >> 5) - 1 - static_cast<int>(std::floor(std::log2(static_cast<double>(s))));
  return s <= m->M && static_cast<int>(l) <= L;
}

// One picture at the write position: GOP header and parameter sets when
// `header`, then the frame; the write position moves past all of it.
int feed_picture(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, bool header, int flag,
                 const char* msg) {
  // The data is laid down beyond the write position, which moves only after the whole frame was
  // read. A failed read therefore leaves the position where it was.
  const std::uint32_t wp = iavobj_get_bits_wp(vobj(m));
  std::uint32_t p = wp;
  if (header) {
    fmt_demux_put_gop_header(m, 0, flag, m->M, m->N, static_cast<std::uint64_t>(isodemux_v_time(lc, m, m->vno)));
    // The parameter sets start 22 bytes on, behind the GOP header; the step goes through the ring
    // helper because the header may cross the limit.
    p = put_param_sets_at(lc, m, fmt_ring_ptr_add(22, wp, m->vbits_base, m->vbits_limit));
  }
  const std::uint32_t after = isodemux_read_frame(m, size, p);
  // err is tested as well as the pointer, so an error already noted on the movie also fails this
  // picture.
  if (m->err || after == FMT_BAD_PTR) {
    printk("%s", msg);
    return -1;
  }
  // 30 is the 22 bytes of GOP header plus two start codes of 4. With an sps of 40, a pps of 4 and
  // a frame of 1000 bytes the position moves by 1074, or by 1000 without the header.
  iavobj_update_bits_wp(vobj(m), header ? lc->sps_len + lc->pps_len + size + 30 : size);
  push_job(m, wp, after);
  return 0;
}

}  // namespace

// Turns a sample of length-prefixed units into units behind start codes. The stream must already
// stand at the sample's first byte, as nothing here seeks. Returns the ring position after the
// last byte, or FMT_BAD_PTR with err set; a size of 0 returns wp unchanged.
std::uint32_t isodemux_read_frame(fmt_movie_t* m, std::uint32_t size, std::uint32_t wp) {
  const mw_stream_ops* ops = m->p_source.ops;
  STREAM_CONTEXT* h = m->p_source.handle;
  std::uint32_t left = size, p = wp;
  while (left > 0) {
    // Fewer bytes than a length after the last unit: the camera's samples
    // end with two zero bytes (trailing zeros of the stream); they go into
    // the ring as they are.
    if (left < 4) {
      p = fmt_read_stream(ops, h, left, p, m->vbits_base, m->vbits_limit);
      // A failed tail read leaves `left` above zero, which is what the check after the loop
      // reports.
      if (p == 0 || p == FMT_BAD_PTR) break;
      return p;
    }
    std::uint8_t b[4] = {};
    const bool got = ops->read(h, 4, b) == 4;
    // The length is stored high byte first: 00 00 01 2c is 300. The first byte is widened to
    // unsigned before its shift, since a value of 0x80 or more would reach the sign bit of an int.
    const std::uint32_t len = static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    // `left` is at least 4 here, so the subtraction cannot wrap. With 1000 bytes left a length of
    // 996 just fits and 997 is an error, as is a length of 0 or a short read.
    if (got && len != 0 && len <= left - 4) {
      p = fmt_ring_copy_in(kStart, 4, p, m->vbits_base, m->vbits_limit);
      if (p != FMT_BAD_PTR) p = fmt_read_stream(ops, h, len, p, m->vbits_base, m->vbits_limit);
      if (p != FMT_BAD_PTR && p != 0) {
        left -= len + 4;
        continue;
      }
    }
    printk("ISODEMUX read_frame(): Detected run time err when reading frame. vno %d, slice size %x, remained frm "
           "size %x, ptr %x",
           static_cast<int>(m->vno), len, left, p);
    m->err = 1;
    return FMT_BAD_PTR;
  }
  if (left != 0) {
    printk("ISODEMUX read_frame(): Detected run time err when reading frame. vno %d, slice size %x, remained frm "
           "size %x, ptr %x",
           static_cast<int>(m->vno), 0u, left, p);
    m->err = 1;
    return FMT_BAD_PTR;
  }
  return p;
}

int isodemux_feed_idr(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int dir, std::uint32_t s) {
  return feed_picture(lc, m, size, true, idr_flag(lc, m, dir, s), "ISODEMUX feed_idr(): Detect error in read frame");
}

int isodemux_feed_i(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size, int dir, std::uint32_t s) {
  const bool header = m->trick_state == 0 || (dir == 1 && s == m->N && wide_or_msmp4(m));
  const int flag = m->trick_state == 0 ? i_flag(lc, m, dir, s) : 0;
  return feed_picture(lc, m, size, header, flag, "ISODEMUX feed_i(): Detect error in read frame");
}

int isodemux_feed_p_b(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t size) {
  return feed_picture(lc, m, size, false, 0, "ISODEMUX feed_p_b(): Detect error in read frame");
}

// Reads one frame from the stream's current place, so the caller seeks first. A nonzero `end`
// marks the frame as the last whatever its number. Returns 0 when fed and -1 otherwise; a missing
// slot also gives -1, but without setting err.
int isodemux_feed_audio(isodemux_local_ctx_t*, fmt_movie_t* m, std::uint32_t size, int end) {
  const std::uint32_t slot = iavobj_get_desc_wp(aobj(m));
  if (slot == IAV_NO_SLOT) return -1;
  // A frame longer than its slot would run into the next frame's.
  const std::uint32_t room = iavobj_get_audio_frame_size(1);
  // A room of 0 switches the size check off.
  if (room != 0 && size > room) {
    printk("ISODEMUX feed_audio(): audio frame %d of %u bytes does not fit its slot of %u bytes, file damaged",
           static_cast<int>(m->ano), size, room);
    m->err = 1;
    return -1;
  }
  const std::uint32_t pos = iavobj_next_frame_pos(aobj(m));
  // Starting from pos lets an empty frame pass the check below without a read; it still gets its
  // descriptor.
  std::uint32_t after = pos;
  if (size != 0) after = fmt_read_stream(m->p_source.ops, m->p_source.handle, size, pos, m->abits_base, m->abits_limit);
  if (after == 0 || after == FMT_BAD_PTR) {
    printk("ISODEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", pos);
    m->err = 1;
    return -1;
  }
  // With seg_role 1 the last frame of the movie does not raise the end mark by itself; only `end`
  // can.
  const bool last = m->ano + 1 == m->acfno && (m->seg_role == 0 || m->seg_role == 2 || m->seg_role == 3);
  const bool eos = end != 0 || last;
  if (eos) {
    printk("ISODEMUX feed_audio(): feed audio eos!!");
    isodemux_set_audio_eos_fed(1);
  }
  *dram_ptr_as<bits_info_t>(slot) =
      bits_info_t{m->ano, static_cast<std::uint32_t>(m->adts & 0x7fffffffu), pos, (eos ? 1u : 0u) | size << 8};
  // Moves on only after the descriptor is filled, as the slot belongs to the current write
  // position. Its last word holds the end mark in bit 0 and the size from bit 8 up: 300 bytes with
  // the mark give 0x12c01.
  iavobj_update_desc_wp(aobj(m));
  return 0;
}

// Returns 1 when the sample was fed, 0 when no slot is free, -1 for a sample that cannot be fed
// and -2 for a failed seek, with err set. It leaves t.pending alone; the caller moves on with
// isodemux_misc_next.
int isodemux_feed_misc_sample(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t n, const char* who) {
  ext_track_t& t = m->misc[n];
  const std::uint32_t slot = iavobj_get_desc_wp(static_cast<int>(t.obj_id));
  if (slot == IAV_NO_SLOT) return 0;
  const std::uint32_t pos = isodemux_m_pos(lc, m, n, t.pending), size = isodemux_m_size(lc, m, n, t.pending);
  const int r = m->p_source.ops->seek(m->p_source.handle, pos, 0);
  if (r < 0) {
    printk("fmt_isodemux_%s p_source->seek fail %d", who, r);
    m->err = 1;
    return -2;
  }
  // The sum is taken in 64 bits. In 32 bits a pos of 0xffffff00 with a size of 0x200 would wrap to
  // 0x100 and pass.
  if (std::uint64_t{pos} + size > m->fsize) {
    printk("ISODEMUX %s: (cpos %x + msize %x) > p_movie->fsize %x", who, pos, size, m->fsize);
    return -1;
  }
  bits_info_t d{};
  if (feed_misc(m, m->p_source.ops, m->p_source.handle, size, &d, n) < 0) {
    printk("ISODEMUX %s: cannot feed misc", who);
    return -1;
  }
  *dram_ptr_as<bits_info_t>(slot) = d;
  return 1;
}

bool isodemux_wanted(const isodemux_local_ctx_t* lc, const fmt_movie_t* m, std::uint32_t l, std::uint32_t s) {
  return wanted(lc, m, l, s);
}

void isodemux_misc_next(fmt_movie_t* m, std::uint32_t n) {
  ext_track_t& t = m->misc[n];
  ++t.pending;
  // The time is worked out from the sample count instead of being added up: start 0, duration 1000
  // and pending 3 give 3000. After the last sample it becomes -1, which forward() takes as
  // finished.
  t.cur_time = t.start_time + static_cast<std::int64_t>(t.pending) * t.duration;
  if (t.pending >= t.frames) {
    t.cur_time = -1;
    printk("misc[%u] end", n);
  }
}

namespace {

// What forward play does with the picture at vno: the state changes of
// its class, and whether it is fed. `dry` only decides (fw_chk_eos).
enum class Pick { Skip, Idr, I, PB };
// trick_state and key_idx are changed in a dry run too, so a caller that only wants the answer
// must save and restore them. ref_run must be brought up to date before the call, because wanted()
// reads it.
Pick pick_forward(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t word, std::uint32_t s, bool dry) {
  const std::uint32_t c = isodemux_class(word), l = isodemux_level(word);
  switch (c) {
    case 1:
      // Moves the state one step, 0 to 1 or 1 to 2; from 2 on it stays.
      m->trick_state = m->trick_state == 0 ? 1 : m->trick_state == 1 ? 2 : m->trick_state;
      ++lc->key_idx;
      return Pick::Idr;
    case 2:
      // A fed I picture moves the state on after feed_i: the first one
      // after a seek needs its GOP header, or the decoder cannot time it.
      if (s <= m->N) return Pick::I;
      // A skipped picture never reaches the step after feed_i in forward(), so the state has to
      // move on here.
      if (m->trick_state == 0) m->trick_state = 1;
      return Pick::Skip;
    case 3: {
      bool offer = false;
      // The first level 0 picture of this class after a key picture opens state 2. The state
      // changes even when wanted() then turns the picture down for its speed.
      if (m->trick_state == 1 && l == 0) {
        m->trick_state = 2;
        offer = true;
      } else if (m->trick_state == 2) {
        offer = true;
      } else {
        offer = m->vno < m->M && (!dry || m->seg_role == 1 || m->seg_role == 3);
      }
      return offer && wanted(lc, m, l, s) ? Pick::PB : Pick::Skip;
    }
    case 4: {
      // This class never changes the state. Before state 2 it is offered only among the first M
      // pictures of the movie, and only with seg_role 1 or 3.
      const bool offer = m->trick_state == 2 || (m->vno < m->M && (m->seg_role == 1 || m->seg_role == 3));
      return offer && wanted(lc, m, l, s) ? Pick::PB : Pick::Skip;
    }
    default: return Pick::Skip;
  }
}

void video_end(fmt_movie_t* m, int mode, const char* who) {
  m->vdts = kEnded;
  printk("ISODEMUX %s: video end, vno %d", who, static_cast<int>(m->vno));
  // In mode 2 audio frames are only counted past, not fed, so audio ends with the video; otherwise
  // the loop in forward() would keep counting.
  if (mode == 2) {
    m->adts = kEnded;
    printk("ISODEMUX forward(): ISODEMUX_FORWARD_V, audio end, ano %d", static_cast<int>(m->ano));
  }
}

// Where the next sample of a stream lies; a finished stream lies past every
// sample. The streams are fed in file order by these places, not by their
// distance from the stream's position: an audio resume re-reads audio and
// leaves the position past the next picture, and the nearer audio would then
// win until the audio ended, the pictures starving meanwhile.
constexpr std::uint64_t kNowhere = ~std::uint64_t{0};

// Reloads the windows forward when vno left the video window.
int keep_in_window(isodemux_local_ctx_t* lc, fmt_movie_t* m, const char* msg) {
  // An ended stream or a vno past the last picture needs no window, and loading for it would ask
  // for entries beyond the table.
  if (m->vdts == kEnded || m->vno >= m->vcfno || isodemux_in_v(lc, m, m->vno)) return 0;
  if (fmt_isodemux_fw_load_v(lc, m, 0) < 0) {
    printk("%s", msg);
    return -1;
  }
  return 0;
}

}  // namespace

// Moves vno over the pictures that this speed would skip, up to the next one to feed. If none is
// left, the video ends now and not in a later call. Returns 1 when it found the end with seg_role
// 0 or 3, 0 otherwise, and -1 when a window cannot be loaded.
int isodemux_fw_chk_eos(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t s, int mode) {
  if (m->vdts == kEnded) return 0;
  while (m->vno < m->vcfno) {
    if (keep_in_window(lc, m, "ISODEMUX fw_chk_eos(): cannot fw load v") < 0) return -1;
    const std::uint32_t word = isodemux_v_word(lc, m, m->vno);
    const std::uint32_t ts = m->trick_state, key = lc->key_idx, run = lc->ref_run;
    lc->ref_run = isodemux_level(word) == 0 ? 0 : lc->ref_run + 1;
    if (pick_forward(lc, m, word, s, true) != Pick::Skip) {
      // forward() will go through this same picture again. Without the restore an IDR picture, for
      // one, would raise key_idx twice. The changes made by skipped pictures stay, since vno has
      // passed them for good.
      m->trick_state = ts, lc->key_idx = key, lc->ref_run = run;
      return 0;
    }
    ++m->vno;
  }
  video_end(m, mode, "fw_chk_eos()");
  return m->seg_role == 0 || m->seg_role == 3 ? 1 : 0;
}

// Feeds samples by their place in the file until the budget is used up, a ring or queue is full,
// or nothing is left. Only pictures use the budget. Returns the count of fed pictures, doubled
// when m->mode is 2, 0 with err set after a failed seek, and -1 for other failures.
int fmt_isodemux_forward(isodemux_local_ctx_t* lc, fmt_movie_t* m, std::uint32_t budget, int mode, std::uint32_t s) {
  const mw_stream_ops* ops = m->p_source.ops;
  STREAM_CONTEXT* h = m->p_source.handle;
  if (m->ano == 0 && m->vno == 0 && lc->key_idx == 0) {
    lc->since_key = 0;
    if (ops->seek(h, 0, 0) < 0) {
      printk("fmt_isodemux_forward() p_source->seek fail %d", -1);
      m->err = 1;
      return 0;
    }
  }
  auto cpos = static_cast<std::uint32_t>(ops->getpos(h));
  // Each picture then also counts 2, so the number fed stays the same: a budget of 4 becomes 8 and
  // still allows four pictures, but the call returns 8.
  if (m->mode == 2) budget *= 2;
  // Faster play thins out the misc samples. With vdelta 3000, duration 6000 and speed 4 the step
  // is 2 + 1 = 3, so samples 0, 3 and 6 are fed; at speed 1 it is 1 and each is fed.
  std::uint8_t step[2] = {1, 1};
  for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i)
    step[i] = static_cast<std::uint8_t>(std::floor(s * std::floor(m->vdelta) / m->misc[i].duration) + 1);
  const bool audio = has_audio(m);
  auto seek = [&](std::uint32_t pos) {
    // Sequential samples need no seek. This holds only while cpos follows the stream, so each feed
    // below must set it to the end of what it read.
    if (pos == cpos) return true;
    const int r = ops->seek(h, pos, 0);
    if (r < 0) {
      printk("fmt_isodemux_forward() p_source->seek fail %d", r);
      m->err = 1;
      return false;
    }
    cpos = pos;
    return true;
  };
  std::uint32_t count = 0;
  bool full = false;
  while (!full && count < budget && !(m->vdts == kEnded && m->adts == kEnded)) {
    const bool v_on = m->vdts != kEnded && m->vno < m->vcfno;
    if (v_on && !isodemux_in_v(lc, m, m->vno)) {
      printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(lc->off_v), static_cast<int>(m->vno));
      if (keep_in_window(lc, m, "ISODEMUX forward(): Cannot fw load v") < 0) return -1;
    }
    const bool a_on = audio && m->adts != kEnded && m->ano < m->acfno;
    if (a_on && !isodemux_in_a(lc, m, m->ano)) {
      printk("Reload audio indexes");
      printk("ISODEMUX forward(): Miss a. off_a %d, ano %d. Reload it", static_cast<int>(lc->off_a),
             static_cast<int>(m->ano));
      if (fmt_isodemux_load_a(lc, m) < 0) {
        printk("ISODEMUX forward(): cannot load a");
        return -1;
      }
    }
    const std::uint64_t vd = v_on ? isodemux_v_pos(lc, m, m->vno) : kNowhere;
    const std::uint64_t ad = a_on ? isodemux_a_pos(lc, m, m->ano) : kNowhere;
    int misc = -1;
    std::uint64_t md = kNowhere;
    for (std::uint32_t i = 0; i < m->misc_count && i < 2; ++i) {
      ext_track_t& t = m->misc[i];
      // The signed view of obj_id rejects 0 as well as negative ids, that is, tracks without an
      // object.
      if (static_cast<std::int32_t>(t.obj_id) <= 0 || t.pending >= t.frames || t.cur_time == -1) continue;
      if (!isodemux_in_m(lc, m, i, t.pending)) {
        printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", i, static_cast<int>(lc->off_m[i]),
               static_cast<int>(t.pending));
        return -1;
      }
      const std::uint64_t d = isodemux_m_pos(lc, m, i, t.pending);
      if (d < md) md = d, misc = static_cast<int>(i);
    }
    if (!v_on && !a_on && misc < 0) break;
    // A misc sample must lie strictly before both other streams; between audio and video a tie
    // goes to audio.
    if (misc >= 0 && md < vd && md < ad) {
      // A misc sample, fed when its number is a multiple of the step.
      const std::uint32_t i = static_cast<std::uint32_t>(misc);
      ext_track_t& t = m->misc[i];
      const std::uint32_t pos = isodemux_m_pos(lc, m, i, t.pending), size = isodemux_m_size(lc, m, i, t.pending);
      if (t.pending % step[i] == 0) {
        const int r = isodemux_feed_misc_sample(lc, m, i, "forward()");
        if (r == 0) {
          // t.pending is untouched, so the next call tries this sample again; the continue only
          // leads to the loop condition, which ends the loop.
          full = true;
          continue;
        }
        if (r < 0) return r == -2 ? 0 : -1;
        // feed_misc_sample seeks by itself without the lambda, so cpos has to be brought in line
        // here.
        cpos = pos + size;
      } else if (std::uint64_t{pos} + size > m->fsize) {
        printk("ISODEMUX forward(): (cpos %x + msize %x) > p_movie->fsize %x", pos, size, m->fsize);
        return -1;
      }
      isodemux_misc_next(m, i);
    } else if (a_on && ad <= vd) {
      const std::uint32_t pos = isodemux_a_pos(lc, m, m->ano), size = isodemux_a_size(lc, m, m->ano);
      if (std::uint64_t{pos} + size > m->fsize) {
        printk("ISODEMUX forward(): cpos %d + asize %d > fsize %d. ano %d", static_cast<int>(pos),
               static_cast<int>(size), static_cast<int>(m->fsize), static_cast<int>(m->ano));
        return -1;
      }
      if (mode == 1) {
        // Asked beforehand because feed_audio answers -1 for a missing slot too, and a full queue
        // must end the call without counting as a failure.
        if (iavobj_get_desc_wp(aobj(m)) == IAV_NO_SLOT) {
          full = true;
          continue;
        }
        if (!seek(pos)) return 0;
        if (isodemux_feed_audio(lc, m, size, 0) < 0) {
          printk("ISODEMUX forward(): cannot feed audio");
          return -1;
        }
        cpos = pos + size;
      }
      ++m->ano;
      // Half a picture time is added to the audio time. With apts_start 0, ano 3, adelta 1920 and
      // vdelta 3003 it is 5760 + 1501 = 7261.
      m->adts = m->apts_start + static_cast<std::uint64_t>(m->ano * m->adelta) +
                (static_cast<std::uint64_t>(std::floor(m->vdelta)) >> 1);
      if (m->ano >= m->acfno) {
        m->adts = kEnded;
        printk("audio end");
      }
    } else if (v_on) {
      const std::uint32_t word = isodemux_v_word(lc, m, m->vno), size = word & ISODEMUX_SIZE_MASK;
      const int space = iavobj_query_bits_space(vobj(m));
      // Room is asked for the largest case, the 30 bytes feed_picture may add plus 5 to spare,
      // even if the picture turns out to need no header. It comes before ref_run and trick_state
      // change, so a picture put off by a full ring starts from the same state next time.
      if (space < 0 || static_cast<std::uint32_t>(space) < lc->sps_len + lc->pps_len + size + 35) {
        full = true;
        continue;
      }
      const std::uint32_t pos = isodemux_v_pos(lc, m, m->vno);
      if (!seek(pos)) return 0;
      if (std::uint64_t{pos} + size > m->fsize) {
        printk("ISODEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", static_cast<int>(pos),
               static_cast<int>(size), static_cast<int>(m->fsize), static_cast<int>(m->vno));
        return -1;
      }
      lc->ref_run = isodemux_level(word) == 0 ? 0 : lc->ref_run + 1;
      const Pick p = pick_forward(lc, m, word, s, false);
      int r = 0;
      if (p == Pick::Idr) r = isodemux_feed_idr(lc, m, size, 1, s);
      else if (p == Pick::I) r = isodemux_feed_i(lc, m, size, 1, s);
      else if (p == Pick::PB) r = isodemux_feed_p_b(lc, m, size);
      if (r < 0) {
        printk(p == Pick::Idr  ? "ISODEMUX forward(): cannot feed idr"
               : p == Pick::I ? "ISODEMUX forward(): cannot feed i"
                              : "ISODEMUX forward(): cannot feed p");
        return -1;
      }
      if (p == Pick::I && m->trick_state == 0) m->trick_state = 1;
      // Skipped pictures cost no budget, so one call may pass many of them.
      if (p != Pick::Skip) {
        cpos = pos + size;
        count += m->mode == 2 ? 2 : 1;
        if ((p == Pick::Idr || p == Pick::I) && s == m->N && wide_or_msmp4(m)) fmt_demux_put_eos_nal(m);
      }
      ++m->vno;
      if (m->vno >= m->vcfno) {
        // At speed N a wide or msmp4 movie already got this unit after each fed key picture, so
        // none is added at the end.
        if ((m->seg_role == 0 || m->seg_role == 3) && !(s == m->N && wide_or_msmp4(m))) fmt_demux_put_eos_nal(m);
        video_end(m, mode, "forward()");
      }
    }
    // vno may just have left the window; reloading now spares the next round the miss at its head.
    if (keep_in_window(lc, m, "ISODEMUX forward(): Cannot fw load v") < 0) return -1;
  }
  // If the loop itself reached the end, vdts is already kEnded and this returns 0, so the end unit
  // is not put in twice.
  const int eos = isodemux_fw_chk_eos(lc, m, s, mode);
  if (eos < 0) return -1;
  if (eos == 1 && !(s == m->N && wide_or_msmp4(m))) fmt_demux_put_eos_nal(m);
  return static_cast<int>(count);
}
