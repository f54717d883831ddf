// The vendor extension unit (entity 0xF0, declared by no descriptor): host
// tools set and read the camera's video, audio, image and system values by
// selector; each handler stores into the state record, answers, and posts
// the HMSG code the application acts on.
#include <algorithm>
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "soc/bus.h"
#include "sys/rtc.h"
#include "sys/printk.h"
#include "usb/uavc.h"
#include "usb/uavc_units.h"

namespace {

// One header word plus three curves of 256 16-bit entries: 4 + 3 * 256 * 2 = 1540. gamma() also
// demands this exact length of a SET, so changing it changes what hosts may send.
constexpr std::uint32_t kRoom = 1540;  // the largest answer: the gamma curves
// Shared by the GET handlers, so one answer is built at a time and the bytes of the previous one
// remain until clear() or the next handler overwrites them.
std::array<std::uint8_t, kRoom> g_resp{};

// A view of the request that holds a reference and copies nothing, so it must not outlive the call
// to uavc_xu_handle().
struct Req {
  const uavc_request_t& r;
  // The length the host declared: the size of its data on a SET, the size it asks for on a GET.
  std::uint16_t len() const { return r.setup.wLength; }
  bool set() const { return r.setup.bRequest == UVC_SET_CUR; }
  bool get() const { return r.setup.bRequest == UVC_GET_CUR; }
  // Word n of the data; 0 past what the host sent.
  std::uint32_t word(int n) const { return len() >= 4 * n + 4 ? flash_le::get32(r.data + 4 * n) : 0; }
  // Needs just the one byte, where word() needs its whole group of four. With length 6, byte(5) is
  // real data, but word(1) would need 8 bytes and reads 0.
  std::uint8_t byte(int n) const { return len() > n ? r.data[n] : 0; }
};

// The zero-length packet that ends a SET; handlers send it even when they refuse the data, so the
// host's transfer completes.
void status() { uavc_ep0_tx(nullptr, 0, nullptr); }
void send(const Req& q, std::uint32_t length) { xu_send_in(q.r.setup, g_resp.data(), length, kRoom); }
// Wipes 64 bytes, not the whole buffer. The longest answer that relies on it is the 44 bytes of
// sensor_sn(); a handler with more than 64 bytes to send must write every byte itself, as gamma()
// does.
void clear() { std::fill_n(g_resp.begin(), 64, 0); }
void put(int n, std::uint32_t v) { flash_le::put32(g_resp.data() + 4 * n, v); }
void answer_u32(const Req& q, std::uint32_t v) {
  clear();
  put(0, v);
  send(q, 4);
}

// A value selector: SET stores word 0 (or what take makes of the request),
// GET answers the value.
void value(const Req& q, void (*store)(const Req&), std::uint32_t (*load)(), std::uint32_t hmsg) {
  if (q.set()) {
    // There is no length check here: store sees the whole request and decides what short data
    // means. With a plain word(0), fewer than 4 bytes store 0.
    store(q);
    status();
    // A zero code means the value is stored and nothing is posted, as for selectors 28, 36 and 57.
    if (hmsg != 0) uavc_post_hmsg(hmsg);
  } else if (q.get()) {
    answer_u32(q, load());
  }
}

// Caps the top end and logs the value before the cap, so msg must hold exactly one %d. With max
// 64, 100 is logged as 100 and returned as 64.
std::uint32_t limit(std::uint32_t v, std::uint32_t max, const char* msg) {
  if (v <= max) return v;
  printk(msg, static_cast<int>(v));
  return max;
}

// ------------------------------------------------------------ image adjustments (host scale 0..255)
std::int32_t clamp255(std::int32_t v) { return std::clamp(v, 0, 255); }

// Maps host 0..255 to -256..254 in steps of two, with 128 as the neutral 0. The argument is
// signed, so a negative host value ends at 0 and not at 255.
void set_brightness_host(std::int32_t h) { uavc_set_brightness((clamp255(h) - 128) * 2); }
// The argument is unsigned: a host word of 0xFFFFFFFF is a huge number here and becomes 255, where
// brightness and hue would take it as -1 and use 0.
void set_contrast_host(std::uint32_t h) { uavc_set_contrast(std::min<std::uint32_t>(h, 255)); }
void set_hue_host(std::int32_t h) { uavc_set_hue(clamp255(h) - 128); }
void set_saturation_host(std::uint32_t h) { uavc_set_saturation(std::min<std::uint32_t>(h, 255)); }
// The application reads the low 16 bits as signed: so do these.
std::int32_t s16(std::int32_t v) { return static_cast<std::int16_t>(v & 0xffff); }
// The inverse of set_brightness_host(): -256 gives 0 and 254 gives 255, so host values survive the
// round trip. The clamp covers stored values beyond that range, such as 300, which would otherwise
// give 278.
std::uint32_t brightness_host() { return static_cast<std::uint32_t>(clamp255(128 + s16(uavc_get_brightness()) / 2)); }
std::uint32_t contrast_host() { return std::min<std::uint32_t>(uavc_get_contrast(), 255); }
std::uint32_t hue_host() { return static_cast<std::uint32_t>(clamp255(s16(uavc_get_hue()) + 128)); }
std::uint32_t saturation_host() { return std::min<std::uint32_t>(uavc_get_saturation(), 255); }

// One row for each adjustment that has a selector of its own; adjust() runs the SET and GET
// sequence, and the row supplies the accessors, the default and the message.
struct Adjust {
  const char* name;
  std::uint32_t hmsg;
  void (*set)(const Req&);
  void (*reset)();
  std::uint32_t (*get)();
};
// Selectors 41 to 44 pick rows 0 to 3 by index, so the order is part of the protocol. The resets
// store device values, not host values: a brightness or hue of 0 reads back as 128, a contrast or
// saturation of 64 as 64.
constexpr std::array<Adjust, 4> kAdjust = {{
    {"brightness", 0xf100000eu, [](const Req& q) { set_brightness_host(static_cast<std::int32_t>(q.word(0))); },
     [] { uavc_set_brightness(0); }, brightness_host},
    {"contrast", 0xf1000010u, [](const Req& q) { set_contrast_host(q.word(0)); }, [] { uavc_set_contrast(64); },
     contrast_host},
    {"hue", 0xf1000011u, [](const Req& q) { set_hue_host(static_cast<std::int32_t>(q.word(0))); },
     [] { uavc_set_hue(0); }, hue_host},
    {"saturation", 0xf100000du, [](const Req& q) { set_saturation_host(q.word(0)); }, [] { uavc_set_saturation(64); },
     saturation_host},
}};

void adjust(const Req& q, const Adjust& a) {
  if (q.set()) {
    // Any length other than 4, an empty data stage included, restores the default. The message is
    // posted in both cases, since the stored value may have changed either way.
    if (q.len() == 4) a.set(q);
    else {
      printk("[UAVC] Incorrect setting - default %s", a.name);
      a.reset();
    }
    status();
    uavc_post_hmsg(a.hmsg);
  } else if (q.get()) {
    answer_u32(q, a.get());
  }
}

void all_adjustments(const Req& q) {
  if (q.set()) {
    // The five words are brightness, contrast, hue, sharpness and saturation, and GET answers in
    // the same order. Each setting is stored before its own message is posted.
    set_brightness_host(static_cast<std::int32_t>(q.word(0)));
    uavc_post_hmsg(0xf100000eu);
    set_contrast_host(q.word(1));
    uavc_post_hmsg(0xf1000010u);
    set_hue_host(static_cast<std::int32_t>(q.word(2)));
    uavc_post_hmsg(0xf1000011u);
    // Sharpness is the one setting here that is compared first: an unchanged value posts nothing,
    // while the other four post on each SET.
    if (q.word(3) != uavc_get_sharpness()) {
      uavc_set_sharpness(q.word(3));
      uavc_post_hmsg(0xf100000cu);
    }
    set_saturation_host(q.word(4));
    uavc_post_hmsg(0xf100000du);
    status();
  } else if (q.get()) {
    clear();
    put(0, brightness_host());
    put(1, contrast_host());
    put(2, hue_host());
    put(3, uavc_get_sharpness());
    put(4, saturation_host());
    send(q, 20);
  }
}

// ------------------------------------------------------------ selectors with a shape of their own
void mjpeg_quality(const Req& q) {
  if (q.set()) {
    // The default for an empty data stage. With 1 to 3 bytes word(0) reads 0, so the result is 10,
    // not 50.
    std::uint32_t v = 50;
    if (q.len() != 0) {
      v = q.word(0);
      if (v < 10) {
        printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) < 10, set to 10.", static_cast<int>(v));
        v = 10;
      } else if (v > 100) {
        printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) > 100, set to 100.", static_cast<int>(v));
        v = 100;
      }
    }
    uavc_set_mjpeg_quality(v);
    status();
    uavc_post_hmsg(0xf100001fu);
  } else if (q.get()) {
    answer_u32(q, uavc_get_mjpeg_quality());
  }
}

