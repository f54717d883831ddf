// The web camera (class 7): its state record, through which the host's
// control requests reach the rest of the camera, the descriptor sets and
// modes it presents itself in, and the UVC streaming negotiation.
#pragma once

#include <cstdint>

// ------------------------------------------------------------ state record
struct uavc_bitrate_cfg_t {
  std::uint32_t bit_rate;
  std::uint32_t quality;
  std::uint32_t spare;
};
struct uavc_cfa_nf_t {
  std::uint8_t p0, p1, p2, p3;
  std::uint16_t p4, p5, p6;
};
struct uavc_gamma_t {
  std::uint32_t header;
  std::uint16_t curve[3][256];
};
struct uavc_xu66_t {
  std::uint32_t a;
  std::uint8_t bytes[6];
  std::uint32_t b;
  std::uint32_t c;
};
struct uavc_xu61_t {
  std::uint32_t value;
  std::int32_t status;
  std::uint8_t result_byte;
  std::uint16_t result_word;
  std::uint8_t further[8];
};
// Command and result record of the vendor unit's command selector.
struct uavc_xu_cmd_t {
  std::uint32_t command;
  std::uint8_t param;
  std::uint32_t ready;  // 1: a new command may be given
  std::int32_t status;  // -1 pending, -2 wrong length, -3 busy, -21 out of range, 0 done
  std::uint16_t r0, r1;
  std::uint32_t r2, r3, r4;
  std::uint8_t r5;
  std::uint16_t r6;
};
struct uavc_note_t {
  std::uint32_t a, b;
  char text[256];
};

struct uavc_state_t {
  std::uint32_t fw_ver[9];
  std::uint32_t sensor_sn[11];
  std::uint32_t xu09_value;
  std::uint32_t xu10_value;
  std::uint32_t frame_rate;
  std::uint8_t stream_format;
  std::uint8_t h264_size;
  std::uint8_t encode_size;
  std::uint8_t h264_cfg_index;
  uavc_bitrate_cfg_t bitrate_cfg;
  std::uint32_t xu19_values[4];
  std::uint32_t vin_device;
  std::uint32_t xu25_values[4];
  std::uint8_t xu29_off;
  std::uint8_t ain_device;
  std::uint8_t ain_channel;
  std::uint8_t ain_gain;
  std::uint8_t ain_volume;
  std::uint32_t aenc_a;
  std::uint8_t aenc_c;
  std::uint32_t aenc_b;
  std::uint32_t xu36_value;
  std::uint32_t aout_volume;
  std::uint32_t audio_ctrl;
  std::int32_t brightness;
  std::uint32_t contrast;
  std::int32_t hue;
  std::uint32_t saturation;
  std::uint32_t sharpness;
  std::int32_t wb_shift;
  std::uint8_t xu70_value;
  std::uint32_t xu_e8_value;
  std::uint32_t xu50_value;
  std::uint32_t xu51_values[3];
  std::uint32_t xu47_values[4];
  std::uint32_t xu65_values[5];
  std::uint32_t agc;
  std::uint32_t xu28_value;
  std::uint32_t xu69_value;
  std::uint32_t xu72_value;
  std::uint32_t xu73_value;
  std::uint32_t ae_enable;
  std::uint32_t awb_enable;
  std::uint32_t af_enable;
  std::uint32_t func4_enable;
  uavc_cfa_nf_t cfa_nf;
  std::uint32_t xu74_values[4];
  uavc_gamma_t gamma;
  std::uint32_t xu33_flag;
  std::uint32_t xu81_value;
  std::int32_t xu81_status;
  uavc_xu_cmd_t xu_cmd;
  uavc_xu61_t xu61_record;
  std::uint32_t mjpeg_quality;
  std::uint8_t stream_if;
  std::uint32_t osd_enable;
  std::uint32_t boot_image;
  std::uint8_t video_system;
  std::uint8_t uavc_app;
  std::uint32_t date_time[6];
  uavc_xu66_t xu66_values;
  std::uint32_t xu62_counter;
  std::uint32_t diag[8];
  std::uint32_t device_status;
  uavc_note_t note;
  std::uint32_t video_ctrl;
};

