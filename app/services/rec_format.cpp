#include <iterator>

#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "mw/amp_rec.h"
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

struct Format {
  const char* value;  // the "3lapp" value that selects it
  const char* message;
  UW container;
  UW codec;
  bool stereo;  // two channels whatever the core clock
  UB kind;      // `audio_codec_kind`
};

// Container codes: 0x1002 AVCHD, 3 MP4, 2 MOV, 0x1000 TS, 0x19 AVI.
// Codec codes: 0x20 AAC, 0x50 AC-3, 0x60 ADPCM, 0x70 LPCM.
constexpr Format kFormats[] = {
    {"avchd_aac", "DemoApp AVCHD audio CODEC set to AAC", 0x1002, 0x20, false, 0},
    {"avchd_ac3", "DemoApp AVCHD audio CODEC set to AC3", 0x1002, 0x50, true, 2},
    {"avchd_lpcm", "DemoApp AVCHD audio CODEC set to LPCM", 0x1002, 0x70, false, 3},
    {"dcf_mp4", "DemoApp DCF format set to MP4, audio CODEC set to AAC", 3, 0x20, false, 0},
    {"dcf_mov_aac", "DemoApp DCF format set to MOV, audio CODEC set to AAC", 2, 0x20, false, 0},
    {"dcf_mov_adpcm", "DemoApp DCF format set to MOV, audio CODEC set to ADPCM", 2, 0x60, true, 1},
    {"dcf_ts_aac", "DemoApp DCF format set to TS, audio CODEC set to AAC", 0x1000, 0x20, false, 0},
    {"dcf_ts_lpcm", "DemoApp DCF format set to TS, audio CODEC set to PCM", 0x1000, 0x70, false, 3},
    {"dcf_ts_ac3", "DemoApp DCF format set to TS, audio CODEC set to AC3", 0x1000, 0x50, true, 2},
    {"dcf_avi_aac", "DemoApp DCF format set to AVI, audio CODEC set to AAC", 0x19, 0x20, false, 0},
    {"dcf_avi_ac3", "DemoApp DCF format set to AVI, audio CODEC set to AC3", 0x19, 0x50, true, 2},
    {"dcf_avi_adpcm", "DemoApp DCF format set to AVI, audio CODEC set to ADPCM", 0x19, 0x60, true, 1},
};

// The AAC mode the user chose for movies: 0x21 HE-AAC (SBR), 0x22 HE-AAC v2
// (SBR and parametric stereo, which needs two channels to measure: with
// one, HE-AAC). Any other value keeps AAC-LC, and so does AVCHD, whose
// clip information knows AAC-LC only.
UW aac_type(UW channels) {
  switch (pref_get(pref_f::movie_aac)) {
    case 1: printk("DemoApp AAC sound coded as HE-AAC"); return 0x21;
    case 2:
      if (channels == 2) {
        printk("DemoApp AAC sound coded as HE-AAC v2");
        return 0x22;
      }
      printk("DemoApp AAC sound coded as HE-AAC (one channel: no parametric stereo)");
      return 0x21;
    default: return 0x20;
  }
}

INT apply(UW container, UW codec, UW channels, UB kind) {
  if (codec == 0x20 && container != 0x1002) codec = aac_type(channels);
  AMP_rec_setup(1, container);
  AMP_rec_cmd_2016(static_cast<VP_INT>(codec), 0, 48000, static_cast<VP_INT>(channels));
  sys_status.audio_codec_kind = kind;
  return 0;
}

// Two channels need a core clock above 162 MHz.
UW clock_channels() { return get_core_freq() > 162000000u ? 2 : 1; }

INT set(const Format& f) {
  printk("%s", f.message);
  return apply(f.container, f.codec, f.stereo ? 2 : clock_channels(), f.kind);
}

bool lapp(const char* v) { return bootopt_has("3lapp", v); }

}  // namespace

INT app_rec_format_avchd_aac(void) { return set(kFormats[0]); }
INT app_rec_format_avchd_ac3(void) { return set(kFormats[1]); }
INT app_rec_format_avchd_lpcm(void) { return set(kFormats[2]); }
INT app_rec_format_mp4_aac(void) { return set(kFormats[3]); }
INT app_rec_format_mov_aac(void) { return set(kFormats[4]); }
INT app_rec_format_mov_adpcm(void) { return set(kFormats[5]); }
INT app_rec_format_ts_aac(void) { return set(kFormats[6]); }
INT app_rec_format_ts_lpcm(void) { return set(kFormats[7]); }
INT app_rec_format_ts_ac3(void) { return set(kFormats[8]); }
INT app_rec_format_avi_aac(void) { return set(kFormats[9]); }
INT app_rec_format_avi_ac3(void) { return set(kFormats[10]); }
INT app_rec_format_avi_adpcm(void) { return set(kFormats[11]); }

INT app_rec_format_mov_aac_channels(UW mono) {
  printk("DemoApp DCF format set to MOV, audio CODEC set to AAC,%s", mono == 1 ? "mono" : "stereo");
  return apply(2, 0x20, mono == 1 ? 1 : 2, 0);
}

INT app_apply_container_option(void) {
  for (std::size_t i = 3; i < std::size(kFormats); ++i)
    if (lapp(kFormats[i].value)) return set(kFormats[i]);
  return set(kFormats[3]);
}

INT app_apply_avchd_option(void) {
  if (lapp("avchd_aac")) return set(kFormats[0]);
  if (lapp("avchd_lpcm") && !lapp("avchd_ac3")) return set(kFormats[2]);
  return set(kFormats[1]);
}