void sensor_sn(const Req& q) {
  if (q.set()) {
    // Five words are enough, although the record has eleven. A 20-byte SET fills sn[0] to sn[4]
    // and zeroes sn[5] to sn[10]; anything shorter stores nothing and still gets its status
    // packet.
    if (q.len() >= 20) {
      std::array<std::uint32_t, 11> sn{};
      for (int i = 0; i < 11; ++i) sn[static_cast<std::size_t>(i)] = q.word(i);
      uavc_set_sensor_sn(sn.data());
      // The words are printed from the highest index down, and sn[0] to sn[2] are stored without
      // being printed.
      printk("sensor_sn = %X-%X-%X-%X", sn[6], sn[5], sn[4], sn[3]);
      printk("sensor_sn = %X-%X-%X-%X", sn[10], sn[9], sn[8], sn[7]);
      uavc_post_hmsg(0xf1000025u);
    }
    status();
  } else if (q.get()) {
    clear();
    uavc_get_sensor_sn(g_resp.data());
    send(q, 44);
  }
}

void firmware_versions(const Req& q) {
  // Must come before the loop below, which fetches the individual versions.
  uavc_read_fw_versions();
  clear();
  // Position in the answer to version index: words 4 to 7 carry versions 5, 7, 4 and 6, the others
  // keep their own index. Word 9 is the boot image, which makes 10 words or 40 bytes.
  constexpr std::array<int, 9> kOrder = {0, 1, 2, 3, 5, 7, 4, 6, 8};
  for (std::size_t i = 0; i < kOrder.size(); ++i) put(static_cast<int>(i), uavc_get_fw_version(kOrder[i]));
  put(9, uavc_get_boot_image());
  send(q, 40);
}

