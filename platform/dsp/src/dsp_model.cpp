#include "dspm/dsp_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "dspm/le.h"
#include "dspm/phys.h"
#include "dspm/ucode_format.h"
#include "soc/dram.h"

namespace dspm {

namespace {

DspModel* g_model = nullptr;

constexpr std::uint32_t kMagic = kUcodeMagic;
constexpr std::uint32_t kHeaderSize = kUcodeHeaderSize;
constexpr std::uint32_t kMaxImage = 0x100000u;
// Result message fields the boot answer fills.
constexpr std::uint32_t kEncOpMode = 0x6c;
// The main stream's coder threads: a fixed count, so that the bytes do not
// depend on the host; four keep a 1080p recording ahead of real time.
constexpr int kCoderThreads = 4;
constexpr std::uint32_t kEncState = 0x70;
constexpr std::uint32_t kCaptureState = 0x71;
constexpr std::uint32_t kCmdSlot = 0x80;
constexpr std::uint32_t kCmdMax = 31;
constexpr std::uint8_t kVideoMode = 1;
constexpr std::uint8_t kEncIdle = 0;
constexpr std::uint8_t kEncBusy = 1;
constexpr std::uint32_t kAudioClockHz = 12288000;

// Frames per second of a frame-rate code: 0 29.97, 1 59.94, else whole.
struct Rate {
  std::uint64_t num, den;
};
Rate rate_of(std::uint32_t code) {
  if (code == 0) return {30000, 1001};
  if (code == 1) return {60000, 1001};
  return {code, 1};
}
constexpr std::uint8_t kTimerMode = 6;

// A physical address the DSP was given, as a DRAM address; 0 when the
// range [phys, phys + len) is not in DRAM.
std::uint32_t dram_of(std::uint32_t phys, std::uint32_t len) {
  std::uint32_t off = phys & soc::kDramPhysMask;
  if (phys != off || off >= soc::kDramSize || len > soc::kDramSize - off) return 0;
  return soc::kDramBase | off;
}

std::uint32_t expected_base() {
  return ((kCodeAddr & 0x0ff00000u) >> 4) | ((kMemdAddr & 0x0ff00000u) >> 20);
}

}  // namespace

DspModel::DspModel(soc::Soc& soc) : soc_(soc) {
  soc_.bus().map(kCore0, 0x1000, &core0_);
  soc_.bus().map(kCore1, 0x1000, &core1_);
  soc_.bus().map(kChannels, 0x1000, &chan_);
  boot_.set([this] { answer_boot(); });
  frame_.set([this] { frame(); });
  soc_.vout().set_frame_hook([this] { vout_frame(); });
  dec_ = std::make_unique<Decoder>(soc_.vout(), [this](const std::string& t) { report(t); });
  dec_->set_picture_hook([this](const Picture& p, std::uint32_t pts, std::uint64_t frame) {
    if (!pictures_.empty()) {
      std::ofstream f(pictures_, std::ios::app);
      const std::size_t bytes = static_cast<std::size_t>(p.w) * p.h + 2 * (static_cast<std::size_t>(p.w + 1) / 2) *
                                                                        (static_cast<std::size_t>(p.h + 1) / 2);
      f << pictures_n_++ << ' ' << p.w << 'x' << p.h << ' ' << bytes << ' ' << picture_md5(p) << '\n';
    }
    if (picture_hook_) picture_hook_(p, pts, frame);
  });
  shown_ = [this](std::uint32_t frame, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    if (!scene_) return;
    scene_(frame, w, h, y, u, v);
    if (!dev_.on || w < 2 || h < 2) return;
    dev_.output(dev_.linear(y, u, v, w, h), w, h, y, u, v);
  };
  g_model = this;
}

DspModel::~DspModel() {
  soc_.bus().unmap(&core0_);
  soc_.bus().unmap(&core1_);
  soc_.bus().unmap(&chan_);
  soc_.vout().set_frame_hook(nullptr);
  soc_.vout().show_live(nullptr);
  if (g_model == this) g_model = nullptr;
}

DspModel* current() { return g_model; }

std::uint32_t DspModel::Regs::read(std::uint32_t offset, int) {
  if (id_ == 2) return offset < 0x40 ? m_->channels_[offset / 4] : 0;
  auto core = static_cast<std::size_t>(id_);
  if (offset == 0) return m_->core_ctrl_[core];
  if (offset == 4) return m_->core_aux_[core];
  return 0;
}

void DspModel::Regs::write(std::uint32_t offset, std::uint32_t value, int) {
  if (id_ == 2) {
    if (offset < 0x40) {
      m_->channels_[offset / 4] = value;
      m_->channel_writes_.emplace_back(static_cast<int>(offset / 4), value);
      if (offset == 8 && value == 0x101u) m_->hung_ = false;  // the wake-up
    }
    return;
  }
  auto core = static_cast<std::size_t>(id_);
  if (offset == 4) {
    m_->core_aux_[core] = value;
    return;
  }
  if (offset != 0) return;
  m_->core_ctrl_[core] = value;
  SIM_TRACE(sim::kTraceDevice, "dsp: core %d control 0x%x", id_, value);
  // Core 0 leads: its start runs the microcode, its stop halts both.
  if (id_ != 0) return;
  if (value == 0xf0u) {
    m_->resumable_ = m_->state_ == State::Running;
    m_->boot_.cancel();
    m_->frame_.cancel();
    m_->state_ = State::Stopped;
  } else if (value == 0 && m_->resumable_ && m_->state_ == State::Stopped) {
    // Resumed where it stopped.
    m_->resumable_ = false;
    m_->state_ = State::Running;
    m_->frame_.schedule_in(m_->frame_period());
  } else if (value == 0xfu && m_->state_ == State::Stopped) {
    m_->start();
  }
}

void DspModel::report(const std::string& text) {
  reports_.push_back(text);
  sim::report("dsp", "%s", text.c_str());
}

bool DspModel::check_base() {
  std::uint32_t base = soc_.ddrc().peek(kDdrcDspBase);
  if (base == expected_base()) return true;
  char text[128];
  std::snprintf(text, sizeof text, "DRAM_DSP_BASE is 0x%08x, the microcode lies at 0x%08x", base, expected_base());
  report(text);
  return false;
}

bool DspModel::check_image(const char* what, std::uint32_t addr, std::uint32_t number) {
  const auto* h = static_cast<const std::uint8_t*>(dram_span(addr, kHeaderSize));
  std::uint32_t len = get32(h + 8);
  const char* fault = nullptr;
  if (get32(h) != kMagic || get32(h + 4) != number) fault = "no image header";
  else if (len < kHeaderSize || len > kMaxImage) fault = "bad image length";
  else if (crc32(static_cast<const std::uint8_t*>(dram_span(addr + kHeaderSize, len - kHeaderSize)),
                 len - kHeaderSize) != get32(h + 12))
    fault = "CRC-32 mismatch";
  if (fault == nullptr) return true;
  char text[128];
  std::snprintf(text, sizeof text, "%s image at 0x%08x: %s", what, addr, fault);
  report(text);
  return false;
}

void DspModel::start() {
  resumable_ = false;
  idsp_dump_.clear();
  sensor_input_ = {};
  bpc_ = {};
  rgb_to_rgb_ = {};
  fast_aaa_capture_ = {};
  eis_vout_switch_ = {};
  state_ = State::Silent;
  if (!check_base()) return;
  if (!check_image("code", kCodeAddr, 0) || !check_image("memd", kMemdAddr, 1) ||
      !check_image("default binary", kDefaultBinaryAddr, 2))
    return;
  const auto* w = static_cast<const std::uint8_t*>(dram_span(kInitDataAddr, sizeof(InitData)));
  std::uint32_t words[12];
  for (int i = 0; i < 12; ++i) words[i] = get32(w + 4 * i);
  static_assert(sizeof(InitData) == sizeof words);
  std::memcpy(&init_, words, sizeof words);
  if (dram_of(init_.result_queue_ptr, init_.result_queue_size) == 0 || init_.result_queue_size < kSlotSize ||
      dram_of(init_.cmd_data_ptr, init_.cmd_data_size) == 0 ||
      (init_.operation_mode != kEncodeMode && init_.operation_mode != kDecodeMode)) {
    char text[160];
    std::snprintf(text, sizeof text, "init data unusable: result queue 0x%08x/0x%x, commands 0x%08x/0x%x, mode %u",
                  init_.result_queue_ptr, init_.result_queue_size, init_.cmd_data_ptr, init_.cmd_data_size,
                  init_.operation_mode);
    report(text);
    return;
  }
  state_ = State::Booting;
  slot_ = 0;
  boot_.schedule_in(kBootTime);
}

void DspModel::answer_boot() {
  state_ = State::Running;
  mode_ = init_.operation_mode;
  enc_op_mode_ = 0;
  enc_state_ = 0;
  seen_any_ = false;
  rate_code_ = 0;
  int_factor_ = 1;
  sensor_frames_ = 0;
  aaa_ = {};
  aaa_entries_ = 0;
  h264_count_ = 0;
  coder_.reset();
  start_pending_ = stop_pending_ = false;
  end_interval();
  dec_->reset(init_.dsp_buf_ptr, init_.dsp_buf_size);
  // The output shows the DSP's picture at the size of its VOUT record.
  soc_.vout().set_dsp_record(init_.vout_set_ptr);
  show_mode_on_output();
  stills_.reset();
  run_default_list();
  // In decode mode the messages come with the VOUT frames.
  if (mode_ == kEncodeMode) frame();
}

std::uint8_t* DspModel::next_slot() {
  std::uint32_t slots = init_.result_queue_size / kSlotSize;
  std::uint32_t at = dram_of(init_.result_queue_ptr + slot_ * kSlotSize, kSlotSize);
  auto* slot = static_cast<std::uint8_t*>(dram_span(at, kSlotSize));
  slot_ = (slot_ + 1) % slots;
  ++messages_;
  std::memset(slot, 0, kSlotSize);
  return slot;
}

void DspModel::read_commands() {
  std::uint32_t at = dram_of(init_.cmd_data_ptr, 8 + kCmdMax * kCmdSlot);
  if (at == 0) return;
  const auto* area = static_cast<const std::uint8_t*>(dram_span(at, 8 + kCmdMax * kCmdSlot));
  std::uint32_t seq = get32(area);
  std::uint32_t count = get32(area + 4);
  if (count > kCmdMax) count = kCmdMax;
  // A sequence seen before runs only the records added since (a direct write).
  std::uint32_t from = seen_any_ && seq == seen_seq_ ? seen_count_ : 0;
  seen_any_ = true;
  seen_seq_ = seq;
  seen_count_ = count > from ? count : from;
  for (std::uint32_t i = from; i < count; ++i) run_command(area + 8 + i * kCmdSlot);
}

// The set-up records the firmware collected in default-command mode, laid
// out as the command area ({sequence, count, 128-byte slots}): run at the
// boot and at each switch into encode mode, before the first message.
void DspModel::run_default_list() {
  if (init_.default_config_ptr == 0) return;
  std::uint32_t at = dram_of(init_.default_config_ptr, 8 + kCmdMax * kCmdSlot);
  if (at == 0 || init_.default_config_size < 8 + kCmdMax * kCmdSlot) {
    char text[96];
    std::snprintf(text, sizeof text, "default command list unusable: 0x%08x/0x%x", init_.default_config_ptr,
                  init_.default_config_size);
    report(text);
    return;
  }
  const auto* list = static_cast<const std::uint8_t*>(dram_span(at, 8 + kCmdMax * kCmdSlot));
  std::uint32_t count = get32(list + 4);
  if (count > kCmdMax) {
    char text[96];
    std::snprintf(text, sizeof text, "default command list holds %u records, runs the first %u", count, kCmdMax);
    report(text);
    count = kCmdMax;
  }
  for (std::uint32_t i = 0; i < count; ++i) run_command(list + 8 + i * kCmdSlot);
}

void DspModel::run_command(const std::uint8_t* rec) {
  std::uint32_t code = get32(rec) & 0xffffu;
  commands_.push_back(code);
  if (command_hook_) command_hook_(rec);
  SIM_TRACE(sim::kTraceDevice, "dsp: command 0x%04x", code);
  if (code == 0xff00u) {
    // The all-ones word (its physical alias) ends a dump: nothing written.
    const std::uint32_t at = get32(rec + 4);
    if (at != 0x0fffffffu && !idsp_dump_.write(at)) report("debug_0 dump address not in DRAM");
    return;
  }
  idsp_dump_.note(rec);
  if (StillUnit::Ctx c = still_ctx(); stills_.command(rec, c)) return;
  switch (code) {
    case 0x1002:
      if ((get32(rec) >> 24) == 0) encode_setup(rec);
      else if ((get32(rec) >> 24) == 0x40) second_setup(rec);
      break;
    case 0x2125:
      second_.w = get16(rec + 0x0c);
      second_.h = get16(rec + 0x0e);
      break;
    case 0x1006: switch_asked_ = true; break;
    case 0x1008: enc_op_mode_ = kTimerMode, enc_state_ = kEncIdle; break;
    case 0x3001: preproc(rec); break;
    case 0x2004: aaa_ = aaa_setup_of(rec); break;
    case 0x2001: sensor_input_ = sensor_input_of(rec); break;
    case 0x200a:
      // enable at 4, then mask, size, pitch, two zero words, width, height.
      bpc_.on = rec[4] == 3;
      bpc_.mask = get32(rec + 8), bpc_.pitch = get32(rec + 0x10);
      bpc_.w = get32(rec + 0x1c), bpc_.h = get32(rec + 0x20);
      break;
    case 0x2006:
      rgb_to_rgb_ = rgb_to_rgb_of(rec);
      dev_.rgb_to_rgb(rec);
      break;
    case 0x2002: dev_.rgb_gain(rec); break;
    case 0x2007: dev_.rgb_to_yuv(rec); break;
    case 0x2008: {
      // Three tables of 256 u16 at physical addresses.
      const std::uint8_t* t[3];
      for (int c = 0; c < 3; ++c) t[c] = phys_span(get32(rec + 4 + 4 * c), 512);
      dev_.tone_curve(t[0], t[1], t[2]);
      break;
    }
    case 0xff08:
      nodelay_mask_ = rec[4];
      nodelay_addr_ = get32(rec + 8);
      break;
    case 0x3002: fast_aaa_capture_ = fast_aaa_capture_of(rec); break;
    case 0x100c: eis_vout_switch_ = eis_vout_switch_of(rec); break;
    case 0x3004:
      if ((get32(rec) >> 24) == 0 && enc_state_ == kEncIdle) {
        std::memcpy(start_rec_.data(), rec, kCmdSlot);
        start_pending_ = true;
        end_interval();  // an interval start follows in the same delivery
      } else if ((get32(rec) >> 24) == 0x40 && enc_state_ == kEncIdle && second_.set_up) {
        second_.start_pending = true;
      }
      break;
    case 0x4014: interval_capture(rec); break;
    case 0x3007: if (enc_state_ == kEncBusy || start_pending_) stop_pending_ = true; break;
    default:
      if (mode_ == kDecodeMode) dec_->command(code, rec);
      break;  // the rest: accepted
  }
}

// 0x4014 {action, pictures}: 1 starts the interval capture with the
// encoder, 2 asks for more pictures, 3 ends it.
void DspModel::interval_capture(const std::uint8_t* rec) {
  const std::uint32_t action = get32(rec + 4), pictures = get32(rec + 8);
  if (action == 1 && (start_pending_ || enc_state_ == kEncBusy)) {
    interval_ = true;
    interval_ending_ = false;
    captures_left_ = pictures;
  } else if (action == 2 && interval_ && !interval_ending_) {
    captures_left_ += pictures;
  } else if (action == 3 && interval_) {
    interval_ending_ = true;
  }
}

void DspModel::end_interval() {
  interval_ = interval_ending_ = false;
  captures_left_ = 0;
}

std::uint8_t DspModel::capture_state() const {
  return interval_ && (captures_left_ > 0 || interval_ending_) ? 1 : 0;
}

// The reset operation: the mode the ARM left in the init data, reported in
// the first word of the first slot, messages from slot 0 on. Entering
// encode mode runs the default command list once, as the boot does: the
// recorder collects its encode set-up there while the DSP still decodes.
// The list keeps its records (only the firmware empties it), so each entry
// runs what is there then; a reset to the mode the DSP is already in is
// no entry and runs nothing.
void DspModel::switch_mode() {
  switch_asked_ = false;
  const auto* w = static_cast<const std::uint8_t*>(dram_span(kInitDataAddr + 0x1c, 4));
  std::uint32_t mode = get32(w);
  if (mode != kEncodeMode && mode != kDecodeMode) {
    char text[64];
    std::snprintf(text, sizeof text, "reset operation to unknown mode %u", mode);
    report(text);
    return;
  }
  const bool enters_encode = mode == kEncodeMode && mode_ != kEncodeMode;
  init_.operation_mode = mode;
  mode_ = mode;
  slot_ = 0;
  enc_op_mode_ = 0;
  enc_state_ = 0;
  end_interval();
  dec_->reset(init_.dsp_buf_ptr, init_.dsp_buf_size);
  show_mode_on_output();
  if (enters_encode) run_default_list();
  if (mode_ == kEncodeMode) frame_.schedule_in(frame_period());
}

void DspModel::show_mode_on_output() {
  if (mode_ != kEncodeMode) {
    soc_.vout().show_live(nullptr);
    return;
  }
  soc_.vout().show_live([this](soc::Vout::Picture* out) { return live_picture(out); });
}

// The preview stream as the output's video layer takes it: the sensor's
// current picture at the encode size, before the stamps the coder's
// pictures get; the output scales it to its video window. Only while the
// video input runs (not in the timer mode, nor before the first set-up).
bool DspModel::live_picture(soc::Vout::Picture* out) {
  if (state_ != State::Running || mode_ != kEncodeMode || !scene_) return false;
  if (enc_op_mode_ == 0 || enc_op_mode_ == kTimerMode || enc_w_ < 2 || enc_h_ < 2) return false;
  const int W = enc_w_, H = enc_h_, CW = W / 2;
  const auto luma = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  std::vector<std::uint8_t> u(luma / 4), v(luma / 4);
  out->width = W;
  out->height = H;
  out->y.assign(luma, 0);
  shown_(static_cast<std::uint32_t>(sensor_frames_), W, H, out->y.data(), u.data(), v.data());
  out->cb.resize(luma);
  out->cr.resize(luma);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(W) + static_cast<std::size_t>(c);
      const std::size_t from =
          static_cast<std::size_t>(r / 2) * static_cast<std::size_t>(CW) + static_cast<std::size_t>(std::min(c / 2, CW - 1));
      out->cb[at] = u[from];
      out->cr[at] = v[from];
    }
  return true;
}

