// The photo recorder kind: the still camera's instance, its configuration
// commands, the preview it keeps running, the capture of a picture (the DSP
// encodes it into the kind's JPEG object and the kind's picture context
// writes it), the still-capture messages of its state handler and the
// burst kinds' own steps: the raw and YUV pictures handed to the
// registered post-processing, then coded as a second JPEG.
#include <cstring>
#include <new>

#include "dsp/cmd_params.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/rec_config.h"
#include "mw/rec_mux.h"
#include "mw/rec_photo.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "rec_still.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/mqueue.h"
#include "sys/printk.h"

namespace {

constexpr TMO kFlagWaitMs = 10000;
// Waits the firmware once made without limit: a capture that never
// finishes must not hang the recorder's tasks.
constexpr TMO kBoundedWaitMs = 10000;
// A picture written to a slow but healthy card (a worn card keeps each write
// command busy for seconds): coding the next one over it would lose it, and
// giving up early loses the next one instead. Still bounded for a dead card.
constexpr TMO kPictureWrittenWaitMs = 60000;
constexpr std::uint32_t kBitsStep = 0x2000, kBitsMax = 0x2000000, kBitsCapped = 0x1ffe000;
constexpr std::uint32_t kDescSize = 4096;
constexpr std::uint32_t kResPreview = 0xb8008005u, kResCamera = 0xb8008000u, kResStill = 0xb8008008u;
constexpr std::uint32_t kRecFlagInterval = 0x2000000u;
// Instance bits a capture start clears: still pipeline ready, capture
// started, the three pictures taken.
constexpr std::uint32_t kCaptureBits = 0x1008u | PHOTO_RAW_TAKEN | PHOTO_YUV_TAKEN | PHOTO_JPEG_TAKEN;
// The DSP's completion, raw and YUV messages come with the memory-runout
// notification; the pictures (main and thumbnail) with the frame one.
constexpr std::uint32_t kRunoutType = 1, kRunoutBytes = 0x1000000u, kFramesPerPicture = 2;
constexpr std::uint16_t kThumbW = 160, kThumbH = 120;
constexpr std::uint32_t kRecFlagMuxIdle = 0x10000u, kRecFlagRawDone = 0x4000000u, kRecFlagRawEnd = 0x8000000u;
constexpr int kQuality = 95;
constexpr const char* kName = "rec_photo";

struct Inst {
  std::uint8_t used = 0;
  std::uint8_t pipe = 0;
  std::uint8_t index = 0;
  std::int16_t flag = 0;
  std::uint8_t state = 0;
  std::uint8_t jpeg_setup = 0;
  mux_ctx_pool_t* pool = nullptr;
  std::uint8_t quant[128] = {};
  std::int32_t jpeg_obj = 0;
  std::uint32_t bits_size = 0, threshold = 0, desc_size = kDescSize;
  std::uint32_t still_size[2] = {};  // 0xba002061's two sizes: the main picture's, and the second word kept as given
  std::uint32_t screen_size = 0;      // 0xba002027 / 0xba002006: width << 16 | height
  std::uint32_t main_format = 0, main_stream = 0;
  char16_t main_ext[5] = {u'J', u'P', u'G', 0, 0};
  std::uint32_t second_format = 0, second_stream = 0;
  char16_t second_ext[5] = {u'J', u'P', u'G', 0, 0};
  std::uint8_t opt_code[2] = {1, 1};
  std::uint32_t saved_raw[3] = {};  // capture count, capture mode, main format
  std::uint8_t capture_mode = 1;
  // The running capture's mode: the capture start puts the command's back
  // to 1, the capture and its steps go on with this one.
  std::uint8_t run_mode = 1;
  std::int32_t raw_obj = 0;  // the raw object of a processed raw capture
  std::uint8_t option = 0;
  std::uint8_t capture_cfg_mode = 0;
  std::uint8_t pp_mode[4] = {};
  const void* pp_func[4] = {};
  std::uint8_t pp_any = 0;
  std::uint8_t burst_kind = 0;
  std::uint8_t capture_running = 0;
  std::uint8_t skip[3] = {};  // raw captured, YUV ready, capture finished
  std::uint32_t pictures_left = 0;
  std::uint32_t capture_count = 1;
  std::int32_t monitors[5] = {-1, -1, -1, -1, -1};  // 0xba002070, 71, 72, 66, 75
  std::uint8_t gblend = 0;
  std::uint32_t burst_interval_ms = 0;
  std::uint8_t thumb_cb_on = 0;
  std::uint8_t quality = kQuality;
  VP_INT thumb_cb = 0;             // rec_photo_quality_fn, 0: none
  std::uint16_t thumb_cb_arg = 0;  // 0xba002043
  std::uint8_t auto_return = 0;
  // Configuration values the commands store and the capture reads.
  std::uint32_t jpeg_cfg_word = 0;             // 0xba002046
  std::uint8_t disp_cfg[3] = {};               // 0xba002013, 0xba002033, 0xba00202d
  std::uint8_t vin_mode = 0;                   // 0xba00200a: the record's kind
  std::uint16_t photo_size[2] = {};            // 0xba00200a kind 2: the user's photo size
  std::uint8_t jpeg_bytes[2] = {};             // 0xba002035, 0xba002036
  std::uint8_t options[3] = {};                // 0xba002045, 0xba00204b, 0xba00205d
  std::uint32_t enc_setup[2] = {};             // 0xba00200b, 0xba00205b
  std::uint32_t capture_cmd = 0;               // 0xba00202f
  stamp_area_t blend[2][2] = {};               // modes 4 and 5, two areas each
  std::uint8_t blend_count[2] = {};
  std::uint32_t capture_kind = 0;
  std::uint32_t capture_start_ms = 0;
  std::uint32_t captures = 0;
  std::uint8_t second_pending = 0;  // second pictures asked of the DSP this capture
  // A single capture's step that did not start its encode sends none of its
  // messages: the one the capture would have acted on is then due at once.
  std::uint8_t yuv_due = 0;
  // The capture took the mux side's idle flag with no context of its own to
  // give it back: its end does, when no second picture took it over.
  std::uint8_t idle_held = 0;
  std::uint8_t finish_due = 0;
  // What the picture contexts read of the kind: its pool and pipeline.
  rec_mux_av_t words{};
};

struct Kind {
  std::int16_t mutex = 0;
  std::uint8_t initialised = 0;
  Inst* inst = nullptr;
};
Kind g;

Inst* inst_of(int i) { return g.inst && i == 0 && g.inst[0].used ? &g.inst[0] : nullptr; }
Inst* any_inst(int i) { return g.inst && i == 0 ? &g.inst[0] : nullptr; }


int photo_wait_flags(int i, std::uint32_t bits) {
  Inst* c = any_inst(i);
  if (c == nullptr || c->flag <= 0) return -1;
  const ER e = rec_inst_wait(c->flag, bits, kFlagWaitMs);
  if (e != E_OK) printk("STM wait flag %x failed ErrorCode: %d", bits, e);
  return e == E_OK ? 0 : -1;
}
int photo_set_flags(int i, std::uint32_t bits) {
  Inst* c = any_inst(i);
  if (c == nullptr || c->flag <= 0) return -1;
  return set_flg(c->flag, bits) == E_OK ? 0 : -1;
}

void send_app(std::uint32_t word) { mw_send_msg(word); }

// ---------------------------------------------------------------- kind

int photo_init() {
  if (rec_init_once(g.initialised != 0, &g.mutex) < 0) return -1;
  std::int16_t flag = 0;
  void* p = rec_kind_alloc(sizeof(Inst), REC_INST_IDLE | PHOTO_LOCK_JPEG | PHOTO_LOCK_COUNT, &flag,
                           "mw_photo_init: allocate context fail", "mw_photo_recorder_init: allocate context fail");
  if (p == nullptr) return -1;
  g.inst = new (p) Inst{};
  Inst& c = g.inst[0];
  c.flag = flag;
  mw_jpeg_quality_tables(c.quant, kQuality);
  c.pool = mux_pool_create_av();
  if (c.pool == nullptr) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  c.words.pool = c.pool;
  g.initialised = 1;
  return 0;
}

int photo_create(int pipe) {
  const int r = rec_kind_create(g.inst, g.mutex, pipe, "VLTA photo_recorder has too many instances");
  if (r == 0) g.inst[0].words.stm_target = static_cast<std::uint8_t>(pipe);
  return r;
}

// The settings, the tables and the pool stay with the kind.
int photo_release(int instance) {
  return rec_kind_release(g.inst, g.mutex, instance, "VLTA photo private_context of recorder has NULL", [](Inst&) {});
}

int photo_set(int, std::uint32_t, std::uint32_t) { return -1; }
int photo_get(int, std::uint32_t, std::uint32_t*) { return -1; }

int photo_mux(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  return recmux_photo_func(code, param, slot);
}

// ---------------------------------------------------------------- preview

int resource(std::uint32_t cmd, std::uint32_t id, TMO wait) {
  return mw_resource_cmd(cmd, static_cast<VP_INT>(id), wait);
}

void monitors(const Inst& c, std::uint32_t cmd) {
  for (int k : {0, 1})
    if (c.monitors[k] >= 0) mw_monitor_cmd(cmd, c.monitors[k], 0);
}

// The image pipeline to a mode, confirmed by an instance bit (a source that
// is not the sensor confirms by itself).
int image_pipeline(int instance, std::uint32_t mode, std::uint32_t bits, std::uint32_t ack) {
  if (rec_core()->img_selector == 1) {
    printk(" source is not sensor ");
    photo_set_flags(instance, ack);
  } else {
    mw_simgmgr_cmd(0xb6000850u, static_cast<VP_INT>(mode), static_cast<VP_INT>(bits));
  }
  return photo_wait_flags(instance, ack);
}

// The JPEG bitstream and its IAV object for the captures of this preview.
int size_jpeg(Inst& c) {
  // Sized from the IAV memory the object is made in (the firmware heap's
  // block says nothing of it).
  c.bits_size = rec_photo_jpeg_bits(iav_mpl_ref());
  const std::uint32_t reserve = rec_core()->min_space_kb << 10;
  c.threshold = c.bits_size > reserve ? c.bits_size - reserve : 0;
  c.desc_size = kDescSize;
  if (c.jpeg_obj > 0) iavobj_delete(c.jpeg_obj);
  c.jpeg_obj = iavobj_create(c.bits_size, c.desc_size);
  if (c.jpeg_obj <= 0) {
    printk("mw_photo: no IAV object for %x bytes of JPEG", c.bits_size);
    c.jpeg_obj = 0;
    return -1;
  }
  c.jpeg_setup = 0;
  return 0;
}

int preview_setup(Inst& c, int instance) {
  const bool encode_mode = iav_get_dsp_op_mode() == ENCODE_MODE;
  if (!encode_mode) dsp_set_default_cmd_mode(1);
  if (rec_core()->sys_info != nullptr) set_system_info(rec_core()->sys_info);
  if (!encode_mode) dsp_set_default_cmd_mode(0);
  resource(0xb8000005u, kResCamera, -1);
  resource(0xb8000007u, 0, 0);
  resource(0xb8000006u, kResCamera, 0);
  mw_monitor_cmd(0xb1000008u, c.monitors[4], 0);
  AMP_system_cmd(0xb0000021u, 0, 0);
  if (image_pipeline(instance, 1, 0, PHOTO_ACK_PREVIEW) < 0) return -1;
  AMP_img_unpack_bad_pixel_map(1);
  monitors(c, 0xb1000006u);
  return size_jpeg(c);
}

int idle_to_preview(Inst& c, int instance) {
  if (resource(0xb8000005u, kResPreview, kFlagWaitMs) < 0) {
    printk("REC_state: Can't get resource to preview");
    return -1;
  }
  return preview_setup(c, instance);
}

int preview_to_idle(Inst& c, int instance) {
  if (recorder_wait_flags(kRecFlagMuxIdle, kBoundedWaitMs) < 0) {
    printk("REC_state: a picture is still being written");
    return -1;
  }
  recorder_set_flags(kRecFlagMuxIdle);
  if (c.jpeg_obj > 0) iavobj_delete(c.jpeg_obj);
  c.jpeg_obj = 0;
  monitors(c, 0xb1000007u);
  aenc_close();
  rec_cfg_sd_encoding_off();
  // The manager answers a stop with its idle bit, not the preview's.
  image_pipeline(instance, 0, 0, PHOTO_ACK_IDLE);
  resource(0xb8000006u, kResPreview, 0);
  return 0;
}

void prime_skips(Inst& c);
void finish_acts(Inst& c, int instance);
void yuv_step_due(Inst& c, int instance);

// ---------------------------------------------------------------- capture

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::uint32_t>(t.ltime);
}

