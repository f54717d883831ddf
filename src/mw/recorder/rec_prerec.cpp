// The pre-record's commands: the time it holds and whether one fits the
// card.
#include "mux_priv.h"
#include "mw/util.h"
#include "rec_av_extras.h"
#include "sys/printk.h"

std::uint32_t rec_prerecorded_ms(const rec_av_ctx_t& c) {
  // Counted once the pre-record holds an I picture at its head.
  if (!c.prerecording || (c.prerec_stage != 0x11 && (c.mux.prerec_found & 0x01) == 0)) return 0;
  const rec_movie_cfg_t& m = c.enc.movie;
  if (m.scale == 0 || c.enc.vobj <= 0) return 0;
  const std::uint32_t frames = mmgr_prerec_video_frames(static_cast<std::uint32_t>(c.enc.vobj), 0);
  const auto ms = static_cast<std::uint32_t>(std::uint64_t{frames} * 1000 / (m.rate / m.scale + 1));
  const std::uint32_t cap = c.prerecord_ms;
  if (cap == 0) return ms;
  if (ms < cap) {
    printk("The prerecorded time %u is not more than %u", ms, cap);
    return ms;
  }
  return cap;
}

int rec_prerecord_space_check(const rec_av_ctx_t& c) {
  const std::uint32_t second = c.enc.venc.average_bitrate / 8;
  const std::uint32_t need_kb = c.enc.vthres > second ? (c.enc.vthres - second) / 1024 : 0;
  const int free_kb = mw_get_root_free_space();
  if (free_kb < 0 || need_kb >= static_cast<std::uint32_t>(free_kb)) {
    printk(" MW_REC_PRECORD not premit ");
    return -1;
  }
  return 0;
}
