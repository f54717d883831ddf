// The controller's start, its endpoints, descriptor DMA and the interrupt
// decoder that turns completions into operations for the controller task.
#include <algorithm>
#include <array>

#include "kernel/kit.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "soc/irq.h"
#include "sys/printk.h"
#include "usb/stack.h"
#include "usb/udc.h"

namespace {

// Moves data through chains of 16-byte descriptors whose addresses and flags are kept in d.
// udc_controller_setup must first carve out the memory; usb_udc_start then programs the endpoints
// and opens the first interrupts. udc_tx_start and udc_rx_start fill a pipe's descriptors and
// release the endpoint. udc_irq_decode handles one interrupt source a call and posts an operation,
// after which the results can be fetched with udc_rx_length or udc_setup_read. Interrupt code and
// senders share the pipe flags, so sends switch the interrupt line off around their changes.
constexpr std::uint32_t kDone = 0x80000000u;
constexpr std::uint32_t kBusy = 0x40000000u;
// Ends a transfer: the walks in udc_rx_done and udc_rx_length stop at the descriptor that carries
// it.
constexpr std::uint32_t kLast = 0x08000000u;
constexpr std::uint32_t kCount = 0xffffu;
constexpr std::uint32_t kNone = 0xffffffffu;

constexpr std::uint32_t kCtlStall = 1u << 0, kCtlFlush = 1u << 1, kCtlStart = 1u << 3;
// The first bit is read to learn whether the endpoint is NAKing; the other two are commands to
// start and stop doing so.
constexpr std::uint32_t kCtlNakBit = 1u << 6, kCtlSetNak = 1u << 7, kCtlClearNak = 1u << 8;
constexpr std::uint32_t kStOut = 0x30u, kStOutData = 0x10u, kStSetup = 0x20u, kStToken = 0x40u;
constexpr std::uint32_t kStBna = 0x80u, kStHostErr = 0x200u, kStInDone = 0x400u;
constexpr std::uint32_t kStQuirkClear = 1u << 25, kStQuirkSet = 1u << 26;
constexpr std::uint32_t kRxDma = 1u << 2, kReqDone = 1u << 13;

// Data buffer sizes in pipe order, carved from one area.
constexpr std::array<std::uint32_t, USB_PIPES> kBufBytes = {64, 64, 4096, 49152, 512, 512, 64, 64};
// Zero means the pipe has a single descriptor and no ring, which is why sizes are computed with
// max(1, length).
constexpr std::array<int, USB_PIPES> kRingLen = {0, 0, 32, 32, 0, 0, 1, 16};
constexpr std::uint32_t kDescBytes = 16;

struct Pipe {
  std::uint32_t buf = 0;   // DRAM address
  // Zero until udc_controller_setup has run, which configured uses to tell whether the pipe can be
  // used.
  std::uint32_t own = 0;   // own descriptor (or the ring's first)
  std::uint32_t first = 0;
  std::uint32_t cur = 0;
  std::uint32_t mps = 0;
  // Used by transfer mode 1. After a finished send the next one waits for an IN token; a send that
  // comes too early is marked deferred, and active tells that a send is under way.
  bool token_wait = false, deferred = false, active = false;
};

struct Dma {
  // Null until the memory is there; udc_controller_setup and usb_udc_setup_endpoints test it.
  void* raw = nullptr;
  std::uint32_t setup_desc = 0;
  std::array<Pipe, USB_PIPES> pipe{};
  // One bit a pipe, set when a receive is armed and cleared when it completes.
  std::uint32_t rx_pending = 0;
  // Set while the empty status packet of a control transfer is awaited, so that out_irq can absorb
  // it without posting an operation.
  bool setup_expected = false;
  std::array<std::uint8_t, 8> setup{};
  // Good for one use after a controller start: the first transfer on the pipe clears its entry.
  std::array<bool, 2> ring_ready{};  // pipe 2, pipe 3
  // Endpoints whose NAK could not be cleared while the receive FIFO held data.
  std::array<int, 12> clear_nak{};   // pipe + 1, 0 free
  bool stuck_called = false;
  // Isochronous schedule of pipe 7 in transfer mode 2.
  std::uint32_t iso_next = 0;
  std::uint32_t iso_step = 1;
  std::uint32_t iso_lead = 3;
  std::uint32_t sof_frame = 0xffff;
  // The microframe expected next. The value 8 lies outside 0 to 7, so the first check after a
  // start cannot match.
  std::uint32_t sof_count = 8;
  std::uint32_t sof_matched = 0xffff;
  bool iso_synced = false;
  // Packet size of the isochronous pipes: an alternate setting's, kept
  // through endpoint rebuilds until the next controller start.
  std::uint32_t iso_mps = 512;
};
Dma d;

bool configured(int pipe) { return pipe >= 0 && pipe < USB_PIPES && d.pipe[static_cast<std::size_t>(pipe)].own != 0; }
Pipe& P(int pipe) { return d.pipe[static_cast<std::size_t>(pipe)]; }
bool is_in(int pipe) { return (pipe & 1) != 0; }

// IN endpoints start at the base and OUT endpoints 0x200 above, 0x20 apart: pipe 5 begins at
// offset 0x40 and pipe 2 at 0x220.
std::uint32_t reg(int pipe, std::uint32_t off) {
  return UDC_BASE + (is_in(pipe) ? 0u : 0x200u) + 0x20u * static_cast<std::uint32_t>(pipe / 2) + off;
}
std::uint32_t ctl(int pipe) { return reg(pipe, 0x00); }
std::uint32_t sts(int pipe) { return reg(pipe, 0x04); }

// Endpoint control actions keep the stall bit as it stands.
void ctl_do(int pipe, std::uint32_t bits) { writel(ctl(pipe), (readl(ctl(pipe)) & kCtlStall) | bits); }
void ctl_stall(int pipe, bool on) {
  const std::uint32_t v = readl(ctl(pipe)) & kCtlStall;
  // Switching the stall off writes zero to the whole register.
  writel(ctl(pipe), on ? v | kCtlStall : 0);
}

// Writes the low byte first, one byte at a time, so the layout the controller sees does not depend
// on the processor's byte order.
void put32(std::uint32_t a, std::uint32_t v) {
  auto* p = static_cast<std::uint8_t*>(dram_span(a, 4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(std::uint32_t a) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(a, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
// The words are status, a filler, buffer address and next descriptor. udc_rx_done and
// udc_rx_length follow the fourth word.
void desc(std::uint32_t at, std::uint32_t status, std::uint32_t buf, std::uint32_t next) {
  put32(at, status);
  put32(at + 4, kNone);
  put32(at + 8, buf);
  put32(at + 12, next);
}
std::uint32_t ring(int pipe, int i) { return P(pipe).own + static_cast<std::uint32_t>(i) * kDescBytes; }
// A length of zero still asks for a span of one byte, so the address can be resolved.
void cache(std::uint32_t addr, std::uint32_t n) { flush_d_cache_region(dram_span(addr, n == 0 ? 1 : n), n); }

std::uint32_t ep_bit(int pipe) { return is_in(pipe) ? 1u << (pipe / 2) : 1u << (16 + pipe / 2); }
void ep_unmask(int pipe) { writel(UDC_EP_INT_MASK, readl(UDC_EP_INT_MASK) & ~ep_bit(pipe)); }
void ep_mask(int pipe) { writel(UDC_EP_INT_MASK, readl(UDC_EP_INT_MASK) | ep_bit(pipe)); }
bool fifo_empty() { return (readl(UDC_DEV_STS) & (1u << 15)) != 0; }
void rx_dma(bool on) {
  const std::uint32_t v = readl(UDC_DEV_CTL);
  writel(UDC_DEV_CTL, on ? v | kRxDma : v & ~kRxDma);
}
void spin(UW turns) { kit_cpu_step(static_cast<sim::Time>(turns) * 9 * sim::kNs); }

bool g_irq_installed = false;
void irq_line(bool on) {
  // Until the handler is installed the line is left masked, even though sends call this in pairs.
  if (!g_irq_installed) return;
  if (on) irq_unmask(soc::irq::kUsbDevice);
  else irq_mask(soc::irq::kUsbDevice);
}

// Gives the controller an empty descriptor for the next SETUP packet. Its last two words are
// overwritten here, so the eight setup bytes have to be copied out first.
void reset_setup_desc() {
  desc(d.setup_desc, 0, kNone, kNone);
  writel(reg(0, 0x10), d.setup_desc);
}

void write_ep_info() {
  const std::uint32_t bulk = P(2).mps;
  if (usb_get_transfer_mode() == 2) {
    const std::uint32_t st = readl(UDC_DEV_STS);
    // Moves configuration, interface and alternate setting from the status register to their
    // places at bits 7, 11 and 15: values 1, 1 and 3 give 0x18880.
    const std::uint32_t cia = (st & 0xfu) << 7 | ((st >> 4) & 0xfu) << 11 | ((st >> 8) & 0xfu) << 15;
    writel(UDC_BASE + 0x504, 64u << 19 | 0x80u);
    writel(UDC_BASE + 0x504, 64u << 19 | 0x90u);
    writel(UDC_BASE + 0x504 + 4 * 5, d.iso_mps << 19 | cia | 0x23u);
    writel(UDC_BASE + 0x504 + 4 * 6, d.iso_mps << 19 | cia | 0x33u);
    return;
  }
  writel(UDC_BASE + 0x504, 64u << 19 | 0x80u);
  writel(UDC_BASE + 0x504, 64u << 19 | 0x90u);
  writel(UDC_BASE + 0x504 + 4 * 1, bulk << 19 | 0xc1u);
  writel(UDC_BASE + 0x504 + 4 * 2, bulk << 19 | 0xd1u);
  writel(UDC_BASE + 0x504 + 4 * 3, 64u << 19 | 0xe2u);
  writel(UDC_BASE + 0x504 + 4 * 4, 64u << 19 | 0xf2u);
}

// Reports a misaligned address and returns; the transfer goes on.
void check_align(std::uint32_t addr, std::uint32_t align, int pipe) {
  if (addr % align == 0) return;
  printk("[usb] data buffer 0x%08x should aligned to %d, ep_id=%d", static_cast<unsigned>(addr),
         static_cast<int>(align), pipe);
  if ((addr + 4) % 1024 == 0) printk("[usb] ****ASSERT FAILED on data pointer****");
}

void clear_nak_pending() {
  for (int& e : d.clear_nak) {
    if (e == 0) continue;
    ctl_do(e - 1, kCtlClearNak);
    // The entry is freed only once the endpoint no longer reads as NAKing; otherwise it stays for
    // the next call.
    if ((readl(ctl(e - 1)) & kCtlNakBit) == 0) e = 0;
  }
}
void add_clear_nak(int pipe) {
  // Refusing duplicates keeps the list short: eight pipes cannot fill its twelve places.
  for (int& e : d.clear_nak)
    if (e == pipe + 1) return;
  for (int& e : d.clear_nak)
    if (e == 0) {
      e = pipe + 1;
      return;
    }
}

// One packet a descriptor, each named for the microframe it goes out in.
// A schedule that fell behind (or drifted far ahead) starts again `lead`
// microframes from now, on the step's phase (as does one off that phase
// after the step changed): a host polling every `step` microframes polls
// exactly those.
void fill_iso(std::uint32_t data, std::uint32_t size) {
  const std::uint32_t mps = std::max(P(7).mps, 1u);
  // Fourteen bits: an 11-bit frame number followed by a 3-bit microframe.
  const std::uint32_t now = udc_frame_number() & 0x3fffu;
  // The distance is taken modulo 0x800, so the upper half means the schedule is behind: next 100
  // at microframe 105 gives 0x7fb.
  const std::uint32_t ahead = (d.iso_next - now) & 0x7ffu;
  if (ahead == 0 || ahead >= 0x400u || ahead > 20u * d.iso_step || d.iso_next % d.iso_step != 0) {
    const std::uint32_t at = now + d.iso_lead;
    // Rounds up to a multiple of the step: microframe 105 with lead 3 is 108, and a step of 8
    // makes it 112.
    d.iso_next = (at + d.iso_step - 1) / d.iso_step * d.iso_step;
  }
  const auto n = static_cast<std::uint32_t>(kRingLen[7]);
  // 3000 bytes in packets of 1024 need three descriptors. Size zero still gives one empty packet,
  // and 16 is the most, so a caller should stay within udc_iso_per_start.
  const std::uint32_t count = std::clamp((size + mps - 1) / mps, 1u, n);
  std::uint32_t left = size;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t take = std::min(left, mps);
    const std::uint32_t st = (i + 1 == count ? kLast : 0) | (d.iso_next & 0x7ffu) << 16 | 1u << 14 | take;
    desc(ring(7, static_cast<int>(i)), st, data + (size - left), ring(7, static_cast<int>((i + 1) % n)));
    left -= take;
    // The schedule carries on from one call to the next, which keeps consecutive sends evenly
    // spaced.
    d.iso_next = (d.iso_next + d.iso_step) & 0xffffu;
  }
}

// Fills the descriptors of a send; false when the request cannot be cut.
void fill_tx(int pipe, std::uint32_t data, std::uint32_t size) {
  Pipe& p = P(pipe);
  if (pipe == 3 && usb_get_tx_ring() && d.ring_ready[1]) {
    // All 32 descriptors describe the same complete transfer, so the ring gives the same data
    // whichever of them the controller reads.
    for (int i = 0; i < 32; ++i) {
      put32(ring(3, i), kLast | size);
      put32(ring(3, i) + 8, data);
    }
    d.ring_ready[1] = false;
  } else if (pipe == 7 && usb_get_transfer_mode() == 2) {
    fill_iso(data, size);
  } else if (pipe == 3) {
    const std::uint32_t piece = usb_get_buffer_fill() && usb_get_desc_bytes() != 0 ? usb_get_desc_bytes() : p.mps;
    // 1000 bytes in pieces of 512 become descriptors of 512 and 488 bytes. A send of nothing still
    // needs one, to carry the empty packet.
    std::uint32_t n = std::clamp((size + piece - 1) / piece, 1u, 32u);
    std::uint32_t left = size;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t take = std::min(left, piece);
      const std::uint32_t at = ring(3, static_cast<int>(i));
      desc(at, (i + 1 == n ? kLast : 0) | take, data + (size - left), ring(3, static_cast<int>((i + 1) % 32)));
      left -= take;
    }
  } else {
    // The descriptor names itself as its successor.
    desc(p.own, kLast | size, data, p.own);
  }
  p.first = p.cur = p.own;
  writel(reg(pipe, 0x14), p.own);
  // The descriptors are flushed from the cache before the caller sets the start bit, because the
  // controller reads them from memory.
  cache(p.own, static_cast<std::uint32_t>(std::max(1, kRingLen[static_cast<std::size_t>(pipe)])) * kDescBytes);
}

// The NAK is cleared at once only when the receive FIFO is empty. Otherwise the pipe is queued,
// and the next udc_rx_start clears it after waiting for the FIFO to drain.
void tx_go(int pipe) {
  if (fifo_empty()) {
    ctl_do(pipe, kCtlStart | kCtlClearNak);
  } else {
    add_clear_nak(pipe);
    ctl_do(pipe, kCtlStart);
  }
}

int tx_mode1(int pipe, std::uint32_t data, std::uint32_t size) {
  Pipe& p = P(pipe);
  // The interrupt handler changes the same flags; without this a token could arrive between the
  // test and the marking and the deferred send would stay waiting.
  irq_line(false);
  ep_unmask(pipe);
  if (p.token_wait) {
    ctl_do(pipe, kCtlClearNak);
    if ((readl(sts(pipe)) & kStToken) == 0) {
      // Returning 0 tells the caller that nothing was queued. in_irq posts the pipe's operation
      // when the token comes, and the send can be tried again.
      p.deferred = true;
      irq_line(true);
      return 0;
    }
    p.token_wait = false;
  } else {
    p.active = true;
  }
  // The endpoint has to refuse the host while its descriptors are being rewritten.
  ctl_do(pipe, kCtlSetNak);
  fill_tx(pipe, data, size);
  const bool token = (readl(sts(pipe)) & kStToken) != 0;
  if (!fifo_empty()) {
    add_clear_nak(pipe);
    ctl_do(pipe, kCtlStart);
  } else {
    ctl_do(pipe, kCtlStart | kCtlClearNak);
    if (token) add_clear_nak(pipe);
  }
  p.active = true;
  irq_line(true);
  return 1;
}

// A synthetic CLEAR_FEATURE or SET_FEATURE(ENDPOINT_HALT) the quirky
// controller answered itself: the setup carries the endpoint address.
bool quirk_feature(int pipe) {
  if (!usb_get_quirk()) return false;
  const std::uint32_t st = readl(sts(pipe));
  if ((st & (kStQuirkClear | kStQuirkSet)) == 0) return false;
  static constexpr std::array<std::uint8_t, USB_PIPES> kAddr = {0x00, 0x80, 0x01, 0x81, 0x02, 0x82, 0x03, 0x83};
  const bool clear = (st & kStQuirkClear) != 0;
  // Built to look like a real SETUP packet: for pipe 3 the address byte is 0x81, and request 1
  // clears while 3 sets the halt.
  d.setup = {0x02, static_cast<std::uint8_t>(clear ? 1 : 3), 0, 0, kAddr[static_cast<std::size_t>(pipe)], 0, 0, 0};
  if (clear) ctl_do(pipe, kCtlSetNak);
  writel(sts(pipe), st & (kStQuirkClear | kStQuirkSet));
  // The same operation as for a received SETUP, so the controller task needs no separate path.
  usb_drv_post(19, 1);
  return true;
}

void out_irq(int n) {
  const int pipe = 2 * n;
  // Acknowledged before the status is read, so an event that arrives during the handling raises
  // the interrupt again.
  writel(UDC_EP_INT, 1u << (16 + n));
  if (quirk_feature(pipe)) return;
  const std::uint32_t st = readl(sts(pipe));
  if (pipe == 0) {
    // A host may send the next SETUP before this handler ran for the status
    // packet: both bits are then set, the packet first.
    if ((st & kStOutData) != 0) {
      d.rx_pending &= ~1u;
      writel(sts(0), kStOutData);
      // An empty packet that was expected only ends the control transfer, so the pipe is armed
      // again; other data is reported as operation 21.
      if (udc_rx_length(0) == 0 && d.setup_expected) {
        d.setup_expected = false;
        udc_rx_start(0, dram_ptr(P(0).buf), 0);
      } else {
        usb_drv_post(21, 1);
      }
    }
    if ((st & kStSetup) != 0) {
      d.rx_pending &= ~1u;
      d.setup_expected = false;
      writel(sts(0), kStSetup);
      // The eight setup bytes land in the last two words of the setup descriptor, low byte first.
      const std::uint32_t w0 = get32(d.setup_desc + 8), w1 = get32(d.setup_desc + 12);
      for (int i = 0; i < 4; ++i) {
        d.setup[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w0 >> (8 * i));
        d.setup[static_cast<std::size_t>(i) + 4] = static_cast<std::uint8_t>(w1 >> (8 * i));
      }
      reset_setup_desc();
      usb_drv_post(19, 1);
    }
    return;
  }
  if (!udc_rx_done(pipe)) {
    // Nothing ended: a buffer-not-available stop waits for the next start.
    writel(sts(pipe), st & kStOutData);
    return;
  }
  // The pipe stays masked and NAKing until udc_rx_start opens it again, so the buffer cannot be
  // overwritten before the data has been picked up.
  d.rx_pending &= ~(1u << pipe);
  ep_mask(pipe);
  ctl_do(pipe, kCtlSetNak);
  writel(sts(pipe), kStOutData);
  // The number is 21 plus the pipe: 23, 25 and 27 for pipes 2, 4 and 6.
  usb_drv_post(pipe == 2 ? 23 : pipe == 4 ? 25 : 27, 1);
}

void in_irq(int n) {
  const int pipe = 2 * n + 1;
  Pipe& p = P(pipe);
  if (quirk_feature(pipe)) {
    writel(UDC_EP_INT, 1u << n);
    return;
  }
  const std::uint32_t st = readl(sts(pipe));
  if (usb_get_transfer_mode() == 1) {
    if ((st & kStToken) != 0) {
      p.token_wait = false;
      // A token has arrived for a send that was held back, so the operation is posted to have it
      // tried again.
      if (p.deferred) {
        p.deferred = false;
        usb_drv_post(21 + pipe, 1);
      }
      // With no send under way the endpoint goes back to NAK, as there is nothing to give the
      // host.
      if (!p.active) ctl_do(pipe, kCtlSetNak);
      writel(sts(pipe), kStToken);
    }
    if ((st & kStInDone) != 0) {
      p.active = false;
      // On these two pipes the next send has to wait until the host asks again.
      if (pipe == 3 || pipe == 5) p.token_wait = true;
      writel(sts(pipe), kStInDone);
      usb_drv_post(21 + pipe, 1);
    }
    if ((st & (kStBna | kStHostErr)) != 0) writel(sts(pipe), st & (kStBna | kStHostErr));
    writel(UDC_EP_INT, 1u << n);
    return;
  }
  writel(UDC_EP_INT, 1u << n);
  if ((st & kStInDone) != 0) {
    // Closed until udc_tx_start unmasks it with the next send.
    ep_mask(pipe);
    writel(sts(pipe), kStInDone | kStToken);
    usb_drv_post(21 + pipe, 1);
  } else if ((st & kStToken) != 0) {
    writel(sts(pipe), kStToken);
  }
}

}  // namespace

void udc_set_irq_installed(int on) { g_irq_installed = on != 0; }

void udc_dma_reset(void) {
  // The area lives as long as the board: a new power-on forgets it.
  g_irq_installed = false;
  d = Dma{};
}

int udc_controller_setup(void) {
  rct_set_usb_phy_clk();
  irq_set_trigger(UDC_CABLE_LINE, IRQ_HIGH_LEVEL);
  // The area is allocated once and reused by later calls.
  if (d.raw != nullptr) return 0;
  // Starts with the SETUP descriptor. The buffers take 54528 bytes and the 86 descriptors 1376,
  // together 55904.
  std::uint32_t bytes = kDescBytes;
  for (std::size_t i = 0; i < kBufBytes.size(); ++i)
    bytes += kBufBytes[i] + kDescBytes * static_cast<std::uint32_t>(std::max(1, kRingLen[i]));
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &d.raw, bytes, 32, 1) != 0) {
    printk("[usb] no memory for the controller's buffers (%u bytes)", static_cast<unsigned>(bytes));
    d.raw = nullptr;
    return -1;
  }
  std::uint32_t at = dram_addr(aligned);
  // Buffers come first: their sizes are multiples of 64, so each keeps the 32-byte alignment of
  // the area that udc_rx_start checks for.
  for (int pipe = 0; pipe < USB_PIPES; ++pipe) {
    P(pipe).buf = at;
    at += kBufBytes[static_cast<std::size_t>(pipe)];
  }
  for (int pipe = 0; pipe < USB_PIPES; ++pipe) {
    P(pipe).own = at;
    at += kDescBytes * static_cast<std::uint32_t>(std::max(1, kRingLen[static_cast<std::size_t>(pipe)]));
  }
  d.setup_desc = at;
  return 0;
}

