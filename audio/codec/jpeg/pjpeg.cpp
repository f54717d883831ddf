// PJPEG: Huffman re-coding of a baseline three-component JPEG to the
// standard tables, in place, through an output ring in the work area.
#include "codec/pjpeg.h"

#include <cstring>

#include "../common/jpeg_std_huffman.h"

namespace {

// Re-codes the entropy-coded data of a JPEG: each Huffman symbol is decoded with the picture's own
// tables and written with the standard ones, while the magnitude bits behind it are copied
// unchanged. pjpeg_convert checks the segments, lays out symbol tables and ring in the work area,
// puts the new headers in the ring and then runs the scan MCU by MCU. Output waits in the ring
// until the reader has moved far enough ahead for move_out to write it over input already
// consumed. The state is static, so conversions cannot overlap, and the standard encoder tables
// must have been built before the first one.
constexpr std::uint32_t kSymbolTableBytes = 0x10000u;
// Huffman codes here are at most 16 bits long, so 48 cannot be a real length and marks a symbol
// without a standard code.
constexpr std::uint8_t kAbsentLength = 48;

// One decoding table: counts, code ranges per length, symbol table.
struct pjpeg_huff_t {
  std::uint16_t count[17];
  std::uint16_t smallest[17];   // 0xFFFF when the length has no codes
  std::uint16_t largest[17];    // 0 when the length has no codes
  // One row of 256 per length, so a symbol is found from its length and its distance from the
  // smallest code of that length.
  std::uint8_t* symbols;        // [length * 256 + index]
  // Where decode_symbol starts its search: the length of the code that begins a word of that many
  // ones followed by zeros.
  std::uint8_t first_len[17];   // per count of leading one-bits; 17 none
  // Lets pjpeg_convert refuse a scan that selects a table no DHT segment supplied.
  bool defined;
};

struct pjpeg_state_t {
  std::uint8_t* ring_base;
  // Runs freely and is masked only on access, so ring_wp - ring_rp is the number of bytes held,
  // also after the counters wrap.
  std::uint32_t ring_wp;        // bytes ever written (write offset = wp & mask)
  std::uint32_t ring_size;
  std::uint32_t ring_mask;
  std::uint32_t ring_rp;        // bytes ever moved to the destination
  std::uint32_t bit_count;      // pending bits in acc
  std::uint32_t acc;            // right-aligned pending bits
  std::uint8_t* input;
  std::uint32_t rst_counter;
  pjpeg_huff_t dc[2], ac[2];
  bool failed;
};

struct pjpeg_scan_t {
  std::uint8_t dc_table[3], ac_table[3];
  std::uint32_t sos_len;
  std::uint32_t h, v;
  std::uint32_t first_byte;     // first entropy-coded byte
  std::uint32_t mcu_cols, mcu_rows;
  std::uint64_t window;         // input bits, most significant first
  std::uint32_t window_bits;    // valid bits in the window
  // Compared with used_bits to tell whether decoding ran into the filler that fill_window supplies
  // past the data.
  std::uint64_t real_bits;      // bits taken from the data (not from a marker)
  std::uint64_t used_bits;      // bits consumed
  // Runs ahead of the decoder by the bytes already loaded into the window.
  std::uint32_t read_pos;       // next input byte
  std::uint32_t limit;
  std::uint8_t* input;
  std::uint32_t dest;           // destination offset from input
  std::uint32_t chunk;
  const pjpeg::exif_frame_info_t* info;
  const pjpeg::exif_segment_table_t* seg;
};

struct pjpeg_enc_table_t {
  std::uint32_t code[256];
  std::uint8_t length[256];
};

// Standard tables of T.81 Annex K (K.3 to K.6): counts per length, symbols.
const std::uint8_t kStdDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const std::uint8_t kStdDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Same order as g_enc: DC luma, DC chroma, AC luma, AC chroma. pjpeg_write_std_dht relies on it
// too.
const std::uint8_t* const kStdBits[4] = {kStdDcLumaBits, kStdDcChromaBits, jpeg_std_ac_luma_bits,
                                         jpeg_std_ac_chroma_bits};
const std::uint8_t kStdDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::uint8_t* const kStdSymbols[4] = {kStdDcSymbols, kStdDcSymbols, jpeg_std_ac_luma_vals,
                                            jpeg_std_ac_chroma_vals};

pjpeg_state_t g_st;
pjpeg_scan_t g_scan;
pjpeg_enc_table_t g_enc[4];   // DC luma, DC chroma, AC luma, AC chroma
bool g_enc_built = false;

std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }

