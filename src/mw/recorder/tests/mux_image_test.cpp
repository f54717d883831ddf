// The image contexts of the audio-video kind on the test kit's doubles: a
// scripted image format that takes its pictures out of the IAV object as the
// EXIF muxer does, streams that write files or not, and the recorder's flags,
// instance flags and state messages recorded.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "mw/amp.h"
#include "mw/dmf.h"
#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "mw/rec_mux.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

struct Rec {
  std::vector<std::array<std::uint32_t, 2>> stm;  // code, parameter
  std::vector<std::uint32_t> stm_targets;
  std::vector<std::uint32_t> inst_flags;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> waits;
  rec_mux_av_t av{};
};
Rec* g = nullptr;

int r_wait(std::uint32_t bits, std::uint32_t) {
  g->waits.push_back(bits);
  g->flags &= ~bits;
  return 0;
}
int r_set(std::uint32_t bits) {
  g->flags |= bits;
  return 0;
}
int r_inst(int, std::uint32_t bits) {
  g->inst_flags.push_back(bits);
  return 0;
}
int r_stm(std::uint32_t code, std::uint32_t param, std::uint32_t target) {
  g->stm.push_back({code, param});
  g->stm_targets.push_back(target);
  return 0;
}
// Pipeline 3 is the photo kind's.
constexpr int kPhotoPipe = 3;
int r_mux(int pipe, std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  return pipe == kPhotoPipe ? recmux_photo_func(code, param, slot) : recmux_av_func(code, param, slot);
}
rec_mux_av_t* r_av(int instance) { return instance == 0 ? &g->av : nullptr; }
const mmgr_recorder_ops_t kOps{r_wait, r_set, r_inst, r_stm, r_mux, r_av};

// What the format was asked to write.
struct Written {
  std::string name;
  std::string mode;  // the stream's open mode
  std::uint32_t op;
  VP_INT arg;
  std::uint32_t stream_sel, width, height, thm_width, thm_height, bits_base, bits_limit;
};
std::vector<Written> g_written;
std::string g_open_mode;
int g_process_result = 0;

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

int f_init() { return 0; }
int f_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int f_open(ctx_format_t* c) {
  c->instance = c;
  return 0;
}
int f_close(ctx_format_t* c) {
  c->instance = nullptr;
  return 0;
}
// Takes the picture as the EXIF muxer does: stream 0 removes the main
// picture and its thumbnail, stream 2 marks its picture taken.
int f_process(ctx_format_t* c, std::uint32_t op, VP_INT arg, VP_INT) {
  auto* img = static_cast<fmt_image_t*>(c->record);
  g_written.push_back({narrow(img->name), g_open_mode, op, arg, img->stream_sel, img->width, img->height,
                       img->thm_width, img->thm_height, img->bits_base, img->bits_limit});
  fake::IavObj& o = fake::iav(static_cast<int>(img->obj_id));
  if (img->stream_sel == 2) {
    for (std::size_t k = o.rd_desc; k < o.wr_desc; ++k)
      if (o.desc[k].pts != 0xc0000001u && (o.desc[k].size_flags & 7) == 5) {
        o.desc[k].pts = 0xc0000001u;
        break;
      }
  } else {
    for (int k = 0; k < 2 && o.rd_desc < o.wr_desc; ++k) ++o.rd_desc;
  }
  return g_process_result;
}
int f_func(std::uint32_t, VP_INT) { return -1; }
const mw_format_ops kFormat{f_init, f_set, f_set, f_open, f_close, f_process, f_func};