// The main picture's size: the still-encode set-up's, else the photo size
// of the encoder configuration, else the sensor's still window.
void picture_size(const Inst& c, std::uint16_t* w, std::uint16_t* h) {
  auto want_w = static_cast<std::uint16_t>(c.still_size[0] >> 16), want_h = static_cast<std::uint16_t>(c.still_size[0]);
  if (want_w == 0 || want_h == 0) want_w = c.photo_size[0], want_h = c.photo_size[1];
  rec_still_picture_size(want_w, want_h, w, h);
}

void arm_pictures(const Inst& c) {
  snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(MMGR_MSG_CAPTURE), 0, static_cast<VP_INT>(c.pipe));
}

// A picture context of the kind's pool for the coming pictures, armed
// unless the caller arms it once the DSP took the work.
int request_pictures(Inst& c, int instance, const char16_t (&ext)[5], std::uint32_t format, std::uint32_t stream,
                     std::uint32_t pictures, bool arm = true) {
  mux_image_req_t req{};
  req.object = static_cast<std::uint32_t>(c.jpeg_obj);
  picture_size(c, &req.width, &req.height);
  req.thm_width = kThumbW;
  req.thm_height = kThumbH;
  req.instance = static_cast<std::uint8_t>(instance);
  req.format_id = static_cast<std::uint16_t>(format);
  req.stream_type = static_cast<std::uint8_t>(stream);
  req.mode = MUX_IMG_NORMAL;
  req.pictures = static_cast<std::uint8_t>(pictures);
  std::memcpy(req.extension, ext, sizeof req.extension);
  if (mmgr_init_pure_photo(&req, instance, &c.words, photo_set_flags) < 0) return -1;
  if (arm) arm_pictures(c);
  return 0;
}

