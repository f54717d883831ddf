// HDMI-CEC as a recording device: the controller in the transmitter block,
// the logical-address claim after a plug-in, and the "CEC Message Handler"
// task that answers the sink and follows its play, deck, record and standby
// requests.
#include <array>
#include <cstring>

#include "dsp/hdmi.h"
#include "hdmi_internal.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

using hdmi::reg;

constexpr int kLine = 26;
constexpr std::uint32_t kCtrl = 0x500, kStat = 0x504, kDiv = 0x508, kTiming = 0x50c, kTx = 0x524, kRx = 0x534,
                        kLogAddr = 0x544, kTiming2 = 0x548;
// Bits of the transmitter's interrupt status, cleared by writing them back as zero. cec_isr takes
// kIntRx, while cec_transmit polls the other two.
constexpr std::uint32_t kIntRx = 1u << 3, kIntErr = 1u << 4, kIntDone = 1u << 5;
constexpr FLGPTN kEvRx = 0x02, kEvUnplug = 0x10, kEvPlug = 0x20, kEvEdid = 0x200;
// Both are 15: as a destination it means everyone, as a source or own address it means
// unregistered. While g.logical is kNone, cec_receive therefore accepts broadcast frames only.
constexpr std::uint8_t kBroadcast = 0xf, kNone = 0xf;
// Logical addresses that HDMI-CEC gives to recording devices.
constexpr std::array<std::uint8_t, 3> kCandidates = {1, 2, 9};

// Opcode descriptors: operands and addressing (1 directed, 2 broadcast, 3 either).
struct Desc {
  // For reception the operand count is a minimum, and longer frames pass. For cec_send it is the
  // exact number of operand bytes sent.
  std::uint8_t opcode, operands;
  const char* name;
  std::uint8_t addressing, reply_flag, reply;
};
// An opcode without a row here is refused in both directions, by cec_send with -1 and by
// cec_receive with -2, so a new message needs its row before a case in handle can see it.
constexpr std::array<Desc, 41> kDesc = {{
    {0x82, 2, "Active Soure", 2, 0, 0},
    {0x04, 0, "Image View On", 1, 0, 0},
    {0x0d, 0, "Text View On", 1, 0, 0},
    {0x85, 0, "Request Active Source", 2, 1, 0x82},
    {0x80, 4, "Routing Channge", 2, 2, 0},
    {0x81, 2, "Rounting Information", 2, 2, 0},
    {0x86, 2, "Set Stream Path", 2, 2, 0},
    {0x36, 0, "Standby", 3, 0, 0},
    {0x0b, 0, "Record Off", 1, 0, 0},
    {0x09, 1, "Record On", 1, 1, 0x0a},
    {0x0a, 1, "Record Status", 1, 0, 0},
    {0x0f, 0, "Record TV Screen", 1, 0, 0},
    {0x83, 0, "Give Physical Addr", 1, 1, 0x84},
    {0x91, 0, "Get Menu Language", 1, 1, 0x32},
    {0x84, 3, "Report Physical Addr", 2, 0, 0},
    {0x32, 3, "Set Menu Language", 2, 0, 0},
    {0x42, 1, "Deck Control", 1, 0, 0},
    {0x1b, 1, "Deck Status", 1, 0, 0},
    {0x1a, 1, "Give Deck Status", 1, 1, 0x1b},
    {0x41, 1, "Play", 1, 0, 0},
    {0x08, 1, "Give Tuner Device Status", 1, 1, 0x07},
    {0x93, 7, "Select Digital Service", 1, 0, 0},
    {0x07, 8, "Tuner Device Status", 1, 0, 0},
    {0x06, 0, "Tuner Step Decrement", 1, 0, 0},
    {0x05, 0, "Tuner Step Increment", 1, 0, 0},
    {0x87, 3, "Device Vendor ID", 2, 0, 0},
    {0x8c, 0, "Give Device Vendor ID", 1, 1, 0x87},
    {0x89, 0, "Vendor Command", 1, 2, 0},
    {0x8a, 0, "Vendor Remote Btn Down", 1, 2, 0},
    {0x8b, 0, "Vendor Remote Btn Up", 1, 2, 0},
    {0x64, 12, "Set OSD String", 1, 2, 0},
    {0x46, 0, "Give OSD name", 1, 1, 0x47},
    {0x47, 8, "Set OSD name", 1, 0, 0},
    {0x8d, 1, "Menu Request", 1, 1, 0x8e},
    {0x8e, 1, "Menu Status", 1, 0, 0},
    {0x44, 1, "User Control Pressed", 1, 0, 0},
    {0x45, 0, "User Control Released", 1, 0, 0},
    {0x8f, 0, "Give Device Power Status", 1, 1, 0x90},
    {0x90, 1, "Report Power Status", 1, 0, 0},
    {0x00, 2, "Feature Abort", 1, 0, 0},
    {0xff, 0, "Abort", 1, 1, 0x00},
}};
const Desc* desc(std::uint8_t op) {
  for (const Desc& d : kDesc)
    if (d.opcode == op) return &d;
  return nullptr;
}