void usb_udc_setup_endpoints(void) {
  if (d.raw == nullptr) return;
  const int mode = usb_get_transfer_mode();
  const std::uint32_t bulk = usb_get_speed() == 1 ? 512 : 64;
  static constexpr std::array<std::uint32_t, USB_PIPES> kMps = {64, 64, 0, 0, 64, 64, 0, 0};
  for (int pipe = 0; pipe < USB_PIPES; ++pipe) {
    Pipe& p = P(pipe);
    // Set for unused pipes as well, so udc_pipe_limits reports this size for them too.
    p.mps = pipe == 2 || pipe == 3 ? bulk : pipe >= 6 ? d.iso_mps : kMps[static_cast<std::size_t>(pipe)];
    // Transfer mode 2 works with pipes 0, 1, 6 and 7, the other modes with pipes 0 to 5.
    const bool used = mode == 2 ? (pipe < 2 || pipe > 5) : pipe < 6;
    if (!used) continue;
    // A transfer the controller still runs ends here: descriptors of a
    // setting the host left must not go out in the new one.
    if (is_in(pipe)) ctl_do(pipe, kCtlFlush);
    // The fresh descriptors below carry no buffer: an OUT endpoint a receive
    // armed before (after a bus reset, say) would take the host's next packet
    // into nothing. It NAKs until the next receive gives it a buffer.
    else if (pipe != 0) ctl_do(pipe, kCtlSetNak);
    writel(reg(pipe, 0x0c), p.mps);
    if (is_in(pipe)) writel(reg(pipe, 0x08), p.mps);
    if (kRingLen[static_cast<std::size_t>(pipe)] != 0) {
      for (int i = 0, n = kRingLen[static_cast<std::size_t>(pipe)]; i < n; ++i)
        desc(ring(pipe, i), kLast, kNone, ring(pipe, (i + 1) % n));
    } else {
      desc(p.own, kDone | kLast, p.buf, p.own);
    }
    p.first = p.cur = p.own;
    writel(reg(pipe, 0x14), p.own);
  }
  reset_setup_desc();
  if (mode == 2) udc_iso_set_interval(1);
  // Pipe 6 stands twice to give both arrays the same type; unmasking it again changes nothing.
  for (int pipe : mode == 2 ? std::array<int, 2>{6, 6} : std::array<int, 2>{2, 4}) ep_unmask(pipe);
}

