// The SBR stage of the AAC decoder: open, the per-frame control over the
// payloads the core collected, the channel reset after new tables and the
// per-channel chain analysis -> HF generation -> HF adjustment -> synthesis.
#include <algorithm>
#include <cstring>

#include "../aacdec_sbr_if.h"
#include "aacdec_internal.h"
#include "sbrdec_channel.h"

namespace {

// The handle given out by sbrdec_open points into this block, so there is one decoder instance and
// all its calls share the statics below. The channel records hold pointers into these arrays, and
// clearing a record also drops its pointers until the init functions set them again.
sbr_decoder_t g_sbr;
sbr_prev_frame_t g_prev[2];
sbr_patch_t g_patch[2];
std::int32_t g_prev_gain[2][48];
std::int32_t g_prev_noise[2][48];
std::int8_t g_prev_gain_exp[2][48];
// Per channel, rows 0 and 1 are the real parts of the two saved QMF rows and rows 2 and 3 the
// imaginary parts.
std::int32_t g_lpc_hist[2][4][32];

// Row r of a channel's 38-row matrix: real words, imaginary words 64 on.
struct Rows {
  std::int32_t* re[kSbrRows];
  std::int32_t* im[kSbrRows];
};

}  // namespace

sbr_decoder_t* sbrdec_instance() { return &g_sbr; }

void aacdec_fill_words(std::int32_t* words, std::int32_t value, int count) {
  for (int i = 0; i < count; ++i) words[i] = value;
}

void sbrdec_init_prev_frame(sbr_prev_frame_t* p, int num_time_slots) {
  std::memset(p, 0, sizeof *p);
  p->last_border = static_cast<std::uint8_t>(num_time_slots);
}

// Clearing the record also wipes its pointers, so they are attached again before
// sbrdec_reset_adjust runs. Channel 0 also computes the frequency tables that both channels share,
// so it must be initialised before channel 1.
int sbrdec_init_adjust(sbr_adjust_state_t* s, sbr_common_t* c, int channel) {
  std::memset(s, 0, sizeof *s);
  s->prev_gain = g_prev_gain[channel];
  s->prev_noise_level = g_prev_noise[channel];
  s->prev_gain_exp = g_prev_gain_exp[channel];
  std::memset(g_prev_gain[channel], 0, sizeof g_prev_gain[channel]);
  std::memset(g_prev_gain_exp[channel], 0, sizeof g_prev_gain_exp[channel]);
  sbrdec_reset_adjust(s);
  s->prev_l_a = -1;
  if (channel == 0) return sbrdec_calc_freq_tables(c);
  return 0;
}

// Needs the frequency tables, so sbrdec_init_adjust must already have run for channel 0. A frame
// that does not have 16 time slots is refused with -1.
int sbrdec_init_patches(sbr_hfgen_t* g, const sbr_common_t* c, int channel) {
  if (c->num_time_slots != 16) return -1;
  g->patch = &g_patch[channel];
  std::memset(g->patch, 0, sizeof(sbr_patch_t));
  for (int r = 0; r < 2; ++r) {
    g->hist_re[r] = g_lpc_hist[channel][r];
    g->hist_im[r] = g_lpc_hist[channel][2 + r];
  }
  std::memset(g_lpc_hist[channel], 0, sizeof g_lpc_hist[channel]);
  const sbr_freq_tables_t& t = *c->freq_tables;
  return sbrdec_calc_patches(g->patch, t.kx, t.f_master, t.n_master, t.f_noise, t.n_q, t.k_end, c->sbr_rate);
}

