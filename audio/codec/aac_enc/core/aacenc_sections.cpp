/*
 * Finds a cheap way to code one channel's quantised lines and counts the bits. Bands are priced in
 * the available codebooks, joined into sections group by group, and merged while that saves bits
 * or the section list is short of room. The scalefactor differences are then derived from the
 * finished sections, so planning must come first. The section record holds the plan, the running
 * bit totals and the scratch tables, and it has to be reset before planning because sections and
 * totals are appended to it.
 */
#include "aacenc_sections.h"

#include <algorithm>
#include <cstdlib>

#include "aacenc_huff.h"
#include "aacenc_qc_budget.h"

namespace {

// Largest value each book carries; book 11 takes any with escapes.
constexpr std::int32_t kBookLav[kAacencBooks] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 16};

// Counts n - 4 prefix ones, a stop bit and n value bits, where n is the position of the top bit.
// For 40, n is 5 and the result is 7.
std::int32_t escape_bits(std::int32_t mag) {
  if (mag < 16) return 0;
  int n = 4;
  while ((mag >> (n + 1)) != 0) ++n;
  return 2 * (n - 4) + 5;
}

// The cap keeps a book invalid once any band rules it out, and stops repeated sums from
// overflowing.
void add_capped(std::int32_t* to, const std::int32_t* from) {
  for (int b = 0; b < kAacencBooks; ++b) to[b] = std::min(kAacencInvalidBits, to[b] + from[b]);
}

// Cheapest book of a vector (lowest on ties).
int cheapest(const std::int32_t* bc) {
  int best = 0;
  for (int b = 1; b < kAacencBooks; ++b)
    if (bc[b] < bc[best]) best = b;
  return best;
}

// Cost of two sections under their best common book, without changing either row.
std::int32_t merged_min(const std::int32_t* a, const std::int32_t* b) {
  std::int32_t m = kAacencInvalidBits;
  for (int k = 0; k < kAacencBooks; ++k) m = std::min(m, std::min(kAacencInvalidBits, a[k] + b[k]));
  return m;
}

}  // namespace

// The tables are filled by aacenc_sect_bits_init when the core is set up.
std::int32_t aacenc_section_side_bits(std::int32_t block_type, std::int32_t n) {
  // The clamps keep the lookup inside the tables; longer sections are priced as the last entry.
  if (block_type == kAacencBlockShort) return aacenc_sect_bits_short[std::clamp(n, 0, 15)];
  return aacenc_sect_bits_long[std::clamp(n, 0, 51)];
}

// Book 0 is valid only for an all-zero band. max_value must be the band's true maximum, as it
// decides which books can hold the values. Lines left over when the width is not a multiple of a
// book's dimension are not counted.
void aacenc_band_book_bits(const std::int16_t* values, int count, std::int32_t max_value, std::int32_t* bit_count) {
  bit_count[0] = max_value == 0 ? 0 : kAacencInvalidBits;
  for (int book = 1; book < kAacencBooks; ++book) {
    if (book < 11 && max_value > kBookLav[book]) {
      bit_count[book] = kAacencInvalidBits;
      continue;
    }
    const aacenc_huff_book_t& hb = aacenc_huff_books[book];
    std::int32_t bits = 0;
    for (int i = 0; i + hb.dim <= count; i += hb.dim) {
      bits += hb.len[aacenc_huff_index(book, values + i)];
      // Signed books carry the sign in the codeword; the others add one bit per nonzero value.
      if (hb.is_signed) continue;
      for (int k = 0; k < hb.dim; ++k) {
        const std::int32_t mag = std::abs(static_cast<std::int32_t>(values[i + k]));
        bits += (mag != 0) + (book == 11 ? escape_bits(mag) : 0);
      }
    }
    bit_count[book] = bits;
  }
}