// Device status bits.
constexpr std::uint32_t UAVC_DEV_NO_PREVIEW = 1;  // keeps the UVC unit's selector 4 from starting the preview
constexpr std::uint32_t UAVC_DEV_ENCODING = 4;
constexpr std::uint32_t UAVC_DEV_STREAM_OPEN = 8;
// Stream formats: MJPEG and YUY2 by COMMIT, raw H.264 only by the vendor
// unit's selector 11; the stream drops frames at 2 and 8.
constexpr std::uint8_t UAVC_FMT_MJPEG = 1;
constexpr std::uint8_t UAVC_FMT_YUY2 = 3;
constexpr std::uint8_t UAVC_FMT_H264 = 12;
// Stream interface states.
constexpr std::uint8_t UAVC_IF_IDLE = 0;
constexpr std::uint8_t UAVC_IF_VIDEO = 2;
constexpr std::uint8_t UAVC_IF_AUDIO = 3;

void uavc_state_init(void);
int uavc_init(void);
// The record itself, read-only (tests and the application's dumps).
const uavc_state_t* uavc_state(void);

// Plain accessors: bytes keep their low 8 bits.
#define UAVC_SCALARS(X)                                                                                          \
  X(xu09_value, std::uint32_t) X(xu10_value, std::uint32_t) X(frame_rate, std::uint32_t)                        \
  X(stream_format, std::uint8_t) X(h264_size, std::uint8_t) X(encode_size, std::uint8_t)                        \
  X(h264_cfg_index, std::uint8_t) X(vin_device, std::uint32_t) X(ain_device, std::uint8_t)                      \
  X(ain_channel, std::uint8_t) X(ain_gain, std::uint8_t) X(ain_volume, std::uint8_t) X(aenc_a, std::uint32_t)   \
  X(aenc_c, std::uint8_t) X(aenc_b, std::uint32_t) X(xu36_value, std::uint32_t) X(audio_ctrl, std::uint32_t)    \
  X(brightness, std::int32_t) X(contrast, std::uint32_t) X(hue, std::int32_t) X(saturation, std::uint32_t)      \
  X(sharpness, std::uint32_t) X(wb_shift, std::int32_t) X(xu70_value, std::uint8_t)                             \
  X(xu_e8_value, std::uint32_t) X(xu50_value, std::uint32_t) X(agc, std::uint32_t) X(xu28_value, std::uint32_t) \
  X(xu69_value, std::uint32_t) X(xu72_value, std::uint32_t) X(xu73_value, std::uint32_t)                        \
  X(xu33_flag, std::uint32_t) X(xu81_value, std::uint32_t) X(xu81_status, std::int32_t)                         \
  X(mjpeg_quality, std::uint32_t) X(stream_if, std::uint8_t) X(osd_enable, std::uint32_t)                       \
  X(video_system, std::uint8_t) X(uavc_app, std::uint8_t) X(xu62_counter, std::uint32_t)                        \
  X(video_ctrl, std::uint32_t)
// Accessors whose getters answer the low 8 bits only.
#define UAVC_BYTE_READ(X)                                                                                \
  X(aout_volume, std::uint32_t) X(ae_enable, std::uint32_t) X(awb_enable, std::uint32_t)                 \
  X(af_enable, std::uint32_t) X(func4_enable, std::uint32_t)
// Whole records copied through the caller's pointer.
#define UAVC_RECORDS(X)                                                                                       \
  X(sensor_sn) X(bitrate_cfg) X(xu19_values) X(xu25_values) X(xu47_values) X(xu51_values) X(xu65_values)     \
  X(xu66_values) X(diag) X(date_time) X(xu61_record) X(cfa_nf) X(xu74_values) X(gamma)

#define UAVC_DECLARE_SCALAR(name, type) \
  type uavc_get_##name(void);           \
  void uavc_set_##name(type v);
UAVC_SCALARS(UAVC_DECLARE_SCALAR)
#define UAVC_DECLARE_BYTE_READ(name, type) \
  std::uint8_t uavc_get_##name(void);      \
  void uavc_set_##name(type v);
UAVC_BYTE_READ(UAVC_DECLARE_BYTE_READ)
#define UAVC_DECLARE_RECORD(name)          \
  void uavc_get_##name(void* out);         \
  void uavc_set_##name(const void* in);    \
  std::uint32_t uavc_sizeof_##name(void);
UAVC_RECORDS(UAVC_DECLARE_RECORD)
#undef UAVC_DECLARE_SCALAR
#undef UAVC_DECLARE_BYTE_READ
#undef UAVC_DECLARE_RECORD