// A segment lies wholly inside the picture: its length field at pos - 2.
bool segment_fits(std::uint32_t pos, std::uint32_t len, std::uint32_t limit) {
  // The marker and the length field take the four bytes before pos, so a smaller pos would make
  // the callers read ahead of the picture.
  if (pos < 4 || len < 2 || len > 0xFFFFu) return false;
  // The length counts its own two bytes, so the segment ends at pos - 2 + len: position 600 with
  // length 12 ends at 610. The sum is 64-bit so that it cannot wrap.
  if (static_cast<std::uint64_t>(pos) - 2u + len > limit) return false;
  return true;
}

// ---- output ring and bit writer ----

void ring_put(std::uint8_t b) {
  // A failure sticks: later bytes are dropped, so callers may write a whole run and test the flag
  // once afterwards.
  if (g_st.failed) return;
  if (g_st.ring_wp - g_st.ring_rp >= g_st.ring_size - 1u) {   // write pointer would meet the read pointer
    g_st.failed = true;
    return;
  }
  g_st.ring_base[g_st.ring_wp & g_st.ring_mask] = b;
  ++g_st.ring_wp;
}

void ring_put_bytes(const std::uint8_t* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) ring_put(p[i]);
}

// Appends the low n bits, most significant first. Fewer than 8 bits stay pending between calls and
// n is at most 16 here, so acc never holds more than 23.
void put_bits(std::uint32_t value, std::uint32_t n) {
  if (n == 0) return;
  g_st.acc = (g_st.acc << n) | (value & ((1u << n) - 1u));
  g_st.bit_count += n;
  while (g_st.bit_count >= 8) {
    const std::uint8_t b = static_cast<std::uint8_t>(g_st.acc >> (g_st.bit_count - 8));
    g_st.bit_count -= 8;
    ring_put(b);
    // An 0xFF inside entropy-coded data needs a zero byte after it, or a decoder would take it for
    // a marker.
    if (b == 0xFF) ring_put(0x00);
  }
  g_st.acc &= (1u << g_st.bit_count) - 1u;
}

void pjpeg_flush_bits() {
  // Seven ones complete a started byte, and what is left over is dropped. Pending 101 becomes
  // 10111111 with two ones discarded; with nothing pending no byte is written.
  put_bits(0x7Fu, 7);
  g_st.acc = 0;
  g_st.bit_count = 0;
}

// ---- input reader ----

// The next byte, unstuffed; at a marker (or the end of the picture) a 0xFF
// that consumes nothing and carries no data.
void fill_window() {
  pjpeg_scan_t& s = g_scan;
  // Stops once another byte would not fit, which leaves at least 57 valid bits.
  while (s.window_bits <= 56) {
    std::uint8_t b = 0xFF;
    bool real = false;
    if (s.read_pos < s.limit) {
      b = s.input[s.read_pos];
      if (b != 0xFF) {
        ++s.read_pos;
        real = true;
      } else if (s.read_pos + 1 < s.limit && s.input[s.read_pos + 1] == 0x00) {
        s.read_pos += 2;
        real = true;
      }
    }
    s.window |= static_cast<std::uint64_t>(b) << (56 - s.window_bits);
    s.window_bits += 8;
    if (real) s.real_bits += 8;
  }
}

