// Services of the neighbouring subsystems that the middleware framework
// calls: the owners' headers where they exist, else the declarations of the
// placeholders under pending/ (which follow the owners' interfaces).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// ---------------------------------------------------------------- system
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/hmi.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "sys/task_name.h"

// The external audio oscillator's frequency in Hz.
std::uint32_t get_ext_audio_clk_freq(void);

// Prints the task part of the statistics dump (AMP_system_cmd 0x32).
void mw_print_task_stats(void);

// ---------------------------------------------------------------- storage
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"

// FAT kit: the cluster-link accelerator of an open file and the kit's last
// error number.
#include "fatkit/clstlink.h"
#include "fatkit/prfile2.h"

// Partition table (2048 bytes).
#include "sys/ptb.h"

#include "storage/media_part.h"

// The raw partition: medium 9 of the sector-media partitions when they are
// in use, else partition 2 of the NAND translation layer.
int smp_in_use(void);
const media_part_ops_t* smp_get_part_ops(void);
const media_part_ops_t* nftl_get_part_ops(void);

// ---------------------------------------------------------------- DSP
constexpr int ENCODE_MODE = 0;
constexpr int DECODE_MODE = 1;
constexpr int RESET_MODE = 2;
constexpr int UNKNOWN_MODE = 3;
int iav_get_dsp_op_mode(void);
int dsp_halt(void);
int dsp_boot(int mode);
int dsp_change_mode(int mode);
void dsp_check_hang(void);
std::uint32_t iav_get_encode_pts(void);
std::uint32_t iav_get_total_h264_pics(void);
void iav_arm_audio_sync(void);
void iav_get_decode_time(std::uint32_t* pts, std::uint32_t* clock);
std::uint32_t get_latest_pts(void);
int dsp_set_bitrate_realtime(int factor);
// The queue that receives illegal video signal notices.
int iav_register_illegal_signal(int queue);
// Recorder controls the muxers read: seconds a file may run past its frame
// limit (0xba002093) and the split request (0xba002094), which the taking
// muxer clears.
std::uint32_t rec_split_ext_seconds(void);
void rec_clear_split_ext(void);  // a muxer that ended a file at the split clears it
int rec_take_split_request(void);
// Software CAVLC decoder: end of the last queued job (address of its last
// byte).
void cavld_job_set_last_end(std::uint32_t end);
// Still captures: the raw picture (0 outside encode mode) and the encoder's
// last picture buffers (untouched outside encode mode).
std::uint32_t iav_get_raw_pic_addr(void);
void iav_get_encode_pic_info(std::uint32_t* y, std::uint32_t* uv, std::uint32_t* pitch);
void iav_get_raw_pic_info(std::uint32_t* addr, std::uint32_t* pitch, std::uint32_t* width, std::uint32_t* height);

// IAV objects: the DSP interface's own header (addresses are DRAM addresses).
#include "dsp/iavobj.h"

// ---------------------------------------------------------------- USB device
int usb_class_init(int class_id);
void usb_stack_shutdown(void);  // waits for mass-storage I/O, stops the stack, releases line 4
void usb_class_final(void);     // prints "Finalize USB %s Class"
int usb_class_set_device_info(int class_id, const void* info);
int usb_class_running(void);  // 1 when a class of the table is running
void udc_hw_reset(void);
int udc_is_initialized(void);
int udc_get_speed_field(void);
int udc_get_option(void);
void udc_set_option(int value);
// The controller's device status register (configuration in bits 0-3).
int udc_get_dev_state(void);
typedef struct msc_inquiry {
  const char* vendor;
  const char* product;
  const char* revision;
  const char* extra;
} msc_inquiry_t;
int msc_mount(int drive);
int msc_unmount(int drive);
int msc_unmount_all(void);
int msc_is_mounted(int drive);
int msc_set_drive_inquiry(int drive, const msc_inquiry_t* inq);
int msc_get_drive_status(int drive, std::uint32_t* word, std::uint32_t second[2]);
int msc_set_drive_option(int drive, int bit, int value);  // -1 for a drive without a record
int msc_set_drive_host_access(int drive, int on);
const char* usb_msc_version(void);  // "Mass Storage: <build date> <build time>"
void usb_stack_version(void);       // prints the USB stack's banner

// ---------------------------------------------------------------- audio
// The audio service (audio/api.h).
void ain_adjust_samples(int mode, int n);
std::uint32_t ain_get_start_stamp(void);
void audio_cmd_done_signal(void);
// Stops and closes the audio encoder and its input (bounded).
void aenc_close(void);
// 0 once no beep sounds (the audio service), -1 while one still does.
int audio_beep_wait_finish(void);
// Plays beep `id` (the level is 100); 0, or -1 when the service cannot.
int audio_beep_play(int id, int level);

// ---------------------------------------------------------------- DMF
// The dmf_ functions are in mw/dmf.h.
// The last name the DCF implementation built (never null).
const char16_t* dcf_get_cur_recording_file(void);

// ---------------------------------------------------------------- recorder middleware
int mw_firmware_update(std::uint32_t mode, const char16_t* path);
int mw_sync_drives_and_notify(void);
int mw_audio_set_bypass(int flag);
// The recorder middleware's audio selections that the application services
// use; placeholders until the recorder's audio side lands.
int mw_audio_set_input(UW flags);
int mw_audio_set_output(UW route);
int mw_audio_set_volume(UW level);
int mw_audio_set_ain_volume(UW level);
int mw_audio_switch_1(int flag);
int mw_audio_switch_2(int flag);
int mw_audio_switch_3(int flag);
int mw_audio_switch_4(int flag);
int mw_audio_pll_stub(VP_INT a, VP_INT b);  // nothing; 0
int mw_audio_set_pll(std::uint32_t mode);  // the audio PLL's mode (0: the crystal); 0
int mw_audio_unused(void);  // always -1
int mw_audio_forward_1(VP_INT p1, VP_INT p2);
int mw_audio_forward_2(VP_INT p1, VP_INT p2);
int mw_audio_forward_3(VP_INT p1, VP_INT p2);
int img_setup_enc_size(const void* record);
int img_setup_enc_config(const void* record);