// Status bits.
constexpr std::uint8_t kPowerMask = 3, kPowerOn = 2, kStandby = 1, kRecording = 4, kDeckActive = 8, kMenu = 16;

// One instance serves the message task, the interrupt handler and the public calls. Its defaults
// match what cec_init sets again on every start.
struct State {
  std::array<cec_listener_t, 4> listener{};
  ID task = 0;
  // Outlives cec_shutdown, so that a second cec_init does not create another task.
  bool task_created = false;
  bool inited = false;
  ID tx_sem = 0;
  std::uint8_t status = kPowerOn | kDeckActive;
  // Index of the last address won, which the next claim tries first.
  std::size_t candidate = 0;
  std::uint8_t logical = kNone;
  // Sender of the last accepted frame. The replies in handle go there.
  std::uint8_t initiator = kNone;
  std::uint16_t phys = 0xffff;
  char lang[4] = "chi";
  std::uint8_t status_request = 2;
  std::uint8_t deck = 0x1a;
  // Hot-plug level last seen by the interrupt handler, which posts an event only when the level
  // differs from it.
  std::uint8_t hpd_latch = 0;
  // Own logical address at the time of Record On. Record Off counts only while the address is
  // still the same.
  std::uint8_t record_on_addr = kNone;
  bool claimed = false;  // the claim of this plug-in was made
  cec_msg rx{};
};
State g;
ID g_flag = 0;

struct CecDev {
  char name[80];
};
CecDev g_dev{"VLT CEC"};

std::uint32_t rd(std::uint32_t off) { return readl(reg(off)); }
void wr(std::uint32_t off, std::uint32_t v) { writel(reg(off), v); }

void clock_on() { wr(hdmi::kClock, rd(hdmi::kClock) | 4u); }
void clock_off() { wr(hdmi::kClock, rd(hdmi::kClock) & ~4u); }

// A frame to a destination from this device (header = own << 4 | dest).
int send_frame(std::uint8_t dest, std::uint8_t opcode, const std::uint8_t* ops, int n) {
  std::array<std::uint8_t, 16> f{};
  f[0] = static_cast<std::uint8_t>((g.logical & 0xf) << 4 | (dest & 0xf));
  f[1] = opcode;
  // Header and opcode leave room for 14 operands. With a larger n the copy stops, but the length
  // passed on exceeds 16 and cec_transmit refuses the frame.
  for (int i = 0; i < n && i < 14; ++i) f[static_cast<std::size_t>(2 + i)] = ops[i];
  return cec_transmit(f.data(), 2 + n);
}

int send_op(std::uint8_t dest, std::uint8_t opcode, std::initializer_list<std::uint8_t> ops) {
  return send_frame(dest, opcode, ops.begin(), static_cast<int>(ops.size()));
}