// Starts afresh at read_pos, which must be set first. Both bit counts restart, so padding ahead of
// a restart marker is not carried into the next interval.
void reload_window() {
  g_scan.window = 0;
  g_scan.window_bits = 0;
  g_scan.real_bits = 0;
  g_scan.used_bits = 0;
  fill_window();
}

// Needs 16 valid bits; skip_bits refills below 32, so they are present even when the data has
// ended.
std::uint32_t peek16() { return static_cast<std::uint32_t>(g_scan.window >> 48); }

void skip_bits(std::uint32_t n) {
  g_scan.window <<= n;
  g_scan.window_bits -= n;
  g_scan.used_bits += n;
  if (g_scan.window_bits < 32) fill_window();
}

std::uint32_t get_bits(std::uint32_t n) {
  // A shift by 64 would be undefined, and size 0 is common: a zero DC difference or a run of 16
  // zeros.
  if (n == 0) return 0;
  const std::uint32_t v = static_cast<std::uint32_t>(g_scan.window >> (64 - n));
  skip_bits(n);
  return v;
}

// ---- decoding tables ----

bool build_decoder(pjpeg_huff_t* t, const std::uint8_t* counts, const std::uint8_t* symbols) {
  // Assigns canonical codes: consecutive within a length, then doubled for the next. Counts 0, 1,
  // 5, 1 give length 2 the code 0, length 3 the codes 2 to 6 and length 4 the code 14.
  std::uint32_t code = 0, k = 0;
  t->count[0] = 0, t->smallest[0] = 0xFFFF, t->largest[0] = 0;
  for (std::uint32_t len = 1; len <= 16; ++len) {
    const std::uint32_t n = counts[len - 1];
    t->count[len] = static_cast<std::uint16_t>(n);
    if (n == 0) {
      t->smallest[len] = 0xFFFF, t->largest[len] = 0;
    } else {
      if (code + n > (1u << len)) return false;   // more codes than the length holds
      t->smallest[len] = static_cast<std::uint16_t>(code);
      t->largest[len] = static_cast<std::uint16_t>(code + n - 1);
      std::memcpy(t->symbols + len * 256u, symbols + k, n);
      k += n;
    }
    code = (code + n) << 1;
  }
  // Canonical codes do not get shorter as their value grows, so the code of the smallest word with
  // l leading ones gives a lower bound for all words with l ones. With the counts 0, 1, 5, 1 the
  // entries for 0 to 3 ones are 2, 3, 3 and 4.
  for (std::uint32_t l = 0; l <= 16; ++l) {
    t->first_len[l] = 17;
    for (std::uint32_t m = l + 1; m <= 16; ++m) {
      if (t->count[m] == 0) continue;
      const std::uint32_t probe = ((1u << l) - 1u) << (m - l);
      if (probe >= t->smallest[m] && probe <= t->largest[m]) {
        t->first_len[l] = static_cast<std::uint8_t>(m);
        break;
      }
    }
  }
  t->defined = true;
  return true;
}

// A symbol with the picture's table, -1 on a code it lacks.
int decode_symbol(const pjpeg_huff_t* t) {
  // Counts the leading ones of the next 16 bits to pick a starting length, then lengthens the
  // prefix until it is no larger than the largest code of its length.
  const std::uint32_t w = peek16();
  std::uint32_t ones = 0;
  while (ones < 16 && (w & (0x8000u >> ones)) != 0) ++ones;
  std::uint32_t m = t->first_len[ones];
  // A code made of ones alone is not covered by first_len, so the search falls back to length 1.
  // With four codes of length 2, the word 11... has entry 17 and is still found as code 3.
  if (m > 16) m = 1;
  while (m <= 16 && (t->count[m] == 0 || t->largest[m] < (w >> (16 - m)))) ++m;
  if (m > 16) return -1;
  const std::uint32_t code = w >> (16 - m);
  // Keeps the unsigned index below from wrapping.
  if (code < t->smallest[m]) return -1;
  skip_bits(m);
  return t->symbols[m * 256u + (code - t->smallest[m])];
}

