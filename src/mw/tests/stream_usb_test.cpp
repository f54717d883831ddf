// The PC-camera, USB IO and USB MJPEG streams.
#include <set>

#include "../pending/usb.h"
#include "stream_fixture.h"

namespace {

using namespace st;

struct Tx {
  int pipe;
  std::vector<std::uint8_t> data;
  int tmo;
};
std::vector<Tx> g_tx;
int g_tx_answer = 0;
// Copies the bytes into g_tx, because the sender may reuse its buffer for the next transfer. The
// answer comes from g_tx_answer, so a test makes transfers fail by setting that to -1.
int record_tx(int pipe, const void* data, std::uint32_t size, int tmo) {
  auto* p = static_cast<const std::uint8_t*>(data);
  g_tx.push_back(Tx{pipe, std::vector<std::uint8_t>(p, p + size), tmo});
  return g_tx_answer;
}

// Fixture that routes the streams' USB transfers into g_tx, where a test checks pipe, bytes and
// timeout without a device.
class UsbStreams : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // The fresh state has to come before the hook, since assigning it afterwards would wipe tx.
    uavc_pending() = uavc_pending_state{};
    uavc_pending().tx = record_tx;
    g_tx.clear();
    g_tx_answer = 0;
  }
  // Sends a frame in two steps whose order matters: the frame info first, then the data it
  // describes. The last two info fields, the ring bounds, stay 0. The answer is that of write.
  static int frame(const mw_stream_ops* o, STREAM_CONTEXT* h, std::uint32_t kind, std::uint32_t pts,
                   const std::vector<std::uint8_t>& d) {
    mw_stream_frame_info_t fi{kind, 0, pts, 0, 0, 0, 0};
    EXPECT_EQ(o->set_param(h, MW_STREAM_FRAME_INFO, reinterpret_cast<std::uintptr_t>(&fi)), 0);
    return o->write(h, static_cast<std::uint32_t>(d.size()), d.data());
  }
};