constexpr std::uint32_t kPreviewW = 640, kPreviewH = 480;

std::uint32_t DspModel::preview_pitch() const { return preview_pitch_ != 0 ? preview_pitch_ : kPreviewW; }

// The luma rows, then the interleaved chroma rows at full height, both of
// the pitch (at least 640 samples of room a row).
static std::uint32_t preview_bytes(std::uint32_t pitch) { return std::max(pitch, kPreviewW) * kPreviewH * 2; }

std::uint32_t DspModel::preview_addr() const {
  const std::uint32_t bytes = preview_bytes(preview_pitch());
  if (init_.dsp_buf_size < bytes + 0x1000u) return 0;
  return (init_.dsp_buf_ptr + init_.dsp_buf_size - bytes) & ~0xfffu;
}

// Nearest-sample scaling of the coded picture into the preview.
void DspModel::write_preview() {
  const std::uint32_t at = preview_addr();
  const std::uint32_t pitch = preview_pitch(), w = std::min(pitch, kPreviewW);
  std::uint8_t* p = at ? phys_span(at, preview_bytes(pitch)) : nullptr;
  if (p == nullptr || y_.empty() || enc_w_ < 2 || enc_h_ < 2) return;
  const std::size_t cw = static_cast<std::size_t>(enc_w_) / 2;
  for (std::uint32_t r = 0; r < kPreviewH; ++r) {
    const std::size_t sr = static_cast<std::size_t>(r) * static_cast<std::size_t>(enc_h_) / kPreviewH;
    for (std::uint32_t c = 0; c < w; ++c)
      p[r * pitch + c] = y_[sr * static_cast<std::size_t>(enc_w_) + c * static_cast<std::size_t>(enc_w_) / kPreviewW];
  }
  std::uint8_t* uv = p + pitch * kPreviewH;
  for (std::uint32_t r = 0; r < kPreviewH / 2; ++r) {
    const std::size_t sr = static_cast<std::size_t>(r) * static_cast<std::size_t>(enc_h_ / 2) / (kPreviewH / 2);
    for (std::uint32_t c = 0; c < w / 2; ++c) {
      const std::size_t sc = static_cast<std::size_t>(c) * cw / (kPreviewW / 2);
      uv[r * pitch + 2 * c] = u_[sr * cw + sc];
      uv[r * pitch + 2 * c + 1] = v_[sr * cw + sc];
    }
  }
}