// ---- steps ----

bool pjpeg_read_sos(const std::uint8_t* in, const pjpeg::exif_segment_table_t* seg, std::uint32_t limit) {
  if (!segment_fits(seg->sos_pos, seg->sos_len, limit)) return false;
  if (in[seg->sos_pos - 4] != 0xFF || in[seg->sos_pos - 3] != 0xDA) return false;
  if (be16(in + seg->sos_pos - 2) != seg->sos_len) return false;
  const std::uint8_t* p = in + seg->sos_pos;
  // Length 12 is 2 for the length itself, 1 for the component count, 2 for each of three
  // components and 3 for the spectral parameters.
  if (seg->sos_len != 12 || p[0] != 3) return false;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Interleaved data follows the scan's component order: Y, Cb, Cr.
    if (p[1 + 2 * i] != static_cast<std::uint8_t>(i + 1)) return false;
    const std::uint8_t dc = p[2 + 2 * i] >> 4, ac = p[2 + 2 * i] & 0x0F;
    // Baseline allows two tables per class, and g_st has room for two.
    if (dc > 1 || ac > 1) return false;
    g_scan.dc_table[i] = dc, g_scan.ac_table[i] = ac;
  }
  if (p[7] != 0 || p[8] != 63 || p[9] != 0) return false;   // sequential: Ss 0, Se 63, Ah Al 0
  g_scan.sos_len = seg->sos_len;
  // sos_pos already lies behind the two length bytes that sos_len counts, hence the - 2.
  g_scan.first_byte = seg->sos_pos + seg->sos_len - 2;
  return true;
}

bool pjpeg_read_dht_segments(const std::uint8_t* in, const pjpeg::exif_segment_table_t* seg,
                             std::uint32_t limit) {
  if (seg->dht_num > 4) return false;
  for (std::uint32_t s = 0; s < seg->dht_num; ++s) {
    if (!segment_fits(seg->dht_pos[s], seg->dht_len[s], limit)) return false;
    if (be16(in + seg->dht_pos[s] - 2) != seg->dht_len[s]) return false;
    const std::uint8_t* p = in + seg->dht_pos[s];
    std::uint32_t left = seg->dht_len[s] - 2;
    // One segment may hold several tables, each a class and id byte, 16 counts and the symbols. A
    // later table with the same class and id replaces the earlier one.
    while (left > 0) {
      if (left < 17) return false;
      const std::uint8_t tc = p[0] >> 4, th = p[0] & 0x0F;
      if (tc > 1 || th > 1) return false;
      std::uint32_t total = 0;
      for (std::uint32_t i = 0; i < 16; ++i) total += p[1 + i];
      if (total > 256 || total > left - 17) return false;   // table past its segment
      pjpeg_huff_t* t = tc != 0 ? &g_st.ac[th] : &g_st.dc[th];
      // The symbols are copied to the work area, so the tables survive when the output overwrites
      // the DHT segments.
      if (!build_decoder(t, p + 1, p + 17)) return false;
      p += 17 + total;
      left -= 17 + total;
    }
  }
  return true;
}

