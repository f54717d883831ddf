// DSP core: where the microcode and the DSP's working memory lie, the init
// data the DSP reads when it starts, and the boot into encode or decode mode.
#pragma once

#include <cstdint>

// Operating modes (dsp_op_mode): 0 encode, 1 decode, 2 reset, 3 unknown;
// the middleware names them ENCODE_MODE ... UNKNOWN_MODE.

// Shared with the DSP: 12 little-endian words at 0xc00f0000 (physical addresses).
#define DSP_INIT_DATA_ADDR 0xc00f0000u
#define DSP_INIT_DATA_SIZE 0x30u

typedef struct dsp_init_data {
  std::uint32_t default_binary_data_ptr;
  std::uint32_t cmd_data_ptr;
  std::uint32_t cmd_data_size;
  std::uint32_t result_queue_ptr;
  std::uint32_t result_queue_size;
  std::uint32_t vin_shadow_registers_ptr;
  std::uint32_t vout_set_ptr;
  std::uint32_t operation_mode;
  std::uint32_t default_config_ptr;
  std::uint32_t default_config_size;
  std::uint32_t DSP_buf_ptr;
  std::uint32_t DSP_buf_size;
} dsp_init_data_t;

typedef struct dsp_dram_layout {
  std::uint32_t code;
  std::uint32_t memd;
  std::uint32_t spare[2];
  std::uint32_t default_binary;
  std::uint32_t vin_shadow;
  std::uint32_t dsp_buf;
  std::uint32_t dsp_buf_size;
  std::uint32_t default_y;
  std::uint32_t default_uv;
} dsp_dram_layout_t;

typedef struct dsp_ucode_ver {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint16_t major;
  std::uint16_t minor;
} dsp_ucode_ver_t;

#define DRAM_DSP_BASE_REG 0x6000402cu

int dsp_set_base_addr(std::uint32_t dsp_buf, std::uint32_t size);
// 0 once the DSP is idle in the mode (also when already booted); -1 when the
// DSP did not get there in time or a shared buffer could not be had.
int dsp_boot(int mode);
int dsp_wait_ucode(void);
// Switches a booted DSP to the other mode: 0 (also when not booted or
// already there), -1 while the encoder or decoder is not idle.
int dsp_change_mode(int mode);
void dsp_check_hang(void);
void dsp_suspend(void);
void dsp_resume(void);
// The mode flag: 0x20 a switch is done, 0x40 the timer mode is reached.
int dsp_core_mode_flag(void);
int dsp_is_booted(void);
// 1 once a boot gave up: the DSP never came up and reads no commands.
int dsp_boot_failed(void);
int dsp_print_ucode_version(dsp_ucode_ver_t* out);
void dsp_dump_init_data(void);
void dsp_dump_default_cmds(void);
int dsp_set_default_cmd_mode(int on);
// The VOUT default picture: the caller's (use != 0, line count 0) or the
// built-in black one; committed for channel 0.
typedef struct dsp_default_pic {
  std::uint32_t y_addr;
  std::uint32_t uv_addr;
  std::uint16_t pitch;
} dsp_default_pic_t;
int vout_set_default_image(const dsp_default_pic_t* pic, int use);
// Stops both cores, clears the channels and the DSP's interrupt edges.
int dsp_halt(void);
// Only the core control registers: stop ("suspend DSP") and resume.
void dsp_suspend_core(void);
void dsp_resume_core(void);

// Accessors.
std::uint32_t dsp_get_default_cmd_list(void);  // uncached alias, 0 before it exists
std::uint32_t dsp_get_ucode_major(void);
std::uint32_t dsp_get_dram_dsp_base(void);
const dsp_dram_layout_t* dsp_get_dram_layout(void);
const dsp_init_data_t* dsp_get_init_data(void);  // the static copy
// Back to the start-up state (a test's fresh run).
void dsp_core_reset(void);

// Result reader: the queue the DSP writes one 128-byte message per frame
// into, read at each VDSP interrupt.
void iav_set_dsp_buf_region(std::uint32_t msg_size, std::uint32_t size, void* base);
void iav_set_dsp_op_mode(int mode);
int iav_get_encode_state(int stream);  // 0 outside ENCODE_MODE
int iav_get_decode_state(void);        // DEC_UNKNOWN_STATE outside DECODE_MODE
void iav_vdsp_isr(void* arg);
// Requests the VDSP interrupt (line 3, falling edge) for the reader.
int iav_result_irq_init(void);
void iav_result_reset(void);