int s_init() { return 0; }
int s_set(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t) { return 0; }
bool g_open_fails = false;
int s_open(STREAM_CONTEXT*, const char16_t*, const char16_t* mode) {
  g_open_mode = narrow(mode);
  return g_open_fails ? -1 : 0;
}
int s_close(STREAM_CONTEXT*) { return 0; }
bool g_file_stream = false;
int s_func(std::uint32_t code, std::uintptr_t) { return code == MW_STREAM_GET_KIND && g_file_stream ? 1 : 0; }
const mw_stream_ops kStream = [] {
  mw_stream_ops o{};
  o.init = s_init;
  o.set_param = s_set;
  o.open = s_open;
  o.close = s_close;
  o.func = s_func;
  return o;
}();

constexpr int kObj = 7;

class ImageCtx : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_util_reset();  // no card until a test inserts one
    mw_mmgr_reset();
    rec = Rec{};
    g = &rec;
    g_written.clear();
    g_file_stream = false;
    g_open_fails = false;
    g_process_result = 0;
    mmgr_set_recorder_ops(&kOps);
    mw_set_msg_callback(mwtest::record_msg);
  }
  void TearDown() override {
    mw_mmgr_reset();
    g = nullptr;
  }
  // Format and stream registered, the mux manager and the pool ready.
  void ready() {
    ASSERT_EQ(fmt_register(&kFormat, &fid), 0);
    ASSERT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(&kStream), reinterpret_cast<VP_INT>(&sid)), 0);
    ASSERT_EQ(mw_mmgr_init(), 0);
    rec.av.pool = mux_pool_create_av();
    ASSERT_NE(rec.av.pool, nullptr);
    fake::IavObj& o = fake::iav(kObj);
    o.rd_desc = o.wr_desc = 0;
  }
  mux_image_req_t request(std::uint8_t mode, std::uint8_t pictures) const {
    mux_image_req_t r{};
    r.object = kObj;
    r.width = 1920, r.height = 1080, r.thm_width = 320, r.thm_height = 240;
    r.format_id = static_cast<std::uint16_t>(fid);
    r.stream_type = static_cast<std::uint8_t>(sid);
    r.mode = mode;
    r.pictures = pictures;
    std::u16string ext = u"JPG";
    std::copy(ext.begin(), ext.end(), r.extension);
    return r;
  }
  // A picture as the DSP leaves it: main (type 5) and thumbnail (6).
  static void put(std::uint32_t size, std::uint32_t type, std::uint32_t frame = 0) {
    fake::IavObj& o = fake::iav(kObj);
    o.desc[o.wr_desc++ % o.desc.size()] = bits_info_t{frame, 0, o.bits_addr, size << 8 | type};
  }
  static void put_eos() {
    fake::IavObj& o = fake::iav(kObj);
    o.desc[o.wr_desc++ % o.desc.size()] = bits_info_t{0xffffffffu, 0, 0, IAV_SIZE_EOS << 8};
  }
  static bool context_free() { return mw_mmgr_slot(0)->used == 0; }
  // A card in slot 0 (the root drive) with the DMF naming its files.
  static void card() {
    fake::use_fake_dmf();
    std::uint32_t root = 0;
    mw_set_root_index(&root);
  }
  // A stream that writes files onto the card with free_kb free.
  static void file_stream(std::uint32_t free_kb) {
    card();
    g_file_stream = true;
    AMP_free_space_cache_reset();
    AMP_free_space_cache_set(free_kb);  // the first call makes the cache
    AMP_free_space_cache_set(free_kb);
  }
  Rec rec;
  std::int32_t fid = -1, sid = -1;
};

