// The calibration manager: parses the card's script, runs its command
// after the countdown on timer 1, stores the site's data and status and
// shows the result line.
#include <array>
#include <cstdio>
#include <cstring>

#include "app/factory.h"
#include "app/keys.h"
#include "app/pref.h"
#include "calib/calib.h"
#include "calib/calib_store.h"
#include "flash_layout.h"
#include "image/img_gyro.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_img.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/printk.h"

// Reads a one-line "cal" command from a text file and carries it out a few timer ticks later, then
// puts the outcome on the screen and in the log. calib_run_script splits the line into tokens and
// leaves the parsed command and parameters in the shared manager m, where calib_timer_handler
// picks them up when its countdown ends. calib_run tries the system commands first and the
// calibration sites second, and saves a site's data before recording its status. A second timer
// handler does the resets chosen from the factory screen. Both paths load the calibration store on
// first use.
UW calib_result_shown = 0;

namespace {

using flash_le::get16;
using flash_le::get32;
using flash_le::put16;
using flash_le::put32;

constexpr UW kMessage = 397, kMessageString = 482;
// Both countdowns are decremented before they are tested, so a run happens on the 4th tick and a
// reset on the 5th.
constexpr int kRunStart = 4, kResetStart = 5;
// The row number is the low nibble of the command byte: row 0 gives 0xf0 and row 1 gives 0xf1. The
// empty row is what name_of falls back to for higher nibbles.
constexpr UB kSysNames[3][16] = {"status", "reset", ""};
// Indexed by the error code in b[1] of a result. Code 0 takes the OK line in calib_format_result,
// so entry 0 is not printed. The limit of 21 is repeated there and must follow any change of this
// table.
constexpr const char* kErrors[21] = {
    "Result",
    "Normal error",
    "Invalid parameters",
    "Not supported",
    "No Gyro device",
    "Exceed threshold for dark pixel(1xbin)",
    "Exceed threshold for dark pixel(2xbin)",
    "Exceed threshold for dark pixel(4xbin)",
    "Exceed threshold for bright pixel(1xbin)",
    "Exceed threshold for bright pixel(2xbin)",
    "Exceed threshold for bright pixel(4xbin)",
    "Compress badpixel map error",
    "Zoom step must be increasing",
    "Lighting is too strong",
    "Exceed threshold for vignette gain",
    "Exceed threshold for WB",
    "Exceed threshold for BLC",
    "Exceed threshold for gray pixel(still)",
    "Mshutter delay time cannot converge",
    "Mshutter lighting is abnormal",
    "Gyro shake calibration fail",
};
constexpr int kFileChannels = 4, kMemChannel = 4, kReadBuf = 100;

// A read buffer over one open file: left counts the bytes not yet handed out and pos is the next
// one. An exhausted buffer is refilled by calib_getc.
struct Channel {
  ff_file_t* file = nullptr;
  UW left = 0, pos = 0;
  std::array<UB, kReadBuf> buf{};
};

// All state between the script, the timers and the run. mem is a borrowed pointer, and tokens
// holds only the line read last.
struct Manager {
  UB cmd = 0;
  UW chars = 0;
  const char* mem = nullptr;
  UW mem_len = 0, mem_pos = 0;
  std::array<UH, CALIB_PARAMS> params{};
  calib_result_t result{};
  std::array<Channel, kFileChannels> ch{};
  char tokens[CALIB_TOKENS][CALIB_TOKEN_CHARS + 1] = {};
  int count = 0;
  int run_countdown = kRunStart;
  int reset_countdown = kResetStart;
};
Manager m;

void show_text(const char* text, VP_INT fg, VP_INT bg, bool show) {
  // The array starts zeroed and the loop stops one short of its end, so the text stays terminated;
  // anything past 159 characters is cut. Going through unsigned char keeps bytes from 0x80 up from
  // being sign-extended.
  std::array<char16_t, 160> w{};
  for (std::size_t i = 0; text[i] != '\0' && i + 1 < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), kMessageString, w.data());
  AMP_gobj_set_string(kMessage, kMessageString);
  AMP_gobj_set_color(kMessage, fg, bg);
  if (!show) return;
  AMP_gobj_show(kMessage);
  AMP_gobj_reset_osd();
}

