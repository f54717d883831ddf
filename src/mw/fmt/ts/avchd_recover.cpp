// The AVCHD editor: the repair of a clip a power cut left open. The side
// file holds the writer's snapshots and the entry points written so far;
// the clip is cut back to its newest I picture that lies whole on the card,
// ends with an end-of-sequence packet and null packets to a whole unit of
// 32 source packets, and gets its clip information. Nothing on the card is
// changed until the snapshot, the side file and the clip agree.
#include <algorithm>
#include <cstring>
#include <new>

#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "../fmt_out.h"
#include "../fmt_snapshot.h"
#include "../fmt_src.h"
#include "../snap_recover.h"
#include "ts_priv.h"

using namespace ts;

namespace {

constexpr std::uint32_t kCodeRecover = 0x15;
constexpr std::uint32_t kSector = 512;

using ts::PoolBlock;

struct Stream {
  const mw_stream_ops* ops;
  STREAM_CONTEXT* h;
  bool open = false;
  ~Stream() {
    if (open) ops->close(h);
  }
};

int read_exact(Stream& s, std::uint64_t at, void* p, std::uint32_t n) {
  if (s.ops->seek(s.h, static_cast<std::int64_t>(at), 0) < 0) return -1;
  return s.ops->read(s.h, n, p) == static_cast<int>(n) ? 0 : -1;
}

// The name with the character in front of the first '.' set to `c`; false
// without a dot.
bool working_name(const char16_t* name, char16_t c, char16_t* out) {
  mw_wcsncpy(out, name, 64);
  out[63] = 0;
  for (int i = 1; i < 63 && out[i] != 0; ++i)
    if (out[i] == u'.') {
      out[i - 1] = c;
      return true;
    }
  return false;
}

// The snapshot's entry counts and offsets fit the side file it came from.
bool snapshot_holds(const SideInst& c, const fmt_movie_t* m) {
  if (m->type != FMT_KIND_MOVIE || m->name[0] == 0 || m->mux_rate < 1504 || m->N == 0 || m->rate == 0 ||
      m->scale == 0 || m->vcodec == 0)
    return false;
  if (c.ep_fine == 0 || c.ep_coarse == 0 || c.ep_coarse > c.ep_fine || c.ep_fine > c.capacity) return false;
  if (c.side_size < 4096 || c.fine_at < kSideHead + 8 * c.ep_coarse || c.fine_at % kSector != 0 ||
      c.fine_at + 4 * c.capacity > c.side_size)
    return false;
  return c.ep_present != 0;
}

// The coarse entries that still point into the fine table once it holds
// `fine` entries; -1 when the side file cannot be read.
int coarse_kept(fmt_movie_t* m, const SideInst& c, std::uint32_t fine, std::uint8_t* sec) {
  std::uint32_t n = c.ep_coarse;
  while (n > 0) {
    const std::uint32_t at = kSideHead + 8 * (n - 1);
    if (m->idx_ops->read(m->idx_handle, at / kSector * kSector, kSector, sec) < 0) return -1;
    if ((fmtout::rbe32(sec + at % kSector) >> 14) < fine) break;
    --n;
  }
  return static_cast<int>(n);
}

int side_word(fmt_movie_t* m, std::uint32_t at, std::uint8_t* sec, std::uint32_t* out) {
  if (m->idx_ops->read(m->idx_handle, at / kSector * kSector, kSector, sec) < 0) return -1;
  *out = fmtout::rbe32(sec + at % kSector);
  return 0;
}

}  // namespace

