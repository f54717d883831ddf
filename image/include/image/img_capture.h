// Captures to the card and the calibrations that measure them: the raw and
// YUV captures of the video mode, the vignette and black-level
// calibrations, and the VDSP monitor's counters of the zoom scan.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/amp_rec.h"

// Raw samples are 16-bit words of 12 bits, rows of this many samples.
constexpr UW img_raw_pitch(UW width) { return (width + 15u) & 0xfff0u; }

// The files of one capture share the created name, each with its own
// extension after the name's first '.'. False, name untouched, when that
// '.' is not among the first 59 characters (the files would share one
// name) or the new name does not fit cap characters.
bool img_capture_rename(char16_t* name, int cap, const char16_t* ext);

// ------------------------------------------------------------ vignette
constexpr int IMG_VIG_MAX_CELLS = 3072;
constexpr int IMG_VIG_RECORD_SIZE = 26 + 4 * IMG_VIG_MAX_CELLS;
constexpr int IMG_VIG_TABLE_AT = 26;

// Channels in the order of the gain tables and files: R, B, G on the even
// row, G on the odd row.
enum img_vig_channel { IMG_VIG_R = 0, IMG_VIG_B, IMG_VIG_GE, IMG_VIG_GO };

struct img_vig_cells_t {
  UB across, down;
  UH value[4][IMG_VIG_MAX_CELLS];  // per channel, row by row
  UH max[4], min[4];
  UW ratio;     // largest max x 1024 / min
  UB zero_min;  // bit per channel whose minimum was 0 (taken as 1)
};

// The 2 x 2 site (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right)
// of each channel for a Bayer pattern 0..3; false for another pattern.
bool img_bayer_sites(int pattern, int sites[4]);
// Cell medians of a raw frame (cells of cell pixels, cells = size / cell
// rounded up, plus 1). -1 for an empty frame, a pitch below the width,
// cells past the tables or an unknown pattern.
int img_vig_measure(const UH* raw, UW pitch, UW width, UW height, int cell, int pattern, img_vig_cells_t* out);
// Gain bytes of the cells, per channel (across x down bytes each); unity
// 128, or 64 with gain kind 0.
void img_vig_gains(const img_vig_cells_t* cells, UH strength, UB gain_kind, UB* gains[4]);

// The calibration's output record (IMG_VIG_RECORD_SIZE bytes): {1, cell
// code, cells across, down, gain kind, the lens word (LE), the 17-byte
// still crop}, then four tables of 3072 bytes at 26, cleared to 0x80 and
// filled with the cells' gains in the 2 x 2 read-out order of the Bayer
// pattern. An unknown pattern leaves the tables cleared (-1).
int img_vig_cal_record(const img_vig_cells_t* cells, UB cell_code, UB gain_kind, UH strength, UW lens_word,
                       const UB* crop17, int pattern, UB* out);

// ------------------------------------------------------------ black level
// The largest of the four Bayer sites' rounded means over the frame's
// central half (every second row and column of each site), 12 bits.
int img_blc_measure(const UH* raw, UW pitch, UW width, UW height);

// ------------------------------------------------------------ VDSP monitor
// The six counters of the zoom scan: video-input counters A and B, lost,
// late/early, offset-sync and the last offset value.
struct img_scan_counters_t {
  UW vin_a, vin_b, lost, late_early, offset_sync, last_offset;
};
void img_vdsp_monitor_event(int reason);
void img_vdsp_monitor_value(UW value);
void img_scan_counters(img_scan_counters_t* out);
void img_scan_counters_clear(void);

// ------------------------------------------------------------ captures to files
// The image DSP's debug dump: the DSP writes the last record of each image
// command, IMG_IDSP_DUMP_SIZE bytes, at addr (its top four bits cleared);
// after 100 ms the address word goes back to all ones and is sent again.
// -1 for address 0, a dump that would not lie in DRAM, or a DSP that takes
// no command.
constexpr UW IMG_IDSP_DUMP_SIZE = 0x2000;
int img_dump_idsp(UW addr);
// The DSP image memory address word (all ones outside a dump).
UW img_idsp_addr_word(void);
// A dump into out (IMG_IDSP_DUMP_SIZE bytes) through DSP memory of its own;
// -1 as above, when no DSP memory is free or the DSP wrote nothing.
int img_dump_idsp_into(UB* out);

// The recorder's encoder configuration for a capture of w x h (kind 2, the
// kept rate and frame rate); 0 or the recorder's refusal.
int img_set_capture_config(UW w, UW h);
// The recorder's encoder configuration as kept before a capture set its
// own; only a kept one is put back when the scope ends.
class ImgKeptEncoderConfig {
 public:
  ImgKeptEncoderConfig();
  ~ImgKeptEncoderConfig();
  ImgKeptEncoderConfig(const ImgKeptEncoderConfig&) = delete;
  ImgKeptEncoderConfig& operator=(const ImgKeptEncoderConfig&) = delete;

 private:
  bool kept_;
  amp_encoder_config_t saved_{};
};

