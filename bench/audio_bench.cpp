// The audio services against ffmpeg. M virtual minutes (10) of 48 kHz
// stereo go from the microphone (`--mic`, a sox tone WAV) through the I2S
// receiver, AIN and AENC (LPCM) into an audio-encode IAV object that a
// consumer empties, and M minutes of PCM frames go from an audio-decode
// object through ADEC, AOUT, the output DMA and the I2S transmitter to the
// speaker's WAV. In the same run ffmpeg converts the same audio both ways
// (the WAV to big-endian LPCM, raw PCM to a WAV). Prints the wall seconds
// of each, `ratio` (ours / ffmpeg) and virtual seconds per wall second
// (goal: 100 or more each way), the cached audio heap's least free bytes,
// and the heap blocks taken while the audio ran, counted by the kernel's
// pool watch per task: none by the audio path (goal 0, nothing per block or
// per start); other tasks' takes listed apart.
//
// usage: audio_bench [--minutes M] [DIR]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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
#include "kernel/pool_watch.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/task_name.h"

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

// Every block taken from a pool while the audio runs, by the task it went
// to (the kernel kit's pool watch): the audio heaps and the system heaps
// count against the goal when an audio task, or the task driving the audio
// calls, takes them; other tasks' takes (the rest of the system going on
// with its own start) are listed beside them. The message and frame
// information pools hand out one fixed block per message by design: counted
// apart. Beside it, sampled every 10 ms, the least free bytes of the cached
// audio heap and of the fullest message pool.
struct Pools {
  static constexpr const char* kHeapNames[4] = {"audio cached", "audio uncached", "HEAP", "NON-HEAP"};
  struct Who {
    std::string name;
    bool audio = false;
    std::uint64_t heap[4] = {};
    std::uint64_t msg = 0;
  };
  std::vector<ID> heaps, msg_pools;
  std::map<ID, Who> by_task;
  SIZE cached_least = ~SIZE{0};
  SIZE pool_least = ~SIZE{0};
  sim::Time start = 0, last_other = 0;  // virtual time of the start, of the last other task's heap take
  bool armed = false;

  static Pools*& current() {
    static Pools* p = nullptr;
    return p;
  }
  static void watch(ID mpl, ID tsk, UINT, bool take) {
    Pools* p = current();
    if (p == nullptr || !p->armed || !take) return;
    Who& w = p->by_task[tsk];
    if (w.name.empty()) w.name = tsk == 0 ? "(no task)" : task_get_name(tsk);
    for (std::size_t i = 0; i < p->heaps.size(); ++i)
      if (p->heaps[i] == mpl) {
        ++w.heap[i];
        if (!w.audio) p->last_other = sim::now() - p->start;
        return;
      }
    if (std::find(p->msg_pools.begin(), p->msg_pools.end(), mpl) != p->msg_pools.end()) ++w.msg;
  }
  // From the start of the audio: the five audio tasks and the caller.
  void init() {
    start = sim::now();
    const audio_ctrl_t& c = *audio_get_ctrl();
    heaps = {c.cached_heap, c.uncached_heap, HEAP_MPLID, NONHEAP_MPLID};
    for (int k = AUDIO_KOBJ_POOL_ADEC; k <= AUDIO_KOBJ_INFOPOOL_ENC; ++k) msg_pools.push_back(audio_kobj_table[k]);
    msg_pools.push_back(audio_kobj_table[AUDIO_KOBJ_POOL_EXT]);
    ID self = 0;
    get_tid(&self);
    for (int slot = 0; slot < AUDIO_T_COUNT; ++slot) {
      const ID t = audio_module_ids(slot)->task;
      if (t > 0) by_task[t] = Who{task_get_name(t), true};
    }
    by_task[self] = Who{"bench (the audio's caller)", true};
    current() = this;
    kit_set_mpl_watch(watch);
    armed = true;
  }
  void end() {
    armed = false;
    kit_set_mpl_watch(nullptr);
    current() = nullptr;
  }
  static SIZE free_of(ID id) {
    T_RMPL r{};
    return id > 0 && ref_mpl(id, &r) == E_OK ? r.fmplsz : 0;
  }
  void sample() {
    cached_least = std::min(cached_least, free_of(heaps[0]));
    for (ID id : msg_pools) pool_least = std::min(pool_least, free_of(id));
  }
  std::uint64_t heap_takes(bool audio) const {
    std::uint64_t n = 0;
    for (const auto& [id, w] : by_task)
      if (w.audio == audio)
        for (std::uint64_t h : w.heap) n += h;
    return n;
  }
  // "name: HEAP 3, NON-HEAP 1; ..." of the tasks on one side that took any.
  std::string list(bool audio) const {
    std::string out;
    for (const auto& [id, w] : by_task) {
      if (w.audio != audio) continue;
      std::string one;
      for (int i = 0; i < 4; ++i)
        if (w.heap[i] != 0) one += std::string(one.empty() ? "" : ", ") + kHeapNames[i] + " " + std::to_string(w.heap[i]);
      if (!one.empty()) out += (out.empty() ? "" : "; ") + ("'" + w.name + "' (task " + std::to_string(id) + "): " + one);
    }
    return out.empty() ? "none" : out;
  }
  std::uint64_t msg_takes() const {
    std::uint64_t n = 0;
    for (const auto& [id, w] : by_task) n += w.msg;
    return n;
  }
};

