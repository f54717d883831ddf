// The sound recorder kind (pipeline 2): sound alone into a file, by default
// WAV. Its state handler switches between idle and voice recording in the
// State Transition Manager; its mux handler names, opens, feeds and closes
// the file in the Recorder Mux Manager.
#include <cstring>
#include <new>
#include <string>

#include "audio/api.h"
#include "audio/frames.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/rec_config.h"
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/rec_mux.h"
#include "mw/rec_sound.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "storage/ff.h"
#include "sys/mqueue.h"
#include "sys/printk.h"

namespace {

// Runs a sound recording as a handshake between a state side and a mux side. A start request
// claims the audio resource, checks the space, builds the bitstream object and encoder, fills a
// mux context and queues its start message before sound flows. The first data message opens the
// file, and later ones feed the format writer until it reports the end. Both sides share one
// instance and its event flag, whose file-open and file-closed bits tell the state side how far
// the mux side has come. snd_init has to run first, because it allocates that instance, its flag
// and its context pool.
constexpr std::uint32_t kFlgFileOpen = 0x4000, kFlgFileClosed = 0x8000;
constexpr TMO kWaitMs = 10000;
constexpr std::uint32_t kMaxMb = 3750;
// 0x3000 KB is 12288 KB, or 12 MB; space_watch warns below it.
constexpr std::uint32_t kLowSpaceKb = 0x3000;
constexpr std::uint32_t kResAudio = 0xb8008006u;
// Counted in UTF-16 units, not bytes.
constexpr int kNameUnits = 64;

// The audio set-up the next recording takes.
struct AudioCfg {
  std::uint8_t codec = AUDIO_CODEC_PCM;
  std::uint8_t option = 0;  // 0xba002039
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bit_rate = 0;
};

// Lives in a heap block made once by snd_init. The flag and the pool survive a release; the other
// fields fall back to these defaults.
struct Inst {
  std::uint8_t used = 0;
  std::uint8_t pipe = 0;
  std::uint8_t index = 0;
  std::int16_t flag = 0;
  // 0 when idle, REC_SOUND_STATE while recording; switch_state changes it only after the
  // transition succeeded.
  std::uint8_t state = 0;
  mux_ctx_pool_t* pool = nullptr;
  AudioCfg audio;
  // Multiplied by 1024 for the writer: 1850 MB becomes 1894400 KB.
  std::uint32_t limit_mb = 1850;
  std::uint32_t format_id = 0;
  // Up to four units and a terminator.
  char16_t extension[5] = {u'W', u'A', u'V', 0, 0};
  std::uint32_t stream_id = 0;
  // 0 means no object. encoder_setup creates it, and once a context carries its ID, end_context
  // deletes it.
  int aobj = 0;
};

struct Kind {
  std::int16_t mutex = 0;
  std::uint8_t initialised = 0;
  Inst* inst = nullptr;
};
Kind g;

// Only instance 0 exists, and it must be in use. The three flag helpers below skip the in-use
// test, as the event flag exists from snd_init on.
Inst* inst_of(int i) { return g.inst && i == 0 && g.inst[0].used ? &g.inst[0] : nullptr; }

struct KindLock : RecKindLock {
  KindLock() : RecKindLock(g.mutex) {}
};

// Waits for all the given bits and consumes them on success; a timeout after ten seconds gives -1.
int wait_flags(int i, std::uint32_t bits) {
  Inst* c = g.inst && i == 0 ? &g.inst[0] : nullptr;
  if (c == nullptr || c->flag <= 0) return -1;
  const ER e = rec_inst_wait(c->flag, bits, kWaitMs);
  if (e != E_OK) printk("STM wait flag failed ErrorCode: %d", e);
  return e == E_OK ? 0 : -1;
}
int set_flags(int i, std::uint32_t bits) {
  Inst* c = g.inst && i == 0 ? &g.inst[0] : nullptr;
  if (c == nullptr || c->flag <= 0) return -1;
  return set_flg(c->flag, bits) == E_OK ? 0 : -1;
}
int clear_flags(int i, std::uint32_t bits) {
  Inst* c = g.inst && i == 0 ? &g.inst[0] : nullptr;
  if (c == nullptr || c->flag <= 0) return -1;
  // The complement is needed because clr_flg keeps the bits it is given.
  return clr_flg(c->flag, ~bits) == E_OK ? 0 : -1;
}

// ---------------------------------------------------------------- kind

int snd_init() {
  if (rec_init_once(g.initialised != 0, &g.mutex) < 0) return -1;
  std::int16_t flag = 0;
  // The idle bit starts set, so the first state request does not wait for a switch that never ran.
  void* p = rec_kind_alloc(sizeof(Inst), REC_INST_IDLE, &flag, "mw_sound_recorder_init: allocate context fail",
                           "mw_sound_recorder_init: allocate context fail");
  if (p == nullptr) return -1;
  // The block is raw memory; the instance has to be constructed before its fields are assigned.
  g.inst = new (p) Inst{};
  g.inst[0].flag = flag;
  g.inst[0].pool = mux_pool_create_sound();
  if (g.inst[0].pool == nullptr) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  // Set last, so an initialisation that failed on the way is not marked as done.
  g.initialised = 1;
  return 0;
}

int snd_create(int pipe) {
  return rec_kind_create(g.inst, g.mutex, pipe, "VLTA av_recorder has too many instances");
}

int snd_release(int instance) {
  return rec_kind_release(g.inst, g.mutex, instance, "VLTA av private_context of recorder has NULL", [](Inst& c) {
    // snd_init makes the flag and the pool only once, so they are carried over the reset.
    const std::int16_t flag = c.flag;
    mux_ctx_pool_t* pool = c.pool;
    c = Inst{};
    c.flag = flag;
    c.pool = pool;
  });
}

// This kind has no parameters of this sort: every set, like every get below, is refused.
int snd_set(int, std::uint32_t, std::uint32_t) {
  KindLock lock;
  return -1;
}
int snd_get(int, std::uint32_t, std::uint32_t*) {
  KindLock lock;
  return -1;
}

// ---------------------------------------------------------------- start and stop

void send_app(std::uint32_t word) { mw_send_msg(word); }

bool file_stream(std::uint32_t stream) { return mw_stream_cmd(MW_STREAM_GET_KIND, static_cast<VP_INT>(stream), 0) == 1; }

// The space check of a sound recording: the root drive's free KB against
// the format's least (into the core's space flag).
bool space_ok(const Inst& c) {
  rec_core_ctx_t* core = rec_core();
  // The verdict lives in the core context because start_encoder and record_to_idle read it later.
  // It starts as 1 so that a stream that is not a file passes without a check.
  core->space_ok = 1;
  if (!file_stream(c.stream_id)) return true;
  const mw_format_ops* ops = nullptr;
  int least = 0;
  if (fmt_get_impl(static_cast<VP_INT>(c.format_id), &ops) == 0 && ops != nullptr) {
    least = ops->func ? ops->func(MW_FMT_GET_MIN_SPACE, 0) : 0;
    fmt_release_impl(&ops);
  }
  const int free_kb = mw_get_root_free_space();
  core->min_space_kb = least < 0 ? 0 : static_cast<std::uint32_t>(least);
  // Free space must exceed the least amount; an equal figure is refused.
  core->space_ok = free_kb > least ? 1 : 0;
  if (core->space_ok == 0) printk("REC_state: no room for a sound recording (%d KB free)", free_kb);
  return core->space_ok != 0;
}

// Frames a second of an encoder type and its bitstream bytes a frame.
std::uint32_t frames_per_second(std::uint8_t codec) { return codec == 0x22 ? 0x18 : 0x30; }

// The audio object and the encoder set-up; false with nothing left behind.
bool encoder_setup(Inst& c) {
  // Waiting takes the flag, so it is set again at once. This only lets an earlier recording
  // finish; the start message takes the flag for the new one.
  if (recorder_wait_flags(REC_FLG_MUX_IDLE_0, kWaitMs) == 0) recorder_set_flags(REC_FLG_MUX_IDLE_0);
  const RecFlagHold lock(REC_FLG_AUDIO);
  const std::uint32_t frames = frames_per_second(c.audio.codec);
  const std::uint32_t frame = audio_enc_frame_bs_size(c.audio.codec);
  // Room for five seconds of sound: at 48 frames a second that is 240 frames of bitstream, with
  // 3840 for the descriptors.
  const std::uint32_t bits = 5 * frames * frame, descs = 80 * frames;
  c.aobj = iavobj_create(bits, descs);
  if (c.aobj <= 0) {
    printk("not enough freespace %d %d %d", static_cast<int>(bits), static_cast<int>(descs), c.aobj);
    // A failed create may have left an error value here, and the rest of the code reads 0 as no
    // object.
    c.aobj = 0;
    return false;
  }
  dsp_audio_enc_param_t ap{};
  ap.codec = c.audio.codec;
  ap.rate = c.audio.rate;
  ap.channels = static_cast<std::uint8_t>(c.audio.channels);
  ap.option = c.audio.option;
  ap.bit_rate = c.audio.bit_rate;
  ap.obj = static_cast<std::uint32_t>(c.aobj);
  if (setup_audio_encode(&ap) != 0) {
    printk("RECORDER: audio encoder set-up refused");
    // Deleted here because no mux context carries the object yet; the caller then only has the
    // resource to release.
    iavobj_delete(c.aobj);
    c.aobj = 0;
    return false;
  }
  return true;
}

// The WAVE tag of an encoder type: 1 PCM, 0x11 IMA ADPCM, 0 none.
std::uint32_t coding_of(std::uint8_t codec) { return codec == 0 ? 1 : codec == 0x60 ? 0x11 : 0; }

// Takes a sound context and fills its record for the recording.
mux_context_t* take_context(Inst& c) {
  mux_context_t* ctx = mw_mmgr_get_sound_context(c.pool, c.pipe, c.index);
  if (ctx == nullptr) return nullptr;
  auto* r = static_cast<mux_sound_t*>(ctx->priv);
  r->format_id = c.format_id;
  std::memcpy(r->extension, c.extension, sizeof r->extension);
  r->stream_type = c.stream_id;
  // From here on the context carries the object's ID, and end_context deletes the object through
  // it.
  r->obj_id = static_cast<std::uint32_t>(c.aobj);
  fmt_sound_t& s = r->rec;
  if (c.audio.codec != 0xf0) {
    s.audio_fmt = coding_of(c.audio.codec);
    // The header's channels and rate come from the track the encoder type yields, not straight
    // from the settings.
    const rec_audio_track_t t = rec_cfg_audio_track(c.audio.codec, c.audio.rate, c.audio.channels);
    s.channels = static_cast<decltype(s.channels)>(t.channels);
    s.sample_rate = static_cast<decltype(s.sample_rate)>(t.sample_rate);
  }
  s.obj_id = r->obj_id;
  s.bits_base = iavobj_get_bits_base(c.aobj);
  // One past the last byte of the bitstream buffer.
  s.bits_limit = s.bits_base + iavobj_get_bits_len(c.aobj);
  s.size_limit_kb = c.limit_mb * 1024u;
  // PCM samples are 16 bits wide, IMA ADPCM samples 4.
  s.bits_per_sample = c.audio.codec == 0 ? 16 : 4;
  // Context states: 0 is not started, 1 is armed and waiting for sound, 2 is opening or writing
  // the file.
  ctx->state = 0;
  return ctx;
}

void start_encoder(Inst& c) {
  // Without room neither object nor context was built, so two commands go out and the encoder and
  // the capture stay untouched.
  if (rec_core()->space_ok == 0) {
    mw_recorder_cmd(0xba00004bu, 0, 0);
    mw_recorder_cmd(0xba000086u, 0, c.pipe);
    return;
  }
  // Frames are announced to the mux queue and a run-out to the state machine's queue. Both are set
  // before the encoder starts, so its first frames are not missed.
  iavobj_set_frame_thres(static_cast<int>(mw_mmgr_queue()), c.aobj, 1);
  iavobj_set_mem_runout(rec_stm_queue_id(), c.aobj, 2, 4 * frames_per_second(c.audio.codec));
  if (start_audio_encode() != 0) printk("RECORDER: start_audio_encode refused");
  // No video to start the capture with: it starts now.
  ain_start();
}

// Lack of room is not a failure here: the result is still 0 and the state becomes recording, to be
// left through the normal stop. Only a failed encoder set-up or a missing context gives -1, with
// the object and the resource given back.
int idle_to_record(Inst& c, int instance) {
  if (mw_resource_cmd(0xb8000005u, static_cast<VP_INT>(kResAudio), kWaitMs) < 0)
    printk("REC_state: Can't get resource to audio record");
  // Both file flags start clear: the stop then waits for a close only
  // while a file or an armed context is still there.
  clear_flags(instance, kFlgFileOpen | kFlgFileClosed);
  const bool room = space_ok(c);
  if (room && !encoder_setup(c)) {
    mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(kResAudio), 0);
    return -1;
  }
  if (room && take_context(c) == nullptr) {
    // No context took the object over, so it has to be deleted here.
    iavobj_delete(c.aobj);
    c.aobj = 0;
    mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(kResAudio), 0);
    return -1;
  }
  // Queued before the encoder starts, so the context is armed ahead of the first data message;
  // data for a context in state 0 is dropped.
  if (room) snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(REC_SOUND_MSG_START), 0, static_cast<VP_INT>(c.pipe));
  start_encoder(c);
  // Ends when the first sound reaches open_file. The result is ignored, so a recording without
  // sound yet still counts as started.
  wait_flags(instance, kFlgFileOpen);
  return 0;
}

