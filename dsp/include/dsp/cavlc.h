// Software CAVLC: the task "cavlc_task" codes the pictures the DSP leaves in
// its header ring into the video encode object's bits buffer, rewrites and
// commits their descriptors, reports the bit counts back to the DSP and
// notifies the frames queue; and the CAVLD worker that runs the player's
// slice decoding from a 128-entry job ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"

// Shared with the codec library (392 bytes; DRAM addresses).
typedef struct cavlc_enc_ctx {
  std::uint32_t out_base, out_limit;
  std::uint32_t header_base, header_limit;
  std::uint32_t pjpeg_base, pjpeg_limit;
  std::uint32_t out_wp;
  std::uint32_t src;
  std::uint32_t pjpeg_rp;
  std::uint32_t out_size;
  std::uint32_t src_size;
  std::uint32_t spare;
  std::uint32_t pjpeg_block, header_block;
  std::uint32_t pjpeg_error, cavlc_error;
  std::uint32_t slice_type;  // 2 I, 0 P
  std::uint32_t result_count;
  std::uint32_t results[6][4];
  std::uint32_t total_bits[6];
  std::uint8_t versions[200];
} cavlc_enc_ctx_t;
static_assert(sizeof(cavlc_enc_ctx_t) == 392, "the codec's context is 392 bytes");
// The coder's record has the same fields at the same offsets (the task
// checks each pair where it sees both).
#define CAVLC_CTX_AT(field, at) static_assert(offsetof(cavlc_enc_ctx_t, field) == (at), #field)
CAVLC_CTX_AT(out_base, 0);
CAVLC_CTX_AT(out_limit, 4);
CAVLC_CTX_AT(header_base, 8);
CAVLC_CTX_AT(header_limit, 12);
CAVLC_CTX_AT(pjpeg_base, 16);
CAVLC_CTX_AT(pjpeg_limit, 20);
CAVLC_CTX_AT(out_wp, 24);
CAVLC_CTX_AT(src, 28);
CAVLC_CTX_AT(pjpeg_rp, 32);
CAVLC_CTX_AT(out_size, 36);
CAVLC_CTX_AT(src_size, 40);
CAVLC_CTX_AT(spare, 44);
CAVLC_CTX_AT(pjpeg_block, 48);
CAVLC_CTX_AT(header_block, 52);
CAVLC_CTX_AT(pjpeg_error, 56);
CAVLC_CTX_AT(cavlc_error, 60);
CAVLC_CTX_AT(slice_type, 64);
CAVLC_CTX_AT(result_count, 68);
CAVLC_CTX_AT(results, 72);
CAVLC_CTX_AT(total_bits, 168);
CAVLC_CTX_AT(versions, 192);
#undef CAVLC_CTX_AT

typedef struct cavlc_enc_stats {
  std::uint32_t i_time, p_time, i_pics, p_pics, i_bytes, p_bytes;
  std::uint32_t enabled, encoding, pending_h264, pending_other;
} cavlc_enc_stats_t;

int cavlc_task_init(void);
int cavlc_enc_init(cavlc_enc_ctx_t** out);
int pjpeg_mem_alloc(std::uint32_t pjpeg_size, std::uint32_t header_size);
int cavlc_enc_setup(int obj);
int pjpeg_mem_release(void);
int cavlc_enc_enabled(void);
// The task's queue and pool (for cavlc_send_msg).
int cavlc_task_queue(void);
int cavlc_task_pool(void);
int cavlc_send_msg(int queue, int pool, int mode, int count, int obj);
int cavlc_recv_msg(int queue, VP* out, VP scratch);
// Codes the picture at the object's descriptor write position: 0 disabled,
// -1 end of stream or no slot, 1 coded, 2 copied (JPEG picture).
int cavlc_encode_frame(int obj);
const cavlc_enc_stats_t* cavlc_get_stats(void);
cavlc_enc_ctx_t* cavlc_get_ctx(void);
void cavlc_reset(void);

// CAVLD worker and its job ring.
typedef struct cavld_worker {
  ID sem;
  ID cyc;
  ID pool;
  void* stack;
  std::uint32_t stack_size;
  int mqueue;
  ID mutex;
  ID task;
  int obj;
  std::int32_t read_index, write_index, count;
  int (*start)(struct cavld_worker*);
  int (*stop)(struct cavld_worker*);
} cavld_worker_t;

typedef struct cavld_job {
  std::uint8_t unused[8];
  std::uint32_t start, end, flag;
} cavld_job_t;
static_assert(sizeof(cavld_job_t) == 20, "a job is 20 bytes");
#define CAVLD_JOBS 128

// The player's step, run by the worker at each wake-up (the player's
// software CAVLC path, src/mw/player).
void cavld_player_step(void);
// Steps the worker has run since power-on.
std::uint32_t cavld_worker_steps(void);

// The player publishes its worker record and job ring.
void cavld_publish(cavld_worker_t* worker, cavld_job_t* ring);
int cavld_worker_create(cavld_worker_t* w, ID pool);
int cavld_worker_delete(cavld_worker_t* w, ID pool);
int cavld_worker_start(cavld_worker_t* w);
int cavld_worker_stop(cavld_worker_t* w);
void cavld_job_reset(void);
// 0, or -1 when the ring is full (the job would overwrite one not decoded).
int cavld_job_push(std::uint32_t start, std::uint32_t end, std::uint32_t flag);
void cavld_job_set_last_end(std::uint32_t end);
// The oldest job copied out and removed in one step under the ring's lock, so
// that a later end-of-sequence never extends a job already being decoded.
int cavld_job_take(cavld_job_t* out);
int cavld_job_count(void);
int cavld_job_space(void);
cavld_job_t* cavld_job_peek(void);
void cavld_job_pop(void);
void cavld_job_set_head(std::uint32_t start, std::uint32_t end, std::uint32_t flag);
