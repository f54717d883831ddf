#include "dspm/dsp_model.h"

#include <cstdio>
#include <cstring>

#include "dspm/ucode_format.h"
#include "soc/dram.h"

namespace dspm {

namespace {

DspModel* g_model = nullptr;

constexpr std::uint32_t kMagic = kUcodeMagic;
constexpr std::uint32_t kHeaderSize = kUcodeHeaderSize;
constexpr std::uint32_t kMaxImage = 0x100000u;
constexpr std::uint32_t kEncodeMode = 0;
constexpr std::uint32_t kDecodeMode = 1;
// Result message fields the boot answer fills.
constexpr std::uint32_t kEncOpMode = 0x6c;
constexpr std::uint32_t kEncState = 0x70;
constexpr std::uint32_t kDecState = 0x2c;
constexpr std::uint32_t kSlotSize = 0x80;

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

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
  g_model = this;
}

DspModel::~DspModel() {
  soc_.bus().unmap(&core0_);
  soc_.bus().unmap(&core1_);
  soc_.bus().unmap(&chan_);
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
    m_->frame_.schedule_in(kFramePeriod);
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
  boot_.schedule_in(kBootTime);
}

void DspModel::answer_boot() {
  state_ = State::Running;
  slot_ = 0;
  frame();
}

void DspModel::frame() {
  // One message per interrupt, in the next slot: idle in the requested mode
  // (word 0 the mode, then the state fields of that mode's message).
  std::uint32_t slots = init_.result_queue_size / kSlotSize;
  std::uint32_t at = dram_of(init_.result_queue_ptr + slot_ * kSlotSize, kSlotSize);
  auto* slot = static_cast<std::uint8_t*>(dram_span(at, kSlotSize));
  std::memset(slot, 0, kSlotSize);
  put32(slot, init_.operation_mode);
  if (init_.operation_mode == kEncodeMode) {
    put32(slot + kEncOpMode, 0);  // STOP_V_ENC
    slot[kEncState] = 0;          // ENC_IDLE_STATE
  } else {
    put32(slot + kDecState, 0);  // DEC_IDLE_STATE
  }
  slot_ = (slot_ + 1) % slots;
  ++messages_;
  soc_.vic().pulse(kVdspLine);
  frame_.schedule_in(kFramePeriod);
}

}  // namespace dspm
