// Inside the transport-stream writers: the shared module record, the writer
// instance with its stream records, the packet writers and the model.
#pragma once

#include <cstdint>
#include <cstring>

#include "mw/fmt.h"
#include "mw/editor.h"
#include "mw/fmt_ts.h"
#include "kernel/itron.h"
#include "mw/movie.h"
#include "mw/util.h"

namespace ts {

constexpr std::uint32_t kPacket = 188;
constexpr std::uint32_t kStageBytes = 36096;  // 192 packets of 188 bytes
constexpr int kWriterSlots = 16;
constexpr int kQueue = 128;
constexpr int kGpsSlots = 4;
constexpr std::uint64_t kEnded = 0x00ffffffffffffffull;  // next send time of an ended stream
constexpr std::uint32_t kTaken = 0xc0000001u;

// A block of middleware pool 1, cleared, given back on every path.
struct PoolBlock {
  void* p = nullptr;
  PoolBlock() = default;
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  ~PoolBlock() {
    if (p) mw_mpl_rel(MW_MPL_HEAP, p);
  }
  bool take(std::uint32_t size) {
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) != 0) p = nullptr;
    if (p) std::memset(p, 0, size);
    return p != nullptr;
  }
  std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(p); }
};

enum Kind : std::uint8_t { kAudio = 0, kVideo = 1, kPat = 2, kPmt = 3, kSit = 4, kPcr = 5, kMisc = 6 };

// One elementary stream (video or audio).
struct Es {
  std::uint8_t used, kind;
  std::uint16_t obj;
  std::uint8_t start;      // the next packet starts an access unit
  std::uint32_t pic;       // picture type << 16 | two-field flag
  std::uint8_t toggle;     // second field of a two-field frame pending
  std::uint32_t rp, remain;
  std::uint8_t cc;
  std::uint32_t qsize[kQueue];
  std::uint64_t qtime[kQueue];
  std::uint16_t wr, rd;
  std::uint64_t frame_dur;
  std::uint32_t period;
  std::uint64_t next_send;
  std::int32_t eb_fill;
  std::uint32_t eb_size;
  std::int16_t tb_fill;
  std::uint32_t tb_leak;  // bits a packet slot
  std::uint32_t start_pkt;
  std::uint64_t pts;
  std::uint32_t packets;
  std::uint32_t base, limit;  // the producer's ring
  std::uint8_t writer;
  std::uint16_t queued() const { return static_cast<std::uint16_t>((wr - rd) & (kQueue - 1)); }
  bool queue_full() const { return queued() == kQueue - 1; }
};

struct Par {
  Es es[2];
};

// A table or PCR packet's repetition.
struct Psi {
  std::uint8_t used, kind, writer;
  std::uint32_t interval;
  std::uint64_t next_pcr;
  std::uint8_t cc;
  std::uint32_t packets;
};

// A GPS track.
struct Misc {
  std::uint8_t used, kind, writer, track;
  std::uint32_t sample_dur;  // 27 MHz
  std::uint64_t next_pcr;
  std::uint64_t pts;
  std::uint8_t cc;
  std::uint32_t packets;
  std::uint16_t obj;
  std::uint16_t start;
  std::uint32_t rp, remain;
  std::uint32_t count0, count1;
  std::uint32_t dur90;
  std::uint32_t base, limit;
  std::uint8_t ended;
};

using Writer = int (*)(fmt_movie_t*, ctx_format_t*);

struct Temp {
  std::uint16_t id, used;
  Par* par;
  Psi* psi;
  Misc* misc;
  Es* video;
  Es* audio;
  Psi *pat_pes, *pmt_pes, *pcr_pes, *sit_pes;
  std::uint64_t pcr;
  std::int32_t frac;
  std::uint8_t null_cnt, last_null, odd_rate, nulls_on;
  std::int32_t vstate, astate;
  std::uint32_t params[9];
  std::uint32_t first_vdts;
  std::uint32_t packet_period_int;
  std::uint32_t frac_inc;
  std::uint32_t serving;
  Writer slots[kWriterSlots];
  // Each instance stages its own packets: two recordings at once must not
  // flush each other's packets into their files.
  std::uint8_t* stage;
  std::uint32_t stage_pos;
  std::uint32_t depth;      // descriptors looked through for a video frame
  std::uint8_t last_frame;  // the next video descriptor ends the stream
  // The AVCHD writer: 192-byte source packets and the clip's entry points,
  // collected a block at a time in `ep_blk` and kept in the side file.
  std::uint8_t m2ts;
  std::uint8_t ep_present;
  std::uint8_t* ep_blk;  // kEpCoarseBlock bytes of coarse entries, then the fine ones
  std::uint32_t ep_coarse, ep_fine;    // entries in all
  std::uint32_t blk_coarse, blk_fine;  // entries in the current blocks
  std::uint32_t last_coarse_pts, last_coarse_spn;
  std::uint32_t last_i[2];
  std::uint32_t coarse_off, fine_off, fine_at, capacity, side_size;
  std::uint32_t first_size;  // bytes of the clip's first picture
  std::uint32_t snap_frames; // video frames at the last side-file snapshot
  std::uint8_t have_intime;
  std::uint64_t max_pts;     // the latest presentation time of the clip's pictures
};