int usb_udc_start(void) {
  (void)usb_get_quirk();
  for (int pipe : {1, 3, 5, 7}) ctl_do(pipe, kCtlFlush);
  if (!usb_get_quirk() && !fifo_empty()) {
    const std::uint32_t v = readl(UDC_DEV_CTL);
    writel(UDC_DEV_CTL, v & ~(1u << 9));
    int reads = 0;
    // Data left from before the start is read away, with a limit of 10000 reads so that a FIFO
    // that does not empty cannot hold the start up for ever.
    while (!fifo_empty() && reads < 10000) {
      (void)readl(UDC_BASE + 0x800);
      spin(1000);
      ++reads;
    }
    if (!fifo_empty()) printk("[USB] _empty_dma_fifo: failed");
    writel(UDC_DEV_CTL, v | (1u << 9));
  }
  // Everything stays masked while the endpoints are rebuilt; the control and bus interrupts open
  // again near the end.
  usb_irq_mask(0);
  d.ring_ready = {usb_get_rx_ring() != 0, usb_get_tx_ring() != 0};
  d.sof_frame = 0xffff;
  d.sof_count = 8;
  d.sof_matched = 0xffff;
  d.iso_synced = false;
  d.iso_mps = 512;
  usb_udc_setup_endpoints();
  writel(UDC_DEV_CFG, 0x60u | 0x80000u | static_cast<std::uint32_t>(usb_get_speed_mode()) |
                          (usb_get_self_powered() ? 8u : 0u));
  writel(UDC_DEV_CTL, usb_get_buffer_fill() ? 0x7034cu : 0x7030cu);
  // Pipe 0 counts as receiving from the start, because a SETUP can arrive without a receive being
  // armed.
  d.rx_pending = 1;
  d.setup_expected = false;
  udc_set_initialized(1);
  ID self = 0;
  // The delay is possible only in a task, so it is left out in an interrupt or handler context.
  if (!sns_ctx() && get_tid(&self) == E_OK) dly_tsk(1);
  usb_irq_select(0xfff00000u, 1);
  // Streaming waits for the frames to run in step: start of frame stays on
  // until they do.
  if (usb_get_transfer_mode() == 2) usb_irq_select(1u << (2 + 5), 1);
  return 0;
}

