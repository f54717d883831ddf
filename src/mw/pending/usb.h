// What the PC-camera and USB streams use of the USB device layer: the USB
// library's web camera (usb/uavc) in the firmware; the middleware's testkit
// answers as a host that streams and accepts every transfer would.
#pragma once

#include <cstdint>

constexpr int UAVC_PIPE_EXT = 3;     // external IO
constexpr int UAVC_PIPE_AUDIO = 5;   // raw audio
constexpr int UAVC_PIPE_PAYLOAD = 7; // video and audio class payloads
constexpr int UAVC_TMO_DEFAULT = 0;  // the transfer's default time-out
constexpr std::uint32_t UAVC_STATUS_STREAMING = 8;  // the stream is open

// Sends size bytes on a pipe; *actual receives the bytes sent. -1 on failure.
int uavc_tx(int pipe, const void* data, std::uint32_t size, std::uint32_t* actual, int timeout_ms);
// uavc_tx on pipe 3 with a 200 ms time-out.
int uavc_tx_ep3(const void* data, std::uint32_t size);
// The host's choices through the video-class extension unit: selector 11
// (format) and selector 12 (frame rate, 30 when the host set none).
std::uint8_t uavc_get_xu11_value(void);
std::uint32_t uavc_get_xu12_value(void);
// Device status word of the video/audio device (the USB library's web-camera
// state record).
int uavc_check_device_status(std::uint32_t bits);  // 1 when all bits are set
void uavc_set_device_status(std::uint32_t bits);
void uavc_clear_device_status(std::uint32_t bits);
// Transfer mode: 2 video class payloads, 3 audio class, other raw.
std::uint8_t uavc_xfer_mode(void);
int uavc_video_ready(void);
int uavc_audio_ready(void);
int uavc_close_device(void);

// Test seam of the testkit's doubles: what the host side chooses and sees.
struct uavc_pending_state {
  std::uint8_t xfer_mode = 0;
  std::uint8_t xu11 = 0;
  std::uint32_t xu12 = 30;
  std::uint32_t status = 0;
  int closes = 0;
  // Called for every transfer; answers the status (0 sent, -1 failed).
  int (*tx)(int pipe, const void* data, std::uint32_t size, int timeout_ms) = nullptr;
};
uavc_pending_state& uavc_pending(void);
