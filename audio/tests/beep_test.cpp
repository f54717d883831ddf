// Beeps on the booted board: ROM PCM files (sox tones) through AOUT's beep
// ring and the I2S transmitter to the speaker's WAV; a python3 reader finds
// each source sample four times on both channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/beep.h"
#include "audio/dec.h"
#include "fw_harness.h"
#include "reader.h"
#include "rom_files.h"
#include "sys/romfs.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using tsup::run;

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The optone file as audio_rom.py makes it: a sox tone, 16-bit mono 12 kHz.
std::string make_optone() {
  const std::string raw = tsup::temp_path("optone_12k.pcm");
  int st = 0;
  std::string said =
      run("sox -n -r 12000 -c 1 -b 16 -e signed -t raw -L " + raw + " synth 0.1 sine 1500 vol 0.5", &st);
  EXPECT_EQ(st, 0) << said;
  return raw;
}

const char* kReader = R"PY(
import math, sys, wave
wav, src = sys.argv[1], sys.argv[2]
# The DAC's gain in dB (0 unless given): each sample scaled and rounded
# half away from zero.
gain = 10.0 ** (float(sys.argv[3]) / 20.0) if len(sys.argv) > 3 else 1.0
def at_gain(s):
    if gain == 1.0:
        return s
    x = s * gain
    return int(math.copysign(math.floor(abs(x) + 0.5), x))
