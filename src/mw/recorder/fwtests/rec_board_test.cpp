// The recorder on the booted board: preview, recording and back to preview
// through AMP_config, onto a FAT card image; the clips are checked with
// ffprobe, ffmpeg, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "clip_check.h"
#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_rec.h"
#include "mw/fmt.h"
#include "mw/rec_mux.h"
#include "mw/stream.h"
#include "mw/recorder.h"
#include "mw/resource.h"
#include "mw/util.h"
#include "rec_av_ctx.h"
#include "rmc_sentence.h"
#include "board/gps.h"
#include "board/sensor.h"
#include "sim/sim.h"
#include "soc/dram.h"
#include "storage/scardmgr.h"
#include "sys/extdev.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

// What a run asks of the recorder.
// M 3, N 15, IDR interval 4: a GOP with a rate-control calibration row. A
// start without one prints the calibration's refusal, whose console time
// (~50 ms) lands between the picture and sound starts and shifts the sound
// by more than the two AAC frames the sound tests allow.
constexpr std::array<std::uint8_t, 4> kCalibratedGop{1, 3, 15, 60};

struct Plan {
  const char* tag;
  int seconds = 3;                   // recorded before the stop (or the pause)
  std::array<std::uint8_t, 4> gop{};  // {gop_mode, M, N, IDR span}; M 0: the defaults
  std::uint32_t split_mode = 0, limit_mb = 0;
  int paused_ms = 0, after_resume_s = 0;  // a pause of paused_ms, then after_resume_s more
  int cycles = 1;                         // preview-record-preview cycles
  std::uint16_t source = 5;               // video input source
  int prerecord_s = 0;                    // pre-record for this long (state 14) before recording
  int fill_mb = 0;                        // a file of this size on the card before the boot
  int old_clip_mb = 0;                    // and an earlier clip of this size (101MEDIA/MOVI0001.MP4)
  int old_clips = 1;                      // that many of them, MOVI0001..
  int old_first = 1;                      // the number of the first of them
  std::uint32_t dmf_position = 0;         // the video list's numbering restored here after the scan (0: none)
  int free_mb = 0;                        // a filler leaves this much free after the clips (0: none)
  bool locked_first = false;              // MOVI0001 read-only, the earlier clip then MOVI0002
  bool locked_only = false;               // MOVI0001 read-only and no other clip
  bool empty_first = false;               // MOVI0001 empty (0 bytes), the earlier clip then MOVI0002
  int small_clips = 0;                    // this many unlocked 2 MB clips MOVI0001.. (no earlier clip)
  // MOVI0002 a copy of the earlier clip, kept by the DMF as the saved movie
  // file (where the next overwrite starts) and then made read-only: a clip
  // saved by an earlier recording and protected since.
  bool saved_second_locked = false;
  bool overwrite = false;                 // 0xba002091: record even when short of space
  std::string mic;                        // the board's microphone (empty: video only)
  std::uint8_t audio_type = 0;            // the AAC encoder the recorder uses with a microphone
  std::uint32_t buffers_bps = 0;          // the application's buffer set-up at this bit rate (0: none)
  bool no_card = false;                   // the card is pulled before the record request
  int pull_at_s = -1;                     // the card is pulled after this many seconds of recording
  int signal_lost_at_s = -1;              // the DSP loses the video signal after this many seconds
  int card_mb = 128;                      // the card's size
  std::string gps_file;                   // the receiver plays this file (groups of sentences a second)
  std::array<std::uint16_t, 3> encode{};  // {width, height, frame-rate code} set in preview (0: the source's)
  std::vector<std::uint32_t> bitrates;    // 0xba00200c CBR rates sent in preview, in order
  std::uint32_t vbr_factors = 0;          // with them: VBR (mode 2) with these packed floor and ceiling factors
  bool stamp = false;                     // the first recording carries kStamp
  bool ext_track = false;                 // an extra data track of kTrackText every second
  int start_delay_ms = 0;                 // the record request this much later in preview
  int console_burst = 0;                  // lines a task prints just before the record request
  std::uint32_t stop_at_pictures = 0;     // stop once the DSP coded this many (0: after `seconds`)
  std::array<std::uint16_t, 2> second{};  // the second stream's {width, height} (0: one stream)
  std::array<std::uint8_t, 4> second_gop{};  // its {gop_mode, M, N, IDR span}
  std::uint32_t second_bps = 0;              // its CBR rate (0: the default)
  bool board_clocks = false;                 // read the board's sampling clocks while it records
  std::string base_card;                     // a copy of this card image instead of a fresh card
  bool cavlc = false;                        // the software entropy coder on (0xba002026 1) in preview
  std::string reference;                     // the DSP writes its first stream's units here (dsp reference)
  std::uint32_t format = 3;                  // the recorder's muxer (AMP_rec_setup): 3 MP4, 0x19 AVI
};

// The extra data track's source: the same text at each record.
constexpr char kTrackText[] = "TRACK-TEXT";
void track_source(std::uint32_t* size, const char** text) {
  *size = sizeof kTrackText - 1;
  *text = kTrackText;
}

// A stamp as the renderer leaves it: 128 x 32 pixels at (64, 400) of a
// 640 x 480 picture; its left half red at full alpha, its right half clear.
struct Stamp {
  static constexpr int kX = 64, kY = 400, kW = 128, kH = 32;
  static constexpr std::uint8_t kY0 = 81, kCb = 90, kCr = 240;
};
// Draws the stamp's planes (luma, interleaved chroma, alpha) into the HEAP.
stamp_area_t draw_stamp() {
  constexpr std::uint32_t n = Stamp::kW * Stamp::kH;
  void* p = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, &raw, 3 * n) < 0) return stamp_area_t{};
  auto* y = static_cast<std::uint8_t*>(p);
  std::uint8_t* uv = y + n;
  std::uint8_t* alpha = uv + n;
  for (int r = 0; r < Stamp::kH; ++r)
    for (int c = 0; c < Stamp::kW; ++c) {
      const auto at = static_cast<std::size_t>(r * Stamp::kW + c);
      const bool ink = c < Stamp::kW / 2;
      y[at] = ink ? Stamp::kY0 : 235;
      alpha[at] = ink ? 0 : 255;  // the picture's share, as the renderer writes it
      uv[at] = c % 2 == 0 ? Stamp::kCb : Stamp::kCr;
    }
  return stamp_area_t{1, Stamp::kW, Stamp::kW, Stamp::kH, Stamp::kX, Stamp::kY, dram_addr(y), dram_addr(uv),
                      dram_addr(alpha)};
}