// The test c < 10 takes in the tab and the -1 of end of input. LF and CR are not covered, because
// calib_read_line handles line ends before it asks.
bool ends_token(int c) { return c == ' ' || c == ',' || c == '{' || c == '}' || c < 10; }

// Site names are 16-byte fields; a name that long matches no row.
template <std::size_t Rows>
INT find_in(const char* name, const UB (&table)[Rows][16], UB* out) {
  if (name == nullptr) return -1;
  for (std::size_t i = 0; i < Rows; ++i)
    if (std::strncmp(name, reinterpret_cast<const char*>(table[i]), 16) == 0 && std::strlen(name) < 16) {
      // Written only on a match, so a caller's default survives a failed search.
      if (out != nullptr) *out = static_cast<UB>(i);
      return 0;
    }
  return -1;
}

// A high nibble of 0xf marks a system command and the low nibble picks its name: 0xf1 gives
// "reset", while 0xf2 to 0xff are held to row 2, the empty name.
const char* name_of(UB cmd) {
  if ((cmd & 0xf0) == 0xf0) return reinterpret_cast<const char*>(kSysNames[std::min<int>(cmd & 0x0f, 2)]);
  return calib_site_name(cmd);
}

// The command of the token table: 0 with cmd and params, or -1.
INT parse(UB* cmd, std::array<UH, CALIB_PARAMS>& params) {
  if (m.count < 2 || std::strcmp(m.tokens[0], "cal") != 0) return -1;
  UB site = 0;
  // Site 0 is not accepted as something to calibrate; its name goes on to the system lookup
  // instead.
  if (calib_find_site(m.tokens[1], &site) == 0 && site >= 1) {
    for (int t = 2; t < m.count; ++t) {
      W v = 0;
      if (calib_atoi(m.tokens[t], &v) != 0) return -1;
      // Parameters start at the third token, hence t - 2. Only the low 16 bits are kept, so "-1"
      // arrives as 65535.
      params[static_cast<std::size_t>(t - 2)] = static_cast<UH>(v);
    }
    *cmd = site;
    return 0;
  }
  UB sys = 0;
  if (calib_find_sys(m.tokens[1], &sys) != 0 || sys > 1) return -1;
  // For a system command the third token names a site rather than a number, and params[0] carries
  // its index. Without that token the index is 0.
  UB target = 0;
  if (m.count > 2 && calib_find_site(m.tokens[2], &target) != 0) target = 0;
  params[0] = target;
  *cmd = static_cast<UB>(0xf0 | sys);
  return 0;
}

// Resetting the whole channel also drops bytes still buffered; otherwise the next file would begin
// with the rest of the previous one.
void close_channel(Channel& c) {
  if (c.file != nullptr) ff_fclose(c.file);
  c = Channel{};
}

// The site's stored status and enable byte for the failure log.
void log_ng(UB cmd) {
  // System command bytes start at 0xf0 and have no site of their own, so they are logged under
  // site 0.
  const int site = cmd <= 12 ? cmd : 0;
  UB st = 0;
  calib_get_site(site, &st, nullptr);
  printk("[CAL]NG site %d(%s): status:%d enable:%d", site, calib_site_name(site), st, calib_site_enable(site));
}

// ------------------------------------------------------------ procedures

void set_text_result(calib_result_t* r, UB error) { calib_result_set(r, error, {}); }

INT proc_unsupported(calib_result_t* r) {
  set_text_result(r, 3);
  return -1;
}

// A request to the image side's lens calibration: kind, {size, area}.
INT lens_request(UB kind, UB* area, UH size) {
  // Bytes 0-1 hold the size, bytes 2-5 the converted address of the area, and the last two stay
  // zero. The descriptor is on the stack and so is valid only during the call.
  UB desc[8] = {};
  put16(desc, size);
  put32(desc + 2, dram_addr(area));
  return img_dispatch(0xb60008a9u, kind, reinterpret_cast<VP_INT>(desc));
}