void DspModel::write_encode_msg(std::uint8_t* slot) {
  put32(slot, kEncodeMode);
  write_aaa(slot);
  put32(slot + 0x38, 0xdeadbeefu);  // no raw picture
  put32(slot + 0x48, 0xdeadbeefu);  // no encode picture
  if (const std::uint32_t prev = preview_addr()) {
    put32(slot + 0x54, prev);
    put32(slot + 0x58, prev + preview_pitch() * kPreviewH);
    put32(slot + 0x5c, preview_pitch());
  } else {
    put32(slot + 0x54, 0xdeadbeefu);
  }
  put32(slot + 0x60, h264_count_);
  put32(slot + kEncOpMode, enc_op_mode_);
  slot[kEncState] = enc_state_;
  slot[kCaptureState] = capture_state();
  put32(slot + 0x74, frame_stamp());
  stills_.fill(slot);
  if (error_left_ > 0) {
    put32(slot + 0x78, error_code_);
    --error_left_;
  }
}

// Each message names a fresh entry, in the halves of the statistics FIFO in
// turn (the whole FIFO when it holds one entry).
void DspModel::write_aaa(std::uint8_t* slot) {
  put32(slot + 0x10, 0xdeadbeefu);
  put32(slot + 0x14, 0);
  if (!aaa_.any() || aaa_.fifo_limit <= aaa_.fifo_base) return;
  const std::uint32_t len = aaa_.fifo_limit - aaa_.fifo_base + 1;  // the limit is the last byte
  if (len < kAaaEntrySize) return;
  const std::uint32_t half = len / 2 >= kAaaEntrySize ? len / 2 / kAaaEntrySize * kAaaEntrySize : 0;
  const std::uint32_t at = aaa_.fifo_base + (aaa_entries_ & 1u) * half;
  std::uint8_t* out = phys_span(at, kAaaEntrySize);
  if (out == nullptr) {
    report("3A statistics FIFO outside DRAM");
    return;
  }
  const std::uint8_t *y = y_.data(), *u = u_.data(), *v = v_.data();
  const std::uint16_t* rgb12 = nullptr;
  if (dev_.on || !coder_ || y_.empty()) {
    const std::size_t luma = static_cast<std::size_t>(enc_w_) * static_cast<std::size_t>(enc_h_);
    stat_y_.resize(luma);
    stat_u_.resize(luma / 4);
    stat_v_.resize(luma / 4);
    if (scene_) scene_(static_cast<std::uint32_t>(sensor_frames_), enc_w_, enc_h_, stat_y_.data(), stat_u_.data(),
                       stat_v_.data());
    // The statistics of the physical picture come from its linear stage.
    if (scene_ && dev_.on) rgb12 = dev_.linear(stat_y_.data(), stat_u_.data(), stat_v_.data(), enc_w_, enc_h_).data();
    y = stat_y_.data();
    u = stat_u_.data();
    v = stat_v_.data();
  }
  // The capture window the picture shows; its own size while none is set.
  const std::uint32_t a = soc_.vin().peek(0x2c), b = soc_.vin().peek(0x30);
  int ww = static_cast<int>(b >> 16) - static_cast<int>(a >> 16) + 1;
  int wh = static_cast<int>(b & 0xffffu) - static_cast<int>(a & 0xffffu) + 1;
  if (b == 0 || ww < 1 || wh < 1) ww = enc_w_, wh = enc_h_;
  std::memset(out, 0, kAaaEntrySize);
  AaaPicture pic{y, u, v, enc_w_, enc_h_, ww, wh};
  pic.rgb12 = rgb12;
  const std::uint32_t n = aaa_entry(aaa_, pic, out);
  ++aaa_entries_;
  put32(slot + 0x10, at);
  put32(slot + 0x14, n);
}

