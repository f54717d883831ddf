// The player's software CAVLC path on the board: x264 Baseline CAVLC access
// units written into the decode object's ring and queued as jobs, as the
// demuxer does for a movie whose `cabac` is 0; the CAVLD worker transcodes
// them into the second ring, which the DSP model reads (decode source 0) and
// rebuilds; every picture it shows must be ffmpeg's picture of the clip.
// Also the glue's edges: skipping, the synchronous decode, refused pictures
// and the conversion in place of the thumbnail variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/script.h"
#include "dsp/cavlc.h"
#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/vout_dsp.h"
#include "dsp_util.h"
#include "dspm/decoder.h"
#include "dspm/dsp_model.h"
#include "plyr_cavlc.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "test_support/annexb.h"
#include "test_support/card_image.h"
#include "test_support/dsp_pictures.h"
#include "test_support/tool_cache.h"

namespace {

// Every row starts with no job, both rings empty and the transcoder reset.
void empty_software_path(int in, int out) {
  cavld_job_reset();
  iavobj_flush(in);
  iavobj_flush(out);
  plyr_cavlc_reset();
}

using Bytes = std::vector<std::uint8_t>;
const std::string kParams = "cabac=0:bframes=0:weightp=0:8x8dct=0:ref=2:partitions=i4x4";
constexpr std::uint32_t kTick = 3003;

struct Clip {
  Bytes annexb;                     // x264's stream
  std::vector<std::string> md5;     // ffmpeg's framemd5 hashes, in order
};

// x264 clip of testsrc2 and ffmpeg's hashes of its pictures.
Clip make_clip(const std::string& name, const std::string& size, int frames, const std::string& extra) {
  tsup::require_tool("ffmpeg");
  const std::vector<std::string> cmds = {
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30000/1001 -frames:v " + std::to_string(frames) +
          " -pix_fmt yuv420p -c:v libx264 -profile:v baseline " + extra + " -x264-params " + kParams + " src.264",
      "ffmpeg -v error -i src.264 -f framemd5 md5.txt"};
  std::string err;
  const std::string dir = tsup::cached_commands("cavld_play_" + name, cmds, {"ffmpeg"}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  Clip c;
  c.annexb = tsup::read_file(dir + "/src.264");
  std::istringstream in(tsup::read_text(dir + "/md5.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    c.md5.push_back(line.substr(line.rfind(' ') + 1));
  }
  return c;
}

// The clip's access units as the demuxer writes them: a GOP header before
// each I picture, every unit behind a four-byte start code; key: an I picture.
struct Au {
  Bytes bytes;
  bool key = false;
};
std::vector<Au> access_units(const Bytes& s) {
  std::vector<Au> out;
  const std::vector<Bytes> units = tsup::annexb_units(s);
  Au cur;
  int pictures = 0;
  for (const Bytes& u : units) {
    const int t = u[0] & 0x1f;
    if (t == 9 || t == 6) continue;  // delimiters and SEI: not needed
    if (t == 5 || t == 7) cur.key = true;
    cur.bytes.insert(cur.bytes.end(), {0, 0, 0, 1});
    cur.bytes.insert(cur.bytes.end(), u.begin(), u.end());
    if (t == 1 || t == 5) {
      if (cur.key) {
        dspm::GopHeader h;
        h.first = out.empty();
        h.scale = 1001;
        h.rate = 30000;
        h.time = static_cast<std::uint32_t>(pictures) * kTick;
        h.N = 15;
        h.M = 1;
        Bytes g = dspm::make_gop_header(h);
        cur.bytes.insert(cur.bytes.begin(), g.begin(), g.end());
      }
      out.push_back(std::move(cur));
      cur = Au{};
      ++pictures;
    }
  }
  return out;
}

// Writes bytes at the object's write position, wrapping; the first byte's
// address, and through *last the last one's.
std::uint32_t put(int obj, const Bytes& b, std::uint32_t* last) {
  const std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
  const std::uint32_t first = iavobj_get_bits_wp(obj);
  std::uint32_t at = first;
  for (std::uint8_t v : b) {
    *last = at;
    *static_cast<std::uint8_t*>(dram_ptr(at)) = v;
    at = at == limit ? base : at + 1;
  }
  EXPECT_EQ(iavobj_update_bits_wp(obj, static_cast<std::uint32_t>(b.size())), 0);
  return first;
}

std::uint32_t pool1_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return static_cast<std::uint32_t>(r.fmplsz);
}

// The decoder on the software path: an input decode object of in_size
// bytes, the glue set up on it with an output ring of out_size bytes, the
// 0x1004 set-up naming the output ring; the input object's id.
int software_decoder(std::uint32_t in_size, std::uint32_t out_size) {
  const int in = iavobj_create(in_size, 1024);
  EXPECT_GT(in, 0);
  EXPECT_EQ(plyr_cavlc_init(), 0);
  EXPECT_EQ(plyr_cavlc_alloc_buffers(), 0);
  const int out = plyr_cavlc_create_output(out_size);
  EXPECT_GT(out, 0);
  EXPECT_EQ(plyr_cavlc_create_output(out_size), out) << "once per open";
  dsp_h264_dec_setup_param_t setup{};
  setup.obj = static_cast<std::uint32_t>(in);
  EXPECT_EQ(setup_h264_decode(&setup, out, 0), 0);
  EXPECT_EQ(plyr_cavlc_setup(in), 0);
  return in;
}

// The same with a decode threshold on the input, whose queue is the one
// the DSP interface reports decode errors on.
int reporting_software_decoder(std::uint32_t in_size, std::uint32_t out_size) {
  const int in = software_decoder(in_size, out_size);
  EXPECT_EQ(iavobj_set_frame_thres(cre_mqueue(16), in, 1), 0);
  EXPECT_GT(iav_sync_param_of(3)->frames_queue, 0) << "the decode threshold's queue";
  return in;
}

void script(const std::string& what) {
  std::string err;
  const std::string line = std::to_string(static_cast<unsigned>(sim::now() / sim::kMs) + 1) + "ms " + what + "\n";
  ASSERT_TRUE(fwh::board().script().parse(line, &err)) << err;
  fwh::board().script().start();
}

void boot_decode_mode() {
  mqueue_init();
  ASSERT_EQ(dsptest::start_vout0(), 0);
  ASSERT_EQ(dsp_boot(1), 0);
  vout_dsp_set_size(640, 480, 0, 0, 0, 0);
}

// Feeds every access unit as the demuxer does (input ring and job), waiting
// while the ring or the job ring is full; the last job takes the end of
// sequence. Counts the jobs whose slice wraps round the ring's end.
int feed_all(int in, const std::vector<Au>& aus, int* wrapped) {
  const std::uint32_t len = iavobj_get_bits_len(in);
  int fed = 0;
  for (std::size_t k = 0; k < aus.size(); ++k) {
    Bytes b = aus[k].bytes;
    if (k + 1 == aus.size()) b.insert(b.end(), {0, 0, 0, 1, 0x0a});
    for (int t = 0; t < 2000; ++t) {
      const std::uint32_t used = (iavobj_get_bits_wp(in) + len - 1 - iavobj_get_bits_rp(in)) % len;
      if (len - used > b.size() + 64 && cavld_job_space() > 0) break;
      dly_tsk(5);
    }
    std::uint32_t last = 0;
    const std::uint32_t first = put(in, b, &last);
    if (last < first) ++*wrapped;
    EXPECT_EQ(cavld_job_push(first, last, 1), 0);
    ++fed;
  }
  return fed;
}

TEST(CavldPlay, EveryPictureShownIsFfmpegsAcrossBothRingsEndsAndTheRingsEmpty) {
  tsup::require_tool("ffmpeg");
  const Clip clip = make_clip("720x480", "720x480", 90, "-crf 26 -g 30");
  const std::vector<Au> aus = access_units(clip.annexb);
  ASSERT_EQ(aus.size(), clip.md5.size());
  std::vector<std::string> shown;
  std::vector<std::uint32_t> times;
  int wrapped = 0, out_wraps = 0;
  const std::string listing = tsup::temp_path("cavld_pictures.txt");
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    script("dsp pictures " + listing);
    dly_tsk(5);
    fwh::board().dsp().set_picture_hook([&](const dspm::Picture& p, std::uint32_t pts, std::uint64_t) {
      shown.push_back(dspm::picture_md5(p));
      times.push_back(pts);
    });
    // The worker exists for the whole run, from the pipeline's init.
    ASSERT_EQ(plyr_cavlc_init(), 0);
    const std::uint32_t before = pool1_free();
    // An input ring that a few pictures fill, so that slices wrap; an
    // output ring just above the room a wake-up needs, so that output
    // crosses its end.
    const int in = software_decoder(0x40000, 0x70000);
    const int out = plyr_cavlc_output_object();
    const std::uint32_t obase = iavobj_get_bits_base(out);
    const std::uint32_t start[7] = {0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(start_h264_decode(start), 0);
    dly_tsk(100);
    ASSERT_EQ(plyr_cavlc_worker_start(), 0);
    std::uint32_t prev = iavobj_get_bits_wp(out);
    // Feed, watching the output ring's write position go round.
    const int fed = feed_all(in, aus, &wrapped);
    EXPECT_EQ(fed, static_cast<int>(aus.size()));
    for (int t = 0; t < 3000 && (shown.size() < aus.size() || cavld_job_count() > 0); ++t) {
      dly_tsk(10);
      const std::uint32_t wp = iavobj_get_bits_wp(out);
      if (wp < prev) ++out_wraps;
      prev = wp;
    }
    dly_tsk(300);
    EXPECT_EQ(cavld_job_count(), 0) << "no job left";
    // Read positions name the next byte to read, write positions the next
    // byte to write: equal when everything written was read.
    EXPECT_EQ(iavobj_get_bits_rp(in), iavobj_get_bits_wp(in)) << "the input read up to its last byte";
    dsp_decode_msg_t m{};
    iav_get_decode_msg(&m);
    const std::uint32_t orp = iavobj_get_bits_rp(out), owp = iavobj_get_bits_wp(out);
    EXPECT_EQ(orp, owp) << "the output object empties: read 0x" << std::hex << orp << ", next write 0x" << owp << ", base 0x" << obase
        << ", decoder at 0x" << m.h264_bits_fifo;
    EXPECT_EQ(plyr_cavlc_worker_stop(), 0);
    EXPECT_EQ(plyr_cavlc_refused(), 0u);
    EXPECT_EQ(iav_get_total_error_count(), 0u);
    EXPECT_EQ(get_latest_pts(), (aus.size() - 1) * kTick) << "the GOP headers passed through set the times";
    ASSERT_EQ(stop_h264_decode(0), 0);
    EXPECT_EQ(plyr_cavlc_release(), 0);
    iavobj_delete(in);
    EXPECT_EQ(pool1_free(), before) << "pool 1 as before the open (the worker stays for the run)";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_GT(wrapped, 0) << "slices wrapped round the input ring";
  EXPECT_GT(out_wraps, 0) << "output crossed the output ring's end";
  EXPECT_EQ(shown, clip.md5) << "every picture shown is ffmpeg's, in order";
  ASSERT_EQ(times.size(), aus.size());
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], k * kTick) << "picture " << k;
  // The board's listing: "N WxH BYTES MD5" per picture, ffmpeg's hashes.
  EXPECT_EQ(tsup::dsp_pictures(tsup::read_text(listing), 720, 480), clip.md5);
}

// Jobs queued with the worker stopped; the glue's own step and synchronous
// decode run from the test.
TEST(CavldPlay, SkippingAndTheSynchronousDecodeTakeTheJobsTheyShould) {
  tsup::require_tool("ffmpeg");
  const Clip p_clip = make_clip("p_320x240", "320x240", 24, "-crf 26 -g 300");
  const Clip i_clip = make_clip("i_320x240", "320x240", 12, "-crf 26 -g 1");
  const std::vector<Au> p_aus = access_units(p_clip.annexb), i_aus = access_units(i_clip.annexb);
  struct Row {
    const char* what;
    const std::vector<Au>* aus;
    int jobs;
    std::uint32_t want;  // decode_now's count
    int decoded;         // jobs it took
  };
  const Row rows[] = {
      {"ten jobs, one I slice: eight", &p_aus, 10, 10, 8},
      {"ten I slices: after the fourth", &i_aus, 10, 10, 4},
      {"fewer queued than asked", &p_aus, 3, 8, 3},
  };
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    const int in = software_decoder(0x80000, 0x100000);
    const int out = plyr_cavlc_output_object();
    {
      // The software path's set-up names a second ring, or fails.
      dsp_h264_dec_setup_param_t setup{};
      setup.obj = static_cast<std::uint32_t>(in);
      EXPECT_EQ(setup_h264_decode(&setup, 0, 0), -1);
      EXPECT_EQ(iav_get_decode_source(), 0) << "left as the last good set-up made it";
    }
    int wrapped = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      empty_software_path(in, out);
      std::vector<Au> some(row.aus->begin(), row.aus->begin() + row.jobs);
      feed_all(in, some, &wrapped);
      std::uint32_t rec[5] = {iavobj_get_bits_base(in), 0, row.want, 0, 0};
      ASSERT_EQ(plyr_cavlc_decode_now(rec), 0);
      EXPECT_EQ(rec[2], static_cast<std::uint32_t>(row.decoded));
      EXPECT_EQ(cavld_job_count(), row.jobs - row.decoded);
      EXPECT_EQ(rec[0], iavobj_get_bits_base(out));
      EXPECT_EQ(rec[1], iavobj_get_bits_wp(out) - 1);
      EXPECT_GT(rec[1], rec[0]);
    }
    // Skip mode 4: the first wake-up decodes, the next three do not, the
    // fifth does; mode 0 decodes at every wake-up.
    cavld_job_reset();
    iavobj_flush(in);
    iavobj_flush(out);
    plyr_cavlc_reset();
    std::vector<Au> some(p_aus.begin(), p_aus.begin() + 8);
    feed_all(in, some, &wrapped);
    ASSERT_EQ(plyr_cavlc_set_skip(4), 0);
    std::vector<int> left;
    for (int k = 0; k < 5; ++k) {
      cavld_player_step();
      left.push_back(cavld_job_count());
    }
    EXPECT_EQ(left, (std::vector<int>{7, 7, 7, 7, 6}));
    ASSERT_EQ(plyr_cavlc_set_skip(0), 0);
    cavld_player_step();
    cavld_player_step();
    EXPECT_EQ(cavld_job_count(), 4);
    plyr_cavlc_release();
    iavobj_delete(in);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A picture the transcoder refuses, and a wrapping slice longer than the
// wrap buffer: nothing announced, the input released, the job gone, and a
// decode error reported as the DSP interface reports the DSP's.
TEST(CavldPlay, ARefusedPictureIsADecodeErrorAndTheNextDecodes) {
  tsup::require_tool("ffmpeg");
  const Clip clip = make_clip("p_320x240", "320x240", 24, "-crf 26 -g 300");
  const std::vector<Au> aus = access_units(clip.annexb);
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    const int in = reporting_software_decoder(0x40000, 0x100000);
    const int out = plyr_cavlc_output_object();
    // Picture 0 sound, then a picture whose first unit has no start code
    // (refused), a wrapping job over 64 KB, then picture 1.
    std::vector<Au> feed = {aus[0]};
    Au bad = aus[1];
    bad.bytes[0] = 0xff;
    feed.push_back(bad);
    int wrapped = 0;
    feed_all(in, feed, &wrapped);
    std::vector<std::uint32_t> wps;
    auto step = [&](int k) {
      const std::uint32_t rp_before = iavobj_get_bits_rp(in);
      cavld_player_step();
      wps.push_back(iavobj_get_bits_wp(out));
      EXPECT_NE(iavobj_get_bits_rp(in), rp_before) << "job " << k << "'s input released";
      EXPECT_EQ(cavld_job_count(), 0) << "job " << k << " removed";
    };
    ASSERT_EQ(cavld_job_count(), 2);
    cavld_player_step();
    wps.push_back(iavobj_get_bits_wp(out));
    step(1);
    // 70 KB of filler whose job wraps round the ring's end.
    const std::uint32_t limit = iavobj_get_bits_limit(in);
    std::uint32_t last = 0;
    Bytes pad(limit - iavobj_get_bits_wp(in) + 1 - 100, 0);
    put(in, pad, &last);
    iavobj_dsp_update_bits_rp(in, static_cast<std::uint32_t>(pad.size()));
    const std::uint32_t first = put(in, Bytes(70000, 0), &last);
    ASSERT_LT(last, first);
    ASSERT_EQ(cavld_job_push(first, last, 1), 0);
    step(2);
    std::vector<Au> next(aus.begin() + 1, aus.begin() + 2);
    feed_all(in, next, &wrapped);
    step(3);
    EXPECT_NE(wps[0], iavobj_get_bits_base(out));
    EXPECT_EQ(wps[1], wps[0]) << "a refused picture announces nothing";
    EXPECT_EQ(wps[2], wps[1]) << "nor does a slice over the wrap buffer";
    EXPECT_NE(wps[3], wps[2]) << "the next picture decodes";
    EXPECT_EQ(plyr_cavlc_refused(), 2u);
    const int t3 = iav_sync_param_of(3)->frames_queue;
    std::vector<dsptest::Msg> msgs = dsptest::drain(t3);
    const auto err = std::find_if(msgs.begin(), msgs.end(), [](const dsptest::Msg& m) { return m.code == IAV_MSG_DEC_ERROR; });
    ASSERT_NE(err, msgs.end()) << "0x50000050 on the decode queue";
    EXPECT_EQ(err->p1, 0x1cu);
    EXPECT_EQ(err->p2, 1u);
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](const dsptest::Msg& m) { return m.code == IAV_MSG_DEC_ERROR; }),
              1)
        << "the second within ten of the first is not reported again";
    plyr_cavlc_release();
    iavobj_delete(in);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Streams the transcoder does not take: their pictures are refused, count
