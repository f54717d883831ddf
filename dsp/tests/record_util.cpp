/*
 * Records a stretch of H.264 video inside a simulated firmware run and reports how it went. The
 * run's body boots the DSP from a card image, sets up encoding, spawns a consumer task, and stops
 * the encoder once enough pictures are in. Frames travel from the DSP through a ring-shaped
 * bitstream object, whose descriptors the consumer takes after each queue message. Body and
 * consumer share one global record, which must be filled before the task is spawned; the
 * consumer's done flag tells the body that the file is closed.
 */
#include "record_util.h"

#include <cstdlib>

#include "board/board.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dspm/dsp_model.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/mqueue.h"

namespace dsprec {

namespace {

// Set from the card callback and polled in boot_dsp, hence volatile.
volatile bool g_card_ready = false;
void card_event(INT slot, INT event) {
  if (slot == SCM_SLOT_SD && event == SCM_EV_READY) g_card_ready = true;
}

// Assembles the word byte by byte, lowest address first: bytes 05 23 01 00 give 0x00012305.
std::uint32_t rd32(std::uint32_t addr) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Hand-over between body and consumer_task, which is spawned without arguments. The Result belongs
// to record's caller chain and is only pointed to here.
struct Consumer {
  int obj = 0;
  int queue = 0;
  bool done = false;
  Result* out = nullptr;
};
Consumer g_con;

// Takes every committed frame into the file; stops at the end of stream.
void consume(ff_file_t* f) {
  Consumer& c = g_con;
  Result& r = *c.out;
  std::uint32_t base = iavobj_get_bits_base(c.obj), limit = iavobj_get_bits_limit(c.obj);
  while (iavobj_check_avail_desc(c.obj) > 0) {
    std::uint32_t d = iavobj_peek_next_frame(c.obj, 1);
    // The size sits above the low 8 bits of the fourth word: 0x00012305 means 0x123, or 291 bytes.
    std::uint32_t frame = rd32(d), start = rd32(d + 8), size = rd32(d + 12) >> 8;
    if (frame == IAV_FRAME_EOS) {
      r.eos = true;
      iavobj_remove_next_frame(c.obj);
      return;
    }
    // The limit is the last valid byte, hence the + 1. With limit - start = 99, a 250-byte frame
    // wraps: 100 bytes from start, then 150 from base.
    std::uint32_t first = size <= limit - start + 1 ? size : limit - start + 1;
    if (ff_fwrite(dram_span(start, first), 1, first, f) != first) ++r.write_errors;
    if (first < size && ff_fwrite(dram_span(base, size - first), 1, size - first, f) != size - first)
      ++r.write_errors;
    ++r.frames;
    // Removed only after both writes, so the bytes are read while the object still holds the
    // frame.
    iavobj_remove_next_frame(c.obj);
  }
}

void consumer_task() {
  Consumer& c = g_con;
  Result& r = *c.out;
  // The middleware starts every task on UTF-16 paths; this one names its
  // file in 8 bits.
  ff_set_own_task_mode(0);
  ff_file_t* f = ff_fopen("d:\\rec.h264", "w");
  if (f == nullptr) {
    r.error = "the consumer cannot open d:\\rec.h264";
    // Set on this path too, so that body does not sit out its whole wait; the error text carries
    // the failure.
    c.done = true;
    return;
  }
  // Until the end of stream is announced and its descriptor taken.
  bool announced = false;
  // The descriptor may be drained on an earlier message than the 0xffff one, so either condition
  // alone could leave a message or a frame untaken.
  while (!r.eos || !announced) {
    VP_INT code, p1, p2;
    if (rcv_mqueue(c.queue, &code, &p1, &p2) != 0) break;
    if (static_cast<std::uint32_t>(code) == IAV_MSG_FRAMES) {
      r.counts.push_back(static_cast<std::uint32_t>(p1));
      announced = static_cast<std::uint32_t>(p1) == 0xffffu;
    }
    consume(f);
  }
  if (ff_fclose(f) != 0) ++r.write_errors;
  // Comes after the close, so a failed close is already counted when body sees the flag.
  c.done = true;
}

bool fail(Result& r, const std::string& why) {
  r.error = why;
  return false;
}

// The run's body; false with r.error set.
bool body(const std::string& img, std::uint32_t frames, const Format& f, const Source& src, Result& r) {
  if (std::string err = boot_dsp(img); !err.empty()) return fail(r, err);
  if (src.start) {
    if (std::string err = src.start(); !err.empty()) return fail(r, err);
  }
  Consumer& c = g_con;
  // Clears the done flag and handles of an earlier run in the same process.
  c = {};
  c.out = &r;
  c.obj = iavobj_create(0x800000, 0x4000);
  c.queue = cre_mqueue(128);
  if (c.obj <= 0 || c.queue <= 0) return fail(r, "no video object or queue");

  dsp_video_preproc_param_t pre{};
  pre.frame_rate = 30;
  pre.vidcap_w = pre.main_w = pre.encode_w = f.width;
  pre.vidcap_h = pre.main_h = pre.encode_h = f.height;
  set_video_preproc(&pre);
  dsp_h264_enc_setup_param_t setup{};
  setup.M = kM;
  setup.N = kN;
  setup.idr_interval = kIdr;
  setup.average_bitrate = 12000000;
  setup.vin_frame_rate = 30;
  setup.obj = static_cast<std::uint32_t>(c.obj);
  if (setup_h264_encode(&setup, 1) != 0) return fail(r, "setup_h264_encode refused");
  if (iavobj_set_frame_thres(c.queue, c.obj, 30) != 0) return fail(r, "no frames threshold");
  // The task dereferences g_con.out at once, so this must follow the assignments above.
  fwh::spawn(60, consumer_task);
  dsp_h264_encode_param_t start{};
  start.frame_cropping_flag = f.crop_bottom != 0 ? 1 : 0;
  start.frame_crop_bottom_offset = f.crop_bottom;  // 1088 coded lines show 1080
  start.vui_flags = f.vui_flags;
  start.aspect_ratio_idc = f.aspect_ratio_idc;
  start.sar_width = f.sar_width;
  start.sar_height = f.sar_height;
  start.video_format = 5;
  start.colour_primaries = start.transfer_characteristics = start.matrix_coefficients = f.colour;
  dly_tsk(100);
  // Taken after the settling delay, so set-up time is not counted in virtual_s.
  sim::Time t0 = sim::now();
  if (start_video_encode(&start, 1) != 0) return fail(r, "start_video_encode refused");
  // The stop reaches the command area at the next interrupt and the DSP
  // reads it at the frame after, which still codes its picture: sent when
  // frames - 2 are in, the DSP codes exactly `frames`.
  dspm::DspModel& dsp = fwh::board().dsp();
  while (dsp.pictures_in() + 2 < frames) dly_tsk(1);
  // For 10 frames the wait above ends at 8. It adds 2 to the count because frames - 2 would wrap
  // for a request of 0 or 1.
  dsp_h264_stop_param_t stop{0, 0, 1};
  if (stop_video_encode(&stop, 1) != 0) return fail(r, "stop_video_encode: no end of stream");
  for (int i = 0; i < 5000 && !c.done; ++i) dly_tsk(1);
  r.virtual_s = static_cast<double>(sim::now() - t0) / static_cast<double>(sim::kSec);
  // Stored before the done check, so a timed-out run still reports its count.
  r.coded = dsp.pictures_in();
  if (!c.done) return fail(r, "the consumer did not finish");
  return true;
}

}  // namespace

std::string boot_dsp(const std::string& img) {
  // Cleared before the callback is registered and the card loaded, so a ready event raised during
  // the load is kept.
  g_card_ready = false;
  if (scardmgr_register_callback(card_event) != 0) return "no card callback";
  std::string err;
  if (!fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) return err;
  for (int waited = 0; waited < 20000 && !g_card_ready; waited += 10) dly_tsk(10);
  if (!g_card_ready) return "the card never became ready";
  if (dsp_boot(0) != 0) return "the DSP did not boot";
  return "";
}

std::string ucode_card(const std::string& img, const std::string& ucode_dir) {
  // mkfs.fat -C refuses to create an image over an existing file.
  std::remove(img.c_str());
  // The steps are chained with &&, so the first failure makes the status non-zero and the result
  // empty. The size is in 1 KiB blocks: 65536 gives 64 MiB.
  std::string cmd = "mkfs.fat -C -F 32 " + img + " 65536 >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " + img +
                    " ::u_code_release && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + ucode_dir + "/code.bin " +
                    ucode_dir + "/memd.bin " + ucode_dir + "/default_binary.1Gbit.bin ::u_code_release/";
  return std::system(cmd.c_str()) == 0 ? img : std::string();
}

Result record(const std::string& img, std::uint32_t frames, const Format& format, const Source& source) {
  Result r;
  fwh::Options o;
  o.bootopt = "app=disable ucode=disable";
  // Allows 0.1 s per picture, three times the 30 Hz frame time, plus 30 s: 300 pictures give 60 s.
  o.until = 30 * sim::kSec + frames * sim::kSec / 10;
  o.scene = source.scene;
  // Stays false if the run ends before body returns; the error is then still empty and is filled
  // from the run's detail.
  bool ok = false;
  r.run = fwh::boot([&] { ok = body(img, frames, format, source, r); }, o);
  if (!ok && r.error.empty()) r.error = "the run ended early: " + r.run.detail;
  return r;
}

}  // namespace dsprec