// A photo of three pictures on a stream that writes no files: every picture
// is "VLTB0001.JPG", written whole (operation 9) with the request's sizes;
// the end of the last gives the context back with the object deleted.
TEST_F(ImageCtx, APhotoWritesEachPictureWholeAndEndsAfterTheLast) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    const mux_image_req_t req = request(MUX_IMG_NORMAL, 3);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    EXPECT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 2, 0), 0);  // not armed: nothing
    EXPECT_TRUE(g_written.empty());
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    for (int i = 0; i < 3; ++i) put(600, 5), put(100, 6);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 6, 0), 0);
    ASSERT_EQ(g_written.size(), 3u);
    for (const Written& w : g_written) {
      EXPECT_EQ(w.name, "VLTB0001.JPG");
      EXPECT_EQ(w.mode, "w");
      EXPECT_EQ(w.op, EXIF_MODE_FULL);
      EXPECT_EQ(w.stream_sel, 0u);
      EXPECT_EQ(w.width, 1920u);
      EXPECT_EQ(w.thm_width, 320u);
      EXPECT_EQ(w.bits_base, fake::iav(kObj).bits_addr);
      EXPECT_EQ(w.bits_limit, fake::iav(kObj).bits_addr + 1024u);
    }
    EXPECT_TRUE(context_free());
    EXPECT_EQ(rec.av.pool->image_in_use[0], 0);
    EXPECT_EQ(fake::count_calls("iavobj_delete", kObj), 1);
    EXPECT_NE(rec.flags & 0x10000u, 0u);
    EXPECT_EQ(rec.inst_flags, (std::vector<std::uint32_t>{REC_INST_CAPTURE_STARTED, REC_INST_CAPTURE_DONE}));
    // Told before the last picture was written.
    ASSERT_EQ(rec.stm.size(), 1u);
    EXPECT_EQ(rec.stm[0][0], REC_STM_CAPTURE_DONE);
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{HMSG_IMAGE_DONE}));
  });
}

// The pictures come with the DSP's JPEG message (0x50000001), never with
// the video frames' (0x50000000): the context once answered the video one
// and on the board never saw its pictures.
TEST_F(ImageCtx, PicturesAreWrittenOnTheJpegMessageOnly) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    const mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    put(600, 5), put(100, 6);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_FRAMES, 2, 0), 0);
    EXPECT_TRUE(g_written.empty());
    EXPECT_FALSE(context_free());
    ASSERT_EQ(mmgr_dispatch(0x50000001u, 2, 0), 0);
    EXPECT_EQ(g_written.size(), 1u);
    EXPECT_TRUE(context_free());
  });
}

// The photo kind's context: taken from the kind's pool, it tells the kind's
// flag and names the kind's pipeline, keeps the kind's JPEG object, takes
// the end of stream that follows its last picture, and prints other
// messages as unknown.
TEST_F(ImageCtx, APurePhotoTellsItsKindAndKeepsItsObject) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    static std::vector<std::pair<int, std::uint32_t>> photo_flags;
    photo_flags.clear();
    rec_mux_av_t photo{};
    photo.pool = mux_pool_create_av();
    photo.stm_target = kPhotoPipe;
    ASSERT_NE(photo.pool, nullptr);
    const auto flags = [](int instance, std::uint32_t bits) {
      photo_flags.emplace_back(instance, bits);
      return 0;
    };
    mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
    req.format_id = 0x7777;  // no such format: refused, the context given back
    EXPECT_EQ(mmgr_init_pure_photo(&req, 0, &photo, flags), -1);
    EXPECT_EQ(photo.pool->image_in_use[0], 0);
    EXPECT_TRUE(context_free());
    req = request(MUX_IMG_NORMAL, 1);
    ASSERT_EQ(mmgr_init_pure_photo(&req, 0, &photo, flags), 0);
    EXPECT_EQ(photo.pool->image_in_use[0], 1);
    EXPECT_EQ(rec.av.pool->image_in_use[0], 0);
    EXPECT_EQ(mw_mmgr_slot(0)->pipeline, kPhotoPipe);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_START_MOVIE, 0, 0), 0);
    EXPECT_TRUE(fake::logged("No such command recmux_photo_func"));
    put(600, 5), put(100, 6), put_eos();
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 2, 0), 0);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_TRUE(context_free());
    EXPECT_EQ(photo.pool->image_in_use[0], 0);
    EXPECT_EQ(fake::count_calls("iavobj_delete", kObj), 0);
    EXPECT_EQ(fake::iav(kObj).rd_desc, fake::iav(kObj).wr_desc);  // the end went with the picture
    EXPECT_TRUE(rec.inst_flags.empty());
    EXPECT_EQ(photo_flags, (std::vector<std::pair<int, std::uint32_t>>{{0, REC_INST_CAPTURE_STARTED},
                                                                       {0, REC_INST_CAPTURE_DONE}}));
    EXPECT_EQ(rec.stm_targets, (std::vector<std::uint32_t>{kPhotoPipe}));
    EXPECT_NE(rec.flags & 0x10000u, 0u);
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{HMSG_IMAGE_DONE}));
    mux_pool_release(photo.pool);
  });
}

