// The USB IO stream (a byte stream sent in banks of 0x2020 bytes on pipe 3)
// and the USB MJPEG stream (a ring of 4 KB blocks between a writer and a
// reader).
#include <algorithm>

#include "../pending/usb.h"
#include "stream_common.h"

using namespace mwstream;

namespace {

// ------------------------------------------------------------ USB IO

constexpr int kUsbBanks = 4;
// The four banks lie back to back in one area of 32,896 bytes.
constexpr std::uint32_t kUsbBankSize = 0x2020;

struct UsbBank {
  std::uint32_t bit;
  std::uint8_t* data;
  std::uint32_t filled;
};

struct UsbInstance {
  std::uint16_t index;
  std::uint16_t used;
  std::uint32_t desc;
  std::uint32_t bank_size;
  std::uint32_t total;
  UsbBank bank[kUsbBanks];
  std::uint32_t sent;
  // fill is the bank being written and send the next one to go out. Both step together in
  // usb_write, so they are equal between calls.
  std::uint32_t fill;
  std::uint32_t send;
};

struct UsbKind : KindTable<UsbInstance, 1> {
  // The bank area belongs to the kind, not the instance: the first open allocates it, later opens
  // reuse it, and reset_usb releases it.
  std::uint8_t area_done = 0;
  std::uint8_t* area = nullptr;
  void* area_raw = nullptr;
  // When set, usb_write bypasses the banks. The setting outlasts a close and only reset_usb clears
  // it.
  std::uint32_t direct = 0;
};
UsbKind gu;

int usb_init() {
  return gu.start({"VLTA usbio stream was inited before", "VLTA usbio stream can't create mutex",
                   "VLTA usbio stream allocate context fail", nullptr});
}

// The code is ignored and 1 is the only value taken, so this call can switch direct mode on but
// not off.
int usb_set_param(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t value) {
  if (value != 1) return -1;
  gu.direct = 1;
  return 0;
}

int usb_get_param(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t* out) {
  if (!out) return -1;
  *out = gu.direct;
  return 0;
}

int usb_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  if (!ctx) {
    log("VLTA str_USBio_open io context of stream has NULL");
    return -1;
  }
  if (!gu.inited) return -1;
  Lock lock(gu.mtx);
  UsbInstance* in = gu.free_slot();
  if (!in) {
    log("VLTA usbio stream has too many instances");
    return -1;
  }
  if (!gu.area_done) {
    void* aligned = nullptr;
    if (align_buf_get(&aligned, &gu.area_raw, kUsbBanks * kUsbBankSize, 8) < 0 || !aligned) {
      log("get_align_buf failed");
      return -1;
    }
    gu.area = static_cast<std::uint8_t*>(aligned);
    gu.area_done = 1;
  }
  gu.clear(in);
  in->used = 1;
  in->desc = 4;
  in->bank_size = kUsbBankSize;
  in->total = kUsbBanks * kUsbBankSize;
  // Bank k starts k * 0x2020 bytes into the area: bank 2 gets bit 4 and offset 0x4040. The
  // pointers must be set again on each open because the slot has just been cleared.
  for (int k = 0; k < kUsbBanks; ++k) in->bank[k] = UsbBank{1u << k, gu.area + k * kUsbBankSize, 0};
  ctx->type = MW_STREAM_TAG_USBIO;
  ctx->priv = in;
  return 0;
}

int usb_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  UsbInstance* in = gu.open_of(ctx);
  if (!in) return -1;
  if (size && !src) return -1;
  if (gu.direct) {
    uavc_tx_ep3(src, size);
    return static_cast<int>(size);
  }
  auto* p = static_cast<const std::uint8_t*>(src);
  std::uint32_t left = size;
  while (left) {
    UsbBank* b = &in->bank[in->fill];
    if (b->filled == in->bank_size) {
      // A full bank goes out when more bytes arrive.
      cache_clean(b->data, in->bank_size);
      // Writing 0x3000 bytes to a fresh stream fills bank 0 with 0x2020, sends it on the next
      // pass, then leaves 0xfe0 bytes waiting in bank 1. A write of exactly 0x2020 sends nothing
      // yet.
      in->fill = (in->fill + 1) % kUsbBanks;
      // This is the bank that was just filled, as both indexes start at 0 and advance together.
      // Its cache was cleaned first so that the transfer finds the bytes in memory; changing one
      // index alone would send a bank that had not been cleaned.
      UsbBank& s = in->bank[in->send];
      uavc_tx_ep3(s.data, in->bank_size);
      // Emptied now so that it can be filled from the start when the ring comes round to it again.
      s.filled = 0;
      ++in->sent;
      in->send = (in->send + 1) % kUsbBanks;
      b = &in->bank[in->fill];
    }
    std::uint32_t n = std::min(left, in->bank_size - b->filled);
    std::memcpy(b->data + b->filled, p, n);
    b->filled += n;
    p += n;
    left -= n;
  }
  return static_cast<int>(size);
}

