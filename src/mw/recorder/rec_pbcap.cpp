// The playback-capture recorder kind: the picture the player shows (the
// paused movie's, or the photo player's still) coded by the decoder side of
// the DSP into an IAV object and written by the kind's picture context as a
// photo, or as the movie's thumbnail file.
#include <cstring>
#include <new>

#include "dsp/cmd_params.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mux_priv.h"
#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/rec_mux.h"
#include "mw/rec_pbcap.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "sys/printk.h"

namespace {

// Turns the picture on show into a JPEG through one instance, number 0. Commands to pbcap_func
// first store the format, stream type, option and capture record; a state request for 4 then runs
// capture, which reads them all. Capture checks the card, creates the IAV object, prepares and
// arms a picture context, and starts the DSP last, undoing its steps in case of refusal. From then
// on the picture context owns the object, and its message 0xba000082 brings the state back to 0.
// The instance's idle bit keeps state requests apart, while the recorder's mux idle flag separates
// one picture's writing from the next.
constexpr TMO kFlagWaitMs = 10000;
constexpr std::uint32_t kRecFlagMuxIdle = 0x10000u;
constexpr std::uint32_t kRecFlagsConfig = 0x1000u | 0x10u;
constexpr std::uint32_t kBitsStep = 0x1000u, kBitsMax = 0x2000000u;
constexpr std::uint32_t kDescSize = 2048;  // 128 descriptors
constexpr std::uint32_t kFramesPerPicture = 2;
// Init builds the tables at 95; the first capture record replaces them with those for 85, and
// nothing here goes back to 95.
constexpr int kQualityInit = 95, kQualityCapture = 85;
constexpr std::uint8_t kCapturing = 4;
// Format and stream commands carrying another file kind are answered with 0 and change nothing.
constexpr std::uint32_t kFileKind = 6;  // the playback capture's file in the format commands
constexpr const char* kName = "rec_pbcap";

// The capture configuration (pool 1): the object, the quantisation tables
// and what the capture record gave.
struct Config {
  // Above 0 only while a capture holds an IAV object; 0 otherwise.
  std::int32_t object;
  std::uint8_t quant[128];
  // thumb_x and thumb_y reach the DSP as the strip's width and height, not as a position; the
  // movie path sends only thumb_y.
  std::uint16_t width, height, thumb_w, thumb_h, thumb_x, thumb_y;
  std::uint8_t bg_y, bg_cb, bg_cr;
  // The caller's pointer, not a copy: the text is read when the capture starts, so it must stay
  // valid after the command returns. The same holds for info.
  const char16_t* name;
  const void* info;
  // Upper bound for the JPEG buffer in bytes. It is 0 until a capture record arrives, and 0 makes
  // capture refuse.
  std::uint32_t limit;
  std::uint32_t structure;
};

struct Inst {
  std::uint8_t used = 0;
  std::uint8_t pipe = 0;
  std::uint8_t index = 0;
  std::int16_t flag = 0;
  // REC_PBCAP_PHOTO selects the photo player's still; any other value selects the movie frame.
  std::uint8_t option = 0;
  std::uint8_t thumb_mode = 0;
  // Holds 0 (idle) or kCapturing, no other value.
  std::uint8_t state = 0;
  std::uint8_t quality = kQualityInit;
  mux_ctx_pool_t* pool = nullptr;
  Config* cfg = nullptr;
  std::uint32_t format_id = 0;
  char16_t extension[5] = {u'J', u'P', u'G', 0, 0};
  std::uint32_t stream_type = 0;
  // Shared with the picture context: init fills in the pool, create the pipeline.
  rec_mux_av_t words{};
};

struct Kind {
  std::int16_t mutex = 0;
  std::uint8_t initialised = 0;
  Inst* inst = nullptr;
};
Kind g;

// Gives null before init, for any index but 0, and while the instance is not created, so the entry
// points need only this one check.
Inst* inst_of(int i) { return g.inst && i == 0 && g.inst[0].used ? &g.inst[0] : nullptr; }

int pbcap_wait_flags(int i, std::uint32_t bits) { return rec_single_wait(g.inst, i, bits, kFlagWaitMs); }
int pbcap_set_flags(int i, std::uint32_t bits) { return rec_single_set(g.inst, i, bits); }

// ---------------------------------------------------------------- kind

int pbcap_init() {
  if (g.initialised) {
    printk("mw_plyrphoto_init: Already initialized");
    return -1;
  }
  if (rec_init_once(false, &g.mutex) < 0) {
    printk("mw_plyrphoto_init: can't create mutex");
    return -1;
  }
  std::int16_t flag = 0;
  void* p = rec_kind_alloc(sizeof(Inst), REC_INST_IDLE, &flag, "mw_plyrphoto_init: allocate context fail",
                           "mw_plyrphoto_init: allocate context fail");
  if (p == nullptr) return -1;
  g.inst = new (p) Inst{};
  Inst& c = g.inst[0];
  // Stored after the construction above, which would have reset the flag number to 0.
  c.flag = flag;
  void* cfg = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &cfg, MW_MPL_NO_RAW, sizeof(Config)) < 0 || cfg == nullptr) {
    printk("mw_pbcapture_recorder_init: allocate context fail");
    return -1;
  }
  // The braces zero the whole configuration, so no object or limit is left over from the pool's
  // memory.
  c.cfg = new (cfg) Config{};
  c.cfg->structure = 3;
  mw_jpeg_quality_tables(c.cfg->quant, kQualityInit);
  c.pool = mux_pool_create_image();
  if (c.pool == nullptr) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  c.words.pool = c.pool;
  g.initialised = 1;
  return 0;
}

