// The DSP's reading of the stream the ARM's CAVLD step writes for it: the
// parameter sets passed through (without emulation prevention, zero-filled
// to a word), the slice NAL unit with its slice header alone, the data unit
// (00 00 00 01 3B, payload length L, offset V) whose payload holds one
// macroblock record per macroblock, and the 64-byte trailer. The model
// rebuilds each picture as the standard CAVLC slice (mb_skip_run, mb_type,
// prediction modes, te(v) ref_idx, mvd, me(v) coded_block_pattern,
// mb_qp_delta, residual with its own nC context, emulation prevention), so
// that libavcodec decodes it as it decodes any other.
// It also keeps the parameter sets of plain streams: like the DSP, the model
// cannot read CAVLC slice data, so a CAVLC slice announced without its data
// unit is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dspm {

class CavldReader {
 public:
  struct Sps {
    int log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false, frame_mbs_only = true;
    int width_mbs = 0, height_mbs = 0;
  };
  struct Pps {
    int sps_id = 0;
    bool cabac = false, pic_order_present = false, redundant_pic_cnt = false, deblocking_control = false;
    bool weighted_pred = false;
    int slice_groups = 1, num_ref_l0 = 1;
  };

  enum class Kind {
    Plain,    // not a CAVLD picture: the caller takes the units as they are
    Picture,  // a CAVLD picture, rebuilt
    Damaged,  // a CAVLD picture the model cannot rebuild
  };
  struct Result {
    Kind kind = Kind::Plain;
    std::size_t used = 0;                // bytes of the picture, trailer included
    std::vector<std::uint8_t> au;        // Picture: start code + unit, for each unit
    std::vector<std::uint8_t> slice;     // Picture: the rebuilt slice NAL unit (escaped)
    std::vector<std::size_t> gop_at;     // offsets of GOP header units passed through
    bool end_of_sequence = false;        // the trailer ends the sequence
    std::string why;                     // Damaged: what was wrong
  };

  void reset();
  // bytes[0..n) begins with a start code; `limit` bounds what belongs to
  // this picture (the end of its announced range). A picture whose first
  // slice unit is not followed by a data unit is Plain.
  Result read(const std::uint8_t* bytes, std::size_t n, std::size_t limit);
  // Keeps a plain stream's parameter set (the RBSP, header byte first).
  void take_set(const std::vector<std::uint8_t>& rbsp);
  // The slice unit (RBSP, header byte first) is CAVLC-coded by its PPS.
  bool cavlc_slice(const std::vector<std::uint8_t>& rbsp) const;
  // A slice's kind and place in display order, read from its header.
  struct SliceOrder {
    bool intra = false;    // I or SI slice
    int poc_lsb = -1;      // pic_order_cnt_lsb; -1 when the SPS codes the order otherwise
    int log2_max_poc_lsb = 0;
  };
  // False when the unit or its parameter sets cannot be read.
  bool slice_order(const std::vector<std::uint8_t>& rbsp, SliceOrder* out) const;

 private:
  std::map<int, Sps> sps_;
  std::map<int, Pps> pps_;
};

// Emulation prevention: removed (a unit's RBSP) and put in.
std::vector<std::uint8_t> unescape_nal(const std::uint8_t* p, std::size_t n);
std::vector<std::uint8_t> escape_nal(const std::vector<std::uint8_t>& rbsp);

}  // namespace dspm