int usb_close(STREAM_CONTEXT* ctx) {
  UsbInstance* in = gu.open_of(ctx);
  if (!in) return -1;
  Lock lock(gu.mtx);
  in->used = 0;
  uavc_close_device();
  log("close device");
  gu.clear(in);
  ctx->priv = nullptr;
  return 0;
}

int usb_zero(STREAM_CONTEXT*) { return 0; }
int usb_read(STREAM_CONTEXT*, std::uint32_t, void*) { return 0; }
int usb_seek(STREAM_CONTEXT*, std::int64_t, int) { return 0; }
// Serves as both the position and the length call, so this stream reports 0 for each.
std::int64_t usb_zero64(STREAM_CONTEXT*) { return 0; }

int usb_func(std::uint32_t code, std::uintptr_t) {
  switch (code) {
    case MW_STREAM_WAIT_FREE: return 0;
    case MW_STREAM_GET_KIND: return 3;
    default:
      log("VLTA usb IO stream special function ID unknown");
      return -1;
  }
}

// ------------------------------------------------------------ USB MJPEG

constexpr std::uint32_t kBlock = 4096;
// One block stays free to tell a full ring from an empty one, so at most 29 blocks, 118,784 bytes,
// can wait.
constexpr std::uint32_t kBlocks = 30;

struct MjInstance {
  std::uint16_t index;
  std::uint16_t used;
  std::uint32_t last_read;
  std::uint32_t pos;
  std::uint8_t* ring;
  void* block;
};

// wr is the next block to write and rd the next to read; equal indexes mean empty. They live in
// the kind, which works because the table has a single instance.
struct MjKind : KindTable<MjInstance, 1> {
  std::uint8_t wr = 0;
  std::uint8_t rd = 0;
};
MjKind gm;

int mj_init() {
  return gm.start({"VLTA usbmjpegio stream was inited before", "VLTA usbmjpegio stream can't create mutex",
                   "VLTA usbmjpegio stream allocate context fail", nullptr});
}

int mj_param(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t) { return 0; }
int mj_get_param(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t*) { return 0; }

int mj_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  if (!ctx) {
    log("VLTA str_USBio_open io context of stream has NULL");
    return -1;
  }
  if (!gm.inited) return -1;
  Lock lock(gm.mtx);
  MjInstance* in = gm.free_slot();
  if (!in) {
    log("VLTA usbmjpegio stream has too many instances");
    return -1;
  }
  void* data = nullptr;
  void* block = nullptr;
  if (pool_get(kBlock * kBlocks, true, &data, &block) < 0 || !data) {
    log("str_buffile_open buffer allocate fail ");
    return -1;
  }
  gm.clear(in);
  in->used = 1;
  in->ring = static_cast<std::uint8_t*>(data);
  in->block = block;
  // Equal indexes make the ring empty, so nothing from an earlier stream can be read.
  gm.wr = gm.rd = 0;
  ctx->type = MW_STREAM_TAG_USBIO;
  ctx->priv = in;
  return 0;
}

// Returns 0 when everything was stored and size when any part was dropped, the reverse of a usual
// byte count. For example, 10,000 bytes store two blocks, lose the last 1,808 and return 10,000.
int mj_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  MjInstance* in = gm.open_of(ctx);
  if (!in) return -1;
  if (size && !src) return -1;
  Lock lock(gm.mtx);
  auto* p = static_cast<const std::uint8_t*>(src);
  const std::uint32_t blocks = size / kBlock;
  bool dropped = size % kBlock != 0;  // a partial block is not taken
  for (std::uint32_t i = 0; i < blocks; ++i) {
    std::uint8_t next = static_cast<std::uint8_t>((gm.wr + 1) % kBlocks);
    // Stops before wr catches up with rd, which would look empty: with wr 29 and rd 0, next is 0
    // and the block is refused. Blocks stored earlier in the same call stay.
    if (next == gm.rd) {
      dropped = true;
      break;
    }
    std::memcpy(in->ring + gm.wr * kBlock, p + i * kBlock, kBlock);
    gm.wr = next;
  }
  return dropped ? static_cast<int>(size) : 0;
}