void post_only(std::uint32_t hmsg) {
  // The status packet goes to endpoint 0 before the message is posted, so the host's request is
  // answered before the application is told to act, which matters most for the reboot.
  status();
  uavc_post_hmsg(hmsg);
}

void bitrate(const Req& q) {
  if (q.set()) {
    // Used as it stands when the host sends no data: a bit rate of 8000 and quality 0.
    uavc_bitrate_cfg_t b{8000, 0, 0};
    // The second word is optional. With 4 bytes the quality is 0, and so it is with 5 to 7,
    // because word(1) needs all 8.
    if (q.len() != 0) b = {q.word(0), q.len() > 4 ? q.word(1) : 0, 0};
    uavc_set_bitrate_cfg(&b);
    printk("set bit rate = %d, quality to %d", static_cast<int>(b.bit_rate), static_cast<int>(b.quality));
    status();
    uavc_post_hmsg(0xf1000003u);
  } else if (q.get()) {
    uavc_bitrate_cfg_t b{};
    uavc_get_bitrate_cfg(&b);
    clear();
    put(0, b.bit_rate);
    put(1, b.quality);
    send(q, 8);
  }
}

void encode_size(const Req& q) {
  if (q.set()) {
    // Sizes are taken with vin device 0 alone. With another device the stored sizes stay as they
    // are, but the status and the message below still follow.
    if (uavc_get_vin_device() != 0) {
      printk("[UAVC] xu_encode_size(): unsupported vin device %d.", static_cast<int>(uavc_get_vin_device()));
    } else {
      // The low byte of each word is used: byte 0 for H.264, with 2 as the default for an empty
      // data stage, and byte 4 for MJPEG, which is 0 unless exactly 8 bytes came.
      uavc_set_h264_size(q.len() == 0 ? 2 : q.byte(0));
      uavc_set_encode_size(q.len() == 8 ? q.byte(4) : 0);
      printk("set h264 size to %d, mjpeg size to %d.", uavc_get_h264_size(), uavc_get_encode_size());
    }
    status();
    uavc_post_hmsg(0xf1000004u);
  } else if (q.get()) {
    clear();
    put(0, uavc_get_h264_size());
    put(1, uavc_get_encode_size());
    send(q, 8);
  }
}

void gamma(const Req& q) {
  if (q.set()) {
    // Also the bounds check for the loops below, which read the data directly instead of through
    // word(). Curve t starts at byte 4 + 512 * t, so the last entry lies in bytes 1538 and 1539.
    if (q.len() == kRoom) {
      uavc_gamma_t g{};
      g.header = q.word(0);
      for (int t = 0; t < 3; ++t)
        for (int i = 0; i < 256; ++i) g.curve[t][i] = flash_le::get16(q.r.data + 4 + 2 * (256 * t + i));
      uavc_set_gamma(&g);
      uavc_post_hmsg(0xf1000031u);
    } else {
      printk("xu_gamma_curve(): length should be %d, not %d.", static_cast<int>(kRoom), q.len());
    }
    status();
  } else if (q.get()) {
    uavc_gamma_t g{};
    uavc_get_gamma(&g);
    // No clear() is needed: the header and the 768 entries overwrite all 1540 bytes.
    flash_le::put32(g_resp.data(), g.header);
    for (int t = 0; t < 3; ++t)
      for (int i = 0; i < 256; ++i) flash_le::put16(g_resp.data() + 4 + 2 * (256 * t + i), g.curve[t][i]);
    send(q, kRoom);
  }
}

void command(const Req& q) {
  // A pointer to the shared record, not a copy: SET changes it in place and GET reports what it
  // holds at that moment.
  uavc_xu_cmd_t* c = uavc_get_xu_cmd();
  if (q.set()) {
    if (q.len() != 8) {
      // Refusals are reported through the status that a later GET returns, not by failing the
      // transfer: -2 is a wrong length, -3 a command still in progress, -21 an unknown command.
      c->status = -2;
    } else if (c->ready == 0) {
      c->status = -3;
    } else {
      // Stored before the range check, so a refused command also replaces the previous command and
      // param; ready stays set and the next SET can still be accepted.
      c->command = q.word(0);
      c->param = q.byte(4);
      if (c->command >= 7) {
        c->status = -21;
      } else {
        // Cleared before the message is posted, so that a second SET gets -3 while this command is
        // pending. The -1 marks it as accepted but without a result.
        c->ready = 0;
        c->status = -1;
        uavc_post_hmsg(0xf1000035u);
      }
    }
    status();
  } else if (q.get()) {
    clear();
    put(0, static_cast<std::uint32_t>(c->status));
    // The layout is packed by hand: two 16-bit values share word 1, and r5 sits in byte 20 with
    // byte 21 left 0 so that r6 is aligned at 22.
    flash_le::put16(g_resp.data() + 4, c->r0);
    flash_le::put16(g_resp.data() + 6, c->r1);
    put(2, c->r2);
    put(3, c->r3);
    put(4, c->r4);
    g_resp[20] = c->r5;
    flash_le::put16(g_resp.data() + 22, c->r6);
    // Sampled before sending, so the message below matches the status the host was given even if
    // the record changes meanwhile. A pending or failed command posts nothing.
    const bool done = c->status == 0;
    send(q, 24);
    if (done) uavc_post_hmsg(0xf1000036u);
  }
}

