// USB device controller driver: registers, controller reset and soft
// disconnect, bus power state, interrupt masks and the cable poll.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Controller registers (base 0x60006000).
constexpr std::uint32_t UDC_BASE = 0x60006000u;
constexpr std::uint32_t UDC_DEV_CFG = UDC_BASE + 0x400;
constexpr std::uint32_t UDC_DEV_CTL = UDC_BASE + 0x404;
constexpr std::uint32_t UDC_DEV_STS = UDC_BASE + 0x408;
constexpr std::uint32_t UDC_DEV_INT = UDC_BASE + 0x40c;
constexpr std::uint32_t UDC_DEV_INT_MASK = UDC_BASE + 0x410;
constexpr std::uint32_t UDC_EP_INT = UDC_BASE + 0x414;
constexpr std::uint32_t UDC_EP_INT_MASK = UDC_BASE + 0x418;
constexpr std::uint32_t UDC_DEV_CTL_SOFT_DISCONNECT = 1u << 10;
// The cable (VBUS) is line 0 of the interrupt controller, read from its raw status.
constexpr std::uint32_t UDC_VIC_RAW = 0x60003008u;
constexpr int UDC_CABLE_LINE = 0;

// The USB callback table the system installs: each slot a function without
// arguments. Slots: 0 suspended, 1 resumed, 2 set-configuration interrupt,
// 3 bus-reset interrupt, 4 cable inserted, 5 cable removed, 8 class started,
// 9 class terminated, 10 reconfigured, 11 stuck receive FIFO. The table
// installed at boot has USB_CALLBACK_SLOTS entries; slots past them hold no
// function.
typedef void (*usb_callback_fn)(void);
constexpr int USB_CALLBACK_SLOTS = 11;
void usb_set_callback_table(const usb_callback_fn* table);
const usb_callback_fn* usb_get_callback_table(void);
// Calls a slot of the table when the table and the slot exist.
void usb_callback(int slot);

// Boot: checks the callback table, clears the cable state, starts the 300 ms
// cable poll, sets the controller up and resets it.
void usb_init(void);
int usb_cable_present(void);
void usb_set_speed_mode(int mode);
int usb_get_speed_mode(void);
void usb_set_self_powered(int on);
int usb_get_self_powered(void);
void udc_hw_reset(void);
void usb_udc_disconnect(int on);
void usb_udc_connect(void);
int usb_udc_is_disconnected(void);
int udc_is_initialized(void);
void udc_set_initialized(int up);
// 0 full speed, 1 high speed, 2 otherwise.
int usb_get_speed(void);
// The middleware's names: the status register's speed field (bits 13-14:
// 0 high, 1 full) and the self-powered flag.
int udc_get_speed_field(void);
int udc_get_option(void);
void udc_set_option(int value);
// kind 0 masks and clears everything, 1 unmasks the working set, 2 clears
// what is pending.
void usb_irq_mask(int kind);
// The selector form: bits 2-8 device interrupts 0-6, 0x800 << pipe (pipes
// 0-5; pipes 6 and 7 at 0x40000 and 0x80000) the pipes' endpoint
// interrupts, 0xfff00000 the standard set, 0xffe00000 the full set.
// action 0 masks, 1 unmasks, 2 clears pending.
void usb_irq_select(std::uint32_t selector, int action);
// Transfer mode (0, 1 or 2; 2 = isochronous streaming).
void usb_set_transfer_mode(int mode);
int usb_get_transfer_mode(void);
// Controller options a class sets at its start: multi-descriptor
// (buffer-fill) mode and its descriptor byte count (0 keeps the count), the
// ready-made receive ring of pipe 2 and send ring of pipe 3, and option word
// 2 (clear NAK and wait for the IN token before a send).
void usb_set_buffer_fill(int on);
int usb_get_buffer_fill(void);
void usb_set_desc_bytes(std::uint32_t bytes);
std::uint32_t usb_get_desc_bytes(void);
void usb_set_rx_ring(int on);
int usb_get_rx_ring(void);
void usb_set_tx_ring(int on);
int usb_get_tx_ring(void);
void usb_set_option_word2(int on);
int usb_get_option_word2(void);
// The memory configuration the quirk flag follows: set for DRAM type 5 with
// size code 1 or 5, and for DRAM type 7.
void usb_set_dram_config(std::uint32_t type, std::uint32_t size, std::uint32_t width);
int usb_get_quirk(void);

