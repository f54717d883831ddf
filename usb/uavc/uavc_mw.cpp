// The web camera as the middleware's streams name it.
#include "usb/uavc.h"
#include "usb/uavc_units.h"

int uavc_tx_ep3(const void* data, std::uint32_t size) { return uavc_tx_pipe3(data, size); }
std::uint8_t uavc_get_xu11_value(void) { return uavc_get_stream_format(); }
std::uint32_t uavc_get_xu12_value(void) { return uavc_get_frame_rate(); }
std::uint8_t uavc_xfer_mode(void) { return uavc_is_uvc_mode() != 0 ? 2 : uavc_is_uac_mode() != 0 ? 3 : 0; }
// Nothing is sent before the host selects alternate 1.
int uavc_video_ready(void) { return uavc_is_video_on(); }
int uavc_audio_ready(void) { return uavc_is_audio_on(); }
int uavc_close_device(void) {
  uavc_abort_pipes();
  return 0;
}