// A quiet request (mode byte 0x80) writes its picture without instance flags
// or state messages.
TEST_F(ImageCtx, AQuietPhotoWritesButTellsNobody) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    const mux_image_req_t req = request(MUX_IMG_NORMAL | MUX_IMG_QUIET, 1);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    put(600, 5), put(100, 6);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 2, 0), 0);
    EXPECT_EQ(g_written.size(), 1u);
    EXPECT_TRUE(rec.inst_flags.empty());
    EXPECT_TRUE(rec.stm.empty());
    EXPECT_TRUE(context_free());
  });
}

// A picture whose data has not come yet waits; the end of the stream before
// the pictures gives the context back.
TEST_F(ImageCtx, AnEmptyDescriptorWaitsAndTheStreamEndEndsTheCapture) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    const mux_image_req_t req = request(MUX_IMG_NORMAL, 2);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    put(0, 5);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 1, 0), 0);
    EXPECT_TRUE(g_written.empty());
    EXPECT_FALSE(context_free());
    fake::iav(kObj).rd_desc = fake::iav(kObj).wr_desc;
    put_eos();
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 1, 0), 0);
    EXPECT_TRUE(g_written.empty());
    EXPECT_TRUE(context_free());
    EXPECT_EQ(fake::count_calls("iavobj_delete", kObj), 1);
  });
}

// On a file stream: free space of exactly size / 1024 + 1024 KB writes the
// picture; one KB less refuses it (flush, "no space" to the state manager).
TEST_F(ImageCtx, FreeSpaceAtTheLimitWritesAndOneKbLessRefuses) {
  struct Case {
    std::uint32_t free_kb;
    bool written;
  } cases[] = {{(600u + 100u + 300u * 1024u) / 1024u + 1024u, true}, {(600u + 100u + 300u * 1024u) / 1024u + 1023u, false}};
  for (const Case& c : cases) {
    SetUp();
    run([this, &c] {
      ASSERT_NO_FATAL_FAILURE(ready());
      file_stream(c.free_kb);
      mux_image_req_t req = request(MUX_IMG_SINGLE, 1);  // no bitstream check
      ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
      put(600 + 300 * 1024, 5), put(100, 6);
      mmgr_dispatch(MMGR_MSG_JPEG, 2, 0);
      EXPECT_EQ(g_written.size(), c.written ? 1u : 0u) << c.free_kb;
      EXPECT_EQ(fake::logged("encoded jpeg size > freespace!"), !c.written) << c.free_kb;
      bool no_space = false;
      for (auto& m : rec.stm) no_space |= m[0] == REC_STM_NO_SPACE;
      EXPECT_EQ(no_space, !c.written) << c.free_kb;
      EXPECT_TRUE(context_free());
    });
    TearDown();
  }
}