// A fine entry keeps the low 17 bits of its packet, its coarse entry (the
// last whose first fine entry is not past it) the rest.
std::uint32_t ts::newest_entry_within(fmt_movie_t* m, const SideInst& c, std::uint64_t real, std::uint8_t* sec,
                                      std::uint32_t* spn) {
  if (m->idx_ops == nullptr) return 0;
  std::uint32_t j = c.ep_coarse;
  for (std::uint32_t k = c.ep_fine; k-- > 1;) {
    std::uint32_t head = 0, coarse = 0, fine = 0;
    while (j > 0) {
      if (side_word(m, kSideHead + 8 * (j - 1), sec, &head) < 0) return 0;
      if ((head >> 14) <= k) break;
      --j;
    }
    if (j == 0 || side_word(m, kSideHead + 8 * (j - 1) + 4, sec, &coarse) < 0 ||
        side_word(m, c.fine_at + 4 * k, sec, &fine) < 0)
      return 0;
    const std::uint32_t at = (coarse & ~0x1ffffu) | (fine & 0x1ffffu);
    if (at > 0 && at < real) {
      *spn = at;
      return k;
    }
  }
  return 0;
}

namespace {

// The packets of the sound's last PES packet in front of packet n when the
// cut leaves it short (a decoder would take it for a broken frame); their
// number, at most kMaxTorn, into `at`; -1 when the clip cannot be read.
constexpr int kMaxTorn = 64;
int torn_audio(fmt_movie_t* m, std::uint32_t n, std::uint32_t* at) {
  Stream s{m->p_sink.ops, m->p_sink.handle};
  if (s.ops->open(s.h, m->name, u"r") < 0) return -1;
  s.open = true;
  int count = 0;
  std::uint32_t payload = 0;
  std::uint8_t p[kSource];
  for (std::uint32_t i = n; i-- > 0 && n - i <= 4096;) {
    if (read_exact(s, std::uint64_t{i} * kSource, p, kSource) < 0) return -1;
    const std::uint8_t* q = p + 4;
    if (q[0] != 0x47 || ((q[1] & 0x1f) << 8 | q[2]) != TS_PID_AUDIO) continue;
    if (count == kMaxTorn) return 0;  // no PES packet of the sound is that long
    at[count++] = i;
    std::uint32_t h = 4;
    if (q[3] & 0x20) h += 1 + q[4];
    if (h > kPacket) return 0;
    payload += kPacket - h;
    if (q[1] & 0x40) {
      const std::uint32_t len = h + 6 <= kPacket ? (q[h + 4] << 8 | q[h + 5]) : 0;
      return len != 0 && payload >= len + 6 ? 0 : count;
    }
  }
  return 0;
}

}  // namespace

// The continuity counter of the last packet of `pid` in front of packet n,
// and the arrival time word of packet n - 1 into `last_ats`; -1 when a
// packet there is not a transport packet.
int ts::get_last_continuous_count(fmt_movie_t* m, std::uint16_t pid, std::uint32_t n, std::uint32_t* last_ats) {
  Stream s{m->p_sink.ops, m->p_sink.handle};
  if (n == 0 || s.ops->open(s.h, m->name, u"r") < 0) return -1;
  s.open = true;
  for (std::uint32_t i = n; i-- > 0;) {
    std::uint8_t p[8];
    if (read_exact(s, std::uint64_t{i} * kSource, p, sizeof p) < 0) return -1;
    if (i == n - 1) *last_ats = fmtout::rbe32(p);
    if (p[4] != 0x47) {
      printk("Not SYNC byte! in get_last_continuous_count");
      return -1;
    }
    if (((p[5] & 0x1f) << 8 | p[6]) == pid) return p[7] & 0x0f;
  }
  return 0;
}

