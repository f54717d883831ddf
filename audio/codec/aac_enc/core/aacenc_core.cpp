// The AAC-LC core: open and re-open (records carved from the encoder's
// memory, budgets and stage states) and the frame driver.
#include "aacenc_core.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "aacenc_core_state.h"
#include "aacenc_instance.h"
#include "aacenc_psy.h"
#include "aacenc_stereo.h"

namespace {

constexpr int kSpectrumBytes = 4096;
constexpr int kPsyExtraBytes = 4096;
constexpr int kPeBytes = 3400;
// 1024 quantized lines of 16 bits for one channel; kSpectrumBytes is the same count in 32 bits.
constexpr int kQuantizedBytes = 2048;
constexpr int kHistoryBytes = 2 * kAacencDelayLine;
constexpr int kBandArrayBytes = 120;
constexpr int kTransformBytes = 4096 * 4;
// 12288 bits, the two-channel frame limit that rate_ctrl_setup sets with 6144 bits a channel.
constexpr int kOutBytes = 1536;
static_assert(sizeof(aacenc_element_pe_t) <= kPeBytes);
// These two checks stand in for run-time bounds, as take tests nothing: 2 * 4096 + 4096 + 3400 =
// 15688 bytes fit in scratch B, and the quantized lines fill scratch A to the last byte.
static_assert(2 * kSpectrumBytes + kPsyExtraBytes + kPeBytes <= kAacencScratchBBytes);
static_assert(2 * kQuantizedBytes <= kAacencScratchABytes);

constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }
// Must list the same blocks that open_core and mem_init take from the arena; a block added there
// and not here would escape the size check below.
constexpr std::size_t kArenaBytes = align8(sizeof(aac_core_t)) + 2 * align8(kHistoryBytes) +
                                    2 * 2 * align8(kBandArrayBytes) + kTransformBytes;
// Behind the encoder's fixed members, inside the instance part of the work memory.
static_assert(align8(sizeof(aacenc_t)) + kArenaBytes <= kAacencInstanceBytes);

// Hands out the current position and moves the caller's pointer on by n rounded up to 8, so blocks
// stay 8-byte aligned if the region starts so.
std::uint8_t* take(std::uint8_t** from, std::size_t n) {
  std::uint8_t* p = *from;
  *from += align8(n);
  return p;
}

bool coded_type(std::int8_t t) { return t == AACENC_ID_SCE || t == AACENC_ID_CPE || t == AACENC_ID_LFE; }

bool listed_rate(std::int32_t r) {
  for (const std::int32_t v : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000})
    if (r == v) return true;
  return false;
}

// The configuration checks both opens make; 0 when the configuration holds.
int check(const aacenc_core_cfg_t* c, bool refuse_crc_with_anc) {
  if (c->channels < 1 || c->channels > 2 || c->core_channels < 1 || c->core_channels > 2) return 1;
  if (c->bit_rate != 0) {
    // The limits hold for one core channel: 128000 bit/s in stereo is tested as 64000.
    const std::int32_t q = c->bit_rate / c->core_channels;
    if (q < 8000 || q > 160000) return 1;
  }
  if (!listed_rate(c->sample_rate)) return 1;
  if (c->anc_enable != 0) {
    if (c->anc_mode != 0 || c->anc_bitrate < -1 || c->bit_rate == 0) return 1;
    // Ancillary data may take at most 15 percent of the bit rate: at 64000 bit/s the limit is
    // 9600. The product is formed in 64 bits so that it cannot overflow.
    if (c->anc_bitrate > 0 && (c->anc_bitrate >= 19200 || 3LL * c->bit_rate < 20LL * c->anc_bitrate)) return 1;
    if (refuse_crc_with_anc && c->use_crc != 0) return 1;
  }
  // Caps the average frame at 5400 bits a channel, below the 6144-bit maximum. In stereo at 8000
  // Hz this allows up to 84375 bit/s.
  if (static_cast<std::int64_t>(c->bit_rate) * 1024 > static_cast<std::int64_t>(c->sample_rate) * c->core_channels * 5400)
    return 1;
  return 0;
}