uavc_xu_cmd_t* uavc_get_xu_cmd(void);
// Vendor selector 29 stores the host's "off" flag: 1 when it is 0.
int uavc_get_xu29_on(void);
void uavc_set_xu29_on(std::uint32_t v);
// Streaming switches: v != 0 turns the stream on (clears its stop bit);
// the tests answer 1 while the stream is on.
void uavc_set_audio_on(int v);
int uavc_is_audio_on(void);
void uavc_set_audio2_on(int v);
int uavc_is_audio2_on(void);
void uavc_set_video_on(int v);
int uavc_is_video_on(void);
void uavc_set_video2_on(int v);
int uavc_is_video2_on(void);
void uavc_set_video3_on(int v);
int uavc_is_video3_on(void);
// Device status word (UAVC_DEV_*); each change is printed.
void uavc_set_device_status(std::uint32_t bits);
void uavc_clear_device_status(std::uint32_t bits);
int uavc_check_device_status(std::uint32_t bits);  // 1 when all bits are set
std::uint32_t uavc_get_device_status(void);
std::uint32_t uavc_take_xu62_counter(void);
void uavc_set_note(std::uint32_t a, std::uint32_t b, const char* text);
const uavc_note_t* uavc_get_note(void);
std::uint32_t uavc_get_fw_version(int index);
std::uint32_t uavc_get_boot_image(void);
// Fills the version words from the partition table and the DSP code image.
void uavc_read_fw_versions(void);
int bits_all_set(std::uint32_t a, std::uint32_t b);

// Where HMSG codes go (the application installs hmi_send_msg); none: dropped.
void uavc_set_hmsg_sink(int (*sink)(std::uint32_t code));
void uavc_post_hmsg(std::uint32_t code);

// ------------------------------------------------------------ descriptor sets and modes
constexpr std::uint16_t UAVC_UVC_HS_TOTAL = 344;
constexpr std::uint16_t UAVC_UVC_FS_TOTAL = 266;
constexpr std::uint16_t UAVC_UVC_VC_TOTAL = 78;
constexpr std::uint16_t UAVC_UVC_VS_HS_TOTAL = 203;
constexpr std::uint16_t UAVC_UVC_VS_FS_TOTAL = 125;
constexpr std::uint16_t UAVC_UAC_TOTAL = 116;
// The extension unit's GUID (unit 10), by which host tools find it.
extern const std::uint8_t UAVC_XU_GUID[16];

int uavc_select_uvc(void);
int uavc_select_uac(void);
int uavc_select_proprietary(void);
int uavc_select_pccam(void);
int uavc_select_ipcam(void);
std::uint8_t uavc_is_uvc_mode(void);
std::uint8_t uavc_is_uac_mode(void);
std::uint8_t uavc_is_ipcam_mode(void);
// The selected set: device, high-speed and full-speed configuration,
// strings 0 to 3, qualifier, null (the places of usb_build_descriptors).
std::uint8_t** uavc_descriptor_set(void);
// The IP-camera set, which the vendor SIMPLE class shares.
std::uint8_t** uavc_ipcam_descriptor_set(void);
// Walks a configuration against its expected total and writes the
// configuration's (and for UVC, the VC and VS headers') total lengths;
// 0, or -1 when the walk does not end at the total (nothing written).
int uavc_fix_config_lengths(std::uint8_t* config, std::uint16_t expected, int uvc);
// The device information record of each mode (tests).
const void* uavc_mode_device_info(int mode);
// Test hook: the modes and descriptor sets as at power-on.
void uavc_modes_reset(void);

// ------------------------------------------------------------ UVC probe and commit
// The probe/commit control in memory; its 26-byte wire form is packed.
struct uvc_probe_t {
  std::uint16_t bmHint;
  std::uint8_t bFormatIndex;
  std::uint8_t bFrameIndex;
  std::uint32_t dwFrameInterval;
  std::uint16_t wKeyFrameRate;
  std::uint16_t wPFrameRate;
  std::uint16_t wCompQuality;
  std::uint16_t wCompWindowSize;
  std::uint16_t wDelay;
  std::uint32_t dwMaxVideoFrameSize;
  std::uint32_t dwMaxPayloadTransferSize;
};
constexpr std::uint32_t UVC_PROBE_WIRE = 26;
void uvc_probe_unpack(const std::uint8_t* wire, uvc_probe_t* out);
void uvc_probe_pack_to(const uvc_probe_t* in, std::uint8_t* wire);
void uvc_probe_print(const uvc_probe_t* p);
enum class uvc_probe_which { current, minimum, maximum, defaults };
const uvc_probe_t* uvc_probe_record(uvc_probe_which which);
// Applies a host's record to the current one (format, frame, interval,
// quality, maximum frame size).
void config_uvc_probe_control(const std::uint8_t* data, std::uint32_t length);
// A committed record: sets the streaming fields of the state record and
// posts the commit code.
void uvc_commit(const std::uint8_t* data, std::uint32_t length);
// Test hook: the four records as at power-on.
void uvc_probe_reset(void);
