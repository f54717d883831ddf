// The ISO demuxer's index windows: built clips whose every table is known
// (window edges, sample-to-chunk runs, damaged tables) and ffmpeg's files
// against ffprobe's packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fed_read_run.h"
#include "isodemux_clips.h"
#include "isodemux_fixture.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "stream_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
}
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void tag4(Bytes& b, const char* t) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(t[k]));
}
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(payload.size() + 8));
  tag4(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
std::size_t find(const Bytes& b, const char* tag, std::size_t from = 0) {
  for (std::size_t i = from; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], tag, 4) == 0) return i - 4;
  ADD_FAILURE() << tag;
  return 0;
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// The ffmpeg clip whose avcC also serves the built clips.
std::string ffmpeg_clip(const std::string& ext) { return isoclip::hd(ext); }

// A video-only clip with the camera's maker box: every sample one NAL unit
// of a known size, chunks of `spc(chunk)` samples with 16 bytes between
// chunks (where another track's data would lie).
struct Built {
  std::uint32_t frames = 100, gop = 15, rate = 180000, scale = 6006, timescale = 30000, delta = 1001;
  std::uint32_t M = 1, N = 15, idr_interval = 1;
  std::function<std::uint32_t(std::uint32_t)> spc = [](std::uint32_t) { return 1u; };
  bool ctts_runs = false;  // one ctts run for all samples instead of one entry a sample
  // Samples s with s % 3 == 1 end with two zero bytes after their unit, as
  // the camera's do.
  bool zero_tails = false;
  std::uint32_t tail(std::uint32_t s) const { return zero_tails && s % 3 == 1 ? 2 : 0; }
  static std::uint32_t size_of(std::uint32_t s) { return 9 + s % 7; }
  std::vector<std::uint32_t> pos;  // of each sample, filled by make()
  Bytes make(const Bytes& avcc) {
    Bytes mdat;
    std::vector<std::uint32_t> chunk_off, chunk_spc;
    pos.clear();
    const std::uint32_t head = 24 + 8;  // ftyp, mdat header
    for (std::uint32_t s = 0, c = 0; s < frames; ++c) {
      const std::uint32_t k = std::min(spc(c), frames - s);
      mdat.insert(mdat.end(), 16, 0xee);
      chunk_off.push_back(head + static_cast<std::uint32_t>(mdat.size()));
      chunk_spc.push_back(k);
      for (std::uint32_t j = 0; j < k; ++j, ++s) {
        pos.push_back(head + static_cast<std::uint32_t>(mdat.size()));
        put32(mdat, size_of(s) - 4 - tail(s));
        mdat.push_back(s % gop == 0 ? 0x65 : 0x41);
        mdat.insert(mdat.end(), size_of(s) - 5 - tail(s), static_cast<std::uint8_t>(s));
        mdat.insert(mdat.end(), tail(s), 0);
      }
    }
    Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'});
    Bytes mvhd(100, 0), tkhd(84, 0), mdhd, hdlr, entry(78, 0), stts, stss, ctts, stsc, stsz, stco, vlta;
    set32(tkhd, 76, 1280u << 16);
    set32(tkhd, 80, 720u << 16);
    put32(mdhd, 0), put32(mdhd, 0), put32(mdhd, 0), put32(mdhd, timescale), put32(mdhd, frames * delta),
        put32(mdhd, 0);
    put32(hdlr, 0), put32(hdlr, 0), tag4(hdlr, "vide");
    hdlr.insert(hdlr.end(), 13, 0);
    set32(entry, 24, 1280u << 16 | 720u);
    set32(entry, 28, 0x00480000u);
    set32(entry, 32, 0x00480000u);
    Bytes avc1 = box("avc1", cat({entry, avcc}));
    Bytes stsd;
    put32(stsd, 0), put32(stsd, 1);
    stsd = box("stsd", cat({stsd, avc1}));
    put32(stts, 0), put32(stts, 1), put32(stts, frames), put32(stts, delta);
    put32(stss, 0), put32(stss, (frames + gop - 1) / gop);
    for (std::uint32_t s = 0; s < frames; s += gop) put32(stss, s + 1);
    put32(ctts, 0);
    if (ctts_runs) {
      put32(ctts, 1), put32(ctts, frames), put32(ctts, 0);
    } else {
      put32(ctts, frames);
      for (std::uint32_t s = 0; s < frames; ++s) put32(ctts, 1), put32(ctts, 0);
    }
    Bytes runs;
    std::uint32_t entries = 0;
    for (std::uint32_t c = 0; c < chunk_spc.size(); ++c)
      if (c == 0 || chunk_spc[c] != chunk_spc[c - 1]) put32(runs, c + 1), put32(runs, chunk_spc[c]), put32(runs, 1),
            ++entries;
    put32(stsc, 0), put32(stsc, entries);
    stsc.insert(stsc.end(), runs.begin(), runs.end());
    put32(stsz, 0), put32(stsz, 0), put32(stsz, frames);
    for (std::uint32_t s = 0; s < frames; ++s) put32(stsz, size_of(s));
    put32(stco, 0), put32(stco, static_cast<std::uint32_t>(chunk_off.size()));
    for (std::uint32_t o : chunk_off) put32(stco, o);
    put16(vlta, 16), put16(vlta, 9);
    vlta.push_back(1), vlta.push_back(static_cast<std::uint8_t>(M)), vlta.push_back(static_cast<std::uint8_t>(N)),
        vlta.push_back(0);
    put32(vlta, idr_interval), put32(vlta, scale), put32(vlta, rate), put32(vlta, 12000000), put32(vlta, 10000000);
    Bytes stbl = box("stbl", cat({stsd, box("stts", stts), box("stss", stss), box("ctts", ctts), box("stsc", stsc),
                                  box("stsz", stsz), box("stco", stco)}));
    Bytes trak = box("trak", cat({box("tkhd", tkhd),
                                  box("mdia", cat({box("mdhd", mdhd), box("hdlr", hdlr),
                                                   box("minf", stbl)}))}));
    Bytes moov = box("moov", cat({box("mvhd", mvhd), box("udta", box("VLTA", vlta)), trak}));
    return cat({ftyp, box("mdat", mdat), moov});
  }
};

