// Placeholders of the DSP interface's neighbours that are not built yet.
#include "pending_neighbours.h"

#include <array>
#include <cstring>

#include "sys/printk.h"

namespace {

constexpr std::array<const char*, 5> kNames = {"ain_start_on_arm", "aout_start_on_arm", "cavlc_send_msg",
                                               "vin_restart", "vin_reset"};
std::array<unsigned, kNames.size()> g_calls{};

void ran(std::size_t which) {
  ++g_calls[which];
  printk("%s: not in this firmware yet", kNames[which]);
}

}  // namespace

void ain_start_on_arm(void) { ran(0); }
void aout_start_on_arm(std::uint32_t) { ran(1); }
// The software encoder is not in this firmware: the DSP's own coder runs.
int cavlc_enc_enabled(void) { return 0; }
int cavlc_send_msg(int, std::uint32_t) {
  ran(2);
  return -1;
}

int vin_restart(void) {
  ran(3);
  return 0;
}
void vin_reset(void) { ran(4); }

unsigned dsp_pending_calls(const char* name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (name != nullptr && std::strcmp(name, kNames[i]) == 0) return g_calls[i];
  return 0;
}
void dsp_pending_reset(void) { g_calls.fill(0); }