struct Side {
  double wall = 0, virt = 0;
  std::uint64_t frames = 0, bytes = 0;
  std::uint64_t audio_allocs = 0, other_allocs = 0, msg_takes = 0;
  std::string audio_list, other_list;
  double last_other = 0;  // virtual seconds after the start
  SIZE cached_least = 0, pool_least = 0;
  bool ok = false;
  void take(const Pools& p) {
    audio_allocs = p.heap_takes(true);
    other_allocs = p.heap_takes(false);
    audio_list = p.list(true);
    other_list = p.list(false);
    msg_takes = p.msg_takes();
    last_other = static_cast<double>(p.last_other) / static_cast<double>(sim::kSec);
    cached_least = p.cached_least;
    pool_least = p.pool_least;
  }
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
        pools.init();  // the start's own takes count too
        ain_start();
        if (aenc_wait_started() != 0) return pools.end();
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
        pools.end();
        s.wall = sw.wall();
        s.virt = static_cast<double>(sim::now() - t0) / static_cast<double>(sim::kSec);
        s.take(pools);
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
        pools.init();
        adec_start();
        if (adec_wait_started() != 0) return pools.end();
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
        pools.end();
        s.wall = sw.wall();
        s.virt = static_cast<double>(sim::now() - t0) / static_cast<double>(sim::kSec);
        s.frames = put - 1;
        s.bytes = s.frames * kPcmBytes;
        s.take(pools);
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
  std::printf("%-9s %llu frames, %llu bytes; cached heap least free %u bytes; least free of a message pool %u bytes\n",
              name, static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.bytes),
              static_cast<unsigned>(s.cached_least), static_cast<unsigned>(s.pool_least));
  std::printf("%-9s heap allocations by the audio path while running: %llu (goal 0)%s%s\n", name,
              static_cast<unsigned long long>(s.audio_allocs), s.audio_allocs != 0 ? ": " : "",
              s.audio_allocs != 0 ? s.audio_list.c_str() : "");
  std::printf("%-9s heap allocations by other tasks meanwhile (not the audio path): %llu: %s", name,
              static_cast<unsigned long long>(s.other_allocs), s.other_list.c_str());
  if (s.other_allocs != 0) std::printf("; the last %.1f virtual s after the start", s.last_other);
  std::printf("\n%-9s message and frame information blocks taken (one per message, by design): %llu\n", name,
              static_cast<unsigned long long>(s.msg_takes));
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