// The decoder's side of the fake IAV objects: what a process call left in
// the video ring and the audio queue, taken out as the DSP would.
struct Drain {
  int vid = 10, aid = 60;
  std::uint32_t vlen = 4096;
  Bytes video;
  std::vector<Bytes> audio;
  std::vector<std::uint32_t> audio_flags, audio_numbers;
  void setup(fmt_movie_t& m) {
    // Objects lie 4 KB apart: the video ring may take the room of the
    // unused ids between the two.
    for (int id : {vid, aid}) {
      fake::IavObj& o = fake::iav(id);
      o.bits = {static_cast<std::uint8_t*>(dram_span(o.bits_addr, id == vid ? vlen : 4096)), id == vid ? vlen : 4096};
      o.wr_bits = o.rd_bits = o.wr_desc = o.rd_desc = 0;
    }
    m.vobj_id = static_cast<std::uint32_t>(vid);
    m.vbits_base = fake::iav(vid).bits_addr;
    m.vbits_limit = m.vbits_base + vlen;
    m.aobj_id = static_cast<std::uint32_t>(aid);
    m.abits_base = fake::iav(aid).bits_addr;
    m.abits_limit = m.abits_base + 4096;
  }
  void take() {
    fake::IavObj& v = fake::iav(vid);
    for (; v.rd_bits < v.wr_bits; ++v.rd_bits) video.push_back(v.bits[v.rd_bits % v.bits.size()]);
    fake::IavObj& a = fake::iav(aid);
    for (; a.rd_desc < a.wr_desc; ++a.rd_desc) {
      const bits_info_t d = a.desc[a.rd_desc % a.desc.size()];
      Bytes f;
      for (std::uint32_t k = 0; k < (d.size_flags >> 8); ++k)
        f.push_back(a.bits[(d.start - a.bits_addr + k) % a.bits.size()]);
      audio.push_back(f);
      audio_flags.push_back(d.size_flags & 7);
      audio_numbers.push_back(d.frame_num);
    }
    a.rd_bits = a.wr_bits;
  }
};

class IsoIndex : public isotest::DemuxTest {
 protected:
  // The file opened and parsed as the player would: open, process 1.
  struct Open {
    fmt_movie_t m{};
    STREAM_CONTEXT src{}, idx{};
    ctx_format_t ctx{};
    isodemux_local_ctx_t* lc = nullptr;
    bool open(const std::u16string& name, const Bytes& bytes, int fio) {
      fake::s().files[name] = bytes;
      m.type = FMT_KIND_MOVIE;
      std::memcpy(m.name, name.c_str(), (name.size() + 1) * 2);
      m.p_source = fmt_stream_ref_t{ops(fio), &src};
      m.p_idx = fmt_stream_ref_t{ops(fio), &idx};
      ctx = ctx_format_t{FMT_KIND_MOVIE, &m, nullptr};
      if (fmt_isodemux.open(&ctx) != 0) return false;
      lc = static_cast<isodemux_local_ctx_t*>(ctx.instance);
      return fmt_isodemux.process(&ctx, 1, 0, 0) == 0;
    }
    ~Open() {
      if (ctx.record) fmt_isodemux.close(&ctx);
    }
  };
  static Bytes avcc() {
    const Bytes clip = tsup::read_file(ffmpeg_clip("mp4"));
    const std::size_t at = find(clip, "avcC");
    const std::uint32_t size = clip[at] << 24 | clip[at + 1] << 16 | clip[at + 2] << 8 | clip[at + 3];
    return Bytes(clip.begin() + static_cast<long>(at), clip.begin() + static_cast<long>(at + size));
  }
  // A run from power-on with the stream kinds registered and the module
  // started: body gets the file stream's id and a file not yet opened.
  void in_run(const std::function<void(int fio, Open& o)>& body) {
    fresh();
    run([&] {
      const int fio = register_all()[st::FIO];
      init();
      Open o;
      body(fio, o);
    });
  }
  // The same with bytes stored as name and opened, the rings of d (where
  // given) set up first; `what` leads the message of a failed open.
  void opened(const std::u16string& name, const Bytes& bytes, Drain* d, const std::function<void(Open& o)>& body,
              const std::string& what = "") {
    in_run([&](int fio, Open& o) {
      if (d) d->setup(o.m);
      ASSERT_TRUE(o.open(name, bytes, fio)) << what << log();
      body(o);
    });
  }
};

// Every entry of a loaded window equals the built table it came from.
void expect_window(const isodemux_local_ctx_t* lc, const fmt_movie_t& m, const Built& b) {
  const std::uint32_t n = std::min(m.vcfno - lc->off_v, ISODEMUX_VWIN);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t s = lc->off_v + k;
    const std::uint32_t word = isodemux_v_word(lc, &m, s);
    ASSERT_EQ(word & ISODEMUX_SIZE_MASK, Built::size_of(s)) << "sample " << s;
    ASSERT_EQ(isodemux_v_pos(lc, &m, s), b.pos[s]) << "sample " << s;
    ASSERT_EQ(isodemux_class(word), s % b.gop == 0 ? 1u : 3u) << "sample " << s;
  }
}

TEST_F(IsoIndex, WindowSizesFollowTheFrameDurations) {
  struct Row {
    double vdelta, adelta;
    std::uint32_t audio_fmt, stss, A, S, bytes;
  };
  const Row rows[] = {
      // 30000/1001 with 48 kHz AAC, under 1024 sync samples.
      {3003, 1920, 0xff, 1023, 26624, 1024, 479232},
      // The 1024th sync sample takes a second block of the sync part.
      {3003, 1920, 0xff, 1024, 26624, 2048, 483328},
      // No audio: the audio parts are empty.
      {3003, 1920, 0, 10, 0, 1024, 0x40000 + 4096},
      // 59.94: half the audio frames a window.
      {1501.5, 1920, 0xff, 10, 14336, 1024, 14336 * 8 + 0x40000 + 4096},
      // An exact multiple of 1024 still gets a whole 1024 more.
      {1920, 1920, 0xff, 10, 17408, 1024, 17408 * 8 + 0x40000 + 4096},
  };
  for (const Row& r : rows) {
    fmt_movie_t m{};
    isodemux_local_ctx_t lc{};
    m.vdelta = r.vdelta;
    m.adelta = r.adelta;
    m.audio_fmt = r.audio_fmt;
    m.acfno = 100;
    lc.stss_count = r.stss;
    EXPECT_EQ(isodemux_awin_size(&m, ISODEMUX_VWIN), r.A) << r.vdelta;
    EXPECT_EQ(isodemux_kwin_size(&lc), r.S) << r.stss;
    EXPECT_EQ(isodemux_idx_mem_size(&lc, &m), r.bytes) << r.vdelta << " " << r.stss;
  }
  EXPECT_EQ(isodemux_vwin_size(), 16384u);
}

