// An in-memory ROM back end for the audio tests: files by name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "audio/beep.h"
#include "kernel/itron.h"

namespace rom_files {

inline std::map<std::string, std::vector<std::uint8_t>>& files() {
  static std::map<std::string, std::vector<std::uint8_t>> f;
  return f;
}
inline int fsize(const char* name) {
  auto it = files().find(name);
  return it == files().end() ? -1 : static_cast<int>(it->second.size());
}
inline int fread_rom(const char* name, void* buf, std::uint32_t len, std::uint32_t off) {
  auto it = files().find(name);
  if (it == files().end()) return -1;
  const auto& d = it->second;
  if (off >= d.size()) return 0;
  std::uint32_t n = std::min<std::uint32_t>(len, static_cast<std::uint32_t>(d.size() - off));
  std::memcpy(buf, d.data() + off, n);
  return static_cast<int>(n);
}

// The boot splash sounds its start beep (type 0) through the middleware:
// waits until it was asked for and has ended, so a test's own beeps and
// playback meet an idle output.
inline void wait_start_beep() {
  for (int i = 0; i < 400 && audio_beep_calls(nullptr, 0) == 0; ++i) dly_tsk(5);
  audio_beep_wait_finish();
}

// The applications' start sets the speaker volume of the preference; the
// tests that compare the speaker's samples with their source want the DAC
// at full level (0 dB).
inline void speaker_full_volume() { aud_adda_set_volume(0x7f); }

}  // namespace rom_files