int record_to_idle(int instance) {
  printk("recsoundfctl_vorecord_to_idle 1");
  printk("recsoundfctl_vorecord_to_idle 2");
  // The encoder ran only if the space check passed, so the same verdict decides whether there is
  // anything to stop.
  if (rec_core()->space_ok != 0) stop_audio_encode();
  printk("recsoundfctl_vorecord_to_idle 3");
  if (rec_core()->space_ok != 0 && wait_flags(instance, kFlgFileClosed) < 0) {
    // No sound ever came: the context still waits, armed, holding the mux
    // idle flag. It ends without a file.
    snd_mqueue(mw_mmgr_queue(), static_cast<VP_INT>(REC_SOUND_MSG_RELEASE), 0,
               static_cast<VP_INT>(g.inst ? g.inst[0].pipe : 0));
  }
  printk("recsoundfctl_vorecord_to_idle 4");
  aenc_close();
  printk("recsoundfctl_vorecord_to_idle 5");
  // Taking each idle flag and setting it again waits for the mux side to finish without keeping
  // the flag.
  for (std::uint32_t bit : {REC_FLG_MUX_IDLE_0, REC_FLG_MUX_IDLE_1, REC_FLG_MUX_IDLE_IMG})
    if (recorder_wait_flags(bit, kWaitMs) == 0) recorder_set_flags(bit);
  printk("recsoundfctl_vorecord_to_idle byebye");
  // Released after the waits above, so that the next user does not get the audio resource while
  // the file is still being finished.
  mw_resource_cmd(0xb8000006u, static_cast<VP_INT>(kResAudio), 0);
  return 0;
}