// Window edges: the last sample of a window and the one past it, a window
// that starts at the sync sample before frame vno, the file's last picture.
TEST_F(IsoIndex, WindowEdgesOfALongClip) {
  const Bytes c = avcc();
  Built b;
  b.frames = 16384 + 40;
  const Bytes file = b.make(c);
  opened(u"D:\\LONG.MP4", file, nullptr, [&](Open& o) {
    ASSERT_EQ(o.m.valid, 1u) << log();
    ASSERT_EQ(isodemux_init_mem(o.lc, &o.m, 1), 0) << log();
    EXPECT_EQ(o.lc->off_v, 0u);
    EXPECT_EQ(o.lc->key_idx, 0u);
    EXPECT_TRUE(isodemux_in_v(o.lc, &o.m, 16383));
    EXPECT_FALSE(isodemux_in_v(o.lc, &o.m, 16384));
    expect_window(o.lc, o.m, b);
    // Frame 16384 (a picture after a sync sample): the window starts at
    // the sync sample before it and ends at the file's last picture.
    struct Case {
      std::uint32_t vno, off_v;
    };
    for (const Case k : {Case{16384, 16380}, Case{16394, 16380}, Case{16395, 16380}, Case{16396, 16395},
                         Case{16423, 16410}, Case{15, 0}, Case{16, 15}}) {
      o.m.vno = k.vno;
      ASSERT_EQ(fmt_isodemux_fw_load_v(o.lc, &o.m, 0), 0) << k.vno << log();
      EXPECT_EQ(o.lc->off_v, k.off_v) << k.vno;
      EXPECT_TRUE(isodemux_in_v(o.lc, &o.m, k.vno));
      expect_window(o.lc, o.m, b);
      // Entries past the file's last picture are empty.
      if (o.m.vcfno - o.lc->off_v < ISODEMUX_VWIN) {
        EXPECT_EQ(isodemux_v_word(o.lc, &o.m, o.m.vcfno) & ISODEMUX_SIZE_MASK, 0u);
      }
    }
    // The key bracket of the last picture is the last sync sample's.
    o.m.vno = o.m.vcfno - 1;
    ASSERT_EQ(fmt_isodemux_match_k_v(o.lc, &o.m, 0), 0);
    EXPECT_EQ(o.lc->key_idx, o.lc->stss_count);
    // Backward: the window ends about three key periods after vno.
    o.m.vno = 16400;
    ASSERT_EQ(isodemux_bw_load_v(o.lc, &o.m, 1), 0);
    EXPECT_TRUE(isodemux_in_v(o.lc, &o.m, 16400));
    EXPECT_EQ(o.lc->off_v, 60u);  // the sync sample before 16400 - 15 x (16384 / 15 - 3)
    expect_window(o.lc, o.m, b);
    EXPECT_FALSE(fake::logged("ASSERT!")) << log();
  });
}

// Times step by the frame duration; at 59.94 they alternate 1501 and 1502.
TEST_F(IsoIndex, PresentationTimesAndTheirNtscSteps) {
  const Bytes c = avcc();
  struct Row {
    std::uint32_t scale, timescale;
    std::vector<std::int64_t> first;
  };
  const Row rows[] = {
      {6006, 30000, {3003, 6006, 9009, 12012}},
      {3003, 60000, {1501, 3003, 4504, 6006}},
  };
  for (const Row& r : rows) {
    Built b;
    b.scale = r.scale;
    b.timescale = r.timescale;
    b.ctts_runs = true;
    const Bytes file = b.make(c);
    opened(u"D:\\T.MP4", file, nullptr, [&](Open& o) {
      ASSERT_EQ(isodemux_init_mem(o.lc, &o.m, 1), 0) << log();
      for (std::uint32_t k = 0; k < r.first.size(); ++k) EXPECT_EQ(isodemux_v_time(o.lc, &o.m, k), r.first[k]) << k;
    });
  }
}

// Chunks of several samples: each position is its chunk's offset plus the
// samples before it in the chunk, across changes of the run.
TEST_F(IsoIndex, SampleToChunkRunsGiveEachSampleItsPosition) {
  const Bytes c = avcc();
  struct Row {
    const char* what;
    std::function<std::uint32_t(std::uint32_t)> spc;
  };
  const Row rows[] = {
      {"three a chunk", [](std::uint32_t) { return 3u; }},
      {"runs of 1, 4, 2", [](std::uint32_t ch) { return ch < 5 ? 1u : ch < 40 ? 4u : 2u; }},
      {"a first short chunk", [](std::uint32_t ch) { return ch == 0 ? 7u : 13u; }},
  };
  for (const Row& r : rows) {
    Built b;
    b.frames = 16384 + 100;
    b.spc = r.spc;
    b.ctts_runs = true;
    const Bytes file = b.make(c);
    opened(u"D:\\R.MP4", file, nullptr, [&](Open& o) {
      ASSERT_EQ(isodemux_init_mem(o.lc, &o.m, 1), 0) << r.what << log();
      expect_window(o.lc, o.m, b);
      for (std::uint32_t vno : {16390u, 40u, 16483u}) {
        o.m.vno = vno;
        ASSERT_EQ(fmt_isodemux_fw_load_v(o.lc, &o.m, 0), 0) << r.what << " " << vno << log();
        expect_window(o.lc, o.m, b);
      }
    }, r.what);
  }
}

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  const char* said;
  bool at_parse = false;  // found by the parse already: the file is not valid
};

