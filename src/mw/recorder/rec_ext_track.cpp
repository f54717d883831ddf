// Extra data tracks of a recording: each enabled track has an EXT task that
// writes its records (such as the latest GPS sentence) into an IAV object of
// its own, which the movie context muxes beside the pictures.
#include "dsp/iavobj.h"
#include "mw/registry.h"
#include "rec_av_extras.h"
#include "sys/printk.h"

namespace {

// EXT commands; the task index goes in the third word.
int ext(std::uint32_t cmd, const rec_ext_track_t& t, VP_INT value = 0) {
  return mw_ext_cmd(cmd, value, static_cast<VP_INT>(t.task));
}

template <typename F>
void each_running(rec_av_ctx_t& c, F f) {
  for (rec_ext_track_t& t : c.ext)
    if (t.has_task) f(t);
}

}  // namespace

void rec_ext_setup(rec_av_ctx_t& c, rec_ext_track_cfg_t* out) {
  for (int i = 0; i < REC_EXT_TRACKS; ++i) out[i] = rec_ext_track_cfg_t{};
  for (int i = 0; i < REC_EXT_TRACKS; ++i) {
    rec_ext_track_t& t = c.ext[i];
    if (!t.enabled || !t.registered) continue;
    const int task = mw_ext_cmd(0xc1000011u, 0, 0);
    if (task < 0) {
      printk("ext track task creat fail");
      return;
    }
    t.task = static_cast<std::uint8_t>(task);
    t.obj = iavobj_create(t.bits ? t.bits : REC_EXT_BITS, t.descs ? t.descs : REC_EXT_DESCS);
    if (t.obj <= 0) {
      printk("ext track task creat iav_id fail");
      ext(0xc1000012u, t);
      t.obj = 0;
      return;
    }
    t.has_task = 1;
    ext(0xc1000006u, t, static_cast<VP_INT>(t.period_ms));
    // The records' time wraps where the loop recording starts a new clip.
    ext(0xc1000017u, t, static_cast<VP_INT>(c.enc.movie.split_time));
    ext(0xc100000eu, t, t.data);
    ext(0xc1000009u, t);
    ext(0xc1000002u, t);
    ext(0xc100000du, t, static_cast<VP_INT>(t.obj));
    out[i] = rec_ext_track_cfg_t{1, t.registered, static_cast<std::uint32_t>(t.obj), t.period_ms};
  }
}

void rec_ext_start(rec_av_ctx_t& c, bool run) {
  each_running(c, [run](rec_ext_track_t& t) {
    ext(0xc1000008u, t);
    if (run) ext(0xc100000au, t);
  });
}

void rec_ext_pause(rec_av_ctx_t& c) {
  each_running(c, [](rec_ext_track_t& t) { ext(0xc100000bu, t); });
}

void rec_ext_resume(rec_av_ctx_t& c) {
  each_running(c, [](rec_ext_track_t& t) {
    ext(0xc1000008u, t);
    ext(0xc100000au, t);
    ext(0xc1000016u, t);
  });
}

void rec_ext_stop(rec_av_ctx_t& c, bool delete_objects) {
  each_running(c, [delete_objects](rec_ext_track_t& t) {
    ext(0xc100000cu, t);
    ext(0xc1000012u, t);
    if (delete_objects) iavobj_delete(t.obj);
    t.obj = 0;
    t.has_task = 0;
  });
}
