// Model of the video DSP: its two core control registers (0x70150000,
// 0x70160000) and 16 channel registers (0x70104000). Started (0xf into core
// 0's control register) it checks DRAM_DSP_BASE in the DRAM controller and
// the microcode images at the board's load addresses (header and CRC-32),
// reads the init data the firmware left at 0xc00f0000 and reports idle in
// the requested mode in the first result slot, then once per frame in the
// next slot with the VDSP interrupt; 0xf0 stops the cores, 0 resumes them.
// Any mismatch is reported on the platform diagnostics and the DSP stays
// silent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dspm/aaa_stats.h"
#include "dspm/cavlc_split.h"
#include "dspm/decoder.h"
#include "dspm/develop.h"
#include "dspm/h264_coder.h"
#include "dspm/idsp_dump.h"
#include "dspm/idsp_setup.h"
#include "dspm/jpeg_coder.h"
#include "dspm/out_fifo.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace dspm {

// Load addresses of the board's DRAM configuration.
constexpr std::uint32_t kCodeAddr = 0xc7e00000u;
constexpr std::uint32_t kMemdAddr = 0xc7f00000u;
constexpr std::uint32_t kDefaultBinaryAddr = 0xc7eb9c00u;
constexpr std::uint32_t kInitDataAddr = 0xc00f0000u;
constexpr std::uint32_t kDdrcDspBase = 0x2cu;  // offset in the DRAM controller
constexpr std::uint32_t kCore0 = 0x70150000u;
constexpr std::uint32_t kCore1 = 0x70160000u;
constexpr std::uint32_t kChannels = 0x70104000u;
// From the start to the first answer.
constexpr sim::Time kBootTime = 30 * sim::kMs;
// The VDSP interrupt, once per frame at 29.97 Hz.
constexpr int kVdspLine = 3;
constexpr sim::Time kFramePeriod = sim::kSec * 1001 / 30000;

// The 12 words of the init data, in their DRAM order.
struct InitData {
  std::uint32_t default_binary_data_ptr, cmd_data_ptr, cmd_data_size, result_queue_ptr, result_queue_size,
      vin_shadow_registers_ptr, vout_set_ptr, operation_mode, default_config_ptr, default_config_size,
      dsp_buf_ptr, dsp_buf_size;
};

class DspModel {
 public:
  explicit DspModel(soc::Soc& soc);
  ~DspModel();
  DspModel(const DspModel&) = delete;
  DspModel& operator=(const DspModel&) = delete;