void video_control(const Req& q) {
  if (q.set()) {
    // A value is stored if it comes as 4 bytes and differs from the current one. No message is
    // posted here in any case.
    if (q.len() != 4) printk("[UAVC] [Error] xu_video_control(): length %d != 4.", q.len());
    else if (q.word(0) == uavc_get_video_ctrl()) printk("xu_video_control(): video control (%d) is the same.", static_cast<int>(q.word(0)));
    else uavc_set_video_ctrl(q.word(0));
    status();
  } else if (q.get()) {
    answer_u32(q, uavc_get_video_ctrl());
  }
}

void unsupported(const Req& q, const char* msg) {
  // The text goes through %s, so a percent sign in it would not be taken as a format.
  printk("%s", msg);
  if (q.set()) status();
  else if (q.get()) answer_u32(q, 0);
}

// ------------------------------------------------------------ records and the rest
// A record selector: SET copies it in (check says when the length fits),
// GET answers it.
void words_in(const Req& q, std::uint32_t* out, int n) {
  // Words past the host's data are written as 0, so out is fully set for any length.
  for (int i = 0; i < n; ++i) out[i] = q.word(i);
}

void xu19(const Req& q) {
  if (q.set()) {
    // The host's order is stored back to front. An 8-byte SET of 5 and 6 gives {0, 1, 6, 5}, the
    // third value defaulting to 1, and GET answers 5 and 6. A length other than 4, 8 or 12 stores
    // four zeros.
    std::uint32_t v[4] = {};  // {not used, third, second, first}
    if (q.len() == 4) v[3] = q.word(0);
    else if (q.len() == 8) { v[3] = q.word(0); v[2] = q.word(1); v[1] = 1; }
    else if (q.len() == 12) { v[3] = q.word(0); v[2] = q.word(1); v[1] = q.word(2); }
    uavc_set_xu19_values(v);
    status();
    uavc_post_hmsg(0xf1000003u);
  } else if (q.get()) {
    std::uint32_t v[4] = {};
    uavc_get_xu19_values(v);
    clear();
    put(0, v[3]);
    put(1, v[2]);
    send(q, 8);
  }
}

void osd(const Req& q) {
  if (q.set()) {
    if (q.len() == 4) {
      // The low byte decides: a word of 0x100 counts as off.
      const bool on = q.byte(0) != 0;
      uavc_set_osd_enable(on ? 1 : 0);
      uavc_post_hmsg(on ? 0xf1000020u : 0xf1000021u);
    } else {
      printk("[UAVC] xu_osd(): length(%d) must be 4.", q.len());
    }
    status();
  } else if (q.get()) {
    answer_u32(q, uavc_get_osd_enable());
  }
}

// Serves selector 25 (reset true) and selector 26 (reset false) on the same four values. A SET
// ignores its data in both cases; being sent is what triggers the change.
void xu25(const Req& q, bool reset) {
  std::uint32_t v[4] = {};
  uavc_get_xu25_values(v);
  if (q.set()) {
    if (reset) {
      const std::uint32_t d[4] = {1, 2, 1, 2};
      uavc_set_xu25_values(d);
    } else {
      // Just the first value is cleared; the other three go back as they were read above, which is
      // why the read comes before the SET branch.
      v[0] = 0;
      uavc_set_xu25_values(v);
    }
    status();
    uavc_post_hmsg(0xf1000005u);
  } else if (q.get()) {
    clear();
    if (reset) {
      // Selector 25 packs the four values into one byte each, while selector 26 answers the first
      // value alone as a full word.
      for (int i = 0; i < 4; ++i) g_resp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i]);
      send(q, 4);
    } else {
      answer_u32(q, v[0]);
    }
  }
}

void ain_setup(const Req& q) {
  if (q.set()) {
    if (q.len() == 4) {
      std::uint8_t dev = q.byte(0), ch = q.byte(1);
      // An out-of-range device or channel falls back to 0 and is not capped at the maximum as
      // limit() would do: channel 5 becomes 0, not 2.
      if (dev > 1) {
        printk("ain_device(%d) can not > 1.", dev);
        dev = 0;
      }
      if (ch > 2) {
        printk("ain_channel(%d) can not > 2.", ch);
        ch = 0;
      }
      uavc_set_ain_device(dev);
      uavc_set_ain_channel(ch);
      uavc_set_ain_gain(q.byte(2));
      printk("ain_device = %d, ain_channel = %d, ain_gain = 0x%X", dev, ch, q.byte(2));
      uavc_post_hmsg(0xf100003du);
    } else {
      // This path covers every length other than 4. The gain keeps its value and no message is
      // posted.
      printk("No data, set to default ain device");
      uavc_set_ain_device(0);
      uavc_set_ain_channel(0);
    }
    status();
  } else if (q.get()) {
    clear();
    g_resp[0] = uavc_get_ain_device();
    g_resp[1] = uavc_get_ain_channel();
    g_resp[2] = uavc_get_ain_gain();
    send(q, 4);
  }
}