// Damaged tables: a clear message; found while a window loads, err set and
// -1; chunks that cannot hold the samples are found by the parse.
TEST_F(IsoIndex, DamagedTablesFailTheLoadWithAMessage) {
  const Bytes c = avcc();
  Built b;
  b.frames = 60;
  const Bytes clean = b.make(c);
  const std::size_t stco = find(clean, "stco"), stsz = find(clean, "stsz"), stsc = find(clean, "stsc");
  const Damage cases[] = {
      {"a position at 2^32 - 16", [&](Bytes& f) { set32(f, stco + 16 + 4 * 7, 0xfffffff0u); }, "offset error"},
      {"a position that does not grow", [&](Bytes& f) { set32(f, stco + 16 + 4 * 9, b.pos[8]); }, "offset error"},
      {"a size of 0", [&](Bytes& f) { set32(f, stsz + 20 + 4 * 3, 0); }, "size error"},
      {"a size past the file", [&](Bytes& f) { set32(f, stsz + 20 + 4 * 3, 0x7fffffu); }, "size error"},
      {"stco with fewer chunks than samples", [&](Bytes& f) { set32(f, stco + 12, 30); },
       "ISODEMUX: video chunks hold 30 samples, stsz has 60", true},
      {"stsc with 0 samples a chunk", [&](Bytes& f) { set32(f, stsc + 16 + 4, 0); },
       "ISODEMUX: video chunks hold 0 samples, stsz has 60", true},
      {"stsc naming chunk 0", [&](Bytes& f) { set32(f, stsc + 16, 0); }, "disagrees with the 60 chunks", true},
  };
  for (const Damage& d : cases) {
    Bytes file = clean;
    d.apply(file);
    in_run([&](int fio, Open& o) {
      if (d.at_parse) {
        EXPECT_FALSE(o.open(u"D:\\D.MP4", file, fio)) << d.what;
        EXPECT_EQ(o.m.valid, 0u) << d.what;
        EXPECT_TRUE(fake::logged(d.said)) << d.what << ": " << d.said << "\n" << log();
        return;
      }
      ASSERT_TRUE(o.open(u"D:\\D.MP4", file, fio)) << d.what << log();
      EXPECT_EQ(isodemux_init_mem(o.lc, &o.m, 1), -1) << d.what;
      EXPECT_EQ(o.m.err, 1u) << d.what;
      EXPECT_TRUE(fake::logged(d.said)) << d.what << ": " << d.said << "\n" << log();
      EXPECT_TRUE(fake::logged("ISODEMUX init_mem(): cannot load v")) << d.what;
    });
  }
}

// 64-bit chunk offsets (co64) are not read: the file is not valid.
TEST_F(IsoIndex, SixtyFourBitChunkOffsetsMakeTheFileInvalid) {
  Built b;
  Bytes file = b.make(avcc());
  std::memcpy(&file[find(file, "stco") + 4], "co64", 4);
  in_run([&](int fio, Open& o) {
    EXPECT_FALSE(o.open(u"D:\\C.MP4", file, fio));
    EXPECT_EQ(o.m.valid, 0u);
    EXPECT_TRUE(fake::logged("ISO demuxer: D:\\C.MP4 is not valid"));
  });
}

// ffmpeg's files (chunks of several samples, audio interleaved): the
// windows equal ffprobe's packets, key frames tagged as sync samples.
TEST_F(IsoIndex, WindowsOfFfmpegFilesEqualFfprobePackets) {
  for (const std::string ext : {"mp4", "mov"}) {
    const std::string path = ffmpeg_clip(ext);
    int st = 0;
    const std::string out =
        tsup::run("ffprobe -v error -show_entries packet=codec_type,pos,size,flags -of csv=p=0 " + path, &st);
    ASSERT_EQ(st, 0) << out;
    std::vector<std::string> video, audio;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("video,", 0) == 0) video.push_back(line.substr(6));
      if (line.rfind("audio,", 0) == 0) audio.push_back(line.substr(6));
    }
    const Bytes bytes = tsup::read_file(path);
    opened(u"D:\\F." + std::u16string(ext == "mp4" ? u"MP4" : u"MOV"), bytes, nullptr, [&](Open& o) {
      ASSERT_EQ(isodemux_init_mem(o.lc, &o.m, 1), 0) << log();
      ASSERT_EQ(video.size(), o.m.vcfno);
      ASSERT_EQ(audio.size(), o.m.acfno);
      for (std::uint32_t k = 0; k < o.m.vcfno; ++k) {
        const std::uint32_t w = isodemux_v_word(o.lc, &o.m, k);
        // size,pos,flags
        const std::string got = std::to_string(w & ISODEMUX_SIZE_MASK) + "," +
                                std::to_string(isodemux_v_pos(o.lc, &o.m, k)) + "," +
                                (isodemux_class(w) == 1 ? "K" : "_");
        EXPECT_EQ(got, video[k].substr(0, got.size())) << ext << " video " << k;
      }
      for (std::uint32_t k = 0; k < o.m.acfno; ++k) {
        const std::string got = std::to_string(isodemux_a_size(o.lc, &o.m, k)) + "," +
                                std::to_string(isodemux_a_pos(o.lc, &o.m, k)) + ",";
        EXPECT_EQ(got, audio[k].substr(0, got.size())) << ext << " audio " << k;
      }
    });
  }
}

}  // namespace

namespace {

// The parameter sets of an avcC box behind start codes.
Bytes param_sets(const Bytes& avcc) {
  const std::size_t sps = static_cast<std::size_t>(avcc[14] << 8 | avcc[15]);
  const std::size_t at = 16 + sps + 1;
  const std::size_t pps = static_cast<std::size_t>(avcc[at] << 8 | avcc[at + 1]);
  // Sized once: GCC 12 at -O3 misreads a vector grown by insert as written
  // out of bounds.
  Bytes out(4 + sps + 4 + pps, 0);
  out[3] = 1;
  std::copy(avcc.begin() + 16, avcc.begin() + 16 + static_cast<long>(sps), out.begin() + 4);
  out[4 + sps + 3] = 1;
  std::copy(avcc.begin() + static_cast<long>(at + 2), avcc.begin() + static_cast<long>(at + 2 + pps),
            out.begin() + static_cast<long>(8 + sps));
  return out;
}

}  // namespace

