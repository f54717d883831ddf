// The audio services against ffmpeg. M virtual minutes (10) of 48 kHz
// stereo go from the microphone (`--mic`, a sox tone WAV) through the I2S
// receiver, AIN and AENC (LPCM) into an audio-encode IAV object that a
// consumer empties, and M minutes of PCM frames go from an audio-decode
// object through ADEC, AOUT, the output DMA and the I2S transmitter to the
// speaker's WAV. In the same run ffmpeg converts the same audio both ways
// (the WAV to big-endian LPCM, raw PCM to a WAV). Prints the wall seconds
// of each, `ratio` (ours / ffmpeg) and virtual seconds per wall second
// (goal: 100 or more each way), the cached audio heap's least free bytes,
// and the heap allocations seen while the audio ran: the free bytes of the
// audio heaps and the system heaps, sampled every 10 ms, never change (none
// per block); beside it the least free bytes of the message pools.
//
// usage: audio_bench [--minutes M] [DIR]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "audio/dec.h"
#include "bench_files.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"

namespace {

constexpr std::uint32_t kPcmSamples = 1024;  // PCM frame (decode and encode)
constexpr std::uint32_t kPcmBytes = kPcmSamples * 4;
constexpr std::uint32_t kLpcmBytes = 960;  // LPCM frame: 240 stereo samples
constexpr std::uint32_t kSlots = 64;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The free bytes of the pools the audio service takes from while it runs:
// the cached audio heap, the message pools, the frame information pools
// and the system heaps.
struct Pools {
  std::vector<ID> ids;
  std::vector<SIZE> last;
  SIZE cached_least = ~SIZE{0};
  SIZE pool_least = ~SIZE{0};  // the fullest message or information pool's free bytes
  std::uint64_t changes = 0;
  std::uint64_t by_heap[4] = {};  // cached audio heap, uncached audio heap, HEAP, NON-HEAP
  sim::Time start = 0, last_change = 0;  // virtual time of the start, of the last change after it
  void init() {
    start = sim::now();
    const audio_ctrl_t& c = *audio_get_ctrl();
    ids = {c.cached_heap, c.uncached_heap, HEAP_MPLID, NONHEAP_MPLID};
    for (int k = AUDIO_KOBJ_POOL_ADEC; k <= AUDIO_KOBJ_INFOPOOL_ENC; ++k) ids.push_back(audio_kobj_table[k]);
    ids.push_back(audio_kobj_table[AUDIO_KOBJ_POOL_EXT]);
    last.assign(ids.size(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) last[i] = free_of(ids[i]);
  }
  static SIZE free_of(ID id) {
    T_RMPL r{};
    return id > 0 && ref_mpl(id, &r) == E_OK ? r.fmplsz : 0;
  }
  // The heaps (the first four) count: the message and frame information
  // pools hand out their fixed blocks per message by design.
  void sample() {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const SIZE f = free_of(ids[i]);
      if (f != last[i] && i < 4) ++changes, ++by_heap[i], last_change = sim::now() - start;
      if (i >= 4 && f < pool_least) pool_least = f;
      last[i] = f;
      if (i == 0 && f < cached_least) cached_least = f;
    }
  }
};

struct Side {
  double wall = 0, virt = 0;
  std::uint64_t frames = 0, bytes = 0;
  std::uint64_t allocs = 0;
  std::uint64_t by_heap[4] = {};
  double last_change = 0;  // virtual seconds after the start
  SIZE cached_least = 0, pool_least = 0;
  bool ok = false;
};

int run(const char* what, const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  if (st != 0) std::fprintf(stderr, "audio_bench: %s failed: %s\n", what, cmd.c_str());
  return st;
}

void mic_route() {
  aud_adda_set_input_gain(0x17);
  aud_adda_set_input(1);
  aud_adda_set_adc_mute(0);
}

// Microphone to a consumer through AIN and AENC.
Side capture(const std::string& wav, int minutes) {
  Side s;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = wav;
  o.until = (static_cast<sim::Time>(minutes) * 60 + 120) * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        mic_route();
        const int obj = iavobj_create(kLpcmBytes * kSlots, kSlots * 16);
        if (obj <= 0) return;
        audio_enc_setup_t e{};
        e.codec = AUDIO_CODEC_LPCM;
        e.rate = 48000;
        e.channels = 2;
        e.obj = static_cast<UW>(obj);
        if (setup_audio_encode(&e) != 0) return;
        const int q = cre_mqueue(64);
        aenc_set_output_queue(q, 10);
        if (aenc_wait_stopped() != 0) return;
        Pools pools;
        benchfiles::Stopwatch sw;
        const sim::Time t0 = sim::now();
        ain_start();
        if (aenc_wait_started() != 0) return;
        pools.init();
        for (int t = 0; t < minutes * 60 * 1000; t += 10) {
          VP_INT w[3];
          while (prcv_mqueue(q, &w[0], &w[1], &w[2]) == 0) {
          }
          while (iavobj_check_avail_desc(obj) > 0) {
            const auto* d = static_cast<const std::uint8_t*>(dram_span(iavobj_peek_next_frame(obj, 1), 16));
            s.bytes += le32(d + 12) >> 8;
            ++s.frames;
            iavobj_remove_next_frame(obj);
          }
          pools.sample();
          dly_tsk(10);
        }
        ain_stop();
        s.ok = aenc_wait_stopped() == 0;
        s.wall = sw.wall();
        s.virt = static_cast<double>(sim::now() - t0) / static_cast<double>(sim::kSec);
        s.allocs = pools.changes;
        s.cached_least = pools.cached_least;
        s.pool_least = pools.pool_least;
        std::copy(pools.by_heap, pools.by_heap + 4, s.by_heap);
        s.last_change = static_cast<double>(pools.last_change) / static_cast<double>(sim::kSec);
      },
      o);
  s.ok = s.ok && r.body_finished;
  if (!s.ok)
    std::fprintf(stderr, "audio_bench: capture did not run (%s)\n%s\n", r.detail.c_str(),
                 r.console.substr(r.console.size() > 2000 ? r.console.size() - 2000 : 0).c_str());
  return s;
}