void print_status() {
  printk("CEC phy addr = 0x%04x", g.phys);
  printk("CEC log addr = 0x%02x", g.logical);
  printk("CEC status = 0x%08x", g.status);
  const int p = g.status & kPowerMask;
  printk(p == 0 ? "CEC device is off" : p == kStandby ? "CEC device is standby" : "CEC device is on");
  printk((g.status & kRecording) ? "CEC device is recording" : "CEC device is not recording ");
  printk((g.status & kDeckActive) ? "CEC device deck is active" : "CEC device deck is inactive");
  printk((g.status & kMenu) ? "CEC device menu is active" : "CEC device menu is inactive");
}

// Wakes the device for Play and Deck Control. From standby, status 0x01 becomes 0x0a, on with the
// deck active. When on with an inactive deck, recording is dropped as well: 0x06 also becomes
// 0x0a. A device that is off, or whose deck is active already, stays as it is.
void power_on_deck_active() {
  const int p = g.status & kPowerMask;
  if (p == kPowerOn && !(g.status & kDeckActive)) {
    g.status = static_cast<std::uint8_t>((g.status & ~kRecording) | kDeckActive);
  } else if (p == kStandby) {
    g.status = static_cast<std::uint8_t>((g.status & ~kPowerMask) | kPowerOn | kDeckActive);
  }
}

int report_phys(std::uint8_t type) {
  return send_op(kBroadcast, 0x84, {static_cast<std::uint8_t>(g.phys >> 8), static_cast<std::uint8_t>(g.phys), type});
}

void claim_address() {
  g.logical = kNone;
  wr(kLogAddr, kNone);
  for (int tries = 0; tries < 3; ++tries) {
    // Starts at the address won last time and wraps around: with candidate 1 the order is 2, 9, 1.
    const std::size_t i = (g.candidate + static_cast<std::size_t>(tries)) % kCandidates.size();
    const std::uint8_t c = kCandidates[i];
    // A polling message is the header alone, with the same address as source and destination, such
    // as 0x22 for address 2.
    std::uint8_t poll = static_cast<std::uint8_t>(c << 4 | c);
    // Only a polling message nobody acknowledges frees the address; a
    // transmit that never went out proves nothing and the next is tried.
    if (cec_transmit(&poll, 1) == -1) {
      g.candidate = i;
      g.logical = c;
      wr(kLogAddr, c);
      break;
    }
  }
  // The report has to come after the claim, since send_frame takes the source address from
  // g.logical. If every candidate was taken, nothing is sent.
  if (g.logical != kNone && report_phys(1) != 0) printk("Phy Address Report Fail!");
}

void on_plug() {
  printk("HPD plug in in CEC");
  // The hot-plug interrupt and the debounced listener both report one
  // plug-in: the address is claimed once per plug-in.
  if (g.claimed) return;
  // No wait when the EDID is read already; an unplug also ends it.
  const hdmi::SinkState& s = hdmi::sink();
  // Preset so that the check below passes when the wait is skipped.
  FLGPTN got = kEvEdid;
  // The flag was created without the clear attribute, so an unplug that ends this wait stays
  // pending and the task's loop then runs on_unplug. Until one of the two events comes, the task
  // handles no messages.
  if (!(s.edid_valid && s.edid.error == 0)) wai_flg(g_flag, kEvEdid | kEvUnplug, TWF_ORW, &got);
  printk("Wait EDID down");
  if (!(got & kEvEdid)) return;
  // The sink may have gone while the EDID was being read, so the level is checked again before the
  // bus is used.
  if (!(rd(hdmi::kStatus) & hdmi::kStatusHotPlug)) return;
  clock_on();
  std::uint16_t pa = hdmi_get_cec_phys_addr(0);
  if (pa == 0) pa = 0xffff;
  g.phys = pa;
  // Set even when the sink gave no physical address, so further plug events do nothing until an
  // unplug.
  g.claimed = true;
  if (pa != 0xffff) claim_address();
}

