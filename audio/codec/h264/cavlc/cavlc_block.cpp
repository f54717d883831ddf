// Bit writer, run-size decoding of the DSP's coefficient carriage and the
// CAVLC residual block coder.
#include <bit>
#include <cstdlib>

#include "cavlc_internal.h"

namespace cavlc {

void BitWriter::start(std::uint8_t* ring, std::uint32_t size, std::uint32_t pos) {
  ring_ = ring;
  size_ = size;
  pos_ = pos;
  acc_ = 0;
  nacc_ = 0;
  zeros_ = 0;
  bytes_ = 0;
}

void BitWriter::trailing() {
  put(1, 1);
  if ((nacc_ & 7u) != 0) put(8 - (nacc_ & 7u), 0);
  flush();
}

namespace {

// Canonical decoder (T.81 F.2.2.3) with a lookup of the codes of up to 8
// bits: entry = length << 8 | symbol, 0 when the code is longer.
struct HuffDecoder {
  std::array<std::uint16_t, 256> fast{};
  std::array<std::int32_t, 17> mincode{}, maxcode{}, valptr{};
  std::array<std::uint8_t, 162> vals{};
};

constexpr HuffDecoder make_decoder(const std::uint8_t (&bits)[16], const std::uint8_t (&vals)[162]) {
  HuffDecoder d{};
  std::int32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    d.valptr[len] = k;
    d.mincode[len] = code;
    d.maxcode[len] = bits[len - 1] == 0 ? -1 : code + bits[len - 1] - 1;
    for (int i = 0; i < bits[len - 1]; ++i, ++k, ++code) {
      d.vals[k] = vals[k];
      if (len <= 8)
        for (int fill = 0; fill < (1 << (8 - len)); ++fill)
          d.fast[(code << (8 - len)) | fill] = static_cast<std::uint16_t>(len << 8 | vals[k]);
    }
    code <<= 1;
  }
  return d;
}

constexpr HuffDecoder kLumaDecoder = make_decoder(kLumaBits, kLumaVals);
constexpr HuffDecoder kChromaDecoder = make_decoder(kChromaBits, kChromaVals);
constexpr int kNoSymbol = -1;

int decode_symbol(MbReader& r, const HuffDecoder& d) {
  std::uint32_t v = r.peek(16);
  std::uint16_t f = d.fast[v >> 8];
  if (f != 0) {
    r.skip(f >> 8);
    return f & 0xff;
  }
  // The shortest length whose codes take the bits: every length tried at
  // once, the first that fits picked.
  unsigned fits = 0;
  for (int len = 9; len <= 16; ++len)
    fits |= (static_cast<std::int32_t>(v >> (16 - len)) <= d.maxcode[static_cast<std::size_t>(len)] ? 1u : 0u)
            << (len - 9);
  if (fits == 0) return kNoSymbol;
  const int len = 9 + std::countr_zero(fits);
  const auto code = static_cast<std::int32_t>(v >> (16 - len));
  r.skip(static_cast<unsigned>(len));
  return d.vals[static_cast<std::size_t>(d.valptr[len] + code - d.mincode[len])];
}

constexpr int kEob = 0x00;
constexpr int kEscape = 0xf0;

// Pairs whose code and level bits together fit the next kPairBits bits,
// decoded in one lookup: entry = level << 16 | run << 8 | bits taken; the
// end of block has run kEndRun, the escape code run kEscapeRun (its run and
// level follow); 0 for everything else (longer pairs).
constexpr unsigned kPairBits = 11;
constexpr std::uint32_t kEndRun = 0xff, kEscapeRun = 0xfe;
struct PairTable {
  std::array<std::uint32_t, 1u << kPairBits> e{};
};

constexpr PairTable make_pairs(const HuffDecoder& d) {
  PairTable t{};
  for (std::uint32_t p = 0; p < (1u << kPairBits); ++p) {
    // The code these bits begin with (T.81 F.2.2.3 up to kPairBits bits).
    unsigned len = 0, sym = 0;
    for (unsigned l = 1; l <= kPairBits && len == 0; ++l) {
      const auto code = static_cast<std::int32_t>(p >> (kPairBits - l));
      if (code <= d.maxcode[l]) {
        len = l;
        sym = d.vals[static_cast<std::size_t>(d.valptr[l] + code - d.mincode[l])];
      }
    }
    if (len == 0) continue;
    unsigned size = sym & 15u;
    if (sym == kEob || sym == kEscape) {
      t.e[p] = (sym == kEob ? kEndRun : kEscapeRun) << 8 | len;
      continue;
    }
    if (size == 0 || len + size > kPairBits) continue;
    auto bits = static_cast<std::int32_t>((p >> (kPairBits - len - size)) & ((1u << size) - 1u));
    std::int32_t level = (bits >> (size - 1)) != 0 ? bits : bits - (1 << size) + 1;
    t.e[p] = static_cast<std::uint32_t>(static_cast<std::uint16_t>(level)) << 16 | (sym >> 4) << 8 | (len + size);
  }
  return t;
}

constexpr PairTable kLumaPairs = make_pairs(kLumaDecoder);
constexpr PairTable kChromaPairs = make_pairs(kChromaDecoder);

const Vlc& coeff_token(int nc, int total, int t1) {
  if (nc < 0) return kCoeffTokenChromaDc[static_cast<std::size_t>(total * 4 + t1)];
  constexpr std::uint8_t kClass[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  int cls = kClass[nc > 16 ? 16 : nc];
  return kCoeffToken[static_cast<std::size_t>(cls)][static_cast<std::size_t>(total * 4 + t1)];
}

// level_prefix and level_suffix of one levelCode (9.2.2.1 run backwards).
void put_level(BitWriter& w, std::uint32_t level_code, unsigned suffix_len) {
  unsigned prefix;
  unsigned suffix_size;
  std::uint32_t suffix;
  if (suffix_len == 0 && level_code < 14) {
    prefix = level_code;
    suffix_size = 0;
    suffix = 0;
  } else if (suffix_len == 0 && level_code < 30) {
    prefix = 14;
    suffix_size = 4;
    suffix = level_code - 14;
  } else if (suffix_len > 0 && level_code < (15u << suffix_len)) {
    prefix = level_code >> suffix_len;
    suffix_size = suffix_len;
    suffix = level_code & ((1u << suffix_len) - 1u);
  } else {
    // Escape: what the prefix-15 code leaves over, in a 12-bit suffix or,
    // past 4095, with the longer prefixes of the High profiles.
    std::uint32_t excess = level_code - (15u << suffix_len) - (suffix_len == 0 ? 15u : 0u);
    prefix = 15;
    while (excess >= (1u << (prefix - 2)) - 4096u) ++prefix;
    suffix_size = prefix - 3;
    suffix = prefix == 15 ? excess : excess - ((1u << (prefix - 3)) - 4096u);
  }
  // prefix zeros then a one; long prefixes go out in two appends.
  if (prefix + 1 + suffix_size <= 32) {
    w.put(prefix + 1 + suffix_size, (1u << suffix_size) | suffix);
  } else {
    w.put(prefix + 1, 1);
    w.put(suffix_size, suffix);
  }
}

}  // namespace

namespace {

// One pair the long way (codes past the lookup, escapes); false at the end
// of the block.
bool read_pair(MbReader& r, const HuffDecoder& d, std::uint32_t* run, std::int32_t* level) {
  int sym = decode_symbol(r, d);
  if (sym == kEob || sym == kNoSymbol) return false;
  if (sym == kEscape) {
    *run = r.get(4);
    *level = static_cast<std::int16_t>(r.get(16));
  } else {
    *run = static_cast<std::uint32_t>(sym) >> 4;
    unsigned size = static_cast<unsigned>(sym) & 15u;
    auto bits = static_cast<std::int32_t>(r.get(size));
    *level = size == 0 ? 0 : (bits >> (size - 1)) != 0 ? bits : bits - (1 << size) + 1;
  }
  return true;
}

}  // namespace

int read_block(MbReader& reader, RunSize table, int max_coeff, Coeff* list, std::uint32_t* zeros) {
  // Works on a copy the list's stores cannot reach, so the reader's state
  // stays in registers; the copy goes back at the end.
  MbReader r = reader;
  const HuffDecoder& d = table == RunSize::kLuma ? kLumaDecoder : kChromaDecoder;
  const PairTable& pairs = table == RunSize::kLuma ? kLumaPairs : kChromaPairs;
  int used = 0, total = 0;
  std::uint32_t pending = 0, sum = 0;
  while (used < max_coeff) {
    std::uint32_t run;
    std::int32_t level;
    std::uint32_t e = pairs.e[r.peek(kPairBits)];
    if (e != 0) {
      r.skip(e & 0xffu);
      run = (e >> 8) & 0xffu;
      if (run >= kEscapeRun) {
        if (run == kEndRun) break;
        run = r.get(4);
        level = static_cast<std::int16_t>(r.get(16));
      } else {
        level = static_cast<std::int16_t>(e >> 16);
      }
    } else if (!read_pair(r, d, &run, &level)) {
      break;
    }
    // A pair past the block's positions keeps to the last one.
    if (static_cast<std::uint32_t>(used) + run + 1 > static_cast<std::uint32_t>(max_coeff))
      run = static_cast<std::uint32_t>(max_coeff - used - 1);
    used += static_cast<int>(run) + 1;
    // A zero level carries only zeros.
    if (level == 0) {
      pending += run + 1;
      continue;
    }
    list[total++] = {pending + run, level};
    sum += pending + run;
    pending = 0;
  }
  reader = r;
  if (zeros != nullptr) *zeros = sum;
  return total;
}

namespace {

void code_block_on(BitWriter& w, const Coeff* list, int total, std::uint32_t zeros, int nc, int max_coeff) {
  if (total == 0) {
    const Vlc& ct = coeff_token(nc, 0, 0);
    w.put(ct.len, ct.code);
    return;
  }
  // Trailing ones and their signs from the last three levels without
  // branching on them (a position before the first reads as no one).
  auto level_at = [&](int back) {
    const int i = total - 1 - back;
    const std::int32_t v = list[i < 0 ? 0 : i].level;
    return v & -static_cast<std::int32_t>(i >= 0);
  };
  const std::int32_t l0 = level_at(0), l1 = level_at(1), l2 = level_at(2);
  const unsigned o0 = (l0 == 1) | (l0 == -1);
  const unsigned o1 = o0 & ((l1 == 1) | (l1 == -1));
  const unsigned o2 = o1 & ((l2 == 1) | (l2 == -1));
  const int t1 = static_cast<int>(o0 + o1 + o2);
  const std::uint32_t signs = ((l0 < 0 ? 4u : 0u) | (l1 < 0 ? 2u : 0u) | (l2 < 0 ? 1u : 0u)) >> (3 - t1);
  const Vlc& ct = coeff_token(nc, total, t1);
  w.put(ct.len + static_cast<unsigned>(t1), static_cast<std::uint32_t>(ct.code) << t1 | signs);

  unsigned suffix_len = total > 10 && t1 < 3 ? 1 : 0;
  // The first level after fewer than three trailing ones is coded less 2.
  std::uint32_t first_less = t1 < 3 ? 2u : 0u;
  for (int i = total - 1 - t1; i >= 0; --i) {
    std::int32_t level = list[i].level;
    std::uint32_t mag = static_cast<std::uint32_t>(level < 0 ? -static_cast<std::int64_t>(level) : level);
    std::uint32_t code = 2 * (mag - 1) + (level < 0 ? 1u : 0u) - first_less;
    first_less = 0;
    // The short form (a prefix below 14, or below 15 with a suffix) in one
    // append: prefix zeros, a one and the suffix_len low bits.
    if (code < (suffix_len == 0 ? 14u : 15u << suffix_len)) {
      w.put((code >> suffix_len) + 1 + suffix_len, (1u << suffix_len) | (code & ((1u << suffix_len) - 1u)));
    } else {
      put_level(w, code, suffix_len);
    }
    suffix_len += suffix_len == 0 ? 1u : 0u;
    suffix_len += suffix_len < 6 && mag > (3u << (suffix_len - 1)) ? 1u : 0u;
  }

  // total_zeros and the run_before codes gather in a local word (34 bits at
  // most for 16 positions) and go to the writer in one or two appends.
  std::uint64_t tail = 0;
  unsigned tail_n = 0;
  if (total < max_coeff) {
    const Vlc& tz = nc < 0 ? kTotalZerosChromaDc[static_cast<std::size_t>(total - 1)][zeros]
                           : kTotalZeros[static_cast<std::size_t>(total - 1)][zeros];
    tail = tz.code;
    tail_n = tz.len;
  }
  for (int i = total - 1; i > 0 && zeros > 0; --i) {
    std::uint32_t run = list[i].run;
    const Vlc& rb = kRunBefore[(zeros > 7 ? 7 : zeros) - 1][run];
    tail = tail << rb.len | rb.code;
    tail_n += rb.len;
    zeros -= run;
  }
  if (tail_n > 32) {
    w.put(tail_n - 32, static_cast<std::uint32_t>(tail >> 32));
    tail_n = 32;
  }
  w.put(tail_n, static_cast<std::uint32_t>(tail));
}

}  // namespace

void code_block(BitWriter& writer, const Coeff* list, int total, std::uint32_t zeros, int nc, int max_coeff) {
  code_block_on(writer, list, total, zeros, nc, max_coeff);
}

void code_block(BitWriter& writer, const Coeff* list, int total, int nc, int max_coeff) {
  std::uint32_t zeros = 0;
  for (int i = 0; i < total; ++i) zeros += list[i].run;
  code_block(writer, list, total, zeros, nc, max_coeff);
}

}  // namespace cavlc