// Sections never cross a group boundary. While a group is planned, first_band is relative to the
// group, and the bit_count row of a section's first band holds the sums for the whole section. The
// local list limits max_sfb to 51.
void aacenc_plan_sections(aacenc_section_data_t* sd, std::int32_t* merge_gain, std::int32_t (*bit_count)[kAacencBooks],
                          const std::int16_t* q, const std::uint16_t* max_value, const std::int32_t* offsets,
                          std::int32_t block_type) {
  const std::int32_t max_sfb = sd->max_sfb_per_group;
  if (max_sfb <= 0 || sd->sfb_per_group <= 0) return;
  const auto side = [block_type](std::int32_t n) { return aacenc_section_side_bits(block_type, n); };
  aacenc_section_t sec[51];
  for (std::int32_t start = 0, group = 0; start < sd->band_count; start += sd->sfb_per_group, ++group) {
    int n = 0;
    for (std::int32_t j = 0; j < max_sfb; ++j) {
      const std::int32_t band = start + j;
      aacenc_band_book_bits(q + offsets[band], offsets[band + 1] - offsets[band], max_value[band], bit_count[j]);
      const int cb = cheapest(bit_count[j]);
      sec[n++] = {cb, j, 1, bit_count[j][cb]};
    }
    // Stage 1: runs of one book become one section.
    int m = 0;
    for (int i = 0; i < n; ++i) {
      if (m > 0 && sec[m - 1].codebook == sec[i].codebook) {
        sec[m - 1].band_count += 1;
        sec[m - 1].bits += sec[i].bits;
        add_capped(bit_count[sec[m - 1].first_band], bit_count[sec[i].first_band]);
      } else {
        sec[m++] = sec[i];
      }
    }
    n = m;
    // Side bits come in only after the runs are joined, since they depend on the final length.
    for (int i = 0; i < n; ++i) sec[i].bits += side(sec[i].band_count);
    // Bits saved by merging sections i and i + 1. Sections of 39 and 29 bits that need 55 Huffman
    // and 9 side bits together give 68 - 64 = 4.
    const auto gain = [&](int i) {
      const aacenc_section_t& a = sec[i];
      const aacenc_section_t& b = sec[i + 1];
      return a.bits + b.bits - merged_min(bit_count[a.first_band], bit_count[b.first_band]) -
             side(a.band_count + b.band_count);
    };
    for (int i = 0; i + 1 < n; ++i) merge_gain[i] = gain(i);
    // Stage 2: merge the best neighbours while that saves a bit, or while the
    // list would not leave a section for each group still to come.
    const std::int32_t groups_left = sd->band_count / sd->sfb_per_group - group - 1;
    // Keeps one slot per later group: with 40 of 60 slots used and 3 groups to come, this group
    // may take 17.
    const std::int32_t room = kAacencMaxSections - sd->section_count - std::max(groups_left, 0);
    while (n > 1) {
      int best = 0;
      for (int i = 1; i + 1 < n; ++i)
        if (merge_gain[i] > merge_gain[best]) best = i;
      // A merge that costs bits is still made while the group has more sections than room.
      if (merge_gain[best] < 1 && n <= room) break;
      sec[best].band_count += sec[best + 1].band_count;
      sec[best].bits = sec[best].bits + sec[best + 1].bits - merge_gain[best];
      add_capped(bit_count[sec[best].first_band], bit_count[sec[best + 1].first_band]);
      for (int i = best + 1; i + 1 < n; ++i) {
        sec[i] = sec[i + 1];
        merge_gain[i] = merge_gain[i + 1];
      }
      --n;
      // Only the two gains that touch the merged section have changed; the others were just moved
      // down.
      if (best > 0) merge_gain[best - 1] = gain(best - 1);
      if (best + 1 < n) merge_gain[best] = gain(best);
    }
    for (int i = 0; i < n && sd->section_count < kAacencMaxSections; ++i) {
      aacenc_section_t s = sec[i];
      // The row now covers the whole merged section, so its best book can differ from those of the
      // parts.
      s.codebook = cheapest(bit_count[s.first_band]);
      s.first_band += start;
      sd->huffman_bits += s.bits - side(s.band_count);
      sd->side_info_bits += side(s.band_count);
      sd->sections[sd->section_count++] = s;
    }
  }
}

