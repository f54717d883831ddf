// The audio service: five tasks (ADEC, AENC, AIN, AOUT, external codec),
// each owning one module and driven by 12-byte messages in its command
// queue; the shared control record; the service start.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Modules (bits 8-11 of a command code).
#define AUDIO_MOD_ADEC 1
#define AUDIO_MOD_AENC 2
#define AUDIO_MOD_AIN 3
#define AUDIO_MOD_AOUT 4
#define AUDIO_MOD_EXT 7

#define AUDIO_TASK_PRI 64
#define AUDIO_TASK_STACK 8192

// Module state numbers shared by every module.
#define AUDIO_ST_CLOSED 0
#define AUDIO_ST_STOPPED 1
#define AUDIO_ST_READY 2
#define AUDIO_ST_NOT_ALLOWED 0xff

// Error bits of the per-task error words.
#define AUDIO_ERR_STATE 0x10000u
#define AUDIO_ERR_RECEIVE 0x20000u

// Audio event flag bits.
#define AUDIO_EV_BEEP_DONE 1u
#define AUDIO_EV_CMD_DONE 2u

typedef struct audio_msg_t {
  std::uint16_t code;
  std::uint32_t param1;
  std::uint32_t param2;
} audio_msg_t;

// Indices of audio_kobj_table.
enum audio_kobj {
  AUDIO_KOBJ_MTX_ADEC = 0,
  AUDIO_KOBJ_MTX_AENC = 1,
  AUDIO_KOBJ_MTX_AIN = 2,
  AUDIO_KOBJ_MTX_AOUT = 3,
  AUDIO_KOBJ_MTX_CTRL = 4,
  AUDIO_KOBJ_FRAMEQ_DEC = 5,
  AUDIO_KOBJ_FRAMEQ_ENC = 6,
  AUDIO_KOBJ_CMDQ_ADEC = 7,
  AUDIO_KOBJ_CMDQ_AENC = 8,
  AUDIO_KOBJ_CMDQ_AIN = 9,
  AUDIO_KOBJ_CMDQ_AOUT = 10,
  AUDIO_KOBJ_INFOQ_DEC = 11,
  AUDIO_KOBJ_INFOQ_ENC = 12,
  AUDIO_KOBJ_POOL_ADEC = 13,
  AUDIO_KOBJ_POOL_AENC = 14,
  AUDIO_KOBJ_POOL_AIN = 15,
  AUDIO_KOBJ_POOL_AOUT = 16,
  AUDIO_KOBJ_INFOPOOL_DEC = 17,
  AUDIO_KOBJ_INFOPOOL_ENC = 18,
  AUDIO_KOBJ_MTX_EXT = 19,
  AUDIO_KOBJ_POOL_EXT = 20,
  AUDIO_KOBJ_CMDQ_EXT = 21,
  AUDIO_KOBJ_COUNT = 22
};
extern std::int16_t audio_kobj_table[AUDIO_KOBJ_COUNT];

// Module id records: task, command queue, frame queue A, mutex, message
// pool, current buffer index, frame information queue and pool.
typedef struct audio_module_ids_t {
  std::int16_t task;
  std::int16_t cmd_queue;
  std::int16_t frame_queue;
  std::int16_t mutex;
  std::int16_t msg_pool;
  std::int16_t buf_index;
  std::int16_t info_queue;
  std::int16_t info_pool;
} audio_module_ids_t;

// Module slots of the id and state tables.
enum audio_task_slot { AUDIO_T_ADEC = 0, AUDIO_T_AENC, AUDIO_T_AIN, AUDIO_T_AOUT, AUDIO_T_EXT, AUDIO_T_COUNT };
audio_module_ids_t* audio_module_ids(int slot);