// What a recording takes and must give back: free bytes of pools 1, 2 and
// the IAV pool, the mux slots and movie contexts in use, the format and
// stream contexts free.
struct Pools {
  std::int64_t heap = 0, nonheap = 0;
  std::uint32_t iav = 0;
  int mux_slots = 0, movie_ctx = 0, fmt_free = 0, stream_free = 0;
  bool operator==(const Pools&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Pools& p) {
  return o << "{heap " << p.heap << ", pool 2 " << p.nonheap << ", iav " << p.iav << ", mux slots " << p.mux_slots
           << ", movie contexts " << p.movie_ctx << ", free format contexts " << p.fmt_free
           << ", free stream contexts " << p.stream_free << "}";
}
// Contexts of a table that can still be taken.
template <typename T>
int free_of(T* (*take)(), int (*give)(T*)) {
  std::vector<T*> got;
  for (T* c = take(); c != nullptr; c = take()) got.push_back(c);
  for (T* c : got) give(c);
  return static_cast<int>(got.size());
}
Pools pools_now() {
  Pools p;
  T_RMPL r{};
  if (ref_mpl(MW_MPL_HEAP, &r) == E_OK) p.heap = r.fmplsz;
  if (ref_mpl(MW_MPL_NONHEAP, &r) == E_OK) p.nonheap = r.fmplsz;
  p.iav = iav_mpl_ref();
  for (int i = 0; i < MMGR_SLOTS; ++i)
    if (const mmgr_ctx_t* s = mw_mmgr_slot(i); s != nullptr && s->used) ++p.mux_slots;
  if (const mux_ctx_pool_t* pool = rec_av_ctx(0)->mux.pool; pool != nullptr)
    p.movie_ctx = pool->movie_in_use[0] + pool->movie_in_use[1];
  p.fmt_free = free_of(fmt_alloc_context, fmt_release_context);
  p.stream_free = free_of(mw_stream_ctx_get, mw_stream_ctx_release);
  return p;
}

// Both NAND drives mounted within `ms`.
bool nand_drives_mounted(int ms) {
  auto mounted = [](INT slot) {
    scardmgr_status_t st{};
    return scardmgr_get_status(slot, &st) == 0 && st.present == 1 && st.part_type > 0;
  };
  for (int waited = 0; !mounted(SCM_SLOT_NAND) || !mounted(SCM_SLOT_NAND2); waited += 10) {
    if (waited >= ms) return false;
    dly_tsk(10);
  }
  return true;
}

struct Road {
  std::vector<std::uint32_t> hmsg;             // every HMI code, in order
  int select = -99;                            // the video source selection's answer
  std::vector<int> answers;                    // AMP_config's answers, in order
  std::uint32_t coded = 0;                     // pictures the DSP coded in the last cycle
  std::uint32_t second_coded = 0;              // of them, the second stream's
  std::array<int, 3> second_answers{-99, -99, -99};  // its size, GOP and rate commands
  std::uint64_t paused_at_ms = 0;              // the recorded time the pause answered
  std::vector<Pools> after;                    // pools after each cycle
  std::vector<std::string> sentences;          // given to the GPS service
  std::uint32_t aframes = 0;                   // frames the audio encoder made in the last cycle
  std::uint32_t ain_errors = 0;                // AIN's error word at the end
  std::uint32_t abits = 0, vbits = 0;          // the objects' bitstream sizes of the last recording
  int stamp_answer = -99;                      // of the stamp's blend configuration
  // The encode window the recorder reports (0xba00206f) before the first
  // preview and in the first preview after the encode set-up: answer, w, h.
  std::array<int, 3> idle_window{-99, 0, 0}, window{-99, 0, 0};
  std::uint32_t prerecorded_ms = 0;            // 0xba00204d at the end of the pre-record
  std::uint32_t ain_stamp = 0;                 // the audio input's start stamp while recording
  std::uint32_t first_picture_stamp = 0;       // the DSP's stamp of the first picture's frame
  int prerecord_check = -99;                   // 0xba00207d in the pre-record
  // Board times (ns) of the microphone's sample 0 and of sensor frame 0,
  // each read at several moments of the recording (Plan::board_clocks).
  std::vector<std::int64_t> rx0_ns, dsp0_ns;
  int cavlc_answer = -99;                      // of 0xba002026
  std::uint32_t cavlc_on = 0;                  // the recorder's CAVLC switch at the record request
  bool dsp_cavlc = false;                      // the DSP left headers and records (CAVLC mode) while recording
  std::vector<std::string> dsp_reports;        // what the DSP model reported
  std::string img, console;
  bool finished = false;
};

using rectest::rmc;

std::string tail(const std::string& s) { return s.substr(s.size() > 8000 ? s.size() - 8000 : 0); }

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The receiver speaks once a second (unless it plays a file).
void record_for(Road& out, int seconds, bool played = false) {
  if (played) {
    dly_tsk(static_cast<RELTIM>(seconds * 1000));
    return;
  }
  for (int i = 0; i < seconds; ++i) {
    out.sentences.push_back(rmc(static_cast<int>(out.sentences.size())));
    gps_handle_sentence(out.sentences.back().c_str(), static_cast<int>(out.sentences.back().size()));
    dly_tsk(1000);
  }
}

// The sensor's frame period at source 5 (29.97 per second) as the DSP
// counts it, in board nanoseconds.
constexpr std::int64_t kFramePeriodNs = 1000000000LL * 1001 / 30000;

// Board time (ns) at which each numbered sensor picture was taken, and the
// sensor frame 0 each implies (the frames keep the DSP's period).
struct SensorTimes {
  std::vector<std::int64_t> dsp0_ns;
  std::uint32_t last = 0xffffffffu;
};
SensorTimes g_sensor_times;
// The sensor's picture as the board draws it without a scene, noting when
// each frame number was first drawn.
void time_sensor_pictures() {
  g_sensor_times = SensorTimes{};
  fwh::board().dsp().set_scene([](std::uint32_t frame, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    if (frame != g_sensor_times.last) {
      g_sensor_times.last = frame;
      g_sensor_times.dsp0_ns.push_back(static_cast<std::int64_t>(sim::now()) -
                                       static_cast<std::int64_t>(frame) * kFramePeriodNs);
    }
    board::sensor_picture(frame, w, h, y, u, v);
  });
}

// When the microphone's sample 0 was taken, in board time: the samples
// counted since the receive enable.
void read_board_clocks(Road& out) {
  const auto now = static_cast<std::int64_t>(sim::now());
  const std::uint64_t sampled = fwh::board().soc().i2s().rx_frames_sampled();
  out.rx0_ns.push_back(now - static_cast<std::int64_t>(sampled * 1000000000ULL / 48000));
}

// The card leaves its slot; the card manager and the DCF hear of it.
void pull_card(Road& out) {
  fwh::board().cards().remove();
  append(out.hmsg, dcfcard::hmi_until(0xffffffffu, 1500));
}

// The card's free bytes as mtools counts them from the FAT.
std::uint64_t card_free_bytes(const std::string& img) {
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ ::", img, &st);
  EXPECT_EQ(st, 0) << listing;
  std::string last, l;
  for (std::istringstream in(listing); std::getline(in, l);)
    if (l.find("bytes free") != std::string::npos) last = l;
  std::string digits;
  for (char ch : last)
    if (ch >= '0' && ch <= '9') digits += ch;
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// A fresh card carrying the stand-in microcode, and the plan's files.
std::string make_card(const Plan& plan) {
  const std::string tag = plan.tag;
  const std::string img = rectest::ucode_card(tag, "RECCARD", plan.card_mb * 1024);
  int st = 0;
  std::string said;
  if (plan.fill_mb != 0) {
    const std::string fill = temp_path(tag + "_fill");
    said = run("dd if=/dev/zero of=" + fill + " bs=1M count=" + std::to_string(plan.fill_mb) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    said = tsup::mtools("mcopy " + fill + " ::FILL.BIN", img, &st);
    EXPECT_EQ(st, 0) << said;
  }
  if (plan.small_clips != 0) {
    const std::string small = temp_path(tag + "_small");
    said = run("dd if=/dev/zero of=" + small + " bs=1M count=2 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    said = tsup::mtools("mmd ::DCIM ::DCIM/101MEDIA", img, &st);
    EXPECT_EQ(st, 0) << said;
    for (int i = 1; i <= plan.small_clips; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "::DCIM/101MEDIA/MOVI%04d.MP4", i);
      said = tsup::mtools("mcopy " + small + " " + name, img, &st);
      EXPECT_EQ(st, 0) << said;
    }
  }
  if (plan.old_clip_mb != 0) {
    const std::string old = temp_path(tag + "_old");
    said = run("dd if=/dev/zero of=" + old + " bs=1M count=" + std::to_string(plan.old_clip_mb) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    said = tsup::mtools("mmd ::DCIM ::DCIM/101MEDIA", img, &st);
    EXPECT_EQ(st, 0) << said;
    for (int i = plan.old_first; i < plan.old_first + plan.old_clips; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "::DCIM/101MEDIA/MOVI%04d.MP4", i);
      said = tsup::mtools("mcopy " + old + " " + name, img, &st);
      EXPECT_EQ(st, 0) << said;
    }
    if (plan.locked_first || plan.locked_only) {
      said = tsup::mtools("mattrib +r ::DCIM/101MEDIA/MOVI0001.MP4", img, &st);
      EXPECT_EQ(st, 0) << said;
    }
    if (plan.locked_first || plan.saved_second_locked) {
      said = tsup::mtools("mcopy " + old + " ::DCIM/101MEDIA/MOVI0002.MP4", img, &st);
      EXPECT_EQ(st, 0) << said;
    }
    if (plan.empty_first) {
      // A clip cut off before its first byte: deleting it frees no cluster.
      const std::string empty = temp_path(tag + "_empty");
      said = run(": > " + empty + " 2>&1", &st);
      EXPECT_EQ(st, 0) << said;
      said = tsup::mtools("mdel ::DCIM/101MEDIA/MOVI0001.MP4", img, &st);
      EXPECT_EQ(st, 0) << said;
      said = tsup::mtools("mcopy " + empty + " ::DCIM/101MEDIA/MOVI0001.MP4", img, &st);
      EXPECT_EQ(st, 0) << said;
      said = tsup::mtools("mcopy " + old + " ::DCIM/101MEDIA/MOVI0002.MP4", img, &st);
      EXPECT_EQ(st, 0) << said;
    }
  }
  if (plan.free_mb != 0) {
    const std::uint64_t free_now = card_free_bytes(img), want = static_cast<std::uint64_t>(plan.free_mb) << 20;
    EXPECT_GT(free_now, want + (1u << 20));
    const std::string filler = temp_path(tag + "_filler");
    said = run("rm -f " + filler + " && truncate -s " + std::to_string(free_now - want) + " " + filler + " 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
    said = tsup::mtools("mcopy " + filler + " ::FILLER.BIN", img, &st);
    EXPECT_EQ(st, 0) << said;
    std::remove(filler.c_str());
  }
  return img;
}

// The board for a plan: the stand-in microcode from the card, the plan's
// microphone.
fwh::Options board_options(const Plan& plan) {
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  o.mic = plan.mic;
  return o;
}

// What the application sets up at its start, by the plan: the index store,
// MP4 movies and a sentence file beside each fed by the GPS receiver, the
// GOP, split and space settings, the video source, the sound routing.
void setup_recorder(const Plan& plan, Road& out) {
  ASSERT_NO_FATAL_FAILURE(dcfcard::ready(out.img, true));
  if (!plan.mic.empty()) {
    // The application's routing: the microphone on input A at 0 dB.
    aud_adda_set_input_gain(0x17);
    aud_adda_set_input(1);
    aud_adda_set_adc_mute(0);
    rec_av_ctx(0)->enc.audio_type = plan.audio_type;
  }
  dcf_wait_refresh(50);
  // The application restores the numbering of the files it made last
  // (another card's), not the highest numbers on this card.
  if (plan.dmf_position != 0) {
    ASSERT_GE(AMP_dmf_set_cur_id(2, static_cast<VP_INT>(plan.dmf_position)), 0);
  }
  if (plan.saved_second_locked) {
    char16_t name[64] = {};
    ASSERT_GE(AMP_dmf_get_first_file(2, name, sizeof name), 0);
    ASSERT_GE(AMP_dmf_get_next_file(2, name, sizeof name), 0);
    AMP_clear_saved_movie_file();
    AMP_dmf_get_movie_file_mode(name);
    char16_t kept[64] = {};
    ASSERT_EQ(AMP_get_saved_movie_file(kept), 0);
    ASSERT_EQ(mw_wcsicmp(kept, name), 0);
    ASSERT_GE(AMP_dmf_set_file_mode(2, name, 1), 0);
  }
  ASSERT_EQ(AMP_index_setup(0), 0);
  ASSERT_EQ(AMP_rec_setup(1, plan.format), 0);
  ASSERT_EQ(AMP_rec_cmd_2095(1), 0);
  ASSERT_EQ(AMP_rec_cmd_2096(1), 0);
  if (plan.gop[1] != 0) AMP_rec_cmd_201e(plan.gop[0], plan.gop[1], plan.gop[2], plan.gop[3]);
  if (plan.split_mode != 0) {
    AMP_rec_cmd_200f(static_cast<VP_INT>(plan.split_mode));
    AMP_rec_cmd_201f(static_cast<VP_INT>(plan.limit_mb));
  }
  // The source on the image side, then told to the recorder.
  out.select = vlta_img_select_video_source(static_cast<UB>(plan.source), 0);
  EXPECT_EQ(AMP_rec_cmd_203b(plan.source, 0), 0);
  if (plan.prerecord_s != 0) AMP_rec_cmd_2081(5000);
  if (plan.overwrite) AMP_rec_cmd_2091(1);
  if (plan.ext_track) {
    const int t = AMP_rec_cmd_2087(1);
    EXPECT_EQ(t, 0);
    AMP_rec_set_ext_period(t, 1, 1000, reinterpret_cast<VP_INT>(&track_source));
  }
  if (plan.buffers_bps != 0) {
    EXPECT_EQ(AMP_rec_set_encode_buffers(0, plan.buffers_bps, 0, 0), 0);
  }
  if (!plan.gps_file.empty()) {
    // The receiver on: its driver reads the UART, the board plays the file.
    ASSERT_EQ(gps_dev_ctrl(1), 0);
    std::vector<std::vector<std::string>> groups;
    std::string error;
    ASSERT_TRUE(board::Dx591::read_groups(plan.gps_file, &groups, &error)) << error;
    fwh::board().gps().play(groups);
  }
}

// Video-only recording at 640 x 480 (source 5) by the plan, from preview
// and back, onto a fresh card carrying the stand-in microcode.
Road record_on_board(const Plan& plan) {
  Road out;
  if (plan.base_card.empty()) {
    out.img = make_card(plan);
  } else {
    int st = 0;
    out.img = temp_path(std::string(plan.tag) + ".img");
    const std::string said = run("cp " + plan.base_card + " " + out.img + " 2>&1", &st);
    EXPECT_EQ(st, 0) << said;
  }
  const fwh::Options o = board_options(plan);
  const bool audio = !plan.mic.empty();
  // Video only unless a microphone is given.
  const std::uint32_t av_bits = 0x30000000u | (audio ? 0u : 1u << 21);
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(setup_recorder(plan, out));
        if (plan.board_clocks) time_sensor_pictures();
        // The NAND drives A and G are mounted (a fresh one formatted) in the
        // background after the boot, their tables taken from the HEAP once:
        // cycles that are compared start after that.
        if (plan.cycles > 1) {
          ASSERT_TRUE(nand_drives_mounted(30000));
        }
        auto window = [](std::array<int, 3>& w) {
          std::uint16_t ew = 0, eh = 0;
          w = {AMP_rec_get_encode_size(&ew, &eh), ew, eh};
        };
        window(out.idle_window);
        for (int cycle = 0; cycle < plan.cycles; ++cycle) {
          out.answers.push_back(AMP_config(1, 0x30000000u));
          append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
          // The streams' settings first: they cannot change while a pre-record
          // encodes.
          // MW_REC_SET_ENCODER_CONFIG mode 1 for a stream.
          auto encoder_config = [](std::uint16_t width, std::uint16_t height, std::uint8_t rate, std::uint8_t stream) {
            amp_encoder_config_t cfg{};
            cfg.bytes[AMP_ENC_KIND] = 1;
            cfg.bytes[AMP_ENC_WIDTH] = static_cast<std::uint8_t>(width);
            cfg.bytes[AMP_ENC_WIDTH + 1] = static_cast<std::uint8_t>(width >> 8);
            cfg.bytes[AMP_ENC_HEIGHT] = static_cast<std::uint8_t>(height);
            cfg.bytes[AMP_ENC_HEIGHT + 1] = static_cast<std::uint8_t>(height >> 8);
            cfg.bytes[AMP_ENC_FRAME_RATE] = rate;
            cfg.bytes[AMP_ENC_STREAM] = stream;
            return cfg;
          };
          if (plan.encode[0] != 0) {
            const amp_encoder_config_t cfg =
                encoder_config(plan.encode[0], plan.encode[1], static_cast<std::uint8_t>(plan.encode[2]), 0);
            EXPECT_EQ(AMP_rec_set_encoder_config(&cfg), 0);
          }
          if (plan.second[0] != 0) {
            const amp_encoder_config_t cfg = encoder_config(plan.second[0], plan.second[1], 0, 1);
            // The application wrapper sends stream 0 only: the command itself.
            out.second_answers[0] = mw_recorder_cmd(0xba00200au, amp_ids.rec_av, reinterpret_cast<VP_INT>(&cfg));
            std::array<std::uint8_t, 5> gop{plan.second_gop[0], plan.second_gop[1], plan.second_gop[2],
                                            plan.second_gop[3], 1};
            out.second_answers[1] = mw_recorder_cmd(0xba00201eu, amp_ids.rec_av, reinterpret_cast<VP_INT>(gop.data()));
            VP_INT r[4] = {1, static_cast<VP_INT>(plan.second_bps), 0, 1 << 8};
            out.second_answers[2] = mw_recorder_cmd(0xba00200cu, amp_ids.rec_av, reinterpret_cast<VP_INT>(r));
          }
          if (plan.prerecord_s != 0) {
            out.answers.push_back(AMP_config(14, av_bits));
            dly_tsk(static_cast<RELTIM>(plan.prerecord_s * 1000));
            if (plan.board_clocks) read_board_clocks(out);
            out.prerecord_check = AMP_rec_cmd_207d();
            AMP_rec_cmd_204d(reinterpret_cast<VP_INT>(&out.prerecorded_ms));
          }
          if (plan.stamp && cycle == 0) {
            static stamp_area_t area;
            area = draw_stamp();
            static stamp_blend_config_t cfg;
            cfg = stamp_blend_config_t{1, 1, {0, 0}, {&area, nullptr, nullptr}};
            AMP_rec_cmd_2058(1);
            out.stamp_answer = AMP_rec_set_blend_config(&cfg);
          }
          if (cycle == 0) window(out.window);
          for (std::uint32_t rate : plan.bitrates) {
            VP_INT r[4] = {plan.vbr_factors != 0 ? 2 : 1, static_cast<VP_INT>(rate),
                           static_cast<VP_INT>(plan.vbr_factors), 50};
            EXPECT_EQ(mw_recorder_cmd(0xba00200cu, amp_ids.rec_av, reinterpret_cast<VP_INT>(r)), 0);
          }
          if (plan.cavlc) {
            out.cavlc_answer = AMP_rec_set_cavlc(1);
            out.cavlc_on = rec_av_ctx(0)->enc.cavlc;
          }
          if (!plan.reference.empty() && cycle == 0) fwh::board().dsp().set_reference(plan.reference);
          if (plan.no_card) pull_card(out);
          if (plan.start_delay_ms != 0) dly_tsk(static_cast<RELTIM>(plan.start_delay_ms));
          for (int i = 0; i < plan.console_burst; ++i)
            printk("console burst line %03d: the text of a busy console at the record request", i);
          out.answers.push_back(AMP_config(5, av_bits));
          append(out.hmsg, dcfcard::hmi_until(REC_MRECORD, 10000));
          if (audio) out.abits = iavobj_get_bits_len(rec_av_ctx(0)->enc.aobj);
          out.vbits = iavobj_get_bits_len(rec_av_ctx(0)->enc.vobj);
          if (plan.pull_at_s >= 0 || plan.signal_lost_at_s >= 0) {
            const bool pull = plan.pull_at_s >= 0;
            record_for(out, pull ? plan.pull_at_s : plan.signal_lost_at_s);
            if (pull) pull_card(out);
            else fwh::board().dsp().signal_lost();
            append(out.hmsg, dcfcard::hmi_until(pull ? 0x4006000cu : 10u, 5000));
          }
          if (plan.stop_at_pictures != 0) {
            for (int waited = 0; iav_get_total_h264_pics() < plan.stop_at_pictures && waited < 60000; ++waited)
              dly_tsk(1);
          } else {
            record_for(out, plan.seconds, !plan.gps_file.empty());
          }
          out.dsp_cavlc = fwh::board().dsp().cavlc_mode();
          if (audio) out.ain_stamp = ain_get_start_stamp();
          if (plan.board_clocks) read_board_clocks(out);
          out.first_picture_stamp = fwh::board().dsp().first_picture_stamp();
          if (plan.board_clocks) out.dsp0_ns = g_sensor_times.dsp0_ns;
          if (plan.paused_ms != 0) {
            AMP_rec_cmd_201b(&out.paused_at_ms);
            dly_tsk(static_cast<RELTIM>(plan.paused_ms));
            AMP_rec_cmd_201a();
            record_for(out, plan.after_resume_s);
          }
          out.answers.push_back(AMP_config(1, 0x30000000u));
          append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
          out.coded = iav_get_total_h264_pics();
          out.second_coded = fwh::board().dsp().second_pictures();
          out.aframes = aenc_record()->frame_no;
          out.ain_errors = audio_get_ctrl()->ain_errors;
          out.after.push_back(pools_now());
        }
        if (!plan.reference.empty()) fwh::board().dsp().set_reference("");
        out.dsp_reports = fwh::board().dsp().reports();
        out.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

// The movies under DCIM, in name order ("DCIM/101MEDIA/MOVI0001.MP4").
std::vector<std::string> movies_of(const std::string& img) {
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -a -b ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << listing;
  std::vector<std::string> movies;
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 4 && l.substr(l.size() - 4) == ".MP4") movies.push_back(l.substr(l.find("DCIM")));
  std::sort(movies.begin(), movies.end());
  return movies;
}

// The video pictures of a clip in decode order: type and key flag.
struct Pic {
  char type;
  bool key;
};
std::vector<Pic> pictures(const std::string& clip) {
  int st = 0;
  std::string out = run("ffprobe -v error -select_streams v -show_entries frame=pict_type,key_frame -of csv=p=0 " + clip,
                        &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<Pic> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.size() >= 3) v.push_back(Pic{l[2], l[0] == '1'});
  return v;
}

// One value of the video stream's entry (ffprobe -show_entries stream=NAME).
std::string stream_value(const std::string& clip, const std::string& name) {
  int st = 0;
  std::string v = run("ffprobe -v error -select_streams v -show_entries stream=" + name + " -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << v;
  while (!v.empty() && (v.back() == '\n' || v.back() == ',')) v.pop_back();
  return v;
}

// How often a text occurs in the console.
int count_text(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int count_of(const std::vector<std::uint32_t>& v, std::uint32_t code) {
  return static_cast<int>(std::count(v.begin(), v.end(), code));
}

// ffmpeg decodes the whole clip without a word.
// ffprobe's lines of a clip's H.264 and AAC streams (codec name, `second`,
// sample rate, channels, duration) and the sound line's fields.
struct ProbedTracks {
  std::string probe, video, sound;
  std::vector<std::string> fields;
};
ProbedTracks probe_tracks(const std::string& clip, const std::string& second) {
  ProbedTracks t;
  int st = 0;
  t.probe = run("ffprobe -v error -show_entries stream=codec_name," + second +
                    ",sample_rate,channels,duration -of csv=p=0 " + clip,
                &st);
  EXPECT_EQ(st, 0) << t.probe;
  std::istringstream lines(t.probe);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("h264,", 0) == 0) t.video = l;
    if (l.rfind("aac,", 0) == 0) t.sound = l;
  }
  std::istringstream in(t.sound);
  for (std::string x; std::getline(in, x, ',');) t.fields.push_back(x);
  return t;
}

void expect_decodes_silently(const std::string& clip) {
  int st = 0;
  const std::string errors = run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << errors;
  EXPECT_EQ(errors, "");
}

// The card's file name carries the attribute flag ('R', 'H', ...).
void expect_attribute(const std::string& img, const std::string& name, char flag) {
  int st = 0;
  const std::string attr = tsup::mtools("mattrib ::" + name, img, &st);
  EXPECT_EQ(st, 0) << attr;
  EXPECT_NE(attr.substr(0, attr.find(':')).find(flag), std::string::npos) << attr;
}

class RecBoard : public ::testing::Test {
 protected:
  void SetUp() override { dcfcard::require_tools(); }
  // The common proofs of a run: every AMP_config answered 0, preview and
  // recording reached in turn, fsck clean, no frame-monitor complaint.
  // The road of a plan `with_prerecorded_sound`: the pre-recording state
  // reached and its 5 s held.
  static void expect_prerecord_road(const Road& o) {
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    EXPECT_EQ(count_of(o.hmsg, 14u), 1);
    EXPECT_GE(o.prerecorded_ms, 4000u);
    EXPECT_LE(o.prerecorded_ms, 5000u);
  }
  static void expect_road(const Road& o, int cycles) {
    ASSERT_TRUE(o.finished) << tail(o.console);
    EXPECT_EQ(o.select, 0);
    EXPECT_EQ(o.answers, std::vector<int>(o.answers.size(), 0));
    EXPECT_GE(o.answers.size(), static_cast<std::size_t>(3 * cycles));
    std::vector<std::uint32_t> states, want{REC_PREVIEW};
    for (std::uint32_t c : o.hmsg)
      if (c == REC_PREVIEW || c == REC_MRECORD) states.push_back(c);
    for (int i = 0; i < cycles; ++i) {
      want.push_back(REC_MRECORD);
      want.push_back(REC_PREVIEW);
      if (i + 1 < cycles) want.push_back(REC_PREVIEW);
    }
    EXPECT_EQ(states, want) << tail(o.console);
    // The encoder keeps its pace: the frame monitor, told the sensor's
    // rate, sees no picture late or dropped.
    EXPECT_EQ(o.console.find("VLTA_FRMON_VDSP: Dropped"), std::string::npos) << tail(o.console);
    EXPECT_EQ(o.console.find("VLTA_FRMON_VDSP: Latest VDSP was"), std::string::npos);
    // The DCF's first scan of the fresh card finds its directories (the
    // first movie then goes to 101MEDIA, the directory a fresh card starts).
    EXPECT_EQ(o.console.find("Find . dir error"), std::string::npos);
    tsup::expect_fsck_clean(o.img);
  }
};

// One clip under its DCF name holding every coded picture with the GOP
// asked for (an I picture every N, an IDR every N x IDR interval), lasting
// its pictures' time; the hidden sentence file beside it holds every
// sentence once, in order, with its checksum.
TEST_F(RecBoard, PreviewRecordPreviewWritesOnePlayableClip) {
  Plan plan{"rec_board"};
  plan.seconds = 5;
  plan.gop = kCalibratedGop;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string movie = movies[0];
  EXPECT_EQ(movie.substr(movie.size() - 13), "/MOVI0001.MP4") << movie;
  const std::string clip = rectest::copy_out(o.img, movie);
  rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(o.coded, 140u);
  EXPECT_EQ(p.video, static_cast<long>(o.coded)) << tail(o.console);
  EXPECT_EQ(p.audio, -1);
  // Lasts its pictures at 29.97 per second, within a frame.
  const double seconds = std::stod(stream_value(clip, "duration"));
  EXPECT_NEAR(seconds, o.coded * 1001.0 / 30000.0, 1001.0 / 30000.0);
  EXPECT_EQ(stream_value(clip, "r_frame_rate"), "30000/1001");
  EXPECT_EQ(stream_value(clip, "width,height"), "640,480");
  // Decode order: I at every 15th picture, IDR at every 60th, nothing
  // else intra.
  std::vector<Pic> pics = pictures(clip);
  ASSERT_EQ(pics.size(), static_cast<std::size_t>(o.coded));
  for (std::size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].type == 'I', i % 15 == 0) << i;
    EXPECT_EQ(pics[i].key, i % 60 == 0) << i;
  }
  // The sentence file beside it.
  const std::string nmea = movie.substr(0, movie.size() - 3) + "nmea";
  int st = 0;
  std::string hidden = tsup::mtools("mdir -a -b ::" + movie.substr(0, movie.rfind('/')), o.img, &st);
  EXPECT_NE(hidden.find("MOVI0001.nmea"), std::string::npos) << hidden;
  expect_attribute(o.img, nmea, 'H');
  std::vector<std::string> lines = rectest::lines_of(tsup::read_text(rectest::copy_out(o.img, nmea)));
  EXPECT_EQ(lines, o.sentences);
  for (const std::string& l : lines) EXPECT_TRUE(rectest::nmea_checksum_ok(l)) << l;
}

// A 10 MB limit (five seconds at the rate the muxer plans with) over eight
// seconds. Split modes 2 (continuous) and 3 (each file a new recording,
// its file number from 1 again) make files 1..k, each a playable clip from
// an IDR, their pictures summing to the coded ones, each new file announced
// once. Any other mode keeps one file until the stop and tells the
// recorder of the limit once.
TEST_F(RecBoard, SplitModesAtTheSizeLimit) {
  for (std::uint32_t mode : {2u, 3u, 1u}) {
    Plan plan{mode == 2 ? "rec_split" : mode == 3 ? "rec_split3" : "rec_split1"};
    plan.seconds = 8;
    plan.split_mode = mode;
    plan.limit_mb = 10;
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    std::vector<std::string> movies = movies_of(o.img);
    long sum = 0;
    for (const std::string& m : movies) {
      const std::string clip = rectest::copy_out(o.img, m);
      rectest::Probe p = rectest::probe(clip);
      EXPECT_GT(p.video, 0) << m;
      sum += p.video;
      std::vector<Pic> pics = pictures(clip);
      ASSERT_FALSE(pics.empty()) << m;
      EXPECT_TRUE(pics[0].key && pics[0].type == 'I') << m;
    }
    if (mode == 1) {
      // The file stays open until the stop; the recorder hears of the
      // limit once (0x4006000a at the size, 0x40060011 at the muxer's
      // picture count).
      ASSERT_EQ(movies.size(), 1u) << tail(o.console);
      EXPECT_EQ(count_of(o.hmsg, 0x4006000au) + count_of(o.hmsg, 0x40060011u), 1) << tail(o.console);
      EXPECT_EQ(count_of(o.hmsg, 0x40060013u), 0);
      EXPECT_EQ(sum, static_cast<long>(o.coded));
      continue;
    }
    ASSERT_GE(movies.size(), 2u) << tail(o.console);
    EXPECT_EQ(sum, static_cast<long>(o.coded)) << tail(o.console);
    EXPECT_EQ(count_of(o.hmsg, 0x40060013u), static_cast<int>(movies.size()) - 1);
    EXPECT_EQ(count_of(o.hmsg, 0x4006000au), 0);
  }
}

// The sensor frame numbers (bar codes) of a clip's pictures in display
// order, read by the DSP tests' bar-code reader from ffmpeg's luma.
std::vector<long> bar_codes(const std::string& clip) {
  int st = 0;
  const std::string raw = clip + ".top.raw";
  const std::string said = run("ffmpeg -v error -y -i " + clip +
                                   " -map 0:v -fps_mode passthrough -vf crop=640:32:0:0 -f rawvideo -pix_fmt gray " +
                                   raw + " 2>&1",
                               &st);
  EXPECT_EQ(st, 0) << said;
  const std::string out =
      run(tsup::python3() + " " + LUMORA_TOOLS_DIR + "/../dsp/tests/tools/barcodes.py " + raw + " 640 32", &st);
  EXPECT_EQ(st, 0) << out;
  std::remove(raw.c_str());
  std::vector<long> v;
  std::istringstream in(out);
  for (long n; in >> n;) v.push_back(n);
  return v;
}

// Split files in mode 2 carry the sensor's pictures without a gap or a
// repeat across files (each bar code one more than the one before; the
// files taken in the order of their pictures, as a split file's DCF name
// does not sort after its first), and a pause leaves exactly one jump.
TEST_F(RecBoard, BarCodesRunOnAcrossSplitFilesAndJumpOnceAtAPause) {
  struct Row {
    const char* tag;
    bool pause;
  } rows[] = {{"rec_audit_split_bars", false}, {"rec_audit_pause_bars", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    Plan plan{row.tag};
    if (row.pause) {
      plan.seconds = 2, plan.paused_ms = 1500, plan.after_resume_s = 2;
    } else {
      plan.seconds = 8, plan.split_mode = 2, plan.limit_mb = 10;
    }
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    std::vector<std::vector<long>> files;
    std::string ranges;  // each file's first and last bar code
    const std::vector<std::string> movies = movies_of(o.img);
    ASSERT_GE(movies.size(), row.pause ? 1u : 2u) << tail(o.console);
    for (const std::string& m : movies) {
      std::vector<long> v = bar_codes(rectest::copy_out(o.img, m));
      EXPECT_FALSE(v.empty()) << m;
      if (v.empty()) continue;
      ranges += m + " " + std::to_string(v.front()) + ".." + std::to_string(v.back()) + " (" +
                std::to_string(v.size()) + "); ";
      files.push_back(std::move(v));
    }
    SCOPED_TRACE(ranges);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
    std::vector<long> all;
    for (const auto& v : files) all.insert(all.end(), v.begin(), v.end());
    int jumps = 0, bad = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
      const long d = all[i] - all[i - 1];
      if (d > 1) ++jumps;
      if (d < 1) ++bad;
      if (d != 1 && !row.pause) ADD_FAILURE() << "bar code " << all[i - 1] << " then " << all[i] << " at " << i;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(jumps, row.pause ? 1 : 0);
  }
}

// A 1 MB limit over 30 s at 2 Mbit/s: split modes 2 (continuous) and 3
// (each file a new recording) make files 1..k, each decoding silently from
// an IDR, their pictures summing to the coded ones and their bar codes
// running on across the files without a gap or a repeat, each new file
// announced once. Mode 2 names the later files as segments of the first
// (MO010001, MO020001, ...); mode 3 restarts the file number, so each file
// is a new recording under the next number (MOVI0001, MOVI0002, ...).
// The fixture's road proof for the free function below.
struct RecBoardProofs : RecBoard {
  using RecBoard::expect_road;
};
void one_megabyte_splits(std::uint32_t mode) {
  SCOPED_TRACE(mode);
  Plan plan{mode == 2 ? "rec_split_1mb" : "rec_split3_1mb"};
  plan.seconds = 30;
  plan.split_mode = mode;
  plan.limit_mb = 1;
  plan.bitrates = {2000000};
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(RecBoardProofs::expect_road(o, 1));
  struct File {
    std::string name;
    std::vector<long> bars;
  };
  std::vector<File> files;
  long sum = 0;
  for (const std::string& m : movies_of(o.img)) {
    SCOPED_TRACE(m);
    const std::string clip = rectest::copy_out(o.img, m);
    const std::vector<Pic> pics = pictures(clip);
    ASSERT_FALSE(pics.empty());
    EXPECT_TRUE(pics[0].key && pics[0].type == 'I');
    sum += rectest::probe(clip).video;
    // Within the limit: at most 1 MB and the bytes of one GOP it
    // reaches the limit with.
    EXPECT_LE(tsup::read_file(clip).size(), 1536u << 10);
    files.push_back(File{m.substr(m.rfind('/') + 1), bar_codes(clip)});
    ASSERT_FALSE(files.back().bars.empty());
  }
  ASSERT_GE(files.size(), 4u) << tail(o.console);
  EXPECT_EQ(sum, static_cast<long>(o.coded)) << tail(o.console);
  EXPECT_EQ(count_of(o.hmsg, 0x40060013u), static_cast<int>(files.size()) - 1);
  EXPECT_EQ(count_of(o.hmsg, 0x4006000au), 0);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.bars.front() < b.bars.front(); });
  std::vector<std::string> names, want;
  std::vector<long> all;
  for (std::size_t k = 0; k < files.size(); ++k) {
    names.push_back(files[k].name);
    char n[40];
    const auto at = static_cast<unsigned>(k % 100);
    if (mode == 3 || k == 0)
      std::snprintf(n, sizeof n, "MOVI%04u.MP4", mode == 3 ? at + 1 : 1u);
    else
      std::snprintf(n, sizeof n, "MO%02u0001.MP4", at);
    want.push_back(n);
    all.insert(all.end(), files[k].bars.begin(), files[k].bars.end());
  }
  EXPECT_EQ(names, want);
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i] != all[i - 1] + 1) ADD_FAILURE() << "bar code " << all[i - 1] << " then " << all[i] << " at " << i;
}

