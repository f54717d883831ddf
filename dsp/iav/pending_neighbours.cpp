// Placeholders of the DSP interface's neighbours that are not built yet.
#include "pending_neighbours.h"

#include <array>
#include <cstring>

#include "sys/pending.h"
#include "sys/printk.h"

namespace {

constexpr std::array<const char*, 1> kNames = {"jack_detect_init"};
std::array<std::uint32_t, 4> g_jack_args{};
std::array<unsigned, kNames.size()> g_calls{};

void ran(std::size_t which) {
  ++g_calls[which];
  printk("%s: not in this firmware yet", kNames[which]);
}

}  // namespace

// The system's DSP helper task, restarted with the microcode's addresses.
void jack_detect_init(std::uint32_t code, std::uint32_t memd, std::uint32_t spare, std::uint32_t default_binary) {
  g_jack_args = {code, memd, spare, default_binary};
  ran(0);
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

