// The DSP's CAVLC mode: a picture is handed to the ARM coded only up to
// entropy coding. From a coded access unit (CAVLC, one slice) it keeps the
// header bytes up to the slice header's last bit and turns the slice data
// back into one macroblock record per macroblock (header words, then each
// coded 4x4 block as T.81 K.5/K.6 run-size codes), each padded to 32 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dspm {

class CavlcSplit {
 public:
  // Forgets the parameter sets (a new recording).
  void reset();
  // false with a reason when the unit holds syntax a record cannot carry.
  bool split(const std::vector<std::uint8_t>& au, std::vector<std::uint8_t>& header,
             std::vector<std::uint8_t>& records, std::string* why);

  struct Sps {
    bool seen = false;
    int chroma_format_idc = 1, log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false, frame_mbs_only = true;
    int width_mbs = 0, height_mbs = 0;
  };
  struct Pps {
    bool seen = false, cabac = false, bottom_field_pic_order = false, weighted_pred = false;
    int weighted_bipred = 0, num_ref_l0 = 1, num_ref_l1 = 1;
    bool deblocking_control = false, redundant_pic_cnt = false, transform_8x8 = false;
  };

 private:
  Sps sps_;
  Pps pps_;
};

}  // namespace dspm