// Frame header checks: baseline, 8-bit, three components 1, 2, 3 with
// luma sampling 1..2 and chroma 1x1, agreeing with the frame information.
bool check_frame(const std::uint8_t* in, const pjpeg::exif_frame_info_t* info,
                 const pjpeg::exif_segment_table_t* seg, std::uint32_t limit) {
  // Length 17 is 2 for the length, 6 for precision, height, width and component count, and 3 for
  // each component.
  if (!segment_fits(seg->sof_pos, seg->sof_len, limit) || seg->sof_len != 17) return false;
  if (in[seg->sof_pos - 4] != 0xFF || in[seg->sof_pos - 3] != 0xC0) return false;
  if (be16(in + seg->sof_pos - 2) != seg->sof_len) return false;
  const std::uint8_t* p = in + seg->sof_pos;
  if (p[0] != 8 || p[5] != 3) return false;
  if (be16(p + 1) != info->height || be16(p + 3) != info->width || info->width == 0 || info->height == 0)
    return false;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint8_t* c = p + 6 + 3 * i;
    if (c[0] != static_cast<std::uint8_t>(i + 1) || c[2] > 3) return false;
    const std::uint32_t h = c[1] >> 4, v = c[1] & 0x0F;
    if (i == 0) {
      if (h != info->h_samp || v != info->v_samp || h < 1 || h > 2 || v < 1 || v > 2) return false;
    } else if (h != 1 || v != 1) {
      return false;
    }
  }
  return true;
}

// DQT segments: at most three, each whole 8-bit tables with ids 0..3.
// Returns the number of tables in the first segment, 0 when refused.
std::uint32_t check_dqt(const std::uint8_t* in, const pjpeg::exif_segment_table_t* seg, std::uint32_t limit) {
  if (seg->dqt_num < 1 || seg->dqt_num > 3) return 0;
  std::uint32_t first_tables = 0;
  for (std::uint32_t s = 0; s < seg->dqt_num; ++s) {
    if (!segment_fits(seg->dqt_pos[s], seg->dqt_len[s], limit)) return 0;
    if (in[seg->dqt_pos[s] - 4] != 0xFF || in[seg->dqt_pos[s] - 3] != 0xDB) return 0;
    if (be16(in + seg->dqt_pos[s] - 2) != seg->dqt_len[s]) return 0;
    const std::uint32_t body = seg->dqt_len[s] - 2;
    // Each 8-bit table is one precision and id byte plus 64 values, so the body must be a multiple
    // of 65.
    if (body == 0 || body % 65 != 0) return 0;
    for (std::uint32_t off = 0; off < body; off += 65) {
      const std::uint8_t pq = in[seg->dqt_pos[s] + off] >> 4, tq = in[seg->dqt_pos[s] + off] & 0x0F;
      if (pq != 0 || tq > 3) return 0;   // 16-bit tables are not baseline
    }
    if (s == 0) first_tables = body / 65;
  }
  return first_tables;
}

void pjpeg_write_std_dht() {
  static const std::uint8_t kClassId[4] = {0x00, 0x01, 0x10, 0x11};
  static const std::uint32_t kCount[4] = {12, 12, 162, 162};
  // Segment length 0x01A2 is 418: 2 for the length, 4 times 17 for ids and counts, and 12 + 12 +
  // 162 + 162 symbols.
  ring_put(0x01), ring_put(0xA2);
  for (std::uint32_t t = 0; t < 4; ++t) {
    ring_put(kClassId[t]);
    ring_put_bytes(kStdBits[t], 16);
    ring_put_bytes(kStdSymbols[t], kCount[t]);
  }
}

void pjpeg_write_headers(const std::uint8_t* in, const pjpeg::exif_segment_table_t* seg, bool duplicate_dqt,
                         bool restarts) {
  static const std::uint8_t kSoi[2] = {0xFF, 0xD8};
  // Luma selects tables 0 and both chroma components tables 1, whatever the input's scan header
  // chose. This must agree with the g_enc entries that luma and chroma use.
  static const std::uint8_t kSos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                        0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  ring_put_bytes(kSoi, 2);
  // Everything needed from the input's headers goes into the ring before the first move_out
  // overwrites them. Segments not written here, such as application data and comments, are
  // dropped.
  for (std::uint32_t s = 0; s < seg->dqt_num; ++s) ring_put_bytes(in + seg->dqt_pos[s] - 4, seg->dqt_len[s] + 2);
  // A lone quantisation table is written again under id 1. The source skips the id byte, and
  // length 0x43 is 2 + 1 + 64.
  if (duplicate_dqt) {
    static const std::uint8_t kDqt1[5] = {0xFF, 0xDB, 0x00, 0x43, 0x01};
    ring_put_bytes(kDqt1, 5);
    ring_put_bytes(in + seg->dqt_pos[0] + 1, 64);
  }
  ring_put(0xFF), ring_put(0xC0);
  ring_put_bytes(in + seg->sof_pos - 2, seg->sof_len);
  if (restarts) ring_put_bytes(in + seg->dri_pos - 4, seg->dri_len + 2);
  ring_put(0xFF), ring_put(0xC4);
  pjpeg_write_std_dht();
  ring_put_bytes(kSos, 14);
}

