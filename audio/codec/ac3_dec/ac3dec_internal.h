// The AC-3 decoder core's state, shared by its frame level, block decoder
// and output stage. One static instance: the module serves one stream.
#pragma once

#include <array>
#include <cstdint>

#include "codec/ac3_dec.h"
#include "../common/ac3_common.h"

namespace ac3d {

// Bit reader over the frame buffer's native 16-bit words, most significant
// bit first. Reads past the frame's last word give zeros and leave it there.
struct BitReader {
  const std::uint16_t* words = nullptr;
  std::uint32_t limit_bits = 0;  // the frame's bits
  std::uint32_t pos = 0;         // bit position from word 0
  std::uint32_t* errors = nullptr;

  void start(const std::uint16_t* w, std::uint32_t nwords, std::uint32_t* err) {
    words = w;
    limit_bits = nwords * 16;
    pos = 0;
    errors = err;
  }
  std::uint32_t bit() {
    if (pos >= limit_bits) return 0;
    const std::uint32_t b = (words[pos >> 4] >> (15 - (pos & 15))) & 1u;
    ++pos;
    return b;
  }
  // Up to 32 bits; more than 16 at once is flagged (the read goes on).
  std::uint32_t read(int n) {
    if (n > 16 && errors != nullptr) *errors |= 0x40;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  // A negative count is flagged and moves nothing.
  void skip(std::int32_t n) {
    if (n < 0) {
      if (errors != nullptr) *errors |= 0x80;
      return;
    }
    const std::uint64_t to = static_cast<std::uint64_t>(pos) + static_cast<std::uint32_t>(n);
    pos = to > limit_bits ? limit_bits : static_cast<std::uint32_t>(to);
  }
};

struct Bsi {
  unsigned fscod = 0, frmsizecod = 0, bsid = 0, bsmod = 0, acmod = 0;
  unsigned cmixlev = 0, surmixlev = 0, dsurmod = 0, lfeon = 0;
  unsigned dialnorm = 0, compre = 0, compr = 0, langcode = 0, langcod = 0;
  unsigned audprodie = 0, mixlevel = 0, roomtyp = 0;
  unsigned dialnorm2 = 0, compr2e = 0, compr2 = 0, langcod2e = 0, langcod2 = 0;
  unsigned audprodi2e = 0, mixlevel2 = 0, roomtyp2 = 0;
  unsigned copyrightb = 0, origbs = 0;
  unsigned xbsi1e = 0, dmixmod = 0, ltrtcmixlev = 4, ltrtsurmixlev = 4, lorocmixlev = 4, lorosurmixlev = 4;
  unsigned xbsi2e = 0, dsurexmod = 0, dheadphonmod = 0, adconvtyp = 0, xbsi2 = 0, encinfo = 0;
  unsigned timecod1e = 0, timecod1 = 0, timecod2e = 0, timecod2 = 0;
  unsigned addbsie = 0;
  unsigned karaoke = 0, rate_shift = 0;
  unsigned frame_words = 0;
};

using ac3::kBands;
using ac3::kLogAdd;

// Per coded channel (0..4 full bandwidth, 5 coupling, 6 LFE).
struct Chan {
  std::array<std::uint8_t, 256> exp{};
  std::array<std::uint8_t, 256> bap{};
  std::array<std::int16_t, kBands> mask{};  // before the snr offset and floor
  std::uint32_t exp_pos = 0;                // where its exponent groups start
  unsigned expstr = 0, ngrps = 0, absexp = 0;
  unsigned start = 0, end = 0;              // bins
  unsigned chbwcod = 0, gainrng = 0;
  unsigned fsnroffst = 0, fgaincod = 0;
  unsigned deltbae = 0, deltnseg = 0;
  std::array<std::uint8_t, 8> deltoffst{}, deltlen{}, deltba{};
  bool realloc = true;
};

struct Block {
  std::array<unsigned, 5> blksw{}, dithflag{};
  unsigned dynrnge = 0, dynrng = 0, dynrng2e = 0, dynrng2 = 0;
  unsigned cplinu = 0;
  std::array<unsigned, 5> chincpl{};
  unsigned phsflginu = 0, cplbegf = 0, cplendf = 0, ncplsubnd = 0, ncplbnd = 0;
  std::array<unsigned, 18> cplbndstrc{};
  std::array<unsigned, 5> mstrcplco{};
  std::array<std::array<unsigned, 18>, 5> cplcoexp{}, cplcomant{};
  std::array<unsigned, 18> phsflg{};
  std::array<unsigned, 4> rematflg{};
  unsigned nrematbd = 0;
  unsigned sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
  unsigned csnroffst = 0;
  unsigned cplfleak = 0, cplsleak = 0;
  // Downmix correction of the coupling coordinates.
  unsigned corr_mode = 7;
  std::array<unsigned, 18> corr{};
};

struct State {
  // Settings copied by set-up.
  std::array<std::uint8_t, 6> map{0, 1, 2, 3, 4, 5};
  unsigned output_channels = 6, pcm_bits = 0;
  std::int32_t boost_scale = 0x7FFFFFFF, cut_scale = 0x7FFFFFFF, pcm_scale = 0x7FFFFFFF;
  unsigned compression_mode = 2, stereo_mode = 0, dualmono_mode = 0, output_mode = 7, lfe_output = 1;
  unsigned karaoke_mode = 3, byte_order = 0;
  std::uint8_t sync0 = 0x77, sync1 = 0x0B;