void aenc(const Req& q) {
  if (q.set()) {
    if (q.len() == 12) {
      uavc_set_aenc_a(q.word(0));
      uavc_set_aenc_b(q.word(1));
      // The third value is kept as a byte, so 0x1FF is stored as 0xFF.
      uavc_set_aenc_c(static_cast<std::uint8_t>(q.word(2)));
      uavc_post_hmsg(0xf1000003u);
    }
    status();
  } else if (q.get()) {
    clear();
    put(0, uavc_get_aenc_a());
    put(1, uavc_get_aenc_b());
    put(2, uavc_get_aenc_c());
    send(q, 12);
  }
}

// A u32 taken only with a 4-byte data stage (and then posted).
void value4(const Req& q, void (*store)(std::uint32_t), std::uint32_t (*load)(), std::uint32_t hmsg) {
  if (q.set()) {
    // Stricter than value(): any other length leaves the stored value alone and posts nothing,
    // though the host still gets its status packet.
    if (q.len() == 4) {
      store(q.word(0));
      if (hmsg != 0) uavc_post_hmsg(hmsg);
    }
    status();
  } else if (q.get()) {
    answer_u32(q, load());
  }
}

void three_a(const Req& q) {
  if (q.set()) {
    // Any length other than 12 turns all three on. The conditional below applies to the whole "all
    // || word" expression, so with 12 bytes holding 1, 0, 1 just AWB goes off.
    const bool all = q.len() != 12;
    uavc_set_ae_enable(all || q.word(0) != 0 ? 1 : 0);
    uavc_set_awb_enable(all || q.word(1) != 0 ? 1 : 0);
    uavc_set_af_enable(all || q.word(2) != 0 ? 1 : 0);
    status();
    uavc_post_hmsg(0xf1000014u);
  } else if (q.get()) {
    clear();
    put(0, uavc_get_ae_enable());
    put(1, uavc_get_awb_enable());
    put(2, uavc_get_af_enable());
    send(q, 12);
  }
}

// Set and Get take untyped pointers, so nothing checks N against the record: it must equal the
// number of 32-bit words they handle, or the local array is the wrong size.
template <int N, void (*Set)(const void*), void (*Get)(void*)>
void words_record(const Req& q, std::uint32_t hmsg, int skip_words = 0) {
  if (q.set()) {
    std::uint32_t v[N] = {};
    words_in(q, v, N);
    Set(v);
    status();
    uavc_post_hmsg(hmsg);
  } else if (q.get()) {
    std::uint32_t v[N] = {};
    Get(v);
    clear();
    // skip_words puts zero words in front of the answer. Selector 51 has N = 3 and one skipped
    // word, so its GET is 16 bytes with the values in words 1 to 3, while its SET takes words 0 to
    // 2.
    for (int i = 0; i < N; ++i) put(i + skip_words, v[i]);
    send(q, static_cast<std::uint32_t>(4 * (N + skip_words)));
  }
}

void wb_shift(const Req& q) {
  if (q.set()) {
    std::int32_t v = 0;
    if (q.len() == 4) {
      v = static_cast<std::int32_t>(q.word(0));
      if (v > 32) {
        printk("[UAVC] white balance shift(%d) > 32, set to 32.", v);
        v = 32;
      }
    }
    // Host 0..32 becomes -16..16, with 16 as the neutral 0. Negative input is not logged but is
    // held by the clamp: -5 gives -21 and is stored as -16. A length other than 4 leaves v at 0
    // and also stores -16.
    uavc_set_wb_shift(std::clamp(v - 16, -16, 16));
    status();
    uavc_post_hmsg(0xf1000012u);
  } else if (q.get()) {
    answer_u32(q, static_cast<std::uint32_t>(std::clamp(uavc_get_wb_shift() + 16, 0, 32)));
  }
}

// Only the SoC's register blocks are reached: any other address reads 0
// and is not written.
std::uint32_t g_holding = 0;
// The lookup is used as a yes or no; the offset it returns is not needed, because the access
// itself uses the full address.
bool register_block(std::uint32_t addr) {
  std::uint32_t off = 0;
  return soc::bus_present() && soc::bus().find(addr, &off) != nullptr;
}
void register_access(const Req& q) {
  // The low byte of wValue is the operation, 1 to read and 2 to write; the high byte has already
  // selected this handler. A read takes two requests: a SET with width and address fills
  // g_holding, then a GET returns it.
  const int op = q.r.setup.wValue & 0xff;
  if (q.set()) {
    const std::uint32_t width = q.word(0), addr = q.word(1);
    const bool sized = width == 8 || width == 16 || width == 32;
    // This check has to stay ahead of the raw accesses below, which use the host's address
    // directly. Widths other than 8, 16 and 32 skip it, and they touch no register in the branches
    // below either.
    if ((op == 1 || op == 2) && sized && !register_block(addr)) {
      printk("[UAVC] register access: 0x%08X is no register, not touched.", static_cast<unsigned>(addr));
      if (op == 1) g_holding = 0;
      else g_holding = q.word(2);
    } else if (op == 1 && sized) {
      g_holding = width == 8 ? readb(addr) : width == 16 ? readw(addr) : readl(addr);
    } else if (op == 2) {
      // The full word is kept even for a narrow write: an 8-bit write of 0x1234 puts 0x34 in the
      // register, and a GET then returns 0x1234.
      g_holding = q.word(2);
      if (width == 8) writeb(addr, static_cast<std::uint8_t>(g_holding));
      else if (width == 16) writew(addr, static_cast<std::uint16_t>(g_holding));
      else if (width == 32) writel(addr, g_holding);
    }
    status();
  } else if (q.get() && op == 1) {
    put(0, g_holding);
    send(q, 4);
  }
}

