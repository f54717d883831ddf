/*
 * Turns an H.264 access unit coded with CAVLC into its leading header bytes and one record per
 * macroblock, in which the coefficients are recoded as run-size codes. split cuts the unit at its
 * start codes, strips the escape bytes, keeps the latest sequence and picture parameter sets and
 * walks the slice header. SliceData then reads on from the same bit position, because both share
 * one Reader. Parameter sets outlive a call until reset, so a later access unit may hold just a
 * slice. Input the parser refuses raises Fail, which split turns into false with both outputs
 * empty.
 */
#include "dspm/cavlc_split.h"

#include "cavlc_tables.h"

#include <array>
#include <map>
#include <sstream>
#include <utility>

namespace dspm {

namespace {

using namespace cavlc_tables;

// ---- bits ----

struct Fail {
  std::string why;
};

// RBSP reader (emulation prevention removed).
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& rbsp) : b_(rbsp) {}
  std::size_t pos() const { return pos_; }
  std::size_t size_bits() const { return b_.size() * 8; }
  std::uint32_t bit() {
    if (pos_ >= b_.size() * 8) throw Fail{"a read past the unit's end"};
    std::uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return v;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  // Counts z leading zeros, then adds the next z bits to 2^z - 1: 00101 has z = 2 and tail 01,
  // which gives 3 + 1 = 4. With z capped at 31 the largest result is 2^32 - 2, so it fits the
  // return type.
  std::uint32_t ue() {
    int z = 0;
    while (bit() == 0)
      if (++z > 31) throw Fail{"a ue(v) of more than 31 leading zeros"};
    return static_cast<std::uint32_t>((1ull << z) - 1 + bits(z));
  }
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
  std::int32_t se() {
    std::uint32_t k = ue();
    return (k & 1u) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  // Grows the code a bit at a time and looks it up by length and value together, since 01 and 001
  // have the same value but are different codes. No code is longer than 16 bits.
  int vlc(const Vlc& v) {
    std::uint32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
      code = code << 1 | bit();
      auto it = v.find({len, code});
      if (it != v.end()) return it->second;
    }
    throw Fail{"a code that is not in its table"};
  }

 private:
  // A reference, so the RBSP vector must outlive the reader and stay unchanged while it is in use;
  // split refills the vector only before making the next reader.
  const std::vector<std::uint8_t>& b_;
  std::size_t pos_ = 0;
};

// Bits most significant first.
struct Writer {
  std::vector<std::uint8_t> bytes;
  std::size_t n = 0;
  // Appends the low len bits of v. A new byte starts only when n is a multiple of 8, so n stays
  // the exact bit count; a len of 0 writes nothing.
  void put(int len, std::uint32_t v) {
    for (int i = len; i-- > 0;) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1u) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (n % 8));
      ++n;
    }
  }
  void pad32() {
    while (n % 32 != 0) put(1, 0);
  }
};

// ---- the slice data ----


struct Mv {
  // Holds a coded motion vector difference; no prediction is added to it here.
  std::int32_t x = 0, y = 0;
};

// Parses the macroblocks of a slice that covers the whole picture and appends a record for each.
// For every macroblock begin sets the position, the parsers fill head_, words_ and rec_, and
// finish joins them.
class SliceData {
 public:
  SliceData(Reader& r, const CavlcSplit::Sps& sps, int slice_type, int nref0, int nref1)
      : r_(r), w_mbs_(sps.width_mbs), h_mbs_(sps.height_mbs), type_(slice_type), nref0_(nref0), nref1_(nref1),
        luma_(static_cast<std::size_t>(w_mbs_ * 4 * h_mbs_ * 4), 0),
        chroma_{std::vector<int>(static_cast<std::size_t>(w_mbs_ * 2 * h_mbs_ * 2), 0),
                std::vector<int>(static_cast<std::size_t>(w_mbs_ * 2 * h_mbs_ * 2), 0)} {}

