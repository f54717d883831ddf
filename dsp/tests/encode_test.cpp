// Ten seconds of 1080p30 H.264 through the mode API on the DSP model: a
// consumer task writes what the frames queue announces to a card file; the
// file, taken off the card with mcopy, is checked by ffprobe, ffmpeg, an
// independent scanner of its access units and the sensor's bar codes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp_util.h"
#include "dspm/dsp_model.h"
#include "fw_harness.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/mqueue.h"
#include "test_support/card_image.h"

namespace {

constexpr std::uint32_t kFrames = 300;
constexpr int kM = 3, kN = 15, kIdr = 2;
const std::string kTools = std::string(DSP_TEST_DIR) + "/tools";

std::uint32_t rd32(std::uint32_t addr) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A card with the stand-in microcode in u_code_release.
std::string ucode_card(const std::string& name) {
  tsup::require_tool("mcopy");
  const dsptest::UcodeImages& im = dsptest::ucode_images();
  std::string dir = tsup::temp_path(name + ".d");
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir);
  tsup::write_file(dir + "/code.bin", im.code);
  tsup::write_file(dir + "/memd.bin", im.memd);
  tsup::write_file(dir + "/default_binary.1Gbit.bin", im.def);
  std::string img = tsup::fat_image(name, 64, 32);
  int st = 0;
  tsup::mtools("mmd ::u_code_release", img, &st);
  EXPECT_EQ(st, 0);
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    tsup::mtools("mcopy " + dir + "/" + f + " ::u_code_release/", img, &st);
    EXPECT_EQ(st, 0) << f;
  }
  std::string dirlist = tsup::mtools("mdir ::u_code_release", img, &st);
  EXPECT_NE(dirlist.find("code"), std::string::npos) << dirlist;
  return img;
}

volatile bool g_card_ready = false;
void card_event(INT slot, INT event) {
  if (slot == SCM_SLOT_SD && event == SCM_EV_READY) g_card_ready = true;
}

struct Consumer {
  int obj = 0;
  int queue = 0;
  std::vector<std::uint32_t> counts;  // p1 of each 0x50000000
  std::uint32_t frames = 0;
  bool eos = false;
  bool done = false;
  int write_errors = 0;
};
Consumer g_con;

// Takes every committed frame into the file; ends at the end of stream.
void consume(ff_file_t* f) {
  Consumer& c = g_con;
  std::uint32_t base = iavobj_get_bits_base(c.obj), limit = iavobj_get_bits_limit(c.obj);
  while (iavobj_check_avail_desc(c.obj) > 0) {
    std::uint32_t d = iavobj_peek_next_frame(c.obj, 1);
    std::uint32_t frame = rd32(d), start = rd32(d + 8), size = rd32(d + 12) >> 8;
    if (frame == IAV_FRAME_EOS) {
      c.eos = true;
      iavobj_remove_next_frame(c.obj);
      return;
    }
    std::uint32_t first = size <= limit - start + 1 ? size : limit - start + 1;
    if (ff_fwrite(dram_span(start, first), 1, first, f) != first) ++c.write_errors;
    if (first < size && ff_fwrite(dram_span(base, size - first), 1, size - first, f) != size - first)
      ++c.write_errors;
    ++c.frames;
    iavobj_remove_next_frame(c.obj);
  }
}

void consumer_task() {
  Consumer& c = g_con;
  ff_file_t* f = ff_fopen("d:\\rec.h264", "w");
  if (f == nullptr) {
    c.done = true;
    return;
  }
  // Until the end of stream is announced and its descriptor taken.
  bool announced = false;
  while (!c.eos || !announced) {
    VP_INT code, p1, p2;
    if (rcv_mqueue(c.queue, &code, &p1, &p2) != 0) break;
    if (static_cast<std::uint32_t>(code) == IAV_MSG_FRAMES) {
      c.counts.push_back(static_cast<std::uint32_t>(p1));
      announced = static_cast<std::uint32_t>(p1) == 0xffffu;
    }
    consume(f);
  }
  ff_fclose(f);
  c.done = true;
}

