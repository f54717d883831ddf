// Placeholders of the DSP interface's neighbours that are not built yet.
#include "pending_neighbours.h"

#include <array>
#include <cstring>

#include "dsp/cavlc.h"
#include "soc/dram.h"
#include "sys/pending.h"
#include "sys/printk.h"

namespace {

constexpr std::array<const char*, 3> kNames = {"cavlc_encode", "cavld_player_step", "jack_detect_init"};
std::array<std::uint32_t, 4> g_jack_args{};
std::array<unsigned, kNames.size()> g_calls{};

void ran(std::size_t which) {
  ++g_calls[which];
  printk("%s: not in this firmware yet", kNames[which]);
}

}  // namespace

void cavlc_copy_init(void) {
  cavlc_enc_ctx_t* c = cavlc_get_ctx();
  c->pjpeg_rp = c->pjpeg_base;
  static constexpr char kVersion[] = "cavlc pass-through";
  std::memcpy(c->versions, kVersion, sizeof kVersion);
}

// Copies the picture's data from the header ring into the bits buffer,
// each wrapping at its end; an IDR or SPS unit in its first bytes makes it
// an I picture.
void cavlc_copy_encode(void) {
  cavlc_enc_ctx_t* c = cavlc_get_ctx();
  std::uint32_t src = c->src, dst = c->out_wp, n = c->src_size;
  std::uint32_t slice = 0;
  for (std::uint32_t i = 0; i + 3 < n && i < 64; ++i) {
    std::uint32_t a = src + i;
    auto byte = [&](std::uint32_t k) {
      std::uint32_t at = a + k > c->header_limit ? c->header_base + (a + k - c->header_limit - 1) : a + k;
      return *static_cast<const std::uint8_t*>(dram_span(at, 1));
    };
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 1 && ((byte(3) & 0x1f) == 5 || (byte(3) & 0x1f) == 7)) slice = 2;
  }
  while (n > 0) {
    std::uint32_t run = n;
    run = run < c->header_limit - src + 1 ? run : c->header_limit - src + 1;
    run = run < c->out_limit - dst + 1 ? run : c->out_limit - dst + 1;
    std::memmove(dram_span(dst, run), dram_span(src, run), run);
    n -= run, src += run, dst += run;
    if (src > c->header_limit) src = c->header_base;
    if (dst > c->out_limit) dst = c->out_base;
  }
  c->out_size = c->src_size;
  c->slice_type = slice;
  c->pjpeg_error = c->cavlc_error = 0;
  std::uint32_t rc = c->result_count < 6 ? c->result_count : 5;
  c->results[rc][0] = c->out_size * 8;
  ++g_calls[0];
}

void cavld_player_step(void) { ++g_calls[1]; }


// The system's DSP helper task, restarted with the microcode's addresses.
void jack_detect_init(std::uint32_t code, std::uint32_t memd, std::uint32_t spare, std::uint32_t default_binary) {
  g_jack_args = {code, memd, spare, default_binary};
  ran(2);
}
void dsp_pending_jack_detect_args(std::uint32_t out[4]) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = g_jack_args[i];
}

unsigned dsp_pending_calls(const char* name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (name != nullptr && std::strcmp(name, kNames[i]) == 0) return g_calls[i];
  return 0;
}
void dsp_pending_reset(void) {
  g_calls.fill(0);
  g_jack_args.fill(0);
}

