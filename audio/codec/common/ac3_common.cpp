/*
 * Holds the AC-3 bit allocation steps shared by its callers, with the tables, transform window and
 * CRC they go with. mask_curve turns exponents into a power value per bin and a masking level per
 * band; bap_from_mask compares the two and picks an allocation pointer per bin. It must therefore
 * run after mask_curve over the same bin range, but can be repeated with other SNR offsets,
 * because it leaves both arrays as they were.
 */
#include "ac3_common.h"

#include "codec/codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ac3 {

// Band edges: 28 single bins, then bands of 3, 6, 12 and 24 bins.
const BandTables kBand = [] {
  BandTables t{};
  int b = 0, bin = 0;
  auto add = [&](int count, int width) {
    for (int i = 0; i < count; ++i, ++b) {
      t.start[b] = static_cast<std::uint8_t>(bin);
      t.size[b] = static_cast<std::uint8_t>(width);
      for (int k = 0; k < width && bin < 256; ++k) t.mask[bin++] = static_cast<std::uint8_t>(b);
    }
  };
  add(28, 1);
  add(7, 3);
  add(6, 6);
  add(4, 12);
  add(5, 24);
  // The bands above end at 28 + 21 + 36 + 48 + 120 = 253, so bins 253 to 255 are mapped to the
  // last band, 49.
  for (; bin < 256; ++bin) t.mask[bin] = 49;
  return t;
}();