// The adjust state comes first because its channel 0 call fills the tables whose kx and k_end set
// up both filter banks. Returns -1 when the tables or the patches cannot be built.
int sbrdec_init_channel(sbr_channel_t* ch, sbr_common_t* c, int downsampled, int channel) {
  std::memset(ch, 0, sizeof *ch);
  ch->scale = {31, 31, 31, 31, 31, 31, 0};
  ch->prev = &g_prev[channel];
  if (sbrdec_init_adjust(&ch->adjust, c, channel) != 0) return -1;
  const sbr_freq_tables_t& t = *c->freq_tables;
  // Each channel's analysis delay line takes 320 words, so channel 1 starts 1280 bytes in. PS
  // borrows that same place, and sbrdec_decode_frame clears it when channel 1 returns.
  auto* c_buf = reinterpret_cast<std::int32_t*>(aacdec_ifc.sbr_c) + channel * 320;
  sbr_qmf_ana_init(&ch->ana, &ch->scale, 32, c->frame_len, channel, c_buf, downsampled, t.kx, t.k_end);
  // The analysis always yields all 32 subbands: plain upsampling needs the
  // whole core band, and the HF generation overwrites what lies above kx.
  ch->ana.bank.kx = 32;
  const int m = downsampled ? 32 : 64;
  // The synthesis areas are packed by bank size: channel 1 starts at word 576 with 64 bands and at
  // word 288 with 32.
  auto* a_buf = reinterpret_cast<std::int32_t*>(aacdec_ifc.sbr_a) + channel * 9 * m;
  sbr_qmf_syn_init(&ch->syn, &ch->scale, 32, c->frame_len, channel, a_buf, downsampled, t.kx, t.k_end);
  sbrdec_init_prev_frame(ch->prev, c->num_time_slots);
  if (sbrdec_init_patches(&ch->hfgen, c, channel) != 0) return -1;
  // Six rows of 128 words make 3072 bytes per channel.
  ch->overlap = reinterpret_cast<std::int32_t*>(aacdec_ifc.sbr_b + channel * 3072);
  std::memset(ch->overlap, 0, 3072);
  return 0;
}

namespace {

// Channel 1's areas that PS borrows (see ps_areas_t).
ps_areas_t ps_areas() {
  // The first and third areas are the overlap rows and the analysis delay line that
  // sbrdec_init_channel gave to channel 1, so PS and a real second channel can't both be live.
  return {reinterpret_cast<std::int32_t*>(aacdec_ifc.sbr_b + 3072), aacdec_ifc.overlap + 512,
          reinterpret_cast<std::int32_t*>(aacdec_ifc.sbr_c + 1280)};
}

}  // namespace

// The defaults come first because the channel setup reads rates and slot counts from them. PS is
// opened last: it takes over areas that channel 1's setup has just cleared, which is why
// ps_holds_ch1 is set afterwards. Returns null if a step fails.
void* sbrdec_open(std::int32_t core_rate, std::int32_t core_frame_len, std::int8_t downsampled, std::int32_t mono_core) {
  sbr_common_t* c = &g_sbr.common;
  sbrdec_header_defaults(c, core_rate, core_frame_len);
  for (int i = 0; i < 2; ++i)
    if (sbrdec_init_channel(&g_sbr.ch[i], c, downsampled, i) != 0) return nullptr;
  if (psdec_open(&g_sbr.ps, ps_areas()) != 0) return nullptr;
  g_sbr.ps_holds_ch1 = 1;
  // Stereo cores run the complex kernels too. The real (low-power) set
  // decodes them, but leaves the band under the crossover with the alias of
  // the band replaced above it (about 30 dB under broadband sound), and PS
  // after a stereo open would need the complex rows the real set lacks.
  (void)mono_core;
  sbr_kernels_select(1);
  return g_sbr.ch;
}

// Empties the kernel table too, so sbrdec_open must run again before a frame is decoded.
void sbrdec_reset_static(void) {
  std::memset(&g_sbr, 0, sizeof g_sbr);
  std::memset(g_prev, 0, sizeof g_prev);
  std::memset(g_patch, 0, sizeof g_patch);
  std::memset(g_prev_gain, 0, sizeof g_prev_gain);
  std::memset(g_prev_noise, 0, sizeof g_prev_noise);
  std::memset(g_prev_gain_exp, 0, sizeof g_prev_gain_exp);
  std::memset(g_lpc_hist, 0, sizeof g_lpc_hist);
  sbr_kernels = {};
}

namespace {

// Brings a block of overlap rows from one exponent to another without
// losing its top bits: the common exponent is the smaller of the two.
void rescale_rows(std::int32_t* const* re, std::int32_t* const* im, int s0, int s1, int k0, int k1, int shift) {
  // Callers pass ranges that can be empty, such as the rows after the last border when it covers
  // the whole overlap, and rely on this early return.
  if (s0 >= s1 || k0 >= k1 || shift == 0) return;
  sbr_kernels.block_rescale({re, im, k0, k1, s0, s1}, shift);
}

// Fills only the overlap rows; sbrdec_process_channel places the later rows in scratch memory
// itself.
void overlap_rows(sbr_channel_t* ch, Rows* r) {
  for (int s = 0; s < kSbrOverlapRows; ++s) {
    r->re[s] = ch->overlap + s * kSbrRowWords;
    r->im[s] = r->re[s] + 64;
  }
}

}  // namespace