int mj_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  MjInstance* in = gm.open_of(ctx);
  if (!in) return -1;
  if (size && !dst) return -1;
  Lock lock(gm.mtx);
  auto* out = static_cast<std::uint8_t*>(dst);
  // A ring that is empty on entry is not an error: the caller gets zeros and the full size.
  // Running dry partway is one: with 2 blocks waiting and 3 requested, two are copied and
  // consumed, then the result is -1.
  if (gm.wr == gm.rd) {
    if (size) std::memset(out, 0, size);
  } else {
    for (std::uint32_t i = 0; i < size / kBlock; ++i) {
      if (gm.wr == gm.rd) {
        log("usb_stream_read() : buffer is empty.");
        return -1;
      }
      std::memcpy(out + i * kBlock, in->ring + gm.rd * kBlock, kBlock);
      gm.rd = static_cast<std::uint8_t>((gm.rd + 1) % kBlocks);
    }
  }
  in->last_read = size;
  return static_cast<int>(size);
}

int mj_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA str_USBio_close io context of stream has NULL");
    return -1;
  }
  MjInstance* in = gm.open_of(ctx);
  if (!in) {
    log("VLTA usbmjpeg_stream IO stream no instance");
    return -1;
  }
  // The block pointer must be used before gm.clear wipes it. The slot is freed even when the
  // release fails, and the caller then gets -1.
  int r = pool_rel(in->block);
  if (r < 0)
    log("str_usbmjpegio_close rel mem fail");
  else
    log("close device success");
  Lock lock(gm.mtx);
  gm.clear(in);
  ctx->priv = nullptr;
  return r < 0 ? -1 : 0;
}

// Offset and origin are ignored: nothing moves, and the stored position is returned.
int mj_seek(STREAM_CONTEXT* ctx, std::int64_t, int) {
  log("usb_stream_seek()");
  MjInstance* in = gm.open_of(ctx);
  return in ? static_cast<int>(in->pos) : -1;
}

int mj_geteos(STREAM_CONTEXT* ctx) {
  log("usb_stream_eos().");
  MjInstance* in = gm.open_of(ctx);
  if (!in) return -1;
  return in->pos == in->last_read ? 1 : 0;
}

std::int64_t mj_getpos(STREAM_CONTEXT* ctx) {
  log("usb_stream_eos().");
  MjInstance* in = gm.open_of(ctx);
  return in ? static_cast<std::int64_t>(in->pos) : -1;
}

// A fixed value, the largest a signed 32-bit integer holds, and not the amount waiting in the
// ring.
std::int64_t mj_getlength(STREAM_CONTEXT*) { return 0x7fffffff; }

int mj_func(std::uint32_t code, std::uintptr_t) {
  switch (code) {
    case MW_STREAM_WAIT_FREE: return 0;
    case MW_STREAM_GET_KIND: return 3;
    default:
      log("VLTA usbmjpeg IO stream special function ID unknown");
      return -1;
  }
}

}  // namespace

void mwstream::reset_usb() {
  // Has to come before gu is replaced, since that assignment discards the only pointer to the
  // area.
  if (gu.area_raw) align_buf_rel(gu.area_raw);
  gu = UsbKind{};
  gm = MjKind{};
}

const mw_stream_ops STREAM_USBIO = {usb_init,  usb_set_param, usb_get_param, usb_open,
                                    usb_close, usb_read,      usb_write,     usb_seek,
                                    usb_zero,  usb_zero64,    usb_zero64,    usb_func};

const mw_stream_ops STREAM_USBMJPEG = {mj_init,  mj_param, mj_get_param, mj_open,
                                       mj_close, mj_read,  mj_write,     mj_seek,
                                       mj_geteos, mj_getpos, mj_getlength, mj_func};