void on_unplug() {
  printk("HPD plug out in CEC");
  // clr_flg keeps the bits given in its pattern, so this clears the EDID event alone, and the next
  // plug-in waits for a fresh one.
  clr_flg(g_flag, ~kEvEdid);
  g.claimed = false;
  g.phys = 0xffff;
  g.logical = kNone;
  wr(kLogAddr, kNone);
}

// Updates the power, recording and deck state and sends the reply, if there is one, to
// g.initiator. Operands the sender left out read as zero, because cec_receive clears the array
// first.
void handle(const cec_msg& m) {
  const std::uint8_t* op = m.operand;
  switch (m.opcode) {
    case 0x46:
      if (g.initiator != kNone) send_frame(g.initiator, 0x47, reinterpret_cast<const std::uint8_t*>("Vlta Cam"), 8);
      break;
    case 0x1a:
      g.status_request = op[0];
      if (op[0] == 1 || op[0] == 3)
        send_op(g.initiator, 0x1b, {g.deck});
      else if (op[0] == 2)
        printk("CEC_STATU_REQUEST_OFF, don't send msg");
      break;
    case 0x00:
      printk("Ignore it, do nothing");
      break;
    case 0x09: {
      std::uint8_t st = 0;
      if (op[0] == 1) {
        st = 1;
      } else if (op[0] == 2) {
        printk("Digital Borad system = %x", op[1]);
        printk("Transport Stream ID = %x", op[2] << 8 | op[3]);
        printk("Service/Content ID = %x", op[4] << 8 | op[5]);
        printk("Original Network ID = %x", op[6] << 8 | op[7]);
        st = 2;
      }
      if (g.initiator != kNone) {
        g.status = static_cast<std::uint8_t>((g.status & ~kPowerMask) | kPowerOn | kRecording);
        g.deck = 0x12;
        // Remembered for the Record Off case, which compares it with the address in use then.
        g.record_on_addr = g.logical;
        send_op(g.initiator, 0x0a, {st});
      }
      break;
    }
    case 0x0b:
      if (g.logical == g.record_on_addr) {
        g.status = static_cast<std::uint8_t>(g.status & ~kRecording);
        g.deck = 0x1a;
      }
      print_status();
      break;
    case 0x36:
      if ((g.status & kPowerMask) == kPowerOn) {
        // Plain assignment drops the recording, deck and menu bits together with the power state.
        g.status = kStandby;
        g.status_request = 2;
        g.deck = 0x1f;
      }
      print_status();
      break;
    case 0x41: {
      if (g.initiator == kNone) break;
      power_on_deck_active();
      const std::uint8_t mode = op[0];
      // Must run before g.deck is overwritten below, as it asks whether the deck was stopped until
      // now. If so, the device at address 0 is told to show the picture, except for modes 0x24 and
      // 0x20.
      if (g.deck == 0x1a && mode != 0x24 && mode != 0x20) send_op(0, 0x04, {});
      if (mode == 0x24) g.deck = 0x11;
      else if (mode == 0x20) g.deck = 0x13;
      else if (mode == 0x25) g.deck = 0x14;
      else if (mode >= 0x05 && mode <= 0x07) g.deck = 0x17;
      else if (mode >= 0x09 && mode <= 0x0b) g.deck = 0x18;
      else if (mode >= 0x15 && mode <= 0x17) g.deck = 0x15;
      else if (mode >= 0x19 && mode <= 0x1b) g.deck = 0x16;
      else g.deck = 0x1f;
      print_status();
      break;
    }
    case 0x42:
      if (g.initiator == kNone) break;
      power_on_deck_active();
      if (op[0] == 1) g.deck = 0x1b;
      else if (op[0] == 2) g.deck = 0x1c;
      else if (op[0] == 3) g.deck = 0x1a;
      else if (op[0] == 4) g.deck = 0x19;
      print_status();
      break;
    case 0x85:
      // The device turns itself on only if the answer really went out.
      if (send_op(kBroadcast, 0x82, {static_cast<std::uint8_t>(g.phys >> 8), static_cast<std::uint8_t>(g.phys)}) ==
              0 &&
          (g.status & kPowerMask) != kPowerOn) {
        g.status = static_cast<std::uint8_t>((g.status & ~kPowerMask) | kPowerOn | kDeckActive);
        g.deck = 0x1a;
      }
      break;
    case 0x82:
      if (g.initiator == kNone) {
        printk("Ignore it, do nothing");
        break;
      }
      g.status = static_cast<std::uint8_t>(g.status & ~kRecording);
      if (g.status & kDeckActive) {
        g.status = static_cast<std::uint8_t>(g.status & ~kDeckActive);
        g.deck = 0x1a;
      }
      break;
    case 0x83:
      report_phys(1);
      break;
    case 0x84:
      printk("Ignore it.");
      break;
    case 0x8f:
      // Standby and off are both reported as 1.
      send_op(g.initiator, 0x90, {static_cast<std::uint8_t>((g.status & kPowerMask) == kPowerOn ? 0 : 1)});
      break;
    case 0xff:
      send_op(g.initiator, 0x00, {0, 0});
      break;
    // Opcodes that are in the table but have no case end here, and the listeners still get them.
    default:
      break;
  }
}

