// The ISO demuxer's module and its box parse: media information of
// ffmpeg-made MP4 and MOV files against ffprobe, and damaged headers
// refused with a message.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "isodemux_clips.h"
#include "isodemux_fixture.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "stream_fixture.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

// Device parameters travel as the integer type VP_INT, so a pointer has to be cast to fit. The
// object pointed to must outlive the call that receives it.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

std::string make_clip(const std::string& ext) { return isoclip::hd(ext); }

// ffprobe's key=value answers per stream kind ("video.width", ...).
std::map<std::string, std::string> probe(const std::string& path) {
  tsup::require_tool("ffprobe");
  int st = 0;
  std::string out = tsup::run(
      "ffprobe -v error -show_entries "
      "stream=codec_type,width,height,r_frame_rate,nb_frames,duration_ts,time_base,sample_rate,channels -of "
      "default=nw=1 " + path,
      &st);
  // A failed ffprobe run marks the test as failed but does not stop it. The map then lacks keys,
  // and num() reports each one that is asked for.
  EXPECT_EQ(st, 0) << out;
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  std::string line, kind;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    // ffprobe prints codec_type ahead of the other requested fields of a stream, so kind is
    // already set when they arrive. After "codec_type=video", the line "width=1280" is stored as
    // kv["video.width"] = "1280". Two streams of the same kind would share keys, and the later one
    // would win.
    if (k == "codec_type") kind = v;
    else kv[kind + "." + k] = v;
  }
  return kv;
}

// A missing key is a non-fatal failure and gives 0, so the caller's comparison still runs. stoull
// stops at the first non-digit and throws if there is no leading number; a fraction such as
// "30000/1001" would come back as 30000, so the frame rate is compared as a string instead.
std::uint64_t num(const std::map<std::string, std::string>& kv, const std::string& k) {
  auto it = kv.find(k);
  EXPECT_NE(it, kv.end()) << k;
  return it == kv.end() ? 0 : std::stoull(it->second);
}

class IsoDemux : public isotest::DemuxTest {
 protected:
  // The media information of bytes stored as name.
  static fmt_movie_t info(const std::u16string& name, const std::vector<std::uint8_t>& bytes, int fio) {
    // The bytes must be in the fake file table under this name before the query below, which is
    // given only the name. Calling again with the same name replaces the earlier content.
    fake::s().files[name] = bytes;
    fmt_movie_t m{};
    m.type = FMT_KIND_MOVIE;
    // Copies the terminating zero as well, at two bytes per UTF-16 unit: "D:\F.MP4" has 8 units,
    // so 18 bytes are copied.
    std::memcpy(m.name, name.c_str(), (name.size() + 1) * 2);
    // The call returns 0 even for a file the demuxer refuses. Callers have to look at m.valid to
    // learn whether the parse succeeded.
    EXPECT_EQ(fmt_get_media_info(&fmt_isodemux, &m, fio, fio), 0);
    return m;
  }
};

TEST_F(IsoDemux, ModuleInitParametersAndProbes) {
  run([] {
    ASSERT_EQ(fmt_isodemux.init(), 0);
    EXPECT_EQ(fmt_isodemux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA isodemux fmt was inited before"));
    const std::uint8_t entry[20] = {};
    // The five entries are identical and each still takes a place, so duplicates are not merged.
    // The sixth call below is refused because the table is full.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, w(entry)), 0) << i;
    EXPECT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, w(entry)), -1);
    EXPECT_TRUE(fake::logged("fmt_isodemux_set(): MW_FMT_SET_ISO_UDTA_INFO_PARAM failed!!!"));
    EXPECT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_THUMB_MODE, 3), 0);
    EXPECT_EQ(fmt_isodemux.set(nullptr, 0xb3008099u, 0), -1);
    EXPECT_EQ(fmt_isodemux.get(nullptr, ISODEMUX_SET_USER_BOX, 0), -1);
    EXPECT_EQ(fmt_isodemux.func(MW_FMT_PROBE_EXTENSION, w(u"D:\\DCIM\\A.mov")), 0);
    // The extension is compared without regard to case, and a name with no dot at all is refused
    // like an unknown extension.
    EXPECT_EQ(fmt_isodemux.func(MW_FMT_PROBE_EXTENSION, w(u"D:\\A.Mp4")), 0);
    EXPECT_EQ(fmt_isodemux.func(MW_FMT_PROBE_EXTENSION, w(u"D:\\A.3GP")), -1);
    EXPECT_EQ(fmt_isodemux.func(MW_FMT_PROBE_EXTENSION, w(u"D:\\NODOT")), -1);
    EXPECT_EQ(fmt_isodemux.func(MW_FMT_GET_KIND, 0), 2);
    EXPECT_EQ(fmt_isodemux.func(0xb3000119u, 0), -1);
    EXPECT_TRUE(fake::logged("ISODEMUX fmt_isodemux_func() no such command 0xb3000119"));
  });
}