int pbcap_create(int pipe) {
  const int r = rec_kind_create(g.inst, g.mutex, pipe, "VLTA pbcapture_recorder has too many instances");
  if (r == 0) g.inst[0].words.stm_target = static_cast<std::uint8_t>(pipe);
  return r;
}

// The callback resets only the state; the configuration, tables and pool stay for the next create.
int pbcap_release(int instance) {
  return rec_kind_release(g.inst, g.mutex, instance, "VLTA pbcapture private_context of recorder has NULL",
                          [](Inst& c) { c.state = 0; });
}

int pbcap_set(int, std::uint32_t, std::uint32_t) { return -1; }
int pbcap_get(int, std::uint32_t, std::uint32_t*) { return -1; }

int pbcap_mux(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  return recmux_capvpic_func(code, param, slot);
}

// ---------------------------------------------------------------- capture

bool writes_files(std::uint32_t stream_type) {
  // Only the answer 1 counts as writing files; any other answer, an error included, skips the
  // free-space test.
  return mw_stream_cmd(0xb2060008u, static_cast<VP_INT>(stream_type), 0) == 1;
}

// The card must hold the picture: a file stream's capture is checked
// against the card's free space; one that writes no file needs none.
bool room_for_capture(const Inst& c) {
  rec_core_ctx_t* core = rec_core();
  const std::uint32_t need = rec_pbcap_required_kb(c.cfg->width, c.cfg->height);
  // Left in the shared core record, where the photo kind also reads it to work out its buffer
  // threshold.
  core->min_space_kb = need;
  // Strictly less: with a need of 3049 KB, 3049 KB free is refused and 3050 KB passes. Free space
  // is not queried for a stream without files.
  const bool pass = !writes_files(c.stream_type) || need < muxc::free_space_kb();
  core->space_ok = pass ? 1 : 0;
  if (!pass) printk("Not enough freespace to capture");
  return pass;
}