// Bus power state: -1 none, 0 reset, 1 running, 2 suspended. Events: 0 bus
// reset, 1 speed enumerated, 2 suspend, 3 resume, 4 configured.
constexpr int USB_POWER_NONE = -1;
void usb_power_event(int event);
int usb_power_state(void);

// Test hook: forgets the driver's state as at power-on.
void udc_driver_reset(void);

// ------------------------------------------------------------ start and DMA
// Controller set-up: PHY clock, the cable line's trigger and, once pools
// exist, the DRAM area of the pipes' buffers and descriptors; 0 or -1.
int udc_controller_setup(void);
// Controller start (also after a bus reset) and endpoint set-up.
int usb_udc_start(void);
void usb_udc_setup_endpoints(void);
// After the controller answered SET_CONFIGURATION, SET_INTERFACE or the
// speed enumeration: stalls cleared, endpoint information, request handled.
void udc_request_handled(void);
// Transmit and receive starts; data must lie in DRAM (callers bounce).
int udc_tx_start(int pipe, const void* data, std::uint32_t size);
void udc_rx_start(int pipe, void* data, std::uint32_t size);
void udc_pipe_limits(int pipe, std::uint32_t* max_packet, std::uint32_t* buffer_size);
// The pipe's own DRAM buffer and its size.
std::uint8_t* udc_pipe_buffer(int pipe, std::uint32_t* size);
std::uint32_t udc_rx_length(int pipe);
int udc_rx_done(int pipe);
void udc_setup_read(std::uint8_t out[8]);
void udc_setup_rearm(void);
// Endpoint commands: 2 flush, 3 stall, 4 clear stall, 5 zero-length packet,
// 6 0-byte receive; 0, or 0xff for a pipe without configuration.
int udc_ep_command(int pipe, int command);
int udc_tx_deferred(int pipe);
void udc_tx_rearm_token(int pipe);
// Pipes 1-3 forget their mode-1 send state (bus reset).
void udc_tx_flags_clear(void);
std::uint32_t udc_rx_pending(void);
// Endpoint status bits 7 and 9 of a data interrupt: cleared and reported.
void udc_ep_error_check(int pipe);
std::uint32_t udc_frame_number(void);
// Isochronous sends of pipe 7 in transfer mode 2: the microframes between
// two packets (the endpoint's interval, default 1), how far ahead of now a
// schedule starts (default 3), and the bytes one start can carry.
void udc_iso_set_step(std::uint32_t step);
// The step of an endpoint's bInterval at the enumerated speed (each
// endpoint set-up starts from bInterval 1).
void udc_iso_set_interval(std::uint32_t binterval);
void udc_iso_set_lead(std::uint32_t lead);
std::uint32_t udc_iso_step(void);
std::uint32_t udc_iso_per_start(void);
// Start-of-frame check of transfer mode 2: 1 (and "sync, carry = N") when
// the expected frame and microframe came twice in a row.
int udc_sof_sync_check(void);
// Packet size of pipes 6 and 7 (an alternate setting's; 512 at each
// controller start, kept by endpoint rebuilds).
void udc_iso_set_max_packet(std::uint32_t mps);
std::uint32_t udc_iso_max_packet(void);
// Frames run in step (the check above succeeded since the controller's
// start); the wait sleeps until they do.
int udc_iso_ready(void);
void udc_iso_wait_ready(void);
// The interrupt decoder: one device interrupt, else the endpoint ones;
// each turns into operations for the controller task.
void udc_irq_decode(void);
// The USB interrupt handler is installed: descriptor changes hold its line.
void udc_set_irq_installed(int on);
// Forgets the DMA area and the pipes (test hook and power-on).
void udc_dma_reset(void);
// Prints a descriptor's four words.
void udc_desc_dump(std::uint32_t addr);
// The endpoint address named in wIndex as a pipe (1-7), -1 for none.
int udc_pipe_of_endpoint(std::uint16_t windex);