// ffmpeg's MP4 and MOV (mdat before moov; a QuickTime data handler in
// minf) read as ffprobe reads them.
TEST_F(IsoDemux, MediaInformationOfFfmpegFilesEqualsFfprobe) {
  for (const std::string ext : {"mp4", "mov"}) {
    const std::string path = make_clip(ext);
    const auto kv = probe(path);
    const std::vector<std::uint8_t> bytes = tsup::read_file(path);
    fresh();
    run([&] {
      const int fio = register_all()[st::FIO];
      // A fatal assertion inside init() only leaves init() itself. The wrapper makes it end this
      // lambda too, so no file is queried on a module that was not set up.
      ASSERT_NO_FATAL_FAILURE(init());
      const fmt_movie_t m = info(ext == "mp4" ? u"D:\\F.MP4" : u"D:\\F.MOV", bytes, fio);
      ASSERT_EQ(m.valid, 1u) << ext << log();
      EXPECT_EQ(m.parsed, 1u);
      EXPECT_EQ(m.width, num(kv, "video.width"));
      EXPECT_EQ(m.height, num(kv, "video.height"));
      EXPECT_EQ(m.disp_width, num(kv, "video.width"));
      EXPECT_EQ(m.vcfno, num(kv, "video.nb_frames"));
      EXPECT_EQ(m.timescale, 30000u);
      // Duration in milliseconds. The product is formed before the integer division, so the
      // fraction is dropped only once: 30030 ticks at 30000 per second give 1001.
      EXPECT_EQ(m.limit, num(kv, "video.duration_ts") * 1000 / 30000);
      EXPECT_EQ(kv.at("video.r_frame_rate"), "30000/1001");
      // Compares rate / scale with 30000 / 1001 by cross-multiplying in 64 bits, which avoids
      // rounding. With the rate of 180000 checked next, scale has to be 6006.
      EXPECT_EQ(std::uint64_t{m.rate} * 1001, std::uint64_t{m.scale} * 30000);
      EXPECT_EQ(m.rate, 180000u);
      // The four bytes are the ASCII codes of "avc1", first letter in the top byte.
      EXPECT_EQ(m.vcodec, 0x61766331u);
      EXPECT_EQ(m.ar_x, 16);
      EXPECT_EQ(m.ar_y, 9);
      EXPECT_EQ(m.mode, 1);
      EXPECT_EQ(m.M, 1);
      EXPECT_EQ(m.N, 15);
      EXPECT_EQ(m.idr_interval, 1u);
      EXPECT_EQ(m.audio_fmt, 0xffu);
      EXPECT_EQ(m.sample_rate, num(kv, "audio.sample_rate"));
      EXPECT_EQ(m.channels, num(kv, "audio.channels"));
      EXPECT_EQ(m.acfno, num(kv, "audio.nb_frames"));
      EXPECT_EQ(m.frmsz_a, 1024);
      EXPECT_EQ(m.fsize, bytes.size());
      EXPECT_EQ(m.misc_count, 0);
      EXPECT_EQ(m.date_len, 12u);
      // Frame durations in 90 kHz ticks: 6006 * 90000 / 180000 = 3003 for a video frame, and 1024
      // * 90000 / 48000 = 1920 for an audio frame on the next line.
      EXPECT_DOUBLE_EQ(m.vdelta, 6006 * 90000.0 / 180000);
      EXPECT_DOUBLE_EQ(m.adelta, 1024 * 90000.0 / 48000);
    });
  }
}