// Auto focus and iris: the two parameters into the area, the request; a
// failure is "not supported" when the lens marked the area so (iris: any).
INT lens_site(int site, UB kind, UH size, const UH* p, calib_result_t* r) {
  UB* a = calib_site_data(site);
  put16(a, p[0]);
  put16(a + 2, p[1]);
  if (lens_request(kind, a, size) == 0) {
    // b[0] is the status byte that calib_run stores for the site after a success.
    r->b[0] = 1;
    set_text_result(r, 0);
    return 0;
  }
  // The area serves both ways: the parameters went in through bytes 0-3, and after a failure byte
  // 0 is read back as the lens side's answer.
  set_text_result(r, site == CALIB_IRIS || a[0] == 2 ? 3 : 1);
  return -1;
}

INT proc_mshutter(const UH* p, calib_result_t* r) {
  UB* a = calib_site_data(CALIB_MSHUTTER);
  put16(a, p[0]);
  put16(a + 2, p[1]);
  a[4] = static_cast<UB>(p[2]);
  // Bytes from offset 4 on are input before this call and results after it: one 16-bit value on
  // success, two 32-bit values for -2 and -3. They must be read before the area is filled again.
  const INT res = lens_request(3, a, 256);
  switch (res) {
    case 0:
      r->b[0] = 1;
      calib_result_set(r, 0, {get16(a + 4)});
      return 0;
    case -1: set_text_result(r, 3); return -1;
    case -2: calib_result_set(r, 18, {get32(a + 4), get32(a + 8)}); return -1;
    case -3: calib_result_set(r, 19, {get32(a + 4), get32(a + 8)}); return -1;
    default: return res;
  }
}

INT proc_gyro(const UH* p, calib_result_t* r) {
  UB* a = calib_site_data(CALIB_GYRO);
  a[52] = static_cast<UB>(p[1]);
  a[56] = static_cast<UB>(p[2]);
  a[60] = static_cast<UB>(p[3]);
  UB desc[GYRO_DESC_SIZE] = {};
  gyro_get_desc(desc);
  // Either value in byte 2 of the descriptor is taken as no gyro fitted, which gives error 4
  // instead of 3. The parameters have been written to the area by then in both cases.
  if (desc[2] == 0 || desc[2] == 0xff) {
    set_text_result(r, 4);
    return -1;
  }
  // The shaker measurement of the gyro comes with the stabiliser; until it
  // is in this build a fitted gyro cannot be calibrated.
  set_text_result(r, 3);
  return -1;
}

INT proc_fixed_lens(calib_result_t* r) {
  std::array<UB, 8> flags{};
  AMP_img_cmd_857(reinterpret_cast<VP_INT>(flags.data()));
  AMP_img_cmd_852(1);
  img_af_stat stat{};
  UW avg = 0;
  if (AMP_img_cmd_87d(reinterpret_cast<VP_INT>(&stat)) >= 0) {
    UW sum = 0;
    // The count comes from the image side, so it is held to the size of the tile table before it
    // is used as a loop limit. A count of 0 gives an average of 0 rather than a division by zero.
    const UW n = stat.count <= IMG_MAX_AF_TILES ? stat.count : IMG_MAX_AF_TILES;
    for (UW i = 0; i < n; ++i) sum += stat.v2[i];
    avg = n != 0 ? sum / n : 0;
  }
  // One display a run: the Factory application's own timer repeats it.
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "Fixed lens value: %d", static_cast<int>(avg));
  // The measured value is itself the message; calib_run adds no OK line for this site, which would
  // overwrite it.
  calib_osd_text(0, text.data());
  set_text_result(r, 0);
  return 0;
}

// The result line's site name for any command byte.
const char* line_name(UB cmd) { return (cmd & 0xf0) == 0xf0 ? name_of(cmd) : calib_site_name(cmd); }

}  // namespace

// ------------------------------------------------------------ script

void calib_mgr_reset(void) {
  for (Channel& c : m.ch) c = Channel{};
  m = Manager{};
  calib_result_shown = 0;
}

// The text is not copied, so it must stay in place while channel 4 is being read. Its end is set
// by length, not by a terminator.
void calib_set_memory(const char* text, UW length) {
  m.mem = text;
  m.mem_len = length;
  m.mem_pos = 0;
}