// The current sensor frame's time in ticks of the 12.288 MHz audio clock.
std::uint32_t DspModel::frame_stamp() const {
  Rate r = rate_of(rate_code_);
  return static_cast<std::uint32_t>(sensor_frames_ * kAudioClockHz * r.den / r.num);
}

sim::Time DspModel::frame_period() const {
  Rate r = rate_of(rate_code_);
  return sim::kSec * static_cast<sim::Time>(r.den) / static_cast<sim::Time>(r.num) * static_cast<sim::Time>(int_factor_);
}

void DspModel::preproc(const std::uint8_t* rec) {
  std::uint32_t code = rec[7] | static_cast<std::uint32_t>(rec[59]) << 7;
  rate_code_ = code;
  int_factor_ = rec[60] != 0 ? rec[60] : 1;
  if (get16(rec + 16) != 0) enc_w_ = get16(rec + 16);
  if (get16(rec + 18) != 0) enc_h_ = get16(rec + 18);
  if (enc_state_ == kEncIdle) enc_op_mode_ = kVideoMode;
}

void DspModel::encode_setup(const std::uint8_t* rec) {
  setup_.M = rec[5] != 0 ? rec[5] : 1;
  setup_.N = rec[6] != 0 ? rec[6] : 1;
  setup_.bitrate = get32(rec + 8);
  setup_.idr_interval = get32(rec + 0x30) != 0 ? get32(rec + 0x30) : 1;
  if (!setup_.fifo.set(get32(rec + 0x18), get32(rec + 0x1c), get32(rec + 0x20), get32(rec + 0x24)))
    report("h264 encode setup without usable fifos");
  setup_.pjpg_base = get32(rec + 0x38);
  setup_.pjpg_limit = get32(rec + 0x3c);
  // The coder reads the ring a word at a time and steps over each
  // picture's records to a 32-byte boundary: a word-aligned base, a whole
  // number of 32-byte steps.
  if (setup_.pjpg_base != 0 &&
      (setup_.pjpg_limit <= setup_.pjpg_base || setup_.pjpg_base % 4 != 0 ||
       (setup_.pjpg_limit - setup_.pjpg_base + 1) % 32 != 0 ||
       phys_span(setup_.pjpg_base, std::uint64_t{setup_.pjpg_limit} - setup_.pjpg_base + 1) == nullptr)) {
    report("h264 encode setup with an unusable pjpg fifo: no CAVLC mode");
    setup_.pjpg_base = setup_.pjpg_limit = 0;
  }
}

