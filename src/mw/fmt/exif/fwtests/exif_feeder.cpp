// The still-picture feeder of the EXIF and DNG tests (exif_feeder.h).
#include "exif_feeder.h"

#include <cstring>

#include "dsp/iavobj.h"
#include "iso_feeder.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "soc/dram.h"

namespace exiffeed {

namespace {

// Only the low three bits of the type go into the descriptor flags, so a type of 13 arrives as 5.
std::uint32_t flags_of(const Picture& p) { return p.type & 7u; }

}  // namespace

// Sets up the ring, the file stream and the image record in that order. A set-up failure is named
// in problem and returns early, with open, process and close untouched. If the muxer's open fails,
// no picture is fed and close stays at -99, but the record and the ring's state are still
// collected.
Result mux(const std::vector<std::vector<Picture>>& calls, const Options& opt) {
  Result res;
  isofeed::Queue q;
  if (!q.create(IAV_ROLE_JPEG_ENC, opt.ring, 32)) {
    res.problem = "IAV object";
    q.destroy();
    return res;
  }
  if (opt.wrap_before_end != 0) {
    // A picture already taken fills the ring up to near its end.
    std::vector<std::uint8_t> filler(opt.ring - opt.wrap_before_end, 0x55);
    if (!q.put(filler.data(), static_cast<std::uint32_t>(filler.size()), 0, 0, 5)) {
      res.problem = "filler";
      q.destroy();
      return res;
    }
    // Taking the filler out frees its space but leaves the write position behind it. With a ring
    // of 4194304 bytes and wrap_before_end 100, the filler is 4194204 bytes and the next picture
    // starts 100 bytes before the end.
    iavobj_remove_next_frame(q.id);
    q.sync();
  }
  const mw_stream_ops* sops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&sops));
  STREAM_CONTEXT* sctx = mw_stream_ctx_get();
  if (sops == nullptr || sctx == nullptr || sops->open(sctx, opt.name.c_str(), u"w") < 0) {
    res.problem = "file stream";
    if (sctx) mw_stream_ctx_release(sctx);
    q.destroy();
    return res;
  }
  static fmt_image_t img;
  // The record is static and keeps the last run's values, so it is cleared here; two runs must not
  // overlap.
  img = fmt_image_t{};
  img.type = FMT_KIND_IMAGE;
  // Two bytes per UTF-16 unit, terminator included: the default name of 14 units copies 30 bytes.
  // The name has to fit img.name.
  std::memcpy(img.name, opt.name.c_str(), 2 * (opt.name.size() + 1));
  img.p_source = {sops, sctx};
  img.width = opt.width;
  img.height = opt.height;
  img.thm_width = opt.thm_width;
  img.thm_height = opt.thm_height;
  img.three_pic = opt.three_pic;
  img.stream_sel = opt.stream_sel;
  img.obj_id = static_cast<std::uint32_t>(q.id);
  img.bits_base = q.base;
  img.bits_limit = q.base + q.len;
  if (opt.before_open) opt.before_open(&img);
  ctx_format_t ctx{FMT_KIND_IMAGE, &img, nullptr};
  res.open = opt.ops->open(&ctx);
  if (res.open == 0) {
    int n = 0;
    for (const std::vector<Picture>& pics : calls) {
      for (const Picture& p : pics) {
        // A picture that does not fit is noted in problem, yet the process call still runs on what
        // did get in.
        if (!q.put(p.bytes.empty() ? nullptr : p.bytes.data(), static_cast<std::uint32_t>(p.bytes.size()),
                   p.frame_num, 0, flags_of(p))) {
          res.problem = "ring full";
        }
      }
      if (opt.before_process) opt.before_process(&img, n);
      res.process.push_back(opt.ops->process(&ctx, opt.mode, static_cast<VP_INT>(opt.limit), 0));
      q.sync();
      ++n;
    }
    res.close = opt.ops->close(&ctx);
  }
  res.rec = img;
  res.avail_after = iavobj_check_avail_desc(q.id);
  // Peeking counts from 1, and has to happen before the queue is destroyed.
  for (int i = 1; i <= res.avail_after; ++i) {
    std::uint32_t slot = iavobj_peek_next_frame(q.id, i);
    const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
    // The time stamp is the descriptor's second word, low byte first: 10 27 00 00 (hex) gives
    // 10000.
    res.pts_after.push_back(d[4] | d[5] << 8 | d[6] << 16 | static_cast<std::uint32_t>(d[7]) << 24);
  }
  sops->close(sctx);
  mw_stream_ctx_release(sctx);
  q.destroy();
  return res;
}

// An empty result stands for a missing stream, a failed open, a short read or an empty file alike.
std::vector<std::uint8_t> read_back(const std::u16string& name) {
  std::vector<std::uint8_t> out;
  const mw_stream_ops* sops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&sops));
  STREAM_CONTEXT* sctx = mw_stream_ctx_get();
  if (sops == nullptr || sctx == nullptr) return out;
  if (sops->open(sctx, name.c_str(), u"r") >= 0) {
    auto len = static_cast<std::size_t>(sops->getlength(sctx));
    out.resize(len);
    if (len != 0 && sops->read(sctx, static_cast<std::uint32_t>(len), out.data()) != static_cast<int>(len)) out.clear();
    sops->close(sctx);
  }
  mw_stream_ctx_release(sctx);
  return out;
}

}  // namespace exiffeed