// With append set, pictures 1, 3, 5 make new files and 2, 4, 6 go into the
// file just made (opened "r+").
TEST_F(ImageCtx, AppendWritesEverySecondPictureIntoTheFileBefore) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    file_stream(1u << 20);
    mux_image_req_t req = request(MUX_IMG_NORMAL, 6);
    req.append = 1;
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    for (int i = 0; i < 6; ++i) {
      put(300, 5), put(100, 6);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 2, 0), 0) << i;
    }
    std::vector<std::string> modes;
    for (const Written& w : g_written) modes.push_back(w.mode);
    EXPECT_EQ(modes, (std::vector<std::string>{"w", "r+", "w", "r+", "w", "r+"}));
    // New names from the DMF for the odd pictures, the current photo file
    // for the even ones.
    EXPECT_EQ(fake::count_calls("dmf", MW_DMF_CREATE_FILE), 3);
    EXPECT_TRUE(context_free());
  });
}

// A movie's thumbnail (the request named after the current movie) goes to
// the movie's corresponding file of kind 6 with operation 3: the AVCHD data
// file opened "a", a side file "w". A data file whose stream does not open
// is neither emptied nor removed: it holds every clip's thumbnails.
TEST_F(ImageCtx, AMoviesThumbnailGoesToItsCorrespondingFile) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    file_stream(1u << 20);
    rec.av.movie_thumbs = 1;
    static const char16_t* side = nullptr;
    fake::s().answer = [](const fake::Call& c) {
      if (c.who != "dmf") return 0;
      const auto* r = reinterpret_cast<const VP_INT*>(c.p2);
      if (c.cmd == MW_DMF_GET_CUR_FILE) {
        mw_wcscpy(reinterpret_cast<char16_t*>(r[1]), u"D:\\MOVI0001.MTS");
        return 0;
      }
      if (c.cmd == MW_DMF_GET_COR_FILE && r[0] == 6 && narrow(reinterpret_cast<const char16_t*>(r[3])) == "D:\\MOVI0001.MTS") {
        mw_wcscpy(reinterpret_cast<char16_t*>(r[1]), side);
        return 0;
      }
      return -1;
    };
    struct Case {
      const char16_t* ext;
      const char16_t* file;
      const char* mode;
    };
    for (const Case& k : {Case{u"TDT", u"D:\\AVCHDTN\\THUMB.TDT", "a"}, Case{u"THM", u"D:\\MOVI0001.THM", "w"}}) {
      SCOPED_TRACE(narrow(k.ext));
      side = k.file;
      g_written.clear();
      mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
      req.reference = 1;
      std::fill(std::begin(req.extension), std::end(req.extension), u'\0');
      std::copy(k.ext, k.ext + 3, req.extension);
      ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
      put(300, 5), put(100, 6);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 2, 0), 0);
      ASSERT_EQ(g_written.size(), 1u);
      EXPECT_EQ(g_written[0].name, narrow(k.file));
      EXPECT_EQ(g_written[0].mode, k.mode);
      EXPECT_EQ(g_written[0].op, EXIF_MODE_THUMB);
      EXPECT_TRUE(context_free());
    }
    EXPECT_EQ(fake::count_calls("dmf", MW_DMF_CREATE_FILE), 0);
    // The data file's stream refuses to open: the capture ends, the file
    // stays as it was.
    side = u"D:\\AVCHDTN\\THUMB.TDT";
    g_open_fails = true;
    g_written.clear();
    mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
    req.reference = 1;
    std::fill(std::begin(req.extension), std::end(req.extension), u'\0');
    std::copy(u"TDT", u"TDT" + 3, req.extension);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    put(300, 5), put(100, 6), put_eos();
    mmgr_dispatch(MMGR_MSG_JPEG, 2, 0);
    EXPECT_TRUE(g_written.empty());
    EXPECT_EQ(fake::count_calls("dmf", MW_DMF_DEL_FILE), 0);
    for (const std::string& op : fake::s().ops) EXPECT_EQ(op.find("THUMB.TDT"), std::string::npos) << op;
    EXPECT_TRUE(context_free());
  });
}