  // Work memory carving.
  std::uint16_t* frame = nullptr;                  // 1920 words
  std::int32_t* planes = nullptr;                  // 6 x 256
  std::array<std::int32_t*, 6> coef{};             // 6 x 256 block buffers
  std::array<std::int32_t*, 6> overlap{};          // 6 x 128
  std::int32_t* chan_y = nullptr;                  // one channel's transform output (256)
  std::int32_t* fft = nullptr;                     // complex work (256)

  // Core.
  BitReader br;
  Bsi bsi;
  Block blk;
  std::array<Chan, 7> ch{};
  std::uint32_t errors = 0, warnings = 0;
  unsigned error_state = 0, repeat_count = 0;
  std::int16_t dither = 1;
  bool first_block = true;
  unsigned mem_output_mode = 0xFF, mem_lfe = 0xFF;
  unsigned eff_output_mode = 7;
  unsigned nfchans = 0, nchans = 0;
  std::array<bool, 6> written{};
  std::array<std::array<std::int32_t, 6>, 6> matrix{};
  bool overload = false;
  // Block gain of programme 1 and 2: exponent and Q31 mantissa.
  std::array<int, 2> gain_e{};
  std::array<std::int32_t, 2> gain_m{};
  bool bap_params_new = false, snr_new = false;
  // Coupling coordinates of the block: Q31 mantissa and right shift.
  std::array<std::array<std::int32_t, 18>, 5> cplco_m{};
  std::array<std::array<int, 18>, 5> cplco_e{};
  bool cplco_ready = false;
  std::array<std::int32_t, 256> cpl_coef{};  // coupling channel, bins start..end
  bool cpl_decoded = false;
  // Grouped mantissa state (groups run across channels within a block).
  std::array<std::int32_t, 3> g1{}, g2{};
  std::array<std::int32_t, 2> g4{};
  int n1 = 0, n2 = 0, n4 = 0;
};

extern State st;
extern const ac3dec_block_params_t* cur_params;

void tables_init();
void parse_bsi(BitReader& br, Bsi& b);
unsigned decode_block(const ac3dec_block_params_t& p, unsigned crc_failed);

// Derived tables (built once at set-up).
extern std::array<std::int32_t, 256> window;  // Q31, first half of the 512-point window
extern std::array<std::int32_t, 128> pre_cos, pre_sin;  // long transform twiddles
extern std::array<std::int32_t, 64> pre_cos_s, pre_sin_s;  // short transform twiddles
extern std::array<std::int32_t, 64> fft_cos, fft_sin;     // e^{j 2 pi k / 128}
extern std::array<std::int32_t, 31> cpl_corr_t;          // 2^(-0.75 - e/12)
extern std::array<std::int8_t, 32> dialnorm_e;
extern std::array<std::int32_t, 32> dialnorm_m;

}  // namespace ac3d
