// The EXIF demuxer's two records of a JPEG file's segments up to its scan,
// for codec_tool and codec_bench (they hand the records to pjpeg_convert as
// the demuxer does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/pjpeg.h"

namespace jpegseg {

// The demuxer's records from the markers before the scan; false when the
// file ends first.
inline bool segments(const std::vector<std::uint8_t>& j, pjpeg::exif_frame_info_t* info,
                     pjpeg::exif_segment_table_t* seg) {
  *info = {};
  *seg = {};
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  std::size_t p = 2;
  while (p + 4 <= j.size()) {
    if (j[p] != 0xFF) return false;
    const std::uint8_t m = j[p + 1];
    const std::uint32_t len = static_cast<std::uint32_t>(j[p + 2] << 8 | j[p + 3]);
    const std::uint32_t pos = static_cast<std::uint32_t>(p + 4);
    if (len < 2 || p + 2 + len > j.size()) return false;
    if (m == 0xDB) {
      if (seg->dqt_num >= 3) return false;
      seg->dqt_pos[seg->dqt_num] = pos, seg->dqt_len[seg->dqt_num++] = len;
    } else if (m == 0xC4) {
      if (seg->dht_num >= 4) return false;
      seg->dht_pos[seg->dht_num] = pos, seg->dht_len[seg->dht_num++] = len;
    } else if (m == 0xDD && len >= 4) {
      seg->dri_pos = pos, seg->dri_len = len, info->restart_interval = static_cast<std::uint32_t>(j[pos] << 8 | j[pos + 1]);
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && len >= 17) {
      seg->sof_pos = pos, seg->sof_len = len;
      info->height = static_cast<std::uint32_t>(j[pos + 1] << 8 | j[pos + 2]);
      info->width = static_cast<std::uint32_t>(j[pos + 3] << 8 | j[pos + 4]);
      info->h_samp = static_cast<std::uint8_t>(j[pos + 7] >> 4), info->v_samp = j[pos + 7] & 15;
    } else if (m == 0xDA) {
      seg->sos_pos = pos, seg->sos_len = len;
      return true;
    }
    p += 2 + len;
  }
  return false;
}

}  // namespace jpegseg