void switch_state(Inst& c, int instance, std::uint32_t target, std::uint32_t flags) {
  // A pair that is not a real transition, such as recording to recording, keeps -1 and changes
  // nothing.
  int r = -1;
  if (c.state == 0 && target == REC_SOUND_STATE) r = idle_to_record(c, instance);
  else if (c.state == REC_SOUND_STATE && target == 0) r = record_to_idle(instance);
  if (r == 0) c.state = static_cast<std::uint8_t>(target);
  // Sends the state actually reached, so after a failed start the application hears the old one.
  if (!(flags & REC_OPT_QUIET)) send_app(c.state);
  // Set after failures too, so a caller waiting for completion is not left hanging.
  if (flags & REC_OPT_WAIT) set_flags(instance, REC_INST_DONE);
}

int snd_state_handler(std::uint32_t code, std::uint32_t param, int instance) {
  Inst* c = inst_of(instance);
  if (c == nullptr) return -1;
  switch (code) {
    case 0x40010001u:
      // Taking the idle bit for the whole switch lets others wait for its end; it is set again
      // below.
      wait_flags(instance, REC_INST_IDLE);
      // The low 16 bits are the target state, bits 16 to 23 the options.
      switch_state(*c, instance, param & 0xffffu, param & 0xff0000u);
      set_flags(instance, REC_INST_IDLE);
      return 0;
    case 0xba000087u: send_app(0x4006000cu); return 0;
    // feed issues this code when the writer returns -3. The application is told the cause first,
    // and the stop itself is quiet.
    case 0xba000084u:
      send_app(0x4006000au);
      switch_state(*c, instance, 0, REC_OPT_QUIET);
      return 0;
    // Issued by space_watch and by a start without room. It is only passed on: the state stays as
    // it is, and in state 7 nothing is sent.
    case 0xba000086u:
      if (c->state != 7) send_app(0x40060003u);
      return 0;
    case 0x5000000cu:
      send_app(0x40060004u);
      switch_state(*c, instance, 0, REC_OPT_QUIET);
      return 0;
    default: return -1;
  }
}