bool pjpeg_transcode_block(const pjpeg_huff_t* dc, const pjpeg_huff_t* ac, const pjpeg_enc_table_t* edc,
                           const pjpeg_enc_table_t* eac) {
  int sym = decode_symbol(dc);
  // DC symbols above 11 have no standard code, so the picture is refused, not altered.
  if (sym < 0 || edc->length[sym] == kAbsentLength) return false;
  put_bits(edc->code[sym], edc->length[sym]);
  // The DC symbol is the bit count of the difference that follows. Differences are copied, not
  // resolved, so no DC predictor is kept.
  put_bits(get_bits(static_cast<std::uint32_t>(sym)), static_cast<std::uint32_t>(sym));
  for (std::uint32_t k = 1; k < 64;) {
    sym = decode_symbol(ac);
    if (sym < 0 || eac->length[sym] == kAbsentLength) return false;
    put_bits(eac->code[sym], eac->length[sym]);
    if (sym == 0x00) break;
    const std::uint32_t run = static_cast<std::uint32_t>(sym) >> 4, size = static_cast<std::uint32_t>(sym) & 15;
    // k + run is the coefficient's own position: at k = 60 a run of 3 reaches 63 and passes, a run
    // of 4 is refused. The 16-zero symbol 0xF0 at k = 48 also passes and ends the block.
    if (k + run > 63) return false;   // a coefficient past the block
    put_bits(get_bits(size), size);
    k += run + 1;
  }
  return !g_st.failed;
}

bool luma(std::uint32_t n) {
  const pjpeg_huff_t* dc = &g_st.dc[g_scan.dc_table[0]];
  const pjpeg_huff_t* ac = &g_st.ac[g_scan.ac_table[0]];
  for (std::uint32_t i = 0; i < n; ++i)
    if (!pjpeg_transcode_block(dc, ac, &g_enc[0], &g_enc[2])) return false;
  return true;
}

bool chroma() {
  for (std::uint32_t c = 1; c < 3; ++c)
    if (!pjpeg_transcode_block(&g_st.dc[g_scan.dc_table[c]], &g_st.ac[g_scan.ac_table[c]], &g_enc[1], &g_enc[3]))
      return false;
  return true;
}

bool pjpeg_mcu_1x1() { return luma(1) && chroma(); }
bool pjpeg_mcu_2x1() { return luma(2) && chroma(); }
bool pjpeg_mcu_2x2() { return luma(4) && chroma(); }
// Serves 1x2 sampling, which has two luma blocks just as 2x1 does.
bool pjpeg_mcu_other() { return luma(2) && chroma(); }

// Moves ring bytes to the destination; false when the limit is passed.
bool move_out(std::uint32_t amount) {
  // Guards the end of the buffer only; keeping clear of unread input is up to the caller.
  if (static_cast<std::uint64_t>(g_scan.dest) + amount > g_scan.limit) return false;
  for (std::uint32_t i = 0; i < amount; ++i) {
    g_scan.input[g_scan.dest++] = g_st.ring_base[g_st.ring_rp & g_st.ring_mask];
    ++g_st.ring_rp;
  }
  return true;
}