// Two entries so the two 30 s recordings run side by side.
TEST_F(RecBoard, OneMegabyteSplitsOverThirtySecondsContinuous) { one_megabyte_splits(2); }
TEST_F(RecBoard, OneMegabyteSplitsOverThirtySecondsNewRecordings) { one_megabyte_splits(3); }

// The same plan recorded twice from one card image leaves byte-identical
// card images: the board is simulated, so no time or order may differ.
TEST_F(RecBoard, TwoRunsLeaveIdenticalCardImages) {
  std::string imgs[2];
  const std::string base = make_card(Plan{"rec_audit_same_base"});
  for (int k = 0; k < 2; ++k) {
    Plan plan{k == 0 ? "rec_audit_same_a" : "rec_audit_same_b"};
    plan.seconds = 2;
    plan.base_card = base;
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    imgs[k] = o.img;
  }
  int st = 0;
  const std::string said = run("cmp -l " + imgs[0] + " " + imgs[1] + " | head -40", &st);
  EXPECT_EQ(said, "") << "offset (1-based, decimal) and the two bytes (octal)";
}

// A pause and a resume keep one file whose time runs on without the pause:
// the recorded time the pause answered plus what followed the resume. With
// sound, the sound runs on after the resume as long as the pictures (within
// two AAC frames) and ffmpeg decodes the clip without a word.
TEST_F(RecBoard, PauseAndResumeKeepOneFile) {
  for (const char* mic : {"", "tone:1000"}) {
    SCOPED_TRACE(mic);
    Plan plan{*mic ? "rec_pause_aac" : "rec_pause"};
    plan.seconds = 2;
    plan.paused_ms = 1500;
    plan.after_resume_s = 2;
    plan.mic = mic;
    plan.audio_type = *mic ? 0x20 : 0;
    plan.gop = kCalibratedGop;
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    std::vector<std::string> movies = movies_of(o.img);
    ASSERT_EQ(movies.size(), 1u) << tail(o.console);
    const std::string clip = rectest::copy_out(o.img, movies[0]);
    rectest::Probe p = rectest::probe(clip);
    const double seconds = std::stod(stream_value(clip, "duration"));
    EXPECT_NEAR(seconds, p.video * 1001.0 / 30000.0, 1001.0 / 30000.0);
    EXPECT_GT(o.paused_at_ms, 1000u);
    EXPECT_LT(o.paused_at_ms, 3000u);
    // The pause does not count: what follows the resume is the two seconds
    // recorded after it, give or take a GOP.
    EXPECT_NEAR(seconds - o.paused_at_ms / 1000.0, 2.0, 1.1) << o.paused_at_ms;
    if (!*mic) continue;
    int st = 0;
    const std::string sound =
        run("ffprobe -v error -select_streams a -show_entries stream=codec_name,duration -of csv=p=0 " + clip, &st);
    ASSERT_EQ(st, 0) << sound;
    ASSERT_EQ(sound.rfind("aac,", 0), 0u) << sound << tail(o.console);
    EXPECT_NEAR(std::stod(sound.substr(4)), seconds, 2 * 1024.0 / 48000) << sound;
    expect_decodes_silently(clip);
  }
}

