// The arrival clock, the buffer model of the decoder and the choice of the
// packet for each slot.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/iavobj.h"
#include "sys/printk.h"
#include "ts_priv.h"

namespace ts {

namespace {

// Access units leave the elementary buffer at their decoding times; at
// most one a stream per slot. An empty queue has nothing to give back.
void pop(Es& e, std::uint64_t pcr, bool strict) {
  if (e.queued() == 0) return;
  const std::uint64_t due = e.qtime[e.rd];
  if (strict ? due < pcr : due <= pcr) {
    e.eb_fill -= static_cast<std::int32_t>(e.qsize[e.rd]);
    e.rd = static_cast<std::uint16_t>((e.rd + 1) & (kQueue - 1));
  }
}

void monitor(Es& e, const char* who) {
  if (e.eb_fill < 0)
    printk("%s buffer underflow, %x > %x", who, static_cast<unsigned>(-e.eb_fill), 0u);
  else if (static_cast<std::uint32_t>(e.eb_fill) > e.eb_size)
    printk("%s buffer overflow, %x > %x", who, static_cast<unsigned>(e.eb_fill), static_cast<unsigned>(e.eb_size));
  // Whole bytes a slot, rounded down: rounded up, a long run of packets
  // gains on the real leak until the decoder's 512 bytes overflow.
  const auto leak = static_cast<std::int32_t>(e.tb_leak / 8);
  e.tb_fill = static_cast<std::int16_t>(std::max(0, e.tb_fill - leak));
}

}  // namespace

void ts_advance_clock(fmt_movie_t* m, Temp* t) {
  t->pcr += t->packet_period_int;
  t->frac += static_cast<std::int32_t>(t->frac_inc);
  if (t->frac > 499) {
    t->pcr += 1;
    t->frac -= 1000;
  }
  if (t->video && m->vdts != MAX_TIMESTAMP) pop(*t->video, t->pcr, false);
  if (t->audio && m->adts != MAX_TIMESTAMP) pop(*t->audio, t->pcr, true);
  if (t->video) {
    monitor(*t->video, "Video");
    if (t->video->tb_fill > 512) printk("!!!");
  }
  if (t->audio) monitor(*t->audio, "Audio");
}

void ts_calc_next_send_time(fmt_movie_t* m, int video, Temp* t) {
  Es* e = video ? t->video : t->audio;
  if (e == nullptr) return;
  const std::uint64_t ts = video ? m->vdts : m->adts;
  if (ts == MAX_TIMESTAMP || (video ? t->vstate : t->astate) == -1) {
    e->next_send = kEnded;
    return;
  }
  const std::uint64_t D = ts * 300;
  const std::uint64_t look = t->params[kLookAhead];
  const std::uint64_t t1 = D > look ? D - look : D;
  const std::uint64_t t2 = e->eb_fill + 184 > static_cast<std::int64_t>(e->eb_size) ? e->qtime[e->rd] : t->pcr;
  std::uint64_t t3 = t->pcr;
  // One more packet must fit the decoder's 512-byte transport buffer: 188
  // bytes of a TS packet, 192 of a source packet.
  const int full = t->m2ts ? 320 : 324;
  if (e->tb_fill >= full && e->tb_leak != 0) {
    const auto p = static_cast<std::uint64_t>(std::floor(t->packet_period_int * 1001.0 / 1000));
    t3 += p * static_cast<std::uint64_t>(e->tb_fill - full) * 8 / e->tb_leak;
  }
  e->next_send = std::max({t1, t2, t3});
}

int ts_select_next_packet(Temp* t) {
  const std::uint64_t now = t->pcr;
  for (Psi* p : {t->pcr_pes, t->pat_pes, t->pmt_pes, t->sit_pes})
    if (p && p->used && p->next_pcr <= now) return p->writer;
  Es* a = t->audio;
  Es* v = t->video;
  // A stream whose queue of decoding times is full waits until an access
  // unit has left: an entry would overwrite one still in the buffer.
  auto held = [](const Es* e) { return e->start && e->queue_full(); };
  if (a && t->astate != -1 && t->astate != -3 && a->next_send <= now && (!v || a->next_send <= v->next_send) && !held(a))
    return a->writer;
  if (v && t->vstate != -1 && t->vstate != -3 && v->next_send <= now && (!a || v->next_send <= a->next_send) && !held(v))
    return v->writer;
  for (int i = 0; i < kGpsSlots; ++i) {
    const Misc& s = t->misc[i];
    if (s.used && !s.ended && s.next_pcr <= now) return s.writer;
  }
  return -1;
}

namespace {
bool odd_rate(const fmt_movie_t* m, bool has_video) {
  const std::uint64_t s180 = has_video && m->rate != 0 ? std::uint64_t{m->scale} * 180000 / m->rate : 0;
  return (s180 == 6006 && (m->height == 1080 || m->height == 1088)) || (s180 == 3003 && m->height == 720);
}
}  // namespace

std::uint32_t ts_packet_period(const fmt_movie_t* m, std::uint32_t mux, bool has_video) {
  return static_cast<std::uint32_t>(27000000.0 / (mux / 1504.0)) + (odd_rate(m, has_video) ? 1 : 0);
}

void ts_set_packet_period(const fmt_movie_t* m, Temp* t, std::uint32_t mux, bool has_video) {
  const bool odd = odd_rate(m, has_video);
  t->packet_period_int = ts_packet_period(m, mux, has_video);
  t->frac_inc = odd ? 504 : 0;
  t->odd_rate = odd ? 1 : 0;
}

std::int64_t ts_carried_time(const fmt_movie_t* m, const Temp* t) {
  // The carried DTS is where the last file's pictures ended, its start
  // delay included: a following file counts that delay once, not twice.
  return m->split_no <= 1 ? m->vdts_off : m->vdts_off - std::int64_t{t->first_vdts};
}

void ts_start_times(fmt_movie_t* m, Temp* t, bool has_video, bool has_audio) {
  const int d = m->mode > 1 ? 2 : 1;
  t->first_vdts = 90000 + static_cast<std::uint32_t>(static_cast<int>(t->params[kDelay] * m->vdelta / d));
  m->vdts_ini = static_cast<std::uint32_t>(static_cast<int>(t->first_vdts + m->M * m->vdelta));
  m->vdts = static_cast<std::uint64_t>(t->first_vdts + ts_carried_time(m, t));
  if (m->split_no <= 1) {
    m->apts_start = 0;
    m->adts = m->av_dts_dis != 0
                  ? static_cast<std::uint64_t>(static_cast<std::int64_t>(t->first_vdts) + m->av_dts_dis)
                  : static_cast<std::uint64_t>(t->first_vdts + m->vdelta);
  } else {
    // A following file goes on from the times the last one reached.
    m->apts_start = static_cast<std::uint64_t>(static_cast<std::int64_t>(m->vdts) + m->av_dts_dis);
    m->adts = m->apts_start;
  }
  if (!has_audio) m->adts = MAX_TIMESTAMP;
  if (!has_video) m->vdts = MAX_TIMESTAMP;
}

void ts_update_frame_times(fmt_movie_t* m, int video, Temp* t) {
  if (video) {
    m->vcfno += 1;
    m->vno += 1;
    m->mux_frames += 1;
    m->vdts = static_cast<std::uint64_t>(t->first_vdts + ts_carried_time(m, t) +
                                         static_cast<std::int64_t>(m->vcfno * 1.0 * m->vdelta));
    const std::uint32_t type = t->video ? t->video->pic >> 16 : 0;
    if (t->m2ts && (type == IAV_PIC_IDR || type == IAV_PIC_I)) avchd_add_entry_point(m, t);
    return;
  }
  m->acfno += 1;
  m->ano += 1;
  std::uint64_t pts = m->apts_start + static_cast<std::uint64_t>(m->acfno * 1.0 * m->adelta);
  if (m->split_no <= 1) {
    if (m->av_dts_dis != 0)
      pts += static_cast<std::uint64_t>(static_cast<std::int64_t>(t->first_vdts) + m->av_dts_dis);
    else
      pts += static_cast<std::uint64_t>(t->first_vdts + m->vdelta);
  }
  m->adts = pts;
}

int mput_write(fmt_movie_t* m, Temp* t) {
  const std::uint32_t n = t->stage_pos;
  t->stage_pos = 0;
  if (n == 0) return 0;
  const int r = m->p_sink.ops->write(m->p_sink.handle, n, t->stage);
  if (r < 0) return r;
  return static_cast<std::uint32_t>(r) == n ? 0 : -1;
}

int ts_release_temp(Temp* t) {
  if (t == nullptr) return -1;
  const Module& md = mod();
  t->id = 0;
  t->used = 0;
  t->last_null = 0;
  std::memcpy(t->params, md.defaults, sizeof t->params);
  std::memset(t->par, 0, sizeof(Par));
  std::memset(t->psi, 0, sizeof(Psi) * 4);
  std::memset(t->misc, 0, sizeof(Misc) * kGpsSlots);
  for (Writer& w : t->slots) w = nullptr;
  t->video = t->audio = nullptr;
  t->pat_pes = t->pmt_pes = t->pcr_pes = t->sit_pes = nullptr;
  t->stage_pos = 0;
  t->m2ts = t->ep_present = 0;
  t->ep_coarse = t->ep_fine = t->blk_coarse = t->blk_fine = 0;
  t->last_coarse_pts = t->last_coarse_spn = 1;
  t->last_i[0] = t->last_i[1] = 0;
  t->coarse_off = t->fine_off = t->fine_at = t->capacity = t->side_size = 0;
  t->first_size = t->snap_frames = 0;
  t->have_intime = 0;
  t->max_pts = 0;
  return 0;
}

}  // namespace ts