typedef struct audio_ctrl_t {
  UB enc_codec_type;
  UB enc_flow_codec_type;
  UB mute_request;
  UB input_mute;
  UB enc_flow_allocated, dec_flow_allocated, beep_flow_allocated, extcodec_mem_allocated;
  UB codec_work_allocated;
  UB silent_bs_allocated;
  UB beep_src_a_held, beep_src_b_held;
  UB aout_request;
  UB interface_option;
  UW adec_errors, aenc_errors, ain_errors, aout_errors;
  UW mem_errors;
  UW extcodec_mem_errors;
  UW decode_bypass;
  UW av_offset;
  std::int16_t event_flag;
  std::int16_t beep_sem;
  void* enc_pcm_block;
  void* dec_pcm_block;
  void* enc_desc_block;
  void* dec_desc_block;
  void* extcodec_block;
  void* beep_block;
  void* dma_desc_out_a;
  void* dma_desc_in_a;
  void* dma_desc_out_b;
  void* dma_desc_in_b;
  void* dma_desc_spare;
  void* extcodec_dma_a;
  void* extcodec_dma_b;
  void* codec_work;
  void* silent_bs_block;
  void* beep_src_a;
  void* beep_src_b;
  UW* dma_report;
  UB rate_ratio;
  std::int16_t ctrl_mutex;
  std::int16_t cached_heap;
  std::int16_t uncached_heap;
} audio_ctrl_t;
audio_ctrl_t* audio_get_ctrl(void);

// The state record every module begins with.
typedef struct audio_module_state_t {
  UB state;
  UB next_state;
} audio_module_state_t;
audio_module_state_t* audio_module_state(int slot);

// ---- messages
// From a task: a 12-byte block of the pool, sent by address. 0, or -1 when
// the pool is empty (nothing is sent).
int audio_send_msg(ID queue, ID pool, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
// From a handler: one of the sender's static messages (16 each, in turn),
// sent without waiting. 0.
int audio_isend_msg_ext(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
int audio_isend_msg_out(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
int audio_isend_msg_in(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
int audio_isend_msg_b(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
int audio_isend_msg(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
int audio_isend_msg_aenc(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
int audio_isend_msg_adec(ID queue, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);
// True for a message of a handler-context sender (never returned to a pool).
bool audio_msg_is_static(const audio_msg_t* msg);
int dtq_rcv_msg(ID queue, audio_msg_t** out);
// Sends a command (module << 8 | command) to a module's task.
int audio_send_cmd(int slot, std::uint16_t code, std::uint32_t param1, std::uint32_t param2);

// ---- service start
// Forgets every state of the service (before a kernel start).
void audio_reset(void);
int audio_tasks_init(void);
// 1 once the service has started (never with the boot option audio=disable).
int audio_service_running(void);
// The start in its parts: the clock (interface mode, rate, PLL), the
// coders' configuration pointers, and the output side (volume, preprocess,
// beep volume, the codec's configuration byte).
void audio_init_clock(void);
void audio_init_codec_cfg(void);
void audio_init_output(void);
// A coder's configuration record by codec type; null (encoders: "Unsupport
// Audio Encoder Type") for a row without one.
void* audio_enc_cfg(UB type);
void* audio_dec_cfg(UB type);
// Takes the codec chip's configuration byte at start (nothing to do here).
void audio_codec_config_hook(UB config);
// Four completion callbacks on the audio DMA channels (they do nothing);
// 0, or -1 when a channel had no free slot.
int audio_dma_set_callbacks(void);
void audio_create_tasks(void);
void aout_set_volume(UW vol);

// ---- the table-driven loop of a module task
typedef void (*audio_handler_t)(const audio_msg_t* msg);
typedef struct audio_module_def_t {
  int states;                      // rows of the tables
  UB (*commands)[11];              // class 0: one row per state, one column per command
  UB* (*class_table)(int cls);     // another class: its table, row-major (nullptr: keep the state)
  int (*class_columns)(int cls);   // columns of that table (nullptr: one per state)
  audio_handler_t (*handler)(int from, int to);  // nullptr: nothing to do
} audio_module_def_t;
// The definitions of the five modules; a module that has none yet keeps its
// state for every message.
const audio_module_def_t* audio_module_def(int slot);
// Takes every message waiting in a module's command queue whose class
// (code >> 12) has its bit in `classes` (pool messages back to the pool);
// the others stay queued in their order.
void audio_drop_queued(int slot, unsigned classes);
// One turn of the loop with msg (exposed for the modules' tests).
void audio_module_step(int slot, audio_msg_t* msg);
