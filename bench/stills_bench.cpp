// Stills through the EXIF formats: PHOTOS 1920x1080 pictures with 160x120
// thumbnails (cjpeg-coded, laid in a JPEG ring as the DSP lays them) muxed
// by exifmux onto a 1 GiB card image and parsed back by exifdemux, against
// mcopy of the same files into a copy of the image and exiftool -fast2
// -ImageSize of them, in the same run. Prints photos per wall second and the
// ratios (goals: writing at least 0.5 of mcopy, parsing 1.0 of exiftool),
// and checks that pool 1 and the HEAP come back to their levels after each
// photo. The images are kept.
//
// usage: stills_bench [DIR [PHOTOS]]   (DIR: where the images go, default the
//                                      system's temporary directory; PHOTOS 200)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_card.h"
#include "bench_files.h"
#include "dcf.h"
#include "exif_feeder.h"
#include "fw_harness.h"
#include "mw/fmt_exif.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "test_support/card_image.h"

namespace {

std::u16string name_of(int i) {
  char n[32];
  std::snprintf(n, sizeof n, "D:\\P%07d.JPG", i);
  std::u16string w;
  for (const char* c = n; *c; ++c) w += static_cast<char16_t>(*c);
  return w;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const int photos = argc > 2 ? std::atoi(argv[2]) : 200;
  if (photos <= 0) {
    std::fprintf(stderr, "stills_bench: PHOTOS must be positive\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string img = dir + "/stills.img", copy = dir + "/stills_mcopy.img", pics = dir + "/stills_src";
  std::remove(img.c_str());
  std::remove(copy.c_str());
  if (!sh("mkdir -p " + pics + " && python3 " + std::string(LUMORA_JPEG_FIXTURE) + " " + pics +
          " main:1920x1080:-quality,90 thm:160x120:-quality,90 >/dev/null") ||
      !sh("mkfs.fat -C -F 32 -S 512 -s 8 -n STILLS " + img + " 1048576 >/dev/null")) {
    std::fprintf(stderr, "stills_bench: cannot make the pictures or the card (python3, cjpeg, mkfs.fat)\n");
    return 1;
  }
  sh("cp " + img + " " + copy);
  const std::vector<std::uint8_t> main = tsup::read_file(pics + "/main.jpg"), thm = tsup::read_file(pics + "/thm.jpg");
  double mux_s = 0, parse_s = 0;
  int written = 0, parsed = 0, leaks = 0;
  const char* failed = "the card did not come up";
  fwh::Options o;
  o.until = 24 * 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        benchcard::settle_nand();
        if (!benchcard::load(img)) return;
        std::uint32_t slot = 3;
        if (AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0) != 0) return;
        failed = nullptr;
        exiffeed::Options opt;
        opt.ops = &fmt_exifmux;
        // The DCF's scan of the card first: it takes the drive's table of
        // groups once, when it ends, and keeps it.
        for (int waited = 0; waited < 10000; waited += 20) {
          const dcf_drive_t* drv = dcf_get_drive(dcf_act_drive());
          if (drv != nullptr && drv->groups != nullptr) break;
          dly_tsk(20);
        }
        dcf_wait_refresh(20);
        // One photo first: the file stream's and the card's first-use blocks
        // are taken once and kept.
        opt.name = u"D:\\WARMUP.JPG";
        exiffeed::mux({{{5, main, 1}, {6, thm, 2}}}, opt);
        benchfiles::Stopwatch sw;
        for (int i = 0; i < photos; ++i) {
          const std::uint32_t pool = mw_mpl_chk(MW_MPL_HEAP), heap = mw_mpl_chk(MW_MPL_FW_HEAP);
          opt.name = name_of(i);
          exiffeed::Result res = exiffeed::mux({{{5, main, 1}, {6, thm, 2}}}, opt);
          if (res.process == std::vector<int>{0} && res.close == 0) ++written;
          if (mw_mpl_chk(MW_MPL_HEAP) != pool || mw_mpl_chk(MW_MPL_FW_HEAP) != heap) ++leaks;
        }
        mux_s = sw.wall();
        benchfiles::Stopwatch sp;
        for (int i = 0; i < photos; ++i) {
          static fmt_image_t rec;
          rec = fmt_image_t{};
          rec.type = FMT_KIND_IMAGE;
          const std::u16string n = name_of(i);
          std::copy(n.begin(), n.end(), rec.name);
          mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&rec.p_source.ops));
          rec.p_source.handle = mw_stream_ctx_get();
          ctx_format_t ctx{FMT_KIND_IMAGE, &rec, nullptr};
          if (fmt_exifdemux.open(&ctx) == 0) {
            fmt_exifdemux.process(&ctx, 1, 0, 0);
            fmt_exifdemux.close(&ctx);
          }
          if (rec.valid && rec.full.width == 1920) ++parsed;
          mw_stream_ctx_release(rec.p_source.handle);
        }
        parse_s = sp.wall();
      },
      o);
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "stills_bench: %s (%s)\n", failed ? failed : "the run did not finish", r.detail.c_str());
    return 1;
  }
  // The same files by the host's tools: out of the camera's image, into a
  // copy of the empty one, and read by exiftool.
  const std::string out = dir + "/stills_out";
  sh("rm -rf " + out + " && mkdir -p " + out + " && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + img + " '::P*.JPG' " + out);
  benchfiles::Stopwatch sc;
  const bool mcopy_ok = sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + copy + " " + out + "/*.JPG ::");
  const double mcopy_s = sc.wall();
  benchfiles::Stopwatch se;
  const bool exif_ok = sh("exiftool -q -fast2 -ImageSize " + out + " >/dev/null");
  const double exiftool_s = se.wall();
  if (!mcopy_ok || !exif_ok) {
    std::fprintf(stderr, "stills_bench: mcopy or exiftool failed (install mtools, libimage-exiftool-perl)\n");
    return 1;
  }
  std::printf("card image %s, %d photos of %zu + %zu bytes\n", img.c_str(), photos, main.size(), thm.size());
  std::printf("write: exifmux %.1f photos/s, mcopy %.1f photos/s, ratio %.2f (goal 0.5)\n", photos / mux_s,
              photos / mcopy_s, mcopy_s / mux_s);
  std::printf("parse: exifdemux %.1f photos/s, exiftool %.1f photos/s, ratio %.2f (goal 1.0)\n", photos / parse_s,
              photos / exiftool_s, exiftool_s / parse_s);
  std::printf("written %d, parsed %d, photos after which pool 1 or the HEAP did not come back: %d\n", written, parsed,
              leaks);
  return written == photos && parsed == photos && leaks == 0 ? 0 : 1;
}