void set_dse(aac_core_t* k, const aacenc_core_cfg_t* c) {
  if (c->anc_enable == 0) return;
  k->dse = aacenc_dse_t{};
  k->dse.enable = c->anc_enable;
  // -1 asks for a tenth of the bit rate, held at 19199 from 192000 bit/s on, just under the limit
  // that check applies to explicit rates.
  const std::int32_t rate = c->anc_bitrate == -1 ? (c->bit_rate >= 192000 ? 19199 : c->bit_rate / 10)
                                                 : c->anc_bitrate;
  k->dse.rate = rate;
  // Ancillary bits for one frame, cut to whole bytes: 12800 bit/s at 48000 Hz gives 273, stored as
  // 272. It divides by the sample rate, so check must have passed first.
  k->dse.max_data_bits = static_cast<std::int32_t>(static_cast<std::int64_t>(rate) * 1024 / c->sample_rate) & ~7;
}

// Budgets, threshold adjustment and the frame counters of the QC state.
int rate_ctrl_setup(aac_core_t* k, bool first) {
  const aacenc_core_cfg_t& c = k->cfg;
  aacenc_rate_ctrl_t& qc = k->qc;
  const std::int32_t channels = k->list.channel_count;
  // Average bits in a frame of 1024 samples, rounded down: 128000 bit/s at 48000 Hz gives 2730.
  const auto average = static_cast<std::int32_t>(static_cast<std::int64_t>(c.bit_rate) * 1024 / c.sample_rate);
  const std::int32_t max_bits = 6144 * channels;
  qc.frame.frame_bits = average;
  qc.frame.max_frame_bits = max_bits;
  qc.frame.static_header_bits = 3;
  qc.channel_count = channels;
  qc.element_count = k->list.element_count;
  qc.spare = 0;
  // What the average leaves below the maximum is the reservoir: 12288 - 2730 = 9558 bits in that
  // stereo case.
  qc.frame.bit_reservoir_total = max_bits - average;
  qc.quant_effort = c.quant_effort;
  qc.transport = c.core_adts;
  qc.adif_written = 1;
  qc.crc = c.use_crc;
  qc.independent_channels = c.independent_channels;
  // A bit rate of 0 passes check and makes the average 0, so the divisor falls back to 1.
  qc.max_bit_factor = 540000 * channels / (average != 0 ? average : 1);
  qc.frame.remainder_acc = c.sample_rate;
  if (aacenc_element_budget_init(qc.budget, k->mode, c.bit_rate, average, 3) != 0) return 1;
  // The bandwidth as a share of half the sample rate, scaled to 10240: 16000 Hz at 48000 Hz gives
  // 6826. The threshold set-up below also reads the element budgets, so it must follow their init.
  const std::int32_t pe_base =
      static_cast<std::int32_t>(static_cast<std::int64_t>(k->psy_bandwidth) * 10240 / (c.sample_rate / 2));
  aacenc_thr_ctrl_init(&qc.thr, pe_base, qc.budget, k->list.element_count,
                       reinterpret_cast<aacenc_element_pe_t*>(k->mem.pe));
  if (first) aacenc_sect_bits_init();
  return 0;
}

void stereo_setup(aac_core_t* k, bool first) {
  const aacenc_core_cfg_t& c = k->cfg;
  const std::int32_t q = c.bit_rate / k->list.channel_count;
  // Narrowing is wanted at low rates per channel: at 44100 Hz, 96000 bit/s in stereo gives 48000
  // and passes, 128000 gives 64000 and does not.
  const bool wanted = c.no_stereo_prepro == 0 && q < (c.sample_rate <= 24000 ? 30000 : 60000);
  const std::int32_t a = 100 * k->lng.active_bands / (k->lng.band_count != 0 ? k->lng.band_count : 1);
  const std::int32_t b = c.sample_rate * k->lng.lowpass_line / 2048;
  for (int i = 0; i < k->list.element_count; ++i) {
    if (k->list.element[i].type != AACENC_ID_CPE) continue;
    if (first && wanted) aacenc_stereo_width_open(&k->width[i], 2, c.bit_rate, c.sample_rate, a, b);
    // A re-open goes to the width state of each channel pair whatever the new rate; the wanted
    // test governs the first open.
    if (!first) aacenc_stereo_width_reopen(&k->width[i], 2, c.bit_rate, c.sample_rate, a, b);
  }
}

void set_summary(aac_core_t* k) {
  const aacenc_core_cfg_t& c = k->cfg;
  k->summary = {k->list.channel_count, c.bit_rate, c.sample_rate, 1, 1, c.core_option[2], c.core_option[3]};
}