// The decoded pictures' checksums of a file's video, in output order.
std::vector<std::string> picture_sums(const std::string& file) {
  int st = 0;
  const std::string out = run("ffmpeg -v error -xerror -i " + file + " -map 0:v -f framemd5 - 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::string> sums;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') sums.push_back(l.substr(l.rfind(',') + 1));
  return sums;
}

// With the software entropy coder on, the recorder takes its two rings and
// names them to the DSP, which leaves each picture as headers and
// macroblock records there; the coder's H.264 goes into the clip. Every
// picture the DSP coded is in the clip and decodes to the picture of the
// DSP's own coder (its reference units), with and without a pause (the
// coder set up again at the resume, over the same rings); the rings go back
// at the stop.
TEST_F(RecBoard, CavlcRecordingDecodesToTheDspsOwnPictures) {
  for (int paused_ms : {0, 1500}) {
    SCOPED_TRACE(paused_ms);
    Plan plan{paused_ms != 0 ? "rec_cavlc_pause" : "rec_cavlc"};
    plan.seconds = 2;
    plan.paused_ms = paused_ms;
    plan.after_resume_s = paused_ms != 0 ? 1 : 0;
    plan.gop = kCalibratedGop;
    plan.cavlc = true;
    plan.reference = temp_path(std::string(plan.tag) + "_ref.264");
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    EXPECT_EQ(o.cavlc_answer, 0);
    ASSERT_EQ(o.cavlc_on, 1u) << "the board's core clock refuses CAVLC";
    const std::string& con = o.console;
    EXPECT_EQ(count_text(con, "pjpeg mem base/limit/size "), 1) << tail(con);
    EXPECT_NE(con.find(", 20000"), std::string::npos) << tail(con);
    EXPECT_EQ(count_text(con, "header mem base/limit/size "), 1);
    EXPECT_EQ(count_text(con, "========== cavlc encode setup ==========="), paused_ms != 0 ? 2 : 1);
    EXPECT_EQ(count_text(con, "========== pjpeg memory release done ==========="), 1);
    // The DSP left headers and records, and the task coded I and P pictures.
    EXPECT_TRUE(o.dsp_cavlc);
    EXPECT_EQ(count_text(con, "CAVLC ENC I: TIME_AVE= "), 1) << tail(con);
    EXPECT_EQ(con.find("CAVLC ENC ERROR"), std::string::npos) << tail(con);
    for (const std::string& t : o.dsp_reports) EXPECT_EQ(t.find("cavlc"), std::string::npos) << t;
    std::vector<std::string> movies = movies_of(o.img);
    ASSERT_EQ(movies.size(), 1u) << tail(con);
    const std::string clip = rectest::copy_out(o.img, movies[0]);
    rectest::Probe p = rectest::probe(clip);
    // The DSP's count starts again at the resume.
    EXPECT_GT(o.coded, paused_ms != 0 ? 20u : 40u);
    if (paused_ms == 0) {
      EXPECT_EQ(p.video, static_cast<long>(o.coded)) << tail(con);
    } else {
      EXPECT_GT(p.video, static_cast<long>(o.coded) + 40) << tail(con);
    }
    const std::vector<std::string> ours = picture_sums(clip), dsp = picture_sums(plan.reference);
    EXPECT_EQ(ours.size(), static_cast<std::size_t>(p.video));
    EXPECT_TRUE(ours == dsp) << ours.size() << " pictures in the clip, " << dsp.size() << " of the DSP's coder";
    std::remove(plan.reference.c_str());
  }
}

// Twenty preview-record-preview cycles leave the HEAP, the non-cached pool,
// the IAV pool, the mux slots and the movie, format and stream contexts as
// the first left them.
TEST_F(RecBoard, CyclesLeakNothing) {
  Plan plan{"rec_cycles"};
  plan.seconds = 1;
  plan.cycles = 20;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, plan.cycles));
  ASSERT_EQ(o.after.size(), 20u);
  for (std::size_t i = 1; i < o.after.size(); ++i) EXPECT_EQ(o.after[i], o.after[0]) << "cycle " << i + 1;
  EXPECT_EQ(movies_of(o.img).size(), 20u);
}

// Leaving the recorder (idle) gives the preview back: preview, idle and
// preview again, from a recording to preview and on to idle, and from a
// recording straight to idle, each step answered within a second or two,
// never waiting out the preview resource's time-out. In idle the
// preview's resources (2, 4 and 10) are free; in preview the recorder's
// preview operation holds them. The audio encoder closed by each stop
// records the next clip's sound again.
TEST_F(RecBoard, LeavingTheRecorderGivesThePreviewBack) {
  Plan plan{"rec_leave"};
  plan.mic = "tone:1000";
  plan.audio_type = 0x20;
  Road out;
  out.img = make_card(plan);
  struct Step {
    int mode;
    std::uint32_t word;
  };
  static constexpr Step kSteps[] = {{1, REC_PREVIEW}, {0, REC_IDLE},      {1, REC_PREVIEW}, {5, REC_MRECORD},
                                    {1, REC_PREVIEW}, {0, REC_IDLE},      {1, REC_PREVIEW}, {5, REC_MRECORD},
                                    {0, REC_IDLE},    {1, REC_PREVIEW},   {0, REC_IDLE}};
  std::vector<std::uint32_t> took_ms, owners;
  const auto now_ms = [] {
    SYSTIM t{};
    get_tim(&t);
    return t.ltime;
  };
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(setup_recorder(plan, out));
        for (const Step& s : kSteps) {
          const std::uint32_t t0 = now_ms();
          out.answers.push_back(AMP_config(s.mode, 0x30000000u));
          append(out.hmsg, dcfcard::hmi_until(s.word, 15000));
          took_ms.push_back(now_ms() - t0);
          if (s.mode == 5) dly_tsk(1000);
          for (std::uint32_t id : {2u, 4u, 10u}) owners.push_back(static_cast<std::uint32_t>(mw_res_get_owner(&id)));
        }
        out.finished = true;
      },
      board_options(plan));
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  EXPECT_EQ(out.answers, std::vector<int>(out.answers.size(), 0));
  std::vector<std::uint32_t> states, want_states, want_owners;
  for (std::uint32_t c : out.hmsg)
    if (c == REC_IDLE || c == REC_PREVIEW || c == REC_MRECORD) states.push_back(c);
  for (const Step& s : kSteps) {
    want_states.push_back(s.word);
    want_owners.insert(want_owners.end(), 3, s.word == REC_IDLE ? 0u : 0xb8008005u);
  }
  EXPECT_EQ(states, want_states) << tail(r.console);
  EXPECT_EQ(owners, want_owners);
  for (std::size_t i = 0; i < took_ms.size(); ++i) EXPECT_LT(took_ms[i], 3000u) << "step " << i;
  EXPECT_EQ(r.console.find("Can't get resource to preview"), std::string::npos) << tail(r.console);
  EXPECT_EQ(r.console.find("mw_res_request: Request timeout"), std::string::npos);
  EXPECT_EQ(r.console.find("Not occupied yet"), std::string::npos);
  // Each stop found the mux side idle, the image manager stopped and the
  // audio encoder closed.
  for (const char* fault : {"mux not idle", "image manager stop not confirmed", "audio encode flow mem kept"})
    EXPECT_EQ(r.console.find(fault), std::string::npos) << fault;
  EXPECT_EQ(count_text(r.console, "RECORDER: image manager"), 0);
  const std::vector<std::string> movies = movies_of(out.img);
  EXPECT_EQ(movies.size(), 2u);
  for (const std::string& m : movies) {
    const rectest::Probe p = rectest::probe(rectest::copy_out(out.img, m));
    EXPECT_GT(p.video, 20) << m;
    EXPECT_GT(p.audio, 20) << m << tail(r.console);
  }
  tsup::expect_fsck_clean(out.img);
}

// An HD source (1) records 1920 x 1080: the clip shows 1080 lines.
TEST_F(RecBoard, HdSourceShows1080Lines) {
  Plan plan{"rec_hd"};
  plan.seconds = 1;
  plan.source = 1;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  rectest::Probe p = rectest::probe(clip);
  EXPECT_EQ(p.video, static_cast<long>(o.coded));
  EXPECT_EQ(stream_value(clip, "width,height"), "1920,1080");
}

// A 1920 x 1088 encode asked in preview is cropped to 1080 lines in the
// stream: the clip shows 1080.
TEST_F(RecBoard, Encode1088ShowsA1080LinePicture) {
  Plan plan{"rec_1088"};
  plan.seconds = 1;
  plan.source = 1;
  plan.encode = {1920, 1088, 1};
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  // The recorder reports the window it encodes (what blend areas must fit):
  // none before the first preview.
  EXPECT_EQ(o.idle_window, (std::array<int, 3>{-1, 0, 0}));
  EXPECT_EQ(o.window, (std::array<int, 3>{0, 1920, 1088}));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  EXPECT_EQ(stream_value(clip, "width,height"), "1920,1080");
}

// The date stamp set in preview is in the video: the recorded pictures show
// its colour, flat, where its alpha is full, and the moving scene where it
// is clear; the next recording, for which no stamp was set, shows the scene
// there (the stop switched the blending off).
TEST_F(RecBoard, StampReachesTheVideo) {
  Plan plan{"rec_stamp"};
  plan.seconds = 2;
  plan.cycles = 2;
  plan.stamp = true;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 2));
  EXPECT_EQ(o.stamp_answer, 0);
  EXPECT_EQ(o.window, (std::array<int, 3>{0, 640, 480}));
  EXPECT_EQ(o.console.find("ERR: area["), std::string::npos) << tail(o.console);
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 2u);
  // Inside the ink and the clear half, two pixels off their edges.
  constexpr int ix = Stamp::kX + 2, iy = Stamp::kY + 2, iw = Stamp::kW / 2 - 4, ih = Stamp::kH - 4;
  constexpr int cx = Stamp::kX + Stamp::kW / 2 + 2;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(movies[static_cast<std::size_t>(k)]);
    const std::string clip = rectest::copy_out(o.img, movies[static_cast<std::size_t>(k)]);
    expect_decodes_silently(clip);
    for (int index : {0, 30, 55}) {
      SCOPED_TRACE(index);
      const rectest::Picture p = rectest::decode_picture(clip, index, 640, 480);
      const auto [ink_y, ink_spread] = p.stats(0, ix, iy, iw, ih);
      const auto [clear_y, clear_spread] = p.stats(0, cx, iy, iw, ih);
      // The scene's stripes run through the clear half in both clips.
      EXPECT_GT(clear_spread, 20.0) << clear_y;
      if (k == 0) {
        EXPECT_NEAR(ink_y, Stamp::kY0, 4.0);
        EXPECT_LT(ink_spread, 4.0);
        EXPECT_NEAR(p.stats(1, ix / 2, iy / 2, iw / 2, ih / 2).first, Stamp::kCb, 4.0);
        EXPECT_NEAR(p.stats(2, ix / 2, iy / 2, iw / 2, ih / 2).first, Stamp::kCr, 4.0);
      } else {
        EXPECT_GT(ink_spread, 20.0) << ink_y;
      }
    }
  }
}

