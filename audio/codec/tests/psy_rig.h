// The psychoacoustic model of one element run on test input: its channel
// records with their delay lines and spectra, at 48 kHz and 128000 bit/s.
#pragma once

#include <algorithm>
#include <iterator>
#include <vector>

#include "aacenc_psy.h"

// Builds the long and short configurations and the element once, then passes the same channel
// records, results and scratch to the model on each run, so whatever a call leaves in them is
// there for the next. The channel records point into this object's own vectors, so a copied rig
// would still point at the original's buffers.
struct PsyRig {
  explicit PsyRig(int channels) : n(channels) {
    aacenc_psy_config_build(&lng, 0, 48000, 128000, 2, 1, 15300);
    aacenc_psy_config_build(&shrt, 2, 48000, 128000, 2, 1, 15300);
    element.type = channels == 2 ? AACENC_ID_CPE : AACENC_ID_SCE;
    element.channel_count = channels;
    element.channel_index[0] = 0;
    element.channel_index[1] = 1;
    // Both records get buffers even when the element has one channel, so no pointer is left null.
    for (int c = 0; c < 2; ++c) {
      ch[c] = aacenc_psy_channel_t{};
      ch[c].delay = delay[c].data();
      ch[c].spectrum = spectrum[c].data();
      std::fill(std::begin(ch[c].prev_thr), std::end(ch[c].prev_thr), 0);
    }
  }
  void run(const std::vector<std::int16_t>& pairs) {
    aacenc_psy_element(2, &element, pairs.data(), ch, tns, &lng, &shrt, out, &el, scratch.data());
  }
  int n;
  aacenc_psy_config_t lng, shrt;
  aacenc_element_t element{};
  aacenc_psy_channel_t ch[2];
  aacenc_tns_analysis_t tns[2]{};
  aacenc_psy_channel_result_t out[2]{};
  aacenc_psy_element_result_t el{};
  // Sized by their initialisers before the constructor body takes their data pointers; resizing
  // them later could leave those pointers dangling.
  std::vector<std::int16_t> delay[2] = {std::vector<std::int16_t>(kAacencDelayLine),
                                        std::vector<std::int16_t>(kAacencDelayLine)};
  std::vector<std::int32_t> spectrum[2] = {std::vector<std::int32_t>(1024), std::vector<std::int32_t>(1024)};
  std::vector<std::int32_t> scratch = std::vector<std::int32_t>(4096);
};