// A difference is the previous scalefactor minus the current one. Bands outside coded sections are
// not written, so the caller must clear diffs first.
void aacenc_scf_diffs(const std::int16_t* scalefactors, const std::uint16_t* max_value, aacenc_section_data_t* sd,
                      std::int32_t* diffs) {
  sd->first_scf_band = 0;
  const auto coded = [](std::int32_t cb) { return cb != 0 && cb != 13; };
  int first = 0;
  while (first < sd->section_count && sd->sections[first].codebook == 0) ++first;
  if (first == sd->section_count) return;
  sd->first_scf_band = sd->sections[first].first_band;
  // Starting from the first band's own scalefactor makes its difference 0 if it has lines.
  std::int32_t last = scalefactors[sd->first_scf_band];
  std::int32_t pending = 0;  // zero bands already looked past
  for (int s = first; s < sd->section_count; ++s) {
    const aacenc_section_t& sec = sd->sections[s];
    if (!coded(sec.codebook)) continue;
    for (std::int32_t band = sec.first_band; band < sec.first_band + sec.band_count; ++band) {
      std::int32_t diff = 0;
      if (max_value[band] != 0) {
        diff = last - scalefactors[band];
        last = scalefactors[band];
        pending = 0;
      } else if (pending > 0) {
        --pending;
      } else {
        // Look ahead to the next band with lines; a jump of 60 or more from
        // here is split by coding this zero band with its own scalefactor.
        std::int32_t passed = 0;
        std::int32_t next = -1;
        for (int t = s; t < sd->section_count && next < 0; ++t) {
          const aacenc_section_t& u = sd->sections[t];
          if (!coded(u.codebook)) continue;
          for (std::int32_t b = t == s ? band + 1 : u.first_band; b < u.first_band + u.band_count; ++b) {
            if (max_value[b] != 0) {
              next = b;
              break;
            }
            ++passed;
          }
        }
        // The zero bands just passed share this result, so they take difference 0 without
        // searching again.
        pending = passed;
        if (next >= 0 && std::abs(last - scalefactors[next]) >= aacenc_sf_delta_max) {
          // With last 60, this band at 25 and the next band with lines at 0, the jump of 60 is
          // coded as 35 and then 25.
          diff = last - scalefactors[band];
          last = scalefactors[band];
        }
      }
      diffs[band] = diff;
    }
  }
}

// Zero bands inside a coded section are counted too, with the code for their difference.
void aacenc_scf_bits(const std::int16_t* scalefactors, const std::uint16_t* max_value, aacenc_section_data_t* sd) {
  std::int32_t diffs[kAacencScfBands] = {};
  aacenc_scf_diffs(scalefactors, max_value, sd, diffs);
  sd->scalefactor_bits = 0;
  for (int s = 0; s < sd->section_count; ++s) {
    const aacenc_section_t& sec = sd->sections[s];
    if (sec.codebook == 0 || sec.codebook == 13) continue;
    for (std::int32_t band = sec.first_band; band < sec.first_band + sec.band_count; ++band)
      sd->scalefactor_bits += aacenc_scf_delta_bits(diffs[band]);
  }
}

// Clears the plan and totals, so the same record can be used again for another trial. The
// planner's scratch tables are the record's own and are overwritten.
std::int32_t aacenc_channel_code_bits(const std::int16_t* q, const std::uint16_t* max_value,
                                      const std::int16_t* scalefactors, std::int32_t block_type,
                                      std::int32_t band_count, std::int32_t max_sfb_per_group,
                                      std::int32_t sfb_per_group, const std::int32_t* offsets,
                                      aacenc_section_data_t* sd) {
  sd->block_type = block_type;
  sd->band_count = band_count;
  sd->max_sfb_per_group = max_sfb_per_group;
  sd->sfb_per_group = sfb_per_group;
  sd->group_count = sfb_per_group > 0 ? band_count / sfb_per_group : 0;
  sd->section_count = 0;
  sd->side_info_bits = 0;
  sd->huffman_bits = 0;
  sd->scalefactor_bits = 0;
  sd->first_scf_band = 0;
  aacenc_plan_sections(sd, sd->merge_gain, sd->bit_count, q, max_value, offsets, block_type);
  aacenc_scf_bits(scalefactors, max_value, sd);
  return sd->side_info_bits + sd->huffman_bits + sd->scalefactor_bits;
}
