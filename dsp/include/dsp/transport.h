// DSP command transport: records of at most 128 bytes reach the shared
// command area (4096 bytes per channel: u32 sequence, u32 count, 128-byte
// slots) at each video interrupt. Tasks append to the channel's ring; the
// interrupt handlers run the delivery, the temporary-queue flush and the
// enable/disable switch; the timer-mode command writes the area directly.
#pragma once

#include <cstdint>

#define DSP_CMD_SLOT 128u
#define DSP_CMD_AREA_SIZE 0x1000u
#define DSP_CMD_AREA_MAX 31u      // records the area (and ring + temporary queue) hold
#define DSP_CMD_RING_SIZE 0x1000u
#define DSP_CMD_TMP_SIZE 0xf80u
#define DSP_DEFAULT_LIST_SIZE 0x1000u
#define IAV_MSG_SIZE 0x3c00u

// Creates (again) the ring, writer state, batch lock and temporary queue of
// channel 0 over the command area (4096 bytes of DRAM). The event flags are
// made only once.
void dsp_cmd_buf_init(void* area);
// 0; -1 refused (mode switch, ring full, no transport); or the result of
// dsp_cmd_tmp_put while commands are disabled. reset = 1 only for the reset
// operation command.
int dsp_cmd_ring_write(int channel, const void* record, std::uint32_t size, int reset);
int dsp_cmd_tmp_put(const void* record, std::uint32_t size);
// Interrupt side.
void dsp_cmd_tmp_flush(void);
void dsp_cmd_deliver(int channel);
void dsp_cmd_disable(int channel);
void dsp_cmd_enable(int channel);
// 0 written into the area, 1 put into the ring or temporary queue, -1 failed.
int dsp_cmd_write_direct(const void* record, std::uint32_t size);
int dsp_cmd_batch_begin(void);
int dsp_cmd_batch_end(void);
void dsp_cmd_check_empty(void);

// Default command list (4096 bytes, area layout), filled while the DSP
// core's default-command flag is set.
void dsp_default_cmd_init(void* list, std::uint32_t max);
int dsp_default_cmd_add(const void* record, std::uint32_t size);
void dsp_default_cmd_mode_set(int on);
int dsp_default_cmd_mode(void);

// Mode-switch handshake of the DSP core: while a switch is requested (or
// both switch-armed flags are set) a delivery keeps refusing ring writes.
void dsp_cmd_set_switch_hold(int hold);

// VDSP interrupt count (the VDSP handler counts; batches and traces read it).
std::uint32_t iav_vdsp_isr_count(void);
void iav_vdsp_isr_count_inc(void);

// Transport state for dumps and tests.
typedef struct dsp_cmd_ring_info {
  std::uint32_t wp, rp, pending, waiting;
  std::uint32_t tmp_wp, tmp_rp, tmp_count;
  std::uint32_t switching, disabled, batch_locked, batch_hold;
  std::uint32_t area;  // DRAM address of the command area, 0 without transport
} dsp_cmd_ring_info_t;
int dsp_cmd_get_info(dsp_cmd_ring_info_t* out);
// Forgets the transport (a test's fresh kernel run; the records stay with
// the old pools).
void dsp_cmd_transport_reset(void);

// IAV message log: a 15360-byte text ring, made by "iavmsginit".
int iav_msg_init(void);
int iav_msg_log(int newline, int echo, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies the ring oldest byte first; answers the bytes copied (0 when empty
// or missing).
std::uint32_t iav_msg_snapshot(std::uint8_t* out, std::uint32_t max);
int iav_msg_exists(void);
void iav_msg_reset(void);

// Echo switches set by the "iav" command.
void iav_set_cmd_echo(int on);
void iav_set_vdsp_echo(int on);
int iav_cmd_echo(void);
int iav_vdsp_echo(void);

// The debug shell command "iav".
int iav_cmd(int argc, char** argv);