  void run(std::vector<std::uint8_t>& out) {
    const int total = w_mbs_ * h_mbs_;
    int mb = 0;
    while (mb < total) {
      if (type_ != 2) {
        std::uint32_t skip = r_.ue();
        if (skip > static_cast<std::uint32_t>(total - mb)) throw Fail{"a skip run past the picture"};
        for (std::uint32_t k = 0; k < skip; ++k, ++mb) {
          begin(mb);
          clear_counts();
          // A skipped macroblock is this one word: bit 31 set, 2 in the field at bit 8 and 7 (no
          // reference) for both lists.
          header(1u << 31 | 2u << 8 | 7u << 4 | 7u);
          finish(out);
        }
        if (mb == total) break;
      }
      begin(mb);
      macroblock();
      finish(out);
      ++mb;
    }
  }

 private:
  Reader& r_;
  // Declared ahead of luma_ and chroma_, whose initialisers read the dimensions; members are
  // initialised in declaration order.
  int w_mbs_, h_mbs_, type_, nref0_, nref1_;
  // Coefficient counts of every 4x4 luma block in the picture, in raster order. Later blocks
  // choose their code tables from them, so they must be kept even for macroblocks without
  // residual.
  std::vector<int> luma_;
  std::array<std::vector<int>, 2> chroma_;
  int mx_ = 0, my_ = 0;
  Writer rec_;
  std::uint32_t head_ = 0;
  std::vector<std::uint32_t> words_;

  void begin(int mb) {
    mx_ = mb % w_mbs_, my_ = mb / w_mbs_;
    rec_ = Writer{};
    words_.clear();
  }
  void header(std::uint32_t h) { head_ = h; }
  // Lays out a record as the head word, the extra words, then the coefficient bits, zero-padded to
  // a multiple of 32 bits. The writer puts the top bit first, so the words come out big-endian.
  void finish(std::vector<std::uint8_t>& out) {
    Writer all;
    all.put(32, head_);
    for (std::uint32_t w : words_) all.put(32, w);
    for (std::size_t i = 0; i < rec_.n; ++i) all.put(1, (rec_.bytes[i / 8] >> (7 - i % 8)) & 1u);
    all.pad32();
    out.insert(out.end(), all.bytes.begin(), all.bytes.end());
  }