// as decoder errors and leave nothing in the output ring.
TEST(CavldPlay, StreamsOutsideTheSupportedSetAreRefusedPictureByPicture) {
  tsup::require_tool("ffmpeg");
  struct Row {
    const char* name;
    std::string size, params;
    bool all;  // every picture refused (else at least one)
  };
  const Row rows[] = {
      {"main_b", "320x240", "-profile:v main -x264-params cabac=0:bframes=2:b-adapt=0:weightp=0:8x8dct=0", true},
      {"hd_3600_mbs", "1280x720", "-x264-params " + kParams, true},
      {"p8x8", "320x240", "-x264-params cabac=0:bframes=0:weightp=0:8x8dct=0:ref=2:partitions=p8x8", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> cmds = {"ffmpeg -v error -y -f lavfi -i testsrc2=size=" + row.size +
                                           ":rate=30 -frames:v 8 -pix_fmt yuv420p -c:v libx264 " + row.params +
                                           " src.264"};
    std::string err;
    const std::string dir = tsup::cached_commands(std::string("cavld_refused_") + row.name, cmds, {"ffmpeg"}, "", &err);
    ASSERT_FALSE(dir.empty()) << err;
    const std::vector<Au> aus = access_units(tsup::read_file(dir + "/src.264"));
    ASSERT_EQ(aus.size(), 8u);
    std::uint32_t refused = 0, written = 0;
    auto r = dsptest::boot_run([&] {
      boot_decode_mode();
      const int in = software_decoder(0x100000, 0x100000);
      const int out = plyr_cavlc_output_object();
      int wrapped = 0;
      feed_all(in, aus, &wrapped);
      const std::uint32_t wp0 = iavobj_get_bits_wp(out);
      for (std::size_t k = 0; k < aus.size(); ++k) cavld_player_step();
      EXPECT_EQ(cavld_job_count(), 0);
      EXPECT_EQ(iavobj_get_bits_rp(in), iavobj_get_bits_wp(in)) << "every input released";
      refused = plyr_cavlc_refused();
      written = iavobj_get_bits_wp(out) - wp0;
      plyr_cavlc_release();
      iavobj_delete(in);
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
    if (row.all) {
      EXPECT_EQ(refused, aus.size());
      EXPECT_EQ(written, 0u) << "nothing announced";
    } else {
      EXPECT_GE(refused, 1u);
      EXPECT_LT(refused, aus.size()) << "the I picture decodes";
    }
  }
}

// The thumbnail variant converts one picture in place; a picture whose
// conversion would run past the object's limit fails and writes nothing.
TEST(CavldPlay, TheThumbnailVariantConvertsInPlaceAndNeverPastTheLimit) {
  tsup::require_tool("ffmpeg");
  const Clip clip = make_clip("p_320x240", "320x240", 24, "-crf 26 -g 300");
  const std::vector<Au> aus = access_units(clip.annexb);
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    ASSERT_EQ(plyr_cavlc_init(), 0);
    ASSERT_EQ(plyr_cavlc_alloc_thumb_buffers(), 0);
    const int obj = iavobj_create(0x40000, 1024);
    ASSERT_GT(obj, 0);
    ASSERT_EQ(plyr_cavlc_thumb_setup(obj), 0);
    const std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
    const Bytes& pic = aus[0].bytes;
    std::memcpy(dram_ptr(base), pic.data(), pic.size());
    std::uint32_t n = 0;
    ASSERT_EQ(plyr_cavlc_convert_in_place(base, static_cast<std::uint32_t>(pic.size()), &n), 0);
    ASSERT_GT(n, pic.size()) << "the records take more room than the CAVLC bits";
    // The converted picture is what the model rebuilds into x264's slice.
    dspm::CavldReader reader;
    const auto* conv = static_cast<const std::uint8_t*>(dram_span(base, n));
    dspm::CavldReader::Result res = reader.read(conv, n, n);
    ASSERT_EQ(res.kind, dspm::CavldReader::Kind::Picture) << res.why;
    EXPECT_EQ(res.used, n);
    // Near the limit: the conversion does not fit and nothing changes.
    const std::uint32_t at = limit + 1 - static_cast<std::uint32_t>(pic.size()) - 16;
    std::memcpy(dram_ptr(at), pic.data(), pic.size());
    const Bytes before(static_cast<const std::uint8_t*>(dram_span(at, limit - at + 1)),
                       static_cast<const std::uint8_t*>(dram_span(at, limit - at + 1)) + (limit - at + 1));
    EXPECT_EQ(plyr_cavlc_convert_in_place(at, static_cast<std::uint32_t>(pic.size()), &n), -1);
    const auto* after = static_cast<const std::uint8_t*>(dram_span(at, limit - at + 1));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after)) << "nothing written";
    plyr_cavlc_release();
    iavobj_delete(obj);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}


// The start record that the synchronous decode answers names the pictures
// it put into the output ring: refused pictures among the queued ones are in
// neither the range nor the count, and a restart whose queued pictures are
// all refused names none (the ring still holds the last run's pictures).
TEST(CavldPlay, TheSynchronousDecodeCountsOnlyThePicturesItPutIntoTheRing) {
  tsup::require_tool("ffmpeg");
  const Clip clip = make_clip("p_320x240", "320x240", 24, "-crf 26 -g 300");
  const std::vector<Au> aus = access_units(clip.annexb);
  Au bad = aus[1];
  bad.bytes[0] = 0xff;  // no start code: refused
  struct Row {
    const char* what;
    std::vector<Au> before;  // decoded, then the output ring flushed as a restart does
    std::vector<Au> queued;
    std::uint32_t pictures;
  };
  const Row rows[] = {
      {"a refused picture between two", {}, {aus[0], bad, aus[1]}, 2},
      {"every queued picture refused after a run", {aus[0], aus[1]}, {bad, bad}, 0},
  };
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    const int in = software_decoder(0x80000, 0x100000);
    const int out = plyr_cavlc_output_object();
    int wrapped = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      empty_software_path(in, out);
      if (!row.before.empty()) {
        feed_all(in, row.before, &wrapped);
        std::uint32_t first[5] = {iavobj_get_bits_rp(in), 0, 8, 0, 0};
        ASSERT_EQ(plyr_cavlc_decode_now(first), 0);
        iavobj_flush(out);
        plyr_cavlc_reset();
      }
      feed_all(in, row.queued, &wrapped);
      const std::uint32_t refused = plyr_cavlc_refused();
      std::uint32_t rec[5] = {iavobj_get_bits_rp(in), 0, 8, 0, 0};
      ASSERT_EQ(plyr_cavlc_decode_now(rec), 0);
      EXPECT_EQ(plyr_cavlc_refused() - refused, row.queued.size() - row.pictures);
      EXPECT_EQ(cavld_job_count(), 0);
      // The pictures the named range holds, by the model's reader.
      ASSERT_GE(rec[1], rec[0]);
      const std::uint32_t n = rec[1] - rec[0] + 1;
      const auto* bytes = static_cast<const std::uint8_t*>(dram_span(rec[0], n));
      dspm::CavldReader reader;
      std::uint32_t in_range = 0;
      for (std::size_t at = 0; at < n;) {
        dspm::CavldReader::Result x = reader.read(bytes + at, n - at, n - at);
        if (x.kind != dspm::CavldReader::Kind::Picture || x.used == 0) break;
        ++in_range;
        at += x.used;
      }
      EXPECT_EQ(rec[2], row.pictures) << "the start record's count: jobs taken, not pictures put into the ring";
      EXPECT_EQ(in_range, row.pictures) << "pictures in the named range 0x" << std::hex << rec[0] << "-0x" << rec[1];
      if (row.pictures == 0) {
        // Started as the player starts the software path's decoder: the
        // DSP shows nothing of the last run.
        std::size_t shown = 0;
        fwh::board().dsp().set_picture_hook([&](const dspm::Picture&, std::uint32_t, std::uint64_t) { ++shown; });
        const std::uint32_t start[7] = {rec[0], rec[1], rec[2], 0, 0, 0, 0};
        ASSERT_EQ(start_h264_decode(start), 0);
        dly_tsk(500);
        EXPECT_EQ(shown, 0u) << "pictures of the last run shown again";
        fwh::board().dsp().set_picture_hook(nullptr);
        stop_h264_decode(0);
      }
    }
    plyr_cavlc_release();
    iavobj_delete(in);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Pictures the software path refuses and the DSP's own decode errors are
// one count under one rule: reported at once, then at every tenth more, so
// the totals on the decode queue only go up.
TEST(CavldPlay, RefusedPicturesAndTheDspsErrorsShareOneCountAndRule) {
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    const int in = reporting_software_decoder(0x40000, 0x100000);
    const int t3 = iav_sync_param_of(3)->frames_queue;
    auto refuse = [&](int n) {
      for (int k = 0; k < n; ++k) {
        std::uint32_t last = 0;
        const std::uint32_t first = put(in, Bytes(64, 0xff), &last);  // no start code
        ASSERT_EQ(cavld_job_push(first, last, 1), 0);
        cavld_player_step();
      }
    };
    auto totals = [&] {
      std::vector<std::uint32_t> v;
      for (const dsptest::Msg& m : dsptest::drain(t3))
        if (m.code == IAV_MSG_DEC_ERROR) {
          EXPECT_EQ(m.p1, 0x1cu);
          v.push_back(m.p2);
        }
      return v;
    };
    dsptest::drain(t3);
    refuse(5);
    EXPECT_EQ(totals(), std::vector<std::uint32_t>{1}) << "the first at once, the next four within ten";
    // 25 errors of the DSP's own: the running total goes from 6 to 30.
    fwh::board().dsp().inject_error(0x1c, 25);
    for (int t = 0; t < 500 && iav_get_total_error_count() < 25; ++t) dly_tsk(10);
    ASSERT_EQ(iav_get_total_error_count(), 25u);
    dly_tsk(50);
    EXPECT_EQ(totals(), (std::vector<std::uint32_t>{11, 21}));
    refuse(1);
    EXPECT_EQ(totals(), std::vector<std::uint32_t>{31}) << "the sixth refused picture is the tenth after 21";
    EXPECT_EQ(plyr_cavlc_error_total(), 31u);
    plyr_cavlc_release();
    iavobj_delete(in);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The model reads the software path's stream as the DSP does: a picture
// whose data unit is damaged, or whose slice comes without one, is a
// decode error (status 0x1c, the total one up) and is not shown; every
// other picture, the next one included, shows as ffmpeg's.
TEST(CavldPlay, TheModelRefusesADamagedOrMissingDataUnitAndShowsTheNextPicture) {
  tsup::require_tool("ffmpeg");
  const Clip clip = make_clip("i_320x240", "320x240", 12, "-crf 26 -g 1");
  const std::vector<Au> aus = access_units(clip.annexb);
  ASSERT_EQ(aus.size(), clip.md5.size());
  constexpr std::size_t kBad = 5;
  // Offsets from the data unit's start code: its type at 4, L (32 bits,
  // big-endian) at 5, V at 12.
  struct Row {
    const char* what;
    std::function<void(std::uint8_t* du)> mutate;
  };
  const std::vector<Row> rows = {
      {"V not 3 + 4k", [](std::uint8_t* du) { du[12] ^= 0x01; }},
      {"L past the announced bytes", [](std::uint8_t* du) { du[5] = 0x7f; }},
      {"L one block shorter: records past L", [](std::uint8_t* du) {
         std::uint32_t L = std::uint32_t{du[7]} << 8 | du[8];
         L -= 32;
         du[7] = static_cast<std::uint8_t>(L >> 8);
         du[8] = static_cast<std::uint8_t>(L);
       }},
      {"no data unit: the slice's data is CAVLC", [](std::uint8_t* du) { du[4] ^= 0x02; }},
  };
  std::vector<std::string> want = clip.md5;
  want.erase(want.begin() + kBad);
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    const int in = reporting_software_decoder(0x80000, 0x100000);
    const int out = plyr_cavlc_output_object();
    int wrapped = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      empty_software_path(in, out);
      feed_all(in, aus, &wrapped);
      // Each picture converted alone, its range in the output ring kept.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (std::size_t k = 0; k < aus.size(); ++k) {
        const std::uint32_t first = iavobj_get_bits_wp(out);
        std::uint32_t rec[5] = {iavobj_get_bits_rp(in), 0, 1, 0, 0};
        ASSERT_EQ(plyr_cavlc_decode_now(rec), 0);
        ASSERT_EQ(rec[2], 1u);
        ranges.emplace_back(first, iavobj_get_bits_wp(out) - 1);
      }
      // The damaged picture's data unit: the unit of type 27.
      const auto [b0, b1] = ranges[kBad];
      auto* bytes = static_cast<std::uint8_t*>(dram_span(b0, b1 - b0 + 1));
      std::uint8_t* du = nullptr;
      for (std::uint32_t i = 0; i + 4 < b1 - b0 && du == nullptr; ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 && (bytes[i + 4] & 0x1f) == 27)
          du = bytes + i;
      ASSERT_NE(du, nullptr);
      row.mutate(du);
      std::vector<std::string> shown;
      fwh::board().dsp().set_picture_hook(
          [&](const dspm::Picture& p, std::uint32_t, std::uint64_t) { shown.push_back(dspm::picture_md5(p)); });
      dsptest::drain(iav_sync_param_of(3)->frames_queue);
      const std::uint32_t start[7] = {0, 0, 0, 0, 0, 0, 0};
      ASSERT_EQ(start_h264_decode(start), 0);
      dly_tsk(100);
      for (const auto& [first, last] : ranges) ASSERT_EQ(dsp_cmd_bits_fifo_update(first, last, 1), 0);
      for (int t = 0; t < 300 && shown.size() < want.size(); ++t) dly_tsk(10);
      dly_tsk(200);
      const std::uint32_t total = iav_get_total_error_count();
      EXPECT_EQ(total, 1u) << "one decode error in the run";
      const std::vector<dsptest::Msg> msgs = dsptest::drain(iav_sync_param_of(3)->frames_queue);
      const auto err = std::find_if(msgs.begin(), msgs.end(), [](const dsptest::Msg& m) { return m.code == IAV_MSG_DEC_ERROR; });
      if (&row == &rows.front()) {
        ASSERT_NE(err, msgs.end()) << "0x50000050 on the decode queue";
        EXPECT_EQ(err->p1, 0x1cu);
        EXPECT_EQ(err->p2, total);
      }
      fwh::board().dsp().set_picture_hook(nullptr);
      EXPECT_EQ(shown, want) << "every picture but the damaged one, as ffmpeg's";
      stop_h264_decode(0);
      dly_tsk(50);
    }
    plyr_cavlc_release();
    iavobj_delete(in);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The demuxer puts the end of sequence after the clip's last picture and
// extends that picture's job to take it. When the worker has already taken
// the job, the end of sequence must still reach the DSP (it drains the
// decoder) and its bytes must still go back to the input ring.
TEST(CavldPlay, AnEndOfSequencePutAfterTheWorkerTookTheLastPictureIsNotLost) {
  tsup::require_tool("ffmpeg");
  const Clip clip = make_clip("p_320x240", "320x240", 24, "-crf 26 -g 300");
  const std::vector<Au> aus = access_units(clip.annexb);
  struct Row {
    const char* what;
    bool taken;  // the worker took the last picture's job before the end of sequence came
  };
  const Row rows[] = {{"the job still queued", false}, {"the job already taken", true}};
  auto r = dsptest::boot_run([&] {
    boot_decode_mode();
    const int in = software_decoder(0x40000, 0x100000);
    const int out = plyr_cavlc_output_object();
    ASSERT_EQ(plyr_cavlc_set_skip(0), 0);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      empty_software_path(in, out);
      std::uint32_t last = 0;
      const std::uint32_t first = put(in, aus[0].bytes, &last);
      ASSERT_EQ(cavld_job_push(first, last, 1), 0);
      if (row.taken) {
        cavld_player_step();
        ASSERT_EQ(cavld_job_count(), 0);
      }
      // As fmt_demux_put_eos_nal does.
      put(in, Bytes{0, 0, 0, 1, 0x0a}, &last);
      cavld_job_set_last_end(last);
      cavld_player_step();
      cavld_player_step();
      EXPECT_EQ(cavld_job_count(), 0);
      EXPECT_EQ(iavobj_get_bits_rp(in), iavobj_get_bits_wp(in)) << "the end of sequence's bytes go back to the input";
      const std::uint32_t base = iavobj_get_bits_base(out), wp = iavobj_get_bits_wp(out);
      ASSERT_GT(wp, base);
      const auto* o = static_cast<const std::uint8_t*>(dram_span(base, wp - base));
      const Bytes eos = {0, 0, 0, 1, 0x0a};
      EXPECT_NE(std::search(o, o + (wp - base), eos.begin(), eos.end()), o + (wp - base))
          << "the output ring carries the end of sequence to the DSP";
    }
    plyr_cavlc_release();
    iavobj_delete(in);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