// An extra data track runs with the recording: the clip carries it as a
// stream of its own whose records, one a second, hold the source's text
// and the recording time.
TEST_F(RecBoard, ExtraDataTrackIsMuxedBesideThePictures) {
  Plan plan{"rec_ext"};
  plan.seconds = 4;
  plan.ext_track = true;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  int st = 0;
  const std::string streams = run("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " + clip, &st);
  ASSERT_EQ(st, 0) << streams;
  EXPECT_EQ(streams.substr(0, 8), "0,video\n") << streams;
  ASSERT_NE(streams.find("1,"), std::string::npos) << streams << tail(o.console);
  const std::string data = run("ffmpeg -v error -i " + clip + " -map 0:1 -c copy -f data - 2>&1", &st);
  ASSERT_EQ(st, 0) << data;
  const int records = count_text(data, "$BEGINTRACK-TEXT;$TIME:");
  EXPECT_GE(records, 3) << data;
  EXPECT_LE(records, 5) << data;
  EXPECT_EQ(count_text(data, "$END"), records);
  EXPECT_EQ(o.console.find("ext track task creat"), std::string::npos) << tail(o.console);
}

// A pre-record of 5 s held for 8 s, or for 20 s (past the bytes the
// buffer may hold for it, so that older pictures are dropped while it
// waits), then the recording: the pre-record holds its 5 s, and the clip
// starts at an IDR no more than the pre-record time and one IDR period
// before the recording began.
TEST_F(RecBoard, PrerecordKeepsItsTimeBeforeTheStart) {
  for (int held_s : {8, 20}) {
    SCOPED_TRACE(held_s);
    Plan plan{held_s == 8 ? "rec_prerec" : "rec_prerec20"};
    plan.seconds = 2;
    plan.prerecord_s = held_s;
    plan.gop = {1, 3, 15, 30};  // an IDR period of 30 pictures
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    EXPECT_EQ(count_of(o.hmsg, 14u), 1);  // the pre-recording state was reached
    // The card has room for a pre-record; it holds its 5 s (at least the
    // last IDR periods within them).
    EXPECT_EQ(o.prerecord_check, 0);
    EXPECT_GE(o.prerecorded_ms, 4000u);
    EXPECT_LE(o.prerecorded_ms, 5000u);
    std::vector<std::string> movies = movies_of(o.img);
    ASSERT_EQ(movies.size(), 1u) << tail(o.console);
    const std::string clip = rectest::copy_out(o.img, movies[0]);
    std::vector<Pic> pics = pictures(clip);
    ASSERT_FALSE(pics.empty());
    EXPECT_TRUE(pics[0].key && pics[0].type == 'I');
    const double seconds = std::stod(stream_value(clip, "duration"));
    EXPECT_GT(seconds, 2.0 + 4.0) << "the pre-recorded pictures are in";
    EXPECT_LE(seconds, 2.0 + 5.0 + 1.0 + 0.5) << "at most the pre-record time and one IDR period";
  }
}

// The plan with the microphone's tone in AAC, an 8 s pre-record (5 s kept,
// IDR periods of 30 pictures) and 2 s of recording.
Plan with_prerecorded_sound(Plan plan) {
  plan.seconds = 2;
  plan.prerecord_s = 8;
  plan.gop = {1, 3, 15, 30};
  plan.mic = "tone:1000";
  plan.audio_type = 0x20;
  return plan;
}

// A clip of a 5 s pre-record with sound and 2 s of recording: it starts on
// an IDR and holds the pre-record's time (whole IDR periods) and the 2 s;
// both tracks start at 0 and the sound covers the pictures to within one
// AAC frame, the tone throughout; ffmpeg decodes it without a word.
void expect_prerecord_with_sound(const std::string& clip, const Road& o) {
  const std::vector<Pic> pics = pictures(clip);
  ASSERT_FALSE(pics.empty());
  EXPECT_TRUE(pics[0].key && pics[0].type == 'I');
  const rectest::Probe p = rectest::probe(clip);
  const double vframe = 1001.0 / 30000.0, aframe = 1024.0 / 48000.0;
  const double vdur = static_cast<double>(p.video) * vframe;
  EXPECT_GT(vdur, 2.0 + 4.0) << "the pre-recorded pictures are in" << tail(o.console);
  EXPECT_LE(vdur, 2.0 + 5.0 + 1.0 + 0.5) << "at most the pre-record time and one IDR period";
  int st = 0;
  const std::string starts = run("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 " + clip, &st);
  ASSERT_EQ(st, 0) << starts;
  EXPECT_EQ(starts, "video,0.000000\naudio,0.000000\n");
  EXPECT_NEAR(static_cast<double>(p.audio), std::floor(vdur / aframe), 1.0) << p.video << " pictures";
  expect_decodes_silently(clip);
  rectest::expect_tone(clip, 1000);
}

// A pre-record with sound held for 8 s, then 2 s of recording: the sound
// the pre-record holds (whole AAC frames of 1536 bytes in the audio object)
// must not cut the pictures' time short. The clip holds the pre-record's
// 5 s (whole IDR periods) and the 2 s, both tracks from 0, the sound
// covering the pictures to within one AAC frame, the tone throughout.
TEST_F(RecBoard, PrerecordWithSoundKeepsItsTime) {
  Road o = record_on_board(with_prerecorded_sound(Plan{"rec_prerec_aac"}));
  ASSERT_NO_FATAL_FAILURE(expect_prerecord_road(o));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u) << tail(o.console);
  expect_prerecord_with_sound(rectest::copy_out(o.img, movies[0]), o);
}

// A card short of space, an earlier clip on it: with overwrite off the
// record request is refused (both messages, the state stays preview,
// nothing written). With it on the recorder starts and the muxer makes
// room before it sizes the file: the earlier clip goes and the new one is
// recorded under the next number.
TEST_F(RecBoard, ShortOfSpaceRefusesUnlessOverwriting) {
  for (bool overwrite : {false, true}) {
    Plan plan{overwrite ? "rec_short_ow" : "rec_short"};
    plan.seconds = 1;
    plan.fill_mb = 106;  // of a 128 MiB card
    plan.old_clip_mb = 20;
    plan.overwrite = overwrite;
    Road o = record_on_board(plan);
    ASSERT_TRUE(o.finished) << tail(o.console);
    EXPECT_NE(o.console.find("RECORDER: Storage freespace = "), std::string::npos) << tail(o.console);
    EXPECT_NE(o.console.find(overwrite ? "overwrite_recording=1" : "overwrite_recording=0"), std::string::npos);
    EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), overwrite ? 1 : 0) << overwrite;
    std::vector<std::string> movies = movies_of(o.img);
    ASSERT_EQ(movies.size(), 1u) << tail(o.console);
    EXPECT_EQ(movies[0], overwrite ? "DCIM/101MEDIA/MOVI0002.MP4" : "DCIM/101MEDIA/MOVI0001.MP4");
    if (overwrite) {
      EXPECT_GT(rectest::probe(rectest::copy_out(o.img, movies[0])).video, 0) << tail(o.console);
    }
    EXPECT_EQ(count_of(o.hmsg, REC_PREVIEW), overwrite ? 2 : 3);  // preview, (refused: preview again,) preview
    tsup::expect_fsck_clean(o.img);
  }
}

// Loop recording over a full card: with overwrite on, a card with less
// than five seconds of room still records; the muxer makes room by deleting
// the oldest clip that is not read-only, and keeps the read-only one. The
// new clip plays from an IDR with every coded picture, ffmpeg silent.
TEST_F(RecBoard, OverwriteOnAFullCardDeletesTheOldestUnlockedClipAndRecords) {
  for (bool locked : {false, true}) {
    Plan plan{locked ? "rec_loop_full_ro" : "rec_loop_full"};
    plan.seconds = 3;
    plan.fill_mb = locked ? 86 : 106;  // of a 128 MiB card: about 1 MB free either way
    plan.old_clip_mb = 20;
    plan.locked_first = locked;
    plan.overwrite = true;
    Road o = record_on_board(plan);
    ASSERT_TRUE(o.finished) << tail(o.console);
    EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 1) << locked;
    std::vector<std::string> movies = movies_of(o.img);
    const std::vector<std::string> want =
        locked ? std::vector<std::string>{"DCIM/101MEDIA/MOVI0001.MP4", "DCIM/101MEDIA/MOVI0003.MP4"}
               : std::vector<std::string>{"DCIM/101MEDIA/MOVI0002.MP4"};
    EXPECT_EQ(movies, want) << locked << tail(o.console);
    if (!movies.empty()) {
      const std::string clip = rectest::copy_out(o.img, movies.back());
      EXPECT_EQ(rectest::probe(clip).video, static_cast<long>(o.coded)) << tail(o.console);
      const std::vector<Pic> pics = pictures(clip);
      ASSERT_FALSE(pics.empty());
      EXPECT_TRUE(pics[0].key && pics[0].type == 'I');
    }
    if (locked) {
      // The read-only clip keeps its attribute and its bytes.
      expect_attribute(o.img, "DCIM/101MEDIA/MOVI0001.MP4", 'R');
      const std::string kept = rectest::copy_out(o.img, "DCIM/101MEDIA/MOVI0001.MP4");
      EXPECT_EQ(tsup::read_file(kept).size(), 20u << 20);
    }
    EXPECT_EQ(o.console.find("ISOMUX: max_vcfno="), std::string::npos) << tail(o.console);
    tsup::expect_fsck_clean(o.img);
  }
}

// Overwrite on, a card with about 1 MB free whose oldest clip is empty
// (0 bytes, as a power cut can leave one; deleting it frees no cluster) and
// whose next clip is 20 MB and unlocked: the empty clip and the 20 MB clip
// go, and the new clip records with every coded picture.
TEST_F(RecBoard, OverwriteMakesRoomPastAnEmptyOldestClip) {
  Plan plan{"rec_loop_full_empty"};
  plan.seconds = 3;
  plan.fill_mb = 106;  // of a 128 MiB card: about 1 MB free
  plan.old_clip_mb = 20;
  plan.empty_first = true;
  plan.overwrite = true;
  Road o = record_on_board(plan);
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 1);
  const std::vector<std::string> movies = movies_of(o.img);
  EXPECT_EQ(movies, std::vector<std::string>{"DCIM/101MEDIA/MOVI0003.MP4"}) << tail(o.console);
  if (!movies.empty()) {
    const std::string clip = rectest::copy_out(o.img, movies.back());
    EXPECT_EQ(rectest::probe(clip).video, static_cast<long>(o.coded)) << tail(o.console);
  }
  EXPECT_EQ(o.console.find("ISOMUX: max_vcfno="), std::string::npos) << tail(o.console);
  tsup::expect_fsck_clean(o.img);
}

// The card's clips numbered 1 to `earlier` (those there before the
// recording) that are left, in order.
std::vector<std::string> earlier_left(const std::vector<std::string>& movies, int earlier) {
  std::vector<std::string> left;
  for (const std::string& m : movies) {
    const std::size_t at = m.find("/MOVI");
    if (at != std::string::npos && std::atoi(m.substr(at + 5, 4).c_str()) <= earlier &&
        m.compare(m.size() - 4, 4, ".MP4") == 0 && m.find('_', at) == std::string::npos)
      left.push_back(m);
  }
  return left;
}

// The loop deletes oldest first: the earlier clips left are the newest of
// them, MOVI(k + 1) to MOVI(earlier) for some k.
void expect_oldest_went(const std::vector<std::string>& movies, int earlier) {
  const std::vector<std::string> left = earlier_left(movies, earlier);
  std::vector<std::string> want;
  for (int i = earlier - static_cast<int>(left.size()) + 1; i <= earlier; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "DCIM/101MEDIA/MOVI%04d.MP4", i);
    want.push_back(name);
  }
  EXPECT_EQ(left, want) << "deleted were not the oldest";
}

// Loop recording (overwrite on) with a 40 MB size limit on a card with
// about 6 MB free and thirty unlocked 2 MB clips, recorded for 3 s (about
// 1.5 MB at the board's rate): only the clips the recording needs go (the
// open makes room for the file's first five seconds at most, the muxer's
// loop step deletes one clip per two seconds once five seconds are in the
// file), and the clip keeps every coded picture. Deleting until the whole
// limit was free cost 17 clips and a 5 s open here.
TEST_F(RecBoard, LoopOpenDeletesNoMoreThanTheRecordingNeeds) {
  Plan plan{"rec_loop_many"};
  plan.seconds = 3;
  plan.fill_mb = 60;  // of a 128 MiB card, with 60 MB of clips: about 6 MB free
  plan.small_clips = 30;
  plan.split_mode = 2;
  plan.limit_mb = 40;
  plan.overwrite = true;
  Road o = record_on_board(plan);
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 1);
  const std::vector<std::string> movies = movies_of(o.img);
  // The 30 earlier clips and the new one, less those deleted: the oldest.
  const int deleted = 31 - static_cast<int>(movies.size());
  EXPECT_LE(deleted, 3) << movies.size() << " movies left" << tail(o.console);
  expect_oldest_went(movies, 30);
  EXPECT_EQ(static_cast<int>(earlier_left(movies, 30).size()), 30 - deleted) << "the new clip stays";
  if (!movies.empty()) {
    const std::string clip = rectest::copy_out(o.img, movies.back());
    EXPECT_EQ(rectest::probe(clip).video, static_cast<long>(o.coded)) << movies.back();
  }
  tsup::expect_fsck_clean(o.img);
}