  // The code depends on the list's length: one reference takes no bits at all, two take a single
  // inverted bit, and more take a ue(v). A wrong nref would therefore shift everything read after
  // it.
  int te(int nref) {
    if (nref <= 1) return 0;
    if (nref == 2) return r_.bit() == 0 ? 1 : 0;
    return static_cast<int>(r_.ue());
  }
  // Packs x into 15 bits from bit 16 and y into the low 12 bits, both in two's complement: (-1, 2)
  // becomes 0x7fff0002.
  static std::uint32_t motion(Mv m) {
    if (m.x < -16384 || m.x > 16383 || m.y < -2048 || m.y > 2047) throw Fail{"a motion vector difference a record cannot hold"};
    return (static_cast<std::uint32_t>(m.x) & 0x7fffu) << 16 | (static_cast<std::uint32_t>(m.y) & 0xfffu);
  }
  Mv mvd() {
    Mv m;
    m.x = r_.se();
    m.y = r_.se();
    return m;
  }
  // Three bits wide; a negative ref, meaning the list is unused, becomes 7.
  static std::uint32_t ref_field(int ref) {
    if (ref < 0) return 7;
    if (ref > 5) throw Fail{"a reference index a record cannot hold"};
    return static_cast<std::uint32_t>(ref);
  }
  // Six bits of two's complement from bit 16, so -1 becomes 0x3f0000.
  std::uint32_t qp_field(std::int32_t d) {
    if (d < -32 || d > 31) throw Fail{"a quantiser change a record cannot hold"};
    return (static_cast<std::uint32_t>(d) & 0x3fu) << 16;
  }
  void clear_counts() {
    for (int i = 0; i < 16; ++i) luma_at(i) = 0;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 4; ++i) chroma_at(c, i) = 0;
  }
  // luma4x4BlkIdx -> position in the macroblock.
  static int bx(int i) { return (i / 4 % 2) * 2 + i % 2; }
  // Blocks are numbered in a Z within each 8x8 and again across the four 8x8s: block 6 lies in
  // column 2, row 1.
  static int by(int i) { return (i / 8) * 2 + i / 2 % 2; }
  int& luma_at(int i) {
    return luma_[static_cast<std::size_t>((my_ * 4 + by(i)) * w_mbs_ * 4 + mx_ * 4 + bx(i))];
  }
  int& chroma_at(int c, int i) {
    return chroma_[static_cast<std::size_t>(c)][static_cast<std::size_t>((my_ * 2 + i / 2) * w_mbs_ * 2 + mx_ * 2 + i % 2)];
  }
  // The left or upper neighbour may belong to the same macroblock, so residual has to store each
  // count before it reads the next block. With one slice per picture, a neighbour is missing only
  // at the picture's edge.
  int nc_luma(int i) const {
    const int x = mx_ * 4 + bx(i), y = my_ * 4 + by(i), w = w_mbs_ * 4;
    return nc(x > 0, y > 0, x > 0 ? luma_[static_cast<std::size_t>(y * w + x - 1)] : 0,
              y > 0 ? luma_[static_cast<std::size_t>((y - 1) * w + x)] : 0);
  }
  int nc_chroma(int c, int i) const {
    const int x = mx_ * 2 + i % 2, y = my_ * 2 + i / 2, w = w_mbs_ * 2;
    const auto& g = chroma_[static_cast<std::size_t>(c)];
    return nc(x > 0, y > 0, x > 0 ? g[static_cast<std::size_t>(y * w + x - 1)] : 0,
              y > 0 ? g[static_cast<std::size_t>((y - 1) * w + x)] : 0);
  }
  // Averages two neighbours rounding up, so 3 and 4 give 4; with one neighbour its count is used
  // as it is, and with none 0.
  static int nc(bool a, bool b, int na, int nb) {
    if (a && b) return (na + nb + 1) >> 1;
    if (a) return na;
    if (b) return nb;
    return 0;
  }

  // residual_block_cavlc: the block's coefficients in scan order; answers
  // TotalCoeff.
  int block(int nc, int max, std::array<int, 16>& coeff) {
    // A token carries TotalCoeff in its low byte and the number of trailing ones above it. An nc
    // of -1 selects the chroma DC tables.
    const Tables& t = tables();
    coeff.fill(0);
    int token = 0;
    if (nc == -1) token = r_.vlc(t.coeff_token[3]);
    else if (nc < 2) token = r_.vlc(t.coeff_token[0]);
    else if (nc < 4) token = r_.vlc(t.coeff_token[1]);
    else if (nc < 8) token = r_.vlc(t.coeff_token[2]);
    else {
      // From nc 8 on the token is a fixed 6-bit code: 000101 means one trailing one and 1 + 1 = 2
      // coefficients. The value 3 would mean three trailing ones in a single coefficient, which
      // cannot be, so it stands for an empty block.
      std::uint32_t v = r_.bits(6);
      token = v == 3 ? 0 : static_cast<int>((v & 3u) << 8 | ((v >> 2) + 1));
    }
    const int total = token & 0xff, t1 = token >> 8;
    if (total == 0) return 0;
    if (total > max) throw Fail{"more coefficients than the block has"};
    std::array<int, 16> level{};
    int suffix_len = total > 10 && t1 < 3 ? 1 : 0;
    // Levels arrive from the highest frequency down; the first t1 of them are plus or minus 1 and
    // take just a sign bit.
    for (int i = 0; i < total; ++i) {
      if (i < t1) {
        level[static_cast<std::size_t>(i)] = r_.bit() != 0 ? -1 : 1;
        continue;
      }
      int prefix = 0;
      while (r_.bit() == 0)
        if (++prefix > 28) throw Fail{"a level_prefix past 28"};
      // Prefix 14 without a suffix length gets 4 extra bits, and prefixes from 15 on get prefix -
      // 3. The corrections below join the ranges up: with suffix_len 0, prefix 14 covers codes 14
      // to 29 and prefix 15 starts at 15 + 15 = 30.
      int size = prefix == 14 && suffix_len == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_len;
      std::int64_t code = static_cast<std::int64_t>(prefix < 15 ? prefix : 15) << suffix_len;
      if (size > 0) code += r_.bits(size);
      if (prefix >= 15 && suffix_len == 0) code += 15;
      if (prefix >= 16) code += (1ll << (prefix - 3)) - 4096;
      // With fewer than three trailing ones the next level cannot be plus or minus 1, so the code
      // skips those two values. Prefix 0 with suffix_len 0 then gives code 2 and level 2, and
      // prefix 1 gives code 3 and level -2.
      if (i == t1 && t1 < 3) code += 2;
      const std::int64_t lv = code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1;
      if (lv < -32768 || lv > 32767) throw Fail{"a level a record cannot hold"};
      level[static_cast<std::size_t>(i)] = static_cast<int>(lv);
      // Both steps can apply to the same level: a first level of 4 takes suffix_len from 0 to 1
      // and, as 4 > 3, on to 2.
      if (suffix_len == 0) suffix_len = 1;
      if ((lv < 0 ? -lv : lv) > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
    }
    int zeros = 0;
    // A full block has no room for zeros, so the stream carries no total_zeros for it.
    if (total < max) {
      if (nc == -1) zeros = r_.vlc(t.total_zeros_dc[static_cast<std::size_t>(total - 1)]);
      else zeros = r_.vlc(t.total_zeros[static_cast<std::size_t>(total - 1)]);
    }
    if (zeros + total > max) throw Fail{"total_zeros past the block"};
    std::array<int, 16> run{};
    // Zeros are shared out from the highest frequency down, and no code is read once none are
    // left. The lowest coefficient takes the remainder without a code.
    int left = zeros;
    for (int i = 0; i < total - 1; ++i) {
      int rb = left > 0 ? r_.vlc(t.run_before[static_cast<std::size_t>(left > 6 ? 6 : left - 1)]) : 0;
      if (rb > left) throw Fail{"run_before past zerosLeft"};
      run[static_cast<std::size_t>(i)] = rb;
      left -= rb;
    }
    run[static_cast<std::size_t>(total - 1)] = left;
    // Walks from the lowest frequency up: three coefficients with run {1, 0, 1} land at 1, 2 and
    // 4. The earlier checks on zeros and rb keep at below max.
    int at = -1;
    for (int i = total - 1; i >= 0; --i) {
      at += run[static_cast<std::size_t>(i)] + 1;
      coeff[static_cast<std::size_t>(at)] = level[static_cast<std::size_t>(i)];
    }
    return total;
  }

  // The block into the record as run-size codes.
  void carry(const std::array<int, 16>& coeff, int max, bool luma) {
    // Each nonzero value is coded with the run of zeros before it and its size, the bit length of
    // its magnitude. Since max is at most 16, the run fits the 4 bits it has in the index and in
    // the escape.
    const Huff& h = luma ? luma_huff() : chroma_huff();
    int run = 0, used = 0;
    for (int i = 0; i < max; ++i) {
      const int v = coeff[static_cast<std::size_t>(i)];
      if (v == 0) {
        ++run;
        continue;
      }
      const std::uint32_t mag = static_cast<std::uint32_t>(v < 0 ? -v : v);
      int size = 0;
      while ((mag >> size) != 0) ++size;
      // Sizes above 10 go out as the code at 0xf0, a 4-bit run and the value as 16 raw bits. block
      // has already limited levels to the 16-bit range.
      if (size > 10) {
        const auto& esc = h.code[0xf0];
        rec_.put(esc.first, esc.second);
        rec_.put(4, static_cast<std::uint32_t>(run));
        rec_.put(16, static_cast<std::uint16_t>(v));
      } else {
        const auto& c = h.code[static_cast<std::size_t>(run << 4 | size)];
        rec_.put(c.first, c.second);
        // A negative value is stored as v + 2^size - 1, so its top bit is 0 where a positive one
        // has 1: 5 is written 101 and -5 is written 010.
        rec_.put(size, v > 0 ? static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v + (1 << size) - 1));
      }
      used = i + 1;
      run = 0;
    }
    // The end code is left out when the last position holds a coefficient. An empty block is the
    // end code alone.
    if (used < max) {
      const auto& eob = h.code[0x00];
      rec_.put(eob.first, eob.second);
    }
  }

  // Follows the stream's order: luma DC for Intra 16x16, luma blocks, both chroma DC blocks, then
  // chroma AC. Blocks not coded add no bits to the record, not even an end code, so its reader
  // needs the pattern in the head word.
  void residual(bool i16, int cbp_luma, int cbp_chroma) {
    std::array<int, 16> c{};
    if (i16) {
      // The DC block picks its table as block 0 does, but its count is not stored: neighbours go
      // by the counts of the luma blocks below.
      block(nc_luma(0), 16, c);
      carry(c, 16, true);
    }
    for (int i = 0; i < 16; ++i) {
      if ((cbp_luma >> (i / 4) & 1) == 0) {
        luma_at(i) = 0;
        continue;
      }
      const int max = i16 ? 15 : 16;
      luma_at(i) = block(nc_luma(i), max, c);
      carry(c, max, true);
    }
    for (int k = 0; k < 2 && cbp_chroma != 0; ++k) {
      block(-1, 4, c);
      carry(c, 4, false);
    }
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 4; ++i) {
        // Chroma pattern 1 codes only the DC blocks and 2 codes AC as well. Only AC counts are
        // kept for neighbours, so they are zero in the other cases.
        if (cbp_chroma != 2) {
          chroma_at(k, i) = 0;
          continue;
        }
        chroma_at(k, i) = block(nc_chroma(k, i), 15, c);
        carry(c, 15, false);
      }
  }

  std::uint32_t cbp_of(bool intra) {
    std::uint32_t k = r_.ue();
    if (k > 47) throw Fail{"a coded_block_pattern past 47"};
    return kCbp[k][intra ? 0 : 1];
  }

  void intra(int t) {
    if (t == 25) throw Fail{"an I_PCM macroblock"};
    if (t == 0) {
      std::array<std::uint32_t, 16> modes{};
      // A set flag means the predicted mode is used and is recorded as 8, a value the 3-bit
      // explicit mode cannot take.
      for (auto& m : modes) m = r_.bit() != 0 ? 8u : r_.bits(3);
      const std::uint32_t chroma_pred = r_.ue();
      const std::uint32_t cbp = cbp_of(true);
      std::int32_t dq = cbp != 0 ? r_.se() : 0;
      header(1u << 29 | (cbp & 0x3fu) << 22 | qp_field(dq) | (chroma_pred & 3u) << 12 | 7u << 4 | 7u);
      std::uint32_t w0 = 0, w1 = 0;
      // Eight 4-bit modes to a word, in block index order with the first in the top bits.
      for (int i = 0; i < 8; ++i) w0 = w0 << 4 | modes[static_cast<std::size_t>(i)];
      for (int i = 8; i < 16; ++i) w1 = w1 << 4 | modes[static_cast<std::size_t>(i)];
      words_ = {w0, w1};
      residual(false, static_cast<int>(cbp & 15u), static_cast<int>(cbp >> 4));
      return;
    }
    // The macroblock type packs three choices: t = 18 gives k = 17, so prediction 1, chroma
    // pattern 1 and AC coded.
    const int k = t - 1, pred = k % 4, chroma = k / 4 % 3, ac = k >= 12 ? 1 : 0;
    const std::uint32_t chroma_pred = r_.ue();
    const std::int32_t dq = r_.se();
    // The six bits that hold the coded block pattern elsewhere hold AC (0 or 3), prediction and
    // chroma here; t = 18 gives 3 + 4 + 16 = 23. The quantiser change is read even when nothing is
    // coded.
    header(1u << 30 | 1u << 29 | static_cast<std::uint32_t>(ac * 3 | pred << 2 | chroma << 4) << 22 | qp_field(dq) |
           (chroma_pred & 3u) << 12 | 7u << 4 | 7u);
    residual(true, ac != 0 ? 15 : 0, chroma);
  }

  // Shared end of the inter macroblocks with coded motion. References and differences must have
  // been read already, since the pattern, the quantiser change and the residual follow them in the
  // stream.
  void inter_tail(std::uint32_t head) {
    const std::uint32_t cbp = cbp_of(false);
    const std::int32_t dq = cbp != 0 ? r_.se() : 0;
    header(head | (cbp & 0x3fu) << 22 | qp_field(dq) | 1u << 8);
    residual(false, static_cast<int>(cbp & 15u), static_cast<int>(cbp >> 4));
  }

  void macroblock() {
    const std::uint32_t t = r_.ue();
    if (type_ == 2) return intra(static_cast<int>(t));
    if (type_ == 0) {
      if (t >= 5) return intra(static_cast<int>(t) - 5);
      if (t == 0) {
        const int ref = te(nref0_);
        const Mv m = mvd();
        words_ = {motion(m)};
        return inter_tail(1u << 30 | ref_field(ref) << 4 | 7u);
      }
      if (t == 1 || t == 2) throw Fail{"a 16x8 or 8x16 partition"};
      for (int i = 0; i < 4; ++i)
        if (r_.ue() != 0) throw Fail{"an 8x8 block split further"};
      // Type 4 codes no references, so the zeros here are its values.
      std::array<int, 4> ref{};
      if (t == 3)
        for (int& x : ref) x = te(nref0_);
      std::uint32_t part = 0;
      // The first block's reference goes into the head word; the other three go at bits 24, 20 and
      // 16.
      for (int i = 1; i < 4; ++i) part |= ref_field(ref[static_cast<std::size_t>(i)]) << (28 - 4 * i);
      part |= 0x777u;  // no list 1
      words_ = {part};
      for (int i = 0; i < 4; ++i) words_.push_back(motion(mvd()));
      return inter_tail(ref_field(ref[0]) << 4 | 7u);
    }
    // B
    if (t >= 23) return intra(static_cast<int>(t) - 23);
    if (t == 0) {
      const std::uint32_t cbp = cbp_of(false);
      const std::int32_t dq = cbp != 0 ? r_.se() : 0;
      // With nothing coded a direct macroblock is the same as a skipped one.
      header(1u << 31 | (cbp & 0x3fu) << 22 | qp_field(dq) | 2u << 8 | 7u << 4 | 7u);
      residual(false, static_cast<int>(cbp & 15u), static_cast<int>(cbp >> 4));
      return;
    }
    if (t <= 3) {
      // Types 1, 2 and 3 use list 0, list 1 and both. Both references come before either
      // difference, in the stream as in the reads below.
      const bool l0 = t != 2, l1 = t != 1;
      const int r0 = l0 ? te(nref0_) : -1, r1 = l1 ? te(nref1_) : -1;
      if (l0) words_.push_back(motion(mvd()));
      if (l1) words_.push_back(motion(mvd()));
      return inter_tail(1u << 30 | ref_field(r0) << 4 | ref_field(r1));
    }
    if (t != 22) throw Fail{"a 16x8 or 8x16 partition"};
    std::array<std::uint32_t, 4> sub{};
    for (auto& s : sub) {
      s = r_.ue();
      if (s > 3) throw Fail{"an 8x8 block split further"};
    }
    // Entries left at -1 belong to direct blocks (sub type 0) or to an unused list; they become 7
    // in the record and have no difference read. The stream groups by syntax element, not by
    // block: all list 0 references, all list 1 references, then the differences in the same order.
    std::array<int, 4> r0{-1, -1, -1, -1}, r1{-1, -1, -1, -1};
    for (std::size_t i = 0; i < 4; ++i)
      if (sub[i] == 1 || sub[i] == 3) r0[i] = te(nref0_);
    for (std::size_t i = 0; i < 4; ++i)
      if (sub[i] == 2 || sub[i] == 3) r1[i] = te(nref1_);
    std::uint32_t part = 0;
    for (std::size_t i = 1; i < 4; ++i) {
      // For block 2 the shift is 4: its direct flag goes to bit 23, list 0 to bit 20 and list 1 to
      // bit 4. Block 0 sits in the head word, with its direct flag at bit 7.
      const std::uint32_t shift = static_cast<std::uint32_t>(4 * (i - 1));
      if (sub[i] == 0) part |= 1u << (27 - shift);
      part |= ref_field(r0[i]) << (24 - shift);
      part |= ref_field(r1[i]) << (8 - shift);
    }
    words_ = {part};
    for (std::size_t i = 0; i < 4; ++i)
      if (r0[i] >= 0) words_.push_back(motion(mvd()));
    for (std::size_t i = 0; i < 4; ++i)
      if (r1[i] >= 0) words_.push_back(motion(mvd()));
    inter_tail((sub[0] == 0 ? 1u << 7 : 0u) | ref_field(r0[0]) << 4 | ref_field(r1[0]));
  }
};