void udc_request_handled(void) {
  // Writing zero to the control registers ends stalls on all eight pipes before the controller is
  // told that the request is done.
  for (int pipe = 0; pipe < USB_PIPES; ++pipe) ctl_stall(pipe, false);
  write_ep_info();
  writel(UDC_DEV_CTL, readl(UDC_DEV_CTL) | kReqDone);
}

void udc_pipe_limits(int pipe, std::uint32_t* max_packet, std::uint32_t* buffer_size) {
  const std::uint32_t m = configured(pipe) ? P(pipe).mps : 0;
  if (max_packet != nullptr) *max_packet = m;
  if (buffer_size != nullptr) *buffer_size = m;
}

std::uint8_t* udc_pipe_buffer(int pipe, std::uint32_t* size) {
  // Null before the memory has been set up or for a pipe number outside the range.
  if (!configured(pipe)) return nullptr;
  if (size != nullptr) *size = kBufBytes[static_cast<std::size_t>(pipe)];
  return static_cast<std::uint8_t*>(dram_span(P(pipe).buf, kBufBytes[static_cast<std::size_t>(pipe)]));
}

int udc_tx_start(int pipe, const void* data, std::uint32_t size) {
  if (!configured(pipe)) return 0;
  // Without data the pipe's own buffer is used, which also serves sends of size zero.
  const std::uint32_t addr = data != nullptr ? dram_addr(data) : P(pipe).buf;
  check_align(addr, 8, pipe);
  if (size != 0) cache(addr, size);
  if (usb_get_transfer_mode() == 1) return tx_mode1(pipe, addr, size);
  // Waits until the controller has left the previous descriptor, since fill_tx overwrites it. The
  // count bounds the wait; when it runs out, the send goes ahead after a message.
  int polls = 0;
  while ((get32(P(pipe).cur) & kBusy) != 0 && polls < 65535) ++polls;
  if (polls == 65535) printk("tx dma failed");
  irq_line(false);
  fill_tx(pipe, addr, size);
  if (usb_get_option_word2()) {
    // In this option the NAK is cleared first and, on pipes 3 and 5, the send starts only after
    // the host's IN token has been seen and acknowledged.
    ctl_do(pipe, kCtlClearNak);
    if (pipe == 3 || pipe == 5) {
      int n = 0;
      while ((readl(sts(pipe)) & kStToken) == 0 && n < 0xfffff) ++n;
      if (n == 0xfffff) printk("Wait IN token timeout");
      while ((readl(sts(pipe)) & kStToken) != 0) writel(sts(pipe), kStToken);
    }
    ep_unmask(pipe);
    ctl_do(pipe, kCtlStart);
  } else {
    ep_unmask(pipe);
    tx_go(pipe);
  }
  irq_line(true);
  return 1;
}