// Divides the three regions among the stages and moves the caller's pointers past what was taken.
// Delay lines, band arrays and the transform area come from the arena; spectra, psy data and
// quantized lines come from the two scratch areas.
void mem_init(aac_core_mem_t* m, std::uint8_t** arena, std::uint8_t** scratch_a, std::uint8_t** scratch_b) {
  m->spectrum[0] = take(scratch_b, kSpectrumBytes);
  m->spectrum[1] = take(scratch_b, kSpectrumBytes);
  m->psy_extra = take(scratch_b, kPsyExtraBytes);
  m->pe = take(scratch_b, kPeBytes);
  m->quantized = take(scratch_a, 2 * kQuantizedBytes);
  m->history = take(arena, 2 * align8(kHistoryBytes));
  // One block for each channel holds two arrays: the band maxima first, the scalefactors behind
  // them.
  m->bands[0] = take(arena, 2 * align8(kBandArrayBytes));
  m->bands[1] = take(arena, 2 * align8(kBandArrayBytes));
  m->transform = take(arena, kTransformBytes);
}

// Publishes the core through *core as its last step, so a refusal on the way leaves it null. The
// region pointers may have moved by then, so a caller that tries again must set them back.
int open_core(aac_core_t** core, const aacenc_core_cfg_t* cfg, std::uint8_t** arena, std::uint8_t** scratch_a,
              std::uint8_t** scratch_b) {
  if (core == nullptr || cfg == nullptr || arena == nullptr || scratch_a == nullptr || scratch_b == nullptr) return 1;
  *core = nullptr;
  auto* k = reinterpret_cast<aac_core_t*>(take(arena, sizeof(aac_core_t)));
  // The stage states not set below rely on starting at zero.
  std::memset(static_cast<void*>(k), 0, sizeof *k);
  k->mem_ptr = &k->mem;
  mem_init(&k->mem, arena, scratch_a, scratch_b);
  // CRC together with ancillary data is refused here. The re-open skips that test, but it demands
  // both settings unchanged, so the pair cannot arise there either.
  if (check(cfg, true) != 0) return 1;
  set_dse(k, cfg);
  k->cfg = *cfg;
  k->mode = aacenc_channel_mode(cfg->core_channels, cfg->independent_channels);
  if (aacenc_element_list_init(&k->list, k->mode, cfg->anc_enable) != 0) return 1;
  const std::int32_t bw = aacenc_core_bandwidth(cfg->bit_rate, k->list.channel_count, cfg->sample_rate, k->mode,
                                                cfg->bandwidth);
  if (bw < 0) return 1;
  // Keeps the bandwidth worked out above in place of the requested one, so later readers of the
  // configuration see the value in force.
  k->cfg.bandwidth = bw;
  for (int c = 0; c < 2; ++c) {
    k->psy_ch[c].delay = reinterpret_cast<std::int16_t*>(k->mem.history + c * align8(kHistoryBytes));
    std::memset(k->psy_ch[c].delay, 0, kHistoryBytes);
    k->psy_ch[c].spectrum = reinterpret_cast<std::int32_t*>(k->mem.spectrum[c]);
    std::memset(k->mem.spectrum[c], 0, kSpectrumBytes);
  }
  std::memset(k->mem.psy_extra, 0, kPsyExtraBytes);
  k->scratch = reinterpret_cast<std::int32_t*>(k->mem.transform);
  k->psy_bandwidth = bw;
  // Any non-zero setting turns on both TNS bits, whatever its value.
  const std::int32_t tns = cfg->use_tns != 0 ? 3 : 0;
  if (aacenc_psy_config_build(&k->lng, 0, cfg->sample_rate, cfg->bit_rate, k->list.channel_count, tns, bw) != 0 ||
      aacenc_psy_config_build(&k->shrt, 2, cfg->sample_rate, cfg->bit_rate, k->list.channel_count, tns, bw) != 0)
    return 1;
  for (int c = 0; c < 2; ++c) {
    k->coded[c].quantized = reinterpret_cast<std::int16_t*>(k->mem.quantized + c * kQuantizedBytes);
    std::memset(k->coded[c].quantized, 0, kQuantizedBytes);
    k->coded[c].max_value = reinterpret_cast<std::uint16_t*>(k->mem.bands[c]);
    k->coded[c].scalefactors = reinterpret_cast<std::int16_t*>(k->mem.bands[c] + align8(kBandArrayBytes));
    std::memset(k->mem.bands[c], 0, 2 * align8(kBandArrayBytes));
  }
  // Needs the element list, the channel mode, the stored configuration and the bandwidth from the
  // steps above.
  if (rate_ctrl_setup(k, true) != 0) return 1;
  if (cfg->core_adts != 0 && aacenc_core_adts_init(&k->adts, &k->crc, cfg->sample_rate, k->mode, cfg->use_crc != 0) != 0)
    return 1;
  set_summary(k);
  stereo_setup(k, true);
  *core = k;
  return 0;
}

}  // namespace