void cec_msg_task(VP_INT) {
  printk("CEC Message Handler task ready");
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(g_flag, 0x01 | kEvRx | kEvUnplug | kEvPlug | 0x40, TWF_ORW, &got) != E_OK) continue;
    // Cleared before the handling, so that an event arriving meanwhile wakes the task again. Only
    // the bits just taken are cleared.
    clr_flg(g_flag, ~(got & (0x01 | kEvRx | kEvUnplug | kEvPlug | 0x40)));
    // Every event that arrived is handled, unplug before plug-in.
    if (got & kEvUnplug) on_unplug();
    if (got & kEvPlug) on_plug();
    if (got & kEvRx) {
      cec_msg m{};
      // A rejected frame reaches neither handle nor the listeners.
      if (cec_receive(&g_dev, &m) != 0) continue;
      g.rx = m;
      handle(m);
      for (cec_listener_t l : g.listener)
        if (l) l(&m);
    }
  }
}

void cec_isr(void*) {
  const bool level = (rd(hdmi::kStatus) & hdmi::kStatusHotPlug) != 0;
  std::uint32_t st = rd(hdmi::kIntStatus);
  if (level && g.hpd_latch == 0) {
    g.hpd_latch = 1;
    iset_flg(g_flag, kEvPlug);
  } else if (!level && g.hpd_latch == 1) {
    g.hpd_latch = 0;
    iset_flg(g_flag, kEvUnplug);
  }
  if (st & kIntRx) {
    // Only the receive bit is taken out. Done and error are written back as read, because
    // cec_transmit is polling for them.
    st &= ~kIntRx;
    iset_flg(g_flag, kEvRx);
  }
  wr(hdmi::kIntStatus, st);
  irq_ack(kLine, 0);
}

}  // namespace

namespace hdmi {
ID event_flag() {
  // A failed creation leaves an error code of zero or less here, so the next call tries again.
  if (g_flag <= 0) {
    T_CFLG cf{TA_WMUL, 0};
    g_flag = acre_flg(&cf);
  }
  return g_flag;
}
void power_on_cec() {
  // Forgets the ids of the task and the semaphore without deleting the objects, so the next use
  // creates new ones. The flag's id below goes the same way.
  g = State{};
  g_flag = 0;
}
}  // namespace hdmi