// PCM frames to the speaker through ADEC and AOUT; a producer keeps the
// object fed and a video task's PTS runs alongside.
Side playback(const std::vector<std::uint8_t>& pcm, const std::string& wav, int minutes) {
  Side s;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.speaker = wav;
  o.body_pri = 30;
  o.until = (static_cast<sim::Time>(minutes) * 60 + 120) * sim::kSec;
  const std::uint64_t total = static_cast<std::uint64_t>(minutes) * 60 * 48000 / kPcmSamples;
  fwh::Run r = fwh::boot(
      [&] {
        const int obj = iavobj_create(kPcmBytes * kSlots + 4096, 16 * (kSlots + 8));
        if (obj <= 0) return;
        iavobj_set_role(IAV_ROLE_AUDIO_DEC, obj);
        const std::uint32_t base = iavobj_get_bits_base(obj);
        std::uint64_t put = 0;
        auto feed = [&] {
          while (put < total && iavobj_check_avail_desc(obj) < static_cast<int>(kSlots) - 1) {
            const std::uint32_t slot = iavobj_get_desc_wp(obj);
            if (slot == IAV_NO_SLOT) break;
            const std::uint32_t at = base + static_cast<std::uint32_t>(put % kSlots) * kPcmBytes;
            const std::size_t from = static_cast<std::size_t>(put * kPcmBytes % pcm.size());
            std::memcpy(dram_span(at, kPcmBytes), pcm.data() + from, kPcmBytes);
            auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
            put32(d, static_cast<std::uint32_t>(put));
            put32(d + 4, static_cast<std::uint32_t>(put * 1920));
            put32(d + 8, at);
            put32(d + 12, kPcmBytes << 8);
            iavobj_update_desc_wp(obj);
            ++put;
          }
          if (put == total && iavobj_check_avail_desc(obj) < static_cast<int>(kSlots) - 1) {
            const std::uint32_t slot = iavobj_get_desc_wp(obj);
            if (slot == IAV_NO_SLOT) return;
            auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
            put32(d, IAV_FRAME_EOS);
            put32(d + 4, static_cast<std::uint32_t>(put * 1920));
            put32(d + 8, 0xffffffffu);
            put32(d + 12, IAV_SIZE_EOS << 8);
            iavobj_update_desc_wp(obj);
            ++put;
          }
        };
        feed();
        adec_setup_t a{};
        a.codec = AUDIO_CODEC_PCM;
        a.obj = static_cast<UB>(obj);
        a.rate = 48000;
        a.channels = 2;
        a.prefill_deadline = 500;
        adec_setup(&a);
        for (int i = 0; i < 100 && adec_is_busy(); ++i) dly_tsk(1);
        adec_set_first_video_pts(0);
        Pools pools;
        benchfiles::Stopwatch sw;
        const sim::Time t0 = sim::now();
        adec_start();
        if (adec_wait_started() != 0) return;
        pools.init();
        SYSTIM start{};
        get_tim(&start);
        for (;;) {
          SYSTIM now{};
          get_tim(&now);
          aout_set_video_pts(static_cast<UW>((now.ltime - start.ltime) * 90));
          feed();
          pools.sample();
          if (adec_is_busy() == 0) break;
          dly_tsk(10);
        }
        s.ok = adec_wait_stopped() == 0;
        s.wall = sw.wall();
        s.virt = static_cast<double>(sim::now() - t0) / static_cast<double>(sim::kSec);
        s.frames = put - 1;
        s.bytes = s.frames * kPcmBytes;
        s.allocs = pools.changes;
        s.cached_least = pools.cached_least;
        s.pool_least = pools.pool_least;
        std::copy(pools.by_heap, pools.by_heap + 4, s.by_heap);
        s.last_change = static_cast<double>(pools.last_change) / static_cast<double>(sim::kSec);
        adec_close();
      },
      o);
  s.ok = s.ok && r.body_finished;
  if (!s.ok)
    std::fprintf(stderr, "audio_bench: playback did not run (%s)\n%s\n", r.detail.c_str(),
                 r.console.substr(r.console.size() > 2000 ? r.console.size() - 2000 : 0).c_str());
  return s;
}