// Overwrite on, a card with about 1 MB free holding MOVI0001 (20 MB,
// unlocked) and MOVI0002 (20 MB), where the last overwrite stopped (the
// saved movie file) but read-only since: the start counts MOVI0001 as room,
// so the muxer must reach it past the end of the list. MOVI0001 goes,
// MOVI0002 stays whole and read-only, and the new clip records with every
// coded picture.
TEST_F(RecBoard, OverwriteReachesClipsBeforeTheSavedMovieFile) {
  Plan plan{"rec_loop_saved"};
  plan.seconds = 3;
  plan.fill_mb = 86;  // of a 128 MiB card, with 40 MB of clips: about 1 MB free
  plan.old_clip_mb = 20;
  plan.saved_second_locked = true;
  plan.overwrite = true;
  Road o = record_on_board(plan);
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 1) << tail(o.console);
  const std::vector<std::string> movies = movies_of(o.img);
  EXPECT_EQ(movies, (std::vector<std::string>{"DCIM/101MEDIA/MOVI0002.MP4", "DCIM/101MEDIA/MOVI0003.MP4"}))
      << tail(o.console);
  if (movies.size() == 2) {
    const std::string clip = rectest::copy_out(o.img, movies.back());
    EXPECT_EQ(rectest::probe(clip).video, static_cast<long>(o.coded)) << tail(o.console);
    expect_attribute(o.img, "DCIM/101MEDIA/MOVI0002.MP4", 'R');
    EXPECT_EQ(tsup::read_file(rectest::copy_out(o.img, movies[0])).size(), 20u << 20);
  }
  EXPECT_EQ(o.console.find("ISOMUX: max_vcfno="), std::string::npos) << tail(o.console);
  tsup::expect_fsck_clean(o.img);
}

// Loop recording with no size limit (continuous split), on a card with
// 3 MiB free and thirty unlocked 2 MB clips, for 25 s: at the recorder's
// default 15 Mbit/s (the board's coder makes about 1.5 Mbit/s of its test
// picture), and in VBR from a floor of a tenth of it (the files are sized
// from the room at their open at the floor rate) up to one and a half
// times it. The muxer deletes clips as the recording goes
// and the card never runs out: every coded picture is in a playable file,
// the files follow on without a gap, no write fails and fsck is clean.
TEST_F(RecBoard, LoopWithoutALimitKeepsRoomAsItRecords) {
  for (bool vbr : {false, true}) {
    SCOPED_TRACE(vbr);
    Plan plan{vbr ? "rec_loop_nolimit_vbr" : "rec_loop_nolimit"};
    plan.seconds = 25;
    plan.small_clips = 30;
    plan.free_mb = 3;
    plan.split_mode = 2;
    plan.overwrite = true;
    if (vbr) {
      plan.bitrates = {15000000};
      plan.vbr_factors = 96u << 23 | 10u << 16;  // ceiling 96/64, floor 10/100
    }
    Road o = record_on_board(plan);
    ASSERT_TRUE(o.finished) << tail(o.console);
    EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 1) << tail(o.console);
    EXPECT_EQ(o.console.find("Detect write error"), std::string::npos) << tail(o.console);
    EXPECT_EQ(o.console.find("ISOMUX: max_vcfno="), std::string::npos) << tail(o.console);
    EXPECT_EQ(count_of(o.hmsg, 0x4006000au), 0);
    long sum = 0;
    int earlier = 0;
    std::size_t bytes = 0;
    std::vector<long> all;
    std::vector<std::vector<long>> runs;
    for (const std::string& m : movies_of(o.img)) {
      if (m.find("/MOVI00") != std::string::npos && m < "DCIM/101MEDIA/MOVI0031.MP4") {
        ++earlier;
        continue;
      }
      SCOPED_TRACE(m);
      const std::string clip = rectest::copy_out(o.img, m);
      sum += rectest::probe(clip).video;
      bytes += tsup::read_file(clip).size();
      runs.push_back(bar_codes(clip));
      ASSERT_FALSE(runs.back().empty());
    }
    EXPECT_EQ(sum, static_cast<long>(o.coded)) << tail(o.console);
    // More was recorded than the card had free: clips went. At a steady
    // rate each file ends at the room it had (a split); the VBR file is sized
    // at its floor rate and the clips go under it.
    std::cout << plan.tag << ": " << runs.size() << " files, " << sum << " pictures, " << bytes << " bytes, "
              << 30 - earlier << " earlier clips deleted\n";
    EXPECT_GT(bytes, static_cast<std::size_t>(plan.free_mb) << 20);
    EXPECT_LT(earlier, 30);
    // Only earlier clips went, the oldest of them; every file of the
    // recording is there (their pictures add up to those coded, above).
    expect_oldest_went(movies_of(o.img), 30);
    EXPECT_TRUE(vbr || runs.size() >= 2u) << runs.size();
    std::sort(runs.begin(), runs.end());
    for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i] != all[i - 1] + 1) ADD_FAILURE() << "bar code " << all[i - 1] << " then " << all[i] << " at " << i;
    tsup::expect_fsck_clean(o.img);
  }
}

// Loop recording with a 20 MB limit (the index sized for the recorder's
// 15 Mbit/s ends a file after about 8 s at the board's rate) on a
// card whose free space reaches the loop's reserve (the limit and 50,000 K)
// only after the first split, 25 s in all. With two 20 MB clips from before
// the recording, the loop deletes the oldest of them and leaves every file
// of the recording, of each stream (the second stream's files are named
// after the first's with a suffix): each stream's files hold every picture
// coded for it. Deleting the recording's own first clip (the record of
// where the loop starts named it at its open) lost its pictures while the
// older clips stayed. With no clip from before, the recording's own
// finished clips go, oldest first, so that it keeps recording: the files
// left hold the last pictures coded, without a gap, and no write fails.
Plan dual_plan(const char* tag);

TEST_F(RecBoard, LoopPastASplitDeletesTheOlderClipsAndKeepsItsOwn) {
  struct Row {
    const char* tag;
    bool dual;
    int older;
  };
  for (const Row& row : {Row{"rec_loop_split_older", false, 2}, Row{"rec_loop_split_dual", true, 2},
                         Row{"rec_loop_split_own", false, 0}}) {
    SCOPED_TRACE(row.tag);
    Plan plan = row.dual ? dual_plan(row.tag) : Plan{row.tag};
    plan.seconds = row.older != 0 ? 25 : 40;
    plan.split_mode = 2;
    plan.limit_mb = 20;
    plan.overwrite = true;
    plan.old_clip_mb = row.older != 0 ? 20 : 0;
    plan.old_clips = row.older;
    // The reserve is 20 MiB + 50,000 K, about 68.8 MiB; a file (about 1.5 MB)
    // and a little more above it.
    plan.free_mb = row.dual ? 72 : 71;
    Road o = record_on_board(plan);
    ASSERT_TRUE(o.finished) << tail(o.console);
    EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 1) << tail(o.console);
    EXPECT_EQ(o.console.find("Detect write error"), std::string::npos) << tail(o.console);
    EXPECT_EQ(count_of(o.hmsg, 0x4006000au), 0);
    const std::vector<std::string> movies = movies_of(o.img);
    const std::vector<std::string> older = earlier_left(movies, row.older);
    std::vector<std::string> own;
    for (const std::string& m : movies)
      if (std::find(older.begin(), older.end(), m) == older.end()) own.push_back(m);
    // Each deletion is logged with the clip that went.
    std::vector<std::string> logged;
    for (std::size_t at = o.console.find(" to del "); at != std::string::npos; at = o.console.find(" to del ", at + 1))
      logged.push_back(o.console.substr(at + 8, o.console.find_first_of("\r\n", at) - at - 8));
    std::cout << plan.tag << ": " << own.size() << " files of the recording, " << logged.size() << " deleted, "
              << o.coded << " pictures\n";
    ASSERT_FALSE(logged.empty()) << "the loop never ran short" << tail(o.console);
    for (const std::string& l : logged) {
      const std::string base = l.substr(l.rfind('\\') + 1);
      EXPECT_EQ(std::find_if(movies.begin(), movies.end(),
                             [&](const std::string& m) { return m.size() >= base.size() && m.compare(m.size() - base.size(), base.size(), base) == 0; }),
                movies.end())
          << l << " was logged deleted but is on the card";
    }
    if (row.older != 0) {
      // The oldest went, at least one; none of the recording's.
      EXPECT_LT(older.size(), static_cast<std::size_t>(row.older));
      expect_oldest_went(movies, row.older);
      std::uint32_t pictures[2] = {0, 0};
      std::size_t files[2] = {0, 0};
      for (const std::string& m : own) {
        const std::string clip = rectest::copy_out(o.img, m);
        const bool second = row.dual && stream_value(clip, "width,height") == "320,240";
        pictures[second ? 1 : 0] += static_cast<std::uint32_t>(rectest::probe(clip).video);
        ++files[second ? 1 : 0];
      }
      // The first stream's recording split; the second stream's file (its
      // index sized for its own rate, longer) stayed open across the
      // deletion.
      EXPECT_GE(files[0], 3u) << "the recording split";
      if (row.dual) {
        EXPECT_GE(files[1], 1u);
      }
      EXPECT_EQ(pictures[0], o.coded - o.second_coded) << tail(o.console);
      EXPECT_EQ(pictures[1], o.second_coded);
    } else {
      // Its own oldest went; what is left ends at the last picture coded,
      // without a gap.
      ASSERT_FALSE(own.empty());
      EXPECT_GE(logged.size(), 2u);
      std::vector<std::vector<long>> runs;
      long sum = 0;
      for (const std::string& m : own) {
        const std::string clip = rectest::copy_out(o.img, m);
        sum += rectest::probe(clip).video;
        runs.push_back(bar_codes(clip));
        ASSERT_FALSE(runs.back().empty());
      }
      EXPECT_LT(sum, static_cast<long>(o.coded));
      std::sort(runs.begin(), runs.end());
      std::vector<long> all;
      for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
      for (std::size_t i = 1; i < all.size(); ++i)
        if (all[i] != all[i - 1] + 1) ADD_FAILURE() << "bar code " << all[i - 1] << " then " << all[i] << " at " << i;
      // The files left are the newest: numbered on without a gap to the last.
      for (std::size_t i = 1; i < own.size(); ++i)
        EXPECT_EQ(std::atoi(own[i].substr(own[i].find("/MOVI") + 5, 4).c_str()),
                  std::atoi(own[i - 1].substr(own[i - 1].find("/MOVI") + 5, 4).c_str()) + 1)
            << own[i - 1] << " then " << own[i];
    }
    tsup::expect_fsck_clean(o.img);
  }
}

// A card from another camera (or one swapped in) whose clips are numbered
// above the numbering the camera restores: the recording's clips take the
// free numbers below them. Past a split the loop must still delete the
// card's older clips, never the recording's own finished one.
TEST_F(RecBoard, LoopPastASplitDeletesOlderClipsNumberedAboveTheRecordings) {
  Plan plan{"rec_loop_split_above"};
  plan.seconds = 25;
  plan.split_mode = 2;
  plan.limit_mb = 20;
  plan.overwrite = true;
  plan.old_clip_mb = 20;
  plan.old_clips = 2;
  plan.old_first = 50;                             // MOVI0050, MOVI0051
  plan.dmf_position = 0x40000000u | 101u << 17 | 1u;  // 101MEDIA, file 1
  plan.free_mb = 71;
  Road o = record_on_board(plan);
  ASSERT_TRUE(o.finished) << tail(o.console);
  const std::vector<std::string> movies = movies_of(o.img);
  std::vector<std::string> own;
  bool oldest_left = false;
  for (const std::string& m : movies) {
    const int n = std::atoi(m.substr(m.find("/MOVI") + 5, 4).c_str());
    if (n == 50) oldest_left = true;
    if (n != 50 && n != 51) own.push_back(m);
  }
  std::string listing;
  for (const std::string& m : movies) listing += m + " ";
  EXPECT_NE(o.console.find(" to del "), std::string::npos) << "the loop never ran short" << tail(o.console);
  EXPECT_FALSE(oldest_left) << "the card's oldest clip stayed: " << listing;
  long sum = 0;
  for (const std::string& m : own) sum += rectest::probe(rectest::copy_out(o.img, m)).video;
  EXPECT_EQ(sum, static_cast<long>(o.coded)) << "pictures of the recording lost; left: " << listing << tail(o.console);
  tsup::expect_fsck_clean(o.img);
}

// Overwrite on, but the card short of space holds only a read-only clip:
// nothing can be deleted, so the record request is refused as without
// overwrite (the messages, the state stays preview) and the clip stays.
TEST_F(RecBoard, OverwriteOnACardOfLockedClipsIsRefused) {
  Plan plan{"rec_loop_locked"};
  plan.seconds = 1;
  plan.fill_mb = 106;  // of a 128 MiB card
  plan.old_clip_mb = 20;
  plan.locked_only = true;
  plan.overwrite = true;
  Road o = record_on_board(plan);
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_NE(o.console.find("RECORDER: Storage freespace = "), std::string::npos) << tail(o.console);
  EXPECT_NE(o.console.find("overwrite_recording=1"), std::string::npos);
  EXPECT_NE(o.console.find("RECORDER: no room to overwrite: "), std::string::npos);
  EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), 0) << tail(o.console);
  EXPECT_EQ(count_of(o.hmsg, REC_PREVIEW), 3);  // preview, refused: preview again, preview
  EXPECT_EQ(movies_of(o.img), std::vector<std::string>{"DCIM/101MEDIA/MOVI0001.MP4"});
  const std::string kept = rectest::copy_out(o.img, "DCIM/101MEDIA/MOVI0001.MP4");
  EXPECT_EQ(tsup::read_file(kept).size(), 20u << 20);
  tsup::expect_fsck_clean(o.img);
}

// Records the plan on the board and takes its one clip off the card (fsck
// clean), with ffprobe's lines of its picture and sound tracks.
void record_sound_clip(const Plan& plan, const std::string& second, Road* o, std::string* clip, ProbedTracks* t) {
  *o = record_on_board(plan);
  ASSERT_TRUE(o->finished) << tail(o->console);
  tsup::expect_fsck_clean(o->img);
  std::vector<std::string> movies = movies_of(o->img);
  ASSERT_EQ(movies.size(), 1u) << tail(o->console);
  *clip = rectest::copy_out(o->img, movies[0]);
  *t = probe_tracks(*clip, second);
  ASSERT_FALSE(t->video.empty()) << t->probe;
  ASSERT_FALSE(t->sound.empty()) << t->probe << tail(o->console);
}

