// The middleware start: registers every implementation in a fixed order and
// keeps the ids that the AMP wrappers, recorder and players rely on.
#include <cstring>

#include "mw/amp.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/dpof.h"
#include "mw/editor.h"
#include "mw/ext.h"
#include "mw/impl_tables.h"
#include "mw/monitor.h"
#include "mw/player.h"
#include "mw/registry.h"
#include "mw/resource.h"

namespace {

// The AVCHD DMF id word (DCF keeps its own two); each starts as "no id".
std::int32_t g_dmf_avchd = 0xff;
std::int32_t g_pipe_ids[4];

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

int reg_monitor(const mw_monitor_ops* ops, std::int32_t* id) {
  mw_monitor_cmd(0xb1000001u, w(ops), w(id));
  mw_monitor_cmd(0xb1000004u, *id, 0);
  return *id;
}

void reg_stream(const mw_stream_ops* ops, std::int32_t* id) { mw_stream_cmd(MW_STREAM_REGISTER, w(ops), w(id)); }

void reg_format(const mw_format_ops* ops, std::int32_t* id) { mw_format_cmd(0xb3000001u, w(ops), w(id)); }

struct IavBuf {
  std::int32_t first;
  std::uint8_t bytes[4];
  std::uint32_t size;
};

void setup_player(const char* what, std::int32_t pipe, std::int32_t* player, const IavBuf& buf,
                  std::initializer_list<std::int32_t> demuxers) {
  *player = mw_player_cmd(0xc0000001u, pipe, w(player));
  IavBuf copy = buf;
  if (mw_player_cmd(0xc000021cu, *player, w(&copy)) < 0)
    printk("Set iavbuf param to %s player fail. Use default settings", what);
  for (std::int32_t fid : demuxers) mw_player_cmd(0xc0000219u, *player, fid);
}

}  // namespace

