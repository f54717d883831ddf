// PJPEG: re-codes a baseline JPEG that carries its own (optimised) Huffman
// tables with the standard tables of ITU-T T.81 Annex K, in place, without
// reconstructing a coefficient. The EXIF demuxer builds the encoder tables
// once and then converts pictures one at a time; the state is static.
#pragma once

#include <cstdint>

namespace pjpeg {

// The demuxer's picture record (the fields the converter reads).
struct exif_frame_info_t {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t h_samp;              // luma horizontal sampling factor
  std::uint8_t v_samp;              // luma vertical sampling factor
  std::uint32_t restart_interval;   // in MCUs, 0 none
};

// Where the picture's segments lie: offsets count from the picture start to
// the segment's first byte after its length field; lengths are the segment
// length fields (the two length bytes included).
struct exif_segment_table_t {
  std::uint32_t dqt_num;
  std::uint32_t dqt_pos[3], dqt_len[3];
  std::uint32_t dri_pos, dri_len;
  std::uint32_t sof_pos, sof_len;
  std::uint32_t sos_pos, sos_len;
  std::uint32_t dht_num;
  std::uint32_t dht_pos[4], dht_len[4];
};

}  // namespace pjpeg

// Work area the caller gives: four 64 KB symbol tables, then the ring.
inline constexpr std::uint32_t kPjpegSymbolBytes = 4u * 0x10000u;
inline constexpr std::uint32_t kPjpegWorkBytes = 0xC0000u;   // the demuxer's 768 KB

// Builds the standard encoder tables; call once before the first conversion.
void pjpeg_build_std_tables(void);

// Converts the picture at input (starting with SOI) in place; limit is the
// space in bytes at input. The new picture's length, or -1 (the bytes at
// input are then partly overwritten).
int pjpeg_convert(std::uint8_t* input, void* work, std::uint32_t work_size, std::uint32_t limit,
                  const pjpeg::exif_frame_info_t* info, const pjpeg::exif_segment_table_t* seg);