bool single_capture(const Inst& c) { return c.capture_count == 1; }
bool raw_kind(const Inst& c) { return c.burst_kind == 1 || c.burst_kind == 3 || c.burst_kind == 4; }
bool yuv_kind(const Inst& c) { return c.burst_kind >= 2 && c.burst_kind <= 4; }

// Processed raw captures (modes 0xa0 and 0xa1): a single capture of a raw
// burst kind collects the capture's raw pictures from the raw object.
bool collects_raw(const Inst& c) {
  return (c.run_mode == 0xa0 || c.run_mode == 0xa1) && single_capture(c) && raw_kind(c);
}
// The raw frames such a capture asks the sensor for: 0xa0 takes as many as
// its mode setting says (0xba002045; the application's set-up gives 2),
// 0xa1 one; never more than the raw-buffer record holds.
std::uint32_t raw_frames(const Inst& c) {
  std::uint32_t n = c.run_mode == 0xa0 ? c.options[0] : 1;
  if (n == 0) n = 1;
  return n > REC_PHOTO_RAW_BUFFERS ? REC_PHOTO_RAW_BUFFERS : n;
}

// The raw object of a processed raw capture: descriptors only (the raw
// pictures stay in the DSP's memory), registered for the raw encode so
// that each raw picture of the capture is put into it. Without one the
// capture codes the one raw picture the DSP reports.
constexpr std::uint32_t kRawDescBytes = 16 * 16;
void open_raw_object(Inst& c) {
  c.raw_obj = iavobj_create(0, kRawDescBytes);
  if (c.raw_obj > 0 && setup_raw_encode(c.raw_obj) == 0) return;
  printk("mw_photo: no raw object, one raw picture is coded");
  if (c.raw_obj > 0) iavobj_delete(c.raw_obj);
  c.raw_obj = 0;
}
void close_raw_object(Inst& c) {
  if (c.raw_obj > 0) iavobj_delete(c.raw_obj);
  c.raw_obj = 0;
}

// The DSP's still capture: from the sensor at the picture size, the main
// picture and a 160 x 120 thumbnail into the JPEG object (one per frame).
int start_dsp_capture(const Inst& c) {
  std::uint16_t w = 0, h = 0;
  picture_size(c, &w, &h);
  return rec_still_dsp_capture(c.jpeg_obj, c.raw_obj > 0 ? raw_frames(c) : c.capture_count, w, h);
}

// The capture of the pictures the count asks for (command 0xba00202c):
// the JPEG encode on the kind's object, its notifications, the picture
// context and the DSP's capture. A refusal gives everything taken back.
int capture(Inst& c, int instance, VP_INT p2) {
  if (c.state == 0) return -1;
  if (c.jpeg_obj <= 0) {
    printk("mw_photo: no JPEG object to capture into");
    return -1;
  }
  if (c.thumb_cb_on != 0 && c.thumb_cb != 0) {
    const int q = reinterpret_cast<rec_photo_quality_fn>(c.thumb_cb)(c.thumb_cb_arg);
    if (q >= 1 && q <= 100 && q != c.quality) {
      c.quality = static_cast<std::uint8_t>(q);
      mw_jpeg_quality_tables(c.quant, q);
    }
  }
  if (rec_still_jpeg_setup(c.quant, c.jpeg_obj) != 0) {
    printk("mw_photo: JPEG encode set-up refused");
    return -1;
  }
  iavobj_set_mem_runout(rec_stm_queue_id(), c.jpeg_obj, kRunoutType, kRunoutBytes);
  if (recorder_wait_flags(kRecFlagMuxIdle, kFlagWaitMs) < 0) printk("mw_photo: the picture before is still written");
  c.second_pending = 0;  // counted per capture; those of a capture before are waited for above
  iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), c.jpeg_obj, kFramesPerPicture);
  c.capture_kind = p2 != 0 ? reinterpret_cast<const std::uint8_t*>(p2)[0] : 0;
  c.pictures_left = c.capture_count;
  prime_skips(c);
  if (collects_raw(c)) open_raw_object(c);
  const bool own_context = c.burst_kind == 0 || c.capture_count != 1;
  // The context is armed only once the DSP took the capture: a refused one
  // gives it back, or two refusals would leave the pool empty for good.
  const bool taken = own_context &&
                     request_pictures(c, instance, c.main_ext, c.main_format, c.main_stream, c.capture_count,
                                      false) == 0;
  if ((own_context && !taken) || start_dsp_capture(c) != 0) {
    printk("mw_photo: capture not started");
    if (taken) mmgr_cancel_pure_photo(&c.words);
    close_raw_object(c);
    iavobj_clear_frame_thres(c.jpeg_obj);
    iavobj_clear_mem_runout(c.jpeg_obj);
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  }
  if (own_context) arm_pictures(c);
  c.idle_held = own_context ? 0 : 1;
  ++c.captures;
  c.jpeg_setup = 1;
  c.capture_running = 1;
  return 0;
}

