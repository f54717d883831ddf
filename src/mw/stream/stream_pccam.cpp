// The PC-camera stream: MJPEG video as USB video class 1.0 payloads, sound as
// audio class transfers, or both raw on the USB pipes.
#include <algorithm>

#include "../pending/usb.h"
#include "stream_common.h"

using namespace mwstream;

namespace {

// 102,400 bytes, room for exactly 200 video payloads of 512 bytes. It is also the largest audio or
// raw frame accepted, while larger video frames are sent in several fills.
constexpr std::uint32_t kSendBuf = 0x19000;
// Together with the 6-byte header this makes a 512-byte payload.
constexpr std::uint32_t kPayloadData = 506;
constexpr std::uint32_t kHeaderLen = 6;
constexpr int kAudioTmo = 40;
constexpr std::uint32_t kDefaultRate = 30;
constexpr std::uint32_t kMsgStopEncode = 0xf1000007u;

struct PcInstance {
  std::uint16_t index;
  std::uint16_t used;
  mw_stream_frame_info_t desc;
  std::uint32_t cur_rate;
  std::uint32_t def_rate;
  // Frame thinning state: drop_step is 30 minus the current rate, so it is 0 at full rate and
  // nothing is ever dropped. drop_acc carries the debt from one frame to the next.
  std::uint32_t drop_step;
  std::uint32_t drop_acc;
  std::uint8_t opened;
  std::uint32_t frames, audio_frames, video_frames;
  // Consecutive sends that returned -1; another result from a video or raw send sets it back to 0.
  std::uint32_t tx_fails;
  std::uint8_t* send;
  // The pointer align_buf_rel needs; send is the aligned address that the data is built in.
  void* send_raw;
};

struct PcKind : KindTable<PcInstance, 1> {
  // Polled by the wait loop in pc_func while pc_close sets it, so it is volatile to be read afresh
  // on each pass.
  volatile std::uint8_t closed = 0;
  std::uint8_t header_len = kHeaderLen;
  // Carried from frame to frame because bit 0 has to alternate between them; see
  // send_video_payloads.
  std::uint8_t header_info = 0x84;
};
PcKind g;

int pc_init() {
  return g.start({"STREAM_PCCAM: was inited before", "STREAM_PCCAM: can't create mutex",
                  "STREAM_PCCAM: allocate context fail", nullptr});
}

int pc_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  if (code != MW_STREAM_FRAME_INFO) {
    log("STREAM_PCCAM: PARAM_SET ID unknown");
    return -1;
  }
  auto* src = as_ptr<const mw_stream_frame_info_t>(value);
  PcInstance* in = g.open_of(ctx);
  if (!in || !src) return -1;
  Lock lock(g.mtx);
  // The structure is copied, so the caller may reuse its own. The ring addresses inside it still
  // refer to the caller's memory.
  in->desc = *src;
  return 0;
}

int pc_get_param(STREAM_CONTEXT* ctx, std::uint32_t, std::uintptr_t*) {
  if (!ctx) return -1;
  log("STREAM_PCCAM: PARAM_GET ID unknown");
  return -1;
}