// The repair of the clip of `m` from the instance snapshot `c`: the result
// of the database's file creation, or -1 with the card as it was.
int ts::fmt_avchd_recover(SideInst& c, fmt_movie_t* m) {
  const fmtsrc::NarrowName n8(m);
  if (!snapshot_holds(c, m)) {
    printk("fmt_avchd_recover: the side file of %s does not hold together", n8.text);
    return -1;
  }
  char16_t cut_name[64];
  if (!working_name(m->name, u'A', cut_name)) {
    printk("fmt_avchd_recover: %s has no extension", n8.text);
    return -1;
  }
  ff_stat_t st{};
  if (ff_stat(m->name, &st) < 0) return -1;
  const std::uint64_t real = st.size / kSource;
  std::uint32_t fine = 0;
  if (c.last_i[1] < real && c.last_i[1] > 0) {
    m->src_packets = c.last_i[1];
    fine = c.ep_fine - 1;
  } else if (c.last_i[0] < real && c.last_i[0] > 0 && c.ep_fine >= 2) {
    m->src_packets = c.last_i[0];
    fine = c.ep_fine - 2;
  }
  PoolBlock sec, stage, chunk;
  if (!sec.take(kSector) || !stage.take(kClpiStage) || !chunk.take(kClpiChunk)) {
    printk("fmt_avchd_recover: Cannot get HEAP");
    return -1;
  }
  if (fine == 0) {
    // The card holds less than the side file counts (it was pulled before
    // the newest pictures reached it): the cut goes further back, to the
    // newest I picture that did.
    printk("real file < virtual file");
    std::uint32_t spn = 0;
    fine = newest_entry_within(m, c, real, sec.bytes(), &spn);
    if (fine == 0) {
      printk("fmt_avchd_recover: no I picture of %s lies whole on the card", n8.text);
      return -1;
    }
    m->src_packets = spn;
  }
  const int coarse = coarse_kept(m, c, fine, sec.bytes());
  std::uint32_t last_ats = 0;
  const int cc = get_last_continuous_count(m, TS_PID_VIDEO, m->src_packets, &last_ats);
  std::uint32_t torn[kMaxTorn];
  const int n_torn = torn_audio(m, m->src_packets, torn);
  if (coarse <= 0 || fine == 0 || cc < 0 || n_torn < 0) {
    printk("fmt_avchd_recover: %s cannot be cut at packet %u", n8.text, static_cast<unsigned>(m->src_packets));
    return -1;
  }
  if (m->cor_name[0] == 0) {
    printk("fmt_avchd_recover: no clip information name for %s", n8.text);
    return -1;
  }
  char16_t fresh[64] = {};
  const int made = dmf_create_file(2, m->extension, fresh, 64, static_cast<std::uint32_t>(avchd_video_format_code(m)) << 16);
  printk("PRIMARY_STREAM filename:%s", n8.text);
  if (made == -1) {
    printk("fmt_avchd_recover creat fail");
    return -1;
  }

  // Every write that can fail comes before the divide, so a failure leaves
  // the card as it was: first the clip information (a new file, removed
  // again), then the end packets over the torn tail in place (its bytes
  // kept to be put back), and last the divide that drops the tail.
  const std::uint32_t cut_at = m->src_packets;
  const std::uint32_t kept = (cut_at + 1 + 31) / 32 * 32;  // the end of sequence, null packets to a unit
  m->src_packets = kept;
  m->fsize = kept * kSource;
  // The presentation ends a frame after the last picture kept.
  m->vdelta = m->scale * 1.0 * 90000.0 / m->rate;
  const auto D = static_cast<std::uint64_t>(static_cast<std::int64_t>((std::uint64_t{fine} * m->N + 1) * m->vdelta));
  m->outtime = static_cast<std::uint32_t>(m->intime + D / 2);
  m->vcfno = fine * m->N;
  // The clip information goes to a name of its own first: one already on
  // the card stays as it was until the clip is whole.
  char16_t info_name[64], new_info[64];
  mw_wcsncpy(info_name, m->cor_name, 64);
  info_name[63] = 0;
  if (!working_name(info_name, u'A', new_info)) {
    printk("fmt_avchd_recover: the clip information name of %s has no extension", n8.text);
    return -1;
  }
  auto drop_info = [&] { ff_remove(new_info); };
  {
    Temp t{};
    t.ep_coarse = static_cast<std::uint32_t>(coarse);
    t.ep_fine = fine;
    t.fine_at = c.fine_at;
    t.first_size = c.first_size;
    t.stage = stage.bytes();
    t.ep_blk = chunk.bytes();
    m->err = 0;
    mw_wcsncpy(m->cor_name, new_info, 64);
    avchd_clpi_write(&t, m);
    mw_wcsncpy(m->cor_name, info_name, 64);
  }
  if (m->err == 2) {
    drop_info();
    return -1;
  }

  // The packets the repair writes, the sound's first (all inside the clip),
  // and what they held; those past the clip's old end held nothing.
  const std::uint32_t count = kept - cut_at;
  std::uint32_t where[kMaxTorn + 32];
  for (int k = 0; k < n_torn; ++k) where[k] = torn[k];
  for (std::uint32_t k = 0; k < count; ++k) where[static_cast<std::uint32_t>(n_torn) + k] = cut_at + k;
  const std::uint32_t writes = static_cast<std::uint32_t>(n_torn) + count;
  const std::uint64_t old_size = st.size;
  PoolBlock saved;
  if (!saved.take((kMaxTorn + 32) * kSource)) {
    printk("fmt_avchd_recover: Cannot get HEAP");
    drop_info();
    return -1;
  }
  Stream s{m->p_sink.ops, m->p_sink.handle};
  if (s.ops->open(s.h, m->name, u"r+") < 0) {
    printk("fmt_avchd_recover: %s cannot be opened for writing", n8.text);
    drop_info();
    return -1;
  }
  s.open = true;
  std::uint32_t have = 0;
  for (; have < writes && std::uint64_t{where[have] + 1} * kSource <= old_size; ++have)
    if (read_exact(s, std::uint64_t{where[have]} * kSource, saved.bytes() + have * kSource, kSource) < 0) {
      printk("fmt_avchd_recover: %s does not read back", n8.text);
      drop_info();
      return -1;
    }
  bool failed = false;

  // The end of the video sequence, then null packets to a whole unit: the
  // slot the writer kept between packets.
  const std::uint32_t P = ts_packet_period(m, m->mux_rate, true);
  std::uint32_t ats = last_ats & 0x3fffffffu;
  std::uint8_t* o = chunk.bytes();
  auto put = [&](std::uint32_t at, const std::uint8_t* p, std::uint32_t n) {
    return s.ops->seek(s.h, static_cast<std::int64_t>(at), 0) >= 0 && s.ops->write(s.h, n, p) == static_cast<int>(n);
  };
  for (std::uint32_t k = 0; k < count && !failed; ++k) {
    ats = (ats + P) & 0x3fffffffu;
    fmtout::be32(o, ats);
    std::uint8_t* q = o + 4;
    if (k == 0) {
      q[0] = 0x47, q[1] = 0x10, q[2] = 0x11, q[3] = static_cast<std::uint8_t>(0x30 | ((cc + 1) & 0x0f));
      q[4] = 0xb2, q[5] = 0x00;
      std::memset(q + 6, 0xff, 177);
      q[183] = 0, q[184] = 0, q[185] = 0, q[186] = 1, q[187] = 0x0a;
    } else {
      q[0] = 0x47, q[1] = 0x1f, q[2] = 0xff, q[3] = 0x10;
      std::memset(q + 4, 0xff, 184);
    }
    failed = !put((cut_at + k) * kSource, o, kSource);
  }
  // A sound frame the cut left short becomes null packets in its place.
  for (int k = 0; k < n_torn && !failed; ++k) {
    static constexpr std::uint8_t kNullHead[4] = {0x47, 0x1f, 0xff, 0x10};
    std::memcpy(o, kNullHead, 4);
    std::memset(o + 4, 0xff, kPacket - 4);
    failed = !put(torn[k] * kSource + 4, o, kPacket);
  }
  if (!failed && s.ops->func != nullptr && s.ops->func(MW_STREAM_SYNC_ALL, 0) < 0) failed = true;
  s.open = false;
  if (s.ops->close(s.h) < 0) failed = true;
  // The packets as they were when the repair goes no further (what it
  // wrote past the clip's old end stays, null packets).
  auto undo = [&] {
    if (s.ops->open(s.h, m->name, u"r+") >= 0) {
      s.open = true;
      for (std::uint32_t k = 0; k < have; ++k) put(where[k] * kSource, saved.bytes() + k * kSource, kSource);
      if (s.ops->func != nullptr) s.ops->func(MW_STREAM_SYNC_ALL, 0);
    }
    drop_info();
    return -1;
  };
  if (failed) {
    printk("fmt_avchd_recover: the end of %s cannot be written", n8.text);
    return undo();
  }
  // The torn tail goes to a file of its own and then away.
  if (old_size > std::uint64_t{kept} * kSource) {
    if (ff_divide(m->name, kept * kSource, cut_name) != 0) {
      printk("divide error");
      return undo();
    }
    ff_remove(cut_name);
  }
  ff_stat_t was{};
  if ((ff_stat(info_name, &was) >= 0 && ff_remove(info_name) != 0) || ff_rename(new_info, info_name) != 0)
    printk("fmt_avchd_recover: the clip information of %s stays under its working name", n8.text);
  printk("fmt_avchd_recover: %s kept %u packets, %u entry points", n8.text, static_cast<unsigned>(m->src_packets),
         static_cast<unsigned>(fine));
  char16_t list[64] = {};
  mw_playlist_cmd(0xbd000037u, reinterpret_cast<VP_INT>(list), 64);
  const bool part = m->split_no > 1;
  AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), part ? 0 : 1, part ? 6 : 1, reinterpret_cast<VP_INT>(m), 0);
  return made;
}