// Normal play of a built clip through a ring that fills: every picture
// once, a GOP header with the file's M and N and the parameter sets before
// each sync sample, start codes in place of the lengths, the end of
// sequence last; two zero bytes after a sample's last unit go along as
// trailing zeros; each call stops at its budget or a full ring and the
// next continues at the same picture.
TEST_F(IsoIndex, NormalPlayFeedsEveryPictureInOrder) {
  const Bytes c = avcc();
  Built b;
  b.frames = 200;
  b.spc = [](std::uint32_t ch) { return ch % 3 + 1; };
  b.zero_tails = true;
  const Bytes file = b.make(c);
  const Bytes ps = param_sets(c);
  Bytes want;
  for (std::uint32_t s = 0; s < b.frames; ++s) {
    if (s % b.gop == 0) {
      want.insert(want.end(), {0, 0, 0, 1, 0x7a, 1, 1});
      want.resize(want.size() + 15, 0);  // checked apart
      want.insert(want.end(), ps.begin(), ps.end());
    }
    want.insert(want.end(), {0, 0, 0, 1});
    const std::size_t at = b.pos[s] + 4;
    want.insert(want.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(b.pos[s] + Built::size_of(s)));
  }
  want.insert(want.end(), {0, 0, 0, 1, 0x0a});
  Drain d;
  opened(u"D:\\P.MP4", file, &d, [&](Open& o) {
    int fed = 0, calls = 0;
    for (; calls < 1000 && o.m.vdts != ~std::uint64_t{0}; ++calls) {
      const int r = fmt_isodemux.process(&o.ctx, 5, 7, 0);
      ASSERT_GE(r, 0) << log();
      ASSERT_LE(r, 7);
      fed += r;
      d.take();
    }
    EXPECT_EQ(fed, 200);
    ASSERT_EQ(d.video.size(), want.size());
    // GOP headers: N in byte 20, M in the high half of byte 21.
    for (std::size_t i = 0; i + 22 <= want.size(); ++i) {
      if (!(want[i] == 0 && want[i + 3] == 1 && want[i + 4] == 0x7a && want[i + 5] == 1 && want[i + 6] == 1)) continue;
      EXPECT_EQ(d.video[i + 20], 15) << i;
      EXPECT_EQ(d.video[i + 21], 1 << 4) << i;
      std::copy(d.video.begin() + static_cast<long>(i + 7), d.video.begin() + static_cast<long>(i + 22),
                want.begin() + static_cast<long>(i + 7));
    }
    EXPECT_TRUE(d.video == want);
    EXPECT_EQ(fmt_isodemux.process(&o.ctx, 5, 7, 0), 0) << "nothing after the end";
    EXPECT_EQ(std::count_if(fake::s().calls.begin(), fake::s().calls.end(),
                            [](const fake::Call& k) { return k.who == "cavld_job_push"; }),
              0)
        << "x264's stream is CABAC";
  });
}

namespace {

// A small ffmpeg clip whose pictures and sound frames fit the test kit's
// rings: 352x240 (SAR 10:11, a size the aspect table knows), mono AAC at
// 32 kbit/s (frames under the 256-byte slots) unless `audio` says other;
// with the source's frame hashes and its audio packets joined.
std::string small_clip(const std::string& ext, const std::string& audio = "-ac 1 -b:a 32k") {
  return isoclip::make("isodemux_small_" + ext + (audio == "-ac 1 -b:a 32k" ? "" : "_loud"), ext, "352x240", "10/11",
                       audio,
                       {"ffmpeg -v error -i F." + ext + " -map 0:v -f framehash -hash murmur3 src.framehash",
                        "ffmpeg -v error -i F." + ext + " -map 0:a -c copy -f data src.audio"});
}

// The frame hashes of an Annex B stream, without the header lines.
std::string frame_hashes(const std::string& path) {
  int st = 0;
  const std::string out = tsup::run("ffmpeg -v error -f h264 -i " + path + " -f framehash -hash murmur3 -", &st);
  EXPECT_EQ(st, 0) << out;
  std::string lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') lines += l.substr(l.rfind(',') + 1) + "\n";
  return lines;
}

}  // namespace

// ffmpeg's MP4 and MOV played: the fed video, its GOP headers taken out by
// a reader of the header layout, decodes to the source's pictures; a
// header with the file's M, N, scale and rate before each of its 9 key
// frames; the audio frames are the file's packets, the last one flagged.
TEST_F(IsoIndex, PlayOfFfmpegFilesFeedsTheSourcesFramesAndPackets) {
  tsup::require_tool(tsup::python3());
  for (const std::string ext : {"mp4", "mov"}) {
    const std::string dir = small_clip(ext);
    const Bytes bytes = tsup::read_file(dir + "/F." + ext);
    Drain d;
    d.vlen = 0x10000;
    std::uint32_t acfno = 0, vcfno = 0, scale = 0, rate = 0;
    opened(u"D:\\F." + std::u16string(ext == "mp4" ? u"MP4" : u"MOV"), bytes, &d, [&](Open& o) {
      acfno = o.m.acfno;
      vcfno = o.m.vcfno;
      scale = o.m.scale;
      rate = o.m.rate;
      for (int calls = 0; calls < 2000 && (o.m.vdts != ~std::uint64_t{0} || o.m.adts != ~std::uint64_t{0});
           ++calls) {
        ASSERT_GE(fmt_isodemux.process(&o.ctx, 5, 4, 0), 0) << log();
        d.take();
      }
      EXPECT_EQ(o.m.err, 0u);
    });
    const std::string plain = tsup::temp_path("plain_" + ext + ".h264");
    const fedread::Read got = fedread::run(d.video, tsup::temp_path("fed_" + ext + ".h264"), plain);
    fedread::expect_gops(got, scale, rate, 15, 1, 15, vcfno);
    EXPECT_EQ(got.pictures, static_cast<int>(vcfno));
    EXPECT_EQ(got.eos, 1);
    std::string want;
    std::istringstream src(tsup::read_text(dir + "/src.framehash"));
    for (std::string l; std::getline(src, l);)
      if (!l.empty() && l[0] != '#') want += l.substr(l.rfind(',') + 1) + "\n";
    EXPECT_EQ(frame_hashes(plain), want) << ext;
    ASSERT_EQ(d.audio.size(), acfno) << ext;
    Bytes joined;
    for (const Bytes& f : d.audio) joined.insert(joined.end(), f.begin(), f.end());
    EXPECT_TRUE(joined == tsup::read_file(dir + "/src.audio")) << ext;
    EXPECT_EQ(std::count(d.audio_flags.begin(), d.audio_flags.end(), 1u), 1) << ext;
    EXPECT_EQ(d.audio_flags.back(), 1u) << ext;  // the count was checked above
  }
}