// ---- NAL units ----

struct Nal {
  std::size_t start = 0, end = 0;  // raw bytes of the unit (header byte first)
};

// Bytes before the first start code are skipped. The last unit keeps its trailing zeros, which the
// stop-bit check in split tolerates.
std::vector<Nal> units(const std::vector<std::uint8_t>& au) {
  std::vector<Nal> out;
  std::size_t i = 0;
  const std::size_t n = au.size();
  auto start_code = [&](std::size_t k) { return k + 2 < n && au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1; };
  while (i < n && !start_code(i)) ++i;
  while (i < n) {
    const std::size_t s = i + 3;
    std::size_t e = s;
    while (e < n && !start_code(e)) ++e;
    std::size_t end = e;
    if (e < n)
      while (end > s && au[end - 1] == 0) --end;  // the next start code's leading zero
    out.push_back({s, end});
    i = e;
  }
  return out;
}

// The unit's RBSP (header byte included) and, per RBSP byte, its raw index.
void unescape(const std::vector<std::uint8_t>& au, const Nal& u, std::vector<std::uint8_t>& rbsp,
              std::vector<std::size_t>& raw_of) {
  rbsp.clear();
  raw_of.clear();
  int zeros = 0;
  for (std::size_t k = u.start; k < u.end; ++k) {
    // After two zeros a 3 is an escape byte: it is dropped and the count restarts. raw_of still
    // lets split turn a parsed position back into an offset in the access unit.
    if (zeros >= 2 && au[k] == 3) {
      zeros = 0;
      continue;
    }
    zeros = au[k] == 0 ? zeros + 1 : 0;
    rbsp.push_back(au[k]);
    raw_of.push_back(k);
  }
}

}  // namespace