  enum class State { Stopped, Silent, Booting, Running };
  State state() const { return state_; }
  // The init data read at the last start (zero before).
  const InitData& init_data() const { return init_; }
  // What the model reported on the diagnostics, in order.
  const std::vector<std::string>& reports() const { return reports_; }
  std::uint32_t core_ctrl(int core) const { return core_ctrl_[static_cast<std::size_t>(core & 1)]; }
  std::uint32_t channel_reg(int i) const { return channels_[static_cast<std::size_t>(i & 15)]; }
  // Writes to the channel registers, in order: {index, value}.
  const std::vector<std::pair<int, std::uint32_t>>& channel_writes() const { return channel_writes_; }
  std::uint32_t core_aux(int core) const { return core_aux_[static_cast<std::size_t>(core & 1)]; }
  // Result messages written since the power-on.
  std::uint32_t messages() const { return messages_; }
  // The mode the DSP runs in (0 encode, 1 decode) and the encode op mode it
  // reports.
  std::uint32_t mode() const { return mode_; }
  std::uint8_t enc_op_mode() const { return enc_op_mode_; }
  // Codes of the commands run, in order (each delivered record once).
  const std::vector<std::uint32_t>& commands() const { return commands_; }
  void clear_commands() { commands_.clear(); }
  // Called with each command record (128 bytes) the model runs.
  using CommandHook = std::function<void(const std::uint8_t*)>;
  void set_command_hook(CommandHook hook) { command_hook_ = std::move(hook); }
  // The sensor's picture for a frame number (I420 planes of width x height).
  using Scene = std::function<void(std::uint32_t, int, int, std::uint8_t*, std::uint8_t*, std::uint8_t*)>;
  void set_scene(Scene scene) { scene_ = std::move(scene); }
  // The physical picture's stages (see develop.h); off unless the board turns it on.
  Develop& develop() { return dev_; }
  // Called at every frame of the encode mode, before its picture is made.
  void set_frame_hook(std::function<void()> hook) { frame_hook_ = std::move(hook); }
  const Develop& develop() const { return dev_; }
  // The sensor's gain, exposure and defects for a raw picture of w x h.
  using RawLookFn = std::function<RawLook(int, int)>;
  void set_raw_look(RawLookFn f) { raw_look_ = std::move(f); }
  // The bad-pixel correction set up last (0x200a).
  const BadPixelSetup& bad_pixel_setup() const { return bpc_; }
  // Every coded access unit of the first stream, whole, appended to this
  // file ("" stops): in CAVLC mode the stream the ARM's coder must give.
  void set_reference(const std::string& path);
  // The H.264 coder's settings of the last recording started (libx264's
  // options line), empty before one.
  const std::string& h264_options() const { return h264_options_; }
  // Pictures coded since the last encoder start (both streams).
  std::uint32_t h264_pictures() const { return h264_count_; }
  // Pictures of the second stream coded since the last encoder start, and
  // the size it codes (0 x 0 when it is not running).
  std::uint32_t second_pictures() const { return second_.count; }
  // The last encode set-up named a usable pjpg fifo: the first stream's
  // pictures go out as headers and macroblock records.
  bool cavlc_mode() const { return setup_.cavlc(); }
  int second_width() const { return second_.coder ? second_.w : 0; }
  int second_height() const { return second_.coder ? second_.h : 0; }
  // The capture state the messages report (1 busy): an interval capture
  // taking pictures or ending.
  std::uint8_t capture_state() const;
  // Script faults: the video signal is lost (the DSP drops to the timer
  // mode by itself, no end of stream); the DSP hangs (no interrupts until
  // the 0x101 wake-up on channel register 2); the error word of the next n
  // messages.
  void signal_lost();
  // Test seam: the row pitch the preview picture is written and reported
  // with (0: its width, 640; below 640 the rows keep only pitch samples).
  void set_preview_pitch(std::uint32_t pitch) { preview_pitch_ = pitch; }
  void hang();
  bool hung() const { return hung_; }
  void inject_error(std::uint32_t code, std::uint32_t n);
  // Pictures taken into the coder since the last encoder start.
  std::uint32_t pictures_in() const { return static_cast<std::uint32_t>(pic_index_); }
  // The time stamp (12.288 MHz, as the messages carry it) of the sensor
  // frame that became the latest encoder start's first picture.
  std::uint32_t first_picture_stamp() const { return first_picture_stamp_; }
  // The decode side (decode mode).
  const Decoder& decoder() const { return *dec_; }
  // Called with each picture the H.264 decoder shows (Decoder::PictureHook).
  void set_picture_hook(Decoder::PictureHook hook) { picture_hook_ = std::move(hook); }
  // One line per picture the H.264 decoder shows from now on, into this
  // file (truncated first; "" stops): "N WxH BYTES MD5", N from 0, BYTES
  // and MD5 those of its I420 planes as `ffmpeg -f framemd5` gives them.
  void set_pictures(const std::string& path);
  // The JPEG side: stills, MJPEG, the JPEG beside H.264 and the OSD.
  const StillUnit& stills() const { return stills_; }
  // The last sensor-input and RGB-to-RGB set-ups the DSP ran.
  const SensorInput& sensor_input() const { return sensor_input_; }
  const RgbToRgb& rgb_to_rgb() const { return rgb_to_rgb_; }
  // The last fast 3A capture and stabilisation vout switch it ran.
  const FastAaaCapture& fast_aaa_capture() const { return fast_aaa_capture_; }
  const EisVoutSwitch& eis_vout_switch() const { return eis_vout_switch_; }

 private:
  class Regs : public soc::Block {
   public:
    Regs(DspModel* m, int id) : m_(m), id_(id) {}
    const char* name() const override { return "dsp"; }
    std::uint32_t read(std::uint32_t offset, int width) override;
    void write(std::uint32_t offset, std::uint32_t value, int width) override;

   private:
    DspModel* m_;
    int id_;  // 0, 1 the cores; 2 the channels
  };
  void start();
  void answer_boot();
  void frame();
  void vout_frame();
  void read_commands();
  void run_default_list();
  void run_command(const std::uint8_t* rec);
  void interval_capture(const std::uint8_t* rec);
  void end_interval();
  void switch_mode();
  std::uint8_t* next_slot();
  void write_encode_msg(std::uint8_t* slot);
  void write_decode_msg(std::uint8_t* slot);
  void write_aaa(std::uint8_t* slot);
  void preproc(const std::uint8_t* rec);
  // The output shows the preview stream while the DSP encodes, the decoded
  // pictures while it decodes.
  void show_mode_on_output();
  bool live_picture(soc::Vout::Picture* out);
  void encode_setup(const std::uint8_t* rec);
  void start_encode();
  void encode_one();
  void stop_encode();
  void write_au(const AccessUnit& au);
  // The frame number's mark of a second-stream picture.
  static constexpr std::uint32_t kSecondStream = 0x80000000u;
  void write_second_au(const AccessUnit& au);
  void write_pic(const std::vector<std::uint8_t>& bytes, std::int64_t index, std::uint32_t type,
                 std::uint32_t stream_mark = 0);
  StillUnit::Ctx still_ctx();
  sim::Time frame_period() const;
  std::uint32_t frame_stamp() const;
  bool check_base();
  bool check_image(const char* what, std::uint32_t addr, std::uint32_t number);
  void report(const std::string& text);

