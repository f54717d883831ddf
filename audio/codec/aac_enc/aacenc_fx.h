// Fixed-point operations, the circular bit buffer and the complex FFT shared
// by the AAC encoder's core and its SBR part. Their results steer the
// encoder's decisions, so they are exact to the bit.
#pragma once

#include <cstdint>

extern const std::int16_t fx_recip_seed[8];
extern const std::int32_t fx_pow2_table[256];
extern const std::uint32_t aacenc_fft_twiddles_a[504];
extern const std::uint32_t aacenc_fft_twiddles_b[60];
constexpr std::int16_t kFftCosQuarterPi = 11585;  // 16384 x cos(pi/4)

std::int32_t fx_div(std::int32_t a, std::int32_t b);
std::int32_t fx_div_sat(std::int32_t a, std::int32_t b);  // 0x7FFFFFFF when a >= b
std::int32_t fx_pow2_frac(std::int32_t a, std::int32_t b);
std::int32_t fx_log2_quarter(std::int32_t x);
std::int32_t fx_sqrt(std::int32_t x);
// 1/sqrt(x) in Q30 for a Q31 x in [0.25, 1) (normalised by an even shift).
std::int32_t fx_inv_sqrt(std::int32_t x);

struct bitbuf_t {
  std::uint8_t* start;
  std::uint8_t* end;
  std::uint8_t* read_ptr;
  std::uint8_t* write_ptr;
  std::int32_t read_bit;
  std::int32_t write_bit;  // 7 = most significant bit of the byte
  std::int32_t bit_count;
  std::int32_t capacity_bits;
};

bitbuf_t* bitbuf_init(std::uint8_t* buffer, bitbuf_t* bb, std::int32_t size, std::int32_t start_bit);
int bitbuf_put(bitbuf_t* bb, std::uint32_t value, int n);

struct aacenc_cplx_t {
  std::int32_t re;
  std::int32_t im;
};

// y[k] = (1/N) sum x[n] e^(+2 pi i n k / N); N in 4, 8, 16, 32, 64, 128, 512.
int aacenc_fft(const aacenc_cplx_t* x, aacenc_cplx_t* y, int n);