// No MCU may have used bits from past the data (a marker or the end).
bool data_intact() { return g_scan.used_bits <= g_scan.real_bits; }

bool pjpeg_transcode_scan(bool restarts) {
  pjpeg_scan_t& s = g_scan;
  s.read_pos = s.first_byte;
  reload_window();
  // Smallest amount worth moving, so that bytes are not copied after every MCU: a ring of 524288
  // bytes gives 512.
  s.chunk = g_st.ring_size / 1024u;
  if (s.chunk == 0) return false;
  bool (*step)() = pjpeg_mcu_other;
  if (s.h == 1 && s.v == 1) step = pjpeg_mcu_1x1;
  else if (s.h == 2 && s.v == 2) step = pjpeg_mcu_2x2;
  else if (s.h == 2) step = pjpeg_mcu_2x1;
  const std::uint64_t total = static_cast<std::uint64_t>(s.mcu_cols) * s.mcu_rows;
  const std::uint32_t interval = s.info->restart_interval;
  std::uint32_t since = 0;
  for (std::uint64_t n = 0; n < total; ++n) {
    if (!step() || g_st.failed || !data_intact()) return false;
    ++since;
    // The last MCU is followed by no restart marker, even when it completes an interval.
    if (restarts && since == interval && n + 1 < total) {
      // Only padding may remain before the marker, and it must be the next RSTn.
      if (s.real_bits - s.used_bits >= 8) return false;
      if (s.read_pos + 1 >= s.limit || s.input[s.read_pos] != 0xFF ||
          s.input[s.read_pos + 1] != static_cast<std::uint8_t>(0xD0 + g_st.rst_counter))
        return false;
      s.read_pos += 2;
      reload_window();
      // The marker must start on a byte boundary, so the pending bits go out first. Keeping
      // restarts at the same MCUs keeps the copied DC differences valid, since a decoder resets
      // its predictors there.
      pjpeg_flush_bits();
      ring_put(0xFF);
      ring_put(static_cast<std::uint8_t>(0xD0 + g_st.rst_counter));
      g_st.rst_counter = (g_st.rst_counter + 1) & 7u;
      since = 0;
      if (g_st.failed) return false;
    }
    const std::uint32_t held = g_st.ring_wp - g_st.ring_rp;
    // Writing stops at read_pos at the latest, so unread input is not overwritten. With read_pos
    // 3000, dest 1000 and 5000 bytes held, 2000 move and the rest waits; if the output keeps
    // outgrowing the input, the ring fills and the conversion fails.
    if (s.read_pos > s.dest && s.read_pos - s.dest > s.chunk && held > s.chunk) {
      const std::uint32_t gap = s.read_pos - s.dest;
      if (!move_out(gap < held ? gap : held)) return false;
    }
  }
  pjpeg_flush_bits();
  if (g_st.failed) return false;
  // The scan is fully read, so the rest may be written past read_pos, bounded by the limit alone.
  if (!move_out(g_st.ring_wp - g_st.ring_rp)) return false;
  if (static_cast<std::uint64_t>(s.dest) + 2 > s.limit) return false;
  // The end marker bypasses the ring, which is empty by now.
  s.input[s.dest++] = 0xFF;
  s.input[s.dest++] = 0xD9;
  return true;
}

}  // namespace

void pjpeg_build_std_tables(void) {
  for (std::uint32_t t = 0; t < 4; ++t) {
    // Marks every symbol absent first; the callback then fills in those the standard table has.
    for (std::uint32_t s = 0; s < 256; ++s) g_enc[t].code[s] = 0, g_enc[t].length[s] = kAbsentLength;
    jpeg_canonical_codes(kStdBits[t], kStdSymbols[t], [t](std::uint8_t sym, std::uint32_t code, std::uint32_t len) {
      g_enc[t].code[sym] = code;
      g_enc[t].length[sym] = static_cast<std::uint8_t>(len);
    });
  }
  g_enc_built = true;
}

