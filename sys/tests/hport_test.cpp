// Host port against its model and a peer: the register layer, the receive
// task's packet parser and the transmit module's chains.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fw_harness.h"
#include "soc/dram.h"
#include "soc/soc.h"
#include "sys/hport.h"
#include "sys/memmap.h"

SIZE free_nonheap();
void stop_with_peer(UW bytes);

namespace {

constexpr UW kS1 = 100, kS2 = 200;
constexpr UW kBufBytes = 64;  // 16 words a DMA buffer
constexpr UW kN = 4;

soc::HostPort& model() { return fwh::board().soc().hport(); }

fwh::Run run(const std::function<void()>& body) {
  fwh::Run r = fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [&body] {
    dma_init();
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail << "\n" << r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
  return r;
}

// Packet buffers (the task writes them; they need not be DMA memory).
std::array<std::array<UW, 64>, 4> g_pkt;

void start_rx() {
  hport_configure(1, 0x45);
  ASSERT_EQ(hport_rx_init(), 0);
  ASSERT_EQ(hport_rx_config(kBufBytes, kN, 16, 16, kS2 << 16 | kS1), 0);
  for (auto& b : g_pkt) {
    b.fill(0xdeadbeef);
    ASSERT_EQ(hport_rx_put_buffer(b.data()), E_OK);
  }
  hport_rx_enable();
}

// The peer's words, padded with zeros to whole DMA buffers, one buffer a
// millisecond (the link is slower than the ring of four buffers).
void send_padded(std::vector<UW> words, UW buf_bytes = kBufBytes) {
  const std::size_t kWords = buf_bytes / 4;
  while (words.size() % kWords != 0) words.push_back(0);
  for (std::size_t at = 0; at < words.size(); at += kWords) {
    model().peer_send(std::vector<UW>(words.begin() + static_cast<long>(at), words.begin() + static_cast<long>(at + kWords)));
    dly_tsk(1);
  }
}

std::vector<UW> header(UW length_word) { return {kS1, kS2, length_word & 0xffffu, length_word >> 16}; }

std::vector<UW> packet(UW length_word, UW payload_words, UW first) {
  std::vector<UW> w = header(length_word);
  for (UW i = 0; i < 16; ++i) w.push_back(0x1000 + i);  // information block
  for (UW i = 0; i < payload_words; ++i) w.push_back(first + i);
  return w;
}

TEST(Hport, RegisterLayerConfiguresTheBlock) {
  run([] {
    writel(HPORT_BASE + 0x4c, 0x4);  // the NAND chip-enable select stays
    hport_configure(1, 0x45);
    EXPECT_EQ(readl(HPORT_BASE + 0x20), 0x25u);
    EXPECT_EQ(readl(HPORT_BASE + 0x08), 8u);
    EXPECT_EQ(readl(HPORT_BASE + 0x18), 0x30u);
    EXPECT_EQ(readl(0x70170048u), 2u);
    EXPECT_EQ(readl(HPORT_BASE + 0x4c), 0x5u);
    hport_configure(0, 0x45);
    EXPECT_EQ(readl(HPORT_BASE + 0x20), 0x3e5u);
    // Words 0x000-0x014 are the HDMI transmitter's: its interrupt status at
    // 0x004 is only cleared by writes.
    EXPECT_EQ(readl(HPORT_BASE + 0x04), 0u);
    hport_configure(7, 0x45);
    EXPECT_EQ(readl(HPORT_BASE + 0x20), 0x05u);
    hport_enable();
    EXPECT_EQ(readl(HPORT_BASE + 0x24), 2u);
    hport_rx_hw_disable();
    hport_tx_finish();
    EXPECT_EQ(readl(HPORT_BASE + 0x24), 1u);
  });
}

TEST(Hport, ParserCutsPacketsAcrossBuffers) {
  run([] {
    start_rx();
    // 100, 100, 200: the second 100 is a wrong S2, no header starts.
    std::vector<UW> w = {kS1, kS1, kS2, 0x10, 0x8000};
    // 100, 200, 16, 0x8000: 16 information words dropped, 8 payload words kept.
    for (UW v : packet(0x80000010u, 8, 0x500)) w.push_back(v);
    // No bit 31: the packet is the 16 information words.
    for (UW v : packet(0x00000004u, 0, 0)) w.push_back(v);
    send_padded(w);
    std::uintptr_t a = hport_rx_get_packet();
    ASSERT_EQ(a, reinterpret_cast<std::uintptr_t>(g_pkt[0].data()));
    for (UW i = 0; i < 8; ++i) EXPECT_EQ(g_pkt[0][i], 0x500 + i) << i;
    EXPECT_EQ(g_pkt[0][8], 0xdeadbeefu) << "nothing beyond the payload";
    std::uintptr_t b = hport_rx_get_packet();
    ASSERT_EQ(b, reinterpret_cast<std::uintptr_t>(g_pkt[1].data()));
    for (UW i = 0; i < 16; ++i) EXPECT_EQ(g_pkt[1][i], 0x1000 + i);
    EXPECT_EQ(hport_rx_poll_packet(), static_cast<std::uintptr_t>(-1)) << "queue OUT empty";
    dly_tsk(5);
    hport_rx_stats st{};
    hport_rx_get_stats(&st);
    EXPECT_EQ(st.packets, 2u);
    EXPECT_EQ(st.index, 0u) << "four buffers of 16 words parsed: the index ran 0, 1, 2, 3, 0";
    send_padded({0});
    dly_tsk(5);
    hport_rx_get_stats(&st);
    EXPECT_EQ(st.index, 1u);
  });
}

TEST(Hport, APacketLongerThanItsBufferIsDroppedAndCounted) {
  run([] {
    hport_rx_set_packet_size(16 * 4);
    start_rx();
    std::vector<UW> w = packet(0x80000000u | 80u, 40, 0x700);  // 40 payload words
    for (UW v : packet(0x80000008u, 4, 0x900)) w.push_back(v);
    send_padded(w);
    std::uintptr_t a = hport_rx_get_packet();
    ASSERT_EQ(a, reinterpret_cast<std::uintptr_t>(g_pkt[0].data())) << "the buffer served the next packet";
    for (UW i = 0; i < 4; ++i) EXPECT_EQ(g_pkt[0][i], 0x900 + i);
    for (UW i = 4; i < 64; ++i) EXPECT_EQ(g_pkt[0][i], 0xdeadbeefu) << "nothing written beyond the packet " << i;
    hport_rx_stats st{};
    hport_rx_get_stats(&st);
    EXPECT_EQ(st.dropped, 1u);
    EXPECT_EQ(st.packets, 1u);
  });
}

TEST(Hport, WithoutPacketBuffersTheTaskWaitsAndLetsOthersRun) {
  fwh::Run r = run([] {
    hport_configure(1, 0);
    ASSERT_EQ(hport_rx_init(), 0);
    ASSERT_EQ(hport_rx_config(kBufBytes, kN, 16, 16, kS2 << 16 | kS1), 0);
    hport_rx_enable();
    send_padded(packet(0x80000008u, 4, 0x300));
    dly_tsk(20);  // this lower-priority task runs only if the retries yield
    ASSERT_EQ(hport_rx_put_buffer(g_pkt[2].data()), E_OK);
    std::uintptr_t a = hport_rx_get_packet();
    EXPECT_EQ(a, reinterpret_cast<std::uintptr_t>(g_pkt[2].data()));
    EXPECT_EQ(g_pkt[2][0], 0x300u);
  });
  EXPECT_NE(r.console.find("No Enough Space for Parsing Data"), std::string::npos);
}

TEST(Hport, AStopRequestResetsTheParser) {
  run([] {
    start_rx();
    send_padded(header(0x80000010u));  // a header, then the stream pauses
    dly_tsk(5);
    // The peer goes on while the driver waits for the marked descriptor.
    fwh::spawn(100, [] {
      dly_tsk(3);
      send_padded({0});
    });
    ASSERT_EQ(hport_rx_stop(), 0);
    dly_tsk(5);
    hport_rx_stats st{};
    hport_rx_get_stats(&st);
    EXPECT_EQ(st.resets, 1u) << "the task saw the stop request";
    EXPECT_EQ(st.index, 0u);
    EXPECT_EQ(readl(HPORT_BASE + 0x24) & 2u, 0u);
  });
}

TEST(Hport, AStopRequestEndsTheWaitForAPacketBuffer) {
  run([] {
    hport_configure(1, 0);
    ASSERT_EQ(hport_rx_init(), 0);
    ASSERT_EQ(hport_rx_config(kBufBytes, kN, 16, 16, kS2 << 16 | kS1), 0);
    hport_rx_enable();
    send_padded(packet(0x80000008u, 4, 0x300));  // no packet buffer given
    dly_tsk(5);
    // The peer goes on round the ring to the marked descriptor.
    fwh::spawn(100, [] {
      dly_tsk(3);
      send_padded(std::vector<UW>(3 * kBufBytes / 4, 0));
    });
    ASSERT_EQ(hport_rx_stop(), 0);
    dly_tsk(5);
    hport_rx_stats st{};
    hport_rx_get_stats(&st);
    EXPECT_EQ(st.resets, 1u) << "the task saw the stop request while it waited";
    EXPECT_EQ(st.index, 0u);
    // The packet cut by the stop is not delivered once a buffer comes.
    g_pkt[0].fill(0xdeadbeef);
    ASSERT_EQ(hport_rx_put_buffer(g_pkt[0].data()), E_OK);
    dly_tsk(5);
    EXPECT_EQ(hport_rx_poll_packet(), static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(g_pkt[0][0], 0xdeadbeefu);
  });
}

TEST(Hport, AStopRequestEndsTheWaitForRoomInQueueOut) {
  run([] {
    hport_configure(1, 0);
    ASSERT_EQ(hport_rx_init(), 0);
    ASSERT_EQ(hport_rx_config(kBufBytes, kN, 16, 16, kS2 << 16 | kS1), 0);
    // Queue OUT holds 16 packets: the 17th waits for room.
    static std::array<std::array<UW, 64>, 17> bufs;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(hport_rx_put_buffer(bufs[i].data()), E_OK);  // queue IN is full
    hport_rx_enable();
    std::vector<UW> w;
    for (int i = 0; i < 17; ++i)
      for (UW v : packet(0x00000004u, 0, 0)) w.push_back(v);
    send_padded(std::vector<UW>(w.begin(), w.begin() + 32));  // the first packet takes a buffer
    ASSERT_EQ(hport_rx_put_buffer(bufs[16].data()), E_OK);
    send_padded(std::vector<UW>(w.begin() + 32, w.end()));
    dly_tsk(5);
    fwh::spawn(100, [] {
      dly_tsk(3);
      send_padded(std::vector<UW>(kN * kBufBytes / 4, 0));  // round the ring to the marked descriptor
    });
    ASSERT_EQ(hport_rx_stop(), 0);
    dly_tsk(5);
    hport_rx_stats st{};
    hport_rx_get_stats(&st);
    EXPECT_EQ(st.resets, 1u) << "the task saw the stop request while it waited";
    for (int i = 0; i < 16; ++i) EXPECT_EQ(hport_rx_poll_packet(), reinterpret_cast<std::uintptr_t>(bufs[i].data())) << i;
    dly_tsk(5);
    EXPECT_EQ(hport_rx_poll_packet(), static_cast<std::uintptr_t>(-1)) << "the packet cut by the stop stays out";
  });
}

// A receiver stopped and configured again, to larger buffers and more of
// them, to fewer and smaller ones, and the same again: each ring is sized
// to its own configuration and carries every packet intact.
TEST(Hport, ReceiveReconfigurationSizesTheRingToEachConfiguration) {
  run([] {
    struct Step {
      UW buf_bytes, count;
    };
    const Step steps[] = {{kBufBytes, kN}, {256, 8}, {32, 2}, {32, 2}, {kBufBytes, kN}};
    static std::array<std::array<UW, 64>, 16> bufs;
    constexpr int kPackets = 8;
    hport_configure(1, 0);
    ASSERT_EQ(hport_rx_init(), 0);
    UW first = 0x100;
    std::array<UW, 64>* held = nullptr;  // the buffer the task was filling at the stop
    for (const Step& st : steps) {
      SCOPED_TRACE(testing::Message() << st.count << " buffers of " << st.buf_bytes << " bytes");
      ASSERT_EQ(hport_rx_config(st.buf_bytes, st.count, 16, 16, kS2 << 16 | kS1), 0);
      EXPECT_EQ(dma_cb_count(HPORT_RX_DMA), 1) << "one completion callback";
      // The held buffer came back to queue IN first; the others follow.
      std::vector<std::array<UW, 64>*> order;
      if (held != nullptr) order.push_back(held);
      for (auto& b : bufs) {
        b.fill(0xdeadbeef);
        if (&b == held) continue;
        ASSERT_EQ(hport_rx_put_buffer(b.data()), E_OK);
        order.push_back(&b);
      }
      hport_rx_enable();
      std::vector<UW> w;
      for (int p = 0; p < kPackets; ++p)
        for (UW v : packet(0x80000000u | 16u, 8, first + 0x10 * static_cast<UW>(p))) w.push_back(v);
      w.push_back(0);  // the last packet is delivered at the next word
      send_padded(w, st.buf_bytes);
      for (int p = 0; p < kPackets; ++p) {
        std::array<UW, 64>& want = *order[static_cast<std::size_t>(p)];
        std::uintptr_t a = hport_rx_get_packet();
        ASSERT_EQ(a, reinterpret_cast<std::uintptr_t>(want.data())) << p;
        for (UW i = 0; i < 8; ++i) EXPECT_EQ(want[i], first + 0x10 * static_cast<UW>(p) + i) << p;
      }
      held = order[kPackets];
      dly_tsk(5);
      hport_rx_stats stats{};
      hport_rx_get_stats(&stats);
      EXPECT_EQ(stats.packets, static_cast<UW>(kPackets));
      EXPECT_EQ(stats.dropped, 0u);
      // Stop: the peer goes on to the marked descriptor.
      const UW bytes = st.buf_bytes;
      fwh::spawn(100, [bytes] {
        dly_tsk(3);
        send_padded({0}, bytes);
      });
      ASSERT_EQ(hport_rx_stop(), 0);
      dly_tsk(5);
      first += 0x1000;
    }
  });
}

// Configured again while the ring runs, no stop first: the DMA finishes the
// descriptor it sits on in the old ring, whose blocks are held till then,
// and goes on into the new one; the buffer the task was filling comes back.
TEST(Hport, ReceiveConfigurationWhileTheRingRunsMovesTheDmaOn) {
  fwh::Run r = run([] {
    const SIZE before = free_nonheap();
    start_rx();
    send_padded(packet(0x80000008u, 4, 0x300));
    ASSERT_EQ(hport_rx_get_packet(), reinterpret_cast<std::uintptr_t>(g_pkt[0].data()));
    ASSERT_EQ(hport_rx_config(256, 8, 16, 16, kS2 << 16 | kS1), 0);
    const SIZE now = (256 + 40) * 8 + 8 * 64 + 8 * 44 + 2 * 16 * 44;
    EXPECT_GE(before - free_nonheap(), now + (kBufBytes + 40) * kN + kN * 64 + kN * 44) << "the old ring is held";
    g_pkt[1].fill(0xdeadbeef);
    ASSERT_EQ(hport_rx_put_buffer(g_pkt[2].data()), E_OK);  // the queues are new
    send_padded(std::vector<UW>(kBufBytes / 4, 0));  // taken by the old ring's descriptor
    send_padded(packet(0x80000008u, 4, 0x400), 256);
    ASSERT_EQ(hport_rx_get_packet(), reinterpret_cast<std::uintptr_t>(g_pkt[1].data())) << "the held buffer";
    for (UW i = 0; i < 4; ++i) EXPECT_EQ(g_pkt[1][i], 0x400u + i);
    dly_tsk(5);  // the task finished the buffer: the stop marks the one the DMA is on
    stop_with_peer(256);
    hport_rx_release();
    EXPECT_EQ(free_nonheap(), before) << "every ring given back";
  });
  EXPECT_EQ(r.console.find("Host Port RX is running"), std::string::npos) << r.console;
}

// A configuration the pool cannot serve leaves the one in use as it was:
// its ring, its sizes and the pool.
TEST(Hport, AFailedConfigurationLeavesTheOneInUse) {
  fwh::Run r = run([] {
    start_rx();
    const SIZE before = free_nonheap();
    EXPECT_EQ(hport_rx_config(0x04000000u, 4, 16, 16, kS2 << 16 | kS1), -1);
    EXPECT_EQ(hport_rx_config(0x40000000u, 8, 16, 16, kS2 << 16 | kS1), -1) << "a size past 32 bits";
    EXPECT_EQ(free_nonheap(), before);
    std::vector<UW> w;
    for (int p = 0; p < 3; ++p)
      for (UW v : packet(0x80000010u, 8, 0x500 + 0x10 * static_cast<UW>(p))) w.push_back(v);
    w.push_back(0);
    send_padded(w);
    for (std::size_t p = 0; p < 3; ++p) {
      ASSERT_EQ(hport_rx_get_packet(), reinterpret_cast<std::uintptr_t>(g_pkt[p].data())) << p;
      for (UW i = 0; i < 8; ++i) EXPECT_EQ(g_pkt[p][i], 0x500 + 0x10 * p + i) << p;
    }

    ASSERT_EQ(hport_tx_init(), 0);
    ASSERT_EQ(hport_tx_config(1024, 2, 0), 0);
    const SIZE tx_before = free_nonheap();
    EXPECT_EQ(hport_tx_config(64, 0x00100000u, 0), -1);
    EXPECT_EQ(free_nonheap(), tx_before);
    static std::array<std::uint8_t, 4096> data{};
    EXPECT_EQ(hport_tx_send(data.data(), 3000), -1) << "three chunks: more than the two the blocks hold";
  });
  EXPECT_NE(r.console.find("Host Port RX Memory initialization Error"), std::string::npos);
}

// A transmitter configured again, to more descriptors and smaller chunks,
// to fewer and larger ones, and the same again: each send fits its chain.
TEST(Hport, TransmitReconfigurationSizesTheChainToEachConfiguration) {
  run([] {
    hport_configure(1, 0);
    ASSERT_EQ(hport_tx_init(), 0);
    void* raw = nullptr;
    void* data = nullptr;
    ASSERT_EQ(get_align_buf(&data, &raw, 8192, 32, 0), 0);
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (UW i = 0; i < 8192; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    struct Step {
      UW chunk, max_desc, length, used;
    };
    const Step steps[] = {{4096, 2, 8192, 3}, {512, 16, 8192, 17}, {8192, 1, 8192, 2}, {8192, 1, 5000, 2}, {1024, 4, 4000, 5}};
    UW sync = 0x00c80064u;
    for (const Step& st : steps) {
      SCOPED_TRACE(testing::Message() << st.max_desc << " descriptors of " << st.chunk << " bytes");
      ASSERT_EQ(hport_tx_config(st.chunk, st.max_desc, sync), 0);
      model().clear_peer_received();
      ASSERT_EQ(hport_tx_send(data, st.length), 0);
      EXPECT_EQ(hport_tx_desc_used(), st.used);
      const dma_xfer_desc_t* d = hport_tx_descs();
      EXPECT_EQ(dma_desc_get(&d[st.used - 1], DMA_D_CTRL), 0x1720003u) << "the last descriptor ends the chain";
      EXPECT_EQ(dma_desc_get(&d[st.used - 1], DMA_D_NEXT), dram_addr(&d[0]));
      EXPECT_EQ(hport_tx_config(64, 200, 0), 0) << "waits for the chain being sent";
      ASSERT_EQ(hport_tx_wait(), 0);
      const std::vector<std::uint8_t>& got = model().peer_received();
      ASSERT_EQ(got.size(), 40u + st.length);
      EXPECT_EQ(got[0] | got[1] << 8 | got[2] << 16 | static_cast<UW>(got[3]) << 24, sync);
      EXPECT_EQ(std::memcmp(got.data() + 40, bytes, st.length), 0);
      ++sync;
    }
    rel_align_buf(raw, 0);
  });
}

TEST(Hport, TenThousandBytesGoAsTheHeaderAndThreeChunks) {
  run([] {
    hport_configure(1, 0);
    ASSERT_EQ(hport_tx_init(), 0);
    UW dummy = 0;
    EXPECT_EQ(hport_tx_send(&dummy, 4), -1) << "not configured";
    ASSERT_EQ(hport_tx_config(4096, 4, 0x12345678u), 0);
    void* raw = nullptr;
    void* data = nullptr;
    ASSERT_EQ(get_align_buf(&data, &raw, 10000, 32, 0), 0);
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (UW i = 0; i < 10000; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(hport_tx_send(data, 0), -1) << "no data";
    model().clear_peer_received();
    ASSERT_EQ(hport_tx_send(data, 10000), 0);
    ASSERT_EQ(hport_tx_desc_used(), 4u);
    const dma_xfer_desc_t* d = hport_tx_descs();
    const UW counts[] = {40, 4096, 4096, 1808};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(dma_desc_get(&d[i], DMA_D_COUNT), counts[i]) << i;
      EXPECT_EQ(dma_desc_get(&d[i], DMA_D_CTRL), i == 3 ? 0x1720003u : 0x720003u) << i;
      EXPECT_EQ(dma_desc_get(&d[i], DMA_D_DST), HPORT_TX_FIFO);
    }
    EXPECT_EQ(dma_desc_get(&d[3], DMA_D_NEXT), dram_addr(&d[0]));
    EXPECT_EQ(hport_tx_wait(), 0);
    const std::vector<std::uint8_t>& got = model().peer_received();
    ASSERT_EQ(got.size(), 40u + 10000u);
    auto word = [&got](std::size_t i) {
      return static_cast<UW>(got[4 * i]) | static_cast<UW>(got[4 * i + 1]) << 8 | static_cast<UW>(got[4 * i + 2]) << 16 |
             static_cast<UW>(got[4 * i + 3]) << 24;
    };
    EXPECT_EQ(word(0), 0x12345678u);
    EXPECT_EQ(word(1), 10000u | 0x80000000u);
    EXPECT_EQ(std::memcmp(got.data() + 40, bytes, 10000), 0);
    EXPECT_EQ(readl(HPORT_BASE + 0x24) & 1u, 1u) << "finished";

    // More descriptors than configured: refused, nothing sent.
    ASSERT_EQ(hport_tx_stop(), 0);
    ASSERT_EQ(hport_tx_init(), 0);
    ASSERT_EQ(hport_tx_config(4096, 2, 0x12345678u), 0);
    hport_tx_hw_enable();
    model().clear_peer_received();
    EXPECT_EQ(hport_tx_send(data, 10000), -1);
    EXPECT_EQ(hport_tx_send(data, 8192), 0) << "two chunks fit";
    EXPECT_EQ(hport_tx_wait(), 0);
    EXPECT_EQ(model().peer_received().size(), 40u + 8192u);
    const UW info[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    model().clear_peer_received();
    ASSERT_EQ(hport_tx_send_info(info), 0);
    EXPECT_EQ(hport_tx_wait(), 0);
    ASSERT_EQ(model().peer_received().size(), 40u);
    const std::vector<std::uint8_t>& h = model().peer_received();
    EXPECT_EQ(h[4 + 3] & 0x80u, 0u) << "no data follows";
    EXPECT_EQ(h[8], 1u);
    EXPECT_EQ(h[36], 8u);
    rel_align_buf(raw, 0);
  });
}


TEST(Hport, GenericTransmitChainAndItsChecks) {
  fwh::Run r = run([] {
    hport_configure(1, 0);
    hport_tx_hw_enable();
    void* raw = nullptr;
    void* data = nullptr;
    ASSERT_EQ(get_align_buf(&data, &raw, 64, 32, 0), 0);
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    EXPECT_EQ(hport_build_chain(2, dram_addr(data), 32, 2), -1);
    ASSERT_EQ(hport_build_chain(0, dram_addr(data), 32, 2), 0);
    hport_tx_mark_all(0, 2);  // both end the chain...
    hport_tx_mark_all(1, 1);  // ...then only the second does
    model().clear_peer_received();
    ASSERT_EQ(hport_start_chain(0), 0);
    ASSERT_EQ(dma_wait(HPORT_TX_DMA), 0);
    const std::vector<std::uint8_t>& got = model().peer_received();
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(std::memcmp(got.data(), bytes, 64), 0);
    hport_tx_check();  // the first reports done
    hport_tx_check();  // the last also reports the chain's end: a mismatch
    rel_align_buf(raw, 0);
  });
  EXPECT_NE(r.console.find("status = 0x18400020 reg = 0x8400020"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("status = 0x8400020"), std::string::npos) << "the first descriptor matched";
}

}  // namespace

SIZE free_nonheap() {
  T_RMPL r{};
  EXPECT_EQ(ref_mpl(NONHEAP_MPLID, &r), E_OK);
  return r.fmplsz;
}

void stop_with_peer(UW bytes) {
  fwh::spawn(100, [bytes] {
    dly_tsk(3);
    send_padded({0}, bytes);
  });
  ASSERT_EQ(hport_rx_stop(), 0);
  dly_tsk(5);
}

// Reconfigurations keep no block of an earlier one: after the release the
// uncached pool is whole again, for the receiver and for the transmitter.
TEST(Hport, ReconfigurationsTakeOnlyTheirOwnBlocksAndReleaseThemAll) {
  run([] {
    hport_configure(1, 0);
    ASSERT_EQ(hport_rx_init(), 0);
    ASSERT_EQ(hport_tx_init(), 0);
    const SIZE before = free_nonheap();
    struct Step {
      UW b, n, in, out;
    };
    const Step steps[] = {{64, 4, 16, 16}, {256, 8, 16, 16}, {32, 2, 4, 4}, {32, 2, 4, 4}, {64, 4, 16, 8}};
    for (const Step& st : steps) {
      ASSERT_EQ(hport_rx_config(st.b, st.n, st.in, st.out, kS2 << 16 | kS1), 0);
      hport_rx_enable();
      const SIZE want = (st.b + 40) * st.n + st.n * 64 + st.n * 44 + st.in * 44 + st.out * 44;
      EXPECT_LE(before - free_nonheap(), want + 5 * 64) << st.n << "x" << st.b << ": only this configuration's blocks";
      EXPECT_GE(before - free_nonheap(), want) << st.n << "x" << st.b;
      stop_with_peer(st.b);
    }
    hport_rx_release();
    EXPECT_EQ(free_nonheap(), before) << "receive blocks";
    for (UW m : {2u, 16u, 1u, 1u, 4u}) {
      ASSERT_EQ(hport_tx_config(1024, m, 0), 0);
      const SIZE want = (m + 1) * 64 + (m + 1) * 44 + 80;
      EXPECT_GE(before - free_nonheap(), want) << m;
      EXPECT_LE(before - free_nonheap(), want + 3 * 64) << m;
    }
    ASSERT_EQ(hport_tx_stop(), 0);
    EXPECT_EQ(free_nonheap(), before) << "transmit blocks";
  });
}

// A caller of higher priority than the receive task stops the ring and
// configures it again at once, to other sizes, before the task ran: the new
// ring carries its packets intact.
TEST(Hport, AHigherPriorityCallerReconfiguresRightAfterItsStop) {
  fwh::Options o;
  o.body_pri = 20;
  fwh::Run r = fwh::run_bare(
      fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog,
      [] {
        dma_init();
        start_rx();
        send_padded(packet(0x80000008u, 4, 0x300));
        ASSERT_EQ(hport_rx_get_packet(), reinterpret_cast<std::uintptr_t>(g_pkt[0].data()));
        fwh::spawn(100, [] {
          dly_tsk(3);
          send_padded({0});
        });
        ASSERT_EQ(hport_rx_stop(), 0);
        ASSERT_EQ(hport_rx_config(256, 8, 16, 16, kS2 << 16 | kS1), 0);
        // The buffer the task was filling at the stop comes first.
        g_pkt[1].fill(0xdeadbeef);
        static std::array<std::array<UW, 64>, 4> more;
        std::array<std::array<UW, 64>*, 3> bufs = {&g_pkt[1], &more[0], &more[1]};
        for (auto& b : more) {
          b.fill(0xdeadbeef);
          ASSERT_EQ(hport_rx_put_buffer(b.data()), E_OK);
        }
        hport_rx_enable();
        std::vector<UW> w;
        for (int p = 0; p < 3; ++p)
          for (UW v : packet(0x80000000u | 16u, 8, 0x500 + 0x10 * static_cast<UW>(p))) w.push_back(v);
        w.push_back(0);
        send_padded(w, 256);
        for (int p = 0; p < 3; ++p) {
          std::uintptr_t a = hport_rx_poll_packet();
          ASSERT_EQ(a, reinterpret_cast<std::uintptr_t>(bufs[static_cast<std::size_t>(p)]->data())) << p;
          for (UW i = 0; i < 8; ++i) EXPECT_EQ((*bufs[static_cast<std::size_t>(p)])[i], 0x500 + 0x10 * static_cast<UW>(p) + i) << p;
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << "\n" << r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0);
}
// A receiver configured while the peer is silent can be configured again:
// no data ever reaches the marked descriptor, so the stop cannot finish.
// The stop cannot end the chain (the DMA waits for the FIFO), yet the ring
// is configured again and carries packets; the old ring is held until the
// DMA left it, then given back.
TEST(Hport, AnIdleRingCanBeConfiguredAgain) {
  fwh::Run r = run([] {
    const SIZE before = free_nonheap();
    start_rx();
    EXPECT_EQ(hport_rx_stop(), -1) << "the stop of a ring that received nothing timed out";
    EXPECT_EQ(hport_rx_config(256, 8, 16, 16, kS2 << 16 | kS1), 0) << "configured again";
    EXPECT_EQ(hport_rx_config(128, 2, 16, 16, kS2 << 16 | kS1), 0) << "and again";
    for (auto& b : g_pkt) {
      b.fill(0xdeadbeef);
      ASSERT_EQ(hport_rx_put_buffer(b.data()), E_OK);
    }
    hport_rx_enable();
    send_padded(std::vector<UW>(kBufBytes / 4, 0));  // ends the descriptor the DMA sat on
    send_padded(packet(0x80000008u, 4, 0x400), 128);
    ASSERT_EQ(hport_rx_get_packet(), reinterpret_cast<std::uintptr_t>(g_pkt[0].data()));
    for (UW i = 0; i < 4; ++i) EXPECT_EQ(g_pkt[0][i], 0x400u + i);
    dly_tsk(5);
    stop_with_peer(128);
    hport_rx_release();
    EXPECT_EQ(free_nonheap(), before) << "every ring given back";
  });
  EXPECT_EQ(r.console.find("Host Port RX is running"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("Wait Host Port DMA RX Descriptor Stop TimeOut !!!"), std::string::npos);
}
