// The clip-information file of an AVCHD clip ("HDMV" "0100"): header,
// ClipInfo, the recorder's private block, SequenceInfo, ProgramInfo, the CPI
// section with the clip's entry points, an empty ClipMark and the maker's
// ExtensionData. Big-endian throughout, built in the instance's staging area.
#include <algorithm>
#include <cstring>

#include "mw/dmf.h"
#include "mw/amp_dmf.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "../fmt_out.h"
#include "../fmt_src.h"
#include "ts_priv.h"

using namespace ts;

namespace {

// Writes a clip's information file in one forward pass, and can later add the name of a following
// clip to such a file. avchd_clpi_write computes the section addresses from sizes before any byte
// goes out, so each put_ function must emit exactly the bytes counted for it. Put appends through
// a reference to stage_pos, which mput_write_idx resets when it flushes the stage; the entry
// points bypass the stage and come from the side file. avchd_rewrite_clpi relies on this layout
// through fixed offsets such as 0xdc and 0xfc, so both must change together.
constexpr std::uint32_t kHeader = 40, kClipInfo = 180, kPrivate = 32, kSequence = 26, kCpiHead = 24, kExt = 94;

// Big-endian writer over the staging area.
struct Put {
  std::uint8_t* p;
  std::uint32_t& n;
  void u8(std::uint32_t v) { p[n++] = static_cast<std::uint8_t>(v); }
  void u16(std::uint32_t v) { p[n] = static_cast<std::uint8_t>(v >> 8), p[n + 1] = static_cast<std::uint8_t>(v), n += 2; }
  void u32(std::uint32_t v) { fmtout::be32(p + n, v), n += 4; }
  void str(const char* s, std::uint32_t len) { std::memcpy(p + n, s, len), n += len; }
  void zeros(std::uint32_t len) { std::memset(p + n, 0, len), n += len; }
};

std::uint32_t program_streams(const fmt_movie_t* m) { return m->audio_fmt != 0 ? 2 : 1; }
// Section head with its length field, plus 24 bytes per stream: 38 for pictures alone, 62 with
// sound. The CPI address depends on it.
std::uint32_t program_bytes(const fmt_movie_t* m) { return 14 + 24 * program_streams(m); }

void put_clipinfo(Put& o, const fmt_movie_t* m) {
  // Counts the bytes after this field, 180 - 4; the rewrite accepts a file without the
  // following-clip part only with this value.
  o.u32(0xb0);
  o.u16(0);
  o.u8(1);  // clip_stream_type
  o.u8(1);  // application_type
  o.u32(0);
  o.u32(m->mux_rate / 8);
  o.u32(m->src_packets);
  o.zeros(128);
  o.u16(30);
  o.u8(0x80);
  o.str("HDMV", 4);
  o.zeros(25);
}

// These 32 bytes sit between the end of ClipInfo at 0xdc and SequenceInfo at 0xfc, so neither
// section's length covers them.
void put_private(Put& o, const fmt_movie_t* m, const Temp* t) {
  o.u8(m->M), o.u8(m->N), o.u8(m->gop_type);
  o.u32(m->idr_interval);
  o.u32(m->cfg_u32[0]), o.u32(m->cfg_u32[1]);
  o.u32(t->first_size);
  o.u32(m->vcfno), o.u32(m->acfno);
  o.u32(m->reserved_w);
  o.u8(m->config_byte);
}

void put_sequence(Put& o, std::uint32_t start, std::uint32_t end, std::uint32_t n, std::uint32_t spn) {
  // One entry gives 22, or 26 with the length field, which is kSequence; a larger n would need
  // that constant changed too.
  o.u32(8 + 14 * n);
  o.u16(1);
  o.u32(spn);
  o.u8(n), o.u8(0);
  for (std::uint32_t i = 0; i < n; ++i) {
    o.u16(TS_PID_PCR);
    o.u32(spn);
    o.u32(start);
    o.u32(end);
  }
  printk("startpts %d endpts  %d", static_cast<int>(start), static_cast<int>(end));
}

void put_program(Put& o, const fmt_movie_t* m) {
  const std::uint32_t n = program_streams(m);
  o.u32(10 + 24 * n);
  o.u16(1);
  o.u32(0);
  o.u16(TS_PID_PMT);
  o.u8(n), o.u8(0);
  o.u16(TS_PID_VIDEO), o.u8(0x15);
  o.u8(0x1b);
  o.u8(static_cast<std::uint32_t>(avchd_video_format_code(m)) << 4 | avchd_frame_rate_code(m));
  o.u8((m->ar_x == 16 ? 3u : 2u) << 4 | (m->caption ? 1u : 0u) << 1);
  o.zeros(18);
  if (n < 2) return;
  o.u16(TS_PID_AUDIO), o.u8(0x15);
  o.u8(m->audio_fmt == TS_AUDIO_AC3 ? 0x81 : m->audio_fmt == TS_AUDIO_LPCM ? 0x80 : 0x0f);
  const std::uint32_t pres = m->channels == 1 ? 1 : m->channels == 2 ? 3 : 6;
  const std::uint32_t freq = m->sample_rate == 48000 ? 1 : m->sample_rate == 96000 ? 4 : 5;
  // Stereo at 48000 Hz gives 3 << 4 | 1 = 0x31.
  o.u8(pres << 4 | freq);
  o.str("eng", 3);
  o.zeros(16);
}

int write_idx(fmt_movie_t* m, const void* p, std::uint32_t n) {
  const int r = m->p_idx.ops->write(m->p_idx.handle, n, p);
  // A short write counts as a failure, because the addresses already in the header assume every
  // byte arrives.
  return r < 0 || static_cast<std::uint32_t>(r) != n ? -1 : 0;
}

// `bytes` of entries from the side file at `at`, copied through the
// transfer buffer.
int copy_entries(fmt_movie_t* m, Temp* t, std::uint32_t at, std::uint32_t bytes) {
  while (bytes > 0) {
    const std::uint32_t n = std::min(bytes, kClpiChunk);
    if (m->idx_ops->read(m->idx_handle, at, n, t->ep_blk) < 0 || write_idx(m, t->ep_blk, n) < 0) return -1;
    at += n;
    bytes -= n;
  }
  return 0;
}

int put_cpi(fmt_movie_t* m, Temp* t, Put& o) {
  const std::uint32_t c = t->ep_coarse, f = t->ep_fine;
  o.u32(20 + 8 * c + 4 * f);
  o.u16(1), o.u16(1);
  o.u16(TS_PID_VIDEO);
  // The next 48 bits hold 10 zero bits, a 4-bit type of 1, the 16-bit coarse count and the 18-bit
  // fine count, so both counts straddle 16-bit words.
  o.u16(1u << 2 | (c >> 14 & 3));
  o.u16((c & 0x3fff) << 2 | (f >> 16 & 3));
  o.u16(f & 0xffff);
  // Counted from the EP map's start, 6 bytes into the section, 14 lands on the following field.
  // That field's value is relative to itself and skips its own 4 bytes and the coarse entries: 12
  // when c is 1.
  o.u32(14);
  o.u32(8 * c + 4);
  // The staged bytes must go out before the entries, which are written directly. This also empties
  // the stage, so put_ext later starts at its beginning.
  int r = mput_write_idx(m, t);
  if (r < 0) return r;
  printk(" coarse number pcfno= %d", static_cast<int>(c));
  if (copy_entries(m, t, kSideHead, 8 * c) < 0) return -1;
  printk(" fine number kcfno= %d", static_cast<int>(f));
  return copy_entries(m, t, t->fine_at, 4 * f);
}

void put_ext(Put& o, const fmt_movie_t* m) {
  std::uint16_t maker_id = 0, maker_code = 0;
  // Without an answer from the database the maker fields stay 0.
  if (AMP_dmf_get_maker_id(2, reinterpret_cast<VP_INT>(&maker_id)) < 0) maker_id = 0;
  if (AMP_dmf_get_maker_code(2, reinterpret_cast<VP_INT>(&maker_code)) < 0) maker_code = 0;
  o.u32(90), o.u32(24), o.u32(1);
  o.u16(0x1000), o.u16(0x0100);
  // The maker's data starts 24 bytes into the section and runs for 70, which together make the 90
  // counted bytes plus the length field.
  o.u32(24), o.u32(70);
  o.str("CLEX", 4);
  o.u32(0), o.u32(48);
  o.zeros(28);
  o.u32(4);
  o.u16(maker_id), o.u16(maker_code);
  o.u32(18);
  o.u8(0), o.u8(1), o.u8(1), o.u8(0);
  o.u16(TS_PID_VIDEO);
  o.u8(11), o.u8(0x1b);
  std::uint32_t size = 0;
  switch (m->width) {
    case 1920: size = 1; break;
    case 1440: size = 2; break;
    case 1280: size = 3; break;
    case 720: size = 4; break;
    // An unlisted width is only reported: the size code stays 0 and the file is still written.
    default: printk("out of define width. Pls tell me"); break;
  }
  o.u8(size), o.u8(77), o.u8(0), o.u8(m->height < 720 ? 30 : 40);
  o.u32(0), o.u16(0);
}

}  // namespace