// With sound: the microphone's 1 kHz tone through AIN and the AAC
// encoder into the clip's second track, which ffprobe reads as 48 kHz
// stereo AAC as long as the video, and ffmpeg decodes silently to the tone.
TEST_F(RecBoard, PreviewRecordPreviewWithSoundWritesAnAacTrack) {
  Plan plan{"rec_board_aac"};
  plan.mic = "tone:1000";
  plan.audio_type = 0x20;
  plan.gop = kCalibratedGop;
  Road o;
  std::string clip;
  ProbedTracks t;
  ASSERT_NO_FATAL_FAILURE(record_sound_clip(plan, "codec_type", &o, &clip, &t));
  EXPECT_EQ(o.answers, std::vector<int>(o.answers.size(), 0));
  const std::string& video = t.video;
  const std::string& sound = t.sound;
  const std::string& probe = t.probe;
  // aac,audio,48000,2,DURATION (the fields in ffprobe's order).
  const std::vector<std::string>& f = t.fields;
  ASSERT_EQ(f.size(), 5u) << sound;
  EXPECT_EQ(f[2], "48000") << sound;
  EXPECT_EQ(f[3], "2") << sound;
  const double vdur = std::stod(video.substr(video.rfind(',') + 1));
  const double adur = std::stod(f[4]);
  // Sound starts with the pictures and ends with them on a whole AAC frame
  // (1024 samples): shorter by less than one frame, never longer.
  EXPECT_LE(adur, vdur) << probe;
  EXPECT_GT(adur, vdur - 1024.0 / 48000) << probe;
  EXPECT_GT(adur, 1.0) << probe;
  expect_decodes_silently(clip);
  // The decoded sound is the microphone's tone on each channel.
  rectest::expect_tone(clip, 1000);
}

// HE-AAC sound (types 0x22 with parametric stereo and 0x21 with SBR, 48 kHz
// stereo configured): the track describes the coded core (24000 Hz, one
// channel for 0x22) so that ffprobe reads HE-AACv2 / HE-AAC at 48000 Hz with
// two channels, as long as the video within a frame, decoded silently to the
// microphone's tone.
TEST_F(RecBoard, HeAacSoundTracksDescribeTheirCore) {
  struct Row {
    std::uint8_t type;
    const char* profile;
  };
  for (const Row& r : {Row{0x22, "HE-AACv2"}, Row{0x21, "HE-AAC"}}) {
    SCOPED_TRACE(r.profile);
    Plan plan{r.type == 0x22 ? "rec_board_heaac2" : "rec_board_heaac"};
    plan.mic = "tone:1000";
    plan.audio_type = r.type;
    plan.gop = kCalibratedGop;
    Road o;
    std::string clip;
    ProbedTracks t;
    ASSERT_NO_FATAL_FAILURE(record_sound_clip(plan, "profile", &o, &clip, &t));
    const std::string& video = t.video;
    const std::string& sound = t.sound;
    const std::string& probe = t.probe;
    const std::vector<std::string>& f = t.fields;
    ASSERT_EQ(f.size(), 5u) << sound;
    EXPECT_EQ(f[1], r.profile) << sound;
    EXPECT_EQ(f[2], "48000") << sound;
    EXPECT_EQ(f[3], "2") << sound;
    const double vdur = std::stod(video.substr(video.rfind(',') + 1));
    const double adur = std::stod(f[4]);
    EXPECT_NEAR(adur, vdur, 2048.0 / 48000) << probe;
    expect_decodes_silently(clip);
    rectest::expect_tone(clip, 1000);
  }
}

// Sound and pictures line up whatever happens before the record request:
// a console busy with a burst of text, or the request landing anywhere in
// a frame period (as any earlier delay moves it). The capture starts with
// the frame of the first picture (the audio input's start stamp is that
// frame's), and stopped at a fixed picture count the clip is the same in
// every row: both tracks from 0, the sound covering the pictures to within
// one AAC frame after their end, the same frame counts.
TEST_F(RecBoard, SoundLinesUpWithThePicturesWhateverTheConsoleDoes) {
  struct Row {
    const char* tag;
    int delay_ms, burst;
  };
  const Row rows[] = {{"rec_sync_quiet", 0, 0}, {"rec_sync_burst", 0, 60}, {"rec_sync_d11", 11, 0},
                      {"rec_sync_d28", 28, 60}};
  constexpr std::uint32_t kPictures = 75;
  const double vframe = 1001.0 / 30000.0, aframe = 1024.0 / 48000.0;
  std::string first_clip;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    Plan plan{row.tag};
    plan.mic = "tone:1000";
    plan.audio_type = 0x20;
    plan.start_delay_ms = row.delay_ms;
    plan.console_burst = row.burst;
    plan.stop_at_pictures = kPictures;
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    if (row.burst != 0) {
      EXPECT_NE(o.console.find("console burst line 059"), std::string::npos);
    }
    EXPECT_NE(o.ain_stamp, 0xffffffffu) << "the capture ran";
    EXPECT_EQ(o.ain_stamp, o.first_picture_stamp) << "the capture starts with the first picture's frame";
    std::vector<std::string> movies = movies_of(o.img);
    ASSERT_EQ(movies.size(), 1u) << tail(o.console);
    // Each row's clip under its own name: the first is compared with the rest.
    const std::string clip = temp_path(std::string(row.tag) + ".mp4");
    ASSERT_EQ(std::rename(rectest::copy_out(o.img, movies[0]).c_str(), clip.c_str()), 0);
    const rectest::Probe p = rectest::probe(clip);
    ASSERT_GT(p.video, 0);
    int st = 0;
    const std::string starts =
        run("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 " + clip, &st);
    ASSERT_EQ(st, 0) << starts;
    EXPECT_EQ(starts, "video,0.000000\naudio,0.000000\n");
    // The sound runs to the end of the last picture, less the part of an
    // AAC frame that would pass it (the muxer ends it there).
    const double vdur = static_cast<double>(p.video) * vframe;
    EXPECT_EQ(p.audio, static_cast<long>(std::floor(vdur / aframe))) << p.video << " pictures";
    rectest::expect_tone(clip, 1000);
    if (first_clip.empty()) {
      first_clip = clip;
      continue;
    }
    // The same pictures and the same sound as the first row's clip.
    const std::string cmp = "ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,duration "
                            "-of csv=p=0 ";
    EXPECT_EQ(run(cmp + clip, &st), run(cmp + first_clip, &st));
  }
}

// The microphone's marked loop of 8 s: at the start of each second k a
// 3 kHz burst of (k + 1) x 10 ms, then silence; its length names the second.
std::string marked_microphone() {
  const std::string wav = temp_path("av_marks.wav");
  std::string parts;
  int st = 0;
  for (int k = 0; k < 8; ++k) {
    const std::string part = temp_path("av_mark" + std::to_string(k) + ".wav");
    const int on = (k + 1) * 480;  // samples
    const std::string said = run("sox -n -r 48000 -c 1 -b 16 " + part + " synth " + std::to_string(on) +
                                     "s sine 3000 vol 0.8 pad 0 " + std::to_string(48000 - on) + "s 2>&1",
                                 &st);
    EXPECT_EQ(st, 0) << said;
    parts += " " + part;
  }
  const std::string said = run("sox" + parts + " " + wav + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  return wav;
}

// Sound and pictures aligned by what they hold, not by their counts: the
// microphone plays a burst at the start of each board second, the sensor
// numbers each picture in a bar code. Read back from the clip by ffmpeg, each
// burst lies within half a frame of the picture taken at the instant the
// burst was sampled, in an ordinary recording and in one that begins with a
// pre-record. The AAC-LC coder's delay line (1600 samples) stays in the
// clip: the sound track carries no edit list to skip it, as the file layout
// has it, so the reader expects each burst that much later.
TEST_F(RecBoard, SoundAndPicturesAlignByTheirContent) {
  constexpr int kAacLcDelay = 1600;
  const std::string wav = marked_microphone();
  struct Row {
    const char* tag;
    bool prerecord;
  };
  for (const Row& row : {Row{"rec_marks", false}, Row{"rec_marks_pre", true}}) {
    SCOPED_TRACE(row.tag);
    Plan plan{row.tag};
    if (row.prerecord) plan = with_prerecorded_sound(plan);
    else plan.seconds = 6, plan.gop = kCalibratedGop, plan.audio_type = 0x20;
    plan.mic = wav;
    plan.board_clocks = true;
    Road o = record_on_board(plan);
    if (row.prerecord) {
      ASSERT_NO_FATAL_FAILURE(expect_prerecord_road(o));
    } else {
      ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    }
    ASSERT_FALSE(o.rx0_ns.empty());
    // One receive run (from the pre-record on) and one sensor count.
    for (std::size_t i = 1; i < o.rx0_ns.size(); ++i) {
      EXPECT_NEAR(o.rx0_ns[i], o.rx0_ns[0], 100000) << i;
    }
    ASSERT_GE(o.dsp0_ns.size(), 30u);
    for (std::size_t i = 1; i < o.dsp0_ns.size(); ++i) EXPECT_NEAR(o.dsp0_ns[i], o.dsp0_ns[0], 1000) << i;
    std::vector<std::string> movies = movies_of(o.img);
    ASSERT_EQ(movies.size(), 1u) << tail(o.console);
    const std::string clip = rectest::copy_out(o.img, movies[0]);
    int st = 0;
    const std::string said = run(tsup::python3() + " " + std::string(LUMORA_AV_MARKS) + " " + clip + " " + std::to_string(o.rx0_ns[0]) +
                                     " " + std::to_string(o.dsp0_ns[0]) + " " + std::to_string(kFramePeriodNs) +
                                     " 48000 " + std::to_string(kAacLcDelay) + " 2>&1",
                                 &st);
    ASSERT_EQ(st, 0) << said;
    std::istringstream in(said.substr(said.find("clicks ")));
    std::string w1, w2;
    int clicks = 0;
    double worst = 1e9;
    in >> w1 >> clicks >> w2 >> worst;
    const double seconds = static_cast<double>(rectest::probe(clip).video) * kFramePeriodNs / 1e9;
    EXPECT_GE(clicks, static_cast<int>(seconds) - 1) << said;
    EXPECT_LT(worst, kFramePeriodNs / 2e6) << said;
  }
}

// Thirty seconds with sound on the buffers the application sizes: the
// recorder answers the memory queries (no complaint about its size), the
// audio object holds whole frames, and every frame the encoder made while
// the pictures ran reaches the clip: ffmpeg decodes the AAC track without a
// word, sound and pictures last the same within a frame, no PCM block was
// dropped and the encoder never waited for room.
TEST_F(RecBoard, ThirtySecondsWithSoundKeepEveryAudioFrame) {
  Plan plan{"rec_board_aac30"};
  plan.seconds = 30;
  plan.mic = "tone:1000";
  plan.audio_type = 0x20;
  plan.buffers_bps = 4000000;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  for (const char* fault : {"IAV memory size is too small", "AIN PCM Full", "Get Descriptor From IAV Error",
                            "iavobj get desc buffer wp API", "audio_encode_chksta_rdy() failed", "over IAV buffer",
                            "over MW_MPL_NONCACHED buffer"})
    EXPECT_EQ(o.console.find(fault), std::string::npos) << fault << tail(o.console);
  EXPECT_EQ(o.ain_errors & 0x8000000u, 0u) << "a PCM block was dropped";
  // The application's buffers hold more than the preset's 960 frames (20 s).
  EXPECT_GT(o.abits, 960u * 1536) << "the application's seconds of sound, not the preset";
  EXPECT_EQ(o.abits % 1536, 0u);
  EXPECT_GT(o.vbits, 2u * 4000000 / 8);
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u) << tail(o.console);
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  int st = 0;
  const rectest::Probe p = rectest::probe(clip);
  EXPECT_EQ(p.video, static_cast<long>(o.coded));
  // Every frame the encoder made while the pictures ran is in the clip. The
  // sound starts with the first picture and runs on past the last one (the
  // recorder stops it after the pictures); the muxer ends it with them, so
  // it is shorter by less than an AAC frame, never longer.
  const double vdur = o.coded * 1001.0 / 30000.0, afr = 1024.0 / 48000.0;
  EXPECT_EQ(p.audio, static_cast<long>(std::floor(vdur / afr)));
  EXPECT_GT(static_cast<long>(o.aframes), p.audio) << "the encoder ran past the pictures";
  const std::string durs =
      run("ffprobe -v error -show_entries stream=codec_type,start_time,duration -of csv=p=0 " + clip, &st);
  ASSERT_EQ(st, 0) << durs;
  EXPECT_EQ(durs, "video,0.000000," + std::to_string(vdur).substr(0, 9) + "\naudio,0.000000," +
                      std::to_string(p.audio * afr).substr(0, 9) + "\n");
  EXPECT_LE(p.audio * afr, vdur) << durs;
  EXPECT_GT(p.audio * afr, vdur - afr) << durs;
}

}  // namespace

namespace {

// Storage and signal faults: no card at the record request (refused; with
// overwrite on the muxer finds no storage and the application hears of the
// I/O error once), the card pulled while recording an MP4 or an AVI clip
// (one I/O error although the file stream and the mux task both see it;
// the stop returns), the video signal lost while recording (state 10, the
// clip so far playable, preview again on request).
TEST_F(RecBoard, NoCardPulledCardAndLostSignal) {
  struct Row {
    const char* tag;
    bool no_card, overwrite;
    int pull_at_s, lost_at_s;
    int recorded, io_errors;  // REC_MRECORD and 0x4006000c messages
    const char* says;         // on the console
    std::uint32_t format = 3;
  } rows[] = {{"rec_nocard", true, false, -1, -1, 0, 0, "RECORDER: Storage freespace = 0KB"},
              {"rec_nocard_ow", true, true, -1, -1, 1, 1, "MMGR: No storage present"},
              {"rec_pulled", false, false, 2, -1, 1, 1, "fmt_isomux_process(): Detect write error."},
              {"rec_pulled_avi", false, false, 2, -1, 1, 1, "fmt_avimux_process(): Detect write error.", 0x19},
              {"rec_lost", false, false, -1, 2, 1, 0, "recavfctl_illegal_signal_handler"}};
  for (const Row& row : rows) {
    Plan plan{row.tag};
    plan.format = row.format;
    plan.seconds = 1;
    plan.no_card = row.no_card;
    plan.overwrite = row.overwrite;
    plan.pull_at_s = row.pull_at_s;
    plan.signal_lost_at_s = row.lost_at_s;
    Road o = record_on_board(plan);
    ASSERT_TRUE(o.finished) << row.tag << tail(o.console);
    EXPECT_EQ(o.answers, std::vector<int>(o.answers.size(), 0)) << row.tag;
    EXPECT_EQ(count_of(o.hmsg, REC_MRECORD), row.recorded) << row.tag;
    EXPECT_EQ(count_of(o.hmsg, 0x4006000cu), row.io_errors) << row.tag << tail(o.console);
    EXPECT_NE(o.console.find(row.says), std::string::npos) << row.tag << tail(o.console);
    // Whatever happened, the last word is preview: the stop (or the
    // request after the error) returned.
    ASSERT_FALSE(o.hmsg.empty());
    EXPECT_EQ(o.hmsg.back(), REC_PREVIEW) << row.tag;
    if (row.lost_at_s >= 0) {
      const auto error = std::find(o.hmsg.begin(), o.hmsg.end(), 10u);
      ASSERT_NE(error, o.hmsg.end()) << tail(o.console);
      EXPECT_EQ(std::count(error, o.hmsg.end(), REC_PREVIEW), 1);
      tsup::expect_fsck_clean(o.img);
      std::vector<std::string> movies = movies_of(o.img);
      ASSERT_EQ(movies.size(), 1u);
      rectest::Probe p = rectest::probe(rectest::copy_out(o.img, movies[0]));
      EXPECT_GT(p.video, 30) << "the two seconds before the loss";
    } else {
      EXPECT_EQ(count_of(o.hmsg, 10u), 0) << row.tag;
    }
  }
}

}  // namespace