// Carries the saved overlap over to a new crossover. Run it after the frequency tables are
// recomputed: it compares their kx with the one still held in the synthesis bank, then rebuilds
// the patches and the limiter table. A nonzero result means one of those could not be built.
int sbrdec_reset_channel(sbr_channel_t* ch, sbr_common_t* c, sbr_prev_frame_t* prev) {
  const sbr_freq_tables_t& t = *c->freq_tables;
  sbrdec_reset_adjust(&ch->adjust);
  // The old crossover is read before the bank is updated below, as no other copy of it is used
  // here.
  const int old_kx = ch->syn.bank.kx;
  const int new_kx = t.kx;
  ch->syn.bank.kx = new_kx;
  ch->syn.bank.k_end = ch->syn.bank.bands == 32 ? 32 : t.k_end;
  // Counts the overlap rows that the last frame's envelopes already covered. With a last border of
  // 18, 16 time slots and a rate of 2, s is 4: rows 0 to 3 hold finished high band, rows 4 and 5
  // do not.
  int s = (prev->last_border - c->num_time_slots) * c->rate;
  s = std::clamp(s, 0, kSbrOverlapRows);
  Rows r{};
  overlap_rows(ch, &r);
  const bool cx = sbr_kernels.complex_mode != 0;
  std::int32_t* const* im = cx ? r.im : nullptr;
  // When the crossover rises, the uncovered rows have no valid samples between the old and the new
  // one. They are zeroed so that they are not taken for low band.
  if (new_kx > old_kx) {
    for (int slot = s; slot < kSbrOverlapRows; ++slot) {
      for (int k = old_kx; k < new_kx && k < 64; ++k) r.re[slot][k] = r.im[slot][k] = 0;
    }
  }
  // The prediction history holds 32 subbands, so the range to clear stops there even if a
  // crossover lies higher.
  const int lo = std::min(old_kx, new_kx), hi = std::min(std::max(old_kx, new_kx), 32);
  for (int row = 0; row < 2; ++row) {
    for (int k = lo; k < hi; ++k) ch->hfgen.hist_re[row][k] = ch->hfgen.hist_im[row][k] = 0;
  }
  if (s > 0 && lo < std::max(old_kx, new_kx)) {
    sbr_qmf_scale_t& sc = ch->scale;
    const int top = std::min(std::max(old_kx, new_kx), 64);
    // The moved bands leave the domain of one exponent for the other's.
    const bool to_low = new_kx > old_kx;
    const int from_exp = to_low ? sc.exp_ovl_high : sc.exp_ovl_low;
    int& to_exp = to_low ? sc.exp_ovl_low : sc.exp_ovl_high;
    // The moved block is first shifted up by its own headroom, so that bringing it to the common
    // exponent costs as little precision as possible.
    const int h = sbr_kernels.block_headroom({r.re, im, lo, top, 0, s});
    int moved_exp = from_exp + h;
    if (h != 31) rescale_rows(r.re, im, 0, s, lo, top, h);
    else moved_exp = to_exp;  // all zero: fits any exponent
    // A larger exponent means samples shifted further up, so the smaller one fits both blocks.
    // With from_exp 5, headroom 3 and to_exp 6, the moved block reaches 8 and comes back by 2.
    // With to_exp 10 the common value is 8, and the receiving block goes down by 2 instead.
    const int common = std::min(moved_exp, to_exp);
    rescale_rows(r.re, im, 0, s, lo, top, common - moved_exp);
    if (common < to_exp) {
      const int shift = common - to_exp;
      if (to_low) {
        rescale_rows(r.re, im, 0, kSbrOverlapRows, 0, lo, shift);
        rescale_rows(r.re, im, s, kSbrOverlapRows, lo, top, shift);
        // The prediction history was copied from low band rows and shares their exponent, so it
        // must move with them.
        rescale_rows(ch->hfgen.hist_re, cx ? ch->hfgen.hist_im : nullptr, 0, 2, 0, 32, shift);
      } else {
        rescale_rows(r.re, im, 0, kSbrOverlapRows, top, 64, shift);
        rescale_rows(r.re, im, s, kSbrOverlapRows, lo, top, shift);
      }
      to_exp = common;
    }
  }
  int result = sbrdec_calc_patches(ch->hfgen.patch, t.kx, t.f_master, t.n_master, t.f_noise, t.n_q, t.k_end,
                                   c->sbr_rate);
  auto* tables = c->freq_tables;
  // Must follow sbrdec_calc_patches, because the limiter table is built from the patches.
  result |= sbrdec_calc_limiter_table(tables->lim_table, &tables->n_lim, tables->f_low, tables->n_low,
                                      ch->hfgen.patch, c->limiter_bands);
  return result;
}