// A flush gives up after pictures left x 300 ms although the end of the
// stream never comes, taking out what arrived.
TEST_F(ImageCtx, AFlushEndsAfterThreeHundredMsAPictureWithoutTheStreamEnd) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    const mux_image_req_t req = request(MUX_IMG_FLUSH, 4);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    put(500, 5), put(100, 6), put(0, 5);  // the third never fills
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 2, 0), 0);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 4u * 300u);
    EXPECT_LT(t1.ltime - t0.ltime, 4u * 300u + 200u);
    EXPECT_TRUE(fake::logged("MMGR_IMAGE_FLUSH_BUFFER"));
    EXPECT_TRUE(fake::logged("size=1f4 0 5"));
    EXPECT_TRUE(fake::logged("size=64 0 6"));
    EXPECT_TRUE(g_written.empty());
    EXPECT_TRUE(context_free());
    EXPECT_EQ(fake::count_calls("iavobj_delete", kObj), 1);
    ASSERT_EQ(rec.stm.size(), 1u);
    EXPECT_EQ(rec.stm[0][0], REC_STM_CAPTURE_DONE);
  });
}

// Mode 0 checks the picture against the bitstream buffer (1024 bytes here):
// a quiet context needs the main picture and 50 KB.
TEST_F(ImageCtx, APictureLargerThanTheBitstreamBufferIsRefused) {
  struct Case {
    std::uint8_t mode;
    std::uint32_t main, thumb;
    bool written;
  } cases[] = {{MUX_IMG_NORMAL, 800, 224, true},
               {MUX_IMG_NORMAL, 800, 225, false},
               {MUX_IMG_NORMAL | MUX_IMG_QUIET, 100, 50, false}};
  for (const Case& c : cases) {
    SetUp();
    run([this, &c] {
      ASSERT_NO_FATAL_FAILURE(ready());
      file_stream(1u << 20);
      const mux_image_req_t req = request(c.mode, 1);
      ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
      ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
      put(c.main, 5), put(c.thumb, 6);
      mmgr_dispatch(MMGR_MSG_JPEG, 2, 0);
      EXPECT_EQ(g_written.size(), c.written ? 1u : 0u) << c.main << " " << c.thumb;
      EXPECT_EQ(fake::logged(" MMGR: Bitstream buffer < Picture size!"), !c.written);
      EXPECT_TRUE(context_free());
    });
    TearDown();
  }
}

// PIV while recording: the picture of stream 2 is written alone (operation
// 2, searching up to 60000 descriptors) with a 160 x 120 thumbnail size; the
// clip's frames stay as they are; the stream's end gives the context back.
TEST_F(ImageCtx, PivWritesStreamTwoPicturesAndLeavesTheClipFrames) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    card();
    rec.av.piv_busy = 1;
    const mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
    ASSERT_EQ(mmgr_init_piv(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_PIV, 0, 0), 0);
    EXPECT_EQ(rec.waits, (std::vector<std::uint32_t>{0x40000u}));
    put(300, IAV_PIC_IDR, 1), put(200, 5), put(300, IAV_PIC_P, 2);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 1, 0), 0);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].op, EXIF_MODE_MAIN);
    EXPECT_EQ(g_written[0].arg, 60000);
    EXPECT_EQ(g_written[0].stream_sel, 2u);
    EXPECT_EQ(g_written[0].thm_width, 160u);
    EXPECT_EQ(g_written[0].thm_height, 120u);
    fake::IavObj& o = fake::iav(kObj);
    EXPECT_EQ(o.rd_desc, 0u);  // nothing removed
    EXPECT_EQ(o.desc[0].pts, 0u);
    EXPECT_EQ(o.desc[2].pts, 0u);
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{HMSG_PIV_WRITE}));
    EXPECT_FALSE(context_free());
    put_eos();
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 1, 0), 0);
    EXPECT_EQ(g_written.size(), 1u);
    EXPECT_TRUE(context_free());
    EXPECT_EQ(rec.av.piv_busy, 0);
    EXPECT_NE(rec.flags & 0x40000u, 0u);
  });
}