  soc::Soc& soc_;
  Regs core0_{this, 0}, core1_{this, 1}, chan_{this, 2};
  std::array<std::uint32_t, 2> core_ctrl_{};
  std::array<std::uint32_t, 2> core_aux_{};
  std::array<std::uint32_t, 16> channels_{};
  State state_ = State::Stopped;
  InitData init_{};
  std::vector<std::string> reports_;
  std::vector<std::pair<int, std::uint32_t>> channel_writes_;
  bool resumable_ = false;  // stopped while running: 0 resumes the frames
  std::uint32_t slot_ = 0;
  std::uint32_t messages_ = 0;
  std::uint32_t mode_ = 0;
  std::uint8_t enc_op_mode_ = 0;
  std::uint8_t enc_state_ = 0;
  bool switch_asked_ = false;
  // The command area's sequence and records already run.
  bool seen_any_ = false;
  std::uint32_t seen_seq_ = 0;
  std::uint32_t seen_count_ = 0;
  std::vector<std::uint32_t> commands_;
  CommandHook command_hook_;
  Scene scene_;
  // The scene as the DSP shows it: through the developing stages when on.
  Scene shown_;
  Develop dev_;
  std::function<void()> frame_hook_;
  std::uint32_t nodelay_addr_ = 0;
  std::uint8_t nodelay_mask_ = 0;
  void read_nodelay_wb();
  RawLookFn raw_look_;
  BadPixelSetup bpc_;
  // 3A statistics (0x2004) and the entries written, for the halves in turn.
  AaaSetup aaa_;
  std::uint32_t aaa_entries_ = 0;
  std::vector<std::uint8_t> stat_y_, stat_u_, stat_v_;
  // Video input (0x3001): frame-rate code, interrupt factor, encode size.
  std::uint32_t rate_code_ = 0;
  std::uint32_t int_factor_ = 1;
  int enc_w_ = 1920, enc_h_ = 1080;
  // H.264 set-up (0x1002) and the start record (0x3004).
  struct EncSetup {
    std::uint32_t M = 1, N = 1, bitrate = 0, idr_interval = 1;
    OutFifo fifo;
    // CAVLC mode (a pjpg fifo in the set-up): the bits fifo gets each
    // unit's headers, the pjpg fifo its macroblock records.
    std::uint32_t pjpg_base = 0, pjpg_limit = 0, pjpg_wp = 0;
    bool cavlc() const { return pjpg_base != 0 && pjpg_limit > pjpg_base; }
  } setup_;
  CavlcSplit split_;
  std::string reference_;
  std::string h264_options_;
  std::array<std::uint8_t, 128> start_rec_{};
  // The second stream (0x1002, 0x3004 and 0x3007 with stream selector 1):
  // its own GOP and rate at the size 0x2125 gives it, the same picture
  // scaled down, into the first stream's fifos; its descriptors carry bit 31
  // in the frame number.
  struct Second {
    std::uint32_t M = 1, N = 1, bitrate = 0, idr_interval = 1;
    bool set_up = false, start_pending = false;
    int w = 0, h = 0;
    std::uint32_t count = 0;
    std::unique_ptr<H264Coder> coder;
    std::vector<std::uint8_t> y, u, v;
  } second_;
  void second_setup(const std::uint8_t* rec);
  void second_start();
  void second_encode(std::int64_t i);
  bool start_pending_ = false;
  bool stop_pending_ = false;
  // Interval capture (0x4014): the encoder codes only the pictures asked
  // for; ending it keeps the capture unit busy until the encoder stops.
  bool interval_ = false;
  bool interval_ending_ = false;
  std::uint32_t captures_left_ = 0;
  std::unique_ptr<H264Coder> coder_;
  std::uint32_t h264_count_ = 0;
  std::int64_t pic_index_ = 0;
  std::uint64_t sensor_frames_ = 0;
  std::uint32_t first_picture_stamp_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;
  // The preview picture (640 x 480 luma, pitch 640, UV interleaved at half
  // height) at the end of the DSP's memory: the last coded picture, scaled.
  std::uint32_t preview_addr() const;
  void write_preview();
  std::uint32_t preview_pitch() const;
  std::uint32_t preview_pitch_ = 0;
  bool hung_ = false;
  StillUnit stills_;
  // The last record of each image command, for the debug dump.
  IdspDump idsp_dump_;
  SensorInput sensor_input_;
  RgbToRgb rgb_to_rgb_;
  FastAaaCapture fast_aaa_capture_;
  EisVoutSwitch eis_vout_switch_;
  std::uint32_t error_code_ = 0;
  std::uint32_t error_left_ = 0;
  sim::Event boot_;
  sim::Event frame_;
  std::unique_ptr<Decoder> dec_;
  Decoder::PictureHook picture_hook_;
  std::string pictures_;
  std::uint32_t pictures_n_ = 0;
};

// The model of the running board (null when none).
DspModel* current();

}  // namespace dspm