// Without a matching user-data information entry a foreign file does not
// count.
TEST_F(IsoDemux, ForeignFileWithoutMatchingEntryIsNotValid) {
  const std::vector<std::uint8_t> bytes = tsup::read_file(make_clip("mp4"));
  run([&] {
    const int fio = register_all()[st::FIO];
    // Calls the module's own init rather than the fixture's init(), so the entry set below is the
    // only one this test adds. The same clip is valid in the tests that go through init().
    ASSERT_EQ(fmt_isodemux.init(), 0);
    const std::uint16_t other[10] = {0xffff, 0xffff, 1000, 0, 30000, 0, 1, 15, 0, 1};
    ASSERT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, w(other)), 0);
    const fmt_movie_t m = info(u"D:\\F.MP4", bytes, fio);
    EXPECT_EQ(m.valid, 0u);
    EXPECT_TRUE(fake::logged("ISO demuxer: D:\\F.MP4 is not valid"));
  });
}

// A box starts with a 32-bit size followed by its tag, hence the step back of 4 from the match.
// The scan goes byte by byte and does not follow box sizes, so equal bytes inside media data would
// match too; passing moov as from skips what lies before it. A missing tag fails the test and
// returns 0.
std::size_t find(const std::vector<std::uint8_t>& b, const char* tag, std::size_t from = 0) {
  for (std::size_t i = from; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], tag, 4) == 0) return i - 4;  // the box start
  ADD_FAILURE() << tag;
  return 0;
}
// Writes in big-endian order, as ISO boxes store integers: 0x1000 becomes 00 00 10 00. It
// overwrites four existing bytes and never lengthens the buffer.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// One way to break a good file. apply edits a private copy of the clip, so offsets found in the
// undamaged bytes, such as moov, hold for it and the cases cannot affect one another.
struct Damage {
  const char* what;
  std::function<void(std::vector<std::uint8_t>&)> apply;
  const char* said;  // what the parse prints
};