// After this a slice is refused until both parameter sets have been seen again.
void CavlcSplit::reset() {
  sps_ = {};
  pps_ = {};
}

bool CavlcSplit::split(const std::vector<std::uint8_t>& au, std::vector<std::uint8_t>& header,
                       std::vector<std::uint8_t>& records, std::string* why) {
  header.clear();
  records.clear();
  try {
    std::vector<std::uint8_t> rbsp;
    std::vector<std::size_t> raw_of;
    // Stops at the first slice, which must hold the whole picture. Unit types other than the
    // parameter sets and slices are passed over, though their bytes stay in the header if they
    // come before the slice.
    for (const Nal& u : units(au)) {
      if (u.end <= u.start) continue;
      unescape(au, u, rbsp, raw_of);
      Reader r(rbsp);
      r.bits(1);
      const int ref_idc = static_cast<int>(r.bits(2)), type = static_cast<int>(r.bits(5));
      if (type == 7) {
        Sps s;
        const std::uint32_t profile = r.bits(8);
        r.bits(16);
        r.ue();
        if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
            profile == 83 || profile == 86 || profile == 118 || profile == 128) {
          s.chroma_format_idc = static_cast<int>(r.ue());
          if (s.chroma_format_idc == 3) r.bit();
          r.ue();
          r.ue();
          r.bit();
          if (r.bit() != 0) throw Fail{"scaling lists"};
        }
        if (s.chroma_format_idc != 1) throw Fail{"a chroma format other than 4:2:0"};
        s.log2_max_frame_num = static_cast<int>(r.ue()) + 4;
        s.poc_type = static_cast<int>(r.ue());
        if (s.poc_type == 0) {
          s.log2_max_poc_lsb = static_cast<int>(r.ue()) + 4;
        } else if (s.poc_type == 1) {
          s.delta_pic_order_always_zero = r.bit() != 0;
          r.se();
          r.se();
          const std::uint32_t n = r.ue();
          if (n > 255) throw Fail{"a picture order cycle past 255"};
          for (std::uint32_t k = 0; k < n; ++k) r.se();
        }
        r.ue();
        r.bit();
        s.width_mbs = static_cast<int>(r.ue()) + 1;
        s.height_mbs = static_cast<int>(r.ue()) + 1;
        s.frame_mbs_only = r.bit() != 0;
        if (!s.frame_mbs_only) throw Fail{"field coding"};
        if (s.width_mbs > 512 || s.height_mbs > 512) throw Fail{"a picture past 512 macroblocks across"};
        s.seen = true;
        // Stored only once parsed as far as needed, so a set that fails leaves the previous one in
        // place. The ids are not kept: the latest set is used for every slice.
        sps_ = s;
      } else if (type == 8) {
        Pps p;
        r.ue();
        r.ue();
        p.cabac = r.bit() != 0;
        if (p.cabac) throw Fail{"CABAC"};
        p.bottom_field_pic_order = r.bit() != 0;
        if (r.ue() != 0) throw Fail{"slice groups"};
        p.num_ref_l0 = static_cast<int>(r.ue()) + 1;
        p.num_ref_l1 = static_cast<int>(r.ue()) + 1;
        p.weighted_pred = r.bit() != 0;
        p.weighted_bipred = static_cast<int>(r.bits(2));
        r.se();
        r.se();
        r.se();
        p.deblocking_control = r.bit() != 0;
        r.bit();
        p.redundant_pic_cnt = r.bit() != 0;
        p.seen = true;
        pps_ = p;
      } else if (type == 1 || type == 5) {
        if (!sps_.seen || !pps_.seen) throw Fail{"a slice before its parameter sets"};
        if (r.ue() != 0) throw Fail{"a slice that does not start the picture"};
        int st = static_cast<int>(r.ue());
        // Types 5 to 9 are types 0 to 4 with the promise that the whole picture uses that type.
        if (st > 4) st -= 5;
        if (st > 2) throw Fail{"an SP or SI slice"};
        r.ue();
        r.bits(sps_.log2_max_frame_num);
        if (type == 5) r.ue();
        if (sps_.poc_type == 0) {
          r.bits(sps_.log2_max_poc_lsb);
          if (pps_.bottom_field_pic_order) r.se();
        } else if (sps_.poc_type == 1 && !sps_.delta_pic_order_always_zero) {
          r.se();
          if (pps_.bottom_field_pic_order) r.se();
        }
        if (pps_.redundant_pic_cnt) r.ue();
        if (st == 1) r.bit();
        int n0 = pps_.num_ref_l0, n1 = pps_.num_ref_l1;
        if (st != 2 && r.bit() != 0) {
          n0 = static_cast<int>(r.ue()) + 1;
          if (st == 1) n1 = static_cast<int>(r.ue()) + 1;
        }
        if (st != 1) n1 = 0;
        for (int list = 0; list < (st == 1 ? 2 : st == 0 ? 1 : 0); ++list)
          if (r.bit() != 0)
            for (int k = 0;; ++k) {
              if (k > 64) throw Fail{"an endless reordering"};
              const std::uint32_t idc = r.ue();
              if (idc == 3) break;
              r.ue();
            }
        // Implicit weighting (2) passes, since it puts no weight table into the slice header.
        if ((pps_.weighted_pred && st == 0) || (pps_.weighted_bipred == 1 && st == 1))
          throw Fail{"weighted prediction"};
        if (ref_idc != 0) {
          if (type == 5) {
            r.bits(2);
          } else if (r.bit() != 0) {
            for (int k = 0;; ++k) {
              if (k > 64) throw Fail{"an endless marking"};
              // Operations 1, 2, 4 and 6 carry one value, 3 carries two and 5 none; 0 ends the
              // list.
              const std::uint32_t op = r.ue();
              if (op == 0) break;
              if (op == 1 || op == 3) r.ue();
              if (op == 2) r.ue();
              if (op == 3 || op == 6) r.ue();
              if (op == 4) r.ue();
            }
          }
        }
        r.se();
        // The filter mode is read only when the picture set announces it, and the two offsets
        // follow unless the mode is 1.
        if (pps_.deblocking_control && r.ue() != 1) {
          r.se();
          r.se();
        }
        // The header ends at this bit: its bytes, the last one whole.
        const std::size_t bits = r.pos();
        // Maps the last header bit to its raw byte: 41 bits end in RBSP byte 5, 40 in byte 4. The
        // copy runs from the start of the access unit, with start codes and escape bytes, and its
        // last byte may also hold the first bits of slice data.
        const std::size_t last = raw_of[(bits - 1) / 8];
        header.assign(au.begin(), au.begin() + static_cast<std::ptrdiff_t>(last + 1));
        SliceData d(r, sps_, st, n0, n1);
        d.run(records);
        // The slice data must end at the stop bit: a parse that went astray
        // would hand the ARM records of another picture.
        if (r.bit() != 1) throw Fail{"slice data not ending at its stop bit"};
        while (r.pos() < r.size_bits())
          if (r.bit() != 0) throw Fail{"slice data not ending at its stop bit"};
        return true;
      }
    }
    throw Fail{"no slice"};
  } catch (const Fail& f) {
    // why is optional. Records may already have been written when a parse fails, so both outputs
    // are emptied.
    if (why != nullptr) *why = f.why;
    header.clear();
    records.clear();
    return false;
  }
}

}  // namespace dspm