void aacenc_core_cfg_defaults(aacenc_core_cfg_t* cfg) {
  *cfg = aacenc_core_cfg_t{};
  cfg->bit_rate = 128000;
  cfg->use_tns = 3;
  // Lets set_dse derive the ancillary rate from the bit rate.
  cfg->anc_bitrate = -1;
}

int aacenc_core_open(aac_core_t** core, const aacenc_core_cfg_t* cfg, std::uint8_t** arena, std::uint8_t** scratch_a,
                     std::uint8_t** scratch_b) {
  const int rc = open_core(core, cfg, arena, scratch_a, scratch_b);
  if (rc != 0 && core != nullptr) *core = nullptr;
  return rc;
}

// Adapts a running core to a new bit rate in the memory it already has: the region pointers are
// tested for null but nothing is taken from them. The delay lines are not cleared here, so the
// input history carries over the change.
int aacenc_core_reopen(aac_core_t** core, const aacenc_core_cfg_t* cfg, std::uint8_t** arena,
                       std::uint8_t** scratch_a, std::uint8_t** scratch_b) {
  if (core == nullptr || *core == nullptr || cfg == nullptr || arena == nullptr || scratch_a == nullptr ||
      scratch_b == nullptr)
    return 1;
  aac_core_t* k = *core;
  // Every step that can refuse runs before anything is stored: a refused
  // re-open leaves the running configuration whole.
  if (check(cfg, false) != 0) return 1;
  // The element list, band tables and transport template stay the open's:
  // only what follows from the bit rate may change.
  const aacenc_core_cfg_t& was = k->cfg;
  if (cfg->sample_rate != was.sample_rate || cfg->channels != was.channels ||
      cfg->core_channels != was.core_channels || cfg->independent_channels != was.independent_channels ||
      cfg->anc_enable != was.anc_enable || cfg->core_adts != was.core_adts || cfg->use_crc != was.use_crc)
    return 1;
  const std::int32_t mode = k->mode;
  const std::int32_t channels = k->list.channel_count;
  // The last step that can refuse, computed from the new rate before the old configuration is
  // overwritten.
  const std::int32_t bw = aacenc_core_bandwidth(cfg->bit_rate, channels, cfg->sample_rate, mode, cfg->bandwidth);
  if (bw < 0) return 1;
  set_dse(k, cfg);
  k->cfg = *cfg;
  k->cfg.bandwidth = bw;
  k->psy_bandwidth = bw;
  // The open took this rate and channel mode: these do not refuse.
  (void)aacenc_psy_config_rebuild(&k->lng, 0, cfg->sample_rate, cfg->bit_rate, channels);
  (void)aacenc_psy_config_rebuild(&k->shrt, 2, cfg->sample_rate, cfg->bit_rate, channels);
  (void)rate_ctrl_setup(k, false);
  set_summary(k);
  stereo_setup(k, false);
  return 0;
}