int ts::mput_write_idx(fmt_movie_t* m, Temp* t) {
  const std::uint32_t n = t->stage_pos;
  // Reset before the write, so the stage is empty even when the write fails.
  t->stage_pos = 0;
  return n == 0 ? 0 : write_idx(m, t->stage, n);
}

void ts::avchd_clpi_write(Temp* t, fmt_movie_t* m) {
  if (m->p_idx.ops == nullptr || m->p_idx.handle == nullptr || m->cor_name[0] == 0) {
    printk("avchdmux: no clip information stream for %s (stream %d, name %d)", fmtsrc::NarrowName(m).text,
           m->p_idx.handle != nullptr ? 1 : 0, m->cor_name[0] != 0 ? 1 : 0);
    m->err = 2;
    return;
  }
  if (m->p_idx.ops->open(m->p_idx.handle, m->cor_name, u"w") < 0) {
    printk("avchdmux: clip information of %s cannot be opened", fmtsrc::NarrowName(m).text);
    m->err = 2;
    return;
  }
  // Ticks of 90 kHz per frame: scale 6006 and rate 180000 give 3003. A zero rate keeps the old
  // value instead of dividing by it.
  m->vdelta = m->rate ? m->scale * 1.0 * 90000.0 / m->rate : m->vdelta;
  const std::uint32_t c = t->ep_coarse, f = t->ep_fine;
  const std::uint32_t seq = kHeader + kClipInfo + kPrivate;
  const std::uint32_t prog = seq + kSequence;
  const std::uint32_t cpi = prog + program_bytes(m);
  // With sound, one coarse and four fine entries, cpi is 340 and mark is 340 + 24 + 8 + 16 = 388.
  const std::uint32_t mark = cpi + kCpiHead + 8 * c + 4 * f;
  const std::uint32_t ext = mark + 4;
  t->stage_pos = 0;
  Put o{t->stage, t->stage_pos};
  o.str("HDMV", 4), o.str("0100", 4);
  o.u32(seq), o.u32(prog), o.u32(cpi), o.u32(mark), o.u32(ext);
  o.zeros(12);
  put_clipinfo(o, m);
  put_private(o, m, t);
  put_sequence(o, m->intime, m->outtime, 1, 0);
  put_program(o, m);
  int failed = put_cpi(m, t, o) < 0;
  static constexpr std::uint8_t kNoMarks[4] = {0, 0, 0, 0};
  if (!failed) failed = write_idx(m, kNoMarks, 4) < 0;
  if (!failed) {
    put_ext(o, m);
    failed = mput_write_idx(m, t) < 0;
  }
  t->stage_pos = 0;
  // Runs after a failed write too, and a failing close also marks the file as not written.
  if (m->p_idx.ops->close(m->p_idx.handle) < 0) failed = 1;
  if (failed) {
    printk("avchdmux: clip information of %s not written", fmtsrc::NarrowName(m).text);
    m->err = 2;
  }
}