void DspModel::second_setup(const std::uint8_t* rec) {
  second_.M = rec[5] != 0 ? rec[5] : 1;
  second_.N = rec[6] != 0 ? rec[6] : 1;
  second_.bitrate = get32(rec + 8);
  second_.idr_interval = get32(rec + 0x30) != 0 ? get32(rec + 0x30) : 1;
  second_.set_up = true;
}

// The second stream starts with the first when its start came with it.
void DspModel::second_start() {
  const bool asked = second_.start_pending;
  second_.start_pending = false;
  second_.coder.reset();
  second_.count = 0;
  if (!asked) return;
  if (setup_.cavlc()) {
    // The ARM's coder takes one stream of headers and records.
    report("second stream not coded in CAVLC mode");
    return;
  }
  if (second_.w <= 0 || second_.h <= 0 || second_.w % 16 != 0 || second_.h % 16 != 0 || second_.w > enc_w_ ||
      second_.h > enc_h_) {
    report("second stream without a usable size");
    return;
  }
  H264Config cfg;
  cfg.width = second_.w;
  cfg.height = second_.h;
  Rate rate = rate_of(rate_code_);
  cfg.fps_num = static_cast<int>(rate.num);
  cfg.fps_den = static_cast<int>(rate.den);
  cfg.M = static_cast<int>(second_.M);
  cfg.bitrate = second_.bitrate;
  second_.coder = std::make_unique<H264Coder>(cfg);
  if (!second_.coder->ok()) {
    report("h264 coder refused the second stream's settings");
    second_.coder.reset();
    return;
  }
  const auto luma = static_cast<std::size_t>(second_.w) * static_cast<std::size_t>(second_.h);
  second_.y.assign(luma, 0);
  second_.u.assign(luma / 4, 0);
  second_.v.assign(luma / 4, 0);
}