w = wave.open(wav)
assert w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getframerate() == 48000, 'format'
data = w.readframes(w.getnframes())
out = [int.from_bytes(data[2*i:2*i+2], 'little', signed=True) for i in range(len(data)//2)]
raw = open(src, 'rb').read()
beep = [int.from_bytes(raw[2*i:2*i+2], 'little', signed=True) for i in range(len(raw)//2)]
want = []
for s in beep:
    want += [at_gain(s), at_gain(s)] * 4
first = next(i for i, v in enumerate(want) if v != 0)
at = next((i for i, v in enumerate(out) if v != 0), None)
assert at is not None, 'speaker silent'
start = at - first
assert start >= 0 and start % 2 == 0, 'start %d' % start
assert all(v == 0 for v in out[:start]), 'noise before the beep'
got = out[start:start + len(want)]
assert got == want, 'differs at %d' % next(i for i, (a, b) in enumerate(zip(got, want)) if a != b)
assert all(v == 0 for v in out[start + len(want):]), 'noise after the beep'
print('beep', len(beep), 'samples at', start // 2)
)PY";

struct Beeped {
  int result = -99;
  int second = -99;
  UB aout_before = 0xff, aout_after = 0xff;
  bool done_flag = false;
  bool finished = false;
  std::string console;
};

// Boots with the ROM files given, then runs `body`.
Beeped with_rom(const std::map<std::string, std::vector<std::uint8_t>>& rom, const std::string& wav,
                const std::function<void(Beeped&)>& body) {
  Beeped b;
  rom_files::files() = rom;
  fwh::Options o;
  o.speaker = wav;
  fwh::Run r = fwh::boot(
      [&] {
        sys_set_romfs_backend(rom_files::fsize, rom_files::fread_rom);
        audio_beep_init();
        rom_files::wait_start_beep();
        rom_files::speaker_full_volume();
        body(b);
        dly_tsk(200);
        b.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  b.console = r.console;
  return b;
}

TEST(AudioBeep, BlockingOptoneSoundsOnTheSpeakerAndReturns) {
  tsup::require_tool("sox");
  tsup::require_tool(tsup::python3());
  const std::string raw = make_optone();
  const std::string wav = tsup::temp_path("beep_optone.wav");
  std::remove(wav.c_str());
  Beeped b = with_rom({{"optone_12k.pcm", read_all(raw)}}, wav, [](Beeped& b) {
    b.aout_before = audio_module_state(AUDIO_T_AOUT)->state;
    b.result = audio_beep_play_blocking(2);
    b.aout_after = audio_module_state(AUDIO_T_AOUT)->state;
    b.second = audio_beep_wait_finish();
  });
  ASSERT_TRUE(b.finished);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.second, 0);
  EXPECT_EQ(b.aout_after, b.aout_before) << "back where the beep began";
  int st = 0;
  std::string said = reader::run("beep_reader.py", kReader, wav + " " + raw, &st);
  EXPECT_EQ(st, 0) << said;
  EXPECT_NE(said.find("beep 1200 samples"), std::string::npos) << said;
}

// At volumes below full the DAC's gain (0.5 dB a step below 0x7f) is seen
// on every sample: each source sample, scaled and rounded, four times on
// both channels.
TEST(AudioBeep, OptoneOnTheSpeakerCarriesTheVolumeGain) {
  tsup::require_tool("sox");
  tsup::require_tool(tsup::python3());
  const std::string raw = make_optone();
  struct Level {
    UW volume;
    const char* db;
  } levels[] = {{0x7e, "-0.5"}, {0x73, "-6"}, {0x40, "-31.5"}};
  for (const Level& l : levels) {
    SCOPED_TRACE(l.db);
    const std::string wav = tsup::temp_path("beep_volume.wav");
    std::remove(wav.c_str());
    Beeped b = with_rom({{"optone_12k.pcm", read_all(raw)}}, wav, [&](Beeped& b) {
      aud_adda_set_volume(l.volume);
      b.result = audio_beep_play_blocking(2);
    });
    ASSERT_TRUE(b.finished);
    EXPECT_EQ(b.result, 0);
    int st = 0;
    std::string said = reader::run("beep_reader.py", kReader, wav + " " + raw + " " + l.db, &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_NE(said.find("beep 1200 samples"), std::string::npos) << said;
  }
}

// A beep whose file the ROM lacks, and one AOUT's state refuses, end at
// once with beep-done: a blocking caller returns.
TEST(AudioBeep, MissingFileOrRefusingStateEndsAtOnce) {
  Beeped b = with_rom({}, "", [](Beeped& b) {
    b.result = audio_beep_play_blocking(3);
    // AOUT in its stopping state refuses the beep.
    audio_module_state(AUDIO_T_AOUT)->state = 3;
    audio_beep_play(2);
    dly_tsk(20);
    FLGPTN f = 0;
    b.done_flag = pol_flg(audio_get_ctrl()->event_flag, AUDIO_EV_BEEP_DONE, TWF_ORW, &f) == E_OK;
    audio_module_state(AUDIO_T_AOUT)->state = 0;
  });
  ASSERT_TRUE(b.finished);
  EXPECT_EQ(b.result, 0);
  EXPECT_TRUE(b.done_flag);
}

// A beep with its file in the ROM that AOUT's state refuses (stopping,
// draining, pausing), or that finds no beep descriptor buffer, ends at
// once with beep-done, plays nothing and leaves AOUT's state as it was.
TEST(AudioBeep, RefusedOrWithoutDescriptorBufferEndsAtOnce) {
  tsup::require_tool("sox");
  const std::string raw = make_optone();
  struct Case {
    UB state;
    bool no_desc;
  } cases[] = {{3, false}, {4, false}, {11, false}, {0, true}, {1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.state) + (k.no_desc ? " without descriptor buffer" : " refused"));
    bool done = false;
    UB after = 0xff, active = 0xff;
    Beeped b = with_rom({{"optone_12k.pcm", read_all(raw)}}, "", [&](Beeped&) {
      audio_ctrl_t& c = *audio_get_ctrl();
      void* kept = c.dma_desc_out_b;
      if (k.no_desc) c.dma_desc_out_b = nullptr;
      const UB was = audio_module_state(AUDIO_T_AOUT)->state;
      audio_module_state(AUDIO_T_AOUT)->state = k.state;
      clr_flg(c.event_flag, ~static_cast<FLGPTN>(AUDIO_EV_BEEP_DONE));
      audio_beep_play(2);
      dly_tsk(20);
      FLGPTN f = 0;
      done = pol_flg(c.event_flag, AUDIO_EV_BEEP_DONE, TWF_ORW, &f) == E_OK;
      after = audio_module_state(AUDIO_T_AOUT)->state;
      active = aout_get_beep_active();
      audio_module_state(AUDIO_T_AOUT)->state = was;
      c.dma_desc_out_b = kept;
    });
    ASSERT_TRUE(b.finished);
    EXPECT_TRUE(done) << "beep-done";
    EXPECT_EQ(after, k.state);
    EXPECT_EQ(active, 0);
  }
}

// The boot-up beep: the 12 kHz file up-sampled by 4 into DMA buffers and
// sent as one chain: on the speaker each sample four times on both
// channels; its blocks come back to their pools and beep-done is set when
// the chain has ended. A heap too full for the sound spills into a second
// block from pool 1; a second load while one sounds is refused.
TEST(AudioBeep, BootUpBeepSoundsFromItsOwnBuffers) {
  tsup::require_tool("sox");
  tsup::require_tool(tsup::python3());
  const std::string raw = make_optone();
  for (bool squeezed : {false, true}) {
    SCOPED_TRACE(squeezed ? "heap nearly full" : "room in the heap");
    const std::string wav = tsup::temp_path(squeezed ? "bootbeep_split.wav" : "bootbeep.wav");
    std::remove(wav.c_str());
    int busy = -99;
    UB held_a = 0, held_b = 0, after_a = 1, after_b = 1;
    bool done = false;
    SIZE free_before = 0, free_after = 1;
    Beeped b = with_rom({{"optone_12k.pcm", read_all(raw)}}, wav, [&](Beeped& b) {
      audio_ctrl_t& c = *audio_get_ctrl();
      VP hog = nullptr;
      if (squeezed) {
        // Leave the heap 8000 bytes of room: the 19200-byte sound needs pool 1 too.
        T_RMPL ref{};
        ASSERT_EQ(ref_mpl(c.cached_heap, &ref), E_OK);
        ASSERT_EQ(pget_mpl(c.cached_heap, ref.fblksz - 8000, &hog), E_OK);
      }
      T_RMPL r0{};
      ref_mpl(c.cached_heap, &r0);
      free_before = r0.fmplsz;
      b.result = audio_bootup_beep_load(2);
      held_a = c.beep_src_a_held;
      held_b = c.beep_src_b_held;
      busy = audio_bootup_beep_load(2);
      FLGPTN f = 0;
      done = twai_flg(c.event_flag, AUDIO_EV_BEEP_DONE, TWF_ORW, &f, 2000) == E_OK;
      dly_tsk(20);
      after_a = c.beep_src_a_held;
      after_b = c.beep_src_b_held;
      T_RMPL r1{};
      ref_mpl(c.cached_heap, &r1);
      free_after = r1.fmplsz;
      if (hog != nullptr) rel_mpl(c.cached_heap, hog);
    });
    ASSERT_TRUE(b.finished);
    EXPECT_EQ(b.result, 0) << b.console.substr(b.console.size() > 2000 ? b.console.size() - 2000 : 0);
    EXPECT_EQ(busy, -1);
    EXPECT_EQ(held_a, 1);
    EXPECT_EQ(held_b, squeezed ? 1 : 0);
    EXPECT_TRUE(done);
    EXPECT_EQ(after_a, 0);
    EXPECT_EQ(after_b, 0);
    EXPECT_EQ(free_after, free_before) << "the heap block is back";
    int st = 0;
    std::string said = reader::run("bootbeep_reader.py", kReader, wav + " " + raw, &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_NE(said.find("beep 1200 samples"), std::string::npos) << said;
  }
}

// Without the file, or with the heap taken, nothing is sent.
TEST(AudioBeep, BootUpBeepRefusals) {
  tsup::require_tool("sox");
  const std::string raw = make_optone();
  int missing = -99, no_heap = -99;
  Beeped b = with_rom({{"optone_12k.pcm", read_all(raw)}}, "", [&](Beeped&) {
    audio_ctrl_t& c = *audio_get_ctrl();
    missing = audio_bootup_beep_load(3);  // shutter: not in this ROM
    const ID heap = c.cached_heap;
    c.cached_heap = 0;
    no_heap = audio_bootup_beep_load(2);
    c.cached_heap = heap;
    EXPECT_EQ(c.beep_src_a_held, 0) << "nothing kept";
  });
  ASSERT_TRUE(b.finished);
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(no_heap, -1);
  EXPECT_NE(b.console.find("Boot up Beep: ROM FS Read Fail"), std::string::npos);
  EXPECT_NE(b.console.find("There is error in audio cache heap !"), std::string::npos);
}

// The ROM's audio files as audio_rom.py made them for the build: 24 beeps, 16-bit mono
// at their set's rate; each silent AAC frame under an ADTS header (written
// here from the AAC syntax) decodes to zeros; each AC-3 frame, its words
// swapped back, is an A/52 frame of its channels and rate.
const char* kRomCheck = R"PY(
import os, subprocess, sys
d = sys.argv[1]
sets = {'12k': 12000, '11k': 11025, '8k': 8000}
names = ['poweron', 'poweroff', 'optone', 'shutter', 'error', 'short_shutter', 'start_rec', 'stop_rec']
for n in names:
    for tag in sets:
        size = os.path.getsize(os.path.join(d, '%s_%s.pcm' % (n, tag)))
        assert size > 0 and size % 2 == 0, (n, tag, size)
rates = {'48k': (48000, 3), '44k': (44100, 4), '32k': (32000, 5)}
sizes = {('1', '48k'): 171, ('1', '44k'): 185, ('1', '32k'): 256, ('2', '48k'): 342, ('2', '44k'): 372, ('2', '32k'): 512}
for (ch, tag), size in sizes.items():
    raw = open(os.path.join(d, '%s_%s.aac' % (ch, tag)), 'rb').read()
    assert len(raw) == size, (ch, tag, len(raw))
    rate, sfi = rates[tag]
    c, n = int(ch), len(raw) + 7
    hdr = bytes([0xFF, 0xF1, (1 << 6) | (sfi << 2) | (c >> 2), ((c & 3) << 6) | (n >> 11), (n >> 3) & 0xFF,
                 ((n & 7) << 5) | 0x1F, 0xFC])
    p = subprocess.run(['ffmpeg', '-v', 'error', '-xerror', '-f', 'aac', '-i', '-', '-f', 's16le', '-'],
                       input=hdr + raw, capture_output=True)
    assert p.returncode == 0 and p.stderr == b'', (ch, tag, p.stderr)
    assert len(p.stdout) == 1024 * c * 2 and not any(p.stdout), (ch, tag, len(p.stdout))
for tag, (rate, _) in rates.items():
    for ch in ('2', '6'):
        raw = open(os.path.join(d, '%s_%s.ac3' % (ch, tag)), 'rb').read()
        back = bytearray(len(raw))
        back[0::2], back[1::2] = raw[1::2], raw[0::2]
        p = subprocess.run(['ffprobe', '-v', 'error', '-f', 'ac3', '-show_entries', 'stream=channels,sample_rate',
                            '-of', 'csv=p=0', '-'], input=bytes(back), capture_output=True)
        assert p.stdout.decode().split() == ['%d,%s' % (rate, ch)], (ch, tag, p.stdout, p.stderr)
print('rom ok')
)PY";

TEST(AudioRom, BeepsAndSilentFramesAsTheStoreReadsThem) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  int st = 0;
  std::string said = reader::run("rom_check.py", kRomCheck, AUDIO_ROM_DIR, &st);
  EXPECT_EQ(st, 0) << said;
  EXPECT_NE(said.find("rom ok"), std::string::npos) << said;
}

}  // namespace