namespace {

// An open file of the rewrite, closed on every path.
struct File {
  ff_file_t* f = nullptr;
  File(const char16_t* name, const char16_t* mode) : f(ff_fopen(name, mode)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f) ff_fclose(f);
  }
  bool put(const void* p, std::uint32_t n) { return f && ff_fwrite(p, 1, n, f) == n; }
  bool get(void* p, std::uint32_t n) { return f && ff_fread(p, 1, n, f) == n; }
  bool close() {
    // Clearing f keeps the destructor from closing twice; callers use this result to learn whether
    // the close succeeded.
    const bool ok = f && ff_fclose(f) == 0;
    f = nullptr;
    return ok;
  }
};

// The following-clip part: one ATC delta, the clip's name, "M2TS".
void following_name(std::uint32_t clip, std::uint8_t* out) {
  // Fills five digits from the right without a terminator: 12 becomes 00012.
  for (int i = 4; i >= 0; --i, clip /= 10) out[i] = static_cast<std::uint8_t>('0' + clip % 10);
}

}  // namespace

int avchd_rewrite_clpi(const char16_t* name, std::uint32_t clip) {
  char16_t tmp[64];
  if (name == nullptr || clip > 99999 || mw_wcslen(name) >= 64) return -1;
  mw_wcsncpy(tmp, name, 64);
  tmp[63] = 0;
  int dot = -1;
  // Starting at 1 guarantees a character before the dot for the temporary name to replace:
  // 00001.CPI becomes 0000A.CPI.
  for (int i = 1; tmp[i] != 0; ++i)
    if (tmp[i] == u'.') {
      dot = i;
      break;
    }
  if (dot < 0) {
    printk("avchd_rewrite_clpi: no extension");
    return -1;
  }
  tmp[dot - 1] = u'A';
  ff_stat_t st{};
  // The file must reach 0xdc, where the new part goes in; the upper limit keeps sizes and shifted
  // addresses within 32 bits.
  if (ff_stat(name, &st) < 0 || st.size < 0xdc || st.size > 0x7fffffffu) {
    printk("avchd_rewrite_clpi: no clip information to rewrite");
    return -1;
  }
  std::uint8_t head[0x34];
  std::uint32_t addr[5];
  {
    // The inner scope closes this handle before the file is opened again for patching or copying.
    File in(name, u"r");
    if (!in.get(head, sizeof head)) return -1;
  }
  for (int i = 0; i < 5; ++i) addr[i] = fmtout::rbe32(head + 8 + 4 * i);
  const std::uint32_t clip_len = fmtout::rbe32(head + 40);
  if (std::memcmp(head, "HDMV0100", 8) != 0) {
    printk("avchd_rewrite_clpi: not a clip information file");
    return -1;
  }
  std::uint8_t part[16] = {0, 1, 0, 0, 0, 0};
  following_name(clip, part + 6);
  std::memcpy(part + 11, "M2TS", 4);
  if (addr[0] == 0x10c && clip_len == 0xc0) {
    // The part is there: its name is patched in place.
    File io(name, u"r+");
    // This is 0xe2, the name's place 6 bytes into the part at 0xdc.
    if (io.f == nullptr || ff_fseek(io.f, 0x10c - 0x20 - 10, 0) < 0 || !io.put(part + 6, 5)) return -1;
    return io.close() ? 0 : -1;
  }
  if (addr[0] != 0xfc || clip_len != 0xb0) {
    printk("avchd_rewrite_clpi: unknown clip information layout");
    return -1;
  }
  for (int i = 1; i < 5; ++i)
    if (addr[i] < 0xfc || addr[i] > st.size) return -1;
  // A lambda, so that both files are closed on every return before the temporary file is removed
  // or renamed.
  auto copy = [&] {
    File in(name, u"r"), out(tmp, u"w");
    if (in.f == nullptr || out.f == nullptr) return false;
    std::uint8_t h[0x34] = {'H', 'D', 'M', 'V', '0', '1', '0', '0'};
    fmtout::be32(h + 8, 0x10c);
    // Everything from 0xdc on moves by the 16 inserted bytes, so each address grows by 16.
    for (int i = 1; i < 5; ++i) fmtout::be32(h + 8 + 4 * i, addr[i] + 16);
    fmtout::be32(h + 40, 0xc0);
    fmtout::be32(h + 44, 0x101);
    fmtout::be32(h + 48, 1);
    if (!out.put(h, sizeof h) || ff_fseek(in.f, 0x34, 0) < 0) return false;
    std::uint8_t buf[256];
    auto pass = [&](std::uint32_t n) {
      while (n > 0) {
        const std::uint32_t k = std::min<std::uint32_t>(n, sizeof buf);
        if (!in.get(buf, k) || !out.put(buf, k)) return false;
        n -= k;
      }
      return true;
    };
    // Copies the remaining 168 bytes of ClipInfo, inserts the part, then copies the rest
    // unchanged.
    if (!pass(0xdc - 0x34) || !out.put(part, sizeof part) || !pass(static_cast<std::uint32_t>(st.size) - 0xdc))
      return false;
    return in.close() && out.close();
  };
  if (!copy()) {
    printk("avchd_rewrite_clpi: the copy failed; the clip information is kept");
    ff_remove(tmp);
    return -1;
  }
  // The original is removed only once the copy is complete and closed.
  if (ff_remove(name) != 0 || ff_rename(tmp, name) != 0) {
    printk("avchd_rewrite_clpi: the copy cannot replace the clip information");
    return -1;
  }
  return 0;
}
