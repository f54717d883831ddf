// IAV objects: a bitstream buffer and a ring of 16-byte frame descriptors
// shared by a producer and a consumer (the DSP, the muxers, the demuxers,
// the audio tasks), registered under roles, with notification records; and
// the IAV memory pool the large DSP buffers come from.
//
// Every address handed out (descriptor slots, frame starts, bits positions,
// buffer info) is a 32-bit DRAM address; readers reach the bytes through
// dram_ptr / dram_span.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Frame descriptor as the DSP writes it (little-endian words).
typedef struct bits_info {
  std::uint32_t frame_num;   // 0xffffffff: end of stream
  std::uint32_t pts;         // 90 kHz, the DSP's 30 bits
  std::uint32_t start;       // frame start (uncached alias once committed)
  std::uint32_t size_flags;  // size << 8 | flags: bits 0-2 type, bit 7 first field
} bits_info_t;
static_assert(sizeof(bits_info_t) == 16, "frame descriptor is 16 bytes");

#define IAV_FRAME_EOS 0xffffffffu
#define IAV_SIZE_EOS 0xffffffu
#define IAV_PIC_IDR 1
#define IAV_PIC_I 2
#define IAV_PIC_P 3
#define IAV_PIC_B 4
#define IAV_PIC_JPEG 5
#define IAV_PIC_THUMB 6

typedef struct iavobj_buf_info {
  std::uint32_t bits_len;
  std::uint32_t bits_start;
  std::uint32_t bits_last;
  std::uint32_t desc_len;
  std::uint32_t desc_start;
  std::uint32_t desc_last;
} iavobj_buf_info_t;

#define IAV_NO_SLOT 0xffffffffu  // "-1": no descriptor slot

// Roles.
enum iav_role : int {
  IAV_ROLE_VIDEO_ENC = 0,
  IAV_ROLE_AUDIO_ENC = 1,
  IAV_ROLE_JPEG_ENC = 2,
  IAV_ROLE_VIDEO_DEC = 3,
  IAV_ROLE_AUDIO_DEC = 4,
  IAV_ROLE_JPEG_DEC = 5,
  IAV_ROLE_AAA = 6,
  IAV_ROLE_SPARE7 = 7,
  IAV_ROLE_FURTHER = 8,
  IAV_ROLE_VIDEO_DEC2 = 9,
  IAV_ROLE_RAW_ENC = 10,
  IAV_ROLE_EXT1 = 11,
  IAV_ROLE_EXT2 = 12,
  IAV_ROLES = 13
};

#define IAV_RUNOUT_BITS 1  // "TYPE_BITS_BUF_SIZE"
#define IAV_RUNOUT_DESC 2  // "TYPE_DESC_BUF_NUM"

typedef struct iav_sync_param {
  std::int16_t frames_queue;
  std::uint32_t frames_threshold;
  std::int16_t runout_queue;
  std::uint32_t runout_type;
  std::uint32_t runout_threshold;
} iav_sync_param_t;

// ---- pool
int iav_mpl_init(std::uint32_t size);
// raw_out null: a plain block of size bytes; else size + 32 bytes with the
// first 32-byte boundary in out. 0 or -1.
int iav_mpl_alloc(void** out, void** raw_out, std::uint32_t size);
int iav_mpl_free(void* raw);
std::uint32_t iav_mpl_ref(void);

// ---- objects (ids 1-9)
int iavobj_create(std::uint32_t bits_len, std::uint32_t desc_len);
int iavobj_delete(int id);
int iavobj_get_buf_info(int id, iavobj_buf_info_t* out);
std::uint32_t iavobj_get_bits_base(int id);
std::uint32_t iavobj_get_bits_limit(int id);
std::uint32_t iavobj_get_bits_len(int id);
std::uint32_t iavobj_get_desc_base(int id);
std::uint32_t iavobj_get_desc_limit(int id);
std::uint32_t iavobj_get_desc_len(int id);
int iavobj_set_role(int role, int id);
int iavobj_set_ext_use_mode(int id);
int iavobj_set_frame_thres(int queue, int id, std::uint32_t frames);
int iavobj_clear_frame_thres(int id);
int iavobj_set_mem_runout(int queue, int id, std::uint32_t type, std::uint32_t threshold);
int iavobj_clear_mem_runout(int id);
int iavobj_set_audio_frame_size(int mode, std::uint32_t size);
// The audio frame slot of the mode's objects (0 encode, 1 decode), 0 unset.
std::uint32_t iavobj_get_audio_frame_size(int mode);
int iavobj_print_info(int index);

// Producer side.
int iavobj_add_desc(int id);
int iavobj_put_desc(int id, const bits_info_t* desc);
std::uint32_t iavobj_get_desc_wp(int id);
int iavobj_update_desc_wp(int id);
int iavobj_advance_desc_wp(int id, std::uint32_t bytes);
int iavobj_update_bits_wp(int id, std::uint32_t size);
int iavobj_query_bits_space(int id);
int iavobj_copy_bits(int id, std::uint32_t start, std::uint32_t pic_num);
std::uint32_t iavobj_next_frame_pos(int id);
std::uint32_t iavobj_get_bits_wp(int id);
std::uint32_t iavobj_get_bits_rp(int id);
std::uint32_t iavobj_get_checker_addr(int id, std::uint32_t n);
std::uint32_t iavobj_get_next_checker_addr(int id, std::uint32_t addr);

// Consumer side.
std::uint32_t iavobj_peek_next_frame(int id, int n);
int iavobj_remove_next_frame(int id);
int iavobj_check_unsaved_size(int id);  // bytes, or -1
int iavobj_check_avail_desc(int id);
std::uint32_t iavobj_get_desc_rp(int id);
int iavobj_update_desc_rp(int id);
int iavobj_check_undecoded_size(int id);
int iavobj_dsp_update_bits_rp(int id, std::uint32_t size);
int iavobj_flush(int id);

// Role table read by the DSP result handlers (roles 0-9), and the
// notification records (0-5).
void iav_publish_role(int role, int id);
int iav_published_role(int role);
const iav_sync_param_t* iav_sync_param_of(int index);
// The role an object id is registered in (first match), or -1.
int iavobj_role_of(int id);
// The object registered under a role (0-12), or 0.
int iavobj_role_object(int role);
// Start-up state (first create clears the slots) for a fresh run.
void iavobj_reset_all(void);
// Power-on state, the pool forgotten too (it belonged to the last run).
void iavobj_power_on(void);