// A damaged picture stops the play with -1 and a message; nothing of it
// is read past its sample or the file.
TEST_F(IsoIndex, DamagedPicturesStopThePlay) {
  const Bytes c = avcc();
  Built b;
  b.frames = 30;
  const Bytes clean = b.make(c);
  const std::size_t stsz = find(clean, "stsz");
  const Damage cases[] = {
      {"a NAL length of 0", [&](Bytes& f) { set32(f, b.pos[4], 0); },
       "ISODEMUX read_frame(): Detected run time err when reading frame. vno 4"},
      {"a NAL longer than its sample", [&](Bytes& f) { set32(f, b.pos[4], Built::size_of(4)); },
       "ISODEMUX read_frame(): Detected run time err when reading frame. vno 4"},
      {"the last picture past the file end",
       [&](Bytes& f) { set32(f, stsz + 20 + 4 * 29, static_cast<std::uint32_t>(f.size() - b.pos[29] + 1)); },
       "ISODEMUX forward(): cpos"},
  };
  for (const Damage& dmg : cases) {
    Bytes file = clean;
    dmg.apply(file);
    Drain d;
    opened(u"D:\\B.MP4", file, &d, [&](Open& o) {
      int r = 0;
      for (int calls = 0; calls < 100 && r >= 0 && o.m.vdts != ~std::uint64_t{0}; ++calls) {
        r = fmt_isodemux.process(&o.ctx, 5, 4, 0);
        d.take();
      }
      EXPECT_EQ(r, -1) << dmg.what;
      EXPECT_TRUE(fake::logged(dmg.said)) << dmg.what << "\n" << log();
      EXPECT_EQ(fmt_isodemux.process(&o.ctx, 5, 4, 0), -1) << dmg.what << ": process refuses from then on";
    }, dmg.what);
  }
}

// An audio frame longer than the decoder's frame slot would overwrite the
// next frame: the file counts as damaged and nothing more is fed.
TEST_F(IsoIndex, AnAudioFrameOverItsSlotMarksTheFileDamaged) {
  const std::string dir = small_clip("mp4", "-ac 2 -b:a 192k");
  const Bytes bytes = tsup::read_file(dir + "/F.mp4");
  Drain d;
  d.vlen = 0x10000;
  opened(u"D:\\F.MP4", bytes, &d, [&](Open& o) {
    int r = 0;
    for (int calls = 0; calls < 500 && r >= 0 && o.m.vdts != ~std::uint64_t{0}; ++calls) {
      r = fmt_isodemux.process(&o.ctx, 5, 4, 0);
      d.take();
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(o.m.err, 1u);
    EXPECT_TRUE(fake::logged("bytes does not fit its slot of 256 bytes, file damaged")) << log();
    for (const Bytes& f : d.audio) EXPECT_LE(f.size(), 256u);
  });
}

namespace {

// The built clip's pictures in a fed stream, in order: the sample number
// each frame unit carries (its fill byte); -1 for an end of sequence.
std::vector<int> fed_pictures(const Bytes& v) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 5 <= v.size(); ++i) {
    if (!(v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 0 && v[i + 3] == 1)) continue;
    if ((v[i + 4] == 0x65 || v[i + 4] == 0x41) && i + 6 <= v.size()) out.push_back(v[i + 5]);
    if (v[i + 4] == 0x0a) out.push_back(-1);
  }
  return out;
}

}  // namespace

// Trick play on a clip of 120 pictures, an I picture every 15 and an IDR
// every 30: what each mode feeds, in order.
TEST_F(IsoIndex, TrickPlayFeedsTheWantedPicturesInOrder) {
  const Bytes c = avcc();
  Built b;
  b.frames = 120;
  b.gop = 30;
  b.idr_interval = 2;
  const Bytes file = b.make(c);
  struct Row {
    const char* what;
    std::int64_t start;  // time searched first (-1: none)
    std::uint32_t speed_change;  // process 12's speed (0: none)
    std::uint32_t cmd;
    std::vector<int> want;
  };
  const auto at = [](int k) { return static_cast<std::int64_t>(k + 1) * 3003; };
  const Row rows[] = {
      {"forward IDR at N x idr_interval", -1, 0, 1u << 16 | 30, {0, -1, 30, -1, 60, -1, 90, -1}},
      {"forward IDR at twice that", -1, 0, 1u << 16 | 60, {0, -1, 60, -1}},
      {"backward I and IDR at N", at(119), 15, 2u << 16 | 15,
       {105, -1, 90, -1, 75, -1, 60, -1, 45, -1, 30, -1, 15, -1, 0, -1}},
      {"backward IDR above N", at(119), 30, 2u << 16 | 30, {90, -1, 60, -1, 30, -1, 0, -1}},
      {"backward I and IDR from a P picture", at(50), 0, 2u << 16 | 15, {45, -1, 30, -1, 15, -1, 0, -1}},
  };
  for (const Row& r : rows) {
    Drain d;
    opened(u"D:\\T.MP4", file, &d, [&](Open& o) {
      if (r.start >= 0) {
        ASSERT_EQ(fmt_isodemux.process(&o.ctx, 14, static_cast<VP_INT>(r.start), 0), 0) << log();
      }
      if (r.speed_change) {
        ASSERT_EQ(fmt_isodemux.process(&o.ctx, 12, r.speed_change, 0), 0) << log();
      }
      for (int calls = 0; calls < 200 && o.m.vdts != ~std::uint64_t{0}; ++calls) {
        ASSERT_GE(fmt_isodemux.process(&o.ctx, r.cmd, 2, 0), 0) << r.what << log();
        d.take();
      }
      EXPECT_EQ(fed_pictures(d.video), r.want) << r.what;
    });
  }
}

// Time search lands within half a frame of its target: the start, a
// picture inside a GOP, the last picture, and past the end on the last.
TEST_F(IsoIndex, TimeSearchLandsWithinHalfAFrame) {
  const Bytes c = avcc();
  for (const std::uint32_t scale : {6006u, 3003u}) {
    Built b;
    b.frames = 120;
    b.scale = scale;
    b.timescale = scale == 6006 ? 30000 : 60000;
    const Bytes file = b.make(c);
    const double v = scale * 90000.0 / 180000;
    struct Row {
      std::int64_t target;
      std::uint32_t vno;
    };
    const std::vector<Row> rows = {
        {static_cast<std::int64_t>(v), 0},
        {static_cast<std::int64_t>(38 * v + v / 2 - 1), 37},
        {static_cast<std::int64_t>(120 * v), 119},
        {static_cast<std::int64_t>(500 * v), 119},
    };
    for (int dir : {13, 14}) {
      Drain d;
      opened(u"D:\\S.MP4", file, &d, [&](Open& o) {
        for (const Row& r : rows) {
          ASSERT_EQ(fmt_isodemux.process(&o.ctx, static_cast<std::uint32_t>(dir), static_cast<VP_INT>(r.target), 0), 0)
              << r.target << log();
          EXPECT_EQ(o.m.vno, r.vno) << scale << " " << dir << " " << r.target;
          std::uint32_t prev = 0, next = 0;
          isodemux_key_pair(o.lc, &o.m, o.lc->key_idx, &prev, &next);
          EXPECT_TRUE(prev < o.m.vno + 1 && o.m.vno + 1 <= next) << r.target;
        }
      });
    }
  }
}