// The decoder side's capture set-up: the object becomes the JPEG encoder's
// (its notifications are set after this).
int setup_dsp_capture(const Inst& c) {
  // The object must already exist, since its number goes into either record. Only the movie record
  // carries a target size and picture structure.
  const Config& f = *c.cfg;
  if (c.option == REC_PBCAP_PHOTO) {
    dsp_capture_still_param_t p{};
    p.thumbnail_width = f.thumb_w;
    p.thumbnail_height = f.thumb_h;
    p.strip_width = f.thumb_x;
    p.strip_height = f.thumb_y;
    p.strip_y = f.bg_y;
    p.strip_cb = f.bg_cb;
    p.strip_cr = f.bg_cr;
    std::memcpy(p.quant_matrix, f.quant, sizeof p.quant_matrix);
    p.obj = static_cast<std::uint32_t>(f.object);
    return setup_decoded_still_capture(&p);
  }
  dsp_capture_video_param_t p{};
  std::memcpy(p.quant_matrix, f.quant, sizeof p.quant_matrix);
  p.target_pic_width = f.width;
  p.target_pic_height = f.height;
  p.pic_structure = f.structure & 0xffu;
  p.thumbnail_width = f.thumb_w;
  p.thumbnail_height = f.thumb_h;
  p.strip_height = static_cast<std::uint8_t>(f.thumb_y);
  p.strip_y = f.bg_y;
  p.strip_cb = f.bg_cb;
  p.strip_cr = f.bg_cr;
  p.obj = static_cast<std::uint32_t>(f.object);
  return setup_decoded_frame_capture(&p);
}

// The shown picture coded into the object.
int start_dsp_capture(const Inst& c) {
  return c.option == REC_PBCAP_PHOTO ? capture_decoded_still() : capture_decoded_frame();
}

// A movie's thumbnail takes the movie's name; a photo gets a new name.
bool names_movie_side(const Inst& c) {
  // Five units take in the terminator, so a longer extension that merely begins with THM does not
  // match.
  return mw_wcsnicmp(c.extension, u"THM", 5) == 0 || mw_wcsnicmp(c.extension, u"TDT", 5) == 0;
}

// Idle -> capturing: the space, the object, the picture context armed and
// the DSP's capture. Anything refused gives back what it took.
int capture(Inst& c, int instance) {
  if (!room_for_capture(c)) return -1;
  // A timeout is only logged, and the capture goes on.
  if (recorder_wait_flags(kRecFlagMuxIdle, kFlagWaitMs) < 0) printk("pbcapture: the picture before is still written");
  // Given back at once: this was only a check that the last picture is out, and the context's arm
  // takes the flag itself.
  recorder_set_flags(kRecFlagMuxIdle);
  Config& f = *c.cfg;
  const int largest = AMP_system_cmd(0xb0000013u, 0xffff, 0);
  // A failed query counts as no free memory, which gives 0 bits and so ends in the refusal below.
  const std::uint32_t bits = rec_pbcap_bits(largest < 0 ? 0 : static_cast<std::uint32_t>(largest), f.limit);
  f.object = bits != 0 ? iavobj_create(bits, kDescSize) : -1;
  if (f.object <= 0) {
    printk("pbcapture: no IAV object for %x bytes of JPEG", bits);
    f.object = 0;
    return -1;
  }
  mux_image_req_t req{};
  req.object = static_cast<std::uint32_t>(f.object);
  req.width = f.width;
  req.height = f.height;
  req.thm_width = f.thumb_w;
  req.thm_height = f.thumb_h;
  req.instance = static_cast<std::uint8_t>(instance);
  req.format_id = static_cast<std::uint16_t>(c.format_id);
  req.stream_type = static_cast<std::uint8_t>(c.stream_type);
  req.mode = MUX_IMG_NORMAL;
  req.pictures = 1;
  std::memcpy(req.extension, c.extension, sizeof req.extension);
  req.info = static_cast<const std::uint8_t*>(f.info);
  const char16_t* name = names_movie_side(c) ? f.name : u"";
  // The notification is cleared while the object number is still valid. The -1 lets each failing
  // step return this call directly.
  auto give_back = [&] {
    iavobj_clear_frame_thres(f.object);
    iavobj_delete(f.object);
    f.object = 0;
    return -1;
  };
  // A failure here leaves no context to cancel, so only the object goes back; every later failure
  // must give up the context too.
  if (mmgr_init_capvpic(&req, name != nullptr ? name : u"", &c.words, pbcap_set_flags) < 0) return give_back();
  if (setup_dsp_capture(c) != 0) {
    printk("pbcapture: the DSP refused the capture set-up");
    // Cancel is enough here because the arm message has not been sent; after it, the drop call
    // further down is needed.
    mmgr_cancel_pure_photo(&c.words);
    return give_back();
  }
  // Armed before the DSP codes: the picture may be ready while the capture
  // command still waits, and the queue keeps the order.
  snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(MMGR_MSG_CAPTURE), 0, static_cast<VP_INT>(c.pipe));
  // Set after the arm message, so the picture-ready message lands behind it in the same queue.
  iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), f.object, kFramesPerPicture);
  if (start_dsp_capture(c) != 0) {
    printk("pbcapture: the DSP did not take the capture");
    // The context goes whether or not its arm was handled; the arm took
    // the mux side's idle flag if it was.
    mmgr_drop_unwritten_photo(&c.words);
    recorder_set_flags(kRecFlagMuxIdle);
    return give_back();
  }
  return 0;
}