// The first stream's picture scaled to the second stream's size (nearest
// sample), coded with the second stream's own GOP.
void DspModel::second_encode(std::int64_t i) {
  if (!second_.coder) return;
  const int W = second_.w, H = second_.h;
  const auto pick = [](const std::vector<std::uint8_t>& from, int fw, int fh, std::vector<std::uint8_t>& to, int tw,
                       int th) {
    for (int y = 0; y < th; ++y) {
      const auto sy = static_cast<std::size_t>(static_cast<std::int64_t>(y) * fh / th);
      for (int x = 0; x < tw; ++x) {
        const auto sx = static_cast<std::size_t>(static_cast<std::int64_t>(x) * fw / tw);
        to[static_cast<std::size_t>(y) * static_cast<std::size_t>(tw) + static_cast<std::size_t>(x)] =
            from[sy * static_cast<std::size_t>(fw) + sx];
      }
    }
  };
  pick(y_, enc_w_, enc_h_, second_.y, W, H);
  pick(u_, enc_w_ / 2, enc_h_ / 2, second_.u, W / 2, H / 2);
  pick(v_, enc_w_ / 2, enc_h_ / 2, second_.v, W / 2, H / 2);
  const PicType t = forced_type(i, second_.M, second_.N, second_.idr_interval);
  std::vector<AccessUnit> out;
  second_.coder->encode(second_.y.data(), second_.u.data(), second_.v.data(), i, t, out);
  for (const AccessUnit& au : out) write_second_au(au);
}

void DspModel::write_second_au(const AccessUnit& au) {
  write_pic(au.bytes, au.index, static_cast<std::uint32_t>(au.type), kSecondStream);
  ++h264_count_;
  ++second_.count;
}