// ---------------------------------------------------------------- mux context

mux_sound_t* sound_of(mux_context_t* ctx) { return static_cast<mux_sound_t*>(ctx->priv); }

// For log lines only. Each unit outside ASCII becomes a question mark, so a surrogate pair prints
// two.
std::string narrow(const char16_t* s) {
  std::string out;
  for (int i = 0; i < kNameUnits && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

// Asks only for what the record does not hold yet. If just one half is obtained it stays in the
// record, and end_context gives it back.
bool take_stream(mux_sound_t* r) {
  fmt_stream_ref_t& ref = r->rec.p_sink;
  if (ref.ops == nullptr) mw_stream_cmd(MW_STREAM_GET_OPS, static_cast<VP_INT>(r->stream_type), reinterpret_cast<VP_INT>(&ref.ops));
  if (ref.ops != nullptr && ref.handle == nullptr) ref.handle = mw_stream_ctx_get();
  return ref.ops != nullptr && ref.handle != nullptr;
}

void wait_written(mux_sound_t* r) {
  const fmt_stream_ref_t& ref = r->rec.p_sink;
  if (ref.ops && ref.ops->func) ref.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(r->rec.name));
}

// Everything the context holds goes back; the recording's end is told.
void end_context(mux_context_t* ctx, int instance) {
  mux_sound_t* r = sound_of(ctx);
  if (r->obj_id != 0) iavobj_delete(static_cast<int>(r->obj_id));
  // The ID is dead after the delete above, so the instance must not keep it.
  if (g.inst) g.inst[0].aobj = 0;
  recorder_set_flags(REC_FLG_MUX_IDLE_0);
  // Wakes record_to_idle, which waits for this bit after stopping the encoder.
  set_flags(instance, kFlgFileClosed);
  ctx->state = 0;
  // Uses the stream's function table, so it has to come before that table is put back.
  wait_written(r);
  fmt_stream_ref_t& ref = r->rec.p_sink;
  if (ref.ops != nullptr) mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&ref.ops), 0);
  if (ref.handle != nullptr) mw_stream_ctx_release(ref.handle);
  // take_stream tests for null, so a leftover pointer would be taken for a valid handle in the
  // next recording.
  ref = {};
  if (ctx->fctx != nullptr) fmt_release_context(ctx->fctx);
  ctx->fctx = nullptr;
  if (ctx->format != nullptr) fmt_release_impl(&ctx->format);
  ctx->format = nullptr;
  // Last, because the record used above belongs to the context.
  rel_sound_context(g.inst ? g.inst[0].pool : nullptr, ctx);
}