int amp_init(void) {
  amp_ids_t& ids = amp_ids;
  g_dmf_avchd = dmf_dcf_id = dmf_dcf_id2 = 0xff;
  // 1-2: an empty registry and the middleware event flag.
  mw_registry = mw_registry_t{};
  T_CFLG cf{TA_WMUL, 0};
  mw_registry.event_flag = static_cast<std::int16_t>(acre_flg(&cf));
  // 3-7: UTF-16 paths for every task, variant latch, interrupt flags, the
  // asynchronous operations and the application message callback.
  ff_set_all_task_modes(1);
  mw_sys_variant_init();
  mw_sys_flags_init();
  mw_async_op_start();
  AMP_system_cmd(0xb0000092u, w(reinterpret_cast<const void*>(&hmi_send_msg)), 0);
  amp_free_space_latch_init();
  // 8-12: format cache and the one-slot kinds.
  mw_format_cmd(0xb3000103u, 0, 0);
  mw_resource_cmd(0xb8000001u, w(&mw_resource_impl), 0);
  mw_display_cmd(0xb7000001u, w(&mw_display_d1), 0);
  mw_graphics_cmd(0xb5000001u, w(&mw_graphics_gobj), 0);
  // The sensor driver's menu texts go to the graphics string tables.
  extdev_set_string_updater(AMP_gobj_update_string);
  mw_simgmgr_cmd(0xb6000801u, w(&VLTA_SENSOR_IMG), 0);
  // 13: monitors, each enabled right after its registration.
  reg_monitor(&mw_mon_avsync, &amp_mon_ids.avsync);
  reg_monitor(&mw_mon_storage, &amp_mon_ids.storage);
  reg_monitor(&mw_mon_pcbr, &amp_mon_ids.pcbr);
  reg_monitor(&mw_mon_vout, &amp_mon_ids.vout);
  reg_monitor(&mw_mon_vout2, &amp_mon_ids.vout2);
  reg_monitor(&mw_mon_vdsp, &amp_mon_ids.vdsp);
  // 14: streams; the asynchronous kind gets its settings at once.
  reg_stream(&STREAM_FIO, &ids.stream_fio);
  reg_stream(&STREAM_MIO, &ids.stream_mio);
  reg_stream(&STREAM_AIO, &ids.stream_aio);
  const mw_stream_ops* aio = nullptr;
  if (mw_stream_cmd(MW_STREAM_GET_OPS, ids.stream_aio, w(&aio)) == 0 && aio != nullptr) {
    aio->set_param(nullptr, MW_STREAM_SPEED_PERIOD, 2000);
    aio->func(MW_STREAM_WAIT_FREE, 0);
    aio->func(MW_STREAM_SET_BUF_SIZE, 0x200000);
    aio->func(MW_STREAM_SET_BANK_NUM, 4);
  }
  reg_stream(&STREAM_EXTERNAL, &ids.stream_ext);
  reg_stream(&STREAM_PCCAM, &ids.stream_pccam);
  reg_stream(&STREAM_BIO, &ids.stream_bio);
  reg_stream(&STREAM_USBIO, &ids.stream_usbio);
  reg_stream(&STREAM_USBMJPEG, &ids.stream_usbmjpeg);
  // 15: formats, then the edit formats with their tables.
  reg_format(&fmt_dummymux, &ids.dummymux);
  reg_format(&fmt_avchdmux, &ids.avchdmux);
  reg_format(&fmt_avchdthmmux, &ids.avchdthmmux);
  reg_format(&fmt_tsmux, &ids.tsmux);
  reg_format(&fmt_rttsmux, &ids.rttsmux);
  reg_format(&fmt_usbmux, &ids.usbmux);
  reg_format(&fmt_msmp4mux, &ids.msmp4mux);
  reg_format(&fmt_mp4mux, &ids.mp4mux);
  reg_format(&fmt_movmux, &ids.movmux);
  reg_format(&fmt_3gpmux, &ids._3gpmux);
  reg_format(&fmt_custommux, &ids.custommux);
  reg_format(&fmt_exifmux, &ids.exifmux);
  reg_format(&fmt_dngmux, &ids.dngmux);
  reg_format(&fmt_wavmux, &ids.wavmux);
  reg_format(&fmt_avimux, &ids.avimux);
  reg_format(&fmt_isodemux, &ids.isodemux);
  reg_format(&fmt_avchddemux, &ids.avchddemux);
  reg_format(&fmt_avchdthmdemux, &ids.avchdthmdemux);
  reg_format(&fmt_tsdemux, &ids.tsdemux);
  reg_format(&fmt_exifdemux, &ids.exifdemux);
  reg_format(&fmt_ac3demux, &ids.ac3demux);
  reg_format(&fmt_aacdemux, &ids.aacdemux);
  reg_format(&fmt_mp3demux, &ids.mp3demux);
  reg_format(&fmt_wavdemux, &ids.wavdemux);
  reg_format(&fmt_avidemux, &ids.avidemux);
  const mw_format_ops* edits[5] = {&fmt_isoedit, &fmt_avchd_file_edit, &fmt_tsmarkedit, &fmt_exifedit, &fmt_aviedit};
  for (int i = 0; i < 5; ++i) {
    reg_format(edits[i], &ids.edit_fmt[i]);
    mw_format_cmd(0xb3000002u, ids.edit_fmt[i], w(&ids.edit_ops[i]));
  }
  // 16: DMF implementations (DCF twice, with two id words).
  mw_dmf_cmd(0xbc000001u, w(&dmf_avchd_ops), w(&g_dmf_avchd));
  mw_dmf_cmd(0xbc000001u, w(&dmf_dcf_ops), w(&dmf_dcf_id));
  mw_dmf_cmd(0xbc000001u, w(&dmf_dcf_ops2), w(&dmf_dcf_id2));
  // 17: the editor and its five instances; the AVCHD editor id replaces the
  // AVCHD edit-format id.
  mw_editor_cmd(0xbb000001u, w(&vlta_editor), 0);
  ids.editor_iso = mw_editor_cmd(0xbb000002u, w(ids.edit_ops[0]), 0);
  ids.edit_fmt[1] = mw_editor_cmd(0xbb000002u, w(ids.edit_ops[1]), 0);
  ids.editor_tsmark = mw_editor_cmd(0xbb000002u, w(ids.edit_ops[2]), 1);
  ids.editor_exif = mw_editor_cmd(0xbb000002u, w(ids.edit_ops[3]), 0);
  ids.editor_avi = mw_editor_cmd(0xbb000002u, w(ids.edit_ops[4]), 0);
  // 18: recorder core, kinds and recorders.
  if (mw_recorder_cmd(0xba000001u, w(&rec_core_ops), 0) != -1) {
    struct {
      const mw_recorder_ops* ops;
      std::int32_t* kind;
      std::int32_t* rec;
    } kinds[] = {{&rec_av_ops, &ids.kind_av, &ids.rec_av},
                 {&rec_sound_ops, &ids.kind_sound, &ids.rec_sound},
                 {&rec_photo_ops, &ids.kind_photo, &ids.rec_photo},
                 {&rec_pccam_ops, &ids.kind_pccam, &ids.rec_pccam},
                 {&rec_pbcap_ops, &ids.kind_pbcap, &ids.rec_pbcap}};
    for (auto& k : kinds) {
      mw_recorder_cmd(0xba000002u, w(k.ops), w(k.kind));
      mw_recorder_cmd(0xba000003u, *k.kind, w(k.rec));
    }
    amp_mon_ids.cur_recorder = ids.rec_av;
    const std::int32_t mons[6] = {amp_mon_ids.vdsp,    amp_mon_ids.spare, amp_mon_ids.avsync,
                                  amp_mon_ids.storage, amp_mon_ids.pcbr,  amp_mon_ids.spare2};
    for (std::uint32_t k = 0; k < 6; ++k) mw_recorder_cmd(0xba002070u + k, 0, mons[k]);
  }
  // 19: external data tracks.
  mw_ext_cmd(0xc1000001u, w(&vlta_ext), 0);
  // 20-21: player core, pipe types and the four players.
  mw_player_cmd(0xc0000000u, w(&plyr_core_ops), 0);
  const plyr_pipe_ops* pipes[4] = {&plyr_video_pipe, &plyr_photo_pipe, &plyr_sound_pipe, &plyr_thumb_pipe};
  for (int i = 0; i < 4; ++i) mw_player_cmd(0xc0000006u, w(pipes[i]), w(&g_pipe_ids[i]));
  setup_player("video", g_pipe_ids[0], &ids.player_video, IavBuf{-1, {1, 1, 1, 1}, 0},
               {ids.isodemux, ids.tsdemux, ids.avchddemux, ids.avidemux});
  setup_player("photo", g_pipe_ids[1], &ids.player_photo, IavBuf{-1, {1, 0, 0, 0}, 0x80000},
               {ids.exifdemux, ids.avchdthmdemux});
  setup_player("sound", g_pipe_ids[2], &ids.player_sound, IavBuf{-1, {0, 0, 0, 0}, 0},
               {ids.aacdemux, ids.ac3demux, ids.mp3demux, ids.wavdemux});
  setup_player("thumb", g_pipe_ids[3], &ids.player_thumb, IavBuf{-1, {1, 0, 0, 0}, 0x80000},
               {ids.tsdemux, ids.isodemux, ids.avchddemux, ids.avchdthmdemux, ids.avidemux, ids.exifdemux});
  // 22: print order.
  mw_dpof_cmd(0xbe000001u, w(&vlta_dpof), 0);
  return 0;
}