// Runs one channel through the chain in borrowed memory. The caller keeps the frame data f at the
// start of out, so everything needed from f must be read before the synthesis writes there. With
// active zero the high band steps are skipped and the core band is only upsampled.
void sbrdec_process_channel(sbr_channel_t* ch, const std::int32_t* in, std::int32_t* out, std::int32_t* work,
                            sbr_common_t* c, const sbr_frame_data_t* f, sbr_prev_frame_t* prev, int active,
                            ps_dec_t* ps, sbr_qmf_syn_t* right_syn, sbr_qmf_scale_t* right_scale, int downsampled) {
  const int n = c->frame_len;
  const int slots = c->num_time_slots * c->rate;
  Rows r{};
  overlap_rows(ch, &r);
  std::int32_t* const mid = out + n;
  std::int32_t* const spectra = aacdec_ifc.spectra;
  // Rows 30..37 take the input's place once the analysis has consumed it;
  // with PS the input's place receives the left channel.
  std::int32_t* const tail = ps != nullptr ? work : const_cast<std::int32_t*>(in);
  // Only the overlap rows persist; the others are scratch. Rows 6 to 13 start at the middle of the
  // output area, rows 14 to 29 fill 2048 words of the spectra buffer, and rows 30 to 37 take 1024
  // words at tail.
  for (int s = kSbrOverlapRows; s < kSbrRows; ++s) {
    std::int32_t* base = s < 14 ? mid + (s - 6) * kSbrRowWords
                                : (s < 30 ? spectra + (s - 14) * kSbrRowWords : tail + (s - 30) * kSbrRowWords);
    r.re[s] = base;
    r.im[s] = base + 64;
  }
  const bool cx = sbr_kernels.complex_mode != 0;
  sbr_qmf_scale_t& sc = ch->scale;
  const sbr_freq_tables_t& t = *c->freq_tables;
  const int kx = active ? t.kx : 32;

  sc.exp_low = -1;
  sbrdec_qmf_analysis(in, &sc, r.re + kSbrOverlapRows, r.im + kSbrOverlapRows, &ch->ana);
  const sbr_block_t low{r.re, cx ? r.im : nullptr, 0, kx, kSbrOverlapRows, kSbrRows};
  const int h = sbr_kernels.block_headroom(low);
  if (sc.exp_low + h < 32 && h > 0) {
    sbr_kernels.block_rescale(low, h);
    sc.exp_low += h;
  }
  for (int s = kSbrOverlapRows; s < kSbrRows; ++s) {
    // These rows lie in reused memory and the analysis fills just 32 subbands, so the upper half
    // would otherwise hold stale words.
    std::memset(r.re[s] + 32, 0, 32 * sizeof(std::int32_t));
    std::memset(r.im[s] + 32, 0, 32 * sizeof(std::int32_t));
  }

  if (!active) {
    sc.exp_high = sc.exp_low;
  } else {
    std::int32_t degree[64];
    std::memset(degree, 0, sizeof degree);
    // The last envelope may end inside the next frame. With 16 time slots and a border of 17, the
    // generator gets 1, one slot past the frame end.
    const int last = f->grid.t_env[f->grid.num_env];
    sbr_kernels.hf_generate(&ch->hfgen, &sc, r.re, cx ? r.im : nullptr, degree, c->rate, f->grid.t_env[0],
                            last - c->num_time_slots, t.n_q_invf, f->invf_mode, prev->prev_invf_mode);
    sbrdec_hf_adjust(&sc, &ch->adjust, c, f, r.re, cx ? r.im : nullptr, degree);
    // Saved now because f shares memory with the output area and is overwritten by the synthesis.
    std::memcpy(prev->prev_invf_mode, f->invf_mode, std::min<int>(t.n_q_invf, 5));
    prev->prev_coupling = f->coupling;
    prev->last_border = static_cast<std::uint8_t>(last);
    prev->prev_amp_res = static_cast<std::uint8_t>(f->amp_res);
  }

  // Rows 30 and 31 come just before row 32, which becomes row 0 of the next frame, so the
  // generator can look two rows back there.
  for (int row = 0; row < 2; ++row) {
    std::memcpy(ch->hfgen.hist_re[row], r.re[30 + row], static_cast<std::size_t>(std::min(kx, 32)) * 4);
    std::memcpy(ch->hfgen.hist_im[row], r.im[30 + row], static_cast<std::size_t>(std::min(kx, 32)) * 4);
  }

  // The synthesis band limits of this frame: plain upsampling passes the
  // whole core band.
  const sbr_qmf_bank_t saved = ch->syn.bank;
  if (!active) {
    ch->syn.bank.kx = 32;
    ch->syn.bank.k_end = 32;
  }
  const int exp_low = sc.exp_low;
  if (ps != nullptr && right_syn != nullptr && right_scale != nullptr) {
    // Left into the 2N words before the output area, then the right
    // channel's rows through channel 1's bank into the output area.
    psdec_rescale(ps, &sc);
    // The left channel must go first: this call gets the PS state, and the next one reads the
    // right channel from the same rows.
    sbrdec_qmf_synthesis(r.re, r.im, kSbrOverlapRows, &sc, out - 2 * n, &ch->syn, downsampled, ps, kx);
    right_scale->exp_low = right_scale->exp_ovl_low = right_scale->exp_high = sc.exp_ps;
    // Channel 1's bank is borrowed with the band limits of this frame and put back, so its own
    // limits survive for stereo.
    const sbr_qmf_bank_t right_saved = right_syn->bank;
    right_syn->bank.kx = ch->syn.bank.kx;
    right_syn->bank.k_end = ch->syn.bank.k_end;
    sbrdec_qmf_synthesis(r.re, r.im, kSbrOverlapRows, right_scale, out, right_syn, downsampled);
    right_syn->bank = right_saved;
  } else {
    sbrdec_qmf_synthesis(r.re, r.im, kSbrOverlapRows, &sc, out, &ch->syn, downsampled);
  }
  ch->syn.bank = saved;
  (void)slots;

  // A frame advances by 32 rows, so rows 32 to 37 become rows 0 to 5 of the next one. They have to
  // be copied because their scratch memory is reused.
  for (int s = 0; s < kSbrOverlapRows; ++s) std::memcpy(r.re[s], r.re[32 + s], kSbrRowWords * 4);
  // In the real mode the imaginary halves hold nothing: copy them anyway.
  sc.exp_ovl_low = exp_low;
  if (!active) sc.exp_ovl_high = exp_low;
}