void date_time(const Req& q) {
  if (q.set()) {
    // A zero first word is a request of its own: it posts a different message and stores no date.
    // Fewer than 4 bytes read as 0 and take this path too.
    if (q.word(0) == 0) {
      uavc_post_hmsg(0xf100001bu);
    } else {
      // The host sends day, month, year less 1900, an unused byte, then second, minute and hour;
      // the array runs from year down to second. A year byte of 124 becomes 2024.
      const std::uint32_t dt[6] = {q.byte(2) + 1900u, q.byte(1), q.byte(0), q.byte(6), q.byte(5), q.byte(4)};
      uavc_set_date_time(dt);
      uavc_post_hmsg(0xf100001au);
    }
    status();
  } else if (q.get()) {
    sys_tm tm{};
    sys_get_time(&tm);
    clear();
    // The same byte layout as SET takes, so a host can send an answer back unchanged.
    const std::uint8_t b[8] = {static_cast<std::uint8_t>(tm.mday), static_cast<std::uint8_t>(tm.mon),
                               static_cast<std::uint8_t>((tm.year - 1900) & 0xff), 0,
                               static_cast<std::uint8_t>(tm.sec), static_cast<std::uint8_t>(tm.min),
                               static_cast<std::uint8_t>(tm.hour), 0};
    std::memcpy(g_resp.data(), b, sizeof b);
    send(q, 8);
  }
}

void xu61(const Req& q) {
  if (q.set()) {
    // Starting from an empty record drops the result of an earlier request, so a GET cannot pair
    // an old result with the new value. Of the 20 bytes just the first word is kept.
    uavc_xu61_t rec{};
    if (q.len() == 20) {
      rec.value = q.word(0);
      rec.status = -1;
      uavc_post_hmsg(0xf1000039u);
    } else {
      rec.status = -2;
    }
    uavc_set_xu61_record(&rec);
    status();
  } else if (q.get()) {
    uavc_xu61_t rec{};
    uavc_get_xu61_record(&rec);
    clear();
    put(0, rec.value);
    put(1, static_cast<std::uint32_t>(rec.status));
    g_resp[8] = rec.result_byte;
    flash_le::put16(g_resp.data() + 10, rec.result_word);
    send(q, 20);
  }
}

void xu65(const Req& q) {
  if (q.set()) {
    if (q.len() == 20) {
      // Word 1 carries two separate byte values in bytes 4 and 5. Bytes 6, 7 and 16 to 19 are
      // ignored here and answered as 0 by GET.
      const std::uint32_t v[5] = {q.word(0), q.byte(4), q.byte(5), q.word(2), q.word(3)};
      uavc_set_xu65_values(v);
      uavc_post_hmsg(0xf1000024u);
    }
    status();
  } else if (q.get()) {
    std::uint32_t v[5] = {};
    uavc_get_xu65_values(v);
    clear();
    put(0, v[0]);
    g_resp[4] = static_cast<std::uint8_t>(v[1]);
    g_resp[5] = static_cast<std::uint8_t>(v[2]);
    put(2, v[3]);
    put(3, v[4]);
    send(q, 20);
  }
}

void xu66(const Req& q) {
  if (q.set()) return status();
  if (!q.get()) return;
  uavc_xu66_t v{};
  uavc_get_xu66_values(&v);
  clear();
  put(0, v.a);
  // Six bytes fill 4 to 9; bytes 10 and 11 stay 0 so that the next word starts at 12.
  std::memcpy(g_resp.data() + 4, v.bytes, 6);
  put(3, v.b);
  put(4, v.c);
  send(q, 20);
}

void diag(const Req& q) {
  if (q.set()) {
    if (q.len() == 32) {
      // A zero device refuses the whole record: nothing is stored or posted, and the host sees an
      // ordinary status packet.
      if (q.word(0) == 0) {
        printk("[UAVC] system diagnostics.diag_device(%d) should not be 0.", 0);
      } else {
        std::uint32_t v[8] = {};
        words_in(q, v, 8);
        uavc_set_diag(v);
        uavc_post_hmsg(0xf1000023u);
      }
    }
    status();
  } else if (q.get()) {
    clear();
    uavc_get_diag(g_resp.data());
    send(q, 32);
  }
}