// Capture start (to state 4): the still resource, the capture's bits
// cleared and the still pipeline; the image manager then asks for the
// capture itself.
int capture_start(Inst& c, int instance) {
  if (resource(0xb8000005u, kResStill, kFlagWaitMs) < 0) {
    printk("REC_state: Can't get resource to do still capture");
    return -1;
  }
  monitors(c, 0xb1000007u);
  clr_flg(c.flag, ~kCaptureBits);
  c.capture_start_ms = now_ms();
  c.run_mode = c.capture_mode;
  const int r = image_pipeline(instance, 4, c.capture_mode & 0x8u, PHOTO_ACK_STILL);
  c.capture_mode = 1;
  return r;
}

// The end of a capture (4 -> 1, and a finished capture): the raw capture's
// hand-back, the rest of the burst interval, the preview again and the
// still resource given back.
void end_capture(Inst& c, int instance) {
  // A raw capture's caller hands the pictures back once (0xba00201d); the
  // captures after it do not wait. Without the hand-back the preview still
  // comes back after the bound (the caller has its addresses already).
  if (c.option == 1 && recorder_wait_flags(kRecFlagRawEnd, kBoundedWaitMs) < 0)
    printk("REC_state: the raw capture was not ended");
  c.option = 0;
  const std::uint32_t spent = now_ms() - c.capture_start_ms;
  if (c.burst_interval_ms > spent) recorder_wait_flags(kRecFlagInterval, static_cast<TMO>(c.burst_interval_ms - spent));
  send_app(0x40030007u);
  image_pipeline(instance, 1, 0, PHOTO_ACK_PREVIEW);
  AMP_img_unpack_bad_pixel_map(1);
  AMP_system_cmd(0xb0000024u, 2, 1000);
  resource(0xb8000006u, kResStill, 0);
  monitors(c, 0xb1000006u);
  // The second pictures are written before their notifications go.
  if (c.second_pending != 0) {
    // Not written within the wait: a context that never got its picture is
    // given back (one writing goes on), or each such capture would keep one of the pool's two
    // and the next captures would find none.
    if (recorder_wait_flags(kRecFlagMuxIdle, kPictureWrittenWaitMs) < 0) {
      printk("mw_photo: the second picture was not written");
      mmgr_drop_unwritten_photo(&c.words);
    }
    recorder_set_flags(kRecFlagMuxIdle);
    c.second_pending = 0;
  } else if (c.idle_held != 0) {
    recorder_set_flags(kRecFlagMuxIdle);
  }
  c.idle_held = 0;
  close_raw_object(c);
  c.run_mode = 1;
  iavobj_clear_frame_thres(c.jpeg_obj);
  iavobj_clear_mem_runout(c.jpeg_obj);
  c.capture_running = 0;
}

// ---------------------------------------------------------------- steps

// A step's run of the DSP that was not started sends no capture-finished
// message (and, for the raw step of a kind that waits for the YUV picture,
// no YUV-ready one): the capture counts one fewer, and when the one it was
// to act on was that run's, it acts as soon as its state allows.
void one_fewer(std::uint8_t& skip, std::uint8_t& due) {
  if (skip != 0 && skip != 0xff) --skip;
  else due = 1;
}
void run_not_started(Inst& c, bool raw_run) {
  if (!single_capture(c)) return;
  one_fewer(c.skip[2], c.finish_due);
  if (raw_run && c.burst_kind >= 3) one_fewer(c.skip[1], c.yuv_due);
}

// The polls of the steps' own waits, as the encoder's.
constexpr std::uint32_t kStepPollMs = 2;

// The encoder free for the next picture, and the next VDSP interrupt.
bool encoder_free(const char* what) {
  if (!rec_still_wait_encoder(false)) {
    printk("mw_photo: the encoder did not become free for the %s", what);
    return false;
  }
  AMP_system_cmd(0xb0000024u, 1, 1000);
  return true;
}

// The second picture of a single capture (the first of `pictures` coded
// one after the other): a picture in memory coded by the DSP into the
// kind's JPEG object and written by a pure-photo context with the second
// extension. -1: not started (none of its messages will come); 1: the DSP
// took it but the encoder was not seen starting.
int encode_second(Inst& c, int instance, const rec_still_input_t& in, std::uint32_t pictures = 1) {
  dsp_still_proc_param_t sp{};
  rec_still_input_record(&sp, in, c.jpeg_obj);
  if (!encoder_free("second picture")) return -1;
  // The JPEG object holds the picture before until its context has written
  // it (the mux side then sets the idle flag): coding over it on a slow
  // card lost that picture.
  if (c.second_pending != 0 && recorder_wait_flags(kRecFlagMuxIdle, kPictureWrittenWaitMs) < 0) {
    printk("mw_photo: the picture before was not written");
    return -1;
  }
  recorder_clear_flags(kRecFlagMuxIdle);
  if (request_pictures(c, instance, c.second_ext, c.second_format, c.second_stream, pictures, false) < 0) {
    printk("mw_photo: no picture context for the second picture");
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  }
  // Armed only once the DSP took the picture: a refused one gives its
  // context and the mux side's idle flag back.
  if (start_still_proc_from_mem(&sp) != 0) {
    printk("mw_photo: the DSP refused the second picture");
    mmgr_cancel_pure_photo(&c.words);
    recorder_set_flags(kRecFlagMuxIdle);
    return -1;
  }
  arm_pictures(c);
  ++c.second_pending;
  if (!rec_still_wait_encoder(true)) {
    printk("mw_photo: the encoder did not start the second picture");
    return 1;
  }
  return 0;
}

// The next picture of a context coded over several runs: once the context
// took the run before (the DSP's start empties the JPEG object), the
// encode goes on without a new context. A refused one ends the context at
// the pictures it has.
int continue_second(Inst& c, const rec_still_input_t& in, std::uint8_t runs_after) {
  bool taken = false;
  for (std::uint32_t waited = 0; !taken && waited <= static_cast<std::uint32_t>(kBoundedWaitMs); waited += kStepPollMs) {
    taken = c.words.runs_to_come <= runs_after;
    if (!taken) dly_tsk(static_cast<RELTIM>(kStepPollMs));
  }
  dsp_still_proc_param_t sp{};
  rec_still_input_record(&sp, in, c.jpeg_obj);
  if (taken && encoder_free("next raw picture") && start_still_proc_from_mem(&sp) == 0 && rec_still_wait_encoder(true))
    return 0;
  c.words.runs_to_come = 0;
  bits_info_t end{IAV_FRAME_EOS, 0, 0, IAV_SIZE_EOS << 8};
  iavobj_put_desc(c.jpeg_obj, &end);
  snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(MMGR_MSG_JPEG), 0xffff, static_cast<VP_INT>(c.pipe));
  return -1;
}