// Sends one frame and blocks the calling task until it ends. Returns 0 when it was acknowledged,
// -1 on a transmit error or bad arguments, and -2 when the line never became free or no result
// came.
int cec_transmit(const std::uint8_t* frame, int length) {
  if (frame == nullptr || length < 1 || length > 16) return -1;
  if (g.tx_sem <= 0) {
    T_CSEM cs{TA_TFIFO, 1, 1};
    g.tx_sem = acre_sem(&cs);
  }
  // The transmit registers hold a single frame, so callers take turns. Each path from here on
  // reaches the sig_sem at the end.
  if (g.tx_sem > 0) wai_sem(g.tx_sem);
  // Results left by the previous frame would otherwise be read as the outcome of this one.
  wr(hdmi::kIntStatus, rd(hdmi::kIntStatus) & ~(kIntDone | kIntErr));
  for (std::uint32_t w = 0; w < 4; ++w) {
    std::uint32_t v = 0;
    for (std::uint32_t b = 0; b < 4; ++b) {
      const std::uint32_t i = 4 * w + b;
      // The first byte goes into the highest bits, and bytes past the length are zero: 1f 82 10
      // becomes 0x1f821000.
      v |= std::uint32_t{i < static_cast<std::uint32_t>(length) ? frame[i] : std::uint8_t{0}} << (24 - 8 * b);
    }
    wr(kTx + 4 * w, v);
  }
  int result = -2;  // never started or never finished
  bool free_line = false;
  // Up to 125 x 4 ms, half a second, for both line status bits to be set.
  for (int i = 0; i < 125 && !free_line; ++i) {
    free_line = (rd(kStat) & 3u) == 3u;
    if (!free_line) dly_tsk(4);
  }
  if (free_line) {
    dly_tsk(2);
    std::uint32_t c = rd(kCtrl) & ~(0xfu << 26);
    // The field at bit 26 holds the length less one, so 16 bytes fit its four bits as 15. Bit 30
    // starts the frame.
    wr(kCtrl, c | static_cast<std::uint32_t>(length - 1) << 26 | 1u << 30);
    for (int i = 0; i < 1000; ++i) {
      const std::uint32_t st = rd(hdmi::kIntStatus);
      if (st & kIntErr) {
        result = -1;
        break;
      }
      if (st & kIntDone) {
        result = 0;
        break;
      }
      dly_tsk(1);
    }
  }
  wr(kCtrl, rd(kCtrl) & ~(0xfu << 26 | 1u << 30));
  if (g.tx_sem > 0) sig_sem(g.tx_sem);
  return result;
}

int cec_send(void*, const cec_msg* m) {
  if (m == nullptr) return -1;
  const Desc* d = desc(m->opcode);
  if (d == nullptr) return -1;
  return send_frame(m->dest, m->opcode, m->operand, d->operands);
}

int cec_receive(void*, cec_msg* out) {
  std::array<std::uint8_t, 16> f{};
  for (std::uint32_t w = 0; w < 4; ++w) {
    const std::uint32_t v = rd(kRx + 4 * w);
    for (std::uint32_t b = 0; b < 4; ++b) f[4 * w + b] = static_cast<std::uint8_t>(v >> (24 - 8 * b));
  }
  const int len = static_cast<int>((rd(kCtrl) >> 22) & 0xfu) + 1;
  const std::uint8_t dest = f[0] & 0xf;
  // Tested before the frame's form, so traffic between other devices gives -4 whatever it
  // contains.
  if (dest != kBroadcast && dest != g.logical) return -4;
  if (len < 2) return -1;
  const Desc* d = desc(f[1]);
  if (d == nullptr) return -2;
  if (len - 2 < d->operands) return -3;
  if ((dest == kBroadcast && d->addressing == 1) || (dest != kBroadcast && d->addressing == 2)) return -6;
  // Changed only once all checks have passed, so a rejected frame does not redirect later replies.
  g.initiator = f[0] >> 4;
  // The sender is stored as the destination, which lets a listener reuse the message for its
  // answer through cec_send.
  out->dest = g.initiator;
  out->opcode = f[1];
  out->length = static_cast<std::uint8_t>(len - 2);
  std::memset(out->operand, 0, sizeof out->operand);
  for (int i = 0; i < len - 2 && i < 14; ++i) out->operand[i] = f[static_cast<std::size_t>(2 + i)];
  return 0;
}

// The same function added twice takes two slots and is called twice. cec_remove_listener frees
// both.
int cec_add_listener(cec_listener_t fn) {
  if (fn == nullptr) return -1;
  for (cec_listener_t& l : g.listener)
    if (l == nullptr) {
      l = fn;
      return 0;
    }
  return -1;
}