// A file that could not be named, opened or given its header: the context
// ends and the half-made file goes.
int open_failed(mux_context_t* ctx, int instance, bool named) {
  mux_sound_t* r = sound_of(ctx);
  r->file_stream = 0;
  // Copied first, since end_context returns the context and its record to the pool.
  std::u16string name(r->rec.name, r->rec.name + mw_wcslen(r->rec.name));
  end_context(ctx, instance);
  if (named) {
    // Opening for writing leaves an empty file under the name, which is then deleted through the
    // file database.
    if (ff_file_t* f = ff_fopen(name.c_str(), u"w")) ff_fclose(f);
    AMP_dmf_del_file(1, name.c_str());
  }
  return 0;
}

// Returns 1 with the file open, or 0 after open_failed has already ended the context; the caller
// must not use the context after 0.
int open_file(mux_context_t* ctx, int instance) {
  mux_sound_t* r = sound_of(ctx);
  fmt_sound_t& s = r->rec;
  // Set before any step that can fail, so idle_to_record is released even when the opening goes
  // wrong.
  set_flags(instance, kFlgFileOpen);
  // Leaving state 1 makes a late release message harmless: it ends only contexts that are still
  // armed.
  ctx->state = 2;
  if (fmt_get_impl(static_cast<VP_INT>(r->format_id), &ctx->format) != 0 || ctx->format == nullptr ||
      (ctx->fctx = fmt_alloc_context()) == nullptr || !take_stream(r))
    return open_failed(ctx, instance, false);
  ctx->fctx->kind = MUX_CTX_SOUND;
  ctx->fctx->record = &s;
  ctx->fctx->instance = nullptr;
  const bool files = s.p_sink.ops->func && s.p_sink.ops->func(MW_STREAM_GET_KIND, 0) == 1;
  std::memset(s.name, 0, sizeof s.name);
  if (files) {
    if (AMP_system_cmd(0xb0000084u, 0, 0) == -1) printk("MMGR: No storage present");
    // No name was made, so there is no file to remove and the flag passed is false.
    if (dmf_create_file(1, r->extension, s.name, kNameUnits, 0) == -1) return open_failed(ctx, instance, false);
    printk("%s created", narrow(s.name).c_str());
    r->file_stream = 1;
  } else {
    std::u16string n = u"VLTB0001.";
    n.append(r->extension, r->extension + mw_wcslen(r->extension));
    // Copies at most 63 units into the cleared buffer, which leaves a terminator.
    std::memcpy(s.name, n.c_str(), sizeof(char16_t) * std::min<std::size_t>(n.size(), kNameUnits - 1));
  }
  if (s.p_sink.ops->open(s.p_sink.handle, s.name, u"w") < 0) return open_failed(ctx, instance, files);
  // The format opens after the stream. On failure both are closed in reverse order before the file
  // is removed.
  if (ctx->format->open == nullptr || ctx->format->open(ctx->fctx) < 0) {
    if (ctx->format->close) ctx->format->close(ctx->fctx);
    s.p_sink.ops->close(s.p_sink.handle);
    return open_failed(ctx, instance, files);
  }
  return 1;
}