// A raw capture writes no file: the raw and encoder addresses go to the
// recorder core and the waiting raw-capture request is released.
TEST_F(ImageCtx, ARawCaptureHandsOnItsAddresses) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    dsp_pending().raw_addr = 0xc3500000u;
    dsp_pending().encode_y = 0xc3800000u;
    dsp_pending().encode_uv = 0xc3a00000u;
    const mux_image_req_t req = request(MUX_IMG_RAW, 1);
    ASSERT_EQ(mmgr_init_photo(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_JPEG, 1, 0), 0);
    std::uint32_t a[3] = {};
    rec_core_raw_addrs(a);
    EXPECT_EQ(a[0], 0xc3500000u);
    EXPECT_EQ(a[1], 0xc3800000u);
    EXPECT_EQ(a[2], 0xc3a00000u);
    EXPECT_TRUE(fake::logged("MMGR_RAWADDR=c3500000 MMGR_Y_ADDR=c3800000 MMGR_UV_ADDR=c3a00000"));
    EXPECT_EQ(rec.stm, (std::vector<std::array<std::uint32_t, 2>>{{REC_STM_CAPTURE_DONE, 0x80000u}}));
    EXPECT_NE(rec.flags & REC_FLAG_RAW_DONE, 0u);
    EXPECT_TRUE(g_written.empty());
    EXPECT_TRUE(context_free());
  });
}

// Still MJPEG: the configured count of pictures, a file each; a picture the
// format gave up on (-2) is deleted and not counted.
TEST_F(ImageCtx, StillMjpegWritesTheConfiguredCount) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    card();
    rec.av.mjpeg_pictures = 3;
    const mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
    ASSERT_EQ(mmgr_init_still_mjpeg(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    g_process_result = -2;
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_MJPEG, 1, 0), 0);
    EXPECT_FALSE(context_free());
    g_process_result = 0;
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_MJPEG, 2, 0), 0);
    EXPECT_FALSE(context_free());
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_MJPEG, 2, 0), 0);  // one more is enough
    EXPECT_EQ(g_written.size(), 4u);
    for (const Written& w : g_written) EXPECT_EQ(w.op, EXIF_MODE_MAIN);
    EXPECT_TRUE(context_free());
    EXPECT_EQ(rec.inst_flags, (std::vector<std::uint32_t>{REC_INST_MJPEG_STARTED, REC_INST_MJPEG_DONE}));
    EXPECT_EQ(rec.stm, (std::vector<std::array<std::uint32_t, 2>>{{REC_STM_MJPEG_DONE, 0}}));
  });
}

// The DSP's run ends (0xffff) before it coded every picture: the one the
// object still holds is written, the missing ones are given up after one
// look, and the capture ends as after its last picture.
TEST_F(ImageCtx, StillMjpegRunEndGivesUpPicturesNeverCoded) {
  run([this] {
    ASSERT_NO_FATAL_FAILURE(ready());
    card();
    rec.av.mjpeg_pictures = 3;
    const mux_image_req_t req = request(MUX_IMG_NORMAL, 1);
    ASSERT_EQ(mmgr_init_still_mjpeg(&req, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_CAPTURE, 0, 0), 0);
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_MJPEG, 1, 0), 0);
    EXPECT_FALSE(context_free());
    g_process_result = -2;
    ASSERT_EQ(mmgr_dispatch(MMGR_MSG_MJPEG, 0xffff, 0), 0);
    EXPECT_EQ(g_written.size(), 2u) << "one picture, then one look for the next";
    EXPECT_TRUE(fake::logged("mmgr_c_image_data_ready: the run ended 2 pictures short"));
    EXPECT_TRUE(context_free());
    EXPECT_EQ(rec.stm, (std::vector<std::array<std::uint32_t, 2>>{{REC_STM_MJPEG_DONE, 0}}));
  });
}

}  // namespace