INT calib_getc(int channel) {
  if (channel == kMemChannel) {
    if (m.mem == nullptr || m.mem_pos >= m.mem_len) {
      // Reaching the end rewinds, so the read after the -1 starts the same text again from its
      // first character.
      m.mem_pos = 0;
      return -1;
    }
    return static_cast<unsigned char>(m.mem[m.mem_pos++]);
  }
  if (channel < 0 || channel >= kFileChannels) return -1;
  Channel& c = m.ch[static_cast<std::size_t>(channel)];
  if (c.left == 0) {
    if (c.file == nullptr) return -1;
    const UW got = ff_fread(c.buf.data(), 1, kReadBuf, c.file);
    // An empty read and a count larger than the buffer both end the input, so left can't exceed
    // what buf holds.
    if (got == 0 || got > kReadBuf) return -1;
    c.left = got;
    c.pos = 0;
  }
  --c.left;
  if (channel == 0) ++m.chars;
  return c.buf[c.pos++];
}

// Returns the number of tokens on the next line that has any, 0 only at the end of input, or -1
// when a token is too long or there are too many. Blank and comment-only lines are skipped, which
// also absorbs the LF of a CR LF pair.
INT calib_read_line(int channel) {
  std::memset(m.tokens, 0, sizeof m.tokens);
  m.count = 0;
  char cur[CALIB_TOKEN_CHARS + 1] = {};
  int len = 0;
  bool overflow = false, comment = false;
  auto store = [&] {
    if (len == 0) return;
    // The overflow is only noted here. Reading goes on to the line end, so the next call starts on
    // a fresh line and not in the middle of the bad one.
    if (len > CALIB_TOKEN_CHARS || m.count >= CALIB_TOKENS) overflow = true;
    else std::memcpy(m.tokens[m.count++], cur, static_cast<std::size_t>(len) + 1);
    len = 0;
    std::memset(cur, 0, sizeof cur);
  };
  auto add = [&](int c) {
    // len keeps counting after cur is full; that is how store recognises a token that is too long.
    // The last byte of cur stays zero as the terminator.
    if (len < CALIB_TOKEN_CHARS) cur[len] = static_cast<char>(c);
    ++len;
  };
  for (;;) {
    int c = calib_getc(channel);
    if (comment) {
      // A comment ends at CR or LF; that line end is handled below.
      if (c != 13 && c != 10 && c != -1) continue;
      comment = false;
    }
    if (c == '/') {
      // One slash needs a look at the next character. With "a//b" the token "a" is stored and the
      // rest skipped; with "a/b" the slash joins the token and the character after it is handled
      // as usual, even if it ends the line.
      const int next = calib_getc(channel);
      if (next == '/') {
        store();
        comment = true;
        continue;
      }
      add(c);
      c = next;
    }
    if (c == 10 || c == 13 || c == -1) {
      store();
      if (overflow) return -1;
      if (m.count > 0 || c == -1) return m.count;
      continue;
    }
    if (ends_token(c)) store();
    else add(c);
  }
}

// The pointer leads into the manager's token table and holds its text only until the next
// calib_read_line or calib_mgr_reset.
const char* calib_token(int i) { return i >= 0 && i < m.count ? m.tokens[i] : nullptr; }