// One recording; answers the file's bytes (empty on failure).
std::vector<std::uint8_t> record(const std::string& name, std::uint32_t frames) {
  std::string img = ucode_card(name);
  fwh::Options o;
  o.bootopt = "ucode=disable";
  o.until = 90 * sim::kSec;
  g_con = {};
  fwh::Run r = fwh::boot(
      [&img, frames] {
        // The card goes in once the loader waits for it.
        g_card_ready = false;
        ASSERT_EQ(scardmgr_register_callback(card_event), 0);
        std::string err;
        ASSERT_TRUE(fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) << err;
        for (int waited = 0; waited < 20000 && !g_card_ready; waited += 10) dly_tsk(10);
        ASSERT_TRUE(g_card_ready);
        ASSERT_EQ(dsp_boot(0), 0);
        Consumer& c = g_con;
        c.obj = iavobj_create(0x800000, 0x4000);
        ASSERT_GT(c.obj, 0);
        c.queue = cre_mqueue(128);
        ASSERT_GT(c.queue, 0);

        dsp_video_preproc_param_t pre{};
        pre.frame_rate = 30;
        pre.vidcap_w = pre.main_w = pre.encode_w = 1920;
        pre.vidcap_h = pre.main_h = pre.encode_h = 1088;
        set_video_preproc(&pre);
        dsp_h264_enc_setup_param_t setup{};
        setup.M = kM;
        setup.N = kN;
        setup.idr_interval = kIdr;
        setup.average_bitrate = 12000000;
        setup.vin_frame_rate = 30;
        setup.obj = static_cast<std::uint32_t>(c.obj);
        ASSERT_EQ(setup_h264_encode(&setup, 1), 0);
        ASSERT_EQ(iavobj_set_frame_thres(c.queue, c.obj, 30), 0);
        fwh::spawn(60, consumer_task);
        dsp_h264_encode_param_t start{};
        start.frame_cropping_flag = 1;
        start.frame_crop_bottom_offset = 4;  // 1088 coded lines show 1080
        start.vui_flags = 0x13;              // VUI, aspect ratio, signal type
        start.aspect_ratio_idc = 1;
        start.sar_width = start.sar_height = 1;
        start.video_format = 5;
        start.colour_primaries = start.transfer_characteristics = start.matrix_coefficients = 1;
        dly_tsk(100);
        ASSERT_EQ(start_video_encode(&start, 1), 0);
        // Stop so that the DSP codes exactly kFrames pictures: the stop
        // reaches the command area at the next interrupt and the DSP reads
        // it at the frame after, which still codes its picture.
        dspm::DspModel& dsp = fwh::board().dsp();
        while (dsp.pictures_in() < frames - 2) dly_tsk(1);
        dsp_h264_stop_param_t stop{0, 0, 1};
        ASSERT_EQ(stop_video_encode(&stop, 1), 0) << "the end of stream (IAV event bit 8) came";
        for (int i = 0; i < 5000 && !c.done; ++i) dly_tsk(1);
        EXPECT_TRUE(c.done);
        EXPECT_EQ(dsp.pictures_in(), frames);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << r.console;
  const Consumer& c = g_con;
  EXPECT_EQ(c.write_errors, 0);
  EXPECT_TRUE(c.eos);
  EXPECT_EQ(c.frames, frames);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < c.counts.size(); ++i) sum += c.counts[i];
  EXPECT_EQ(sum, frames);
  EXPECT_FALSE(c.counts.empty());
  EXPECT_EQ(c.counts.empty() ? 0u : c.counts.back(), 0xffffu);
  tsup::expect_fsck_clean(img);
  std::string out = tsup::temp_path(name + ".h264");
  int st = 0;
  tsup::run("rm -f " + out);
  tsup::mtools("mcopy ::rec.h264 " + out, img, &st);
  EXPECT_EQ(st, 0);
  return tsup::read_file(out);
}

TEST(DspEncode, TenSecondsOf1080p30AreAStreamTheToolsRead) {
  tsup::require_tool("ffprobe");
  tsup::require_tool("ffmpeg");
  tsup::require_tool("python3");
  std::vector<std::uint8_t> a = record("enc_a.img", kFrames);
  ASSERT_FALSE(a.empty());
  std::string file = tsup::temp_path("enc_a.img.h264");
  int st = 0;

  std::string probe = tsup::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=codec_name,width,height,coded_width,coded_height,nb_read_frames,"
                                "sample_aspect_ratio,color_primaries -of default=nw=1 " + file, &st);
  EXPECT_EQ(st, 0) << probe;
  for (const char* want : {"codec_name=h264", "width=1920", "height=1080", "coded_height=1088",
                           "nb_read_frames=300", "sample_aspect_ratio=1:1", "color_primaries=bt709"})
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;

  // Display order: an I picture every N, nothing else intra.
  std::string types = tsup::run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
                                file, &st);
  std::istringstream in(types);
  std::string t;
  int k = 0;
  while (std::getline(in, t)) {
    if (t.empty()) continue;
    EXPECT_EQ(t == "I", k % kN == 0) << "picture " << k << " is " << t;
    ++k;
  }
  EXPECT_EQ(k, 300);

  std::string scan = tsup::run("python3 " + kTools + "/h264_scan.py " + file + " " + std::to_string(kN) + " " +
                               std::to_string(kIdr), &st);
  EXPECT_EQ(st, 0) << scan;
  EXPECT_NE(scan.find("access units 300, intra 20, idr 10"), std::string::npos) << scan;

  std::string errors = tsup::run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << errors;
  EXPECT_EQ(errors, "");

  std::string raw = tsup::temp_path("enc_a.y");
  tsup::run("ffmpeg -v error -y -i " + file + " -vf extractplanes=y -f rawvideo " + raw, &st);
  EXPECT_EQ(st, 0);
  std::string codes = tsup::run("python3 " + kTools + "/barcodes.py " + raw + " 1920 1080", &st);
  EXPECT_EQ(st, 0);
  std::istringstream cin(codes);
  std::vector<long> v;
  long x;
  while (cin >> x) v.push_back(x);
  ASSERT_EQ(v.size(), 300u);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i], v[i - 1] + 1) << "picture " << i;
}

// The model and the coder are deterministic: two runs give the same bytes.
TEST(DspEncode, TwoRunsGiveTheSameBytes) {
  std::vector<std::uint8_t> a = record("enc_c.img", 3 * kN);
  std::vector<std::uint8_t> b = record("enc_d.img", 3 * kN);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << a.size() << " vs " << b.size();
}

}  // namespace