// The raw pictures of a processed raw capture, walked in the raw object
// once the DSP's capture ended (all its raw pictures are in): at most the
// raw-buffer record's four. The count of them, 0 when none is there.
std::uint32_t collect_raw(Inst& c, rec_photo_raw_rec_t& r) {
  if (!rec_still_wait_encoder(false)) printk("mw_photo: the capture's raw pictures did not all come");
  std::uint32_t n = 0;
  for (; n < REC_PHOTO_RAW_BUFFERS; ++n) {
    const std::uint32_t slot = rec_peek_raw_picture();
    const auto* d = slot == REC_STILL_NO_PICTURE ? nullptr : static_cast<const std::uint8_t*>(dram_span(slot, sizeof(bits_info_t)));
    if (d == nullptr) break;
    r.addr[n] = static_cast<std::uint32_t>(d[8] | d[9] << 8 | d[10] << 16) | static_cast<std::uint32_t>(d[11]) << 24;
    iavobj_remove_next_frame(c.raw_obj);
  }
  if (n != 0) r.count = n;
  // The capture's YUV pictures came one per raw picture: the one step 17
  // waits for is that of the last raw picture's run.
  if (n > 1 && yuv_kind(c)) c.skip[1] = static_cast<std::uint8_t>(c.skip[1] + n - 1);
  return n;
}

// The raw buffers coded in turn by one picture context: the first opens
// it, each of the rest goes on with the encode. Each run of the DSP ends
// with a completion (and sends its YUV picture again): the step's counters
// pass those of the runs that go before the last.
void code_raw_buffers(Inst& c, int instance, const rec_photo_raw_rec_t& r, rec_still_input_t in) {
  const std::uint32_t n = r.count == 0 ? 1 : r.count > REC_PHOTO_RAW_BUFFERS ? REC_PHOTO_RAW_BUFFERS : r.count;
  c.words.runs_to_come = static_cast<std::uint8_t>(n - 1);
  if (const int r = encode_second(c, instance, in, n); r != 0) {
    c.words.runs_to_come = 0;
    printk("mw_photo: the raw picture was not coded");
    if (r < 0) run_not_started(c, true);
    return;
  }
  for (std::uint32_t k = 1; k < n; ++k) {
    in.luma = r.addr[k];
    if (continue_second(c, in, static_cast<std::uint8_t>(n - 1 - k)) < 0) {
      printk("mw_photo: raw picture %d of %d was not coded", static_cast<int>(k + 1), static_cast<int>(n));
      return;
    }
    c.skip[2] = static_cast<std::uint8_t>(c.skip[2] + 1);
    if (yuv_kind(c)) c.skip[1] = static_cast<std::uint8_t>(c.skip[1] + 1);
  }
}

// Step 16 of a single capture of burst kind 1, 3 or 4: the raw picture to
// the post-processing, then coded as the second picture. A picture that
// cannot be processed is reported; the capture goes on to its end.
int raw_step(Inst& c, int instance) {
  if (!single_capture(c) || !raw_kind(c)) return 0;
  // A processed raw capture's collected buffers stand for the DSP's one.
  rec_photo_raw_rec_t r{};
  if (c.raw_obj > 0) collect_raw(c, r);
  std::uint16_t w = 0, h = 0;
  picture_size(c, &w, &h);
  rec_still_input_t in{};
  if (!rec_still_process_raw(c.pp_func, c.pp_mode, w, h, &in, &r)) {
    printk("mw_photo: no raw picture to process");
    run_not_started(c, true);
  } else {
    code_raw_buffers(c, instance, r, in);
  }
  return 0;
}

// Step 17 of a single capture of burst kind 2 to 4: the encoder's picture
// to the post-processing, then coded as the second picture.
int yuv_step(Inst& c, int instance) {
  if (!single_capture(c) || !yuv_kind(c)) return 0;
  std::uint16_t w = 0, h = 0;
  picture_size(c, &w, &h);
  rec_still_input_t in{};
  if (!rec_still_process_yuv(c.pp_func, c.pp_mode, w, h, &in)) {
    printk("mw_photo: no YUV picture to process, it is not written");
    run_not_started(c, false);
  } else if (encode_second(c, instance, in) < 0) {
    printk("mw_photo: the YUV picture was not coded, it is not written");
    run_not_started(c, false);
  }
  return 0;
}

// ---------------------------------------------------------------- states

int transition(Inst& c, int instance, std::uint32_t target) {
  switch (c.state) {
    case 0:
      if (target == 1) return idle_to_preview(c, instance);
      return -1;
    case 1:
      if (target == 0) return preview_to_idle(c, instance);
      if (target == 2) return image_pipeline(instance, 2, (c.capture_mode & 0x8) ? 8 : 0, PHOTO_ACK_CAPTURE);
      if (target == 4) return capture_start(c, instance);
      return -1;
    case 2:
      if (target == 1) return image_pipeline(instance, 1, 0, PHOTO_ACK_PREVIEW) < 0 ? -1 : 0;
      if (target == 2 || target == 3) return 0;
      if (target == 4) return capture_start(c, instance);
      return -1;
    case 3:
      if (target == 1 && c.auto_return == 0) return image_pipeline(instance, 1, 0, PHOTO_ACK_PREVIEW);
      if (target == 1) return end_capture(c, instance), 0;
      if (target == 4) return capture_start(c, instance);
      return -1;
    case 4:
      if (target == 1) return end_capture(c, instance), 0;
      return -1;
    case 10:
    case 11:
      if (target == 1) return preview_setup(c, instance);
      return -1;
    case 15:
      if (target == 16) return raw_step(c, instance);
      return -1;
    case 16:
      if (target == 17) return yuv_step(c, instance);
      return -1;
    default: return -1;
  }
}

void switch_state(Inst& c, int instance, std::uint32_t target, std::uint32_t flags) {
  const int r = transition(c, instance, target);
  if (r == 0) c.state = static_cast<std::uint8_t>(target);
  else if (r < 0 && c.state == 2) c.state = 1;  // a failure in still mode returns to preview
  if (!(flags & REC_OPT_QUIET)) {
    if (r == -2) {
      const bool was_error = c.state == 10;
      c.state = 10;
      send_app(was_error ? 1u : 10u);
    } else {
      send_app(c.state);
    }
  }
  if (flags & REC_OPT_WAIT) photo_set_flags(instance, REC_INST_DONE);
}

