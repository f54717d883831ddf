// Parametric stereo parameters: the PS block of the SBR extension and its
// delta decoding into absolute IID/ICC indices per envelope.
#include <algorithm>
#include <cstring>

#include "../../common/sbr_tables.h"
#include "aacdec_bitreader.h"
#include "psdec_internal.h"
#include "sbrdec_internal.h"

namespace {

// Works in two stages that share the iid and icc arrays. psdec_parse leaves raw deltas there and
// raises data_available; psdec_decode_params then turns them in place into absolute indices,
// lowers the flag and settles the envelope count and borders. A second decode without a new parse
// therefore holds the last envelope instead of adding the deltas twice. prev_iid and prev_icc
// carry the last envelope into the next frame, as the reference for time deltas and as the held
// values.
constexpr int kBandCount[3] = {10, 20, 34};
constexpr int kFixedEnvCount[4] = {0, 1, 2, 4};

int rd(aacdec_bitreader_t* br, int n) { return static_cast<int>(aacdec_br_read(br, n)); }

// A reserved mode left from an earlier header counts as 34 bands while its
// parameters are disabled.
int band_count(int mode) { return kBandCount[mode > 2 ? 2 : mode]; }

}  // namespace

int psdec_parse(ps_dec_t* ps, aacdec_bitreader_t* br, int bits_available) {
  if (ps == nullptr) return 0;
  // The return value is the number of bits consumed, measured on bits_left, which the caller takes
  // off its own count.
  const std::int32_t start = br->bits_left;
  // Without a header the flags and modes of an earlier one stay in force, so they must survive
  // between calls.
  if (rd(br, 1)) {
    ps->enable_iid = static_cast<std::uint8_t>(rd(br, 1));
    if (ps->enable_iid) {
      int mode = rd(br, 3);
      // Modes 3 to 5 repeat the band counts of 0 to 2 with the fine index range: mode 4 becomes
      // fine with 20 bands.
      ps->iid_fine = mode > 2;
      if (mode > 2) mode -= 3;
      ps->iid_mode = static_cast<std::uint8_t>(mode);
    }
    ps->enable_icc = static_cast<std::uint8_t>(rd(br, 1));
    if (ps->enable_icc) {
      int mode = rd(br, 3);
      if (mode > 2) mode -= 3;
      ps->icc_mode = static_cast<std::uint8_t>(mode);
    }
    ps->enable_ext = static_cast<std::uint8_t>(rd(br, 1));
  }
  // Reserved modes 6 and 7 (still above 2 once lowered): the block is passed
  // over and the last parameters stay.
  if ((ps->enable_iid && ps->iid_mode > 2) || (ps->enable_icc && ps->icc_mode > 2)) {
    ps->data_available = 0;
    // Reads at most 8 bits at a time; 19 remaining bits go as 8, 8 and 3.
    for (int left = bits_available - (start - br->bits_left); left > 0; left -= 8) rd(br, std::min(left, 8));
    return start - br->bits_left;
  }
  ps->frame_class = static_cast<std::uint8_t>(rd(br, 1));
  if (ps->frame_class == 0) {
    ps->num_env = static_cast<std::uint8_t>(kFixedEnvCount[rd(br, 2)]);
  } else {
    ps->num_env = static_cast<std::uint8_t>(rd(br, 2) + 1);
    // Borders come out as 1 to 32 and in any order here; psdec_decode_params puts them in order.
    for (int e = 1; e <= ps->num_env; ++e) ps->border[e] = static_cast<std::uint8_t>(rd(br, 5) + 1);
  }
  if (ps->enable_iid) {
    const int n = band_count(ps->iid_mode);
    for (int e = 0; e < ps->num_env; ++e) {
      ps->iid_dt[e] = static_cast<std::uint8_t>(rd(br, 1));
      const std::int8_t* tree = ps->iid_fine ? (ps->iid_dt[e] ? ps_huff_iid_fine_dt : ps_huff_iid_fine_df)
                                             : (ps->iid_dt[e] ? ps_huff_iid_coarse_dt : ps_huff_iid_coarse_df);
      for (int k = 0; k < n; ++k) ps->iid[e][k] = static_cast<std::int8_t>(sbrdec_huff_decode(tree, br));
    }
  }
  if (ps->enable_icc) {
    const int n = band_count(ps->icc_mode);
    for (int e = 0; e < ps->num_env; ++e) {
      ps->icc_dt[e] = static_cast<std::uint8_t>(rd(br, 1));
      const std::int8_t* tree = ps->icc_dt[e] ? ps_huff_icc_dt : ps_huff_icc_df;
      for (int k = 0; k < n; ++k) ps->icc[e][k] = static_cast<std::int8_t>(sbrdec_huff_decode(tree, br));
    }
  }
  if (ps->enable_ext) {
    int bytes = rd(br, 4);
    // 15 is an escape: a following byte of 20 makes the length 35 bytes.
    if (bytes == 15) bytes += rd(br, 8);
    for (int i = 0; i < bytes; ++i) rd(br, 8);
  }
  ps->data_available = 1;
  return start - br->bits_left;
}

// Division rounds towards zero, so -3 gives -1 where an arithmetic shift would give -2.
int psdec_half(int v) { return v / 2; }

