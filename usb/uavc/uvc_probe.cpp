// UVC streaming negotiation: the PROBE and COMMIT records, and what a
// committed record sets for the application and the stream.
#include <array>

#include "flash_layout.h"
#include "sys/printk.h"
#include "usb/uavc.h"

namespace {

constexpr std::uint32_t kHmsgQuality = 0xf100001fu;
constexpr std::uint32_t kHmsgCommit = 0xf1000003u;
constexpr std::uint8_t kFormats = 3;  // indexes 0 to 2 are taken

constexpr uvc_probe_t record(std::uint8_t frame, std::uint16_t quality, std::uint32_t max_frame,
                             std::uint32_t max_payload) {
  return uvc_probe_t{0, 1, frame, 333333, 0, 0, quality, 0, 0, max_frame, max_payload};
}
constexpr std::array<uvc_probe_t, 4> kInitial = {record(1, 5000, 921600, 512), record(1, 2000, 230400, 512),
                                                 record(2, 10000, 921600, 512), record(1, 10000, 230400, 192)};
std::array<uvc_probe_t, 4> g_records = kInitial;

uvc_probe_t& current() { return g_records[0]; }

// The MJPEG quality of a compression quality in 1/100: 10 to 50.
std::uint32_t quality_of(std::uint16_t comp) {
  const int q = comp / 100;
  if (q < 10) {
    printk("[Warning] config_uvc_probe_control(): mjpeg quality(%d) < 10, set to 10.", q);
    return 10;
  }
  if (q > 100) {
    // The message names the quality that is set.
    printk("[Warning] config_uvc_probe_control(): mjpeg quality(%d) > 100, set to 50.", q);
    return 50;
  }
  return q > 50 ? 50 : static_cast<std::uint32_t>(q);
}

}  // namespace

void uvc_probe_unpack(const std::uint8_t* w, uvc_probe_t* out) {
  using flash_le::get16;
  using flash_le::get32;
  *out = uvc_probe_t{get16(w),      w[2],           w[3],           get32(w + 4),  get16(w + 8),  get16(w + 10),
                     get16(w + 12), get16(w + 14), get16(w + 16), get32(w + 18), get32(w + 22)};
}

void uvc_probe_pack_to(const uvc_probe_t* p, std::uint8_t* w) {
  using flash_le::put16;
  using flash_le::put32;
  put16(w, p->bmHint);
  w[2] = p->bFormatIndex;
  w[3] = p->bFrameIndex;
  put32(w + 4, p->dwFrameInterval);
  put16(w + 8, p->wKeyFrameRate);
  put16(w + 10, p->wPFrameRate);
  put16(w + 12, p->wCompQuality);
  put16(w + 14, p->wCompWindowSize);
  put16(w + 16, p->wDelay);
  put32(w + 18, p->dwMaxVideoFrameSize);
  put32(w + 22, p->dwMaxPayloadTransferSize);
}

void uvc_probe_print(const uvc_probe_t* p) {
  printk("\t dwMaxPayloadTransferSize : 0x%X", static_cast<unsigned>(p->dwMaxPayloadTransferSize));
}

const uvc_probe_t* uvc_probe_record(uvc_probe_which which) { return &g_records[static_cast<std::size_t>(which)]; }

void config_uvc_probe_control(const std::uint8_t* data, std::uint32_t length) {
  // A short record is taken as far as the host sent it, the rest as zeros
  // (which leave the current values).
  std::array<std::uint8_t, UVC_PROBE_WIRE> wire{};
  for (std::uint32_t i = 0; i < length && i < UVC_PROBE_WIRE; ++i) wire[i] = data[i];
  uvc_probe_t host{};
  uvc_probe_unpack(wire.data(), &host);
  uvc_probe_t& cur = current();
  if (host.bFormatIndex < kFormats) cur.bFormatIndex = host.bFormatIndex;
  else printk("[Warning] probe_control(): bFormatIndex(%d) should not > %d.", host.bFormatIndex, kFormats);
  if (host.bFrameIndex == 1 || host.bFrameIndex == 2) cur.bFrameIndex = host.bFrameIndex;
  else if (host.bFrameIndex != 0) printk("[Warning] Unsupported Frame Index(%d).", host.bFrameIndex);
  if (host.dwFrameInterval != 0) cur.dwFrameInterval = host.dwFrameInterval;
  if (host.wCompQuality != cur.wCompQuality) {
    cur.wCompQuality = host.wCompQuality;
    uavc_set_mjpeg_quality(quality_of(host.wCompQuality));
    uavc_post_hmsg(kHmsgQuality);
  }
  if (host.dwMaxVideoFrameSize != 0) cur.dwMaxVideoFrameSize = host.dwMaxVideoFrameSize;
}

void uvc_commit(const std::uint8_t* data, std::uint32_t length) {
  config_uvc_probe_control(data, length);
  const uvc_probe_t& cur = current();
  uavc_set_frame_rate(cur.dwFrameInterval != 0 ? 10000000u / cur.dwFrameInterval : 0);
  uavc_set_h264_size(2);
  if (cur.bFormatIndex == 1) {
    uavc_set_stream_format(UAVC_FMT_MJPEG);
    if (cur.bFrameIndex == 1) uavc_set_encode_size(7);
    else if (cur.bFrameIndex == 2) uavc_set_encode_size(0);
  } else if (cur.bFormatIndex == 2) {
    // The descriptor's uncompressed format: YUY2 frames, not the raw H.264
    // a host tool asks for through the vendor unit.
    uavc_set_stream_format(UAVC_FMT_YUY2);
    uavc_set_h264_cfg_index(0);
    uavc_set_encode_size(7);
  }
  uavc_post_hmsg(kHmsgCommit);
}

void uvc_probe_reset(void) { g_records = kInitial; }