// Only 0 to 4 is a transition. Any other target, 0 included, leaves the state alone, so a running
// capture ends through 0xba000082 or a release. The message carries the state after the attempt: a
// refused capture reports 0, a started one 4.
void switch_state(Inst& c, int instance, std::uint32_t target, std::uint32_t flags) {
  const int r = c.state == 0 && target == kCapturing ? capture(c, instance) : -1;
  if (r == 0) c.state = kCapturing;
  if (!(flags & REC_OPT_QUIET) && r != -3) mw_send_msg(c.state);
  // Set after a failure as well, so a waiting requester is woken either way.
  if (flags & REC_OPT_WAIT) pbcap_set_flags(instance, REC_INST_DONE);
}

// Takes the idle bit so that requests run one after another, and sets it again at the end. The low
// 16 bits are the target and the next 8 the options: 0x30004 means target 4 with option bits
// 0x30000.
void state_request(Inst& c, int instance, std::uint32_t param) {
  pbcap_wait_flags(instance, REC_INST_IDLE);
  switch_state(c, instance, param & 0xffffu, param & 0xff0000u);
  pbcap_set_flags(instance, REC_INST_IDLE);
}

int pbcap_state_handler(std::uint32_t code, std::uint32_t param, int instance) {
  Inst* c = inst_of(instance);
  if (c == nullptr) return -1;
  switch (code) {
    // Answers 0 even when the capture was refused; the outcome travels in the state message.
    case 0x40010001u: state_request(*c, instance, param); return 0;
    case 0xba000087u: mw_send_msg(0x4006000cu); return 0;
    case 0xba000082u:
      c->state = 0;
      c->cfg->object = 0;  // the picture context deleted it
      return 0;
    case 0xba000083u:
      // A late message, after the capture has ended, is not passed to the application.
      if (c->state != kCapturing) return 0;
      mw_send_msg(0x40060004u);
      switch_state(*c, instance, 0, REC_OPT_QUIET);
      return 0;
    case 0xba000086u:
      mw_send_msg(0x40060003u);
      switch_state(*c, instance, 0, REC_OPT_QUIET | REC_OPT_ABORT);
      return 0;
    case 0x5000000au:
      mw_send_msg(0x40060004u);
      switch_state(*c, instance, 0, REC_OPT_QUIET | REC_OPT_ABORT);
      return 0;
    default: return mw_pending_answer(kName, code, static_cast<VP_INT>(param), instance, -1);
  }
}

// ---------------------------------------------------------------- commands

// 0xba00202b: the capture record into the configuration, while no capture
// reads it.
int set_capture(Inst& c, const rec_capture_rec_t* r) {
  if (r == nullptr) return -1;
  // Held until the function returns, so the whole record is stored under the flags.
  const RecFlagHold hold(kRecFlagsConfig, kFlagWaitMs);
  Config& f = *c.cfg;
  f.width = r->width;
  f.height = r->height;
  f.structure = r->flag;
  f.thumb_w = r->thumb_w;
  f.thumb_h = r->thumb_h;
  f.thumb_x = r->thumb_x;
  f.thumb_y = r->thumb_y;
  f.bg_y = r->bg_y;
  f.bg_cb = r->bg_cb;
  f.bg_cr = r->bg_cr;
  f.name = r->name;
  f.info = r->exif;
  f.limit = r->limit;
  c.quality = kQualityCapture;
  // Rebuilt together with the quality, so the value the view reports matches the tables sent to
  // the DSP.
  mw_jpeg_quality_tables(f.quant, kQualityCapture);
  return 0;
}