// Works in place: cur holds deltas on entry and absolute indices on return. With stride 2 the
// reference is already spread to 20 entries, so coarse band i is found at 2 * i.
void psdec_delta_decode(int enable, std::int8_t* cur, const std::int8_t* ref, int time_coded, int count, int stride,
                        int min, int max) {
  if (!enable) {
    std::memset(cur, 0, static_cast<std::size_t>(count));
  } else if (time_coded) {
    for (int i = 0; i < count; ++i) cur[i] = static_cast<std::int8_t>(std::clamp(cur[i] + ref[stride * i], min, max));
  } else {
    cur[0] = static_cast<std::int8_t>(std::clamp<int>(cur[0], min, max));
    // The clamped value is the base of the next sum: with a limit of 7, deltas 6, 3, -1 give 6, 7,
    // 6.
    for (int i = 1; i < count; ++i) cur[i] = static_cast<std::int8_t>(std::clamp(cur[i - 1] + cur[i], min, max));
  }
  // Spreads 10 bands to 20 from the top down, so that each source entry is read before it is
  // overwritten.
  if (stride == 2)
    for (int j = 2 * count - 1; j >= 1; --j) cur[j] = cur[j / 2];
}

void psdec_map_34_to_20(std::int8_t* in) {
  // Thirds as the magnitude times 0.33349609375, rounded down, sign restored.
  auto third = [](int v) {
    // The factor lies just above 1/3, so multiples of three survive the rounding down: 21 gives 7,
    // where a factor just below would give 6.
    const std::int64_t m = (static_cast<std::int64_t>(v < 0 ? -v : v) * 0x2AB00000) >> 31;
    return static_cast<int>(v < 0 ? -m : m);
  };
  int out[20];
  out[0] = third(2 * in[0] + in[1]);
  out[1] = third(in[1] + 2 * in[2]);
  out[2] = third(2 * in[3] + in[4]);
  out[3] = third(in[4] + 2 * in[5]);
  out[4] = psdec_half(in[6] + in[7]);
  out[5] = psdec_half(in[8] + in[9]);
  out[6] = in[10];
  out[7] = in[11];
  out[8] = psdec_half(in[12] + in[13]);
  out[9] = psdec_half(in[14] + in[15]);
  for (int k = 0; k < 4; ++k) out[10 + k] = in[16 + k];
  for (int k = 0; k < 4; ++k) out[14 + k] = psdec_half(in[20 + 2 * k] + in[21 + 2 * k]);
  out[18] = psdec_half(psdec_half(in[28] + in[29] + in[30] + in[31]));
  out[19] = psdec_half(in[32] + in[33]);
  for (int k = 0; k < 20; ++k) in[k] = static_cast<std::int8_t>(out[k]);
}

int psdec_decode_params(ps_dec_t* ps) {
  // Drops a count left by an earlier frame and so leads into the hold branch below.
  if (!ps->data_available) ps->num_env = 0;
  const int iid_range = ps->iid_fine ? 15 : 7;
  for (int e = 0; e < ps->num_env; ++e) {
    psdec_delta_decode(ps->enable_iid, ps->iid[e], e == 0 ? ps->prev_iid : ps->iid[e - 1], ps->iid_dt[e],
                       band_count(ps->iid_mode), ps->iid_mode == 0 ? 2 : 1, -iid_range, iid_range);
    psdec_delta_decode(ps->enable_icc, ps->icc[e], e == 0 ? ps->prev_icc : ps->icc[e - 1], ps->icc_dt[e],
                       band_count(ps->icc_mode), ps->icc_mode == 0 ? 2 : 1, 0, 7);
  }
  bool held = false;
  if (ps->num_env == 0) {
    // No new parameters: the last envelope's hold over the whole frame.
    held = true;
    ps->num_env = 1;
    if (ps->enable_iid)
      std::memcpy(ps->iid[0], ps->prev_iid, kPsMaxBands);
    else
      std::memset(ps->iid[0], 0, kPsMaxBands);
    if (ps->enable_icc)
      std::memcpy(ps->icc[0], ps->prev_icc, kPsMaxBands);
    else
      std::memset(ps->icc[0], 0, kPsMaxBands);
  }
  const int last = ps->num_env - 1;
  // Saved before the 34-to-20 mapping, because the next frame's time deltas refer to bands at the
  // coded resolution.
  std::memcpy(ps->prev_iid, ps->iid[last], kPsMaxBands);
  std::memcpy(ps->prev_icc, ps->icc[last], kPsMaxBands);
  ps->data_available = 0;

  ps->border[0] = 0;
  if (held || ps->frame_class == 0) {
    // The shift is log2 of the count: four envelopes give 2 and the borders 8, 16, 24.
    const int s = ps->num_env == 4 ? 2 : ps->num_env - 1;
    for (int e = 1; e < ps->num_env; ++e) ps->border[e] = static_cast<std::uint8_t>((32 * e) >> s);
    ps->border[ps->num_env] = 32;
  } else {
    // If the last border falls short of slot 32, a copy of the last envelope fills the rest, which
    // can make five.
    if (ps->border[ps->num_env] < 32) {
      std::memcpy(ps->iid[ps->num_env], ps->iid[ps->num_env - 1], kPsMaxBands);
      std::memcpy(ps->icc[ps->num_env], ps->icc[ps->num_env - 1], kPsMaxBands);
      ++ps->num_env;
      ps->border[ps->num_env] = 32;
    }
    for (int e = 1; e < ps->num_env; ++e) {
      // Leaves at least one slot for each envelope: with three, border 1 may be at most 30. Going
      // upwards, the borders end strictly increasing.
      if (ps->border[e] > 32 - ps->num_env + e)
        ps->border[e] = static_cast<std::uint8_t>(32 - ps->num_env + e);
      else if (ps->border[e] <= ps->border[e - 1])
        ps->border[e] = static_cast<std::uint8_t>(ps->border[e - 1] + 1);
    }
  }
  for (int e = 0; e < ps->num_env; ++e) {
    if (ps->iid_mode == 2) psdec_map_34_to_20(ps->iid[e]);
    if (ps->icc_mode == 2) psdec_map_34_to_20(ps->icc[e]);
  }
  return ps->num_env;
}
