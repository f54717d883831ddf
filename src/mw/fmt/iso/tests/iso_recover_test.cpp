// Recovery's arithmetic after a power cut: the usable frames, the length
// test and the key-frame scan over the flushed tables of the index store.
#include <gtest/gtest.h>

#include <map>

#include "../iso_priv.h"

namespace {

using iso::KeyScan;
using iso::ScanTables;

struct UsableCase {
  std::uint32_t n, M;
  bool short_first;
  std::uint32_t U;
};

TEST(IsoRecoverScan, UsableFramesAreWholeAnchorGroups) {
  const UsableCase cases[] = {
      {1024, 3, false, 1023}, {1024, 3, true, 1024}, {1023, 3, true, 1021}, {1022, 3, true, 1021},
      {0, 3, true, 0},        {0, 3, false, 0},      {128, 1, false, 128},  {7, 0, false, 7},
  };
  for (const UsableCase& c : cases)
    EXPECT_EQ(iso::usable_frames(c.n, c.M, c.short_first), c.U) << c.n << " M " << c.M << " short " << c.short_first;
}

struct EnoughCase {
  std::uint32_t U, N, idr;
  bool enough;
};

TEST(IsoRecoverScan, AFileNeedsAWholeIdrPeriodAndTwoGops) {
  const EnoughCase cases[] = {
      {128, 15, 10, false}, {149, 15, 10, false}, {150, 15, 10, true}, {256, 15, 10, true},
      {29, 15, 0, false},   {30, 15, 0, true},    {29, 15, 1, false},  {0, 0, 0, true},
      // A period past 2^32 frames never passes.
      {0xffffffffu, 0xffff, 0x10002, false},
  };
  for (const EnoughCase& c : cases)
    EXPECT_EQ(iso::enough_frames(c.U, c.N, c.idr), c.enough) << c.U << " " << c.N << " x " << c.idr;
}

// Index words by store position; reads past `fail_from` fail.
class Store final : public iso::WordSource {
 public:
  std::map<std::uint32_t, std::uint32_t> words;
  std::uint32_t fail_from = 0xffffffffu;
  bool word(std::uint32_t pos, std::uint32_t* out) override {
    if (pos >= fail_from) return false;
    auto it = words.find(pos);
    *out = it == words.end() ? 0 : it->second;
    return true;
  }
};

constexpr std::uint32_t kVSize = 0x1000, kVOff = 0x3000, kSync = 0x5000, kASize = 0x6000, kAOff = 0x8000;

// Video frame i at 4096 + 1000 i, 600 bytes; audio frame a at its own
// spacing behind; `total` entries of each written (a later recording's
// leftovers past the flushed counts included).
struct Recording {
  Store st;
  ScanTables t{};
  void video(std::uint32_t total) {
    for (std::uint32_t i = 0; i < total; ++i) {
      st.words[kVOff + 4 * i] = 4096 + 1000 * i;
      st.words[kVSize + 4 * i] = __builtin_bswap32(600);
    }
  }
  void audio(std::uint32_t total, double per_video) {
    for (std::uint32_t a = 0; a < total; ++a) {
      st.words[kAOff + 4 * a] = 4096 + static_cast<std::uint32_t>(1000 * a / per_video) + 700;
      st.words[kASize + 4 * a] = __builtin_bswap32(200);
    }
  }
  void keys(std::initializer_list<std::uint32_t> k) {
    std::uint32_t i = 0;
    for (std::uint32_t v : k) st.words[kSync + 4 * i++] = __builtin_bswap32(v);
    t.kcfno = i;
  }
  void tables(std::uint32_t n, std::uint32_t M, std::uint32_t size) {
    t.sync_base = kSync;
    t.M = M;
    t.U = iso::usable_frames(n, M, false);
    t.file_size = size;
    t.vdelta = 3003;
    t.tracks = 1;
    t.track[0] = {kVSize, kVOff, n, 3003};
  }
  void with_audio(std::uint32_t na) {
    t.track[t.tracks++] = {kASize, kAOff, na, 1920};
  }
  KeyScan scan(int want = 0) {
    KeyScan k;
    EXPECT_EQ(iso::recover_scan(t, st, &k), want);
    return k;
  }
};

// The pictures behind the last key frame lean on it: every whole anchor
// group up to the last flushed entry stays, not only the key frame's own.
TEST(IsoRecoverScan, AFileCoveringEveryFlushedEntryKeepsEveryWholeAnchorGroup) {
  Recording r;
  r.video(512);
  r.keys({1, 31, 61, 91});
  r.tables(512, 3, 4096 + 1000 * 512);
  KeyScan k = r.scan();
  EXPECT_EQ(k.accepted, 4u);
  EXPECT_EQ(k.K, 91u);
  EXPECT_EQ(k.kept, 510u);  // U: 170 groups of 3
  EXPECT_EQ(k.end, 4096 + 1000 * 509 + 600);
}

TEST(IsoRecoverScan, TheScanEndsAtTheFirstKeyFrameThatFailsATest) {
  struct Case {
    const char* what;
    std::uint32_t size;  // of the file
    std::uint32_t bad_offset_frame;  // a frame whose offset goes back (0: none)
    std::uint32_t accepted, K, kept;
  };
  // Key frames at 1, 31, 61, 91; groups of 3 behind them.
  const Case cases[] = {
      // The entry behind key frame 61's group (frame 63) reaches past the
      // end; the groups behind key frame 31 up to frame 62 stay.
      {"file ends inside frame 63", 4096 + 1000 * 63 + 599, 0, 2, 31, 63},
      {"file ends with frame 63", 4096 + 1000 * 63 + 600, 0, 3, 61, 63},
      {"file ends with frame 100", 4096 + 1000 * 100 + 600, 0, 4, 91, 99},
      {"offset of frame 63 below frame 62's", 4096 + 1000 * 512, 63, 2, 31, 63},
      {"file ends before the first group", 4096 + 1000 * 3, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording r;
    r.video(512);
    if (c.bad_offset_frame) r.st.words[kVOff + 4 * c.bad_offset_frame] = 100;
    r.keys({1, 31, 61, 91});
    r.tables(512, 3, c.size);
    KeyScan k = r.scan();
    EXPECT_EQ(k.accepted, c.accepted);
    EXPECT_EQ(k.K, c.K);
    EXPECT_EQ(k.kept, c.kept);
    if (c.accepted == 0) {
      EXPECT_EQ(k.end, 0u);
    }
  }
}

// The entry that shows a group whole is the first behind it: one the muxer
// never flushed holds whatever the store held before (here an earlier
// recording's plausible words), so it never counts.
TEST(IsoRecoverScan, EntriesAtTheKeptCountMustHaveBeenFlushed) {
  Recording r;
  r.video(1024);  // stale words past the 256 flushed ones
  r.keys({1, 151, 254});
  r.tables(256, 1, 4096 + 1000 * 1024);
  r.t.U = 256;
  KeyScan k = r.scan();
  EXPECT_EQ(k.accepted, 3u);  // key frame 254 keeps 254 frames: entry 254 is flushed
  EXPECT_EQ(k.kept, 256u);     // and the groups behind it up to the last flushed entry
  EXPECT_EQ(k.end, 4096 + 1000 * 255 + 600);
  r.keys({1, 151, 256});
  k = r.scan();
  EXPECT_EQ(k.accepted, 2u);  // key frame 256 would test entry 256, never flushed
  EXPECT_EQ(k.K, 151u);
  EXPECT_EQ(k.kept, 256u);
}

TEST(IsoRecoverScan, AudioFollowsTheVideoCountAndBoundsTheMediaEnd) {
  const double per_video = 3003.0 / 1920;
  Recording r;
  r.video(512);
  r.audio(1024, per_video);
  r.keys({1, 31, 61});
  r.tables(512, 3, 4096 + 1000 * 512);
  r.with_audio(128);  // audio flushed up to 128 frames: 128 / 1.564 = 81 video frames
  KeyScan k = r.scan();
  // Group of key 61 keeps 63 video frames: audio index 98 < 128; fine.
  EXPECT_EQ(k.accepted, 3u);
  // The groups behind it as far as the audio reaches: 81 frames take 126
  // audio frames, 84 would take 131.
  EXPECT_EQ(k.kept, 81u);
  const auto a = static_cast<std::uint32_t>(81 * 1.0 * 3003 / 1920);
  EXPECT_EQ(a, 126u);
  EXPECT_EQ(k.end, std::max<std::uint32_t>(4096 + 1000 * 80 + 600,
                                           4096 + static_cast<std::uint32_t>(1000 * (a - 1) / per_video) + 700 + 200));
  r.t.track[1].flushed = 90;  // audio index 48 for key 31 passes, 98 for key 61 is not flushed
  k = r.scan();
  EXPECT_EQ(k.accepted, 2u);
  EXPECT_EQ(k.K, 31u);
  EXPECT_EQ(k.kept, 57u);  // 89 audio frames; 60 would take 93
}

TEST(IsoRecoverScan, AFailedIndexReadFailsTheScan) {
  Recording r;
  r.video(512);
  r.keys({1, 31});
  r.tables(512, 3, 4096 + 1000 * 512);
  r.st.fail_from = kSync + 4;  // the second sync entry
  r.scan(-1);
}

}  // namespace

namespace {

struct RoomCase {
  std::uint32_t cs, header, moov, insert;
};

// The room in front of the mdat size field takes the header and a free
// box of at least 9 bytes; whole clusters are inserted when it does not.
TEST(IsoRecoverScan, RoomForTheHeaderInsertsWholeClustersOnlyWhenShort) {
  const RoomCase cases[] = {
      {4096, 32, 4096 - 32 - 4 - 9, 0},     // exactly the header and the smallest free box
      {4096, 32, 4096 - 32 - 4 - 8, 4096},  // one byte less: a whole cluster
      {4096, 24, 4096 - 24 - 4 - 9, 0},     // mov's shorter ftyp
      {4096, 32, 4096 - 32 - 4 - 9 + 4096, 4096},
      {4096, 32, 4096 - 32 - 4 - 9 + 4097, 8192},
      {512, 32, 20000, 19968},
      {32768, 32, 10000, 0},
  };
  for (const RoomCase& c : cases)
    EXPECT_EQ(iso::header_insert_bytes(c.cs, c.header, c.moov), c.insert) << c.cs << " " << c.header << " " << c.moov;
}

}  // namespace