int pjpeg_convert(std::uint8_t* input, void* work, std::uint32_t work_size, std::uint32_t limit,
                  const pjpeg::exif_frame_info_t* info, const pjpeg::exif_segment_table_t* seg) {
  if (input == nullptr || work == nullptr || info == nullptr || seg == nullptr || !g_enc_built) return -1;
  if (limit < 4 || input[0] != 0xFF || input[1] != 0xD8) return -1;
  // Clears what an earlier picture left: the failure flag, the defined tables, the restart counter
  // and the destination offset.
  std::memset(&g_st, 0, sizeof g_st);
  std::memset(&g_scan, 0, sizeof g_scan);
  g_scan.input = input, g_scan.limit = limit, g_scan.info = info, g_scan.seg = seg;
  g_st.input = input;
  if (!pjpeg_read_sos(input, seg, limit)) return -1;

  auto* w = static_cast<std::uint8_t*>(work);
  g_st.dc[0].symbols = w, g_st.dc[1].symbols = w + kSymbolTableBytes;
  g_st.ac[0].symbols = w + 2 * kSymbolTableBytes, g_st.ac[1].symbols = w + 3 * kSymbolTableBytes;
  // Ring: the largest power of two not above the work size, behind the symbol tables.
  if (work_size < 1024u) return -1;
  std::uint32_t ring = 0x80000000u;
  while (ring > work_size) ring >>= 1;
  // The ring needs its full size behind the symbol tables. With 0xC0000 bytes it is 0x80000, and
  // 0x40000 + 0x80000 fits exactly.
  if (static_cast<std::uint64_t>(kPjpegSymbolBytes) + ring > work_size) return -1;
  if (!pjpeg_read_dht_segments(input, seg, limit)) return -1;
  for (std::uint32_t c = 0; c < 3; ++c)
    if (!g_st.dc[g_scan.dc_table[c]].defined || !g_st.ac[g_scan.ac_table[c]].defined) return -1;
  if (!check_frame(input, info, seg, limit)) return -1;
  const std::uint32_t first_tables = check_dqt(input, seg, limit);
  if (first_tables == 0) return -1;
  // Restart markers are expected and written only when the picture has both a DRI segment and a
  // nonzero interval.
  const bool restarts = seg->dri_len != 0 && info->restart_interval != 0;
  if (restarts) {
    if (seg->dri_len != 4 || !segment_fits(seg->dri_pos, seg->dri_len, limit)) return -1;
    if (input[seg->dri_pos - 4] != 0xFF || input[seg->dri_pos - 3] != 0xDD) return -1;
    if (be16(input + seg->dri_pos) != info->restart_interval) return -1;
  }

  g_scan.h = info->h_samp, g_scan.v = info->v_samp;
  const std::uint32_t mcu_w = g_scan.h == 2 ? 16 : 8, mcu_h = g_scan.v == 2 ? 16 : 8;
  // Rounds up, since a partly covered MCU is coded whole: width 1000 with 16-pixel MCUs gives 63
  // columns.
  g_scan.mcu_cols = (info->width + mcu_w - 1) / mcu_w;
  g_scan.mcu_rows = (info->height + mcu_h - 1) / mcu_h;

  g_st.ring_base = w + kPjpegSymbolBytes;
  g_st.ring_size = ring, g_st.ring_mask = ring - 1u;
  // Until the scan starts only the work area and the static state are written, so a refusal up to
  // here leaves the picture as it was.
  pjpeg_write_headers(input, seg, seg->dqt_num == 1 && first_tables == 1, restarts);
  if (g_st.failed) return -1;
  if (!pjpeg_transcode_scan(restarts)) return -1;
  if (g_scan.dest == 0 || g_scan.dest > 0x7FFFFFFFu) return -1;
  return static_cast<int>(g_scan.dest);
}