// Accepts decimal or 0x-prefixed digits with an optional leading minus: "-0x10" gives -16. A stray
// character, as in "12a", fails and leaves out untouched, while text without digits gives 0.
INT calib_atoi(const char* text, W* out) {
  if (text == nullptr || out == nullptr) return -1;
  const bool neg = *text == '-';
  if (neg) ++text;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // Unsigned arithmetic lets an oversized number wrap modulo 2^32 instead of overflowing a signed
  // type.
  std::uint32_t v = 0;
  for (; *text != '\0'; ++text) {
    const char c = *text;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return -1;
    v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  *out = neg ? -static_cast<W>(v) : static_cast<W>(v);
  return 0;
}

INT calib_find_site(const char* name, UB* out) {
  static UB names[CALIB_SITES][16];
  // Copying at most 15 characters leaves byte 15 of each static row zero, so the rows stay
  // terminated. The table is refilled on each call and shared by all callers.
  for (int s = 0; s < CALIB_SITES; ++s) std::strncpy(reinterpret_cast<char*>(names[s]), calib_site_name(s), 15);
  return find_in(name, names, out);
}

INT calib_find_sys(const char* name, UB* out) {
  if (name == nullptr || *name == '\0') return -1;  // the empty third name
  return find_in(name, kSysNames, out);
}

UB calib_command(void) { return m.cmd; }
const UH* calib_params(void) { return m.params.data(); }

INT calib_run_script(const char16_t* path) {
  ff_stat_t st{};
  if (path == nullptr || ff_stat(path, &st) < 0 || st.size == 0) {
    printk("NO Cal.txt EXISTS !!!");
    return -1;
  }
  close_channel(m.ch[0]);
  ff_file_t* f = ff_fopen(path, u"r");
  if (f == nullptr) {
    char narrow[128] = {};
    for (std::size_t i = 0; path[i] != 0 && i + 1 < sizeof narrow; ++i) narrow[i] = static_cast<char>(path[i]);
    printk("Open file error : %s", narrow);
    return -1;
  }
  m.ch[0].file = f;
  // The old parameters are cleared before parsing, but m.cmd changes only when the line is valid.
  // Callers must therefore check the return value before starting the countdown.
  m.params = {};
  std::array<UH, CALIB_PARAMS> params{};
  UB cmd = 0;
  // Only the first line with tokens counts; whatever follows it in the file is not read.
  const INT n = calib_read_line(0);
  INT r = n > 0 ? parse(&cmd, params) : -1;
  if (r != 0) {
    printk("[CAL]Unknown cal command");
  } else {
    m.cmd = cmd;
    m.params = params;
    if ((cmd & 0xf0) == 0xf0) printk("[CAL]execute sys command:0x%x(%s)", cmd, name_of(cmd));
    else printk("[CAL]execute site:%d(%s)", cmd, calib_site_name(cmd));
  }
  close_channel(m.ch[0]);
  return r;
}

// ------------------------------------------------------------ running

INT calib_sys_command(UB cmd, const UH* p, calib_result_t* r) {
  if ((cmd & 0xf0) != 0xf0) return -1;
  if (!calib_store_ready()) return -1;
  const int site = p[0] & 0xff;
  if (cmd == CALIB_CMD_STATUS) {
    UB st = 0;
    if (site > 12 || calib_get_site(site, &st, nullptr) != 0) return -1;
    calib_result_set(r, 0, {static_cast<UW>(site), st});
    return 0;
  }
  if (cmd == CALIB_CMD_RESET) {
    if (calib_reset_site(site) != 0) return -1;
    calib_result_set(r, 0, {});
    // The site number is written straight behind the status, error and count bytes.
    // calib_format_result asks for value 0 of a reset without looking at the count.
    put32(r->b + 3, static_cast<UW>(site));
    calib_save_id(site);
    calib_save_status();
    return 0;
  }
  printk("[CAL]Unknown sys command");
  return -1;
}

INT calib_run_site(UB cmd, const UH* p, calib_result_t* r) {
  if (cmd > 12) return -1;
  if (!calib_store_ready()) {
    calib_result_set(r, 1, {});
    return -1;
  }
  UB st = 0;
  calib_get_site(cmd, &st, nullptr);
  // Starts from the stored status, so a procedure that sets no status of its own keeps the old one
  // when calib_run saves b[0].
  r->b[0] = st;
  switch (cmd) {
    case CALIB_AF: return lens_site(CALIB_AF, 1, 2048, p, r);
    case CALIB_GYRO: return proc_gyro(p, r);
    case CALIB_MSHUTTER: return proc_mshutter(p, r);
    case CALIB_IRIS: return lens_site(CALIB_IRIS, 2, 256, p, r);
    case CALIB_LSC:
    case CALIB_ISO: return proc_unsupported(r);
    case CALIB_FF: return proc_fixed_lens(r);
    case CALIB_TILT: return 0;
    case CALIB_BADPIXEL: return calib_proc_badpixel(p, r);
    case CALIB_WB: return calib_proc_wb(p, r);
    case CALIB_BLC: return calib_proc_blc(p, r);
    case CALIB_VIGNETTE: return calib_proc_vignette(p, r);
    default: printk("[CAL]Unknown cal_id"); return -1;
  }
}

void calib_format_result(UB cmd, calib_result_t* r, char* text, std::size_t size) {
  // Four values are also what the buffer below is sized for: a value takes at most 11 characters
  // plus 4 spaces, so 4 x 15 = 60 and a terminator fit in 64 bytes.
  if (r->b[2] > 4) r->b[2] = 4;
  const int n = r->b[2];
  if (cmd == CALIB_CMD_STATUS) {
    std::snprintf(text, size, "[STATUS]%s: 0x%x", calib_site_name(static_cast<int>(calib_result_value(r, 0))),
                  static_cast<unsigned>(calib_result_value(r, 1)));
  } else if (cmd == CALIB_CMD_RESET) {
    std::snprintf(text, size, "[RESET]%s", calib_site_name(static_cast<int>(calib_result_value(r, 0))));
  } else {
    char values[64] = {};
    std::size_t at = 0;
    for (int i = 0; i < n && at < sizeof values; ++i)
      at += static_cast<std::size_t>(std::snprintf(values + at, sizeof values - at, r->b[1] == 0 ? "  %d  " : " %d ",
                                                   static_cast<int>(calib_result_value(r, i))));
    // A code outside the table is shown as error 1, "Normal error".
    const UB e = r->b[1] < 21 ? r->b[1] : 1;
    if (r->b[1] == 0) std::snprintf(text, size, "%s%s calibration: %s", "OK:", line_name(cmd), values);
    else std::snprintf(text, size, "%s%s calibration: %s %s", "NG:", line_name(cmd), kErrors[e], values);
  }
  // Marks that an outcome has been written; the reset handler sets it too, and calib_mgr_reset
  // clears it.
  calib_result_shown = 1;
}

INT calib_run(UB cmd, const UH* p, calib_result_t* r) {
  char text[200] = {};
  // The camera's start does not load the store yet: the first run does.
  if (!calib_store_ready()) app_calib_startup();
  if (calib_sys_command(cmd, p, r) == 0) {
    calib_format_result(cmd, r, text, sizeof text);
    calib_osd_text(0, text);
    return 0;
  }
  const INT res = calib_run_site(cmd, p, r);
  const char* name = cmd <= 12 ? calib_site_name(cmd) : name_of(cmd);
  // These two also skip calib_format_result, so calib_result_shown is left unchanged.
  if (res == 0 && (cmd == CALIB_FF || cmd == CALIB_TILT)) {
    // No data of their own: nothing to save or record.
    calib_save_id(cmd);
  } else if (res == 0) {
    if (calib_save_id(cmd) != 0) {
      // Nothing recorded for data that did not reach the store.
      calib_osd_text(-1, "NG: the calibration data could not be saved");
      log_ng(cmd);
      printk("Calibration site %s is finished", name);
      return -1;
    }
    // The parameters are stored beside the status as 16-bit fields, so p must point to
    // CALIB_PARAMS entries and the slot must hold twice that many bytes.
    UB slot[CALIB_PARAM_SLOT];
    for (int i = 0; i < CALIB_PARAMS; ++i) put16(slot + 2 * i, p[i]);
    calib_set_site_result(cmd, r->b[0], slot);
    calib_save_status();
    calib_format_result(cmd, r, text, sizeof text);
    calib_osd_text(0, text);
  } else {
    calib_format_result(cmd, r, text, sizeof text);
    // Only 0 and -1 are drawn by calib_osd_text. Another code, such as an unlisted answer passed
    // on by proc_mshutter, goes to the log alone.
    calib_osd_text(res == -1 ? -1 : res, text);
    log_ng(cmd);
  }
  printk("Calibration site %s is finished", name);
  return res;
}

// ------------------------------------------------------------ screen

INT calib_osd_text(INT mode, const char* text) {
  if (text == nullptr) return -1;
  if (mode == 0) show_text(text, 0xed0c, 0xed0c, true);
  else if (mode == -1) show_text(text, 0xed0c, 0xed09, true);
  printk("%s", text);
  return 0;
}
INT calib_osd_ok(const char* text) {
  if (text != nullptr) show_text(text, 0xed0c, 0xed0c, true);
  return 0;
}
INT calib_osd_ng(const char* text) {
  if (text != nullptr) show_text(text, 0xed0c, 0xed09, true);
  return 0;
}
INT calib_osd_processing(void) {
  show_text("Processing......", 0xff, 0x0b, false);
  return 0;
}

INT calib_timer_handler(INT event) {
  // Other events, such as a removal notice, must not move the countdown.
  if (event != APP_TIMER_TICK) return 0;
  --m.run_countdown;
  if (m.run_countdown == 3) {
    for (UW o : {394u, 397u, 398u}) AMP_gobj_hide(o);
    calib_osd_processing();
  } else if (m.run_countdown == 2) {
    if (factory_view().index != 6) {
      AMP_gobj_show(398);
      AMP_gobj_show(394);
    } else {
      AMP_gobj_show(395);
    }
  } else if (m.run_countdown == 1) {
    AMP_gobj_hide(395);
    AMP_gobj_show(396);
  }
  if (m.run_countdown > 0) {
    printk("calib_timer_handler:%d", m.run_countdown);
    return 0;
  }
  printk("Calibration is beginning......");
  AMP_gobj_hide(396);
  // Cleared first because a system command or site can fail without filling in the result, and the
  // previous run's values would then be shown.
  m.result = calib_result_t{};
  calib_run(m.cmd, m.params.data(), &m.result);
  // Reloaded before the handler leaves the timer, so the next start counts from 4 again. The reset
  // handler does the same on both of its exits.
  m.run_countdown = kRunStart;
  app_timer_remove(1, calib_timer_handler);
  return 0;
}

INT calib_reset_timer_handler(INT event) {
  if (event != APP_TIMER_TICK) return 0;
  --m.reset_countdown;
  if (m.reset_countdown == 4) {
    AMP_gobj_show(394);
    AMP_gobj_show(395);
  } else if (m.reset_countdown == 2) {
    AMP_gobj_hide(395);
    AMP_gobj_show(396);
  }
  if (m.reset_countdown > 0) return 0;
  AMP_gobj_hide(396);
  struct Row {
    int site;
    const char* text;
  };
  // The row is chosen by factory_reset_id and gives the site to reset: id 1 is site 8. The -1
  // marks the row that covers two sites.
  static constexpr Row kRows[6] = {{7, "Bad pixel reset is ok!"},  {8, "WB reset is ok!"},
                                   {-1, "Lens shading reset is ok!"}, {11, "Fix focus reset is ok!"},
                                   {1, "Auto focus reset is ok!"}, {0, "All reset is ok!"}};
  const UW id = factory_reset_id();
  if (id >= 6) {
    printk("[CAL]unknown reset id %d", static_cast<int>(id));
    m.reset_countdown = kResetStart;
    app_timer_remove(1, calib_reset_timer_handler);
    return 0;
  }
  const Row& row = kRows[id];
  if (!calib_store_ready()) app_calib_startup();
  if (row.site < 0) {
    // Lens shading is both the sensor's shading list and the vignette tables.
    for (int s : {CALIB_LSC, CALIB_VIGNETTE}) calib_reset_site(s);
    calib_save_id(CALIB_LSC);
  } else if (calib_reset_site(row.site) == 0) {
    calib_save_id(row.site);
  }
  calib_save_status();
  show_text(row.text, 0xed0c, 0xed0c, true);
  printk("%s", row.text);
  calib_result_shown = 1;
  m.reset_countdown = kResetStart;
  app_timer_remove(1, calib_reset_timer_handler);
  return 0;
}

// Both calib_run and the reset handler call this when the store isn't ready, so neither relies on
// the other having run first.
INT app_calib_startup(void) {
  calib_store_start();
  return calib_startup(nullptr);
}