void state_request(Inst& c, int instance, std::uint32_t param) {
  photo_wait_flags(instance, REC_INST_IDLE);
  switch_state(c, instance, param & 0xffffu, param & 0xff0000u);
  photo_set_flags(instance, REC_INST_IDLE);
}

// One message of a single capture: a counter above 0 drops it and counts
// down; 0 lets it through once (then 0xff drops the rest of that kind).
bool let_through(Inst& c, int which) {
  if (c.capture_count != 1) return true;
  std::uint8_t& n = c.skip[which];
  if (n != 0) {
    --n;
    return false;
  }
  n = 0xff;
  return true;
}

void prime_skips(Inst& c) {
  c.skip[0] = c.skip[1] = c.skip[2] = 0;
  c.yuv_due = c.finish_due = 0;
  if (c.capture_count != 1) return;
  if (c.burst_kind == 1 || c.burst_kind == 2) c.skip[2] = 1;
  if (c.burst_kind == 3 || c.burst_kind == 4) c.skip[1] = 1, c.skip[2] = 2;
}

void raw_captured(Inst& c, int instance) {
  if (!let_through(c, 0)) return;
  send_app(0x40030004u);
  send_app(0x40030005u);
  if (c.state != 4) return;
  if (c.pictures_left > 0) --c.pictures_left;
  if (c.pictures_left != 0) return;
  photo_set_flags(instance, PHOTO_RAW_TAKEN);
  c.state = 15;
  switch_state(c, instance, 16, REC_OPT_QUIET);
  if (c.state == 16 && c.yuv_due != 0) yuv_step_due(c, instance);
}

void yuv_acts(Inst& c, int instance) {
  send_app(0x40030006u);
  if (c.state != 16) return;
  photo_set_flags(instance, PHOTO_YUV_TAKEN);
  switch_state(c, instance, 17, REC_OPT_QUIET);
  if (c.state == 17 && c.finish_due != 0) finish_acts(c, instance);
}

void yuv_ready(Inst& c, int instance) {
  if (let_through(c, 1)) yuv_acts(c, instance);
}

// The YUV-ready message the capture was waiting for will not come.
void yuv_step_due(Inst& c, int instance) {
  c.yuv_due = 0;
  yuv_acts(c, instance);
}

void capture_finished(Inst& c, int instance) {
  if (!let_through(c, 2)) return;
  // Acting on it before the YUV picture's step: the capture ends once there.
  if (single_capture(c) && (c.state == 15 || c.state == 16)) {
    c.finish_due = 1;
    return;
  }
  finish_acts(c, instance);
}

void finish_acts(Inst& c, int instance) {
  c.finish_due = 0;
  if (c.state == 17) {
    c.state = 18;
    send_app(18);
    if (c.auto_return == 0) {
      end_capture(c, instance);
      c.state = 1;
      send_app(1);
    } else {
      c.state = 3;
      resource(0xb8000006u, 0xb8008008u, 0);
      send_app(3);
    }
  }
  c.capture_running = 0;
}

int photo_state_handler(std::uint32_t code, std::uint32_t param, int instance) {
  Inst* c = inst_of(instance);
  if (c == nullptr) return -1;
  switch (code) {
    case 0x40010001u: state_request(*c, instance, param); return 0;
    case 0xba00008du: state_request(*c, instance, 3); return 0;
    case 0xba000086u: send_app(0x40060003u); return 0;
    case 0xba000087u: send_app(0x4006000cu); return 0;
    case 0xba000082u: return 0;
    case 0x50000002u: raw_captured(*c, instance); return 0;
    case 0x50000003u: yuv_ready(*c, instance); return 0;
    case 0x50000004u: photo_set_flags(instance, PHOTO_JPEG_TAKEN); return 0;
    case 0x5000000au: send_app(0x40060004u); return 0;
    case 0x50000011u: capture_finished(*c, instance); return 0;
    case 0x50000041u: printk(" sensor signal lose in photo pipe "); return -1;
    default: return mw_pending_answer(kName, code, static_cast<VP_INT>(param), instance, -1);
  }
}

// ---------------------------------------------------------------- commands

void copy_extension(char16_t (&to)[5], VP_INT from) {
  std::memset(to, 0, sizeof to);
  if (from != 0) std::memcpy(to, reinterpret_cast<const char16_t*>(from), sizeof to - sizeof(char16_t));
}

// Still-encode buffer sizes {kind 3, bits, threshold, descriptors, two sizes}.
// The capture set-up ends its record with {0, 2}: the screen size is not
// among them (0xba002027 / 0xba002006 set it), or every set-up made it 0 x 2.
int set_still_sizes(Inst& c, const VP_INT* r) {
  if (r == nullptr) return -1;
  const auto word = [r](int i) { return static_cast<std::uint32_t>(r[i]); };
  if (c.jpeg_obj > 0) {
    if (word(2) > iavobj_get_bits_len(c.jpeg_obj)) {
      printk("BS Threshold is greater than BS buffer");
      return -1;
    }
  } else {
    if (word(1) > iav_mpl_ref()) {
      printk("SET_STILL_ENCODE_SIZE over IAV buffer");
      return -1;
    }
    T_RMPL rm{};
    if (ref_mpl(MW_MPL_NONHEAP, &rm) != E_OK || word(3) > rm.fblksz) {
      printk("SET_STILL_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
      return -1;
    }
    c.bits_size = word(1);
    c.desc_size = word(3);
  }
  c.threshold = word(2);
  c.still_size[0] = word(4), c.still_size[1] = word(5);
  return 0;
}

// 0xba00200a, the encoder configuration every pipeline hears: its kind is
// the video-input mode; kind 2 carries the photo size the user chose (the
// sensor's record of it), the size of the next captures.
int set_encoder_config(Inst& c, VP_INT p2) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p2);
  if (b == nullptr) return -1;
  c.vin_mode = b[0];
  return b[0] == 2 ? rec_still_settings(b, c.photo_size) : 0;
}