namespace {

struct EditState {
  const mw_stream_ops* stream_ops;
  std::uint32_t index_id = 0xff;
};
EditState g_edit{};

}  // namespace

int ts::avchd_recover(const mw_editor_inst_t* ed) {
  char16_t name[64] = {};
  if (ed == nullptr || !fmtsnap::edit_movie_name(ed, name)) {
    printk("avchd_recover(): no clip");
    return -1;
  }
  PoolBlock rm, rc;
  if (!rm.take(sizeof(fmt_movie_t))) {
    printk("avchd_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  if (!rc.take(kSideHead)) {
    printk("avchd_recover(): Cannot get HEAP for r_tsmux_ctx");
    return -1;
  }
  const mw_index_ops* ops = nullptr;
  if (mw_index_cmd(0xb4000002u, static_cast<VP_INT>(g_edit.index_id), reinterpret_cast<VP_INT>(&ops)) < 0 ||
      ops == nullptr) {
    printk("avchd_recover(): no index store");
    return -1;
  }
  INDEX_CONTEXT* h = mw_index_ctx_get();
  STREAM_CONTEXT* clip = mw_stream_ctx_get();
  STREAM_CONTEXT* info = mw_stream_ctx_get();
  struct Handles {
    INDEX_CONTEXT* h;
    STREAM_CONTEXT *a, *b;
    ~Handles() {
      if (a) mw_stream_ctx_release(a);
      if (b) mw_stream_ctx_release(b);
      if (h) mw_index_ctx_release(h);
    }
  } handles{h, clip, info};
  if (h == nullptr || clip == nullptr || info == nullptr || g_edit.stream_ops == nullptr) {
    printk("avchd_recover(): no index store or stream handle");
    return -1;
  }
  // The recording's own side file: by the database's name for it, else
  // by the clip's.
  char16_t side[64] = {};
  if (dmf_get_tmp_file(side, 64, name) < 0 || side[0] == 0) mw_wcsncpy(side, name, 64);
  ops->open(h, side, -1);
  std::uint8_t* head = rc.bytes();
  auto* m = new (rm.p) fmt_movie_t{};
  if (h->priv == nullptr || ops->read(h, 0, kSideHead, head) < 0) {
    printk("avchd_recover(): no saved recording in the side file");
    if (h->priv) ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(h), 0);
    return -1;
  }
  fmtsnap::SnapReader rs{head};
  fmtsnap::movie_fields(rs, m);
  std::uint32_t first_vdts = 0, period = 0;
  side_movie_fields(rs, m, first_vdts, period);
  SideInst c{};
  fmtsnap::SnapReader ri{head + kSideInstAt};
  side_inst_fields(ri, &c);
  m->name[63] = 0;
  m->cor_name[63] = 0;
  m->idx_ops = ops;
  m->idx_handle = h;
  auto keep_side = [&] {
    if (h->priv) ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(h), 0);
  };
  if (mw_wcsicmp(m->name, name) != 0) {
    char a[65], b[65];
    mw_wcs_to_str(m->name, a);
    mw_wcs_to_str(name, b);
    printk("avchd_recover(): the side file is of %s, not %s", a, b);
    keep_side();
    return -1;
  }
  ff_stat_t st{};
  if (ff_stat(m->name, &st) < 0) {
    char n8[65];
    mw_wcs_to_str(m->name, n8);
    printk("File %s doesn't exist! Skipping..", n8);
    keep_side();
    return -1;
  }
  m->p_sink = {g_edit.stream_ops, clip};
  m->p_idx = {g_edit.stream_ops, info};
  const int r = fmt_avchd_recover(c, m);
  if (r < 0) {
    keep_side();
    return -1;
  }
  ops->close(h);
  return 0;
}