// Runs with each data message that has an open file. A missing root or a failed query counts as 0
// KB and so raises the low-space command too.
void space_watch(int pipe) {
  const int root = AMP_system_cmd(0xb0000084u, 0, 0);
  // The root index becomes a drive letter: 2 gives C.
  const int kb = root < 0 ? 0 : AMP_system_cmd(0xb0000075u, 'A' + root, 0);
  const std::uint32_t free_kb = kb < 0 ? 0 : static_cast<std::uint32_t>(kb);
  AMP_free_space_cache_set(free_kb);
  if (free_kb < kLowSpaceKb) mw_recorder_cmd(0xba000086u, 0, pipe);
}

void close_file(mux_context_t* ctx, int instance) {
  mux_sound_t* r = sound_of(ctx);
  fmt_sound_t& s = r->rec;
  r->file_stream = 0;
  // The format closes while its stream is still open. open_file cleared the instance pointer, so a
  // null one means there is nothing to finish.
  if (ctx->format->close && ctx->fctx->instance) ctx->format->close(ctx->fctx);
  s.p_sink.ops->close(s.p_sink.handle);
  printk("%s closed", narrow(s.name).c_str());
  end_context(ctx, instance);
}

int feed(mux_context_t* ctx, std::uint32_t count, int pipe) {
  const int instance = ctx->instance;
  // The message that opens the file also goes on to the writer, so its frames are not lost.
  if (ctx->state == 1 && open_file(ctx, instance) == 0) return 0;
  space_watch(pipe);
  const int res = ctx->format->process(ctx->fctx, FMT_OP_FORWARD, static_cast<VP_INT>(count), 0);
  // Only requests the stop; the file stays open until the writer returns -6.
  if (res == -3) mw_recorder_cmd(0xba000084u, 0, pipe);
  // The writer's end of stream closes the file, and end_context then reports it to the waiting
  // stop.
  if (res == -6) close_file(ctx, instance);
  return 0;
}

