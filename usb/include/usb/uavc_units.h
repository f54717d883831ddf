// The web camera's control framework and its unit tasks: what a unit sees
// of a class request and the endpoint-0 answers it gives.
#pragma once

#include <cstdint>

#include "usb/class.h"

// Class request codes.
constexpr std::uint8_t UVC_SET_CUR = 0x01, UVC_GET_CUR = 0x81, UVC_GET_MIN = 0x82, UVC_GET_MAX = 0x83,
                       UVC_GET_RES = 0x84, UVC_GET_LEN = 0x85, UVC_GET_INFO = 0x86, UVC_GET_DEF = 0x87;
// Entities (high byte of wIndex).
constexpr std::uint8_t UAVC_ENTITY_IT = 1, UAVC_ENTITY_PU = 5, UAVC_ENTITY_FU = 9, UAVC_ENTITY_VENDOR_XU = 0xF0;
constexpr std::uint32_t UAVC_DATA_MAX = 2048;  // the OUT data stage's buffer
constexpr std::uint32_t UAVC_RESP_MAX = 64;    // a unit's answer buffer

struct uavc_request_t {
  usb_setup_t setup;
  const std::uint8_t* data;  // the OUT data stage
};

// Class glue of class 7.
int uavc_class_init(void);
int uavc_class_finalize(void);
int uavc_start(void);
int uavc_task_terminate(void);
int uavc_task_delete_all(void);
void uavc_class_request_cb(const std::uint8_t* setup);
void uavc_set_interface_cb(const std::uint8_t* setup);
// Tasks of the framework alive (control task and units; tests).
int uavc_tasks_alive(void);
std::uint32_t uavc_tx_timeouts(void);
void uavc_framework_reset(void);

// Endpoint 0: one blocking send or receive; (null, 0, null) is the status
// packet that ends a SET.
int uavc_ep0_tx(const void* data, std::uint32_t size, std::uint32_t* actual);
int uavc_ep0_rx(void* data, std::uint32_t size, std::uint32_t* actual);
// Answers a GET with wLength bytes of data (length the answer's own size,
// room the buffer's: never more is sent).
void xu_send_in(const usb_setup_t& s, const std::uint8_t* data, std::uint32_t length, std::uint32_t room);
void xu_default_request(const uavc_request_t& req, std::uint8_t* resp, std::uint32_t room);

// Sends and receives of the streams: 0, or -1 (time-outs counted and printed).
int uavc_tx(int pipe, const void* data, std::uint32_t size, std::uint32_t* actual, int timeout_ms);
int uavc_tx_pipe3(const void* data, std::uint32_t size);
int uavc_tx_pipe3_tmo(const void* data, std::uint32_t size, int timeout_ms);
int uavc_rx(int pipe, void* data, std::uint32_t size, std::uint32_t* actual);
int uavc_rx_pipe2(void* data, std::uint32_t size);  // bytes received, -1 when the receive failed
void uavc_abort_pipes(void);
// The vendor device's transmit FIFOs (pipes 3 and 5) emptied when encoding
// stops; nothing in the UVC and UAC modes.
void uavc_flush_fifo(void);

// The units' request handlers (run in their tasks).
void uavc_xu_handle(const uavc_request_t& req);
void uvc_it_handle(const uavc_request_t& req);
void uvc_pu_handle(const uavc_request_t& req);
void uvc_oc_handle(const uavc_request_t& req);
void uvc_xu_handle(const uavc_request_t& req);
void uac_fu_handle(const uavc_request_t& req);

// The names the middleware's streams use.
int uavc_tx_ep3(const void* data, std::uint32_t size);  // uavc_tx_pipe3
std::uint8_t uavc_get_xu11_value(void);                  // stream format
std::uint32_t uavc_get_xu12_value(void);                 // frame rate (0: none set)
std::uint8_t uavc_xfer_mode(void);                       // 2 UVC, 3 UAC, else 0
int uavc_video_ready(void);                              // the host selected alternate 1
int uavc_audio_ready(void);
int uavc_close_device(void);                             // uavc_abort_pipes
void uac_fu_reset(void);  // test hook: mute, volume and mid as at power-on