// Codes one frame in a fixed order: analysis of the elements, the frame budget, quantizing,
// settling the bits, writing, and the reservoir update. Each stage reads results that the one
// before left in the core record.
int aacenc_core_encode(aac_core_t* core, const std::int16_t* input, const std::uint8_t* ext, std::int32_t ext_count,
                       std::uint8_t* out, std::int32_t out_start_bit, std::int32_t* out_bytes,
                       std::int32_t reserved_bits) {
  aac_core_t* k = core;
  std::int32_t n = ext_count;
  const aacenc_element_list_t& list = k->list;
  // Ancillary bytes are split evenly over the elements, rounding down; the coding loop takes one
  // share off n after each coded element.
  const std::int32_t share = list.element_count > 0 ? n / list.element_count : 0;
  if (k->dse.enable != 0) {
    // Points at a local, so it is valid only until this call returns.
    k->dse.ext_count = &n;
    k->dse.data = ext;
  }
  aacenc_crc_regions_reset(k->regions);
  k->bbp = bitbuf_init(out, &k->bb, kOutBytes, out_start_bit);
  // The pre-processing narrows the stereo image in place.
  auto* pcm = const_cast<std::int16_t*>(input);
  for (int i = 0; i < list.element_count; ++i) {
    const aacenc_element_t& e = list.element[i];
    if (!coded_type(e.type)) continue;
    const int ci = e.channel_index[0];
    k->psy_ch[ci].lfe = e.type == AACENC_ID_LFE ? 1 : 0;
    // Must come before the analysis, which reads the same samples after their width has been
    // changed.
    aacenc_stereo_width(&k->width[i], 2, &e, pcm, 1024);
    aacenc_psy_element(2, &e, pcm, &k->psy_ch[ci], &k->tns[ci], &k->lng, &k->shrt, &k->psy_out[ci], &k->psy_el[i],
                       k->scratch);
  }
  std::int32_t dse_bits = 0;
  if (k->dse.enable != 0) {
    k->dse.data_bits = std::min(8 * n, k->dse.max_data_bits);
    // The overhead is 16 bits, or 24 from 255 data bytes (2040 bits) on, where the count needs an
    // escape byte: 272 data bits cost 288. The budget below must know this before any element is
    // coded.
    dse_bits = k->dse.data_bits != 0 ? k->dse.data_bits + (k->dse.data_bits >= 2040 ? 24 : 16) : 0;
    k->dse.dse_bits = dse_bits;
  }
  k->qc.frame.anc_bits = dse_bits;
  aacenc_frame_budget(&k->qc.frame, &list, k->qc.budget, k->cfg.bit_rate, k->cfg.sample_rate, dse_bits,
                      reserved_bits);
  bool broken[std::size(aacenc_element_list_t{}.element)] = {};
  for (int i = 0; i < list.element_count; ++i) {
    const aacenc_element_t& e = list.element[i];
    if (!coded_type(e.type)) continue;
    const int ci = e.channel_index[0];
    // A failure is noted instead of returned, so the other elements are still coded and the frame
    // is written; the loop at the end mends the reservoir.
    broken[i] = aacenc_code_element(&k->qc, e.channel_count, &k->qc.budget[i], &k->qc.thr.element[i],
                                    &k->psy_out[ci], &k->psy_el[i], &k->coded[ci], &k->bits[i],
                                    std::min(n, share)) != 0;
    const aacenc_psy_channel_result_t* o = &k->psy_out[ci];
    // A single channel stands in for both sides, so the call below has valid pointers.
    const aacenc_psy_channel_result_t* o1 = e.channel_count == 2 ? o + 1 : o;
    // The width was already applied to this frame, so these figures can act from the next one on.
    aacenc_stereo_width_stats(&k->width[i], o->energy_sum, o1->energy_sum, o->ms_energy_sum, o1->ms_energy_sum,
                              o->scale, o1->scale, k->bits[i].pe,
                              k->psy_el[i].stereo_measure);
    n -= share;
  }
  aacenc_settle_frame(&list, &k->qc.frame, k->bits);
  std::int32_t header_bits = 0;
  std::int32_t element_bits = 0;
  // Taken after bitbuf_init and before writing, so the byte count is the growth made by this
  // frame.
  const std::int32_t start = k->bb.bit_count;
  const aacenc_frame_write_t f{&list,   k->coded,  k->bits,   k->psy_out, k->psy_el,
                               &k->qc,  &k->adts,  k->regions, ext,       &k->dse};
  aacenc_write_frame(&k->bb, f, &header_bits, &element_bits);
  aacenc_reservoir_update(&list, &k->qc.frame, k->qc.budget, k->bits);
  // An element refused for a reservoir outside its range went out silent;
  // its level comes back into range so the next frame codes it again.
  for (int i = 0; i < list.element_count; ++i) {
    if (!broken[i]) continue;
    aacenc_element_budget_t& b = k->qc.budget[i];
    // The total moves by the same amount as the element's level, which keeps the two in step: a
    // fill of -40 becomes 0 and adds 40 to the total.
    const std::int32_t level = std::clamp(b.reservoir_fill, 0, b.reservoir_size);
    k->qc.frame.bit_reservoir_total += level - b.reservoir_fill;
    b.reservoir_fill = level;
  }
  *out_bytes = (k->bb.bit_count - start) / 8;
  // Runs last because it works on the finished bytes and the regions noted while writing.
  if (k->qc.crc != 0) aacenc_adts_crc(out, k->regions, &k->crc);
  return 0;
}

// The frame-wide total over the elements, in bits, as the last encode or re-open left it.
std::int32_t aacenc_core_reservoir_fill(const aac_core_t* core) { return core->qc.frame.bit_reservoir_total; }
std::int32_t aacenc_core_channels(const aac_core_t* core) { return core->list.channel_count; }