int snd_mux_handler(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  mux_context_t* ctx = slot ? slot->ctx : nullptr;
  if (ctx == nullptr || ctx->type != MUX_CTX_SOUND) return 0;
  switch (code) {
    case REC_SOUND_MSG_START:
      // A second start for a context already armed or writing is ignored.
      if (ctx->state != 0) return 0;
      ctx->command = code;
      // Held for the whole recording; end_context sets it again.
      recorder_wait_flags(REC_FLG_MUX_IDLE_0, kWaitMs);
      ctx->state = 1;
      return 0;
    case REC_SOUND_MSG_DATA:
      // Data that arrives after the context ended is dropped.
      if (ctx->state == 0) return 0;
      return feed(ctx, param, slot->pipeline);
    case REC_SOUND_MSG_RELEASE:
      // A context in state 2 has a file and ends through close_file instead.
      if (ctx->state == 1) end_context(ctx, ctx->instance);
      return 0;
    default: return 0;
  }
}

// ---------------------------------------------------------------- commands

int audio_rebuild(Inst& c, const VP_INT* r) {
  if (r == nullptr) return -1;
  const RecFlagHold lock(REC_FLG_AUDIO);
  if (!lock.held()) return -1;
  const auto codec = static_cast<std::uint8_t>(r[0]);
  // A WAVE file holds PCM or IMA ADPCM: other encoder types are the video
  // recorder's and leave the sound recorder's type as it is.
  if (codec == AUDIO_CODEC_PCM || codec == AUDIO_CODEC_ADPCM) c.audio.codec = codec;
  if (r[2] != 0) c.audio.rate = static_cast<std::uint32_t>(r[2]);
  if (r[3] != 0) c.audio.channels = static_cast<std::uint32_t>(r[3]);
  return 0;
}

int snd_func(std::uint32_t cmd, int instance, VP_INT p2) {
  Inst* c = inst_of(instance);
  if (c == nullptr) return -1;
  const auto* r = reinterpret_cast<const VP_INT*>(p2);
  switch (cmd) {
    case 0xba002003u: return c->state;
    case 0xba002015u:
      if (r == nullptr) return -1;
      c->format_id = static_cast<std::uint32_t>(r[1]);
      std::memset(c->extension, 0, sizeof c->extension);
      // Copies all five units whatever the string's length, so the source must be readable that
      // far. A null pointer leaves the extension empty.
      if (r[3] != 0) std::memcpy(c->extension, reinterpret_cast<const char16_t*>(r[3]), sizeof c->extension);
      c->extension[4] = 0;
      return 0;
    case 0xba002016u: return audio_rebuild(*c, r);
    case 0xba002020u:
      if (r == nullptr) return -1;
      c->stream_id = static_cast<std::uint32_t>(r[1]);
      return 0;
    case 0xba002039u: {
      // encoder_setup holds the same flag, so a set-up in progress does not see its values change.
      const RecFlagHold lock(REC_FLG_AUDIO);
      c->audio.option = static_cast<std::uint8_t>(p2);
      return 0;
    }
    case 0xba00203au: {
      const RecFlagHold lock(REC_FLG_AUDIO);
      c->audio.codec = AUDIO_CODEC_PCM;
      return 0;
    }
    case 0xba002083u: {
      const RecFlagHold lock(REC_FLG_AUDIO);
      const auto mb = static_cast<std::uint32_t>(p2);
      // Capped rather than refused: 5000 becomes 3750. take_context reads the limit, so a change
      // applies from the next recording.
      c->limit_mb = mb < kMaxMb ? mb : kMaxMb;
      return 0;
    }
    default: return -1;
  }
}

}  // namespace

// The entries are matched by position, so their order must follow the members of mw_recorder_ops.
const mw_recorder_ops rec_sound_ops{snd_init,          snd_create,      snd_release, snd_set,   snd_get,
                                    snd_mux_handler,   snd_state_handler, wait_flags, set_flags, snd_func};

void rec_sound_reset_for_test(void) { g = Kind{}; }

// Gives -1 and leaves the output untouched unless instance 0 has been created.
int rec_sound_view(int instance, rec_sound_view_t* out) {
  Inst* c = inst_of(instance);
  if (c == nullptr || out == nullptr) return -1;
  out->state = c->state;
  out->codec = c->audio.codec;
  out->rate = c->audio.rate;
  out->channels = c->audio.channels;
  out->limit_mb = c->limit_mb;
  out->format_id = c->format_id;
  std::memcpy(out->extension, c->extension, sizeof out->extension);
  out->stream_id = c->stream_id;
  return 0;
}