constexpr std::uint32_t kSource = 192;
constexpr std::uint32_t kEpBlockEntries = 384;
constexpr std::uint32_t kEpCoarseBlock = 8 * kEpBlockEntries;  // 3072
constexpr std::uint32_t kEpFineBlock = 4 * kEpBlockEntries;    // 1536
constexpr std::uint32_t kSideHead = 2048;
constexpr std::uint32_t kSideInstAt = 1536;

// What the side file keeps of the AVCHD writer's instance, at kSideInstAt.
struct SideInst {
  std::uint64_t pcr;
  std::uint32_t ep_coarse, ep_fine, blk_coarse, blk_fine, last_coarse_pts, last_coarse_spn, ep_present;
  std::uint32_t last_i[2];  // packets in front of the two newest I pictures
  std::uint32_t coarse_off, fine_off, fine_at, capacity, side_size, first_size, have_intime;
  std::uint64_t max_pts;
  std::uint32_t params[9];
  std::uint32_t cc[5];  // video, audio, PAT, PMT, SIT
};

// One list of the side file's fields for the writer and the repair: the
// movie's own words behind the shared codec's, then the instance.
template <typename IO, typename Movie>
void side_movie_fields(IO& s, Movie* m, std::uint32_t& first_vdts, std::uint32_t& period) {
  s.u(m->intime), s.u(m->outtime), s.u(m->src_packets);
  s.bytes(m->rec_bcd, 4);
  std::uint32_t tail = static_cast<std::uint32_t>(m->rec_bcd[4]) | m->rec_bcd[5] << 8 | m->rec_bcd[6] << 16;
  s.u(tail);
  if constexpr (!IO::kWrite) {
    m->rec_bcd[4] = static_cast<std::uint8_t>(tail), m->rec_bcd[5] = static_cast<std::uint8_t>(tail >> 8);
    m->rec_bcd[6] = static_cast<std::uint8_t>(tail >> 16);
  }
  s.u(m->pktcnt), s.u(m->fsize), s.u(m->mux_rate), s.u64(m->iidrp_tmp_vpts), s.u(m->caption);
  s.u(m->exact_start), s.u(first_vdts), s.u(period);
  // The clip information's name: the repair writes it without the database.
  for (int i = 0; i < 64; i += 2) s.pair(m->cor_name[i], m->cor_name[i + 1]);
}

template <typename IO, typename Inst>
void side_inst_fields(IO& i, Inst* x) {
  i.u64(x->pcr), i.u(x->ep_coarse), i.u(x->ep_fine), i.u(x->blk_coarse), i.u(x->blk_fine);
  i.u(x->last_coarse_pts), i.u(x->last_coarse_spn), i.u(x->ep_present), i.u(x->last_i[0]), i.u(x->last_i[1]);
  i.u(x->coarse_off), i.u(x->fine_off), i.u(x->fine_at), i.u(x->capacity), i.u(x->side_size);
  i.u(x->first_size), i.u(x->have_intime), i.u64(x->max_pts);
  for (auto& p : x->params) i.u(p);
  for (auto& c : x->cc) i.u(c);
}

enum Param { kMuxRate, kDelay, kLookAhead, kVLeak, kALeak, kVEb, kAEb, kSpare1, kSpare2 };

inline std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// A zeroed block of the heap pool, or nullptr.
inline void* pool_get(std::uint32_t size) {
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) < 0) return nullptr;
  std::memset(p, 0, size);
  return p;
}

// Rates the model divides by: none may be 0, nor the mux rate below one
// packet a second.
inline bool rates_ok(const std::uint32_t* w) {
  return w != nullptr && w[kMuxRate] >= 1504 && w[kVLeak] != 0 && w[kALeak] != 0 && w[kVEb] != 0 && w[kAEb] != 0;
}

struct Module {
  std::uint8_t inited, max_inst;
  std::int16_t mutex;
  Temp* inst;
  std::uint8_t* stuffing;
  std::uint32_t defaults[9];
  std::uint16_t misc_pid, misc_tag;
  std::uint64_t carry_ts;     // arrival clock across split files
  std::uint64_t carry_avchd;  // the same for the AVCHD writer
};
Module& mod();

inline Temp* temp_of(ctx_format_t* ctx) { return ctx ? static_cast<Temp*>(ctx->instance) : nullptr; }