// Raw capture requests of the recorder.
constexpr UW IMG_RAW_REQ_VIDEO = 0x40020, IMG_RAW_REQ_STILL = 0x40021, IMG_RAW_REQ_DUMP = 0x20021;

// The captures of the in-place commands, each under one created name with
// the extensions "bin", "blk", "raw", "y" and "uv": 0x813 the video mode's
// window (dump, black levels, raw, Y and UV), 0x814 the still window with
// a second dump after the capture, 0x815/0x816 the raw alone (request
// IMG_RAW_REQ_VIDEO, resp. IMG_RAW_REQ_STILL). -1, with the encoder
// configuration and the task's path mode restored, the raw state left and
// the capture's files removed, when a step fails.
enum class img_capture_kind { video, sensor, raw_video, raw_still };
int img_capture_to_files(img_capture_kind kind);
// The word the video raw capture keeps: the raw picture's address of the
// last one that took a picture (0 before one, and after a reset).
UW img_get_video_raw_word(void);
void img_video_raw_word_reset(void);
// The vignette calibration's file numbering starts again from 1 (start).
void img_vig_cal_runs_reset(void);

// ------------------------------------------------------------ white balance
// The calibration step's argument: byte mode, then six unaligned 16-bit
// values {R, G, B, reference R, G, B}.
constexpr int IMG_WB_CAL_ARG_SIZE = 13;
// Mode 0 measures into the argument, 1 and 2 store the low and high colour
// temperature's target and reference in the calibration record, 3 sets
// the record to unity, 4 prints it. -1 for another mode or a reference
// green of 0 in modes 1 and 2 (nothing stored).
int img_wb_calibration_step(UB* arg);
// The AE speed byte of the tuning table (the calibration's measure runs
// at speed 4).
UB img_get_ae_speed(void);
void img_set_ae_speed(UB speed);

// ------------------------------------------------------------ vignette calibration
// The argument of the calibration (24 bytes): capture kind at 0 (0 the
// video mode's window, 1 the current raw size), 16-bit ratio limit at 2,
// still-exposure word at 4, cell kind at 8 (3: 128-pixel cells), file
// flags at 9, gain kind at 10, 16-bit strength at 12; the calibration
// writes the largest shading ratio at 14 and the cells across and down at
// 16 and 17. The 32-bit DRAM address at 20 receives the output record
// (IMG_VIG_RECORD_SIZE bytes).
constexpr int IMG_VIG_CAL_ARG_SIZE = 24;
enum : UB {
  IMG_VIG_FILE_RAW = 1,
  IMG_VIG_FILE_YUV = 2,
  IMG_VIG_FILE_AFTER_RAW = 4,
  IMG_VIG_FILE_AFTER_YUV = 8,
  IMG_VIG_FILE_GAIN_BIN = 16,
  IMG_VIG_FILE_GAIN_TXT = 32,
};
// 0, or -1 when the ratio reaches a non-zero limit, a capture, file or
// memory block fails; the enables, the statistics and the pools are as
// before either way.
int vlta_img_cal_vignette(UB* arg);
// The calibrated-vignette enables (video, still, calibration flag).
void img_set_vig_enable(int on);

// ------------------------------------------------------------ black-level calibration
// Captures at AGC levels 0-4 (from the largest gain down a doubling per
// level) in the video mode, then in the still window, and stores the
// negated black level of each as a signed 16-bit value: video at bytes
// 0-9, still at 20-29 of out (30 bytes). The black-level calibration in
// force is kept. 0, or -1 when a capture fails (the calibration restored).
constexpr int IMG_BLC_CAL_OUT_SIZE = 30;
int img_blc_calibration(UB* out);

// ------------------------------------------------------------ raw injection
// The tuning record of a raw injection: the mode byte at 0, the raw input
// area's address at 4 and 8, width and height at 12 and 14 (0: the file is
// laid flat), then the settings applied with it and the file's 8-bit path.
namespace img_inject {
constexpr int kMode = 0, kAddr0 = 4, kAddr1 = 8, kWidth = 12, kHeight = 14;
constexpr int kHead = 20;        // the part posted as the pipeline record
constexpr int kWbGains = 20;     // R, G, B (u16 each)
constexpr int kColour = 26;      // 18 bytes
constexpr int kTone = 44;        // 24 bytes
constexpr int kCfaNoise = 68;    // 10 bytes
constexpr int kSharpen = 78;     // 11 bytes
constexpr int kGamma = 90;       // 1540 bytes
constexpr int kPath = 1630;      // 64 bytes, zero-terminated
constexpr int kPathMax = 64;
constexpr int kSize = kPath + kPathMax;
// The longest wait for the pipeline to come back to preview.
constexpr int kModePollMaxMs = 5000;
}  // namespace img_inject
// 0xb600084b: the file's Bayer words into the DSP's raw input area (the raw
// picture of the last capture), the record's settings applied and the
// raw-to-YUV state asked for. The file status's result; an open failure's
// code; -1 for a record without a path, a file over the area or a short
// read (the area is left as it was only when nothing was read).
int img_raw_inject(UB* rec);
// The mode byte of the last injection.
UB img_raw_inject_mode(void);