int pc_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  if (!ctx) {
    log("VLTA external io context of stream has NULL");
    return -1;
  }
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  PcInstance* in = g.free_slot();
  if (!in) {
    log("STREAM_PCCAM: too many instances");
    return -1;
  }
  void* aligned = nullptr;
  void* raw = nullptr;
  // The buffer is obtained before the slot is touched, so a failure here leaves nothing to undo.
  int r = align_buf_get(&aligned, &raw, kSendBuf, 8);
  if (r < 0 || !aligned) {
    log("get_align_buf failed for sending buffer.");
    return r < 0 ? r : -1;
  }
  g.clear(in);
  in->used = 1;
  in->opened = 1;
  // Kind 4 is neither video (2) nor audio (0), so pc_write skips frames until MW_STREAM_FRAME_INFO
  // sets a real kind.
  in->desc.kind = 4;
  in->send = static_cast<std::uint8_t*>(aligned);
  in->send_raw = raw;
  in->def_rate = kDefaultRate;
  std::uint32_t rate = uavc_get_xu12_value();
  // A rate of 0 or above 30 falls back to 30: 45 becomes 30, 20 stays 20 and gives a drop_step of
  // 10.
  in->cur_rate = (rate == 0 || rate > kDefaultRate) ? kDefaultRate : rate;
  in->drop_step = kDefaultRate - in->cur_rate;
  in->drop_acc = 0;
  ctx->type = MW_STREAM_TAG_PCCAM;
  ctx->priv = in;
  log("pccam_stream(): MJPEG default fr = %d, MJPEG current fr = %d.", static_cast<int>(in->def_rate),
      static_cast<int>(in->cur_rate));
  uavc_clear_device_status(UAVC_STATUS_STREAMING);
  // Must be lowered on each open, or a later MW_STREAM_WAIT_CLOSE would return at once on the flag
  // left by the previous close.
  g.closed = 0;
  log("pccam stream opened");
  return 0;
}

int pc_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA external io context of stream has NULL");
    return -1;
  }
  PcInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA external io private_context of stream has NULL");
    return -1;
  }
  // The raw pointer has to be used before g.clear wipes the slot. A failed release is logged and
  // returned, but the stream is closed all the same.
  int r = align_buf_rel(in->send_raw);
  if (r < 0) log("rel_align_buf failed for sending buffer.");
  Lock lock(g.mtx);
  g.clear(in);
  ctx->priv = nullptr;
  uavc_clear_device_status(UAVC_STATUS_STREAMING);
  g.closed = 1;
  log("pccam stream closed");
  return r;
}

// The frame as one or two pieces: a frame that runs past the ring limit
// continues at the ring base.
struct Parts {
  const std::uint8_t* p[2];
  std::uint32_t n[2];
};
// With base 0x1000, limit 0x2000, start 0x1f00 and size 0x300, the pieces are 0x100 bytes at
// 0x1f00 and 0x200 bytes at 0x1000. A zero base means no ring, and then the frame stays in one
// piece. An unused second piece has length 0, which callers test before using its pointer.
Parts split(const mw_stream_frame_info_t& d, std::uint32_t size) {
  Parts s{{reinterpret_cast<const std::uint8_t*>(d.start), nullptr}, {size, 0}};
  if (d.base && d.limit > d.start && d.start + size > d.limit) {
    s.n[0] = static_cast<std::uint32_t>(d.limit - d.start);
    s.p[1] = reinterpret_cast<const std::uint8_t*>(d.base);
    s.n[1] = size - s.n[0];
  }
  return s;
}

// The UVC header's presentation time counts the 48 MHz device clock; the
// frame's is 90 kHz.
std::uint32_t pts_48mhz(std::uint64_t pts_90khz) { return static_cast<std::uint32_t>(pts_90khz * 1600u / 3u); }