// The synchronous raw capture: the preview captures without telling the
// application and the mux side hands back the three picture addresses.
int raw_capture(Inst& c, int instance, VP_INT p2) {
  if (c.state != 1 && c.state != 2) {
    printk("STM is not in preview state");
    return -1;
  }
  auto* out = reinterpret_cast<std::uint32_t*>(p2);
  const auto param = static_cast<std::uint32_t>(p2 != 0 ? out[0] : 0);
  c.saved_raw[0] = c.capture_count, c.saved_raw[1] = c.capture_mode, c.saved_raw[2] = c.main_format;
  c.capture_count = 1;
  c.main_format = 0;
  mw_simgmgr_cmd(0xb6000901u, 1, 0);
  c.capture_cfg_mode = 5;
  c.option = 1;
  c.capture_mode = static_cast<std::uint8_t>(param & 0x17u);
  recorder_clear_flags(kRecFlagRawDone);
  rec_stm_send(0x40010001u, (param & 0xff0000u) | REC_OPT_QUIET | 4u, c.pipe);
  printk("raw picture, wait muxer ready");
  if (recorder_wait_flags(kRecFlagRawDone, kBoundedWaitMs) < 0) {
    printk("raw picture, muxer did not answer");
    return -1;
  }
  printk("raw picture, muxer finish");
  (void)instance;
  if (out != nullptr) {
    loc_cpu();
    std::memcpy(out, rec_core()->raw_addrs, sizeof rec_core()->raw_addrs);
    unl_cpu();
  }
  return 0;
}

// The end of a raw capture: the saved settings back.
int raw_capture_end(Inst& c) {
  recorder_set_flags(kRecFlagRawEnd);
  c.capture_count = c.saved_raw[0];
  c.capture_mode = static_cast<std::uint8_t>(c.saved_raw[1]);
  c.main_format = c.saved_raw[2];
  return 0;
}

// 0xba002012: 0xff hands the JPEG settings to the thumbnail callback at
// each capture; another value switches it off and codes at that quality
// (one outside 1-100: the default quality).
int set_quality(Inst& c, int instance, std::uint32_t v) {
  if (photo_wait_flags(instance, PHOTO_LOCK_JPEG) < 0) return -1;
  if (v == 0xffu) {
    c.thumb_cb_on = 1;
  } else {
    c.thumb_cb_on = 0;
    c.quality = static_cast<std::uint8_t>(v >= 1 && v <= 100 ? v : kQuality);
    mw_jpeg_quality_tables(c.quant, c.quality);
  }
  photo_set_flags(instance, PHOTO_LOCK_JPEG);
  return 0;
}

// 0xba002027 / 0xba002006 {width, height}: the capture's screen size (a
// width of 32-pixel units up to 720); another is refused and 160 x 120
// kept.
int set_screen_size(Inst& c, VP_INT p2) {
  const auto* r = reinterpret_cast<const std::uint32_t*>(p2);
  if (r == nullptr) return -1;
  const std::uint32_t w = r[0], h = r[1];
  if (w == 0 || w % 32 != 0 || w > 720 || h == 0 || h > 0xffffu) {
    c.screen_size = std::uint32_t{kThumbW} << 16 | kThumbH;
    return -1;
  }
  c.screen_size = w << 16 | h;
  return 0;
}

// 0xba002059: the still blend areas (modes 4 and 5) laid at the next capture.
int set_blend(Inst& c, const stamp_blend_config_t* cfg) {
  if (c.gblend == 0) {
    printk("WARNING: Do G-blending failed! G-blending is not turned on.");
    return -1;
  }
  if (cfg == nullptr) return -1;
  if ((cfg->mode != 4 && cfg->mode != 5) || cfg->count > 2) {
    printk("ERR: blending mode %d in photo_pipeline is not allowed!", cfg->mode);
    return -1;
  }
  const int k = cfg->mode - 4;
  for (int i = 0; i < cfg->count; ++i)
    if (cfg->area[i] == nullptr) return -1;
  c.blend_count[k] = cfg->count;
  for (int i = 0; i < 2; ++i) c.blend[k][i] = i < cfg->count ? *cfg->area[i] : stamp_area_t{};
  return 0;
}

// 0xba00206f: what a capture of the instance uses, while it is not idle.
int capture_info(const Inst& c, VP_INT p2) {
  auto* out = reinterpret_cast<rec_photo_capture_info_t*>(p2);
  if (out == nullptr || c.state == 0) return -1;
  std::uint16_t w = 0, h = 0;
  picture_size(c, &w, &h);
  *out = rec_photo_capture_info_t{};
  out->width = w, out->height = h;
  out->screen_width = c.screen_size >> 16, out->screen_height = c.screen_size & 0xffffu;
  out->count = c.capture_count, out->mode = c.capture_mode, out->burst_kind = c.burst_kind;
  out->quality = c.quality, out->captures = c.captures;
  return 0;
}