// Each damaged header gives a clear message and an invalid file.
TEST_F(IsoDemux, DamagedBoxesAreRefusedWithAMessage) {
  const std::vector<std::uint8_t> clean = tsup::read_file(make_clip("mp4"));
  const std::size_t moov = find(clean, "moov");
  // Offsets count from the box start: 8 bytes of size and tag, then 4 of version and flags. The
  // stco and stss counts are therefore at +12, while stsz has a common sample size there and its
  // count at +16. The first chunk number of stsc is at +16 after its entry count, and the mdhd
  // time scale is at +20 after two 32-bit times. A box size of 1 announces a 64-bit size, and 7 is
  // smaller than the box header itself.
  const Damage cases[] = {
      {"moov past the file end", [&](auto& b) { put32(b, moov, static_cast<std::uint32_t>(b.size())); },
       "does not fit in the file"},
      {"64-bit size", [&](auto& b) { put32(b, find(b, "free"), 1); }, "does not fit in the file"},
      {"size 7", [&](auto& b) { put32(b, find(b, "free"), 7); }, "does not fit in the file"},
      {"truncated moov", [&](auto& b) { b.resize(moov + 600); }, "does not fit in the file"},
      {"stco count past its box", [&](auto& b) { put32(b, find(b, "stco", moov) + 12, 0x10000000u); },
       "cannot hold 268435456 entries"},
      {"stsz count past its box", [&](auto& b) { put32(b, find(b, "stsz", moov) + 16, 0x40000001u); },
       "cannot hold 1073741825 entries"},
      {"stss count past its box", [&](auto& b) { put32(b, find(b, "stss", moov) + 12, 0xffffffffu); },
       "cannot hold 4294967295 entries"},
      {"child box past stbl", [&](auto& b) { put32(b, find(b, "stts", moov), 0x1000); }, "does not fit in"},
      {"stco with a chunk less than stsz needs",
       [&](auto& b) {
         const std::size_t stco = find(b, "stco", moov);
         // Rebuilds the big-endian chunk count so it can be lowered by one. The box keeps its size
         // and still has room for its entries, so the bounds check passes and the mismatch shows
         // up only when chunks are weighed against the samples in stsz.
         const std::uint32_t n = static_cast<std::uint32_t>(b[stco + 12] << 24 | b[stco + 13] << 16 |
                                                            b[stco + 14] << 8 | b[stco + 15]);
         put32(b, stco + 12, n - 1);
       },
       "ISODEMUX: video chunks hold"},
      {"stsc naming chunk 0", [&](auto& b) { put32(b, find(b, "stsc", moov) + 16, 0); }, "disagrees with the"},
      {"mvhd version 1", [&](auto& b) { b[find(b, "mvhd") + 8] = 1; }, "ISODEMUX: mvhd version 1 not read"},
      {"mdhd version 1", [&](auto& b) { b[find(b, "mdhd") + 8] = 1; }, "ISODEMUX: mdhd version 1 not read"},
      {"hvc1 entry", [&](auto& b) { std::memcpy(&b[find(b, "avc1", moov) + 4], "hvc1", 4); }, "is not avc1"},
      {"SPS of 65 bytes",
       [&](auto& b) {
         // Five configuration bytes and the SPS count follow the 8-byte avcC header, which puts
         // the 16-bit length of the first SPS at +14. The two writes below make it 65.
         const std::size_t c = find(b, "avcC");
         b[c + 14] = 0;
         b[c + 15] = 65;
       },
       "SPS of 65 bytes refused"},
      {"video time scale 0", [&](auto& b) { put32(b, find(b, "mdhd") + 20, 0); }, "Detected M == 0, invalid."},
  };
  for (const Damage& d : cases) {
    std::vector<std::uint8_t> bytes = clean;
    d.apply(bytes);
    fresh();
    run([&] {
      const int fio = register_all()[st::FIO];
      ASSERT_NO_FATAL_FAILURE(init());
      const fmt_movie_t m = info(u"D:\\F.MP4", bytes, fio);
      EXPECT_EQ(m.valid, 0u) << d.what;
      EXPECT_TRUE(fake::logged("ISO demuxer: D:\\F.MP4 is not valid")) << d.what;
      EXPECT_TRUE(fake::logged(d.said)) << d.what << ": " << d.said;
    });
  }
}

// An audio table whose frame size is 0 drops the audio, not the file.
TEST_F(IsoDemux, AudioFrameSizeZeroLeavesAFileWithoutAudio) {
  std::vector<std::uint8_t> bytes = tsup::read_file(make_clip("mp4"));
  const std::size_t moov = find(bytes, "moov");
  // The video track comes first, so the second stts is the audio one. Adding 8 moves the search
  // past the tag of the first stts; starting at that box itself would find it again.
  const std::size_t audio_stts = find(bytes, "stts", find(bytes, "stts", moov) + 8);
  // The first stts entry begins at +16 with its sample count, and its duration per sample follows
  // at +20. That duration is what becomes frmsz_a, 1024 in the unchanged clip.
  put32(bytes, audio_stts + 20, 0);
  run([&] {
    const int fio = register_all()[st::FIO];
    ASSERT_NO_FATAL_FAILURE(init());
    const fmt_movie_t m = info(u"D:\\F.MP4", bytes, fio);
    EXPECT_EQ(m.valid, 1u);
    EXPECT_EQ(m.audio_fmt, 0u);
    // The sample rate stays filled in although the audio is dropped, so audio_fmt of 0 is the sign
    // that there is no sound. frmsz_a is left at 1, not at the 0 found in the table.
    EXPECT_EQ(m.sample_rate, 48000u);
    EXPECT_EQ(m.frmsz_a, 1);
    EXPECT_TRUE(fake::logged("fmt_isodemux_parse_stbl_a() p_movie->frmsz_a==0"));
  });
}