double wall_of(const std::string& cmd) {
  benchfiles::Stopwatch sw;
  if (run("ffmpeg", cmd) != 0) return -1;
  return sw.wall();
}

void report(const char* name, const Side& s, double ffmpeg_wall) {
  const double ratio = ffmpeg_wall > 0 ? s.wall / ffmpeg_wall : 0;
  const double speed = s.wall > 0 ? s.virt / s.wall : 0;
  std::printf("%-9s %8.1f virtual s  %7.2f wall s  ffmpeg %6.2f wall s  ratio %6.1f  virtual/wall %7.1f (goal >= 100)\n",
              name, s.virt, s.wall, ffmpeg_wall, ratio, speed);
  std::printf("%-9s %llu frames, %llu bytes; cached heap least free %u bytes; heap allocations seen while running: "
              "%llu (goal 0); least free of a message pool %u bytes\n",
              name, static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.bytes),
              static_cast<unsigned>(s.cached_least), static_cast<unsigned long long>(s.allocs),
              static_cast<unsigned>(s.pool_least));
  std::printf("%-9s heap changes: audio cached %llu, audio uncached %llu, HEAP %llu, NON-HEAP %llu\n", name,
              static_cast<unsigned long long>(s.by_heap[0]), static_cast<unsigned long long>(s.by_heap[1]),
              static_cast<unsigned long long>(s.by_heap[2]), static_cast<unsigned long long>(s.by_heap[3]));
  // Changes that all fall in the first seconds come with the start, not
  // with each block.
  std::printf("%-9s last heap change %.1f virtual s after the start, none in the %.1f s after it\n", name,
              s.last_change, s.virt - s.last_change);
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::atoi(argv[++i]);
    else rest.push_back(argv[i]);
  }
  if (minutes < 1) {
    std::fprintf(stderr, "audio_bench: --minutes needs at least 1\n");
    return 2;
  }
  const std::string work = benchfiles::dir(static_cast<int>(rest.size()), rest.data()) + "/audio_bench";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string mic = work + "/mic.wav", speaker = work + "/speaker.wav";
  // Ten seconds of microphone, looped by the board.
  if (run("sox", "sox -n -r 48000 -c 2 -b 16 " + mic + " synth 10 sine 1000 sine 3000 vol 0.5") != 0) return 1;

  // One second of stereo tone, played round.
  std::vector<std::uint8_t> pcm(48000 / kPcmSamples * kPcmBytes);
  for (std::size_t i = 0; i < pcm.size() / 4; ++i) {
    const double v = std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    const auto l = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 16000)));
    const auto r = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 8000)));
    put32(&pcm[4 * i], std::uint32_t{l} | std::uint32_t{r} << 16);
  }

  const Side in = capture(mic, minutes);
  const Side out = playback(pcm, speaker, minutes);
  if (!in.ok || !out.ok) return 1;

  // ffmpeg on the same audio, the same length, both ways.
  const std::string secs = std::to_string(minutes * 60);
  const std::string loop_raw = work + "/tone.raw";
  {
    FILE* f = std::fopen(loop_raw.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(pcm.data(), 1, pcm.size(), f);
    std::fclose(f);
  }
  const double ff_in = wall_of("ffmpeg -nostdin -v error -y -threads 1 -stream_loop -1 -i " + mic + " -t " + secs +
                               " -f s16be -c:a pcm_s16be " + work + "/ff_lpcm.raw");
  const double ff_out = wall_of("ffmpeg -nostdin -v error -y -threads 1 -f s16le -ar 48000 -ac 2 -stream_loop -1 -i " +
                                loop_raw + " -t " + secs + " " + work + "/ff_speaker.wav");
  if (ff_in < 0 || ff_out < 0) return 1;
  std::printf("audio_bench: %d virtual minutes each way\n", minutes);
  report("capture", in, ff_in);
  report("playback", out, ff_out);
  return 0;
}