TEST_F(UsbStreams, VideoFrameBecomesUvcPayloads) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(PCCAM);
    // Mode 2 wraps video in payloads of at most 512 bytes, a 6-byte header and up to 506 bytes of
    // picture, and sends them on pipe 7.
    uavc_pending().xfer_mode = 2;
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    EXPECT_EQ(h.type, MW_STREAM_TAG_PCCAM);
    EXPECT_TRUE(fake::logged("pccam_stream(): MJPEG default fr = 30, MJPEG current fr = 30."));
    const auto d = pattern(1100, 1);
    EXPECT_EQ(frame(o, &h, 2, 9000, d), 0);
    ASSERT_EQ(g_tx.size(), 1u);
    EXPECT_EQ(g_tx[0].pipe, 7);
    const auto& t = g_tx[0].data;
    // 1100 bytes split into 506 + 506 + 88, so three headers add 18 bytes, and the three payloads
    // share one transfer of 1118 bytes.
    ASSERT_EQ(t.size(), 1100u + 3 * 6);
    const std::uint32_t sizes[3] = {506, 506, 88};
    std::size_t at = 0, src = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(t[at], 6);
      // Bit 0 is the frame id, bit 1 the end of frame, bit 2 announces the time stamp and bit 7
      // closes the header: 0x85 is 0x80 + 4 + 1, and the last payload adds 2.
      EXPECT_EQ(t[at + 1], i == 2 ? 0x87 : 0x85) << i;  // frame id toggled, end of frame on the last
      std::uint32_t pts = t[at + 2] | t[at + 3] << 8 | t[at + 4] << 16 | static_cast<std::uint32_t>(t[at + 5]) << 24;
      // The 9000 given to frame counts a 90 kHz clock: 9000 / 90000 x 48,000,000 = 4,800,000.
      EXPECT_EQ(pts, 4800000u) << "0.1 s of the 48 MHz clock";
      EXPECT_TRUE(std::equal(t.begin() + static_cast<long>(at + 6), t.begin() + static_cast<long>(at + 6 + sizes[i]),
                             d.begin() + static_cast<long>(src)));
      at += 6 + sizes[i];
      src += sizes[i];
    }
    // The next frame toggles the frame id back.
    EXPECT_EQ(frame(o, &h, 2, 0, pattern(10, 2)), 0);
    EXPECT_EQ(g_tx[1].data[1], 0x86);
    // Audio is not sent as video payloads; skipped frames are not sent at all.
    EXPECT_EQ(frame(o, &h, 0, 0, pattern(10, 3)), 10);
    EXPECT_TRUE(fake::logged("[Warning] Usb Video Class only transmit MJPEG frame."));
    EXPECT_EQ(frame(o, &h, 1, 0, pattern(10, 3)), 10);
    // The audio and skipped frames answered their full length of 10, yet the transfer count stays
    // at the two video frames.
    EXPECT_EQ(g_tx.size(), 2u);
    // A YUY2 320x240 picture is larger than the sending buffer: it goes in
    // as many transfers as it needs, one frame id, the end on the last.
    struct Big {
      std::uint32_t size;
      std::vector<std::size_t> transfers;
    };
    // 153,600 bytes: 304 payloads, 200 in the first; 102,390: 203 payloads.
    const Big bigs[] = {{153600, {0x19000, 103 * 512 + 6 + 282}}, {0x19000 - 10, {0x19000, 2 * 512 + 6 + 178}}};
    // The first picture puts 200 x 506 = 101,200 bytes in its first transfer and leaves 52,400 =
    // 103 x 506 + 282. The second is 10 bytes shorter than the buffer, but its 203 headers take it
    // over the limit.
    for (const Big& b : bigs) {
      const std::size_t before = g_tx.size();
      const auto pic = pattern(b.size, 4);
      EXPECT_EQ(frame(o, &h, 2, 90000, pic), 0) << b.size;
      ASSERT_EQ(g_tx.size() - before, b.transfers.size()) << b.size;
      std::vector<std::uint8_t> rebuilt;
      std::set<std::uint8_t> ids;
      int ends = 0;
      for (std::size_t k = before; k < g_tx.size(); ++k) {
        const auto& x = g_tx[k].data;
        EXPECT_EQ(x.size(), b.transfers[k - before]) << b.size;
        for (std::size_t at = 0; at < x.size(); at += 512) {
          const std::size_t n = std::min<std::size_t>(512, x.size() - at);
          ids.insert(x[at + 1] & 1);
          if ((x[at + 1] & 2) != 0) {
            ++ends;
            EXPECT_EQ(k + 1, g_tx.size()) << "the end of frame on the last payload only";
            EXPECT_EQ(at + n, x.size());
          }
          rebuilt.insert(rebuilt.end(), x.begin() + static_cast<long>(at + 6), x.begin() + static_cast<long>(at + n));
        }
      }
      // A single value in the set shows that the frame id did not toggle between the transfers of
      // one picture, which a host would take for a new frame.
      EXPECT_EQ(ids.size(), 1u) << b.size;
      EXPECT_EQ(ends, 1) << b.size;
      EXPECT_EQ(rebuilt, pic) << b.size;
    }
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_TRUE(fake::logged("pccam stream closed"));
    EXPECT_EQ(o->func(MW_STREAM_WAIT_CLOSE, 0), 0);
  });
}

TEST_F(UsbStreams, ASecondInitIsRefusedAndKeepsTheKindsTable) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(PCCAM);
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    // The kind is already initialised at this point. An init that rebuilt the table would free the
    // slot held by h, and the open of second below would then succeed.
    EXPECT_EQ(o->init(), -1);
    EXPECT_TRUE(fake::logged("STREAM_PCCAM: was inited before"));
    // The open stream and its slot are still there: the only one is taken.
    STREAM_CONTEXT second{};
    EXPECT_EQ(o->open(&second, nullptr, nullptr), -1);
    EXPECT_EQ(o->close(&h), 0);
    ASSERT_EQ(o->open(&second, nullptr, nullptr), 0);
    EXPECT_EQ(o->close(&second), 0);
  });
}