int photo_func(std::uint32_t cmd, int instance, VP_INT p2) {
  Inst* c = inst_of(instance);
  if (c == nullptr) return -1;
  const auto* r = reinterpret_cast<const VP_INT*>(p2);
  const auto v = static_cast<std::uint32_t>(p2);
  const auto bit_flag = [instance](std::uint32_t bits) { return mw_photo_refer(instance, bits); };
  switch (cmd) {
    case 0xba002003u: return c->state;
    case 0xba00203fu: return c->state != 0 && c->capture_running == 0 ? 0 : -1;
    case 0xba002010u: {
      if (photo_wait_flags(instance, PHOTO_LOCK_COUNT) < 0) return -1;
      c->capture_count = v;
      photo_set_flags(instance, PHOTO_LOCK_COUNT);
      return 0;
    }
    case 0xba002011u: c->burst_interval_ms = v; return 0;
    case 0xba00205eu: c->burst_kind = static_cast<std::uint8_t>(v); return 0;
    case 0xba002074u: return c->burst_kind;
    case 0xba002002u: c->capture_mode = static_cast<std::uint8_t>(v); return 0;
    case 0xba002015u:
      if (r == nullptr || (r[0] != 2 && r[0] != 4)) return -1;
      if (r[0] == 2) c->main_format = static_cast<std::uint32_t>(r[1]), copy_extension(c->main_ext, r[3]);
      else c->second_format = static_cast<std::uint32_t>(r[1]), copy_extension(c->second_ext, r[3]);
      return 0;
    case 0xba002020u:
      if (r == nullptr || (r[0] != 2 && r[0] != 4)) return -1;
      (r[0] == 2 ? c->main_stream : c->second_stream) = static_cast<std::uint32_t>(r[1]);
      return 0;
    case 0xba00208cu: c->auto_return = static_cast<std::uint8_t>(v); return 0;
    case 0xba00208du: return c->auto_return;
    case 0xba002085u:
      c->opt_code[0] = static_cast<std::uint8_t>(1 - ((v >> 1) & 1) + (v & 1));
      c->opt_code[1] = static_cast<std::uint8_t>(1 - ((v >> 5) & 1) + ((v >> 4) & 1));
      return 0;
    case 0xba002053u: return rec_postproc_register(c->pp_func, reinterpret_cast<const void*>(p2));
    case 0xba002054u: return rec_postproc_enable(c->pp_mode, &c->pp_any, reinterpret_cast<const std::uint32_t*>(p2));
    case 0xba002055u: return bit_flag(PHOTO_RAW_TAKEN);
    case 0xba002056u: return bit_flag(PHOTO_YUV_TAKEN);
    case 0xba002057u: return bit_flag(PHOTO_JPEG_TAKEN);
    case 0xba002058u: c->gblend = static_cast<std::uint8_t>(v); return 0;
    case 0xba002061u: return set_still_sizes(*c, r);
    case 0xba002060u:
    case 0xba002063u:
      return static_cast<int>(c->jpeg_obj > 0 ? iavobj_get_bits_len(c->jpeg_obj) : iav_mpl_ref());
    case 0xba00201cu: return raw_capture(*c, instance, p2);
    case 0xba00202cu: return capture(*c, instance, p2);
    case 0xba00201du: return raw_capture_end(*c);
    case 0xba002066u:
    case 0xba002070u:
    case 0xba002071u:
    case 0xba002072u:
    case 0xba002075u: {
      static constexpr std::uint32_t kIds[] = {0xba002070u, 0xba002071u, 0xba002072u, 0xba002066u, 0xba002075u};
      for (int k = 0; k < 5; ++k)
        if (kIds[k] == cmd) c->monitors[k] = static_cast<std::int32_t>(v);
      return 0;
    }
    case 0xba00203eu:
    case 0xba00206eu:
      return 0;
    case 0xba002012u: return set_quality(*c, instance, v & 0xffu);
    case 0xba002027u: return set_screen_size(*c, p2);
    case 0xba002006u:
      // Without the core's reference setting the screen size stays 160 x 120.
      if (rec_core()->param_8004 == 0) return c->screen_size = std::uint32_t{kThumbW} << 16 | kThumbH, 0;
      return set_screen_size(*c, p2);
    case 0xba002046u: c->jpeg_cfg_word = v; return 0;
    case 0xba002013u: c->disp_cfg[0] = static_cast<std::uint8_t>(v); return 0;
    case 0xba002033u: c->disp_cfg[1] = static_cast<std::uint8_t>(v); return 0;
    case 0xba00202du: c->disp_cfg[2] = static_cast<std::uint8_t>(v); return 0;
    case 0xba002014u: return vout_set_default_image(nullptr, 0);
    case 0xba00200au: return set_encoder_config(*c, p2);
    case 0xba00200bu: c->enc_setup[0] = v; return 0;
    case 0xba00205bu: c->enc_setup[1] = v; return 0;
    case 0xba002035u:
    case 0xba002036u: {
      if (photo_wait_flags(instance, PHOTO_LOCK_JPEG) < 0) return -1;
      c->jpeg_bytes[cmd == 0xba002035u ? 0 : 1] = static_cast<std::uint8_t>(v);
      photo_set_flags(instance, PHOTO_LOCK_JPEG);
      return 0;
    }
    case 0xba00202fu: c->capture_cmd = v; return 0;
    case 0xba002032u:
      if (c->state == 0 || c->jpeg_obj <= 0) return -1;
      return request_pictures(*c, instance, c->second_ext, c->second_format, c->second_stream, 1);
    case 0xba002042u: c->thumb_cb = p2; return 0;
    case 0xba002043u: c->thumb_cb_arg = static_cast<std::uint16_t>(v); return 0;
    case 0xba002045u: c->options[0] = static_cast<std::uint8_t>(v); return 0;
    case 0xba00204bu: c->options[1] = static_cast<std::uint8_t>(v); return 0;
    case 0xba00205du: c->options[2] = static_cast<std::uint8_t>(v); return 0;
    case 0xba00204fu: recorder_set_flags(kRecFlagInterval); return 0;
    case 0xba002067u:
      if (r == nullptr) return -1;
      return rec_apply_video_source(static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]));
    case 0xba00206fu: return capture_info(*c, p2);
    case 0xba002059u: return set_blend(*c, reinterpret_cast<const stamp_blend_config_t*>(p2));
    default: return mw_pending_answer(kName, cmd, instance, p2, -1);
  }
}

}  // namespace

std::uint32_t rec_photo_jpeg_bits(std::uint32_t largest_free) {
  const std::uint32_t bits = largest_free / kBitsStep * kBitsStep;
  return bits > kBitsMax ? kBitsCapped : bits;
}

int mw_photo_refer(int instance, std::uint32_t bits) {
  Inst* c = any_inst(instance);
  T_RFLG rf{};
  if (c == nullptr || c->flag <= 0 || ref_flg(c->flag, &rf) != E_OK) {
    printk("mw_photo_refer: can't reference flag.");
    return -1;
  }
  return (rf.flgptn & bits) == bits ? 0 : -1;
}

const mw_recorder_ops rec_photo_ops{photo_init, photo_create,        photo_release,    photo_set,       photo_get,
                                    photo_mux,  photo_state_handler, photo_wait_flags, photo_set_flags, photo_func};

int rec_photo_view(int instance, rec_photo_view_t* out) {
  Inst* c = inst_of(instance);
  if (c == nullptr || out == nullptr) return -1;
  *out = rec_photo_view_t{};
  out->state = c->state;
  out->capture_mode = c->capture_mode;
  out->burst_kind = c->burst_kind;
  out->option = c->option;
  out->auto_return = c->auto_return;
  std::memcpy(out->opt_code, c->opt_code, sizeof out->opt_code);
  std::memcpy(out->skip, c->skip, sizeof out->skip);
  std::memcpy(out->pp_mode, c->pp_mode, sizeof out->pp_mode);
  out->capture_count = c->capture_count;
  out->quality = c->quality;
  out->thumb_cb_on = c->thumb_cb_on;
  out->screen_size = c->screen_size;
  out->pictures_left = c->pictures_left;
  out->bits_size = c->bits_size, out->threshold = c->threshold, out->desc_size = c->desc_size;
  out->jpeg_obj = c->jpeg_obj;
  out->main_format = c->main_format, out->main_stream = c->main_stream;
  std::memcpy(out->main_ext, c->main_ext, sizeof out->main_ext);
  out->second_format = c->second_format, out->second_stream = c->second_stream;
  std::memcpy(out->second_ext, c->second_ext, sizeof out->second_ext);
  std::memcpy(out->quant, c->quant, sizeof out->quant);
  return 0;
}

void rec_photo_force_state(int instance, std::uint8_t state) {
  if (Inst* c = inst_of(instance)) c->state = state;
}

void rec_photo_reset_for_test(void) { g = Kind{}; }