void udc_rx_start(int pipe, void* data, std::uint32_t size) {
  if (!configured(pipe)) return;
  Pipe& p = P(pipe);
  const std::uint32_t addr = data != nullptr ? dram_addr(data) : p.buf;
  check_align(addr, 32, pipe);
  // Receive DMA stands still while the chain is rewritten, so the controller cannot follow a
  // half-built one.
  rx_dma(false);
  writel(sts(pipe), kStBna);
  if (pipe == 2 && usb_get_rx_ring() && d.ring_ready[0]) {
    for (int i = 0; i < 32; ++i) {
      put32(ring(2, i), kLast);
      put32(ring(2, i) + 8, addr);
    }
  } else if (pipe == 2 || (pipe == 6 && usb_get_transfer_mode() == 2)) {
    const std::uint32_t cap = pipe == 2 ? 32 : 1;
    // Buffer-fill mode takes the transfer in one descriptor. Otherwise it is one a packet: 1300
    // bytes at 512 need three.
    const std::uint32_t n =
        usb_get_buffer_fill() ? 1 : std::clamp((size + p.mps - 1) / p.mps, 1u, cap);
    for (std::uint32_t i = 0; i < n; ++i) {
      const bool last = i + 1 == n;
      // The buffers follow each other at packet distance, so full packets join up in memory. The
      // last descriptor has no successor.
      desc(ring(pipe, static_cast<int>(i)), last ? kLast : 0, addr + i * p.mps,
           last ? 0 : ring(pipe, static_cast<int>(i) + 1));
    }
  } else {
    desc(p.own, kLast, addr, p.own);
  }
  p.first = p.cur = p.own;
  writel(reg(pipe, 0x14), p.own);
  cache(p.own, static_cast<std::uint32_t>(std::max(1, kRingLen[static_cast<std::size_t>(pipe)])) * kDescBytes);
  ep_unmask(pipe);
  d.rx_pending |= 1u << pipe;
  rx_dma(true);
  // Lets packets already in the FIFO reach the new buffer before the queued NAKs are cleared.
  int polls = 0;
  while (!fifo_empty() && (get32(p.cur) & kDone) == 0 && polls < 65535) ++polls;
  if (polls == 65535) printk("[usb] wait rx fifo empty timeout");
  spin(1000);
  clear_nak_pending();
  // Comes last: from here on the host's next packet is accepted.
  ctl_do(pipe, kCtlClearNak);
}