// Thirty frames are offered, one second at the stream's default rate of 30, so the number sent
// equals the host's rate where dropping applies. Rates of 0 and 45 drop nothing, and neither does
// rate 10 with format 1.
TEST_F(UsbStreams, HostFrameRateDropsFrames) {
  struct RateCase {
    std::uint32_t rate;
    std::uint8_t format;
    int sent;
  };
  const RateCase cases[] = {{10, 2, 10}, {15, 8, 15}, {30, 2, 30}, {10, 1, 30}, {0, 2, 30}, {45, 2, 30}};
  for (const auto& tc : cases) {
    // Clears g_tx and the pending state between cases; without it the transfers of earlier cases
    // would be counted again.
    SetUp();
    run([&] {
      register_all();
      const mw_stream_ops* o = ops(PCCAM);
      uavc_pending().xu12 = tc.rate;
      uavc_pending().xu11 = tc.format;
      STREAM_CONTEXT h{};
      ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
      for (int i = 0; i < 30; ++i) frame(o, &h, 2, 0, pattern(100, static_cast<std::uint32_t>(i)));
      EXPECT_EQ(static_cast<int>(g_tx.size()), tc.sent) << tc.rate << " " << int(tc.format);
      for (const auto& t : g_tx) EXPECT_EQ(t.pipe, 3);  // raw mode: video on pipe 3
      EXPECT_EQ(o->close(&h), 0);
    });
  }
}

TEST_F(UsbStreams, EverySixthFailedTransferStopsTheEncoder) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(PCCAM);
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    g_tx_answer = -1;
    // Five failures in a row stay below the limit; the sixth one posts message 0xf1000007.
    for (int i = 0; i < 5; ++i) frame(o, &h, 0, 0, pattern(64, 1));
    EXPECT_EQ(messages(0xf1000007u), 0);
    frame(o, &h, 0, 0, pattern(64, 1));
    EXPECT_EQ(messages(0xf1000007u), 1);
    EXPECT_TRUE(fake::logged("pccam_str_write(): tx fail count reach 6 * N, stop encode."));
    // The transfer mode keeps its reset value here, so kind 0 goes out on pipe 5, next to pipe 3
    // for video.
    EXPECT_EQ(g_tx.back().pipe, 5);
    g_tx_answer = 0;
    frame(o, &h, 0, 0, pattern(64, 1));  // a success starts the count again
    g_tx_answer = -1;
    for (int i = 0; i < 5; ++i) frame(o, &h, 0, 0, pattern(64, 1));
    EXPECT_EQ(messages(0xf1000007u), 1);
    EXPECT_EQ(o->close(&h), 0);
  });
}

TEST_F(UsbStreams, AudioClassSendsEachSampleOnce) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(PCCAM);
    uavc_pending().xfer_mode = 3;
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    // A frame that wraps around its ring goes out as two transfers.
    std::vector<std::uint8_t> ring = pattern(2000, 5);
    // The last two fields give the start and the end of the ring. The write begins at offset 1500
    // with 700 bytes, so 500 reach the end and 200 continue from the start. The helper frame()
    // does not fit here because it leaves the bounds at 0.
    mw_stream_frame_info_t fi{0, 0, 0, 0, 0, reinterpret_cast<std::uintptr_t>(ring.data()),
                              reinterpret_cast<std::uintptr_t>(ring.data() + ring.size())};
    ASSERT_EQ(o->set_param(&h, MW_STREAM_FRAME_INFO, reinterpret_cast<std::uintptr_t>(&fi)), 0);
    EXPECT_EQ(o->write(&h, 700, ring.data() + 1500), 0);
    ASSERT_EQ(g_tx.size(), 2u);
    EXPECT_EQ(g_tx[0].tmo, 40);
    EXPECT_EQ(g_tx[0].data, std::vector<std::uint8_t>(ring.begin() + 1500, ring.end()));
    EXPECT_EQ(g_tx[1].data, std::vector<std::uint8_t>(ring.begin(), ring.begin() + 200));
    EXPECT_EQ(o->close(&h), 0);
  });
}