int cec_remove_listener(cec_listener_t fn) {
  if (fn == nullptr) return -1;
  for (cec_listener_t& l : g.listener)
    if (l == fn) l = nullptr;
  return 0;
}

void cec_set_logical_addr(int addr) {
  g.logical = static_cast<std::uint8_t>(addr & 0xf);
  wr(kLogAddr, g.logical);
}
int cec_get_logical_addr(void) { return g.logical; }
std::uint8_t cec_status(void) { return g.status; }
std::uint8_t cec_deck_info(void) { return g.deck; }

// Posts the plug event whatever the argument is. Before the flag exists, the event is dropped.
void cec_hpd_listener(int) {
  if (g_flag > 0) iset_flg(g_flag, kEvPlug);
}

int cec_init(void) {
  if (g.inited) return -1;
  clock_on();
  wr(kCtrl, rd(kCtrl) & ~(1u << 31));
  dly_tsk(1);
  wr(kCtrl, rd(kCtrl) | 1u << 31);
  g.phys = 0xffff;
  g.logical = kNone;
  g.candidate = 0;
  std::array<std::uint32_t, 9> t = {0x80, 0x3e8, 0x3b5030c, 0x1fa013c, 0x1fa007e, 0x1aa013c, 0x1aa007e, 0x370057,
                                    0x370057};
  const UW core = get_core_freq();
  if (core > 216000000u)
    printk("CEC CTRL TYPE1 cannot be supported above 216 MHz!");
  else
    t[0] = static_cast<std::uint32_t>(std::uint64_t{t[0]} * core / 27000000u);
  for (std::uint32_t i = 0; i < t.size(); ++i) {
    // Entry 0 goes to 0x508, entries 1 to 6 to 0x50c through 0x520, and the last two to 0x548 and
    // 0x54c, past the frame and address registers.
    const std::uint32_t off = i == 0 ? kDiv : i < 7 ? kTiming + 4 * (i - 1) : kTiming2 + 4 * (i - 7);
    wr(off, t[i]);
    printk("reg(0x%08x) = 0x%08x", reg(off), t[i]);
  }
  std::memcpy(g.lang, "chi", 4);
  g.status = kPowerOn | kDeckActive;
  g.status_request = 2;
  g.deck = 0x1a;
  g.hpd_latch = 0;
  wr(kCtrl, 0x88018000u);
  // Needed before the task and the interrupt are started, as both use the flag at once.
  hdmi::event_flag();
  if (!g.task_created) {
    T_CTSK ct{TA_ACT, 0, cec_msg_task, 31, 1024, nullptr};
    ER_ID id = acre_tsk(&ct);
    if (id > 0) {
      g.task = id;
      g.task_created = true;
      task_set_name(id, "CEC Message Handler");
    }
  }
  irq_set_trigger(kLine, IRQ_HIGH_LEVEL);
  irq_request(kLine, 0, cec_isr, nullptr);
  irq_enable(kLine, cec_isr);
  g.inited = true;
  const bool level = (rd(hdmi::kStatus) & hdmi::kStatusHotPlug) != 0;
  if (level) {
    // A sink attached before the start causes no change of level that the interrupt handler could
    // notice, so its event is posted by hand.
    g.hpd_latch = 1;
    set_flg(g_flag, kEvPlug);
  }
  return 0;
}

// The task, the event flag and the listeners stay, and clearing inited allows a later cec_init to
// start again.
int cec_shutdown(void) {
  wr(hdmi::kIntEnable, rd(hdmi::kIntEnable) & ~kIntRx);
  irq_disable(kLine, cec_isr);
  clock_off();
  g.status = static_cast<std::uint8_t>(g.status & ~kPowerMask);
  g.inited = false;
  return 0;
}

int cec_register(hdmi_dev* dev) {
  if (dev == nullptr) return -1;
  dev->cec = &g_dev;
  cec_init();
  // The clock stays off until on_plug finds a sink and turns it on.
  clock_off();
  return 0;
}