int udc_rx_done(int pipe) {
  if (!configured(pipe)) return 0;
  std::uint32_t at = P(pipe).first;
  // The limit on steps ends the walk even if a ring has no descriptor marked last.
  for (int steps = 0; steps < 10000 && at != 0; ++steps) {
    const std::uint32_t st = get32(at);
    if ((st & kDone) == 0) return 0;
    if ((st & kLast) != 0) return 1;
    at = get32(at + 12);
  }
  return 0;
}

std::uint32_t udc_rx_length(int pipe) {
  if (!configured(pipe)) return 0;
  std::uint32_t at = P(pipe).first, total = 0;
  const std::uint32_t first = get32(at);
  if (usb_get_buffer_fill() && (first & kLast) == 0)
    printk("[Warning] _get_last_desc() : desc->status = 0x%X.", static_cast<unsigned>(first));
  for (int steps = 0; steps < 10000 && at != 0; ++steps) {
    const std::uint32_t st = get32(at);
    if ((st & kDone) == 0) break;
    // Completed descriptors add up: counts of 512, 512 and 100 give 1124.
    total += st & kCount;
    if ((st & kLast) != 0) break;
    at = get32(at + 12);
  }
  // The ring in ready form: the descriptor that ended counts at most a packet.
  if (pipe == 2 && usb_get_rx_ring() && d.ring_ready[0]) {
    d.ring_ready[0] = false;
    total = std::min(total, P(2).mps);
  }
  return total;
}