// A re-open of the same unchanged file keeps the parse; after the file
// grew, the next process call parses again.
TEST_F(IsoDemux, ReopenSkipsTheParseUntilTheFileChanges) {
  const std::vector<std::uint8_t> bytes = tsup::read_file(make_clip("mp4"));
  run([&] {
    const int fio = register_all()[st::FIO];
    ASSERT_NO_FATAL_FAILURE(init());
    fmt_movie_t m = info(u"D:\\F.MP4", bytes, fio);
    ASSERT_EQ(m.valid, 1u);
    // The "isodemux file size" line marks a parse. Clearing the log ensures that the checks below
    // see only what the second call prints.
    fake::s().log.clear();
    EXPECT_EQ(fmt_get_media_info(&fmt_isodemux, &m, fio, fio), 0);
    EXPECT_FALSE(fake::logged("isodemux file size"));
    fake::s().files[u"D:\\F.MP4"].resize(bytes.size() + 100);
    // The caller's parsed flag is set going into the call, so the new parse is owed to the changed
    // file and not to a cleared flag.
    m.parsed = 1;
    EXPECT_EQ(fmt_get_media_info(&fmt_isodemux, &m, fio, fio), 0);
    EXPECT_TRUE(fake::logged("isodemux file size"));
    EXPECT_EQ(m.fsize, bytes.size() + 100);
  });
}

// Audit: the 64 local contexts are recycled round robin: after 63 other
// files the first still skips its parse; the 65th distinct file takes the
// first's context, which then parses again.
TEST_F(IsoDemux, AuditThe65thFileRecyclesTheFirstFilesContext) {
  const std::vector<std::uint8_t> bytes = tsup::read_file(make_clip("mp4"));
  run([&] {
    const int fio = register_all()[st::FIO];
    ASSERT_NO_FATAL_FAILURE(init());
    fmt_movie_t first = info(u"D:\\F.MP4", bytes, fio);
    ASSERT_EQ(first.valid, 1u);
    for (int i = 1; i <= 64; ++i) {
      // Names are plain ASCII, so copying each char into a char16_t gives the right UTF-16 name.
      const std::string n = "D:\\G" + std::to_string(i) + ".MP4";
      ASSERT_EQ(info(std::u16string(n.begin(), n.end()), bytes, fio).valid, 1u) << i;
      // At i = 63 the first file and 63 others fill all 64 contexts, and the first must still skip
      // its parse. That query also makes it the most recently used file, yet the next new file
      // takes its context; a least-recently-used scheme would keep it and fail the check at i =
      // 64.
      if (i == 63 || i == 64) {
        fake::s().log.clear();
        EXPECT_EQ(fmt_get_media_info(&fmt_isodemux, &first, fio, fio), 0);
        EXPECT_EQ(fake::logged("isodemux file size"), i == 64) << i;
      }
    }
  });
}

// Grows by `delta` every box of [from, to) that encloses `at`, and the
// boxes inside those containers that do.
void grow_boxes(std::vector<std::uint8_t>& b, std::size_t from, std::size_t to, std::size_t at, std::uint32_t delta) {
  for (std::size_t p = from; p + 8 <= to;) {
    const std::uint32_t size = static_cast<std::uint32_t>(b[p] << 24 | b[p + 1] << 16 | b[p + 2] << 8 | b[p + 3]);
    // Sizes 0 and 1 have special meanings in ISO files and are not handled here. Stopping also
    // keeps a size of 0 from looping forever.
    if (size < 8) return;
    // Runs on bytes that already hold the replacement while the sizes are still the old ones. A
    // box starting exactly at `at` is the replacement itself and carries its own size, so it is
    // left alone. Once the enclosing box is passed, p lies beyond `at` and nothing more is changed
    // at this level.
    if (p < at && at < p + size) {
      put32(b, p, size + delta);
      const std::string type(b.begin() + static_cast<long>(p + 4), b.begin() + static_cast<long>(p + 8));
      // In stsd, version and flags and the entry count, 4 bytes each, stand between the box header
      // and the first entry.
      const std::size_t head = type == "stsd" ? 16 : 8;
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "stsd")
        grow_boxes(b, p + head, p + size, at, delta);
    }
    p += size;
  }
}

