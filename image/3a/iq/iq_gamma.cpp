// The video tone curves the camera runs with while no style table was
// loaded: a 1/2.2 power over the 12-bit linear picture (256 entries, 16
// input steps apart, 10-bit output), so that AE's target (an 18 % grey
// metered at 46 of 255 in the linear picture) shows as about 118 in the clip.
#include <algorithm>
#include <cmath>

#include "aaa/aaa.h"
#include "image/img_tables.h"

void iq_video_gamma_default(void) {
  const UB* t = img_tuning_table(img_tuning::style);
  if (t == nullptr) return;
  for (int style = 0; style < 3; ++style) {
    const int at = static_cast<int>(IMG_STYLE_CURVE) + IMG_TONE_CURVE_BYTES * style;
    bool empty = true;
    for (int i = 0; i < 2 * 768 && empty; ++i) empty = t[at + i] == 0;
    if (!empty) continue;
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 256; ++k) {
        const double x = std::min(1.0, 16.0 * k / 4095.0);
        img_set_tuning_u16(img_tuning::style, at + 2 * (256 * c + k),
                           static_cast<UH>(std::lround(1023.0 * std::pow(x, 1 / 2.2))));
      }
  }
}