void DspModel::start_encode() {
  start_pending_ = false;
  if (!setup_.fifo.usable()) {
    report("h264 encode without a set-up");
    return;
  }
  const std::uint8_t* r = start_rec_.data();
  H264Config cfg;
  cfg.width = enc_w_;
  cfg.height = enc_h_;
  if (r[31] != 0) cfg.crop_bottom = 2 * get16(r + 38);
  Rate rate = rate_of(rate_code_);
  cfg.fps_num = static_cast<int>(rate.num);
  cfg.fps_den = static_cast<int>(rate.den);
  cfg.M = static_cast<int>(setup_.M);
  cfg.bitrate = setup_.bitrate;
  std::uint16_t vui = get16(r + 0x30);
  cfg.vui = (vui & 1u) != 0;
  if (cfg.vui && (vui & 2u)) {
    // The sample aspect by its index (H.264 Table E-1), 255 explicit.
    static constexpr std::uint8_t kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                                 {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                                 {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    const std::uint8_t idc = r[0x32];
    if (idc == 255) {
      cfg.sar_w = get16(r + 0x34);
      cfg.sar_h = get16(r + 0x36);
    } else if (idc < 17) {
      cfg.sar_w = kSar[idc][0];
      cfg.sar_h = kSar[idc][1];
    } else {
      report("h264 encode with a reserved aspect_ratio_idc: no aspect ratio sent");
    }
  }
  if (cfg.vui && (vui & 4u)) cfg.overscan = (vui & 8u) != 0 ? 2 : 1;
  cfg.signal_type = cfg.vui && (vui & 0x10u);
  cfg.video_format = r[56];
  cfg.colour_primaries = r[57];
  cfg.transfer = r[58];
  cfg.matrix = r[59];
  cfg.cavlc = setup_.cavlc();
  // An interval capture codes a picture now and then: each thread would
  // hold one back until the next capture.
  cfg.threads = interval_ ? 1 : kCoderThreads;
  split_.reset();
  setup_.pjpg_wp = setup_.pjpg_base;
  coder_ = std::make_unique<H264Coder>(cfg);
  if (!coder_->ok()) {
    report("h264 coder refused the settings");
    coder_.reset();
    return;
  }
  h264_options_ = coder_->options();
  std::size_t luma = static_cast<std::size_t>(enc_w_) * static_cast<std::size_t>(enc_h_);
  y_.assign(luma, 0);
  u_.assign(luma / 4, 0);
  v_.assign(luma / 4, 0);
  h264_count_ = 0;
  pic_index_ = 0;
  setup_.fifo.rewind();
  second_start();
  enc_state_ = kEncBusy;
}

void DspModel::encode_one() {
  const std::int64_t i = pic_index_;
  if (i == 0) first_picture_stamp_ = frame_stamp();
  PicType t = forced_type(i, setup_.M, setup_.N, setup_.idr_interval);
  if (scene_) {
    shown_(static_cast<std::uint32_t>(sensor_frames_), enc_w_, enc_h_, y_.data(), u_.data(), v_.data());
    // The sensor's defects show in the video as in a still, unless the
    // correction's mask (over the capture window) names them.
    if (raw_look_) show_defects(y_.data(), enc_w_, enc_h_, raw_look_(enc_w_, enc_h_), bpc_);
  }
  stills_.overlay_video(y_.data(), u_.data(), v_.data(), enc_w_, enc_h_);
  write_preview();
  std::vector<AccessUnit> out;
  coder_->encode(y_.data(), u_.data(), v_.data(), i, t, out);
  for (const AccessUnit& au : out) write_au(au);
  second_encode(i);
  std::vector<std::uint8_t> jpeg;
  if (stills_.jpeg_with_video(y_.data(), u_.data(), v_.data(), enc_w_, enc_h_, jpeg)) write_pic(jpeg, i, 5);
  ++pic_index_;
}

void DspModel::stop_encode() {
  stop_pending_ = false;
  if (coder_) {
    std::vector<AccessUnit> out;
    coder_->flush(out);
    for (const AccessUnit& au : out) write_au(au);
  }
  if (second_.coder) {
    std::vector<AccessUnit> out;
    second_.coder->flush(out);
    for (const AccessUnit& au : out) write_second_au(au);
  }
  setup_.fifo.desc(0xffffffffu, 0, 0, 0xffffffu << 8);
  coder_.reset();
  second_.coder.reset();
  enc_state_ = kEncIdle;
  end_interval();
}

void DspModel::set_pictures(const std::string& path) {
  pictures_ = path;
  pictures_n_ = 0;
  if (!path.empty()) std::ofstream(path, std::ios::trunc);
}

void DspModel::set_reference(const std::string& path) {
  reference_ = path;
  if (!path.empty()) std::ofstream(path, std::ios::binary | std::ios::trunc);
}

void DspModel::write_au(const AccessUnit& au) {
  if (!reference_.empty()) {
    std::ofstream f(reference_, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(au.bytes.data()), static_cast<std::streamsize>(au.bytes.size()));
  }
  ++h264_count_;
  if (!setup_.cavlc()) {
    write_pic(au.bytes, au.index, static_cast<std::uint32_t>(au.type));
    return;
  }
  std::vector<std::uint8_t> header, records;
  std::string why;
  if (!split_.split(au.bytes, header, records, &why)) {
    report("cavlc mode: picture " + std::to_string(au.index) + " not split: " + why);
    return;
  }
  // The picture's records, padded to 32 bytes, where the last one ended.
  records.resize((records.size() + 31) & ~std::size_t{31}, 0);
  const std::uint32_t ring = setup_.pjpg_limit - setup_.pjpg_base + 1;
  if (records.size() > ring) {
    // They would overwrite their own start before the coder reads it.
    report("cavlc mode: picture " + std::to_string(au.index) + "'s records (" + std::to_string(records.size()) +
           " bytes) do not fit the pjpg fifo (" + std::to_string(ring) + " bytes)");
    return;
  }
  std::size_t done = 0;
  while (done < records.size()) {
    const std::uint32_t room = setup_.pjpg_limit - setup_.pjpg_wp + 1;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(room, records.size() - done));
    std::memcpy(phys_span(setup_.pjpg_wp, n), records.data() + done, n);
    done += n;
    setup_.pjpg_wp = setup_.pjpg_base + (setup_.pjpg_wp - setup_.pjpg_base + n) % ring;
  }
  write_pic(header, au.index, static_cast<std::uint32_t>(au.type));
}

// Back to back in the bits fifo, wrapping at its end; one descriptor.
void DspModel::write_pic(const std::vector<std::uint8_t>& bytes, std::int64_t index, std::uint32_t type,
                         std::uint32_t stream_mark) {
  const std::uint32_t start = setup_.fifo.write(bytes);
  Rate r = rate_of(rate_code_);
  auto pts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(index) * 90000 * r.den / r.num) & 0x3fffffffu;
  setup_.fifo.desc(static_cast<std::uint32_t>(index) | stream_mark, pts, start,
                   static_cast<std::uint32_t>(bytes.size()) << 8 | type);
}