namespace {

struct Frame {
  sbr_frame_data_t* f[2];
};

}  // namespace

// State 0 means nothing has started, 1 plain upsampling and 2 full SBR. On entry time_buf holds N
// core words per channel, and its upper half serves as scratch and output. Returns 0 when output
// was made and 2 when SBR did not start; each return of 2 comes before the core samples are
// changed.
int sbrdec_decode_frame(void* handle, const sbrdec_payload_list_t* list, std::int32_t* time_buf,
                        std::int32_t* channels, std::int8_t downsampled, std::int32_t mono_out, int core_ok) {
  auto* ch = static_cast<sbr_channel_t*>(handle);
  // Works because ch is the first member of the static block, so the handle must be the one from
  // sbrdec_open.
  sbr_decoder_t& d = *reinterpret_cast<sbr_decoder_t*>(ch);
  sbr_common_t* c = &d.common;
  const int n = c->frame_len;
  auto* work = reinterpret_cast<std::int32_t*>(aacdec_ifc.ics);
  Frame fr{{reinterpret_cast<sbr_frame_data_t*>(time_buf + 2 * n), reinterpret_cast<sbr_frame_data_t*>(work)}};
  int ok = core_ok != 0 ? 1 : 0;
  // Two payloads are treated as two single channels, each with its own frame data; one payload may
  // be a single channel or a pair.
  const std::uint32_t count = std::min<std::uint32_t>(list->count, 2);
  const bool two = count == 2;
  int pair = 0, bad_tables = 0;
  const int state_in = c->state;

  auto reset_both = [&]() {
    int res = 0;
    for (int i = 0; i < 2; ++i) res |= sbrdec_reset_channel(&d.ch[i], c, d.ch[i].prev);
    return res;
  };
  // Falls back to plain upsampling. The rate and length are copied first because the defaults
  // rewrite the record. The crossover is forced to 32 before the reset, so the overlap is
  // converted to that limit.
  auto default_path = [&]() {
    const int core_rate = c->sbr_rate / 2, frame_len = c->frame_len;
    sbrdec_header_defaults(c, core_rate, frame_len);
    bad_tables = sbrdec_calc_freq_tables(c);
    c->freq_tables->kx = 32;
    c->freq_tables->k_end = 32;
    bad_tables |= reset_both();
    c->state = 1;
  };

  for (std::uint32_t i = 0; i < count; ++i) {
    const sbrdec_payload_t& p = list->payload[i];
    c->prev_frame_error = c->frame_error;
    if (!two) {
      if (p.element_type == 1) pair = 1;
      else if (p.element_type == 0) pair = 0;
      else ok = 0;
    }
    aacdec_bitreader_t br{};
    // Capped by the array size, so a large count cannot take the reader past the payload bytes.
    const int budget = 8 * std::min<int>(p.count, static_cast<int>(sizeof p.bytes));
    sbrdec_br_init(&br, p.bytes, budget);
    aacdec_br_read(&br, 4);
    if (ok && p.ext_type == 14) {
      // The 14 bits are the 4 skipped above and the 10 of the CRC. A 20 byte payload leaves 160 -
      // 14 = 146 bits to check.
      const int bits = budget - 14;
      if (bits < 0 || sbrdec_crc_check(&br, bits) == 0) ok = 0;
    }
    const int header = static_cast<int>(aacdec_br_read(&br, 1));
    // ok stays 0 for the rest of the loop, so after one bad payload the next is not parsed either.
    if (!ok) {
      c->frame_error = 1;
      continue;
    }
    bool parse = false;
    bool with_reset = false;
    if (header) {
      const int elem = two ? 0 : p.element_type;
      with_reset = sbrdec_parse_header(c, &br, elem) != 0;
    }
    if (with_reset) {
      bad_tables = sbrdec_calc_freq_tables(c);
      // The channels are reset only with good tables. On failure a decoder that never started
      // gives up with 2, while a running one falls back to plain upsampling.
      if (bad_tables == 0) bad_tables |= reset_both();
      if (bad_tables == 0) {
        c->state = 2;
        parse = true;
      } else if (c->state == 0) {
        return 2;
      } else {
        default_path();
      }
    } else {
      if (bad_tables != 0 && c->state == 0) return 2;
      // Without a header reset, only state 2 parses the payload; in state 1 it is ignored until a
      // header brings new tables.
      if (bad_tables != 0 || c->state == 0) default_path();
      else if (c->state == 2) parse = true;
    }
    if (parse) {
      int res;
      if (two) {
        res = sbrdec_parse_sce(c, fr.f[i], nullptr, &br);
      } else if (pair) {
        res = sbrdec_parse_cpe(c, fr.f[0], fr.f[1], &br);
      } else {
        d.ps.skip = mono_out != 0 ? 1 : 0;
        res = sbrdec_parse_sce(c, fr.f[0], &d.ps, &br);
      }
      ok = res;
      // Up to 7 bits may be left as padding to a whole byte. More, or a negative count from
      // reading too far, marks the frame as bad.
      if (br.bits_left >= 8 || br.bits_left < 0) ok = 0;
    }
    if (!ok) c->frame_error = 1;
  }
  // With no payload, a good core frame drops to plain upsampling, while a bad one stays in state 2
  // and is marked as an error. The caller's channel count then decides whether this is a pair.
  if (count == 0) {
    if (c->state == 2) {
      if (ok) c->state = 1;
      else c->frame_error = 1;
    }
    pair = *channels == 2 ? 1 : 0;
  }
  if (two) pair = 0;
  // A first frame with an error must not start SBR, so the state goes back to 0 even if the loop
  // above raised it.
  if (c->state == 0 || (state_in == 0 && !ok)) {
    c->state = 0;
    return 2;
  }
  // The frame data lies in reused scratch memory, so the flag is set explicitly for a single
  // channel.
  if (!pair) fr.f[0]->coupling = 0;
  if (c->state == 2) {
    if (two) {
      sbrdec_decode_env_noise(c, fr.f[0], d.ch[0].prev, nullptr, nullptr);
      sbrdec_decode_env_noise(c, fr.f[1], d.ch[1].prev, nullptr, nullptr);
    } else {
      sbrdec_decode_env_noise(c, fr.f[0], d.ch[0].prev, pair ? fr.f[1] : nullptr, pair ? d.ch[1].prev : nullptr);
    }
    if (c->elem_mode == 4) {
      psdec_decode_params(&d.ps);
      // Nothing in this function clears it, so PS stays on for later mono frames that bring no new
      // parameters.
      d.ps.seen = 1;
    }
  }
  if (state_in == 0 && c->frame_error) {
    c->state = 0;
    return 2;
  }
  const bool active = c->state == 2;
  // Stored before the merge below. In a downmix channel 1 is not processed, so this is the only
  // place where its last border is updated.
  if (mono_out != 0 && active) {
    d.ch[0].prev->last_border = fr.f[0]->grid.t_env[fr.f[0]->grid.num_env];
    if (pair) d.ch[1].prev->last_border = fr.f[1]->grid.t_env[fr.f[1]->grid.num_env];
  }
  const bool downmix = pair && mono_out != 0;
  if (downmix) {
    if (active) sbrdec_merge_channels(fr.f[0], fr.f[1], c);
    // Each sample is halved before the addition, so two full-scale inputs cannot overflow.
    for (int i = 0; i < n; ++i) time_buf[i] = (time_buf[i] >> 1) + (time_buf[n + i] >> 1);
  }
  // PS makes two channels of a mono core unless one channel was asked for.
  const bool ps_on = d.ps.seen != 0 && !pair && !two && mono_out == 0;
  if (ps_on && d.ps_holds_ch1 == 0) {
    psdec_clear_delays(&d.ps);
    d.ps_holds_ch1 = 1;
  }
  sbrdec_process_channel(&d.ch[0], time_buf, time_buf + 2 * n, work, c, fr.f[0], d.ch[0].prev, active,
                         ps_on ? &d.ps : nullptr, ps_on ? &d.ch[1].syn : nullptr, ps_on ? &d.ch[1].scale : nullptr,
                         downsampled);
  const int out_n = downsampled ? n : 2 * n;
  if ((pair && !downmix) || two) {
    if (d.ps_holds_ch1 != 0) {
      // Back from PS: channel 1's analysis delay line and overlap rows.
      std::memset(aacdec_ifc.sbr_c + 1280, 0, 1280);
      std::memset(aacdec_ifc.sbr_b + 3072, 0, 3072);
      d.ps_holds_ch1 = 0;
    }
    // The order matters. The first half of channel 0's output moves over its consumed input, which
    // frees room for channel 1's frame data. Only then can work, where that data was, take the
    // second half. Channel 1 can now use the output area, and its input is still intact at
    // time_buf + n.
    std::memcpy(time_buf, time_buf + 2 * n, static_cast<std::size_t>(n) * 4);
    std::memcpy(time_buf + 2 * n, fr.f[1], sizeof(sbr_frame_data_t));
    std::memcpy(work, time_buf + 3 * n, static_cast<std::size_t>(n) * 4);
    sbrdec_process_channel(&d.ch[1], time_buf + n, time_buf + 2 * n, work, c,
                           reinterpret_cast<sbr_frame_data_t*>(time_buf + 2 * n), d.ch[1].prev, active, nullptr,
                           nullptr, nullptr, downsampled);
    // Channel 1's input has been consumed, so the parked half can take its place. At full rate
    // channel 0 now fills the first 2N words and channel 1 the next 2N.
    std::memcpy(time_buf + n, work, static_cast<std::size_t>(n) * 4);
  } else if (ps_on) {
    *channels = 2;
  } else {
    std::memmove(time_buf, time_buf + 2 * n, static_cast<std::size_t>(out_n) * 4);
  }
  return 0;
}