void udc_setup_read(std::uint8_t out[8]) { std::copy(d.setup.begin(), d.setup.end(), out); }

void udc_setup_rearm(void) {
  // Set before the pipe is armed, because the status packet may interrupt as soon as it is.
  d.setup_expected = true;
  udc_rx_start(0, nullptr, 0);
}

int udc_ep_command(int pipe, int command) {
  if (!configured(pipe)) return 0xff;
  // 2 flushes, 3 stalls, 4 ends a stall, 5 sends an empty packet and 6 arms a receive. An
  // unconfigured pipe gives 0xff, other calls give 0.
  switch (command) {
    case 2:
      if (is_in(pipe)) {
        ctl_do(pipe, kCtlFlush);
      } else if (!fifo_empty()) {
        if (!d.stuck_called) {
          // The application hears of a stuck receive FIFO once; the flag stays set until
          // udc_dma_reset.
          d.stuck_called = true;
          usb_callback(11);
        }
        printk("[USB] _flush_fifo: RX not empty");
      }
      break;
    case 3: {
      int polls = 0;
      while (!fifo_empty() && polls < 10000) ++polls;
      if (polls == 10000) printk("[USB] _stall_endpoint: failed");
      writel(ctl(pipe), is_in(pipe) ? kCtlStall | kCtlFlush : kCtlStall);
      ID self = 0;
      if (!sns_ctx() && get_tid(&self) == E_OK) dly_tsk(1);
      break;
    }
    case 4:
      if (usb_get_quirk()) ctl_do(pipe, kCtlClearNak);
      ctl_stall(pipe, false);
      break;
    case 5:
      if (is_in(pipe)) udc_tx_start(pipe, nullptr, 0);
      break;
    case 6: udc_rx_start(pipe, nullptr, 0); break;
    default: break;
  }
  return 0;
}

int udc_tx_deferred(int pipe) { return configured(pipe) && P(pipe).deferred ? 1 : 0; }
void udc_tx_rearm_token(int pipe) {
  if (configured(pipe)) writel(sts(pipe), kStToken);
}
void udc_tx_flags_clear(void) {
  for (int pipe = 1; pipe <= 3; ++pipe) P(pipe).token_wait = P(pipe).deferred = P(pipe).active = false;
}
std::uint32_t udc_rx_pending(void) { return d.rx_pending; }

void udc_ep_error_check(int pipe) {
  if (!configured(pipe)) return;
  const std::uint32_t st = readl(sts(pipe));
  if ((st & kStBna) != 0) {
    writel(sts(pipe), kStBna);
    printk("[USB]:BNA error in EP %d", pipe);
    // Receive DMA is turned on again only if some pipe still waits for data.
    if (d.rx_pending != 0) rx_dma(true);
  }
  if ((st & kStHostErr) != 0) {
    writel(sts(pipe), kStHostErr);
    printk("[USB]:HE error in EP %d", pipe);
  }
}

std::uint32_t udc_frame_number(void) { return readl(UDC_DEV_STS) >> 18; }