void cfa_nf(const Req& q) {
  if (q.set()) {
    // Four single bytes followed by three 16-bit values: 4 + 3 * 2 = 10.
    if (q.len() == 10) {
      printk("[UAVC] Set CFA Noise Filter.");
      const uavc_cfa_nf_t v{q.byte(0), q.byte(1), q.byte(2), q.byte(3), flash_le::get16(q.r.data + 4),
                            flash_le::get16(q.r.data + 6), flash_le::get16(q.r.data + 8)};
      uavc_set_cfa_nf(&v);
      uavc_post_hmsg(0xf100002bu);
    }
    status();
  } else if (q.get()) {
    uavc_cfa_nf_t v{};
    uavc_get_cfa_nf(&v);
    clear();
    // The answer starts at byte 1; byte 0 stays 0 from clear().
    g_resp[1] = v.p1;
    g_resp[2] = v.p2;
    g_resp[3] = v.p3;
    flash_le::put16(g_resp.data() + 4, v.p4);
    flash_le::put16(g_resp.data() + 6, v.p5);
    flash_le::put16(g_resp.data() + 8, v.p6);
    send(q, 10);
  }
}

void xu81(const Req& q) {
  if (q.set()) {
    if (q.len() == 4) {
      // Values 0 to 3 are accepted and the status becomes -1; a larger one gives -2 and keeps the
      // old value. The -1 is stored before the message is posted, so it cannot overwrite a status
      // set in response to it.
      if (q.word(0) <= 3) {
        uavc_set_xu81_value(q.word(0));
        uavc_set_xu81_status(-1);
        uavc_post_hmsg(0xf1000027u);
      } else {
        uavc_set_xu81_status(-2);
      }
    }
    status();
  } else if (q.get()) {
    // GET reports the status of the last SET, not the value that was stored.
    answer_u32(q, static_cast<std::uint32_t>(uavc_get_xu81_status()));
  }
}

// Selectors kept for host tools: SET ends with the status packet, GET with
// the answer's length of zeros (none where the tools expect none).
void placeholder(const Req& q, std::uint32_t get_len) {
  if (q.set()) return status();
  if (q.get() && get_len != 0) {
    clear();
    send(q, get_len);
  }
}

}  // namespace