int pbcap_func(std::uint32_t cmd, int instance, VP_INT p2) {
  Inst* c = inst_of(instance);
  if (c == nullptr) return -1;
  // The same argument read two ways: as a pointer to a record or as a plain value, depending on
  // the command.
  const auto* r = reinterpret_cast<const VP_INT*>(p2);
  const auto v = static_cast<std::uint32_t>(p2);
  switch (cmd) {
    case 0xba00202bu: return set_capture(*c, reinterpret_cast<const rec_capture_rec_t*>(p2));
    case 0xba002003u: return c->state;
    case 0xba002015u:
      if (r == nullptr) return -1;
      if (static_cast<std::uint32_t>(r[0]) != kFileKind) return 0;
      c->format_id = static_cast<std::uint32_t>(r[1]);
      // Cleared first so that a shorter extension leaves no tail: THM after JPEG would otherwise
      // read THMG. A null pointer in r[3] leaves it empty.
      std::memset(c->extension, 0, sizeof c->extension);
      if (r[3] != 0) {
        const auto* e = reinterpret_cast<const char16_t*>(r[3]);
        // Copies at most four units, which keeps the fifth as terminator.
        for (std::size_t k = 0; k + 1 < 5 && e[k] != 0; ++k) c->extension[k] = e[k];
      }
      return 0;
    case 0xba002020u:
      if (r == nullptr) return -1;
      if (static_cast<std::uint32_t>(r[0]) == kFileKind) c->stream_type = static_cast<std::uint32_t>(r[1]);
      return 0;
    case 0xba002040u: c->thumb_mode = static_cast<std::uint8_t>(v); return 0;
    case 0xba00205fu: c->option = static_cast<std::uint8_t>(v); return 0;
    // Noted: a command meant for another kind shows where it went.
    default: return mw_pending_answer(kName, cmd, instance, p2, -1);
  }
}

}  // namespace

// The smaller of the two, rounded down to 4 KB and capped at 32 MB: 0x12345 free with a limit of
// 0x20000 gives 0x12000. Anything under 0x1000 gives 0, which capture treats as no room.
std::uint32_t rec_pbcap_bits(std::uint32_t largest_free, std::uint32_t limit) {
  const std::uint32_t bits = (largest_free < limit ? largest_free : limit) / kBitsStep * kBitsStep;
  return bits > kBitsMax ? kBitsMax : bits;
}

// One byte per pixel in whole KB, plus a 1 MB margin: 1920 x 1080 gives 2025 + 1024 = 3049. The
// product is taken in 64 bits so that large sizes do not wrap before the shift.
std::uint32_t rec_pbcap_required_kb(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) * height) >> 10) + 1024;
}

// Filled by position, so the order must follow the members of mw_recorder_ops.
const mw_recorder_ops rec_pbcap_ops{pbcap_init, pbcap_create,        pbcap_release,    pbcap_set,       pbcap_get,
                                    pbcap_mux,  pbcap_state_handler, pbcap_wait_flags, pbcap_set_flags, pbcap_func};

// Copies the fields without taking any flag, so a command running in another task may be caught
// halfway. On -1 the caller's record is untouched.
int rec_pbcap_view(int instance, rec_pbcap_view_t* out) {
  Inst* c = inst_of(instance);
  if (c == nullptr || out == nullptr) return -1;
  *out = rec_pbcap_view_t{};
  out->state = c->state;
  out->option = c->option;
  out->thumb_mode = c->thumb_mode;
  out->quality = c->quality;
  out->format_id = c->format_id;
  out->stream_type = c->stream_type;
  // The length is the destination's, so both extension arrays must keep the same size.
  std::memcpy(out->extension, c->extension, sizeof out->extension);
  const Config& f = *c->cfg;
  out->width = f.width;
  out->height = f.height;
  out->thumb_w = f.thumb_w;
  out->thumb_h = f.thumb_h;
  out->limit = f.limit;
  out->structure = f.structure;
  out->object = f.object;
  return 0;
}

// Only forgets the pointers and numbers, so that init can run again; nothing is freed.
void rec_pbcap_reset_for_test(void) { g = Kind{}; }