// The lower bound keeps fill_iso from dividing by zero; 64 is the largest step
// udc_iso_set_interval asks for.
void udc_iso_set_step(std::uint32_t step) { d.iso_step = std::clamp(step, 1u, 64u); }
void udc_iso_set_interval(std::uint32_t binterval) {
  // 2^(bInterval-1) (micro)frames; the frame numbers count microframes.
  const std::uint32_t exp = std::clamp(binterval, 1u, 4u) - 1;
  // An interval of 4 gives 8 microframes at high speed and 64 at other speeds.
  udc_iso_set_step((usb_get_speed() == 1 ? 1u : 8u) << exp);
}
void udc_iso_set_lead(std::uint32_t lead) { d.iso_lead = std::clamp(lead, 1u, 20u); }
std::uint32_t udc_iso_step(void) { return d.iso_step; }
std::uint32_t udc_iso_per_start(void) {
  // The most one send can carry: 16 packets, or 16384 bytes at 1024 a packet.
  return static_cast<std::uint32_t>(kRingLen[7]) * std::max(P(7).mps, 1u);
}

void udc_iso_set_max_packet(std::uint32_t mps) {
  d.iso_mps = std::clamp(mps, 1u, 1024u);
  // The stored size changes even before the pipes have memory, and the registers follow only for
  // configured ones; usb_udc_setup_endpoints writes them later from the same value.
  for (int pipe : {6, 7}) {
    P(pipe).mps = d.iso_mps;
    if (!configured(pipe)) continue;
    writel(reg(pipe, 0x0c), d.iso_mps);
    if (is_in(pipe)) writel(reg(pipe, 0x08), d.iso_mps);
  }
}
std::uint32_t udc_iso_max_packet(void) { return d.iso_mps; }

int udc_iso_ready(void) { return d.iso_synced ? 1 : 0; }

// Polls every 10 ms without a time limit, so it belongs in a task that may wait until the frames
// run in step.
void udc_iso_wait_ready(void) {
  while (!d.iso_synced) dly_tsk(10);
}

int udc_sof_sync_check(void) {
  const std::uint32_t st = readl(UDC_DEV_STS);
  const std::uint32_t frame = st >> 21, micro = (st >> 18) & 7u;
  // A match is the next frame together with the expected microframe, and the same expectation has
  // to match twice. Seen as frame and microframe, 10/0, 11/1, 12/0, 13/1 matches at 11/1 and
  // reports step at 13/1.
  const bool match = frame == ((d.sof_frame + 1) & 0x7ffu) && micro == d.sof_count;
  if (match && d.sof_matched == d.sof_count) {
    printk("sync, carry = %d", static_cast<int>(d.sof_count));
    d.iso_synced = true;
    return 1;
  }
  if (match) d.sof_matched = d.sof_count;
  d.sof_frame = frame;
  d.sof_count = (micro + 1) & 7u;
  return 0;
}

void udc_irq_decode(void) {
  const std::uint32_t dev = readl(UDC_DEV_INT) & ~readl(UDC_DEV_INT_MASK) & 0x7fu;
  if (dev != 0) {
    // The lowest pending device interrupt is taken, and endpoints wait until no device interrupt
    // is left.
    const int bit = __builtin_ctz(dev);
    static constexpr std::array<int, 7> kSlot = {2, -1, -1, 3, -1, -1, -1};
    static constexpr std::array<int, 7> kPower = {4, -1, -1, 0, 2, 3, 1};
    if (bit == 5 && usb_get_transfer_mode() == 2) {
      writel(UDC_DEV_INT, 1u << bit);
      // Until the frames are in step, start of frame stays unmasked and nothing is posted.
      if (udc_sof_sync_check() == 0) return;
      writel(UDC_DEV_INT_MASK, readl(UDC_DEV_INT_MASK) | (1u << 5));
      usb_power_event(3);
      usb_drv_post(17, 1);
      return;
    }
    if (bit == 6) {
      // After enumeration the speed and so the packet sizes are settled, and the controller needs
      // the endpoint table before it is told to go on.
      write_ep_info();
      writel(UDC_DEV_CTL, readl(UDC_DEV_CTL) | kReqDone);
    }
    if (kSlot[static_cast<std::size_t>(bit)] >= 0) usb_callback(kSlot[static_cast<std::size_t>(bit)]);
    // For a bus reset, bit 3, callback 3 runs, the power state goes to 0 and operation 15 is
    // posted.
    if (kPower[static_cast<std::size_t>(bit)] >= 0) usb_power_event(kPower[static_cast<std::size_t>(bit)]);
    writel(UDC_DEV_INT, 1u << bit);
    usb_drv_post(12 + bit, 1);
    return;
  }
  const std::uint32_t ep = readl(UDC_EP_INT) & ~readl(UDC_EP_INT_MASK);
  // Receiving endpoints go before sending ones, one endpoint a call.
  if ((ep & 0x000f0000u) != 0) out_irq(__builtin_ctz(ep >> 16));
  else if ((ep & 0xfu) != 0) in_irq(__builtin_ctz(ep));
}

void udc_desc_dump(std::uint32_t addr) {
  printk("0x%08x,0x%08x,0x%08x,0x%08x", static_cast<unsigned>(get32(addr)), static_cast<unsigned>(get32(addr + 4)),
         static_cast<unsigned>(get32(addr + 8)), static_cast<unsigned>(get32(addr + 12)));
}

int udc_pipe_of_endpoint(std::uint16_t windex) {
  const int n = windex & 0x0f;
  // Endpoint 0 and numbers above 3 have no pipe here. Address 0x81 gives pipe 3 and 0x02 gives
  // pipe 4.
  if (n < 1 || n > 3) return -1;
  return 2 * n + ((windex & 0x80) != 0 ? 1 : 0);
}