namespace {

int nop() { return 0; }
int nop_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int nop_open(ctx_format_t*) { return 0; }

int avchdedit_process(ctx_format_t*, std::uint32_t code, VP_INT rec, VP_INT) {
  auto* ed = reinterpret_cast<mw_editor_inst_t*>(rec);
  if (code == 0x12 || code == 0x13 || code == 0x14 || code == 0x17) return 0;
  if (code == 0x11 || code == 0x16) {
    printk("avchdedit: not built");
    return -1;
  }
  if (code != kCodeRecover) {
    printk("fmt_isoedit_process: unknown function");
    return 0;
  }
  if (ed == nullptr) return -1;
  g_edit.index_id = ed->index_id;
  g_edit.stream_ops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, ed->word1, reinterpret_cast<VP_INT>(&g_edit.stream_ops));
  struct PutBack {
    ~PutBack() { mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0); }
  } put_back;
  if (g_edit.stream_ops == nullptr) return -1;
  int r = -1;
  {
    // The card's speed watch would take the repair's short writes for a
    // slow card.
    const mw_stream_ops* s = g_edit.stream_ops;
    std::uintptr_t on = 0;
    const bool was_on = s->get_param != nullptr && s->get_param(nullptr, MW_STREAM_SPEED_ENABLE, &on) >= 0 && on != 0;
    if (was_on) s->set_param(nullptr, MW_STREAM_SPEED_ENABLE, 0);
    r = avchd_recover(ed);
    if (was_on) s->set_param(nullptr, MW_STREAM_SPEED_ENABLE, 1);
  }
  if (r != 0) return r;
  if (fmtsnap::sync_active_slot("vlta_editor_avchd_task") != 0) return -1;
  char16_t name[64] = {};
  if (!fmtsnap::edit_movie_name(ed, name)) return -1;
  const int d = dmf_add_obj(2, name);
  if (d == -1) printk("vlta_editor_avchd_task(): dmf_add_obj failed");
  return d;
}

int avchdedit_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_PROBE_EXTENSION: {
      const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
      if (ext == nullptr) return -1;
      return mw_wcsicmp(ext, u"M2TS") == 0 || mw_wcsicmp(ext, u"MTS") == 0 ? 0 : -1;
    }
    case MW_FMT_GET_KIND: return 4;
    default:
      printk("fmt_avchd_file_edit_func() no such command 0x%x", static_cast<unsigned>(sub));
      return -1;
  }
}

}  // namespace

const mw_format_ops fmt_avchd_file_edit = {nop, nop_set, nop_set, nop_open, nop_open, avchdedit_process,
                                           avchdedit_func};