// Packet writers: one packet at the instance's staging position.
int ts_write_video_packet(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_audio_packet(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_pat(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_pmt(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_pmt_avchd(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_sit(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_pcr_packet(fmt_movie_t* m, ctx_format_t* ctx);
int ts_write_misc_packet(fmt_movie_t* m, ctx_format_t* ctx);
void ts_write_null(Temp* t);
// Gives the producer back the frames whose packets are all out, for a
// writer whose loop never returns to a mux manager that would.
void ts_release_sent(fmt_movie_t* m, const Temp* t);
// The PES header of an access unit into out (at most 32 bytes); its length.
int ts_build_pes_header(const fmt_movie_t* m, std::uint8_t stream_id, std::uint32_t size, std::uint64_t pts,
                        std::uint64_t dts, std::uint8_t* out);
// The PMT section (from table_id, without CRC) of a movie; its length.
int ts_pmt_section(const fmt_movie_t* m, const Temp* t, bool compact, std::uint8_t* out);

// The model.
void ts_advance_clock(fmt_movie_t* m, Temp* t);
void ts_calc_next_send_time(fmt_movie_t* m, int video, Temp* t);
int ts_select_next_packet(Temp* t);
void ts_update_frame_times(fmt_movie_t* m, int video, Temp* t);
// The time the recording's earlier files took (90 kHz): 0 in its first file.
std::int64_t ts_carried_time(const fmt_movie_t* m, const Temp* t);
// Ticks of 27 MHz a packet slot at `mux` bit/s: one more at the rates
// whose slot has a fraction (1080 lines at 29.97 Hz, 720 at 59.94 Hz).
std::uint32_t ts_packet_period(const fmt_movie_t* m, std::uint32_t mux, bool has_video);
// The instance's slot, its fraction and odd-rate flag.
void ts_set_packet_period(const fmt_movie_t* m, Temp* t, std::uint32_t mux, bool has_video);
// The first video DTS, `vdts_ini` and the streams' first time stamps at open.
void ts_start_times(fmt_movie_t* m, Temp* t, bool has_video, bool has_audio);
int mput_write(fmt_movie_t* m, Temp* t);
// The staged bytes through the movie's second stream (clip information).
int mput_write_idx(fmt_movie_t* m, Temp* t);
int ts_release_temp(Temp* t);

// The AVCHD writer's entry points: one for a complete I or IDR picture.
void avchd_add_entry_point(fmt_movie_t* m, Temp* t);
// The clip-information file of a closed clip through the movie's second
// stream; failures leave error state 2 in the movie.
void avchd_clpi_write(Temp* t, fmt_movie_t* m);
// Bytes of the clip-information writer's staging and transfer buffers.
constexpr std::uint32_t kClpiStage = 1024, kClpiChunk = 4608;
// The repair of a clip a power cut left open (the editor's command 0x15):
// 0, or -1 with the card as it was.
int avchd_recover(const mw_editor_inst_t* ed);
// The repair from the side file's snapshots; the database's answer or -1.
int fmt_avchd_recover(SideInst& c, fmt_movie_t* m);
// The newest entry point past the first whose picture starts inside the
// `real` packets the card holds (a pulled card keeps fewer than the side
// file counts): its index, its packet into *spn; 0 when there is none or
// the side file cannot be read. `sec` holds a sector.
std::uint32_t newest_entry_within(fmt_movie_t* m, const SideInst& c, std::uint64_t real, std::uint8_t* sec,
                                  std::uint32_t* spn);
// The continuity counter of the last packet of pid in front of packet n
// (0 when none), the arrival word of packet n - 1; -1 at a packet that is
// not a transport packet.
int get_last_continuous_count(fmt_movie_t* m, std::uint16_t pid, std::uint32_t n, std::uint32_t* last_ats);
// Both writers' one-time set-up of the shared record with the instances'
// first rate parameters; 0 or -1.
int ts_module_init(const std::uint32_t* first_params, const char* mutex_msg, const char* ctx_msg);

// The elementary streams an open finds in the movie, and the audio
// format's buffer rates.
// A fine entry's I_end_position_offset: the code of the I picture's size
// in bytes (from its entry packet to its last, whole source packets).
std::uint32_t i_end_position_offset(std::uint32_t bytes);

inline void set_streams(Temp* t, const fmt_movie_t* m, bool has_video, bool has_audio) {
  if (has_video) {
    Es& v = t->par->es[0];
    v.used = 1, v.kind = kVideo, v.obj = static_cast<std::uint16_t>(m->vobj_id), v.start = 1;
    v.base = m->vbits_base, v.limit = m->vbits_limit;
    t->video = &v;
  }
  if (has_audio) {
    Es& a = t->par->es[1];
    a.used = 1, a.kind = kAudio, a.obj = static_cast<std::uint16_t>(m->aobj_id), a.start = 1;
    a.base = m->abits_base, a.limit = m->abits_limit;
    t->audio = &a;
  }
  if (m->audio_fmt == TS_AUDIO_AC3) {
    t->params[kALeak] = 2000000, t->params[kAEb] = 18640;
  } else if (m->audio_fmt == TS_AUDIO_LPCM) {
    t->params[kALeak] = 18000000, t->params[kAEb] = m->sample_rate == 192000 ? 1073664 : 536832;
  }
}

}  // namespace ts