int send_video_payloads(PcInstance* in, std::uint32_t size) {
  const mw_stream_frame_info_t& d = in->desc;
  // Video is not joined across the ring end. The result 1 tells pc_write that the frame was
  // dropped, and returning before header_info changes means a dropped frame uses up no FID.
  if (d.limit && d.start + size > d.limit) {
    log("[Warning] uvc 1.0: data wrap around, drop it.");
    return 1;
  }
  // A frame larger than the buffer (a YUY2 picture is 153,600 bytes) goes
  // in as many transfers as it needs, all with the frame's FID.
  constexpr std::uint32_t kPerBuffer = kSendBuf / (kHeaderLen + kPayloadData);
  // Rounds up: 1,000 bytes need 2 payloads, and a 153,600-byte picture needs 304, sent as
  // transfers of 200 and 104. An empty frame still sends one payload that is only a header.
  const std::uint32_t payloads = std::max<std::uint32_t>(1, (size + kPayloadData - 1) / kPayloadData);
  // Bit 0, the FID, flips once per frame and bit 1, the end mark, starts clear. From 0x84 the
  // first frame uses 0x85 and stores 0x87; the next one uses 0x84.
  const std::uint8_t info = static_cast<std::uint8_t>((g.header_info ^ 0x01u) & ~0x02u);
  g.header_info = static_cast<std::uint8_t>(info | 0x02u);
  // 90,000 ticks, one second, become 48,000,000. Only the low 32 bits are kept, so the value wraps
  // about every 89 seconds.
  const std::uint32_t pts = pts_48mhz(d.pts);
  const auto* src = reinterpret_cast<const std::uint8_t*>(d.start);
  std::uint32_t left = size;
  for (std::uint32_t i = 0; i < payloads;) {
    std::uint8_t* out = in->send;
    for (std::uint32_t k = 0; k < kPerBuffer && i < payloads; ++k, ++i) {
      const std::uint32_t n = std::min(left, kPayloadData);
      // True for the final payload of the frame, not of each transfer, so a frame split over
      // several transfers carries one end mark.
      const bool last = i + 1 == payloads;
      out[0] = g.header_len;
      out[1] = static_cast<std::uint8_t>(last ? info | 0x02u : info);
      // The time goes out low byte first and is the same in every payload of the frame.
      out[2] = static_cast<std::uint8_t>(pts);
      out[3] = static_cast<std::uint8_t>(pts >> 8);
      out[4] = static_cast<std::uint8_t>(pts >> 16);
      out[5] = static_cast<std::uint8_t>(pts >> 24);
      if (n) std::memcpy(out + kHeaderLen, src, n);
      out += kHeaderLen + n;
      src += n;
      left -= n;
    }
    std::uint32_t actual = 0;
    const int r = uavc_tx(UAVC_PIPE_PAYLOAD, in->send, static_cast<std::uint32_t>(out - in->send), &actual,
                          UAVC_TMO_DEFAULT);
    // The rest of the frame is abandoned. The FID has already been flipped, so the next frame
    // still starts with a different one.
    if (r != 0) return r;
  }
  return 0;
}

void send_audio_class(PcInstance* in, std::uint32_t size) {
  if (size > kSendBuf) {
    log("[Warning] size(%d) > %d, drop it.", static_cast<int>(size), static_cast<int>(kSendBuf));
    return;
  }
  Parts parts = split(in->desc, size);
  for (int k = 0; k < 2; ++k) {
    // A wrapped block goes out as two transfers in ring order, which keeps the sound in sequence
    // without joining the pieces.
    if (!parts.n[k]) continue;
    // Each sample once: the isochronous descriptors name only microframes
    // the host polls (the endpoint's interval), one 512-byte packet each.
    std::memcpy(in->send, parts.p[k], parts.n[k]);
    std::uint32_t actual = 0;
    uavc_tx(UAVC_PIPE_PAYLOAD, in->send, parts.n[k], &actual, kAudioTmo);
  }
}

// Unlike the audio class path, a wrapped frame is rebuilt in the send buffer and leaves as one
// transfer. The pieces add up to size, so the single check at the top covers both copies. As with
// video, 1 means dropped.
int send_raw(PcInstance* in, std::uint32_t size) {
  if (size > kSendBuf) {
    log("[Warning] size(%d) > %d, drop it.", static_cast<int>(size), static_cast<int>(kSendBuf));
    return 1;
  }
  Parts parts = split(in->desc, size);
  std::memcpy(in->send, parts.p[0], parts.n[0]);
  if (parts.n[1]) std::memcpy(in->send + parts.n[0], parts.p[1], parts.n[1]);
  std::uint32_t actual = 0;
  int pipe = in->desc.kind == 2 ? UAVC_PIPE_EXT : UAVC_PIPE_AUDIO;
  return uavc_tx(pipe, in->send, size, &actual, UAVC_TMO_DEFAULT);
}

