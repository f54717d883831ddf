/*
 * Feeds fixture frames to a muxer as live encoders would and reports how the muxer fared. A
 * fixture is made by a host tool or read back from its directory; its lines give each frame's
 * place in the stream files. The recording sorts them by stream, sets up the IAV queues and the
 * movie record, then repeats: fill the queues, call process, drain what was consumed, until a
 * result or a stall ends it. Its state, movie record and index memory are static, so two
 * recordings must not overlap.
 */
#include "iso_feeder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dsp/iavobj.h"
#include "kernel/itron.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "soc/dram.h"
#include "test_support/card_image.h"

namespace isofeed {

// The DSP writes 4-byte start codes only; x264 writes 3-byte ones inside a
// picture.
std::vector<std::uint8_t> long_start_codes(const std::uint8_t* p, std::uint32_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n + 64);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A zero goes in before 00 00 01 unless the byte before is already zero, so 00 00 01 65
    // becomes 00 00 00 01 65 while a 4-byte code passes unchanged.
    if (i + 2 < n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (i == 0 || p[i - 1] != 0)) out.push_back(0);
    out.push_back(p[i]);
  }
  return out;
}

namespace {

// Packs four ASCII characters, first one highest: "avc1" gives 0x61766331. A shorter code is
// padded with spaces, as in "gps ".
std::uint32_t fourcc(const char* s) {
  return static_cast<std::uint32_t>(s[0]) << 24 | static_cast<std::uint32_t>(s[1]) << 16 |
         static_cast<std::uint32_t>(s[2]) << 8 | static_cast<std::uint32_t>(s[3]);
}

}  // namespace


int Fixture::video_frames() const {
  int n = 0;
  for (const Line& l : lines) n += l.stream == 0;
  return n;
}

int Fixture::gop_m() const {
  int run = 0, longest = 0;
  for (const Line& l : lines) {
    // Lines of other streams are passed over before the reset below, so audio between two B
    // pictures does not break a run.
    if (l.stream != 0) continue;
    run = l.type == 4 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest + 1;
}

std::vector<std::size_t> Fixture::shown_of_first(std::size_t n) const {
  std::vector<std::uint32_t> pts;
  for (const Line& l : lines)
    if (l.stream == 0 && pts.size() < n) pts.push_back(l.pts);
  const auto tick = static_cast<std::uint32_t>(90000ull * scale / rate);
  std::vector<std::size_t> shown;
  // The difference is taken modulo 2^30, so stamps may wrap: at 30000/1001 a tick is 3003, and a
  // first stamp of 0x3FFFF445 followed by 0 still gives index 1.
  for (std::uint32_t t : pts) shown.push_back(((t - pts[0]) & 0x3fffffffu) / tick);
  std::sort(shown.begin(), shown.end());
  return shown;
}

bool make_fixture(const std::string& tools_dir, const std::string& dir, double seconds, std::uint32_t rate,
                  std::uint32_t scale, bool text, Fixture* out, std::string* err) {
  // Standard error joins the pipe so that a failed run's message ends up in *err.
  const std::string cmd = fixture_command(tools_dir, dir, seconds, rate, scale, text) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *err = "cannot run the fixture tool";
    return false;
  }
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) said += buf;
  if (pclose(p) != 0) {
    *err = "iav_fixture.py failed: " + said;
    return false;
  }
  return load_fixture(dir, rate, scale, text, out);
}

bool load_fixture(const std::string& dir, std::uint32_t rate, std::uint32_t scale, bool text, Fixture* out) {
  out->dir = dir;
  out->rate = rate;
  out->scale = scale;
  out->text = text;
  out->lines.clear();
  std::ifstream in(dir + "/frames.txt");
  Line l{};
  while (in >> l.stream >> l.type >> l.pts >> l.offset >> l.size) out->lines.push_back(l);
  out->h264 = tsup::read_file(dir + "/src.h264");
  out->audio = tsup::read_file(dir + "/audio.bin");
  if (text) out->gps = tsup::read_file(dir + "/text.bin");
  return !out->lines.empty();
}

namespace {

// What a recording holds on the heap lives here, reachable after a power cut
// ends the run in the middle of it.
struct RecordState {
  Result res;
  // By stream: 0 video, 1 audio, 2 text. The pointers lead into the fixture's lines or the two
  // vectors below, so the fixture must outlive the run.
  std::vector<const Line*> lists[3];
  std::vector<Line> cycled, raw_lines;
  Queue q[3];
};
RecordState& record_state() {
  static RecordState s;
  return s;
}

}  // namespace