void uavc_xu_handle(const uavc_request_t& r) {
  const Req q{r};
  // The selector is the high byte of wValue. Selectors without a case here go to
  // xu_default_request() with the same answer buffer.
  const int sel = r.setup.wValue >> 8;
  switch (sel) {
    case 3: return sensor_sn(q);
    case 4: return firmware_versions(q);
    case 5: return post_only(0xf1000000u);  // reboot
    case 6:
      printk("[UAVC] boot dsp - enable preview");
      return post_only(0xf1000001u);
    case 7: return post_only(0xf1000006u);
    case 8: return post_only(0xf1000007u);
    case 9: return value(q, [](const Req& x) { uavc_set_xu09_value(x.word(0)); }, uavc_get_xu09_value, 0xf1000003u);
    case 10: return value(q, [](const Req& x) { uavc_set_xu10_value(x.word(0)); }, uavc_get_xu10_value, 0xf1000003u);
    case 11:
      // value() does nothing for a request that is neither SET nor GET, so this selector ends such
      // a request with a status packet first.
      if (!q.set() && !q.get()) return status();
      return value(q, [](const Req& x) { uavc_set_stream_format(x.byte(0)); }, [] { return std::uint32_t{uavc_get_stream_format()}; },
                   0xf1000003u);
    case 12:
      return value(q, [](const Req& x) { uavc_set_frame_rate(x.len() == 0 ? 30 : x.word(0)); }, uavc_get_frame_rate,
                   0xf1000004u);
    case 13: return mjpeg_quality(q);
    case 16: return bitrate(q);
    case 20:
      if (q.set()) return status();
      if (q.get()) answer_u32(q, uavc_get_device_status());
      return;
    case 21: return encode_size(q);
    case 22: return value(q, [](const Req& x) { uavc_set_vin_device(x.word(0)); }, uavc_get_vin_device, 0xf1000004u);
    case 27: return unsupported(q, "[Error] xu_nand_prog(): unsupported.");
    case 28:
      return value(q, [](const Req& x) { uavc_set_xu28_value(x.len() != 0 ? x.word(0) : 0); }, uavc_get_xu28_value, 0);
    case 29:
      if (q.set()) {
        // The host's sense is inverted: 0 switches on and anything else off. GET undoes this with
        // 1 - on, so the host reads 0 for on.
        uavc_set_xu29_on(q.byte(0) == 0 ? 1 : 0);
        status();
        uavc_post_hmsg(q.byte(0) == 0 ? 0xf1000009u : 0xf100000au);
      } else if (q.get()) {
        answer_u32(q, static_cast<std::uint32_t>(1 - uavc_get_xu29_on()));
      }
      return;
    case 31: return unsupported(q, "[UAVC] xu_cc_matrix(): not supported.");
    case 32: return gamma(q);
    case 33: return value(q, [](const Req& x) { uavc_set_xu33_flag(x.byte(0) != 0 ? 1 : 0); }, uavc_get_xu33_flag, 0xf1000038u);
    case 34:
      if (q.set() && q.len() == 4) {
        // Limited to 64 before the cast, so a large word cannot wrap to a small volume.
        uavc_set_ain_volume(static_cast<std::uint8_t>(limit(q.word(0), 64, "[Warning] audio input volume(%d) > 64, set to 64.")));
        status();
        uavc_post_hmsg(0xf100002fu);
        return;
      }
      if (q.set()) return status();
      if (q.get()) answer_u32(q, uavc_get_ain_volume());
      return;
    case 36: return value(q, [](const Req& x) { uavc_set_xu36_value(x.len() == 4 ? x.word(0) : 0); }, uavc_get_xu36_value, 0);
    case 41: return adjust(q, kAdjust[0]);
    case 42: return adjust(q, kAdjust[1]);
    case 43: return adjust(q, kAdjust[2]);
    case 44: return adjust(q, kAdjust[3]);
    case 45: return value(q, [](const Req& x) { uavc_set_sharpness(x.len() == 4 ? x.word(0) : 0); }, uavc_get_sharpness, 0xf100000cu);
    case 46: return status();
    case 49: return all_adjustments(q);
    case 50: return value(q, [](const Req& x) { uavc_set_xu50_value(x.word(0)); }, uavc_get_xu50_value, 0xf1000034u);
    case 52:
      return value(q, [](const Req& x) {
        uavc_set_agc(x.len() == 4 ? limit(x.word(0), 127, "[UAVC] agc value(%d) > 127, set to 127.") : 0);
      }, uavc_get_agc, 0xf1000013u);
    case 57: return value(q, [](const Req& x) { uavc_set_stream_if(x.len() == 4 ? x.byte(0) : 0); },
                          [] { return std::uint32_t{uavc_get_stream_if()}; }, 0);
    case 62:
      if (q.set()) return status();
      if (q.get()) answer_u32(q, uavc_take_xu62_counter());
      return;
    case 63:
      if (q.set()) {
        if (q.len() == 4) uavc_set_audio_ctrl(q.word(0));
        return status();
      }
      if (q.get()) answer_u32(q, uavc_get_audio_ctrl());
      return;
    case 68:
      return value(q, [](const Req& x) {
        uavc_set_video_system(static_cast<std::uint8_t>(x.len() == 4 ? limit(x.word(0), 1, "[Warning] video system(%d) > 1, set to 1.") : 0));
      }, [] { return std::uint32_t{uavc_get_video_system()}; }, 0xf1000004u);
    case 72:
      if (q.set() && q.len() == 4) {
        // Anything above 1 becomes 1 without a log line.
        uavc_set_xu72_value(q.word(0) < 2 ? q.word(0) : 1);
        status();
        uavc_post_hmsg(0xf100002cu);
        return;
      }
      if (q.set()) return status();
      if (q.get()) answer_u32(q, uavc_get_xu72_value());
      return;
    case 19: return xu19(q);
    case 24: return osd(q);
    case 25: return xu25(q, true);
    case 26: return xu25(q, false);
    case 35: return ain_setup(q);
    case 37: return aenc(q);
    case 38:
      return value4(q, [](std::uint32_t v) {
        // The limit has to come before the mask: 300 is capped at 64, whereas masking first would
        // turn it into 44.
        uavc_set_aout_volume(limit(v, 64, "[Warning] audio out volume(%d) > 64, set to 64.") & 0xff);
      }, [] { return std::uint32_t{uavc_get_aout_volume()}; }, 0xf1000003u);
    case 39:
      // Here the low byte is taken without a limit, so 0x123 stores 0x23. It is the same gain that
      // selector 35 sets from its third byte.
      return value4(q, [](std::uint32_t v) { uavc_set_ain_gain(static_cast<std::uint8_t>(v)); },
                    [] { return std::uint32_t{uavc_get_ain_gain()}; }, 0xf1000003u);
    case 40: return three_a(q);
    case 47: return words_record<4, uavc_set_xu47_values, uavc_get_xu47_values>(q, 0xf1000017u);
    case 48: return wb_shift(q);
    case 51: return words_record<3, uavc_set_xu51_values, uavc_get_xu51_values>(q, 0xf1000018u, 1);
    case 56: return register_access(q);
    case 59: return date_time(q);
    case 61: return xu61(q);
    case 64:
      // Answered, so the host does not wait for its time-out.
      return unsupported(q, "[Error] xu_calibrate_device(): unsupported.");
    case 65: return xu65(q);
    case 66: return xu66(q);
    case 67: return diag(q);
    case 69: return value4(q, uavc_set_xu69_value, uavc_get_xu69_value, 0xf1000028u);
    case 70:
      return value4(q, [](std::uint32_t v) { uavc_set_xu70_value(static_cast<std::uint8_t>(v)); },
                    [] { return std::uint32_t{uavc_get_xu70_value()}; }, 0xf1000029u);
    case 71: return cfa_nf(q);
    case 73: return value4(q, uavc_set_xu73_value, uavc_get_xu73_value, 0xf100002du);
    case 74:
      // words_record() accepts any length and fills missing words with 0, so the 16-byte rule is
      // enforced here, before it can store a partial record.
      if (q.set() && q.len() != 16) return status();
      return words_record<4, uavc_set_xu74_values, uavc_get_xu74_values>(q, 0xf100002eu);
    case 75: return command(q);
    case 81: return xu81(q);
    case 82:
    case 85: return placeholder(q, 1);
    case 83: return placeholder(q, 3);
    case 87: return placeholder(q, 4);
    case 84:
    case 86:
    case 88: return placeholder(q, 0);
    case 89: return video_control(q);
    default: return xu_default_request(r, g_resp.data(), kRoom);
  }
}