// QuickTime's version-2 sound description ("lpcm") gives the sample rate
// as a 64-bit float and the channels as a word; another version of it is
// not read, and the file plays without sound.
TEST_F(IsoDemux, LpcmSampleEntryOfVersionTwoIsRead) {
  const std::string dir = isoclip::make("isodemux_pcm_mov", "mov", "1280x720", "1", "-ac 1 -c:a pcm_s16le");
  const std::vector<std::uint8_t> clean = tsup::read_file(dir + "/F.mov");
  for (const std::uint16_t version : {2, 1}) {
    SCOPED_TRACE(version);
    std::vector<std::uint8_t> bytes = clean;
    const std::size_t entry = find(bytes, "sowt", find(bytes, "moov"));
    // find() returns 0 when the tag is missing, which fails this check and ends the test before
    // the wrong bytes are cut out.
    ASSERT_LT(find(bytes, "moov"), entry);
    const std::uint32_t old_size =
        static_cast<std::uint32_t>(bytes[entry] << 24 | bytes[entry + 1] << 16 | bytes[entry + 2] << 8 | bytes[entry + 3]);
    std::vector<std::uint8_t> e(72, 0);
    put32(e, 0, 72);
    std::memcpy(&e[4], "lpcm", 4);
    e[15] = 1;  // data reference 1
    e[16] = 0, e[17] = static_cast<std::uint8_t>(version);
    // The older fields hold fixed values in a version-2 entry: 3 channels, 16 bits, compression id
    // 0xfffe and a rate of 1.0 in 16.16 fixed point. A parser that took channels or rate from here
    // would miss the 1 channel and 48000 Hz expected below.
    put32(e, 24, 3u << 16 | 16), put32(e, 28, 0xfffe0000u), put32(e, 32, 0x10000), put32(e, 36, 72);
    // The rate is stored as the bit pattern of a double, high word first: 48000.0 is
    // 0x40e7700000000000, so 0x40e77000 goes to +40 and 0 to +44.
    const std::uint64_t rate = std::bit_cast<std::uint64_t>(48000.0);
    put32(e, 40, static_cast<std::uint32_t>(rate >> 32)), put32(e, 44, static_cast<std::uint32_t>(rate));
    put32(e, 48, 1), put32(e, 52, 0x7f000000u), put32(e, 56, 16), put32(e, 60, 12), put32(e, 64, 2), put32(e, 68, 1);
    bytes.erase(bytes.begin() + static_cast<long>(entry), bytes.begin() + static_cast<long>(entry + old_size));
    bytes.insert(bytes.begin() + static_cast<long>(entry), e.begin(), e.end());
    // The enclosing sizes are adjusted only after the new entry is in place. The delta is unsigned
    // and may wrap, which still adds up correctly: an old entry of 80 bytes gives 0xfffffff8, and
    // a box of 200 becomes 192. Chunk offsets need no change, since ffmpeg puts mdat before moov.
    grow_boxes(bytes, 0, bytes.size(), entry, 72 - old_size);
    fresh();
    run([&] {
      const int fio = register_all()[st::FIO];
      ASSERT_NO_FATAL_FAILURE(init());
      const fmt_movie_t m = info(u"D:\\F.MOV", bytes, fio);
      ASSERT_EQ(m.valid, 1u) << log();
      if (version == 2) {
        EXPECT_EQ(m.audio_fmt, 1u) << log();
        EXPECT_EQ(m.sample_rate, 48000u);
        EXPECT_EQ(m.channels, 1u);
        EXPECT_EQ(m.bits_per_sample, 16);
        EXPECT_EQ(m.pcm_rate_bits, 48000u * 16);
      } else {
        // Only the version number differs from the accepted entry, so the refusal rests on that
        // field alone. The file itself stays valid, as asserted above.
        EXPECT_EQ(m.audio_fmt, 0u);
        EXPECT_TRUE(fake::logged("fmt_isodemux_parse_stsd_a(): unsupported audio type!"));
      }
    });
  }
}

}  // namespace