// Returns size when the frame is skipped or a send helper answers 1, 0 in the other cases that
// reach a helper, and -1 for a bad handle or pointer. A result of 0 therefore does not prove that
// the transfer succeeded.
int pc_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  PcInstance* in = g.open_of(ctx);
  if (!in || !in->send) return -1;
  if (size && !src) return -1;
  mw_stream_frame_info_t& d = in->desc;
  // The data address comes from this call; kind, pts, base and limit are those of the last
  // MW_STREAM_FRAME_INFO, which should therefore be set before the frame is written.
  d.start = reinterpret_cast<std::uintptr_t>(src);
  if (d.kind == 2) {
    if (!uavc_check_device_status(UAVC_STATUS_STREAMING)) uavc_set_device_status(UAVC_STATUS_STREAMING);
    if (!uavc_video_ready()) return static_cast<int>(size);
  } else if (d.kind == 0) {
    if (!uavc_audio_ready()) return static_cast<int>(size);
  } else {
    return static_cast<int>(size);
  }
  // Counted before thinning, so the totals include frames that are then dropped.
  ++in->frames;
  if (d.kind == 2)
    ++in->video_frames;
  else
    ++in->audio_frames;

  std::uint8_t format = uavc_get_xu11_value();
  if (format == 2 || format == 8) {
    // At rate 20 the step is 10: two frames pass while the debt climbs to 10 and 20, the third is
    // dropped and the debt returns to 0, so 20 of every 30 are sent. At rate 10 the step is 20,
    // and one frame passes for every two dropped.
    if (in->cur_rate && in->drop_acc >= in->cur_rate) {
      in->drop_acc -= in->cur_rate;
      return static_cast<int>(size);
    }
    in->drop_acc += in->drop_step;
  }

  const std::uint8_t mode = uavc_xfer_mode();
  int r = 0;
  if (mode == 2) {
    if (d.kind != 2) {
      log("[Warning] Usb Video Class only transmit MJPEG frame.");
      return static_cast<int>(size);
    }
    r = send_video_payloads(in, size);
    if (r == 1) return static_cast<int>(size);
  } else if (mode == 3) {
    if (d.kind != 0) {
      log("[Warning] Usb Audio Class only transmit Audio frame.");
      return static_cast<int>(size);
    }
    send_audio_class(in, size);
    return 0;
  } else {
    r = send_raw(in, size);
    if (r == 1) return static_cast<int>(size);
  }
  if (r == -1) {
    ++in->tx_fails;
    // The message is repeated at 6, 12, 18 and so on for as long as the failures continue without
    // a break.
    if (in->tx_fails % 6 == 0) {
      log("pccam_str_write(): tx fail count reach 6 * N, stop encode.");
      hmi_msg(kMsgStopEncode);
    }
  } else {
    in->tx_fails = 0;
  }
  return 0;
}

int pc_read(STREAM_CONTEXT*, std::uint32_t, void*) { return 0; }
int pc_seek(STREAM_CONTEXT*, std::int64_t, int) { return 0; }
// A frame sink never ends on its own; closing is close's business.
int pc_geteos(STREAM_CONTEXT* ctx) { return g.open_of(ctx) ? 0 : -1; }
std::int64_t pc_getpos(STREAM_CONTEXT*) { return 0; }
std::int64_t pc_getlength(STREAM_CONTEXT*) { return 0; }

int pc_func(std::uint32_t code, std::uintptr_t) {
  if (!g.inited) return -1;
  switch (code) {
    case MW_STREAM_WAIT_FREE:
    case MW_STREAM_GET_KIND:
      return 0;
    case MW_STREAM_WAIT_CLOSE:
      // Waits at most 21 x 50 ms, a little over a second. The result is 0 whether the stream
      // closed or the time ran out.
      for (int i = 0; i < 21 && !g.closed; ++i) dly_tsk(50);
      return 0;
    default:
      log("pccam_stream(): Unknown function");
      return 0;
  }
}

}  // namespace

void mwstream::reset_pccam() { g = PcKind{}; }

const mw_stream_ops STREAM_PCCAM = {pc_init,  pc_set_param, pc_get_param, pc_open,
                                    pc_close, pc_read,      pc_write,     pc_seek,
                                    pc_geteos, pc_getpos,   pc_getlength, pc_func};