namespace {

// The receiver plays a file of RMC sentences (python3-nmea2 made them) over
// its UART while a clip records: the clip's sentence file holds a run of
// the file's sentences, in order, each once, every checksum valid to the
// library.
TEST_F(RecBoard, GpsPlayFillsTheSentenceFileInOrder) {
  const std::string file = temp_path("rec_gps_play.nmea");
  ASSERT_NO_FATAL_FAILURE(rectest::write_rmc_file(file, 40));
  Plan plan{"rec_gps_play"};
  plan.seconds = 6;
  plan.gps_file = file;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string nmea = rectest::copy_out(o.img, movies[0].substr(0, movies[0].size() - 3) + "nmea");
  const int n = rectest::played_run_count(file, nmea);
  ASSERT_GT(n, 0) << tail(o.console);
  // About one a second of the six recorded.
  EXPECT_GE(n, 5);
  EXPECT_LE(n, 7);
}

}  // namespace

namespace {

// Encoder settings in preview of a 25 per second source: 720 x 576 with
// frame-rate code 25 records
// a clip of that size whose sample aspect is 64:45 (16:9 on a 720-wide
// picture) and whose rate is 25/1. The bit-rate command prints the buffer
// reserves; a rate below 8 has no bitstream reserve to print (it would
// divide by 0), the next rate does.
TEST_F(RecBoard, EncoderConfigSetsSizeAspectAndRate) {
  Plan plan{"rec_576"};
  plan.seconds = 2;
  plan.source = 6;  // the sensor's 25 per second 1080-line mode
  plan.encode = {720, 576, 25};
  plan.bitrates = {4, 6000000};
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(p.video, 0);
  EXPECT_EQ(stream_value(clip, "width,height"), "720,576");
  EXPECT_EQ(stream_value(clip, "sample_aspect_ratio"), "64:45");
  EXPECT_EQ(stream_value(clip, "r_frame_rate"), "25/1");
  // 0x800000 bytes of bitstream at 750000 bytes a second: 11.1 s.
  const std::string& con = o.console;
  EXPECT_EQ(count_text(con, "Video bitstream buffer Reserved time"), 1);
  EXPECT_NE(con.find("Video bitstream buffer Reserved time (100ms) = 111"), std::string::npos) << tail(con);
  EXPECT_EQ(count_text(con, "Video descriptor buffer Reserved time (100ms) = "), 2);
  EXPECT_EQ(count_text(con, "audio frame size: "), 2);
}

// Two streams: the first at the source's 640 x 480 with a calibrated GOP,
// the second at 320 x 240 with M 2, N 10, IDR every 20, at 1 Mbit/s.
Plan dual_plan(const char* tag) {
  Plan plan{tag};
  plan.gop = kCalibratedGop;
  plan.second = {320, 240};
  plan.second_gop = {1, 2, 10, 20};
  plan.second_bps = 1000000;
  return plan;
}

// Two streams from the same pictures: the first at the source's 640 x 480
// with its GOP, the second at 320 x 240 with a GOP of its own (M 2, N 10,
// IDR every 20) and a lower rate. Each goes into a file of its own, the
// second named after the first with the card's suffix; each file holds
// exactly its stream's pictures at 29.97 per second, with its own GOP, and
// both last the same time.
TEST_F(RecBoard, SecondStreamWritesItsOwnClip) {
  Plan plan = dual_plan("rec_dual");
  plan.seconds = 4;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  EXPECT_EQ(o.second_answers, (std::array<int, 3>{0, 0, 0}));
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 2u) << tail(o.console);
  // "MOVI0001.MP4" and the second stream's "MOVI0001_<suffix>.MP4".
  const std::string first = movies[0], second = movies[1];
  EXPECT_EQ(first.substr(first.size() - 13), "/MOVI0001.MP4") << first;
  EXPECT_EQ(second.substr(0, first.size() - 4) + "", first.substr(0, first.size() - 4)) << second;
  EXPECT_EQ(second[first.size() - 4], '_') << second;
  const std::uint32_t first_coded = o.coded - o.second_coded;
  EXPECT_GT(o.second_coded, 100u);
  EXPECT_EQ(o.second_coded, first_coded);
  struct Want {
    std::string movie;
    const char* size;
    std::uint32_t pictures;
    std::size_t n, idr;
  };
  for (const Want& w : {Want{first, "640,480", first_coded, 15, 60}, Want{second, "320,240", o.second_coded, 10, 20}}) {
    SCOPED_TRACE(w.movie);
    const std::string clip = rectest::copy_out(o.img, w.movie);
    rectest::Probe p = rectest::probe(clip);
    EXPECT_EQ(p.video, static_cast<long>(w.pictures));
    EXPECT_EQ(p.audio, -1);
    EXPECT_EQ(stream_value(clip, "width,height"), w.size);
    EXPECT_EQ(stream_value(clip, "r_frame_rate"), "30000/1001");
    EXPECT_NEAR(std::stod(stream_value(clip, "duration")), w.pictures * 1001.0 / 30000.0, 1001.0 / 30000.0);
    std::vector<Pic> pics = pictures(clip);
    ASSERT_EQ(pics.size(), static_cast<std::size_t>(w.pictures));
    for (std::size_t i = 0; i < pics.size(); ++i) {
      EXPECT_EQ(pics[i].type == 'I', i % w.n == 0) << i;
      EXPECT_EQ(pics[i].key, i % w.idr == 0) << i;
    }
    expect_decodes_silently(clip);
  }
}

// Two streams asked with the software entropy coder on: the DSP leaves
// headers and records for the first stream only, so the second stays off
// for the recording (one console line says so). The card holds one clip,
// every picture the DSP coded, decoding without a word; no empty second
// file, and the model never sees a second stream in CAVLC mode.
TEST_F(RecBoard, CavlcWithTwoStreamsRecordsTheFirstAlone) {
  Plan plan = dual_plan("rec_dual_cavlc");
  plan.seconds = 2;
  plan.cavlc = true;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  EXPECT_EQ(o.second_answers, (std::array<int, 3>{0, 0, 0}));
  ASSERT_EQ(o.cavlc_on, 1u) << "the board's core clock refuses CAVLC";
  const std::string& con = o.console;
  EXPECT_EQ(count_text(con, "RECORDER: stream 1 off, CAVLC codes stream 0 only"), 1) << tail(con);
  EXPECT_TRUE(o.dsp_cavlc);
  EXPECT_EQ(o.second_coded, 0u);
  EXPECT_EQ(con.find("CAVLC ENC ERROR"), std::string::npos) << tail(con);
  for (const std::string& t : o.dsp_reports) {
    EXPECT_EQ(t.find("cavlc"), std::string::npos) << t;
    EXPECT_EQ(t.find("second stream"), std::string::npos) << t;
  }
  std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 1u) << tail(con);
  EXPECT_EQ(movies[0].substr(movies[0].size() - 13), "/MOVI0001.MP4") << movies[0];
  const std::string clip = rectest::copy_out(o.img, movies[0]);
  rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(o.coded, 40u);
  EXPECT_EQ(p.video, static_cast<long>(o.coded)) << tail(con);
  EXPECT_EQ(stream_value(clip, "width,height"), "640,480");
  expect_decodes_silently(clip);
}

// Two streams through a pause and resume, a split at the size limit and a
// pre-record. Each stream's files (told apart by their size) open with an
// IDR, decode without a word and last their pictures' time. Through the
// pause both files run on without it and hold the same pictures (the
// resume starts both streams on an IDR again); split, each stream's files
// sum to the pictures the DSP coded for it, a new file of the first stream
// announced once; the pre-record reaches back into both files alike, each
// keeping whole IDR periods of its own within the pre-record time.
TEST_F(RecBoard, SecondStreamPausesSplitsAndPrerecordsWithTheFirst) {
  struct Row {
    const char* tag;
    bool pause = false, split = false, prerecord = false;
  };
  const Row rows[] = {{"rec_dual_pause", true, false, false},
                      {"rec_dual_split", false, true, false},
                      {"rec_dual_prerec", false, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    Plan plan = dual_plan(row.tag);
    plan.seconds = row.split ? 8 : 2;
    if (row.prerecord) plan.gop = {1, 3, 15, 30};
    if (row.pause) {
      plan.paused_ms = 1500;
      plan.after_resume_s = 2;
    }
    if (row.split) {
      plan.split_mode = 2;
      plan.limit_mb = 10;
    }
    if (row.prerecord) plan.prerecord_s = 8;
    Road o = record_on_board(plan);
    ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
    EXPECT_EQ(o.second_answers, (std::array<int, 3>{0, 0, 0}));
    const std::uint32_t first_coded = o.coded - o.second_coded;
    EXPECT_GT(o.second_coded, 50u);
    EXPECT_EQ(o.second_coded, first_coded);
    struct Stream {
      const char* size;
      std::uint32_t coded;
      std::size_t idr;
      std::vector<std::string> files;
      long pictures = 0;
    };
    std::array<Stream, 2> streams{Stream{"640,480", first_coded, row.prerecord ? 30u : 60u, {}},
                                  Stream{"320,240", o.second_coded, 20, {}}};
    for (const std::string& m : movies_of(o.img)) {
      SCOPED_TRACE(m);
      const std::string clip = rectest::copy_out(o.img, m);
      const std::string size = stream_value(clip, "width,height");
      Stream* s = size == streams[0].size ? &streams[0] : size == streams[1].size ? &streams[1] : nullptr;
      ASSERT_NE(s, nullptr) << size;
      s->files.push_back(m);
      const rectest::Probe p = rectest::probe(clip);
      EXPECT_EQ(p.audio, -1);
      s->pictures += p.video;
      const std::vector<Pic> pics = pictures(clip);
      ASSERT_FALSE(pics.empty());
      EXPECT_TRUE(pics[0].key && pics[0].type == 'I');
      if (!row.pause) {
        for (std::size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(pics[i].key, i % s->idr == 0) << i;
      }
      const double seconds = std::stod(stream_value(clip, "duration"));
      EXPECT_NEAR(seconds, p.video * 1001.0 / 30000.0, 1001.0 / 30000.0);
      if (row.pause) {
        // What follows the pause is the two seconds recorded after the
        // resume, give or take a GOP.
        EXPECT_NEAR(seconds - o.paused_at_ms / 1000.0, 2.0, 1.1) << o.paused_at_ms;
      }
      if (row.prerecord) {
        EXPECT_GT(seconds, 2.0 + 4.0) << "the pre-recorded pictures are in" << tail(o.console);
        EXPECT_LE(seconds, 2.0 + 5.0 + 1.0 + 0.5);
      }
    }
    ASSERT_EQ(streams[0].files.size() + streams[1].files.size(), movies_of(o.img).size());
    if (row.split) {
      ASSERT_GE(streams[0].files.size(), 2u) << tail(o.console);
      EXPECT_GE(streams[1].files.size(), 1u);
      EXPECT_EQ(count_of(o.hmsg, 0x40060013u), static_cast<int>(streams[0].files.size()) - 1);
      for (const Stream& s : streams) {
        EXPECT_EQ(s.pictures, static_cast<long>(s.coded)) << s.size;
      }
    } else {
      EXPECT_EQ(streams[0].files.size(), 1u);
      EXPECT_EQ(streams[1].files.size(), 1u);
    }
    if (row.pause) {
      EXPECT_EQ(streams[0].pictures, streams[1].pictures);
    }
  }
}

// Two streams with sound through a pause and resume: the two files share
// the audio object and each carries every AAC frame of its time, as long as
// its pictures (within two frames), the microphone's tone throughout.
TEST_F(RecBoard, SecondStreamPauseKeepsTheSoundOfBothFiles) {
  Plan plan = dual_plan("rec_dual_pause_aac");
  plan.seconds = 2;
  plan.paused_ms = 1500;
  plan.after_resume_s = 2;
  plan.mic = "tone:1000";
  plan.audio_type = 0x20;
  Road o = record_on_board(plan);
  ASSERT_NO_FATAL_FAILURE(expect_road(o, 1));
  const std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 2u) << tail(o.console);
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    const std::string clip = rectest::copy_out(o.img, m);
    const double seconds = std::stod(stream_value(clip, "duration"));
    int st = 0;
    const std::string sound =
        run("ffprobe -v error -select_streams a -show_entries stream=codec_name,duration -of csv=p=0 " + clip, &st);
    ASSERT_EQ(sound.rfind("aac,", 0), 0u) << sound << tail(o.console);
    EXPECT_NEAR(std::stod(sound.substr(4)), seconds, 2 * 1024.0 / 48000) << sound;
    rectest::expect_tone(clip, 1000);
  }
}

// Two streams with sound through a pre-record of 8 s and 2 s of recording:
// each file keeps the pre-record's time (whole IDR periods of its own
// stream), starts on an IDR, and carries the shared sound from 0 to the
// end of its pictures (within one AAC frame), the tone throughout; ffmpeg
// decodes both without a word.
TEST_F(RecBoard, SecondStreamPrerecordKeepsTheSoundOfBothFiles) {
  Road o = record_on_board(with_prerecorded_sound(dual_plan("rec_dual_prerec_aac")));
  ASSERT_NO_FATAL_FAILURE(expect_prerecord_road(o));
  const std::vector<std::string> movies = movies_of(o.img);
  ASSERT_EQ(movies.size(), 2u) << tail(o.console);
  std::vector<std::string> sizes;
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    const std::string clip = rectest::copy_out(o.img, m);
    sizes.push_back(stream_value(clip, "width,height"));
    expect_prerecord_with_sound(clip, o);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"320,240", "640,480"}));
}

}  // namespace