TEST_F(UsbStreams, UsbIoSendsWholeBanks) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(USBIO);
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    EXPECT_EQ(h.type, MW_STREAM_TAG_USBIO);
    const auto d = pattern(3 * 0x2020, 6);
    EXPECT_EQ(o->write(&h, static_cast<std::uint32_t>(d.size()), d.data()), static_cast<int>(d.size()));
    // A full bank of 0x2020 bytes is held until more data arrives: three banks written give two
    // transfers, and the single byte written next pushes the third one out.
    ASSERT_EQ(g_tx.size(), 2u);
    EXPECT_EQ(g_tx[0].pipe, 3);
    EXPECT_EQ(g_tx[0].tmo, 200);
    EXPECT_TRUE(std::equal(g_tx[0].data.begin(), g_tx[0].data.end(), d.begin()));
    EXPECT_TRUE(std::equal(g_tx[1].data.begin(), g_tx[1].data.end(), d.begin() + 0x2020));
    EXPECT_EQ(o->write(&h, 1, d.data()), 1);
    EXPECT_EQ(g_tx.size(), 3u);
    EXPECT_EQ(o->func(MW_STREAM_GET_KIND, 0), 3);
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_EQ(uavc_pending().closes, 1);
    // Direct mode sends every write at once.
    EXPECT_EQ(o->set_param(nullptr, 0, 2), -1);
    // The mode is set without a context while the stream is closed, and the next open works with
    // it. Mode 1 is accepted where 2 was refused.
    EXPECT_EQ(o->set_param(nullptr, 0, 1), 0);
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    EXPECT_EQ(o->write(&h, 10, d.data()), 10);
    EXPECT_EQ(g_tx.back().data.size(), 10u);
    EXPECT_EQ(o->close(&h), 0);
  });
}

TEST_F(UsbStreams, UsbMjpegRingKeepsTwentyNineBlocks) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(USBMJPEG);
    STREAM_CONTEXT h{};
    ASSERT_EQ(o->open(&h, nullptr, nullptr), 0);
    std::vector<std::uint8_t> out(8192, 0xee);
    EXPECT_EQ(o->read(&h, 8192, out.data()), 8192);  // empty ring: zeros
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 8192);
    const auto d = pattern(31 * 4096, 7);
    // The answer covers all 31 blocks although the ring keeps just the first 29; the last two are
    // dropped.
    EXPECT_EQ(o->write(&h, static_cast<std::uint32_t>(d.size()), d.data()), static_cast<int>(d.size()));
    EXPECT_EQ(o->read(&h, 8192, out.data()), 8192);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), d.begin()));
    std::vector<std::uint8_t> rest(26 * 4096);
    EXPECT_EQ(o->read(&h, static_cast<std::uint32_t>(rest.size()), rest.data()), static_cast<int>(rest.size()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), d.begin() + 8192));
    // One block left: a read of two runs dry.
    EXPECT_EQ(o->read(&h, 8192, out.data()), -1);
    EXPECT_TRUE(fake::logged("usb_stream_read() : buffer is empty."));
    // The one block that was left is still delivered, despite the answer of -1.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, d.begin() + 28 * 4096));
    // An answer of 0 does not mean that the block was lost: the next read returns it.
    EXPECT_EQ(o->write(&h, 4096, d.data()), 0);
    EXPECT_EQ(o->read(&h, 4096, out.data()), 4096);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, d.begin()));
    EXPECT_EQ(o->getlength(&h), 0x7fffffff);
    EXPECT_EQ(o->close(&h), 0);
    EXPECT_TRUE(fake::logged("close device success"));
  });
}

}  // namespace