Result record(const Fixture& fx, const Options& opt) {
  RecordState& state = record_state();
  // Drops what the previous run left, including one that was cut off before its end.
  state = RecordState{};
  Result& res = state.res;
  auto& lists = state.lists;
  for (const Line& l : fx.lines) lists[l.stream].push_back(&l);
  std::vector<Line>& cycled = state.cycled;
  if (fx.text && opt.text_ticks != 0 && !lists[2].empty()) {
    // As many samples as fit the whole fixture's video time: 300 frames at 30000/1001 last 900900
    // ticks, which at 45000 ticks a sample gives 20.
    std::size_t n = static_cast<std::size_t>(lists[0].size() * 90000.0 * fx.scale / fx.rate / opt.text_ticks);
    for (std::size_t i = 0; i < n; ++i) cycled.push_back(*lists[2][i % lists[2].size()]);
    lists[2].clear();
    // Pointers are taken once the vector is complete, because a push_back could move its elements.
    for (const Line& l : cycled) lists[2].push_back(&l);
  }
  std::vector<Line>& raw_lines = state.raw_lines;
  if (opt.raw_frame != 0) {
    lists[1].clear();
    // Whole frames only: 10000 bytes cut by 4096 give two frames, and the last 1808 bytes are not
    // fed.
    for (std::uint32_t k = 0; (k + 1) * opt.raw_frame <= opt.raw_audio.size(); ++k) {
      // The product needs 64 bits: with 1024 samples a frame it passes 32 bits at k = 47.
      auto ticks = static_cast<std::uint32_t>(std::uint64_t{k} * opt.frmsz_a * 90000 / opt.sample_rate);
      // Stamps start 65536 ticks below the 30-bit wrap, so the run crosses it: at 1920 ticks a
      // frame, frame 35 is stamped 1664.
      raw_lines.push_back({1, 0, (0x3FFF0000u + ticks) & 0x3FFFFFFFu, k * opt.raw_frame, opt.raw_frame});
    }
    for (const Line& l : raw_lines) lists[1].push_back(&l);
  }
  // The cut applies to video alone; audio and text are still fed to their ends.
  std::size_t nv = !opt.video ? 0 : opt.video_frames < 0 ? lists[0].size() : std::min<std::size_t>(opt.video_frames, lists[0].size());
  auto& q = state.q;
  // The encoder's IAV pool (the DSP start makes it on a camera).
  if (iav_mpl_ref() == 0 && iav_mpl_init(4u << 20) != 0) {
    res.problem = "IAV pool";
    return res;
  }
  if (!q[0].create(IAV_ROLE_VIDEO_ENC, opt.video_ring ? opt.video_ring : 1u << 20, 64) || !q[1].create(IAV_ROLE_AUDIO_ENC, 64u << 10, 64) ||
      (fx.text && !q[2].create(IAV_ROLE_EXT1, 4096, 16))) {
    // The ids go into the message before destroy sets them to 0.
    res.problem = "IAV objects " + std::to_string(q[0].id) + " " + std::to_string(q[1].id) + " " +
                  std::to_string(q[2].id) + " pool " + std::to_string(iav_mpl_ref());
    for (Queue& x : q) x.destroy();
    return res;
  }
  static fmt_movie_t m;
  m = fmt_movie_t{};
  static std::uint8_t idx_mem[4608];
  const mw_stream_ops* sops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_aio, reinterpret_cast<VP_INT>(&sops));
  STREAM_CONTEXT* sctx = mw_stream_ctx_get();
  INDEX_CONTEXT* ictx = mw_index_ctx_get();
  if (!sops || !sctx || !ictx) {
    res.problem = "stream or index handle";
    for (Queue& x : q) x.destroy();
    return res;
  }
  m.type = FMT_KIND_MOVIE;
  // Two bytes a character plus the terminator; opt.name must fit in m.name.
  std::memcpy(m.name, opt.name, 2 * (std::char_traits<char16_t>::length(opt.name) + 1));
  std::memcpy(m.idx_name, m.name, sizeof m.name);
  m.p_sink = {sops, sctx};
  m.idx_ops = opt.index ? opt.index : &idx_temp_ops;
  m.idx_handle = ictx;
  m.idx_mem = idx_mem;
  m.limit = opt.limit;
  m.split_time = opt.split_time;
  m.final_close = 1;
  m.split_no = 1;
  if (opt.audio) {
    m.audio_fmt = opt.audio_fmt;
    m.channels = opt.channels;
    m.sample_rate = opt.sample_rate;
    m.frmsz_a = static_cast<std::uint16_t>(opt.frmsz_a);
    m.bits_per_sample = static_cast<std::uint8_t>(opt.bits);
  }
  m.aobj_id = static_cast<std::uint32_t>(q[1].id);
  m.abits_base = q[1].base;
  m.abits_limit = q[1].base + q[1].len;
  m.min_brate = opt.min_brate;
  m.max_brate = opt.max_brate;
  m.vcodec = opt.video ? fourcc("avc1") : 0;
  m.mode = 1;
  m.M = static_cast<std::uint16_t>(fx.gop_m());
  m.N = 15;
  m.idr_interval = 2;
  m.ar_x = 16;
  m.ar_y = 9;
  m.width = 1280;
  m.height = 720;
  m.rate = fx.rate;
  m.scale = fx.scale;
  m.vobj_id = static_cast<std::uint32_t>(q[0].id);
  m.vbits_base = q[0].base;
  m.vbits_limit = q[0].base + q[0].len;
  m.vpts_ref = opt.vpts_ref;
  m.first_gop_short = 1;
  m.par_h = m.par_v = 1;
  m.disp_width = 1280;
  m.disp_height = 720;
  m.speed = 1.0;
  // Ticks per frame, kept as a fraction: 3003.0 at 30000/1001.
  m.ref_step = 90000.0 * fx.scale / fx.rate;
  m.loop_rec = opt.loop_rec ? 1 : 0;
  if (fx.text) {
    m.misc_count = 1;
    m.misc[0].type = fourcc("gps ");
    m.misc[0].obj_id = static_cast<std::uint32_t>(q[2].id);
    m.misc[0].bits_base = q[2].base;
    m.misc[0].bits_limit = q[2].base + q[2].len;
    m.misc[0].duration = opt.text_ticks ? opt.text_ticks : 90000;
  }
  ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
  if (opt.aio_buf) sops->func(MW_STREAM_SET_BUF_SIZE, opt.aio_buf);
  if (opt.before_open) opt.before_open(&m);
  res.open = opt.ops->open(&ctx);
  if (opt.after_open) opt.after_open(&ctx);
  std::size_t next[3] = {0, 0, 0};
  // A stream that is off counts as ended from the start, so no end-of-stream descriptor is put for
  // it.
  bool eos_sent[3] = {!opt.video, !opt.audio, !fx.text};
  std::uint32_t fno[3] = {0, 0, 0};
  SYSTIM t0{};
  get_tim(&t0);
  auto due = [&](int s, std::size_t i) {  // the frame was taken by now
    if (!opt.realtime) return true;
    SYSTIM t{};
    get_tim(&t);
    double ms = s == 0 ? i * 1000.0 * fx.scale / fx.rate : s == 1 ? i * 1024000.0 / 48000 : i * 1000.0;
    return ms <= static_cast<double>(t.ltime - t0.ltime);
  };
  // Tops up each stream in turn until its queue is full, its next frame is not yet due or its
  // lines run out; next[] lets the following call resume there.
  auto fill = [&] {
    for (int s = 0; s < 3; ++s) {
      if (s == 2 && !fx.text) continue;
      if (s == 1 && !opt.audio) continue;
      if (s == 0 && !opt.video) continue;
      std::size_t count = s == 0 ? nv : lists[s].size();
      while (next[s] < count) {
        const Line& l = *lists[s][next[s]];
        std::vector<std::uint8_t> frame;
        const std::vector<std::uint8_t>& src =
            s == 0 ? fx.h264 : s == 1 ? (opt.raw_frame ? opt.raw_audio : fx.audio) : fx.gps;
        // The start codes are lengthened before room is asked for, since the added zeros take ring
        // space too.
        if (s == 0)
          frame = long_start_codes(src.data() + l.offset, l.size);
        else
          frame.assign(src.begin() + l.offset, src.begin() + l.offset + l.size);
        if (!q[s].room(static_cast<std::uint32_t>(frame.size())) || !due(s, next[s])) break;
        if (!q[s].put(frame.data(), static_cast<std::uint32_t>(frame.size()), fno[s]++, l.pts,
                      s == 0 ? static_cast<std::uint32_t>(l.type) : 0))
          break;
        ++next[s];
        if (s == 0) ++res.fed_video;
      }
      if (next[s] == count && opt.eos && !eos_sent[s] && q[s].room(0)) {
        // Holds put's result, so an end that did not get in is tried again at the next fill.
        eos_sent[s] = q[s].put(nullptr, IAV_SIZE_EOS, IAV_FRAME_EOS, 0, 0);
      }
    }
  };
  // A split in continuous mode: the file closes with its streams marked
  // ended, not as the recording's last (the muxer keeps its work buffer);
  // the next one starts its times at 0, vdts_off holding the last file's
  // vdts and adts the distance between the two.
  std::size_t splits = 0;
  auto split = [&]() {
    const auto kept = static_cast<std::int64_t>(m.vdts);
    // For example, vdts 900900 and adts 902400 give 1500: the next file's video starts at 0 and
    // its audio at 1500.
    const std::int64_t dis = opt.video && opt.audio ? static_cast<std::int64_t>(m.adts) - kept : 0;
    m.vdts = m.adts = MAX_TIMESTAMP;
    m.final_close = 0;
    // Braced initialisers are evaluated left to right, so close has run before the counts are
    // read.
    res.split_files.push_back({opt.ops->close(&ctx), m.vcfno, m.acfno, m.misc[0].frames});
    m.final_close = 1;
    // The next open uses the same stream context, so the old file is closed and waited for first.
    sops->close(sctx);
    sops->func(MW_STREAM_WAIT_FREE, 0);
    const std::u16string& name = opt.split_names[splits++];
    std::memset(m.name, 0, sizeof m.name);
    // At most one character less than the array holds, so the cleared tail keeps the name
    // terminated.
    std::memcpy(m.name, name.c_str(), 2 * std::min(name.size(), std::size(m.name) - 1));
    std::memcpy(m.idx_name, m.name, sizeof m.name);
    m.split_no = static_cast<std::uint16_t>(m.split_no + 1);
    m.vdts = opt.video ? 0 : MAX_TIMESTAMP;
    m.vdts_off = kept;
    m.adts = opt.audio ? static_cast<std::uint64_t>(dis) : MAX_TIMESTAMP;
    for (ext_track_t& t : m.misc) t.dts -= kept;
    return opt.ops->open(&ctx);
  };
  if (res.open == 0) {
    int calls = 0;
    int stalls = 0;
    std::uint32_t last_progress = 0;
    for (;;) {
      fill();
      if (opt.before_process) opt.before_process(&m, calls);
      int r = opt.ops->process(&ctx, FMT_OP_FORWARD, 4, 0);
      ++calls;
      res.process.push_back(r);
      for (int s = 0; s < 3; ++s) {
        if (q[s].id <= 0 || (s == 2 && opt.keep_consumed_text)) continue;
        const std::uint32_t removed = q[s].drain();
        // As the mux manager: the audio the muxer read is released from
        // its count of frames read.
        if (s == 1) m.aread -= std::min(removed, m.aread);
      }
      // Results -3 to -5 open the next file while names remain; after the last name the same
      // result ends the run below.
      if (r <= -3 && r >= -5 && splits < opt.split_names.size()) {
        if ((res.open = split()) != 0) {
          res.end = r;
          break;
        }
        continue;
      }
      if (r == 1 || r <= -3) {
        res.end = r;
        break;
      }
      std::uint32_t progress = m.vcfno + m.acfno + m.misc[0].frames;
      if (progress != last_progress) stalls = 0;
      last_progress = progress;
      if (r == -2 && opt.realtime) dly_tsk(10);
      if (r == -2) {
        bool more = false;
        for (int s = 0; s < 3; ++s) more = more || next[s] < (s == 0 ? nv : lists[s].size()) || !eos_sent[s];
        // Nothing left to feed, or full queues that the muxer no longer
        // takes from (a stream it waits for stays empty).
        ++stalls;
        // Without progress, the fourth -2 ends a run that has nothing left to feed, the 201st any
        // other. With opt.eos off, a stream that is on never counts as ended, so the longer limit
        // applies.
        if ((!more && stalls > 3) || stalls > 200) {
          res.end = r;
          break;
        }
      } else if (r < 0) {
        res.end = r;
        break;
      }
    }
    if (opt.after_end) opt.after_end(&ctx);
    // Marks both streams ended, as a split does, unless process finished with 1.
    if (opt.close_when_ended && res.end != 1) m.vdts = m.adts = MAX_TIMESTAMP;
  }
  // These two are read as process left them, the counts further down after close.
  res.max_vcfno = m.max_vcfno;
  res.limit = m.limit;
  res.close = opt.ops->close(&ctx);
  if (opt.after_close) opt.after_close();
  res.vcfno = m.vcfno;
  res.acfno = m.acfno;
  res.text_samples = m.misc[0].frames;
  res.text_next = static_cast<std::uint64_t>(m.misc[0].cur_time);
  res.err = m.err;
  sops->close(sctx);
  sops->func(MW_STREAM_WAIT_FREE, 0);
  mw_stream_ctx_release(sctx);
  mw_index_ctx_release(ictx);
  // The queues go last, as the muxer's record refers to their objects and rings until it is
  // closed.
  for (Queue& x : q) x.destroy();
  return res;
}

// Takes a video line, as the offset is into the H.264 data. A 1000-byte picture with four 3-byte
// start codes needs 1004.
std::uint32_t ring_bytes(const Fixture& fx, const Line& l) {
  return static_cast<std::uint32_t>(long_start_codes(fx.h264.data() + l.offset, l.size).size());
}

}  // namespace isofeed