// The IDR thumbnail at time 0 feeds the first picture behind its
// parameter sets without loading any index.
TEST_F(IsoIndex, ThumbnailAtTimeZeroNeedsNoIndex) {
  const Bytes c = avcc();
  Built b;
  const Bytes file = b.make(c);
  Drain d;
  opened(u"D:\\H.MP4", file, &d, [&](Open& o) {
    o.m.cabac = 1;
    ASSERT_EQ(fmt_isodemux.process(&o.ctx, 3, 0, 0), 0) << log();
    EXPECT_EQ(o.m.idx_mem, nullptr);
    d.take();
    Bytes want = param_sets(c);
    want.insert(want.end(), {0, 0, 0, 1});
    want.insert(want.end(), file.begin() + static_cast<long>(b.pos[0] + 4),
                file.begin() + static_cast<long>(b.pos[0] + Built::size_of(0)));
    ASSERT_GE(d.video.size(), want.size());
    EXPECT_TRUE(Bytes(d.video.begin(), d.video.begin() + static_cast<long>(want.size())) == want);
    EXPECT_EQ(d.video.size() % 32, 0u) << "the write position ends aligned";
  });
}

// Thumbnail mode 1 finds the IDR picture at or before the time from the
// sync table alone (chunks of several pictures included), as mode 2 does
// from the whole index, and gives the table's block back: no index stays
// loaded and the pool ends as it began.
TEST_F(IsoIndex, ThumbnailModeOneReadsOnlyTheSyncTable) {
  const Bytes c = avcc();
  Built b;
  b.frames = 100;
  b.spc = [](std::uint32_t chunk) { return chunk % 2 ? 4u : 3u; };
  const Bytes file = b.make(c);
  struct Row {
    std::uint32_t mode, shown;  // the picture the time falls on
    std::uint32_t key;
  };
  for (const Row& r : {Row{1, 40, 30}, Row{2, 40, 30}, Row{1, 45, 45}, Row{1, 14, 0}, Row{1, 99, 90}}) {
    SCOPED_TRACE(std::to_string(r.mode) + " " + std::to_string(r.shown));
    Drain d;
    d.vlen = 0x1000;
    opened(u"D:\\T.MP4", file, &d, [&](Open& o) {
      ASSERT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_THUMB_MODE, r.mode), 0);
      o.m.cabac = 1;
      const std::uint32_t free_before = mw_mpl_chk(MW_MPL_FW_HEAP);
      ASSERT_EQ(fmt_isodemux.process(&o.ctx, 3, static_cast<VP_INT>((r.shown + 1) * 3003), 0), 0) << log();
      EXPECT_EQ(o.m.vno, r.key);
      if (r.mode == 1) {
        EXPECT_EQ(o.m.idx_mem, nullptr);
        EXPECT_EQ(mw_mpl_chk(MW_MPL_FW_HEAP), free_before);
      }
      d.take();
      Bytes want = param_sets(c);
      want.insert(want.end(), {0, 0, 0, 1});
      want.insert(want.end(), file.begin() + static_cast<long>(b.pos[r.key] + 4),
                  file.begin() + static_cast<long>(b.pos[r.key] + Built::size_of(r.key)));
      ASSERT_GE(d.video.size(), want.size());
      EXPECT_TRUE(Bytes(d.video.begin(), d.video.begin() + static_cast<long>(want.size())) == want);
    });
  }
}

// Forward trick play never feeds audio (its frames are skipped by
// position); audio resume then feeds at least 50 frames from the video's
// time on and clears the end flag so that normal play feeds audio again.
TEST_F(IsoIndex, ForwardTrickPlaySkipsAudioAndResumeRestartsIt) {
  const std::string dir = small_clip("mp4");
  const Bytes bytes = tsup::read_file(dir + "/F.mp4");
  Drain d;
  d.vlen = 0x10000;
  opened(u"D:\\F.MP4", bytes, &d, [&](Open& o) {
    int fed = 0;
    for (int calls = 0; calls < 20; ++calls) {
      const int r = fmt_isodemux.process(&o.ctx, 1u << 16 | 2, 1, 0);
      ASSERT_GE(r, 0) << log();
      fed += r;
      d.take();
      if (o.m.vno >= 40) break;
    }
    EXPECT_GT(fed, 0);
    EXPECT_TRUE(d.audio.empty()) << d.audio.size();
    EXPECT_GT(o.m.ano, 0u) << "audio frames skipped by position";
    const std::uint32_t vno = o.m.vno;
    const auto t = static_cast<std::int64_t>(vno * o.m.vdelta);
    ASSERT_EQ(fmt_isodemux.process(&o.ctx, 10, static_cast<VP_INT>(t), 0), 0) << log();
    d.take();
    const auto first = static_cast<std::uint32_t>(t / o.m.adelta + 1.0);
    ASSERT_FALSE(d.audio.empty());
    EXPECT_EQ(d.audio.size(), std::min<std::size_t>(16, o.m.acfno - first)) << "until the queue is full";
    EXPECT_EQ(o.m.ano, first + d.audio.size());
    EXPECT_EQ(d.audio_numbers.front(), first);
  });
}

