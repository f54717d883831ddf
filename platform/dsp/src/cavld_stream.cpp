/*
 * Turns a picture whose macroblocks arrive as word-aligned records into an ordinary H.264 CAVLC
 * access unit. CavldReader::read walks the units ahead of the slice, takes in parameter sets,
 * parses the slice header with them and checks the data unit and trailer behind it. Rebuild then
 * reads the records through Bits and writes slice data through Out, keeping coefficient counts for
 * the whole picture because a block's code table depends on its neighbours. Parameter sets stay in
 * sps_ and pps_ between calls, so they must be taken before a slice that names them. Refusals deep
 * in the parsing travel as Fail and are caught inside CavldReader's methods.
 */
#include "dspm/cavld_stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "cavlc_tables.h"

namespace dspm {

namespace {

using namespace cavlc_tables;

// In read() the kind reached so far decides what a Fail means: while it is still Plain the text is
// dropped, later it becomes the result's why.
struct Fail {
  std::string why;
};

constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
// The standard's limit of log2_max_frame_num_minus4 and
// log2_max_pic_order_cnt_lsb_minus4: fields of at most 16 bits.
constexpr std::uint32_t kMaxLog2Minus4 = 12;

bool start_at(const std::uint8_t* b, std::size_t n, std::size_t at) {
  return at + 4 <= n && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 1;
}

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Takes the low bits of v as two's complement and masks off the rest, so a word with other fields
// above can be passed whole. With bits = 6, 0x3f gives 63 ^ 32 = 31, then 31 - 32 = -1.
std::int32_t sext(std::uint32_t v, int bits) {
  const std::uint32_t m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<std::int32_t>(v ^ m) - static_cast<std::int32_t>(m);
}

// MSB-first reader over [from, end) bits of a byte array; a read past the end fails.
class Bits {
 public:
  // Positions count from p, not from from_byte, so pos() % 32 tells the word alignment within the
  // whole array. Rebuild::fill relies on this.
  Bits(const std::uint8_t* p, std::size_t from_byte, std::size_t end_byte)
      : p_(p), pos_(from_byte * 8), end_(end_byte * 8), last_(end_byte) {}
  std::size_t pos() const { return pos_; }
  std::uint32_t bit() {
    if (pos_ >= end_) throw Fail{"a read past the end of its unit"};
    const std::uint32_t v = (p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return v;
  }
  // n up to 32.
  std::uint32_t bits(int n) {
    // Zero has to leave here, as a shift of the 64-bit window by 64 is undefined. ue() asks for 0
    // bits when a code has no leading zeros.
    if (n <= 0) return 0;
    if (pos_ + static_cast<std::size_t>(n) > end_) throw Fail{"a read past the end of its unit"};
    const std::uint32_t v = static_cast<std::uint32_t>(window() >> (64 - n));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  // Moves without a check of its own; read_block compares the length with left() first.
  void skip(int n) { pos_ += static_cast<std::size_t>(n); }
  bool fits(int n) const { return pos_ + static_cast<std::size_t>(n) <= end_; }
  // Bits before the end.
  std::size_t left() const { return end_ > pos_ ? end_ - pos_ : 0; }
  // At least 57 bits from the read position without moving, 0 bits past
  // the end.
  std::uint64_t ahead() const { return window(); }
  std::uint32_t ue() {
    // A code seen whole in the window, inside the unit: taken at once.
    const std::uint64_t w = window();
    // A code is z zeros, a one and z more bits. At z = 27 that is 55 bits, still inside the 57 the
    // window guarantees. For 00101, z is 2, the top five bits are 5 and the result is 4.
    const int z = std::countl_zero(w);
    if (z <= 27 && pos_ + static_cast<std::size_t>(2 * z + 1) <= end_) {
      pos_ += static_cast<std::size_t>(2 * z + 1);
      return static_cast<std::uint32_t>((w >> (63 - 2 * z)) - 1);
    }
    // Long codes and codes near the end go bit by bit, so that the zeros the window shows past the
    // end are refused instead of counted. With 31 zeros the largest result is 2^32 - 2, which
    // still fits.
    int zeros = 0;
    while (bit() == 0)
      if (++zeros > 31) throw Fail{"a ue(v) of more than 31 leading zeros"};
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  // Odd code numbers are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1u) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  // Up to 57 bits from pos_, most significant first; bytes at or past the
  // end byte read as 0.
  std::uint64_t window() const {
    const std::size_t first = pos_ / 8;
    std::uint64_t w = 0;
    // The eight-byte load needs all eight bytes before last_; closer to the end the loop supplies
    // zeros for bytes that must not be touched.
    if (first + 8 <= last_) {
      std::memcpy(&w, p_ + first, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (std::size_t i = 0; i < 8; ++i) w = w << 8 | (first + i < last_ ? p_[first + i] : 0u);
    }
    return w << (pos_ % 8);
  }
  const std::uint8_t* p_;
  std::size_t pos_, end_, last_;
};

// MSB-first writer: bits gather in a word and leave four bytes at a time.
class Out {
 public:
  // bytes_ serves as a buffer sized in advance. at_ tells how much of it is filled, and its size
  // means nothing until bytes() cuts it.
  explicit Out(std::size_t reserve) : bytes_(reserve + 4) {}
  std::size_t bits() const { return n_; }
  // The low len bits of v, len up to 32.
  void put(int len, std::uint32_t v) {
    if (len <= 0) return;
    const std::uint64_t keep = len == 32 ? v : v & ((1u << len) - 1u);
    // Fewer than 32 bits are pending between calls, so at most 63 are held here and none is lost.
    // Bits already stored linger above held_ and fall away in the cast to 32 bits.
    acc_ = acc_ << len | keep;
    held_ += len;
    n_ += static_cast<std::size_t>(len);
    if (held_ >= 32) {
      held_ -= 32;
      const auto word = static_cast<std::uint32_t>(acc_ >> held_);
      if (at_ + 4 > bytes_.size()) bytes_.resize(2 * bytes_.size() + 4);
      std::uint8_t* b = bytes_.data() + at_;
      b[0] = static_cast<std::uint8_t>(word >> 24);
      b[1] = static_cast<std::uint8_t>(word >> 16);
      b[2] = static_cast<std::uint8_t>(word >> 8);
      b[3] = static_cast<std::uint8_t>(word);
      at_ += 4;
    }
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    const int len = std::bit_width(x) - 1;
    // Below 16 the code has at most 31 bits and fits one put, its leading zeros being the high
    // zero bits of x. For v = 4, x is 5 and len is 2, so five bits 00101 go out. Longer codes
    // would pass put's limit of 32 and are split.
    if (len < 16) {
      put(2 * len + 1, static_cast<std::uint32_t>(x));
      return;
    }
    put(len, 0);
    put(1, static_cast<std::uint32_t>(x >> len));
    put(len, static_cast<std::uint32_t>(x));
  }
  void se(std::int32_t v) { ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * std::int64_t{v})); }
  // The bytes written, the last one filled with 0 bits.
  const std::vector<std::uint8_t>& bytes() {
    // Ends the writing: at_ and held_ both go back to 0, so call this once, after the last put.
    bytes_.resize(at_);
    at_ = 0;
    // With 13 bits pending, the first pass takes 8 of them at shift 5 and the second moves the
    // other 5 up by 3.
    for (; held_ > 0; held_ -= std::min(held_, 8)) {
      const int shift = held_ - 8;
      const auto b = shift >= 0 ? acc_ >> shift : acc_ << -shift;
      bytes_.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;  // bytes written
  std::uint64_t acc_ = 0;
  int held_ = 0;  // bits in acc_ not yet in bytes_
  std::size_t n_ = 0;
};

// The shared tables turned around: each value's code for writing, each
// run-size code's symbol for reading.
struct Codes {
  using Code = std::pair<int, std::uint32_t>;
  // Combinations that the tables do not name keep length 0, which the put() helper below refuses.
  std::array<std::array<Code, 4 * 17>, 4> coeff_token{};  // [table][t1 * 17 + total]
  std::array<std::array<Code, 16>, 15> total_zeros{};
  std::array<std::array<Code, 4>, 3> total_zeros_dc{};
  std::array<std::array<Code, 15>, 7> run_before{};
  // Run-size decoding: per code length, the symbol of each code (-1 none),
  // and for each kFastBits bits ahead the code of at most that length they
  // begin with (length 0: none, or a longer code). A small table stays in
  // the cache; the long codes are rare.
  static constexpr std::size_t kFastBits = 10;
  std::array<std::vector<std::int16_t>, 17> luma, chroma;
  struct Fast {
    std::uint8_t len = 0, sym = 0;
  };
  std::vector<Fast> luma_fast, chroma_fast;
  // Table 9-4 turned around: the codeNum of each pattern (intra, inter), -1 none.
  std::array<std::array<std::int8_t, 64>, 2> cbp_code;
  // The code the 16 bits ahead begin with (length 0: none).
  static Fast find(const std::vector<Fast>& fast, const std::array<std::vector<std::int16_t>, 17>& dec,
                   std::uint32_t ahead16) {
    const Fast f = fast[ahead16 >> (16 - kFastBits)];
    if (f.len != 0) return f;
    // Only codes longer than kFastBits get here. Trying the lengths in turn is unambiguous because
    // no code is the beginning of another.
    for (std::size_t len = kFastBits + 1; len <= 16; ++len) {
      const std::int16_t sym = dec[len][ahead16 >> (16 - len)];
      if (sym >= 0) return {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(sym)};
    }
    return {};
  }
  Codes() {
    const Tables& t = tables();
    for (std::size_t k = 0; k < 4; ++k)
      for (const auto& [code, v] : t.coeff_token[k]) coeff_token[k][static_cast<std::size_t>((v >> 8) * 17 + (v & 0xff))] = code;
    for (std::size_t k = 0; k < 15; ++k)
      for (const auto& [code, v] : t.total_zeros[k]) total_zeros[k][static_cast<std::size_t>(v)] = code;
    for (std::size_t k = 0; k < 3; ++k)
      for (const auto& [code, v] : t.total_zeros_dc[k]) total_zeros_dc[k][static_cast<std::size_t>(v)] = code;
    for (std::size_t k = 0; k < 7; ++k)
      for (const auto& [code, v] : t.run_before[k]) run_before[k][static_cast<std::size_t>(v)] = code;
    // The decode arrays come first, since ahead() condenses them into the fast tables.
    fill(luma, luma_huff());
    fill(chroma, chroma_huff());
    luma_fast = ahead(luma);
    chroma_fast = ahead(chroma);
    // Patterns 48 to 63 keep -1. For the rest, column 0 of kCbp fills the intra row and column 1
    // the inter row: codeNum 0 lands at intra 47 and inter 0.
    for (auto& c : cbp_code) c.fill(-1);
    for (std::size_t k = 0; k < kCbp.size(); ++k)
      for (std::size_t i = 0; i < 2; ++i) cbp_code[i][kCbp[k][i]] = static_cast<std::int8_t>(k);
  }
  static std::vector<Fast> ahead(const std::array<std::vector<std::int16_t>, 17>& dec) {
    std::vector<Fast> f(std::size_t{1} << kFastBits);
    for (std::size_t len = 1; len <= kFastBits; ++len)
      for (std::size_t code = 0; code < dec[len].size(); ++code) {
        if (dec[len][code] < 0) continue;
        // A short code owns each index that begins with it: the 2-bit code 01 fills the 256
        // entries from 256 to 511.
        const std::size_t first = code << (kFastBits - len), n = std::size_t{1} << (kFastBits - len);
        for (std::size_t k = first; k < first + n; ++k)
          f[k] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(dec[len][code])};
      }
    return f;
  }
  static void fill(std::array<std::vector<std::int16_t>, 17>& dec, const Huff& h) {
    // Free codes are marked -1 and not 0, because symbol 0x00 is a real one: it ends a block.
    for (std::size_t len = 1; len <= 16; ++len) dec[len].assign(std::size_t{1} << len, -1);
    for (std::size_t sym = 0; sym < 256; ++sym) {
      const auto [len, code] = h.code[sym];
      if (len > 0) dec[static_cast<std::size_t>(len)][code] = static_cast<std::int16_t>(sym);
    }
  }
};

// Built on the first call and shared from then on; C++ guards the initialisation of a local static
// against concurrent first calls.
const Codes& codes() {
  static const Codes c;
  return c;
}

[[noreturn, gnu::cold, gnu::noinline]] void no_code() { throw Fail{"a value outside its code table"}; }

// Small and on every coefficient's path: the rare refusal kept out of line.
inline void put(Out& w, const Codes::Code& c) {
  if (c.first == 0) no_code();
  w.put(c.first, c.second);
}

// luma4x4BlkIdx -> position in the macroblock (4x4 units).
int bx(int i) { return (i / 4 % 2) * 2 + i % 2; }
// Blocks run in Z order inside each 8x8 quarter and across the quarters. Index 6 is at column 2,
// row 1: bx gives 1 * 2 + 0 and by gives 0 * 2 + 1.
int by(int i) { return (i / 8) * 2 + i / 2 % 2; }

// The slice data of one picture from its macroblock records.
class Rebuild {
 public:
  // Holds references to r and w, which must outlive the object. The count grids are cleared only
  // here, so each picture needs a new one.
  Rebuild(Bits& r, Out& w, int w_mbs, int h_mbs, int slice_type, int nref)
      : r_(r), w_(w), wm_(w_mbs), hm_(h_mbs), type_(slice_type), nref_(nref),
        luma_(static_cast<std::size_t>(w_mbs * 4 * h_mbs * 4), 0),
        chroma_{std::vector<std::uint8_t>(static_cast<std::size_t>(w_mbs * 2 * h_mbs * 2), 0),
                std::vector<std::uint8_t>(static_cast<std::size_t>(w_mbs * 2 * h_mbs * 2), 0)} {}

  // Records come in raster order, so the counts to the left and above are in place when a block
  // needs them. Skips add up until the next coded macroblock writes their number; a run that
  // reaches the end of the picture is written after the loop.
  void run() {
    const int total = wm_ * hm_;
    std::uint32_t skip = 0;
    for (int mb = 0; mb < total; ++mb) {
      mx_ = mb % wm_, my_ = mb / wm_;
      if (record(mb == total - 1, &skip)) ++skip;
      // The record ends at a word boundary, filled with 1 bits.
      fill();
    }
    if (skip > 0) w_.ue(skip);
  }

 private:
  Bits& r_;
  Out& w_;
  int wm_, hm_, type_, nref_;
  // TotalCoeff of each 4x4 block (at most 16).
  std::vector<std::uint8_t> luma_;
  std::array<std::vector<std::uint8_t>, 2> chroma_;
  int mx_ = 0, my_ = 0;

  void fill() {
    // Alignment is counted from the start of the byte array, on which read() makes sure the
    // payload begins at a whole word. At position 70 there are 26 fill bits.
    const int n = static_cast<int>((32 - r_.pos() % 32) % 32);
    if (n == 0) return;
    if (r_.fits(n)) {
      if (r_.bits(n) != (1u << n) - 1u) throw Fail{"a record's fill bit is 0"};
      return;
    }
    while (r_.pos() % 32 != 0)
      if (r_.bit() != 1) throw Fail{"a record's fill bit is 0"};
  }

  std::uint8_t& luma_at(int i) { return luma_[static_cast<std::size_t>((my_ * 4 + by(i)) * wm_ * 4 + mx_ * 4 + bx(i))]; }
  std::uint8_t& chroma_at(int c, int i) {
    return chroma_[static_cast<std::size_t>(c)][static_cast<std::size_t>((my_ * 2 + i / 2) * wm_ * 2 + mx_ * 2 + i % 2)];
  }
  // Both neighbours give their average rounded up, so 2 and 5 make 4; one alone gives its own
  // count, and none gives 0.
  static int nc(bool a, bool b, int na, int nb) { return a && b ? (na + nb + 1) >> 1 : a ? na : b ? nb : 0; }
  // Only the picture's edge makes a neighbour absent, because read() refuses a slice that does not
  // start at macroblock 0 and run() covers the whole picture.
  int nc_luma(int i) const {
    const int x = mx_ * 4 + bx(i), y = my_ * 4 + by(i), w = wm_ * 4;
    return nc(x > 0, y > 0, x > 0 ? luma_[static_cast<std::size_t>(y * w + x - 1)] : 0,
              y > 0 ? luma_[static_cast<std::size_t>((y - 1) * w + x)] : 0);
  }
  int nc_chroma(int c, int i) const {
    const int x = mx_ * 2 + i % 2, y = my_ * 2 + i / 2, w = wm_ * 2;
    const auto& g = chroma_[static_cast<std::size_t>(c)];
    return nc(x > 0, y > 0, x > 0 ? g[static_cast<std::size_t>(y * w + x - 1)] : 0,
              y > 0 ? g[static_cast<std::size_t>((y - 1) * w + x)] : 0);
  }

  // A block's coefficients, highest position first: lev[i] at position at[i].
  struct Block {
    int total = 0;
    // Left uninitialised: only the first total entries hold values.
    std::array<int, 16> lev, at;
  };

  // One block's run-size codes, highest frequency first, into b (positions
  // below max).
  void read_block(bool luma, int max, Block& b) {
    b.total = 0;
    const Codes& c = codes();
    const auto& fast = luma ? c.luma_fast : c.chroma_fast;
    const auto& dec = luma ? c.luma : c.chroma;
    // pos counts down from max, and a code's run is the number of zeros above its coefficient: a
    // run of 2 in a fresh 16-position block lands on 13. Symbol 0x00 ends the block early; a
    // coefficient at position 0 ends it without an end code.
    int pos = max;
    while (pos > 0) {
      // One look ahead holds the code and the level bits after it (at most
      // 16 + 20). The codes are prefix-free: the 16 bits ahead name at most one.
      const std::uint64_t ahead = r_.ahead();
      const std::size_t left = r_.left();
      const Codes::Fast f = Codes::find(fast, dec, static_cast<std::uint32_t>(ahead >> 48));
      // Zeros shown past the end can complete a code by chance, so its length is also held against
      // the bits really left.
      if (f.len == 0 || f.len > left) {
        if (left < 16) throw Fail{"a read past the end of its unit"};
        throw Fail{"a code outside the run-size table"};
      }
      const int sym = f.sym;
      if (sym == 0x00) {
        r_.skip(f.len);
        break;
      }
      const std::uint64_t after = ahead << f.len;
      int run = 0, level = 0, extra = 0;
      // The escape carries 4 bits of run and a signed 16-bit level, 20 bits after the code.
      if (sym == 0xf0) {
        extra = 20;
        run = static_cast<int>(after >> 60);
        level = sext(static_cast<std::uint32_t>(after >> 44), 16);
      } else {
        run = sym >> 4;
        extra = sym & 15;
        // This also keeps the shift below valid, as an extra of 0 would shift by 64.
        if (extra == 0 || extra > 10) throw Fail{"a run-size code without a level size"};
        // A size-bit amplitude with its top bit clear is a negative level,
        // taken without a branch as the signs follow no pattern.
        const auto v = static_cast<int>(after >> (64 - extra));
        // With size 3, the bits 010 give v = 2, clear = -1 and a level of 2 - 7 = -5; the bits 101
        // give clear = 0 and a level of 5.
        const int clear = (v >> (extra - 1)) - 1;  // 0 or all ones
        level = v + (clear & (1 - (1 << extra)));
      }
      if (static_cast<std::size_t>(f.len + extra) > left) throw Fail{"a read past the end of its unit"};
      // A 0 would be counted as a coefficient, and write_block would derive a negative level code
      // from it.
      if (level == 0) throw Fail{"an escaped level of 0"};
      r_.skip(f.len + extra);
      pos -= run + 1;
      // Every code lowers pos by at least one, so with max at most 16 this check also keeps total
      // inside the arrays of Block.
      if (pos < 0) throw Fail{"a run past the block's positions"};
      b.lev[static_cast<std::size_t>(b.total)] = level;
      b.at[static_cast<std::size_t>(b.total++)] = pos;
    }
  }

  // residual_block_cavlc of the block's positions below max with nC (-1:
  // chroma DC); answers TotalCoeff.
  int write_block(int nc, int max, const Block& b) {
    const Codes& c = codes();
    const std::array<int, 16>& lev = b.lev;
    const std::array<int, 16>& at = b.at;
    const int total = b.total;
    // Trailing ones are the levels of 1 or -1 that open the list, three at most; they are sent as
    // bare signs.
    int t1 = 0;
    while (t1 < total && t1 < 3 && std::abs(lev[static_cast<std::size_t>(t1)]) == 1) ++t1;
    // From nC 8 on the code is a fixed six bits, total - 1 above t1: 5 coefficients with 2
    // trailing ones make 4 << 2 | 2 = 18. An empty block takes 3, which is free because a single
    // coefficient cannot have three trailing ones.
    if (nc >= 8) {
      w_.put(6, total == 0 ? 3u : static_cast<std::uint32_t>((total - 1) << 2 | t1));
    } else {
      const std::size_t table = nc < 0 ? 3 : nc < 2 ? 0 : nc < 4 ? 1 : 2;
      put(w_, c.coeff_token[table][static_cast<std::size_t>(t1 * 17 + total)]);
    }
    if (total == 0) return 0;
    // The signs of the trailing ones, first on top; each level's prefix and
    // suffix go out as one code (at most 28 bits).
    std::uint32_t signs = 0;
    for (int i = 0; i < t1; ++i) signs = signs << 1 | (lev[static_cast<std::size_t>(i)] < 0 ? 1u : 0u);
    w_.put(t1, signs);
    // sl is the number of suffix bits of the next level. It starts at 1 in a crowded block and
    // grows with the levels written, in step with what a decoder derives.
    int sl = total > 10 && t1 < 3 ? 1 : 0;
    for (int i = t1; i < total; ++i) {
      const int lv = lev[static_cast<std::size_t>(i)];
      // levelCode: 2 |level| - 2, one more for a negative level (no branch
      // on the sign).
      std::int64_t code = 2 * std::abs(std::int64_t{lv}) - 2 + (lv < 0 ? 1 : 0);
      // With fewer than three trailing ones, the next level cannot be 1 or -1, so the two codes it
      // leaves unused are taken out: 2 becomes code 0 and -2 becomes code 1.
      if (i == t1 && t1 < 3) code -= 2;
      if (sl == 0) {
        if (code < 14) {
          w_.put(static_cast<int>(code) + 1, 1);
        } else if (code < 30) {
          // 14 zeros, a one and 4 suffix bits: code 20 goes out as 19 bits holding 16 + 6.
          w_.put(15 + 4, 1u << 4 | static_cast<std::uint32_t>(code - 14));
        } else {
          if (code - 30 >= 4096) throw Fail{"a level past what a Baseline stream codes"};
          // 15 zeros, a one and 12 bits, hence the limit of 4096 values above 30.
          w_.put(16 + 12, 1u << 12 | static_cast<std::uint32_t>(code - 30));
        }
      } else if (code < (std::int64_t{15} << sl)) {
        // code >> sl zeros, a one, then the low sl bits. With sl = 2, code 9 becomes 00101.
        w_.put(static_cast<int>(code >> sl) + 1 + sl, 1u << sl | static_cast<std::uint32_t>(code & ((1 << sl) - 1)));
      } else {
        if (code - (std::int64_t{15} << sl) >= 4096) throw Fail{"a level past what a Baseline stream codes"};
        w_.put(16 + 12, 1u << 12 | static_cast<std::uint32_t>(code - (std::int64_t{15} << sl)));
      }
      // The step to 1 has to come before the threshold test, which would otherwise shift by -1. A
      // first level of 4 therefore takes sl from 0 to 2.
      if (sl == 0) sl = 1;
      if (std::abs(lv) > (3 << (sl - 1)) && sl < 6) ++sl;
    }
    // The zeros below the highest coefficient. Positions 5, 3 and 0 give 5 + 1 - 3 = 3, followed
    // by runs of 1 and 2. The lowest coefficient's run is not written, as it is whatever remains.
    int zeros = at[0] + 1 - total;
    if (total < max) {
      if (max == 4) put(w_, c.total_zeros_dc[static_cast<std::size_t>(total - 1)][static_cast<std::size_t>(zeros)]);
      else put(w_, c.total_zeros[static_cast<std::size_t>(total - 1)][static_cast<std::size_t>(zeros)]);
    }
    for (int i = 0; i + 1 < total && zeros > 0; ++i) {
      const int run = at[static_cast<std::size_t>(i)] - at[static_cast<std::size_t>(i + 1)] - 1;
      // The row follows the zeros still to place, with more than 6 sharing the last row.
      put(w_, c.run_before[static_cast<std::size_t>(zeros > 6 ? 6 : zeros - 1)][static_cast<std::size_t>(run)]);
      zeros -= run;
    }
    return total;
  }

  void residual(bool i16, int cbp_luma, int chroma) {
    Block c;
    // The DC block picks its table from block 0's neighbours, but its own count is not stored: the
    // grid gets the counts of the blocks in the loop below.
    if (i16) {
      read_block(true, 16, c);
      write_block(nc_luma(0), 16, c);
    }
    for (int i = 0; i < 16; ++i) {
      if ((cbp_luma >> (i / 4) & 1) == 0) {
        // A block that is not sent must still be stored as 0, since later blocks and macroblocks
        // read this entry as a neighbour.
        luma_at(i) = 0;
        continue;
      }
      const int max = i16 ? 15 : 16;
      read_block(true, max, c);
      luma_at(i) = static_cast<std::uint8_t>(write_block(nc_luma(i), max, c));
    }
    // The DC blocks of both chroma planes precede all chroma AC blocks. A chroma value of 1 means
    // DC alone and 2 means DC and AC.
    for (int k = 0; k < 2 && chroma != 0; ++k) {
      read_block(false, 4, c);
      write_block(-1, 4, c);
    }
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 4; ++i) {
        if (chroma != 2) {
          chroma_at(k, i) = 0;
          continue;
        }
        read_block(false, 15, c);
        chroma_at(k, i) = static_cast<std::uint8_t>(write_block(nc_chroma(k, i), 15, c));
      }
  }

  void te(int ref) {
    // Two references take a single inverted bit and more take a ue. With one, nothing is written,
    // as only index 0 passes this check.
    if (ref < 0 || ref >= nref_) throw Fail{"a reference index past the active references"};
    if (nref_ == 2) w_.put(1, ref == 0 ? 1u : 0u);
    else if (nref_ > 2) w_.ue(static_cast<std::uint32_t>(ref));
  }
  void mvd(std::uint32_t m) {
    // The upper half-word holds the first component in 15 bits and the lower half the second in
    // 12; sext drops the bits above each.
    w_.se(sext(m >> 16, 15));
    w_.se(sext(m, 12));
  }
  void cbp(std::uint32_t v, bool intra) {
    const std::int8_t k = v < 64 ? codes().cbp_code[intra ? 0 : 1][v] : -1;
    if (k < 0) throw Fail{"a coded_block_pattern outside Table 9-4"};
    w_.ue(static_cast<std::uint32_t>(k));
  }

  // Reads one record and writes its macroblock layer; true for a P_Skip.
  bool record(bool last, std::uint32_t* skip) {
    const std::uint32_t first = r_.bits(32);
    // The top bits of the first word give the record's length: one word for a skip or a whole
    // intra macroblock, four for intra 4x4, three for one motion vector and seven for four. The
    // header is the last word, so in a one-word record both are the same.
    const bool intra = (first >> 29 & 1u) != 0;
    const bool whole = (first >> 30 & 1u) != 0;
    int words = 1;
    if (intra) words = whole ? 1 : 4;
    else if ((first >> 31 & 1u) == 0) words = whole ? 3 : 7;
    std::array<std::uint32_t, 7> w{first};
    for (int i = 1; i < words; ++i) w[static_cast<std::size_t>(i)] = r_.bits(32);
    const std::uint32_t hdr = w[static_cast<std::size_t>(words - 1)];
    // Position bits and the flags word: a record read out of step shows here.
    for (int i : {0, words - 1}) {
      const std::uint32_t x = w[static_cast<std::size_t>(i)];
      // Bit 28 is set just for the last macroblock, bit 15 for the first column and bit 14 for the
      // first row; the bits of 0xf8f must be 0.
      if ((x >> 28 & 1u) != (last ? 1u : 0u) || (x >> 15 & 1u) != (mx_ == 0 ? 1u : 0u) ||
          (x >> 14 & 1u) != (my_ == 0 ? 1u : 0u) || (x & 0xf8fu) != 0)
        throw Fail{"a record out of its place"};
    }
    if (words > 1) {
      // The first word has to equal the header with bits 27 to 16, 13 to 8 and 3 cleared. Bits 4
      // to 6, where the header keeps a reference index, stay in the comparison, so both words must
      // agree on them.
      std::uint32_t want = hdr & ~(0x0fff0000u | 0x3f00u | 0x8u);
      if (words == 3) want &= 0x7fffffffu;
      if (first != want || (words == 3 && (hdr >> 31) != 0)) throw Fail{"a flags word that is not its header's"};
    }
    if (!intra && words == 1) {
      if (type_ != 0) throw Fail{"a skipped macroblock in an I slice"};
      for (int i = 0; i < 16; ++i) luma_at(i) = 0;
      for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i) chroma_at(k, i) = 0;
      return true;
    }
    if (type_ == 0) {
      w_.ue(*skip);
      *skip = 0;
    }
    const std::uint32_t offset = type_ == 0 ? 5 : 0;
    const std::int32_t dq = sext(hdr >> 16, 6);
    const std::uint32_t cpred = hdr >> 12 & 3u;
    if (intra && whole) {
      const std::uint32_t chroma = hdr >> 26 & 3u, pred = hdr >> 24 & 3u, ac = hdr >> 22 & 1u;
      if (chroma == 3) throw Fail{"a chroma value of 3"};
      // Prediction 2 with chroma 1 and luma AC gives 1 + 2 + 4 + 12 = 19, or 24 in a P slice. The
      // pattern is part of the type here, so no coded_block_pattern follows.
      w_.ue(offset + 1 + pred + 4 * chroma + 12 * ac);
      w_.ue(cpred);
      w_.se(dq);
      residual(true, ac != 0 ? 15 : 0, static_cast<int>(chroma));
      return false;
    }
    const std::uint32_t pattern = hdr >> 22 & 63u;
    if ((pattern >> 4) == 3) throw Fail{"a chroma value of 3"};
    if (intra) {
      w_.ue(offset);
      for (int i = 0; i < 16; ++i) {
        // Words 1 and 2 hold sixteen 4-bit codes, the first block on top. 8 means the predicted
        // mode and costs a single 1 bit; 0 to 7 go out as four bits whose leading 0 is the flag.
        const std::uint32_t m = w[static_cast<std::size_t>(1 + i / 8)] >> (28 - 4 * (i % 8)) & 15u;
        if (m == 8) w_.put(1, 1);
        else if (m < 8) w_.put(4, m);
        else throw Fail{"an intra 4x4 code outside 0 to 8"};
      }
      w_.ue(cpred);
      cbp(pattern, true);
    } else {
      if (type_ != 0) throw Fail{"an inter macroblock in an I slice"};
      if (words == 3) {
        w_.ue(0);
        te(static_cast<int>(hdr >> 4 & 7u));
        mvd(w[1]);
      } else {
        w_.ue(3);
        w_.put(4, 0xf);  // four sub_mb_type 0 (P_L0_8x8)
        // The first index sits in the header and the other three in word 1, with the vectors in
        // words 2 to 5. The syntax wants all indices before the first vector.
        const std::array<int, 4> ref = {static_cast<int>(hdr >> 4 & 7u), static_cast<int>(w[1] >> 24 & 7u),
                                        static_cast<int>(w[1] >> 20 & 7u), static_cast<int>(w[1] >> 16 & 7u)};
        for (int x : ref) te(x);
        for (int i = 0; i < 4; ++i) mvd(w[static_cast<std::size_t>(2 + i)]);
      }
      cbp(pattern, false);
    }
    // Without coefficients the stream has no place for the quantiser delta, so dq is dropped; the
    // whole intra branch above writes it regardless.
    if (pattern != 0) w_.se(dq);
    residual(false, static_cast<int>(pattern & 15u), static_cast<int>(pattern >> 4));
    return false;
  }
};

struct SliceHeader {
  int nal_type = 0, first_mb = 0, slice_type = 0, pps_id = 0, nref = 1;
  std::size_t bits = 0;  // after the NAL unit header byte
};

}  // namespace

// Drops a 3 that follows two zeros: 00 00 03 01 becomes 00 00 01. The zero count restarts there,
// so the bytes after it are judged afresh.
std::vector<std::uint8_t> unescape_nal(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (zeros >= 2 && p[k] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[k] == 0 ? zeros + 1 : 0;
    out.push_back(p[k]);
  }
  return out;
}

// Puts a 3 before any byte of 0 to 3 that follows two zeros, so that no start code can appear
// inside the unit: 00 00 01 becomes 00 00 03 01.
std::vector<std::uint8_t> escape_nal(const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  int zeros = 0;
  for (std::size_t k = 0; k < rbsp.size(); ++k) {
    if (k > 0 && zeros >= 2 && rbsp[k] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(rbsp[k]);
    zeros = rbsp[k] == 0 ? zeros + 1 : 0;
  }
  return out;
}

void CavldReader::reset() {
  sps_.clear();
  pps_.clear();
}

// Reading starts at byte 1, behind the NAL unit header. A set is stored only after its last field
// was read, so one cut short leaves an earlier set of the same id in place.
void CavldReader::take_set(const std::vector<std::uint8_t>& rbsp) {
  if (rbsp.empty()) return;
  try {
    Bits r(rbsp.data(), 1, rbsp.size());
    if ((rbsp[0] & 0x1f) == 7) {
      Sps s;
      const std::uint32_t profile = r.bits(8);
      r.bits(16);
      const int id = static_cast<int>(r.ue());
      // Sets of these profiles carry extra chroma and bit depth fields, which must be read past
      // for the later fields to line up.
      if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
          profile == 86 || profile == 118 || profile == 128) {
        const std::uint32_t chroma = r.ue();
        if (chroma == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit() != 0) return;  // scaling lists: nothing the CAVLD path carries
      }
      // Widths past 16 bits are a damaged set: it is not kept, and a set of
      // that id kept before no longer holds either.
      const auto damaged = [&] { sps_.erase(id); };
      const std::uint32_t frame_num_minus4 = r.ue();
      if (frame_num_minus4 > kMaxLog2Minus4) return damaged();
      s.log2_max_frame_num = static_cast<int>(frame_num_minus4) + 4;
      s.poc_type = static_cast<int>(r.ue());
      if (s.poc_type == 0) {
        const std::uint32_t poc_lsb_minus4 = r.ue();
        if (poc_lsb_minus4 > kMaxLog2Minus4) return damaged();
        s.log2_max_poc_lsb = static_cast<int>(poc_lsb_minus4) + 4;
      } else if (s.poc_type == 1) {
        s.delta_pic_order_always_zero = r.bit() != 0;
        r.se();
        r.se();
        const std::uint32_t k = r.ue();
        if (k > 255) return;
        for (std::uint32_t i = 0; i < k; ++i) r.se();
      }
      r.ue();
      r.bit();
      s.width_mbs = static_cast<int>(r.ue()) + 1;
      s.height_mbs = static_cast<int>(r.ue()) + 1;
      s.frame_mbs_only = r.bit() != 0;
      if (s.width_mbs > 512 || s.height_mbs > 512) return;
      sps_[id] = s;
    } else if ((rbsp[0] & 0x1f) == 8) {
      Pps p;
      const int id = static_cast<int>(r.ue());
      p.sps_id = static_cast<int>(r.ue());
      p.cabac = r.bit() != 0;
      p.pic_order_present = r.bit() != 0;
      p.slice_groups = static_cast<int>(r.ue()) + 1;
      // With several slice groups the remaining fields are not read, but the set is kept so that
      // read() finds it and turns its slices away.
      if (p.slice_groups == 1) {
        p.num_ref_l0 = static_cast<int>(r.ue()) + 1;
        r.ue();
        p.weighted_pred = r.bit() != 0;
        r.bits(2);
        r.se();
        r.se();
        r.se();
        p.deblocking_control = r.bit() != 0;
        r.bit();
        p.redundant_pic_cnt = r.bit() != 0;
      }
      pps_[id] = p;
    }
  } catch (const Fail&) {
    // A set cut short is not kept.
  }
}

// Answers false also for an unknown parameter set or a unit cut short. With empty input the reader
// starts past its end, which leads to the catch.
bool CavldReader::cavlc_slice(const std::vector<std::uint8_t>& rbsp) const {
  try {
    Bits r(rbsp.data(), 1, rbsp.size());
    r.ue();
    r.ue();
    const auto p = pps_.find(static_cast<int>(r.ue()));
    return p != pps_.end() && !p->second.cabac;
  } catch (const Fail&) {
    return false;
  }
}

bool CavldReader::slice_order(const std::vector<std::uint8_t>& rbsp, SliceOrder* out) const {
  if (rbsp.empty()) return false;
  try {
    Bits r(rbsp.data(), 1, rbsp.size());
    r.ue();
    // Types 5 to 9 repeat 0 to 4, so the modulo leaves 2 and 4 as the intra ones.
    const std::uint32_t st = r.ue() % 5;
    const auto pi = pps_.find(static_cast<int>(r.ue()));
    if (pi == pps_.end()) return false;
    const auto si = sps_.find(pi->second.sps_id);
    if (si == sps_.end()) return false;
    const Sps& s = si->second;
    SliceOrder o;
    o.intra = st == 2 || st == 4;
    // The fields up to the order count have to be read in turn, with widths from the SPS:
    // frame_num, the field flags when frames are not the only form, then an id in units of type 5.
    r.bits(s.log2_max_frame_num);
    if (!s.frame_mbs_only && r.bit() != 0) r.bit();
    if ((rbsp[0] & 0x1f) == 5) r.ue();
    if (s.poc_type == 0) {
      o.poc_lsb = static_cast<int>(r.bits(s.log2_max_poc_lsb));
      o.log2_max_poc_lsb = s.log2_max_poc_lsb;
    }
    *out = o;
    return true;
  } catch (const Fail&) {
    return false;
  }
}

CavldReader::Result CavldReader::read(const std::uint8_t* b, std::size_t n, std::size_t limit) {
  Result res;
  // The units passed ahead of the slice: each ends at the next word-aligned
  // start code of a unit that may follow it.
  struct Unit {
    std::size_t at, len;  // the NAL unit (header byte first), trailing zeros stripped
  };
  std::vector<Unit> passed;
  std::size_t pos = 0;
  for (;;) {
    if (!start_at(b, n, pos) || pos + 5 > n) return res;
    const int type = b[pos + 4] & 0x1f;
    if (type == 1 || type == 5) break;
    if (type != 7 && type != 8 && type != 26) return res;
    std::size_t q = pos + 8;
    // Sets are short: a plain stream's units are not word-aligned, and the
    // search for them ends here.
    const std::size_t bound = std::min(n, pos + 4096);
    // Steps by whole words from pos, which itself starts at 0, so each unit found lies on a word
    // boundary of b. The alignment checks further down rest on this.
    for (; q + 5 <= bound; q += 4) {
      if (!start_at(b, n, q) || (b[q + 4] & 0x80) != 0) continue;
      const int t = b[q + 4] & 0x1f;
      if (t == 1 || t == 5 || t == 7 || t == 8 || t == 26) break;
    }
    if (q + 5 > bound) return res;
    std::size_t end = q;
    while (end > pos + 5 && b[end - 1] == 0) --end;
    passed.push_back({pos + 4, end - pos - 4});
    pos = q;
  }
  // Sets are taken as the DSP meets them, whatever the stream turns out to be.
  for (const Unit& u : passed)
    if ((b[u.at] & 0x1f) != 26) take_set(unescape_nal(b + u.at, u.len));
  const std::uint8_t nal = b[pos + 4];
  SliceHeader h;
  h.nal_type = nal & 0x1f;
  const std::size_t slice_at = pos + 4;
  try {
    Bits r(b, slice_at + 1, n);
    h.first_mb = static_cast<int>(r.ue());
    const std::uint32_t st = r.ue();
    h.slice_type = static_cast<int>(st > 4 ? st - 5 : st);
    h.pps_id = static_cast<int>(r.ue());
    const auto pi = pps_.find(h.pps_id);
    // Up to the data unit check, a mismatch leaves the result Plain: the bytes are not called
    // damaged, just not a picture of this kind.
    if (pi == pps_.end() || pi->second.cabac || pi->second.slice_groups != 1) return res;
    const Pps& p = pi->second;
    const auto si = sps_.find(p.sps_id);
    if (si == sps_.end()) return res;
    const Sps& s = si->second;
    if (h.slice_type != 0 && h.slice_type != 2) return res;
    r.bits(s.log2_max_frame_num);
    if (!s.frame_mbs_only && r.bit() != 0) r.bit();
    if (h.nal_type == 5) r.ue();
    if (s.poc_type == 0) {
      r.bits(s.log2_max_poc_lsb);
      if (p.pic_order_present) r.se();
    } else if (s.poc_type == 1 && !s.delta_pic_order_always_zero) {
      r.se();
      if (p.pic_order_present) r.se();
    }
    if (p.redundant_pic_cnt) r.ue();
    h.nref = h.slice_type == 0 ? p.num_ref_l0 : 0;
    if (h.slice_type == 0) {
      if (r.bit() != 0) h.nref = static_cast<int>(r.ue()) + 1;
      if (r.bit() != 0)
        for (int k = 0;; ++k) {
          // The cap ends the loop on data that never gives the closing code.
          if (k > 64) return res;
          const std::uint32_t idc = r.ue();
          if (idc == 3) break;
          r.ue();
        }
      if (p.weighted_pred) return res;
    }
    if ((nal >> 5 & 3) != 0) {
      if (h.nal_type == 5) {
        r.bits(2);
      } else if (r.bit() != 0) {
        for (int k = 0;; ++k) {
          if (k > 64) return res;
          const std::uint32_t op = r.ue();
          if (op == 0) break;
          // Operation 3 takes two operands, here and two lines below; 5 takes none.
          if (op == 1 || op == 3) r.ue();
          if (op == 2) r.ue();
          if (op == 3 || op == 6) r.ue();
          if (op == 4) r.ue();
        }
      }
    }
    r.se();
    if (p.deblocking_control && r.ue() != 1) {
      r.se();
      r.se();
    }
    h.bits = r.pos() - (slice_at + 1) * 8;
    // The data unit follows the slice header's last word.
    const std::size_t du = slice_at + 4 * ((8 + h.bits + 31) / 32);
    if (du + 13 > n || !start_at(b, n, du) || b[du + 4] != 0x3b) return res;

    // A CAVLD picture: from here on a fault makes it a damaged one.
    res.kind = Kind::Damaged;
    // Until the trailer is found, a damaged picture uses up limit bytes, or all n when limit is 0
    // or too large.
    res.used = limit > 0 && limit <= n ? limit : n;
    const std::uint32_t L = be32(b + du + 5), V = be32(b + du + 9);
    // The payload starts at du + 13 + V, and du is a multiple of 4, so V = 3 + 4k puts it on a
    // word boundary, as Rebuild::fill needs.
    if (V < 3 || (V - 3) % 4 != 0) throw Fail{"a data unit offset V that is not 3 + 4k"};
    const std::size_t payload = du + 13 + V;
    // The first test must come first: with payload past n, the unsigned n - payload would wrap to
    // a huge value.
    if (payload > n || L > n - payload) throw Fail{"a data unit longer than the bytes announced"};
    const std::size_t trailer = payload + L;
    if (trailer + 64 > n) throw Fail{"a picture without its trailer"};
    const std::uint8_t* t = b + trailer;
    static constexpr std::uint8_t kEos[8] = {0, 0, 0, 1, 0x0a, 0, 0, 0};
    static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    res.end_of_sequence = std::equal(kEos, kEos + 8, t);
    // The trailer is 64 bytes: an optional end of sequence unit in the first 8, zeros up to byte
    // 56 and the closing pattern in the last 8.
    for (std::size_t k = res.end_of_sequence ? 8 : 0; k < 56; ++k)
      if (t[k] != 0) throw Fail{"a trailer that is not one"};
    if (!std::equal(kEnd, kEnd + 8, t + 56)) throw Fail{"a trailer that is not one"};
    // Now the true length is known, so a fault found later costs only this picture's bytes.
    res.used = trailer + 64;
    if (h.first_mb != 0) throw Fail{"a slice that does not start the picture"};
    if (L % 32 != 0) throw Fail{"a payload length L that is not a multiple of 32"};

    Out w(L + h.bits / 8 + 64);
    w.put(8, nal);
    // hb stays where the header ends after this loop; the check of the padding bits further down
    // goes on from there.
    Bits hb(b, slice_at + 1, n);
    for (std::size_t k = 0; k < h.bits; k += 32) {
      const int take = static_cast<int>(std::min<std::size_t>(32, h.bits - k));
      w.put(take, hb.bits(take));
    }
    Bits rec(b, payload, trailer);
    Rebuild(rec, w, s.width_mbs, s.height_mbs, h.slice_type, h.nref).run();
    // The records end on a word and L is rounded up to 32 bytes: records of 72 bytes need L = 96.
    if ((rec.pos() / 8 - payload + 31) / 32 * 32 != L) throw Fail{"more payload than macroblock records"};
    for (std::size_t k = rec.pos() / 8; k < trailer; ++k)
      if (b[k] != 0) throw Fail{"payload padding that is not zero"};
    for (std::size_t k = h.bits; k < 32 * ((8 + h.bits + 31) / 32) - 8; ++k)
      if (hb.bit() != 0) throw Fail{"bits after the slice header that are not zero"};
    // The stop bit and zeros up to the byte boundary close the slice, and they must go in before
    // bytes() is called.
    w.put(1, 1);
    w.put(static_cast<int>((8 - w.bits() % 8) % 8), 0);
    res.slice = escape_nal(w.bytes());
    for (const Unit& u : passed) {
      if ((b[u.at] & 0x1f) == 26) {
        // Units of type 26 are reported by the offset of their start code and left out of the
        // access unit.
        res.gop_at.push_back(u.at - 4);
        continue;
      }
      res.au.insert(res.au.end(), kStart, kStart + 4);
      const std::vector<std::uint8_t> unit(b + u.at, b + u.at + u.len);
      const std::vector<std::uint8_t> esc = escape_nal(unit);
      res.au.insert(res.au.end(), esc.begin(), esc.end());
    }
    res.au.insert(res.au.end(), kStart, kStart + 4);
    res.au.insert(res.au.end(), res.slice.begin(), res.slice.end());
    res.kind = Kind::Picture;
    return res;
  } catch (const Fail& f) {
    // A Fail while the kind is still Plain came from the slice header, before the data unit was
    // recognised, so the answer is a fresh Plain result.
    if (res.kind == Kind::Plain) return Result{};
    res.why = f.why;
    res.au.clear();
    res.slice.clear();
    return res;
  }
}

}  // namespace dspm