void mask_curve(const std::uint8_t* exp, unsigned start, unsigned end, const AllocParams& p, int fleak, int sleak,
                std::int16_t* psd, std::int16_t* mask) {
  if (end <= start) return;
  std::array<int, kBands> bndpsd{}, excite{};
  // Exponent 0 gives 3072 and each further step takes off 128, so exponent 24 gives 0.
  for (unsigned i = start; i < end; ++i) psd[i] = static_cast<std::int16_t>(3072 - (static_cast<int>(exp[i]) << 7));
  // Adds two log-domain powers: the larger one plus a correction looked up by half their distance.
  auto logadd = [](int a, int bb) {
    const int d = a - bb;
    const int addr = std::min(std::abs(d) >> 1, 255);
    return d >= 0 ? a + kLogAdd[addr] : bb + kLogAdd[addr];
  };
  unsigned j = start, k = kBand.mask[start], lastbin = 0;
  do {
    // The range may stop inside a band, so the band is cut at end.
    lastbin = std::min<unsigned>(kBand.start[k] + kBand.size[k], end);
    bndpsd[k] = psd[j++];
    for (; j < lastbin; ++j) bndpsd[k] = logadd(bndpsd[k], psd[j]);
    ++k;
  } while (end > lastbin);
  const int bndstrt = kBand.mask[start], bndend = kBand.mask[end - 1] + 1;
  const int fg = p.fgain;
  auto lowcomp_of = [&](int a, int b0, int b1, int bin) {
    // Only a rise of exactly 256 to the next band sets the compensation; a fall lets it decay by
    // 64, anything else keeps it.
    if (bin < 7) {
      if (b0 + 256 == b1) a = 384;
      else if (b0 > b1) a = std::max(0, a - 64);
    } else if (bin < 20) {
      if (b0 + 256 == b1) a = 320;
      else if (b0 > b1) a = std::max(0, a - 64);
    } else {
      a = std::max(0, a - 128);
    }
    return a;
  };
  int begin = 0, fastleak = 0, slowleak = 0;
  if (bndstrt == 0) {
    int lowcomp = lowcomp_of(0, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fg - lowcomp;
    lowcomp = lowcomp_of(lowcomp, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fg - lowcomp;
    begin = 7;
    for (int bin = 2; bin < 7; ++bin) {
      // When the range ends with band 6, band 7 holds just its initial zero and must not be
      // compared.
      if (bndend != 7 || bin != 6) lowcomp = lowcomp_of(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak = bndpsd[bin] - fg;
      slowleak = bndpsd[bin] - p.sgain;
      excite[bin] = fastleak - lowcomp;
      if (bndend != 7 || bin != 6) {
        // Up to the first band that is not above its successor, the leaks restart at each band;
        // after it they decay from band to band.
        if (bndpsd[bin] <= bndpsd[bin + 1]) {
          begin = bin + 1;
          break;
        }
      }
    }
    for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
      if (bndend != 7 || bin != 6) lowcomp = lowcomp_of(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak = std::max(fastleak - p.fdecay, bndpsd[bin] - fg);
      slowleak = std::max(slowleak - p.sdecay, bndpsd[bin] - p.sgain);
      excite[bin] = std::max(fastleak - lowcomp, slowleak);
    }
    begin = 22;
  } else {
    // A range that starts above band 0 continues from the caller's leak values and gets no
    // low-frequency compensation.
    begin = bndstrt;
    fastleak = fleak;
    slowleak = sleak;
  }
  for (int bin = begin; bin < bndend; ++bin) {
    fastleak = std::max(fastleak - p.fdecay, bndpsd[bin] - fg);
    slowleak = std::max(slowleak - p.sdecay, bndpsd[bin] - p.sgain);
    excite[bin] = std::max(fastleak, slowleak);
  }
  for (int bin = bndstrt; bin < bndend; ++bin) {
    // Bands under the knee get a quarter of the shortfall added: 400 below raises the excitation
    // by 100.
    if (bndpsd[bin] < p.dbknee) excite[bin] += (p.dbknee - bndpsd[bin]) >> 2;
    mask[bin] = static_cast<std::int16_t>(std::max<int>(excite[bin], kHth[bin][p.fscod]));
  }
}

bool bap_from_mask(const std::int16_t* psd, const std::int16_t* mask, unsigned start, unsigned end, int snroffset,
                   int floor, std::uint8_t* bap, std::uint16_t* hist) {
  if (end <= start) return true;
  if (snroffset == -960) {
    // All offsets zero: no mantissas at all.
    for (unsigned i = start; i < end; ++i) bap[i] = 0;
    if (hist != nullptr) hist[0] = static_cast<std::uint16_t>(hist[0] + end - start);
    return true;
  }
  bool ok = true;
  unsigned i = start, j = kBand.mask[start], lastbin = 0;
  do {
    lastbin = std::min<unsigned>(kBand.start[j] + kBand.size[j], end);
    int m = mask[j] - snroffset - floor;
    // Past this limit the bit mask below would wrap, 0x2000 becoming 0; the pointers are still
    // filled, and the result reports it.
    if (m > 0x1FE0) ok = false;
    if (m < 0) m = 0;
    m &= 0x1FE0;
    m += floor;
    for (; i < lastbin; ++i) {
      // One table step stands for 32 units of power above the mask.
      const int addr = std::clamp((psd[i] - m) >> 5, 0, 63);
      bap[i] = kBapTab[addr];
      if (hist != nullptr) ++hist[bap[i]];
    }
    ++j;
  } while (end > lastbin);
  return ok;
}

namespace {


const std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t r = static_cast<std::uint16_t>(i << 8);
    // Polynomial 0x8005, top bit first: entry 1 shifts up to 0x8000 and ends as 0x8005.
    for (int b = 0; b < 8; ++b) r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
    t[i] = r;
  }
  return t;
}();

}  // namespace

// Kaiser-Bessel-derived window: the square root of the kernel's running sum over its total, scaled
// by 2^31 and built on the first call.
const std::array<std::int32_t, 256>& window() {
  static const std::array<std::int32_t, 256> w = [] {
    std::array<std::int32_t, 256> t{};
    constexpr double kPi = 3.14159265358979323846;
    double kern[257];
    double total = 0.0;
    for (int j = 0; j <= 256; ++j) {
      const double r = (j - 128.0) / 128.0;
      kern[j] = codec::bessel_i0(kPi * 5.0 * std::sqrt(std::max(0.0, 1.0 - r * r)));
      total += kern[j];
    }
    double acc = 0.0;
    for (int n = 0; n < 256; ++n) {
      acc += kern[n];
      const double s = std::round(std::sqrt(acc / total) * 2147483648.0);
      // A value that rounds to 2^31 does not fit the type and is held at the maximum.
      t[static_cast<std::size_t>(n)] = s >= 2147483647.0 ? 0x7FFFFFFF : static_cast<std::int32_t>(s);
    }
    return t;
  }();
  return w;
}

// Takes the high byte of each word first; passing an earlier result as init continues that
// checksum.
std::uint16_t crc16(const std::uint16_t* words, unsigned count, std::uint16_t init) {
  std::uint16_t r = init;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned hi = words[i] >> 8, lo = words[i] & 0xFF;
    r = static_cast<std::uint16_t>(r << 8 ^ kCrcTable[(r >> 8) ^ hi]);
    r = static_cast<std::uint16_t>(r << 8 ^ kCrcTable[(r >> 8) ^ lo]);
  }
  return r;
}

}  // namespace ac3