namespace {

// Slow backward play (speeds below N) of the camera's layout (M 3, N 15,
// an IDR picture every 30, each period starting IDR P B B, each I picture
// followed by the two B pictures shown before it): each GOP is fed
// forward from its I or IDR picture, the last GOP first, with an end of
// sequence after each; a GOP's leading B pictures come with the GOP before
// it (and its I picture with them, to decode them), and the walk ends at
// the file start.
TEST_F(IsoIndex, SlowBackwardPlayFeedsWholeGopsLastFirst) {
  const Bytes c = avcc();
  Built b;
  b.frames = 60;
  b.gop = 30;
  b.M = 3;
  b.idr_interval = 2;
  const Bytes file = b.make(c);
  std::vector<int> want;
  auto run = [&](int from, int to) {
    for (int k = from; k <= to; ++k) want.push_back(k);
  };
  want.push_back(43), run(46, 59), want.push_back(-1);
  run(30, 45), want.push_back(-1);
  want.push_back(13), run(16, 29), want.push_back(-1);
  run(0, 15), want.push_back(-1);
  for (const std::uint32_t budget : {2u, 100u}) {
    SCOPED_TRACE(budget);
    Drain d;
    opened(u"D:\\SLOW.MP4", file, &d, [&](Open& o) {
      ASSERT_EQ(fmt_isodemux.process(&o.ctx, 14, static_cast<VP_INT>(60 * 3003), 0), 0) << log();
      ASSERT_EQ(fmt_isodemux.process(&o.ctx, 12, 1, 0), 0) << log();
      EXPECT_EQ(o.m.vno, 43u) << "the I picture of the last GOP";
      int last = 0;
      for (int calls = 0; calls < 400 && o.m.vdts != ~std::uint64_t{0}; ++calls) {
        last = fmt_isodemux.process(&o.ctx, 2u << 16 | 1, budget, 0);
        if (last < 0) break;
        d.take();
      }
      EXPECT_GE(last, 0) << log();
      EXPECT_EQ(o.m.vdts, ~std::uint64_t{0});
      EXPECT_EQ(fed_pictures(d.video), want);
    });
  }
  // Without B pictures (M 1, an IDR picture every 15) the walk still feeds
  // the last GOP first, every picture, and ends at the file start.
  Built one;
  one.frames = 60;
  one.gop = 15;
  const Bytes plain = one.make(c);
  Drain d;
  opened(u"D:\\ONE.MP4", plain, &d, [&](Open& o) {
    ASSERT_EQ(fmt_isodemux.process(&o.ctx, 14, static_cast<VP_INT>(60 * 3003), 0), 0) << log();
    ASSERT_EQ(fmt_isodemux.process(&o.ctx, 12, 1, 0), 0) << log();
    for (int calls = 0; calls < 400 && o.m.vdts != ~std::uint64_t{0}; ++calls) {
      ASSERT_GE(fmt_isodemux.process(&o.ctx, 2u << 16 | 1, 4, 0), 0) << log();
      d.take();
    }
    EXPECT_EQ(o.m.vdts, ~std::uint64_t{0});
    const std::vector<int> fed = fed_pictures(d.video);
    ASSERT_FALSE(fed.empty());
    EXPECT_EQ(fed.front(), 45);
    for (int k = 0; k < 60; ++k) EXPECT_NE(std::find(fed.begin(), fed.end(), k), fed.end()) << k;
    EXPECT_EQ(fed.back(), -1);
  });
}

}  // namespace

namespace {

// A time search to 0 (the start of the movie, a frame before its first
// picture's time) lands on the first picture, and one to exactly half-way
// between two pictures (25 frames a second: 1800 ticks) on one of the two;
// neither on the movie's last picture.
TEST_F(IsoIndex, TimeSearchToZeroOrHalfWayLandsNearIt) {
  const Bytes c = avcc();
  struct Row {
    std::uint32_t scale, timescale, delta;
    std::int64_t target;
    std::uint32_t lo, hi;
  };
  for (const Row& r : {Row{6006, 30000, 1001, 0, 0, 0}, Row{7200, 25000, 1000, 41 * 3600 + 1800, 39, 41}}) {
    Built b;
    b.frames = 120;
    b.scale = r.scale;
    b.timescale = r.timescale;
    b.delta = r.delta;
    const Bytes file = b.make(c);
    for (int dir : {13, 14}) {
      Drain d;
      opened(u"D:\\Z.MP4", file, &d, [&](Open& o) {
        ASSERT_EQ(fmt_isodemux.process(&o.ctx, static_cast<std::uint32_t>(dir), static_cast<VP_INT>(r.target), 0), 0)
            << log();
        EXPECT_GE(o.m.vno, r.lo) << dir << " " << r.target;
        EXPECT_LE(o.m.vno, r.hi) << dir << " " << r.target;
      });
    }
  }
}

}  // namespace

namespace {

// Audit: process 15 waits for a free audio descriptor a bounded time; with
// the queue never drained it says so and answers -1 instead of hanging.
TEST_F(IsoIndex, AuditEndOfStreamWithAFullAudioQueueEndsWithMinusOne) {
  const Bytes file = tsup::read_file(ffmpeg_clip("mp4"));
  Drain d;
  opened(u"D:\\E.MP4", file, &d, [&](Open& o) {
    ASSERT_NE(o.m.audio_fmt, 0u);
    fake::IavObj& a = fake::iav(d.aid);
    a.wr_desc = a.rd_desc + a.desc.size();
    EXPECT_EQ(fmt_isodemux.process(&o.ctx, 15, 0, 0), -1);
    EXPECT_TRUE(fake::logged("ISODEMUX fmt_isodemux_process(): cannot feed audio eos")) << log();
  });
}

}  // namespace

namespace {

// Audit: a maker box whose frame rate, frame scale or GOP length is 0
// leaves the file invalid, with a message, before anything divides by it.
TEST_F(IsoIndex, AuditZeroRateScaleOrGopLengthInTheMakerBoxIsInvalid) {
  const Bytes c = avcc();
  struct Row {
    const char* what;
    std::uint32_t rate, scale, N;
  };
  for (const Row& r : {Row{"rate 0", 0, 6006, 15}, Row{"scale 0", 180000, 0, 15}, Row{"N 0", 180000, 6006, 0}}) {
    Built b;
    b.rate = r.rate;
    b.scale = r.scale;
    b.N = r.N;
    const Bytes file = b.make(c);
    in_run([&](int fio, Open& o) {
      EXPECT_FALSE(o.open(u"D:\\Z.MP4", file, fio)) << r.what;
      EXPECT_EQ(o.m.valid, 0u) << r.what;
      EXPECT_TRUE(fake::logged("ISO demuxer: D:\\Z.MP4 is not valid")) << r.what << log();
    });
  }
}

}  // namespace
