// A clip as the movie muxer leaves it for the AVCHD database, for the card
// tests and the bench: named by the database, its stream one packet, its
// movie record and the playlist path that 0xbd00002f takes.
#pragma once

#include <cstdint>

#include "mw/dmf.h"
#include "mw/movie.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"

// In the firmware body; false when a step failed.
inline bool avchd_name_clip(std::uint32_t in, std::uint32_t out, fmt_movie_t* m, char16_t list[64],
                            std::uint32_t format) {
  char16_t clip[64] = {};
  if (dmf_create_file(2, u"MTS", clip, 64, format) < 0) return false;
  ff_file_t* f = ff_fopen(clip, u"w");
  if (f == nullptr) return false;
  const std::uint8_t pkt[192] = {0, 0, 0, 0, 0x47};
  const bool written = ff_fwrite(pkt, 1, sizeof pkt, f) == sizeof pkt;
  if (ff_fclose(f) < 0 || !written) return false;
  if (mw_playlist_cmd(0xbd000037u, reinterpret_cast<VP_INT>(list), 64) < 0) return false;
  *m = fmt_movie_t{};
  mw_wcscpy(m->name, clip);
  m->height = 1080, m->mode = 1, m->rate = 30000, m->scale = 1001;
  m->audio_fmt = 1, m->channels = 2, m->sample_rate = 48000;
  m->intime = in, m->outtime = out;
  return true;
}