StillUnit::Ctx DspModel::still_ctx() {
  // The stills keep below the preview picture at the top of the buffer.
  const std::uint32_t preview = preview_addr();
  const std::uint32_t size = preview != 0 ? preview - init_.dsp_buf_ptr : init_.dsp_buf_size;
  return StillUnit::Ctx{enc_op_mode_, enc_state_, sensor_frames_, enc_w_, enc_h_, init_.dsp_buf_ptr,
                        size, shown_, [this](const std::string& t) { report(t); }, raw_look_, bpc_};
}

void DspModel::write_decode_msg(std::uint8_t* slot) {
  if (error_left_ > 0) {
    dec_->inject_error(error_code_);
    --error_left_;
  }
  dec_->frame(slot);
}

void DspModel::signal_lost() {
  if (mode_ != kEncodeMode) return;
  coder_.reset();
  second_.coder.reset();
  second_.start_pending = false;
  start_pending_ = stop_pending_ = false;
  end_interval();
  enc_state_ = kEncIdle;
  enc_op_mode_ = kTimerMode;
}

void DspModel::hang() { hung_ = true; }

void DspModel::inject_error(std::uint32_t code, std::uint32_t n) {
  error_code_ = code;
  error_left_ = n;
}

// The no-delay white-balance words (bit 2 of the mask) as the firmware
// left them for this frame: {R, G odd, G even, B} at +0x40.
void DspModel::read_nodelay_wb() {
  if ((nodelay_mask_ & 4u) == 0 || nodelay_addr_ == 0) return;
  const std::uint8_t* p = phys_span(nodelay_addr_ + 0x40, 16);
  if (p == nullptr) return;
  const std::uint32_t w[4] = {get32(p), get32(p + 4), get32(p + 8), get32(p + 12)};
  dev_.wb_words(w);
}

void DspModel::frame() {
  if (state_ != State::Running || mode_ != kEncodeMode) return;
  if (hung_) {
    // Neither commands nor messages nor interrupts; the frames go on.
    sensor_frames_ += int_factor_;
    frame_.schedule_in(frame_period());
    return;
  }
  read_commands();
  if (switch_asked_) {
    switch_mode();
    if (mode_ != kEncodeMode) return;  // the decode side answers at the VOUT frames
  }
  read_nodelay_wb();
  if (frame_hook_) frame_hook_();
  // A start reports count 0 in its own message; coding begins at the next frame.
  if (start_pending_) {
    start_encode();
  } else if (enc_state_ == kEncBusy && coder_) {
    for (std::uint32_t k = 0; k < int_factor_; ++k) {
      if (interval_ && captures_left_ == 0) break;  // an interval capture codes only what was asked for
      encode_one();
      if (interval_) --captures_left_;
    }
  }
  if (stop_pending_) stop_encode();
  {
    StillUnit::Ctx c = still_ctx();
    stills_.frame(c);
  }
  write_encode_msg(next_slot());
  sensor_frames_ += int_factor_;
  soc_.vic().pulse(kVdspLine);
  frame_.schedule_in(frame_period());
}

void DspModel::vout_frame() {
  // Booting into decode mode, the messages already follow the output's
  // frames (idle), as the firmware reads one per frame from the start on.
  if (state_ == State::Booting && init_.operation_mode == kDecodeMode) {
    put32(next_slot(), kDecodeMode);
    return;
  }
  if (state_ != State::Running || mode_ != kDecodeMode) return;
  read_commands();
  if (switch_asked_) {
    switch_mode();
    if (mode_ != kDecodeMode) return;
  }
  write_decode_msg(next_slot());
}

}  // namespace dspm
