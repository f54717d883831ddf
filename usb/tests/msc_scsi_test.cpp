// Bulk-only transport and the SCSI command set, driven as a host would:
// CBWs laid out byte by byte, the data phase and CSW read back as the bytes
// that would go on bulk IN, halts of the bulk pipes recorded, over units of
// the LUN table backed by disks held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "usb/msc.h"
#include "usb/msc_bot.h"

namespace {

// Feeds CBWs straight to msc_command_cycle(), with kWire in place of the bulk pipes and kOps in
// place of the cards. run() resets disks, wire and LUN table and starts the command set before the
// test body. The body queues any OUT data in g_wire.out, calls command(), and judges the recorded
// IN transfers, the CSW last, and the recorded halts. Sense is fetched by a further command, which
// replaces that record, so halts have to be checked first. A TEST UNIT READY at the start of a
// body takes the medium change that the start leaves pending.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// A default disk has 1000 blocks, so its last LBA is 999, or 0x03e7 in replies.
struct Disk {
  bool present = true;
  std::uint8_t wp = 0;
  int part_type = 0x0c;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1000 * 512);
  int reads = 0;
  int fail_reads = 0;  // the next reads that fail
};
std::map<int, Disk> g_disks;

// The count goes up before any check, so failed attempts count as well, and a count of 0 proves
// that a command never came to the medium.
int d_read(int drive, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  Disk& d = g_disks[drive];
  ++d.reads;
  if (d.fail_reads > 0) {
    --d.fail_reads;
    return -1;
  }
  if (!d.present || (sector + count) * 512ull > d.bytes.size()) return -1;
  std::copy_n(d.bytes.begin() + sector * 512, count * 512, buf);
  return 0;
}
int d_write(int drive, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  Disk& d = g_disks[drive];
  if (!d.present || (sector + count) * 512ull > d.bytes.size()) return -1;
  std::copy_n(buf, count * 512, d.bytes.begin() + sector * 512);
  return 0;
}
// Everything is read from the Disk at each call, so a test can change protection, size or type
// between two commands.
int d_info(int drive, scardmgr_status_t* st) {
  Disk& d = g_disks[drive];
  if (!d.present) return -1;
  st->present = 1;
  st->sectors = static_cast<UW>(d.bytes.size() / 512);
  st->sector_size = 512;
  st->write_protect = d.wp;
  st->part_type = d.part_type;
  return 0;
}
int d_ready(int drive) { return g_disks[drive].present ? 1 : 0; }
// Does nothing and stands for both lock and unlock in kOps.
int d_lock(int) { return 0; }
const msc_storage_ops_t kOps{d_read, d_write, d_info, d_ready, d_lock, d_lock};

// The host's side of the bulk pipes.
struct Wire {
  std::vector<std::vector<std::uint8_t>> in;  // every bulk-IN transfer
  // Runs parallel to in: the address a posted transfer was taken from, or null for one that went
  // through w_send().
  std::vector<const std::uint8_t*> posted_from;
  // Each element is one data phase of the host. command() does not clear the queue, so data a
  // refused command left behind must be dropped by the test.
  std::deque<std::vector<std::uint8_t>> out;  // OUT data the host will send
  std::vector<int> stalls;
  std::uint32_t max_packet = 512;
  int receives = 0;
};
Wire g_wire;

// Hands over at most size bytes of the front element and never joins two elements, so a data phase
// that ends early shows up as a short count. With nothing queued it fails instead of waiting. A
// phase of 40 blocks read in chunks of 32 gives 32, then 8, and is popped once it is empty.
int w_receive(std::uint8_t* buf, std::uint32_t size, std::uint32_t* actual) {
  ++g_wire.receives;
  if (g_wire.out.empty()) return -1;
  std::vector<std::uint8_t>& d = g_wire.out.front();
  const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(d.size()));
  std::copy_n(d.begin(), n, buf);
  d.erase(d.begin(), d.begin() + n);
  if (d.empty()) g_wire.out.pop_front();
  *actual = n;
  return 0;
}
// Copies the bytes at once, because the buffer may be refilled for a later chunk before the test
// looks at them.
int w_post(const std::uint8_t* buf, std::uint32_t size) {
  g_wire.in.emplace_back(buf, buf + size);
  g_wire.posted_from.push_back(buf);
  return 0;
}
int w_send(const std::uint8_t* buf, std::uint32_t size) {
  g_wire.in.emplace_back(buf, buf + size);
  g_wire.posted_from.push_back(nullptr);
  return 0;
}
// Transfers are finished as soon as they are posted, so there is nothing to wait for.
int w_idle() { return 0; }
void w_stall(int pipe) { g_wire.stalls.push_back(pipe); }
std::uint32_t w_max_packet() { return g_wire.max_packet; }
const msc_transport_t kWire{w_receive, w_post, w_send, w_idle, w_stall, w_max_packet, nullptr, nullptr};

// Global, so that tests can compare posted addresses with them. Their contents also outlive a
// command, which the tests for stale data rely on.
std::array<std::uint8_t, MSC_BUF_BYTES> g_buf0, g_buf1;

// Units: drive 3 (LUN 0) and, when asked, drive 2 (LUN 1).
void run(const std::function<void()>& body, const std::function<void()>& setup = {}) {
  g_disks.clear();
  g_wire = Wire{};
  fwh::Run r = fwh::run_bare(kServices, [&] {
    msc_lun_reset(&kOps);
    msc_lun_set_attributes(3, 1, 0);
    msc_lun_set_inquiry(3, "VLTA", "Storage", "v1.0", "");
    msc_lun_add(3);
    // Runs after drive 3 became LUN 0 and before the command set starts, so a drive added here
    // becomes LUN 1 and its medium is new at the first command.
    if (setup) setup();
    msc_scsi_start(&kWire, g_buf0.data(), g_buf1.data());
    body();
  });
  // Reports a run that ended before the body did, which could otherwise pass with its last checks
  // never made.
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A CBW in the bulk-only layout: little-endian words, the CB at byte 15.
std::vector<std::uint8_t> cbw(std::uint32_t tag, std::uint32_t length, std::uint8_t flags,
                              std::vector<std::uint8_t> cb, std::uint8_t lun = 0) {
  std::vector<std::uint8_t> b(31, 0);
  const auto le = [&b](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  le(0, 0x43425355u);
  le(4, tag);
  le(8, length);
  b[12] = flags;
  b[13] = lun;
  // The CB length is whatever the caller gave, so a list of 3 bytes announces 3.
  b[14] = static_cast<std::uint8_t>(cb.size());
  // The CB field is bytes 15 to 30, so cb may hold 16 bytes at most.
  std::copy(cb.begin(), cb.end(), b.begin() + 15);
  return b;
}

struct Csw {
  std::uint32_t signature, tag, residue;
  int status;
};
// A transfer of the wrong size fails the test here. The zeroed result then only keeps the caller
// from reading past the end, and its status of 0 must not be taken for a pass.
Csw csw_of(const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(b.size(), 13u);
  if (b.size() != 13) return {};
  const auto le = [&b](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
  };
  return {le(0), le(4), le(8), b[12]};
}

// One command: answers the IN transfers it made (the CSW last).
std::vector<std::vector<std::uint8_t>> command(const std::vector<std::uint8_t>& w) {
  // Only the IN side and the halts start afresh. g_wire.out keeps its data, as it was queued for
  // this command, and receives runs on until a test zeroes it.
  g_wire.in.clear();
  g_wire.posted_from.clear();
  g_wire.stalls.clear();
  msc_command_cycle(w.data(), static_cast<std::uint32_t>(w.size()));
  // Answers a copy, so the result stays valid when the next command clears the wire.
  return g_wire.in;
}

// Sends REQUEST SENSE and answers sense key, additional code and qualifier from bytes 2, 12 and 13
// of the fixed format. It goes through command(), so the transfers and halts of the command before
// are gone afterwards.
std::array<std::uint8_t, 3> sense_after() {
  const auto in = command(cbw(99, 18, 0x80, {0x03, 0, 0, 0, 18, 0}));
  EXPECT_EQ(in.size(), 2u);
  if (in.size() != 2 || in[0].size() != 18) return {};
  return {in[0][2], in[0][12], in[0][13]};
}

// SCSI fields are big-endian, unlike the CBW around them: LBA 999 becomes 0, 0, 0x03, 0xe7 in
// bytes 2 to 5, and the block count fills bytes 7 and 8.
std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks) {
  return {0x28, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
          static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
          static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
}
// READ(10) and WRITE(10) share one layout, so only the opcode is replaced.
std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t blocks) {
  auto cb = read10(lba, blocks);
  cb[0] = 0x2a;
  return cb;
}

TEST(MscBot, CbwAndCswLayouts) {
  const auto b = cbw(0x11223344, 0x200, 0x80, {0x28, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1);
  msc_cbw_t c{};
  // With two units LUN 1 is still in range.
  ASSERT_EQ(msc_cbw_parse(b.data(), 31, 2, &c), 0);
  EXPECT_EQ(c.signature, 0x43425355u);
  EXPECT_EQ(c.tag, 0x11223344u);
  EXPECT_EQ(c.data_length, 0x200u);
  EXPECT_EQ(c.flags, 0x80);
  EXPECT_EQ(c.lun, 1);
  EXPECT_EQ(c.cb_length, 10);
  EXPECT_EQ(c.cb[9], 9);
  std::array<std::uint8_t, 31> again{};
  msc_cbw_build(c, again.data());
  // A CBW parsed and built again must match byte for byte, the zeros behind the 10-byte CB
  // included.
  EXPECT_TRUE(std::equal(again.begin(), again.end(), b.begin()));
  std::array<std::uint8_t, 13> s{};
  msc_csw_build(0xa1b2c3d4, 0x01020304, 1, s.data());
  // Tag and residue are stored lowest byte first: 0xa1b2c3d4 goes out as d4 c3 b2 a1. The final 1
  // is the status.
  const std::array<std::uint8_t, 13> want{'U', 'S', 'B', 'S', 0xd4, 0xc3, 0xb2, 0xa1, 4, 3, 2, 1, 1};
  EXPECT_EQ(s, want);
}

TEST(MscBot, InvalidCbwsHaltBothPipesWithoutCswUntilTheHostAsksTheSense) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // A valid TEST UNIT READY. Each row spoils one thing in it, so a refusal can have only that one
  // cause.
  auto good = cbw(7, 0, 0, {0, 0, 0, 0, 0, 0});
  std::vector<Row> rows{{"30 bytes", {good.begin(), good.end() - 1}}, {"32 bytes", good}, {"signature", good},
                        {"LUN bit 4", good}, {"CB length bit 5", good}, {"LUN = count", good}};
  rows[1].bytes.push_back(0);
  // The signature reads "USBC" in memory, so this alters its last letter.
  rows[2].bytes[3] = 'D';
  rows[3].bytes[13] = 0x10;
  // 0x26 keeps the right length of 6 in the low bits and sets only bit 5, so code that masked the
  // field would wrongly accept it.
  rows[4].bytes[14] = 0x26;
  // Only drive 3 is mounted, so the valid LUNs end at 0 and 1 is the first one outside.
  rows[5].bytes[13] = 1;
  run([&] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{6, 0x28, 0})) << "the start's medium change first";
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      g_wire.in.clear();
      g_wire.stalls.clear();
      // Called directly, because command() drops the return value and -1 is the only answer to a
      // CBW that gets no CSW.
      EXPECT_EQ(msc_command_cycle(row.bytes.data(), static_cast<std::uint32_t>(row.bytes.size())), -1);
      EXPECT_TRUE(g_wire.in.empty()) << "no CSW";
      EXPECT_EQ(g_wire.stalls, (std::vector<int>{MSC_PIPE_IN, MSC_PIPE_OUT}));
      // w_stall() merely records a halt, so REQUEST SENSE gets through here without reset
      // recovery. It must report the bad CBW itself, and it leaves the device fit for the next
      // row.
      EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x24, 0}));
    }
  });
}

TEST(MscScsi, FirstCommandsAfterStartReportTheMediumThenItsCapacity) {
  run([] {
    // The host counts as active only once a command has come, so this has to be asked before the
    // first one.
    EXPECT_EQ(msc_host_active(), 0);
    auto in = command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // One transfer means the CSW alone: a failed TEST UNIT READY has no data phase.
    ASSERT_EQ(in.size(), 1u);
    Csw c = csw_of(in[0]);
    EXPECT_EQ(c.signature, 0x53425355u);
    EXPECT_EQ(c.tag, 1u);
    EXPECT_EQ(c.status, 1);
    // Key 6 is UNIT ATTENTION, and code 0x28 says that the medium may have changed.
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{6, 0x28, 0}));
    in = command(cbw(2, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0) << "the second TEST UNIT READY passes";
    in = command(cbw(3, 8, 0x80, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 0, 0x03, 0xe7, 0, 0, 0x02, 0x00})) << "last LBA 999, 512";
    EXPECT_EQ(csw_of(in[1]).residue, 0u);
    // The medium goes: NOT READY, and a TEST UNIT READY that expects data
    // is refused before the halt of its pipe.
    g_disks[3].present = false;
    in = command(cbw(4, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // Key 2 with code 0x3a is NOT READY, medium not present. The loss is noticed by the command
    // itself, with no event from the card side.
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{2, 0x3a, 0}));
  });
}

TEST(MscScsi, Read10MovesTheCardInSixteenKilobyteChunksFromAlternateBuffers) {
  run([] {
    // In 8 bits each block is its neighbour plus 7, so a chunk taken from the wrong block cannot
    // match.
    for (std::size_t i = 0; i < g_disks[3].bytes.size(); ++i) g_disks[3].bytes[i] = static_cast<std::uint8_t>(i * 7 / 512 + i);
    // The failed command is enough to take the change: no REQUEST SENSE follows, and the READ(10)
    // below still passes.
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));  // the medium change
    g_disks[3].reads = 0;
    // 100 blocks from 899: the last block of the card included.
    auto in = command(cbw(5, 100 * 512, 0x80, read10(899, 100)));
    // 100 blocks go out as 32 + 32 + 32 + 4, with the CSW as the fifth transfer.
    ASSERT_EQ(in.size(), 5u);
    const std::vector<std::size_t> sizes{in[0].size(), in[1].size(), in[2].size(), in[3].size()};
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32 * 512, 32 * 512, 32 * 512, 4 * 512}));
    // The buffers take turns, so a chunk is not read into the buffer that was posted just before
    // it.
    EXPECT_EQ(g_wire.posted_from[0], g_buf0.data());
    EXPECT_EQ(g_wire.posted_from[1], g_buf1.data());
    EXPECT_EQ(g_wire.posted_from[2], g_buf0.data());
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 4; ++i) all.insert(all.end(), in[i].begin(), in[i].end());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), g_disks[3].bytes.begin() + 899 * 512));
    const Csw c = csw_of(in[4]);
    EXPECT_EQ(c.tag, 5u);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(g_wire.stalls.empty());
    // The unit's read mark has to be gone once the CSW is out, or the card would go on looking
    // busy.
    EXPECT_EQ(msc_get_rw_busy(), 0u);
  });
}

TEST(MscScsi, Read10RefusalsHaltBulkInBeforeAnyMediumAccess) {
  struct Row {
    const char* name;
    std::uint32_t length;
    std::uint8_t flags;
    std::vector<std::uint8_t> cb;
    std::array<std::uint8_t, 3> sense;
    std::uint32_t residue;
  };
  // The limit is 1000 blocks: 1000 + 1 and 999 + 2 both make 1001. The last row catches a sum kept
  // in 32 bits, where 0xffffffff + 2 wraps to 1 and would look valid.
  const std::vector<Row> rows{
      {"length one block more", 3 * 512, 0x80, read10(0, 2), {5, 0x24, 0}, 3 * 512},
      {"direction OUT", 2 * 512, 0x00, read10(0, 2), {5, 0x24, 0}, 2 * 512},
      {"one past the end", 512, 0x80, read10(1000, 1), {5, 0x21, 0}, 512},
      {"runs past the end", 2 * 512, 0x80, read10(999, 2), {5, 0x21, 0}, 2 * 512},
      {"LBA 2^32-1", 2 * 512, 0x80, read10(0xffffffffu, 2), {5, 0x21, 0}, 2 * 512},
  };
  run([&] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Zeroed for each row, since the REQUEST SENSE of the row before must not blur the count.
      g_disks[3].reads = 0;
      const auto in = command(cbw(6, row.length, row.flags, row.cb));
      ASSERT_EQ(in.size(), 1u);
      EXPECT_EQ(csw_of(in[0]).status, 1);
      // Nothing moved, so the residue is the full length the host announced.
      EXPECT_EQ(csw_of(in[0]).residue, row.residue);
      // The pipe to halt follows the direction flag of the CBW and not the opcode: the READ(10)
      // sent with direction OUT halts bulk OUT, where the host is about to send.
      EXPECT_EQ(g_wire.stalls, (std::vector<int>{row.flags == 0x80 ? MSC_PIPE_IN : MSC_PIPE_OUT}));
      EXPECT_EQ(g_disks[3].reads, 0);
      EXPECT_EQ(sense_after(), row.sense);
    }
  });
}

TEST(MscScsi, Read10MediumErrorNamesTheFailingChunk) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    g_disks[3].reads = 0;
    // First chunk reads, the second fails its two attempts.
    struct Once {
      // Fails each read that starts at LBA 42, the first block of the second chunk (10 + 32). It
      // counts the attempt itself, because d_read() is not called on that path.
      static int read(int drive, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
        if (sector == 42) {
          ++g_disks[drive].reads;
          return -1;
        }
        return d_read(drive, buf, sector, count);
      }
    };
    // Static, so that the address given to msc_lun_reset() stays valid after the body returns.
    static const msc_storage_ops_t ops{Once::read, d_write, d_info, d_ready, d_lock, d_lock};
    // Replacing the operations means starting over: reset the table, add the drive, then start the
    // command set. The medium is new again after that, hence another TEST UNIT READY.
    msc_lun_reset(&ops);
    msc_lun_add(3);
    msc_scsi_start(&kWire, g_buf0.data(), g_buf1.data());
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    g_disks[3].reads = 0;
    const auto in = command(cbw(8, 40 * 512, 0x80, read10(10, 40)));
    // The failed chunk is not sent at all, so the good chunk is followed directly by the CSW.
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].size(), 32u * 512);
    EXPECT_EQ(g_disks[3].reads, 3) << "one read, then two attempts at LBA 42";
    const Csw c = csw_of(in[1]);
    EXPECT_EQ(c.status, 1);
    // 32 of the 40 blocks went out and 8 are owed.
    EXPECT_EQ(c.residue, 8u * 512);
    // The host still expects 8 blocks, and the halt ends its wait so that it can fetch the CSW.
    EXPECT_EQ(g_wire.stalls, (std::vector<int>{MSC_PIPE_IN}));
    // Sent by hand and not through sense_after(), which would drop the information field in bytes
    // 3 to 6. That field holds the LBA of the failing chunk, highest byte first.
    const auto s = command(cbw(9, 18, 0x80, {0x03, 0, 0, 0, 18, 0}));
    ASSERT_EQ(s[0].size(), 18u);
    EXPECT_EQ(s[0][2], 3);
    EXPECT_EQ(s[0][12], 0x11);
    EXPECT_EQ((std::vector<std::uint8_t>(s[0].begin() + 3, s[0].begin() + 7)),
              (std::vector<std::uint8_t>{0, 0, 0, 42}));
  });
}

TEST(MscScsi, Write10StoresTheHostsDataAndRefusesAProtectedUnitBeforeItsData) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    std::vector<std::uint8_t> data(40 * 512);
    // A period of 251 does not divide the block size, so blocks stored in the wrong order or place
    // would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    // OUT data has to be queued before the command, because w_receive() fails on an empty queue.
    g_wire.out.push_back(data);
    // 960 + 40 is exactly 1000, the largest end the range check may accept.
    auto in = command(cbw(2, 40 * 512, 0x00, write10(960, 40)));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(csw_of(in[0]).status, 0);
    EXPECT_EQ(csw_of(in[0]).residue, 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), g_disks[3].bytes.begin() + 960 * 512)) << "the last block too";
    // Write-protected: DATA PROTECT with nothing received, bulk OUT halted.
    g_disks[3].wp = 1;
    g_wire.receives = 0;
    g_wire.out.push_back(data);
    in = command(cbw(3, 40 * 512, 0x00, write10(0, 40)));
    EXPECT_EQ(csw_of(in[0]).status, 1);
    // The whole data phase is outstanding, because the refusal comes before the first receive.
    EXPECT_EQ(csw_of(in[0]).residue, 40u * 512);
    EXPECT_EQ(g_wire.receives, 0);
    // The host has 40 blocks to send that nobody will take. Halting bulk OUT stops it.
    EXPECT_EQ(g_wire.stalls, (std::vector<int>{MSC_PIPE_OUT}));
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{7, 0x27, 0}));
    g_disks[3].wp = 0;
    // The refused command left its data queued. Without this a later receive would be given those
    // bytes.
    g_wire.out.clear();
    // Past the end: refused before any data.
    in = command(cbw(4, 2 * 512, 0x00, write10(999, 2)));
    EXPECT_EQ(csw_of(in[0]).status, 1);
    EXPECT_EQ(g_wire.receives, 0);
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x21, 0}));
  });
}

TEST(MscScsi, ReplyLengthsAndTrueResidues) {
  // A reply is cut by the CBW length as well as by the allocation length inside the CB, and each
  // row sets both. The smaller of the two and the size of the full reply decide what is sent.
  struct Row {
    const char* name;
    std::uint32_t length;
    std::vector<std::uint8_t> cb;
    std::size_t sent;
    int length_at;  // mode data length field: -1 none, else its offset (byte or 16-bit)
    std::uint32_t mode_length;
    bool stall_in;
  };
  // MODE SENSE(6) of all pages is a 4-byte header, an 8-byte block descriptor and 124 bytes of
  // pages, 136 in all. The length field leaves itself out and says 135. DBD drops the descriptor,
  // giving 128. MODE SENSE(10) has an 8-byte header, giving 140, and a 2-byte length field, giving
  // 138.
  const std::vector<Row> rows{
      {"MODE SENSE(6) 3F/255", 255, {0x1a, 0, 0x3f, 0, 255, 0}, 136, 0, 135, false},
      {"MODE SENSE(6) DBD", 255, {0x1a, 0x08, 0x3f, 0, 255, 0}, 128, 0, 127, false},
      {"MODE SENSE(6) page 1", 255, {0x1a, 0, 0x01, 0, 255, 0}, 24, 0, 23, false},
      {"MODE SENSE(10) 3F", 512, {0x5a, 0, 0x3f, 0, 0, 0, 0, 0x02, 0x00, 0}, 140, 1, 138, false},
      {"INQUIRY 255", 255, {0x12, 0, 0, 0, 255, 0}, 36, -1, 0, false},
      {"INQUIRY 5 of a host expecting 36", 36, {0x12, 0, 0, 0, 5, 0}, 5, -1, 0, false},
      {"REQUEST SENSE 252", 252, {0x03, 0, 0, 0, 252, 0}, 18, -1, 0, false},
      {"READ FORMAT CAPACITIES 8", 8, {0x23, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8, -1, 0, false},
      {"READ FORMAT CAPACITIES 252", 252, {0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, 12, -1, 0, false},
      {"a host expecting less than the reply", 64, {0x1a, 0, 0x3f, 0, 255, 0}, 64, -1, 0, false},
  };
  run([&] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const auto in = command(cbw(10, row.length, 0x80, row.cb));
      ASSERT_EQ(in.size(), 2u);
      EXPECT_EQ(in[0].size(), row.sent);
      if (row.length_at == 0) {
        EXPECT_EQ(in[0][0], row.mode_length);
      } else if (row.length_at == 1) {
        EXPECT_EQ(in[0][0] << 8 | in[0][1], static_cast<int>(row.mode_length));
      }
      const Csw c = csw_of(in[1]);
      EXPECT_EQ(c.status, 0);
      // The residue is measured against what the host announced: 36 expected and 5 sent leave 31.
      EXPECT_EQ(c.residue, row.length - row.sent);
      // A reply of whole packets shorter than asked is ended by a halt.
      EXPECT_EQ(g_wire.stalls.size(), row.stall_in ? 1u : 0u);
    }
    // 36 bytes in whole packets of 4: the halt ends the IN phase.
    g_wire.max_packet = 4;
    // 36 bytes fill nine packets of 4 exactly, so there is no short packet to tell a host waiting
    // for 255 that the reply is over.
    auto in = command(cbw(11, 255, 0x80, {0x12, 0, 0, 0, 255, 0}));
    EXPECT_EQ(g_wire.stalls, (std::vector<int>{MSC_PIPE_IN}));
    EXPECT_EQ(csw_of(in.back()).residue, 255u - 36);
    g_wire.max_packet = 512;
    in = command(cbw(11, 255, 0x80, {0x12, 0, 0, 0, 255, 0}));
    // Vendor, product and revision fields are 8, 16 and 4 characters wide, and short strings are
    // padded with spaces.
    EXPECT_EQ(std::string(in[0].begin() + 8, in[0].begin() + 36), "VLTA    Storage" + std::string(9, ' ') + "v1.0");
    EXPECT_EQ(in[0][0], 0x00);
    EXPECT_EQ(in[0][1], 0x80) << "removable";
    // The additional length counts what follows byte 4: 36 - 5 = 31.
    EXPECT_EQ(in[0][4], 31);
    const auto s = command(cbw(12, 255, 0x80, {0x1a, 0, 0x3f, 0, 255, 0}));
    const std::vector<std::uint8_t> page1{0x01, 0x0a, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x00, 0x64, 0x00};
    // The first page starts at offset 12, behind the 4-byte header and the 8-byte block
    // descriptor.
    EXPECT_TRUE(std::equal(page1.begin(), page1.end(), s[0].begin() + 12));
    EXPECT_EQ(s[0][3], 8) << "block descriptor length";
  });
}

TEST(MscScsi, ModeSelectKeepsPagesAndRefusesLongOrUnknownPages) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // Page 8 with its 10 bytes changed.
    std::vector<std::uint8_t> list{0, 0, 0, 0, 0x08, 0x0a, 4, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    g_wire.out.push_back(list);
    // The list is 16 bytes, a 4-byte header and a 12-byte page, and that length stands both in the
    // CB and in the CBW.
    auto in = command(cbw(2, 16, 0x00, {0x15, 0x10, 0, 0, 16, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    in = command(cbw(3, 255, 0x80, {0x1a, 0x08, 0x08, 0, 255, 0}));
    // Asked without a block descriptor, so the page follows the 4-byte header directly. The first
    // byte is 15, the 16 bytes sent without the length byte itself.
    EXPECT_EQ(in[0], (std::vector<std::uint8_t>{15, 0, 0, 0, 0x08, 0x0a, 4, 0, 0, 0, 0, 0, 0, 0, 0, 9}));
    struct Row {
      const char* name;
      std::vector<std::uint8_t> list;
    };
    // The page claims 31 bytes and the list really holds them, so only the size of the page can be
    // the reason for refusing it.
    std::vector<std::uint8_t> long_page{0, 0, 0, 0, 0x08, 31};
    long_page.resize(6 + 31);
    // The last row is the opposite case: the page header promises 10 bytes, but only 2 are left in
    // the list.
    const std::vector<Row> rows{{"page of 31 bytes", long_page}, {"unknown page 0x05", {0, 0, 0, 0, 0x05, 2, 0, 0}},
                                {"page longer than the list", {0, 0, 0, 0, 0x08, 10, 1, 2}}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      g_wire.out.push_back(row.list);
      const auto n = static_cast<std::uint8_t>(row.list.size());
      in = command(cbw(4, n, 0x00, {0x15, 0x10, 0, 0, n, 0}));
      EXPECT_EQ(csw_of(in.back()).status, 1);
      EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x26, 0x02}));
    }
    in = command(cbw(5, 255, 0x80, {0x1a, 0x08, 0x08, 0, 255, 0}));
    // Offset 6 is the first byte after the page header. It still holds the 4 stored by the
    // accepted list, though two of the refused lists named the same page.
    EXPECT_EQ(in[0][6], 4) << "the refused lists changed nothing";
  });
}

TEST(MscScsi, StartStopEjectsUntilTheMediumChanges) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // Byte 4 is 2, the eject bit without the start bit.
    auto in = command(cbw(2, 0, 0, {0x1b, 0, 0, 0, 2, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    in = command(cbw(3, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // The disk is still present underneath. The unit reports no medium purely because it was
    // ejected.
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{2, 0x3a, 0}));
    g_disks[3].present = false;
    // A command has to see the empty slot. Were the card taken out and put back between two
    // commands, nothing would have noticed a change and the ejected mark could not be lifted.
    command(cbw(4, 0, 0, {0, 0, 0, 0, 0, 0}));
    g_disks[3].present = true;
    in = command(cbw(5, 0, 0, {0, 0, 0, 0, 0, 0}));
    // The returned medium is announced as a change, and from then on the unit is ready again.
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{6, 0x28, 0}));
    in = command(cbw(6, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    // Prevent removal is refused; allow passes.
    in = command(cbw(7, 0, 0, {0x1e, 0, 0, 0, 1, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    in = command(cbw(8, 0, 0, {0x1e, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    // VERIFY without byte check: the whole length is the residue.
    in = command(cbw(9, 0, 0, {0x2f, 0, 0, 0, 0, 0, 0, 0, 8, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    in = command(cbw(10, 4096, 0, {0x2f, 0, 0, 0, 0, 0, 0, 0, 8, 0}));
    // Without the byte check VERIFY takes no data, so all 4096 bytes the host announced remain.
    EXPECT_EQ(csw_of(in.back()).residue, 4096u);
    // Unknown opcode.
    in = command(cbw(11, 0, 0, {0xc0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // An unknown opcode gets the same sense as a malformed CBW or a bad field, so a host cannot
    // tell them apart by it.
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x24, 0}));
  });
}

TEST(MscScsi, CdRomUnitAnswersTocAndConfiguration) {
  // The second function is the setup and runs first. It makes drive 2 a CD-ROM unit at LUN 1,
  // beside the card at LUN 0.
  run(
      [] {
        command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}, 0));
        // Each unit has a medium change of its own, so both have to be asked once before other
        // commands pass.
        command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}, 1));
        auto in = command(cbw(2, 255, 0x80, {0x12, 0, 0, 0, 255, 0}, 1));
        EXPECT_EQ(in[0][0], 0x05) << "CD/DVD device";
        in = command(cbw(3, 20, 0x80, {0x43, 0x02, 0, 0, 0, 0, 0, 0, 20, 0}, 1));
        ASSERT_EQ(in.size(), 2u);
        // Byte 1 of the CB asks for minute, second and frame. Track 1 starts at 0:02:00, which is
        // frame 150, and the lead-out is the 1000 blocks of the disk after that: 1150 = 15 * 75 +
        // 25, hence 0:15:25.
        const std::vector<std::uint8_t> toc{0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0,
                                            0, 0x14, 0xaa, 0, 0, 0, 15, 25};
        EXPECT_EQ(in[0], toc);
        in = command(cbw(4, 12, 0x80, {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 1));
        // Format 1, the session information. Time format was not asked for, so the start of track
        // 1 is the plain address 0.
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}));
        in = command(cbw(5, 48, 0x80, {0x43, 0, 0, 0, 0, 0, 0, 0, 48, 0x80}, 1));
        ASSERT_EQ(in[0].size(), 48u);
        // The format is given in the top bits of byte 9 here, and it selects the raw TOC. That is
        // a 4-byte header and four entries of 11 bytes, 48 in all. The third entry, at 4 + 2 * 11
        // = 26, is point 0xa2, the lead-out, with the same 15:25.
        EXPECT_EQ((std::vector<std::uint8_t>(in[0].begin() + 26, in[0].begin() + 37)),
                  (std::vector<std::uint8_t>{1, 0x16, 0, 0xa2, 0, 0, 0, 0, 0, 15, 25}));
        in = command(cbw(6, 64, 0x80, {0x46, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 1));
        EXPECT_EQ(csw_of(in.back()).status, 1);
        EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x24, 0}));
        // GET CONFIGURATION was refused just above and is served after this call, so the profile
        // has to be chosen first.
        msc_set_cd_profile(0);
        in = command(cbw(7, 16, 0x80, {0x46, 0x02, 0, 0x01, 0, 0, 0, 0, 16, 0}, 1));
        // The length field tells the full reply and not the part sent: 8 bytes of header and 12 of
        // feature 1 make 20, less the 4 of the field itself gives 16. The allocation of 16 bytes
        // cuts off the last 4.
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 0, 0, 16, 0, 0, 0, 9, 0, 1, 0x0b, 8, 0, 0, 0, 2}));
        // run() does not set the profile, so each test that changes it puts it to 5 at its end.
        msc_set_cd_profile(5);
      },
      [] {
        g_disks[2].part_type = 139;
        // Attributes and the CD-ROM mark are given to the drive before msc_lun_add() turns it into
        // a unit.
        msc_lun_set_attributes(2, 1, 0);
        msc_lun_set_cdrom(2, 1);
        msc_lun_add(2);
      });
}

}  // namespace

namespace {

TEST(MscScsi, VerifyComparesTheHostsBytesWithTheMedium) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // One byte that is not zero inside the compared range, so a compare against blank data would
    // fail.
    g_disks[3].bytes[5 * 512 + 100] = 0x5a;
    std::vector<std::uint8_t> same(g_disks[3].bytes.begin() + 4 * 512, g_disks[3].bytes.begin() + 6 * 512);
    g_wire.out.push_back(same);
    // Bit 1 of CB byte 1 asks for the byte check, which gives VERIFY an OUT data phase of 2 blocks
    // from LBA 4.
    auto in = command(cbw(2, 2 * 512, 0x00, {0x2f, 0x02, 0, 0, 0, 4, 0, 0, 2, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    EXPECT_EQ(csw_of(in.back()).residue, 0u);
    // Clears the 0x5a of block 5 in the host's copy. A single wrong byte in the second block must
    // be enough for a miscompare.
    same[512 + 100] = 0;
    g_wire.out.push_back(same);
    in = command(cbw(3, 2 * 512, 0x00, {0x2f, 0x02, 0, 0, 0, 4, 0, 0, 2, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{0x0e, 0x1d, 0}));
    in = command(cbw(4, 2 * 512, 0x00, {0x2f, 0x02, 0, 0, 0x03, 0xe7, 0, 0, 2, 0}));
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x21, 0})) << "999 + 2 runs past the end";
    // A byte check of 2 blocks from a host that sends one: refused before any receive.
    g_wire.receives = 0;
    in = command(cbw(5, 512, 0x00, {0x2f, 0x02, 0, 0, 0, 4, 0, 0, 2, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // The CB needs 1024 bytes and the CBW announces 512. The mismatch shows in the command alone,
    // so no data has to be taken to find it.
    EXPECT_EQ(g_wire.receives, 0);
    EXPECT_EQ(g_wire.stalls, (std::vector<int>{MSC_PIPE_OUT}));
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{5, 0x24, 0}));
  });
}

TEST(MscScsi, AFailedWriteTakesTheRestOfTheDataAndNamesTheChunk) {
  run([] {
    struct Bad {
      // The 80 blocks arrive in chunks at LBA 0, 32 and 64, and only the middle one fails.
      static int write(int drive, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
        return sector == 32 ? -1 : d_write(drive, buf, sector, count);
      }
    };
    static const msc_storage_ops_t ops{d_read, Bad::write, d_info, d_ready, d_lock, d_lock};
    msc_lun_reset(&ops);
    msc_lun_add(3);
    msc_scsi_start(&kWire, g_buf0.data(), g_buf1.data());
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    g_wire.out.push_back(std::vector<std::uint8_t>(80 * 512, 0xee));
    const auto in = command(cbw(2, 80 * 512, 0x00, write10(0, 80)));
    EXPECT_TRUE(g_wire.out.empty()) << "every byte the host sent was taken";
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // The residue counts bytes taken from the host and not bytes stored, so it is 0 although the
    // write failed.
    EXPECT_EQ(csw_of(in.back()).residue, 0u);
    EXPECT_EQ(g_disks[3].bytes[31 * 512], 0xee);
    // Together with the line above this places the failure: the first chunk is on the disk to its
    // last block, and the second left nothing.
    EXPECT_EQ(g_disks[3].bytes[32 * 512], 0x00);
    const auto s = command(cbw(9, 18, 0x80, {0x03, 0, 0, 0, 18, 0}));
    EXPECT_EQ(s[0][2], 3);
    EXPECT_EQ(s[0][12], 0x03);
    EXPECT_EQ(s[0][6], 32) << "information: the chunk's first LBA";
  });
}

TEST(MscScsi, AWriteBeforeAnyGeometryIsNotReadyAndAPendingChangeFailsModeSense) {
  run([] {
    // Taken out after the start and before any command, so the command set has never seen the size
    // of the unit.
    g_disks[3].present = false;
    // The first CBW finds no medium: no block size is known.
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    g_disks[3].present = true;
    g_wire.out.push_back(std::vector<std::uint8_t>(512));
    auto in = command(cbw(2, 512, 0x00, write10(0, 1)));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // Without a block size the length of the data phase cannot be checked, so the write fails
    // before it receives anything.
    EXPECT_EQ(g_wire.receives, 0);
    // The medium came: MODE SENSE(6) of 0 bytes answers its own failed CSW.
    in = command(cbw(3, 0, 0x80, {0x1a, 0, 0x3f, 0, 0, 0}));
    // Zero bytes were asked for, so there is no data phase and the CSW is the only transfer. Its
    // tag of 3 shows that the failure belongs to this command and not to the write before it.
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(csw_of(in[0]).status, 1);
    EXPECT_EQ(csw_of(in[0]).tag, 3u);
    EXPECT_EQ(sense_after(), (std::array<std::uint8_t, 3>{6, 0x28, 0}));
  });
}

std::vector<std::uint8_t> g_hooked;
// Answering -1 passes the command on to the built-in set. Answering 0 means it was served, with
// the CSW status left in outcome. The copy takes all 16 bytes of the CB field, although the test's
// command names only 3.
int hook(const std::uint8_t* cb, std::uint8_t* outcome) {
  if (cb[0] != 0xd0) return -1;
  g_hooked.assign(cb, cb + 16);
  *outcome = MSC_PASSED;
  return 0;
}

TEST(MscScsi, ACommandHookServesItsOwnOpcodesAndLeavesTheRest) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // Installed after the medium change was taken, so no pending change can fail the hooked
    // command.
    msc_set_command_hook(hook);
    auto in = command(cbw(2, 0, 0, {0xd0, 1, 2}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
    EXPECT_EQ(g_hooked[2], 2);
    in = command(cbw(3, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0) << "TEST UNIT READY still served";
    // The hook has to be removed here, as run() does not do it. It also lets the next command show
    // that 0xd0 is unknown without the hook.
    msc_set_command_hook(nullptr);
    in = command(cbw(4, 0, 0, {0xd0, 1, 2}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    const msc_stats_t st = msc_get_stats();
    // Opcodes that are not served are recorded too, with 1 for a failed command.
    EXPECT_EQ(st.last_opcode, 0xd0);
    EXPECT_EQ(st.last_outcome, 1);
  });
}

TEST(MscScsi, ANewDiscImageCountsItsFirstReadInTheTrackHeader) {
  run(
      [] {
        g_disks[2].bytes[0] = 0x01;
        // The byte that is to come back one higher. The second read below gives 0x10 again, so the
        // 1 is added to the reply and not to the disk.
        g_disks[2].bytes[4] = 0x10;
        command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}, 0));
        command(cbw(2, 0, 0, {0, 0, 0, 0, 0, 0}, 1));  // the unit attention marks the new medium
        auto in = command(cbw(3, 512, 0x80, read10(0, 1), 1));
        EXPECT_EQ(in[0][4], 0x11) << "counter 1 added";
        in = command(cbw(4, 512, 0x80, read10(0, 1), 1));
        EXPECT_EQ(in[0][4], 0x10) << "once per new medium";
      },
      [] {
        g_disks[2].part_type = 139;
        msc_lun_set_attributes(2, 1, 0);
        msc_lun_set_cdrom(2, 1);
        msc_lun_add(2);
      });
}

}  // namespace

// Edges of the command set a host meets, and the halts it relies on.
namespace {

// Like sense_after() but without a check of its own. A malformed reply comes back as three zeros,
// which then fail the caller's comparison.
std::array<std::uint8_t, 3> sense_of_last() {
  const auto in = command(cbw(98, 18, 0x80, {0x03, 0, 0, 0, 18, 0}));
  if (in.size() != 2 || in[0].size() != 18) return {};
  return {in[0][2], in[0][12], in[0][13]};
}

TEST(MscScsiEdges, ReadAndWriteAtTheAddressLimits) {
  run(
      [] {
        command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
        Disk& d = g_disks[3];
        // Marks only the first byte of each block with 13 times its number. That is enough to find
        // a chunk read from a wrong LBA, while the rest stays zero.
        for (std::size_t i = 0; i < d.bytes.size(); i += 512) d.bytes[i] = static_cast<std::uint8_t>(i / 512 * 13);
        // 2^16-1 blocks from LBA 0: 2047 chunks of 32 and one of 31, every byte the card's.
        auto in = command(cbw(2, 65535u * 512, 0x80, read10(0, 0xffff)));
        // 65535 = 2047 * 32 + 31, so there are 2048 data transfers and the CSW.
        ASSERT_EQ(in.size(), 2049u);
        EXPECT_EQ(in[2047].size(), 31u * 512);
        std::size_t at = 0;
        bool same = true;
        // The bound leaves out the last transfer, which is the CSW. Results are gathered in one
        // flag, so a fault gives one failure and not thousands.
        for (std::size_t k = 0; k + 1 < in.size(); ++k) {
          same = same && std::equal(in[k].begin(), in[k].end(), d.bytes.begin() + static_cast<long>(at));
          at += in[k].size();
        }
        EXPECT_TRUE(same);
        EXPECT_EQ(csw_of(in.back()).status, 0);
        EXPECT_EQ(csw_of(in.back()).residue, 0u);
        // The last block, one past it, LBA 2^31: the range check is 64-bit.
        in = command(cbw(3, 512, 0x80, read10(69999, 1)));
        EXPECT_EQ(csw_of(in.back()).status, 0);
        EXPECT_EQ(in[0][0], static_cast<std::uint8_t>(69999u * 13));
        // The disk has 70000 blocks here, so the first value is the nearest invalid one. The
        // others would be negative as signed numbers, and 0xffffffff + 1 wraps to 0 in 32 bits.
        for (std::uint32_t lba : {70000u, 0x80000000u, 0xffffffffu}) {
          SCOPED_TRACE(lba);
          in = command(cbw(4, 512, 0x80, read10(lba, 1)));
          EXPECT_EQ(csw_of(in.back()).status, 1);
          EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{5, 0x21, 0}));
          g_wire.out.push_back(std::vector<std::uint8_t>(512, 1));
          in = command(cbw(5, 512, 0x00, write10(lba, 1)));
          EXPECT_EQ(csw_of(in.back()).status, 1);
          EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{5, 0x21, 0}));
          // The refused write took nothing, so its block has to be dropped before the next round.
          g_wire.out.clear();
        }
        // A transfer length of 0 moves nothing and passes.
        in = command(cbw(6, 0, 0x80, read10(5, 0)));
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(csw_of(in[0]).status, 0);
        in = command(cbw(7, 0, 0x00, write10(5, 0)));
        EXPECT_EQ(csw_of(in.back()).status, 0);
        EXPECT_TRUE(g_wire.stalls.empty());
      },
      [] { g_disks[3].bytes.assign(70000u * 512, 0); });
}

// A failed command whose whole data phase the device took: the host has
// nothing more to send, so a halt of bulk OUT is first met by its next CBW,
// which a host treats as a transport error and answers with a reset.
TEST(MscScsiEdges, AFailedCommandThatTookAllItsDataLeavesBulkOutRunning) {
  struct Bad {
    // LBA 8 is where the WRITE(10) row begins, so its only chunk fails after both of its blocks
    // were received.
    static int write(int drive, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
      return sector == 8 ? -1 : d_write(drive, buf, sector, count);
    }
  };
  static const msc_storage_ops_t ops{d_read, Bad::write, d_info, d_ready, d_lock, d_lock};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> cb;
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 3> sense;
  };
  // Compares LBA 4, which is still all zeros, with a block of 0x77.
  std::vector<std::uint8_t> verify_cb{0x2f, 0x02, 0, 0, 0, 4, 0, 0, 1, 0};
  const std::vector<Row> rows{
      {"WRITE(10) medium error", write10(8, 2), std::vector<std::uint8_t>(1024, 0xee), {3, 0x03, 0}},
      {"VERIFY(10) miscompare", verify_cb, std::vector<std::uint8_t>(512, 0x77), {0x0e, 0x1d, 0}},
      {"MODE SELECT(6) unknown page", {0x15, 0x10, 0, 0, 8, 0}, {0, 0, 0, 0, 0x05, 2, 0, 0}, {5, 0x26, 0x02}},
  };
  run([&] {
    // The table has to be built again around the failing write, and the command set started on it,
    // before any row runs.
    msc_lun_reset(&ops);
    msc_lun_add(3);
    msc_scsi_start(&kWire, g_buf0.data(), g_buf1.data());
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      g_wire.out.push_back(row.data);
      const auto in = command(cbw(2, static_cast<std::uint32_t>(row.data.size()), 0x00, row.cb));
      EXPECT_TRUE(g_wire.out.empty()) << "the host sent its whole data phase";
      EXPECT_EQ(csw_of(in.back()).status, 1);
      // All announced bytes were taken, so nothing is outstanding, whatever became of them.
      EXPECT_EQ(csw_of(in.back()).residue, 0u);
      EXPECT_TRUE(g_wire.stalls.empty()) << "bulk OUT halted after the last byte the host had to send";
      EXPECT_EQ(sense_of_last(), row.sense);
    }
  });
}

// A host whose OUT data phase ends early with a short packet: the blocks
// it never sent must not reach the card with what the buffer held before.
TEST(MscScsiEdges, AShortWriteDataPhaseWritesNoStaleBytes) {
  run([] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // A full write leaves 0xaa in the receive buffer. If block 21 were written without having been
    // sent, it would show these bytes and not the zeros of a new disk.
    g_wire.out.push_back(std::vector<std::uint8_t>(2 * 512, 0xaa));
    auto in = command(cbw(2, 2 * 512, 0x00, write10(10, 2)));
    ASSERT_EQ(csw_of(in.back()).status, 0);
    // Two blocks announced, one sent.
    g_wire.out.push_back(std::vector<std::uint8_t>(512, 0x55));
    in = command(cbw(3, 2 * 512, 0x00, write10(20, 2)));
    EXPECT_EQ(g_disks[3].bytes[20 * 512], 0x55);
    EXPECT_EQ(g_disks[3].bytes[21 * 512], 0x00) << "block 21 got bytes of the previous command";
    EXPECT_NE(csw_of(in.back()).residue, 0u);
  });
}

// A short OUT phase past the first chunk and under VERIFY(10): the whole
// blocks that came are written (nothing of a cut block), nothing stale, the
// command fails with a data phase error and the true residue, no receive
// waits for data the host already ended, and bulk OUT stays running.
TEST(MscScsiEdges, AShortOutPhaseStopsAtTheLastWholeBlockAndFailsTheCommand) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> cb;
    std::uint32_t announced;
    std::uint32_t sent;
    std::uint8_t fill;
    // The receives the command may make. One more would wait for data that the host has already
    // ended.
    int receives;
  };
  // Row one sends 33 * 512 + 256 = 17152 bytes. The first receive takes 16384 of them, which is 32
  // blocks, and the second gets 768, block 132 and half of block 133. That short count ends the
  // phase, so 33 blocks are stored and the residue is 20480 - 17152 = 3328. In row two 100 bytes
  // make no whole block, so nothing is stored.
  const std::vector<Row> rows{
      {"WRITE(10) of 40 blocks, 33 and a half sent", write10(100, 40), 40 * 512, 33 * 512 + 256, 0x55, 2},
      {"WRITE(10) of 2 blocks, 100 bytes sent", write10(200, 2), 2 * 512, 100, 0x55, 1},
      // The block that came matches the card: a compare of half the data
      // is no verify.
      {"VERIFY(10) of 2 blocks, 1 sent", {0x2f, 0x02, 0, 0, 0x01, 0x2c, 0, 0, 2, 0}, 2 * 512, 512, 0xaa, 1},
  };
  run([&] {
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    // The receive buffer holds 0xaa from a full write before each row.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Besides filling the buffer, this puts 0xaa at LBA 300 to 307. The VERIFY row starts at
      // 0x012c, which is 300, so the block it does send matches the card.
      g_wire.out.push_back(std::vector<std::uint8_t>(8 * 512, 0xaa));
      ASSERT_EQ(csw_of(command(cbw(2, 8 * 512, 0x00, write10(300, 8))).back()).status, 0);
      g_wire.out.push_back(std::vector<std::uint8_t>(row.sent, row.fill));
      g_wire.receives = 0;
      const auto in = command(cbw(3, row.announced, 0x00, row.cb));
      EXPECT_EQ(g_wire.receives, row.receives);
      EXPECT_TRUE(g_wire.out.empty());
      ASSERT_FALSE(in.empty());
      EXPECT_EQ(csw_of(in.back()).status, 1);
      EXPECT_EQ(csw_of(in.back()).residue, row.announced - row.sent);
      EXPECT_TRUE(g_wire.stalls.empty()) << "the host's next CBW would meet a halt";
      // Key 0x0b is ABORTED COMMAND and 0x4b the data phase error, which tells a phase cut short
      // from a medium that failed.
      EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{0x0b, 0x4b, 0}));
    }
    const auto& disk = g_disks[3].bytes;
    const auto block_is = [&disk](std::uint32_t lba, std::uint8_t v) {
      return std::all_of(disk.begin() + lba * 512, disk.begin() + (lba + 1) * 512, [v](std::uint8_t b) { return b == v; });
    };
    // LBA 100 to 132 are the 33 whole blocks that came.
    for (std::uint32_t lba = 100; lba < 133; ++lba) EXPECT_TRUE(block_is(lba, 0x55)) << lba;
    // 133 was cut in half and 139 is the last one announced. 200 and 201 belong to the row that
    // sent only 100 bytes.
    for (std::uint32_t lba : {133u, 139u, 200u, 201u}) EXPECT_TRUE(block_is(lba, 0x00)) << lba;
    // The next command goes through as usual.
    EXPECT_EQ(csw_of(command(cbw(4, 0, 0, {0, 0, 0, 0, 0, 0})).back()).status, 0);
  });
}

}  // namespace

namespace {

// Builds the expected pages apart from the code under test. Each page is a code, a length byte and
// that many bytes, so pages 1, 2, 3, 7 and 8 take 12 + 16 + 24 + 12 + 12, pages 9 to 0x0b take 8
// each and page 0x0c takes 24: 124 in all.
std::vector<std::uint8_t> mode_pages_as_listed() {
  std::vector<std::uint8_t> p{0x01, 0x0a, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x00, 0x64, 0x00, 0x02, 0x0e, 0x80, 0x80};
  p.resize(p.size() + 12);
  p.push_back(0x03), p.push_back(0x16);
  p.resize(p.size() + 18), p.push_back(0x20), p.resize(p.size() + 3);
  for (std::uint8_t b : {0x07, 0x0a, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x64, 0}) p.push_back(b);
  for (std::uint8_t code : {0x08, 0x09, 0x0a, 0x0b, 0x0c}) {
    // The length byte does not count itself or the page code, so 10 makes a page of 12 bytes.
    const std::uint8_t len = code == 0x08 ? 10 : code == 0x0c ? 22 : 6;
    p.push_back(code), p.push_back(len), p.resize(p.size() + len);
  }
  return p;
}

TEST(MscScsiEdges, RepliesByteByByte) {
  run(
      [] {
        command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}, 0));
        command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}, 1));
        auto in = command(cbw(2, 12, 0x80, {0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}));
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 0, 0, 8, 1, 0, 0, 0, 3, 0, 2, 0}));
        // A write-protected card: MODE SENSE headers carry it, REQUEST SENSE its record.
        g_disks[3].wp = 1;
        in = command(cbw(3, 255, 0x80, {0x1a, 0, 0x3f, 0, 255, 0}));
        // Byte 2 is the device-specific field with its top bit set for write protection, and the 8
        // after it is the block descriptor length.
        std::vector<std::uint8_t> want{135, 0, 0x80, 8, 0, 0, 0, 0, 0, 0, 0, 0};
        const auto pages = mode_pages_as_listed();
        ASSERT_EQ(pages.size(), 124u);
        want.insert(want.end(), pages.begin(), pages.end());
        EXPECT_EQ(in[0], want);
        in = command(cbw(4, 255, 0x80, {0x5a, 0x08, 0x3f, 0, 0, 0, 0, 0, 255, 0}));
        // The 10-byte form without a descriptor: 8 + 124 bytes less the 2 of the length field give
        // 130, and the protection bit moves to byte 3.
        want = {0, 130, 0, 0x80, 0, 0, 0, 0};
        want.insert(want.end(), pages.begin(), pages.end());
        EXPECT_EQ(in[0], want);
        g_wire.out.push_back(std::vector<std::uint8_t>(512));
        // Sent only to leave a write-protect sense behind for the next command. Its block stays
        // queued, which does no harm, as this test sends no further OUT data.
        command(cbw(5, 512, 0, write10(0, 1)));
        in = command(cbw(6, 18, 0x80, {0x03, 0, 0, 0, 18, 0}));
        // A full fixed-format record: 0x70 in front, key 7, an additional length of 10 for the
        // bytes after the eighth, and code 0x27 at offset 12.
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0x70, 0, 7, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x27, 0, 0, 0, 0, 0}));
        g_disks[3].wp = 0;
        // Long INQUIRY strings are cut to their fields; a vendor-specific one makes 56 bytes.
        in = command(cbw(7, 96, 0x80, {0x12, 0, 0, 0, 96, 0}, 1));
        ASSERT_EQ(in[0].size(), 56u);
        // 0x33 is 51, the 56 bytes of this reply less the first 5.
        EXPECT_EQ(in[0][4], 0x33);
        EXPECT_EQ(std::string(in[0].begin() + 8, in[0].end()),
                  "LONGVENDPRODUCT-NAME-16+REV1ABCDEFGHIJKLMNOPQRST");
        // TOC of the disc image by LBA, then an ISO image's own size, then a short allocation.
        in = command(cbw(8, 20, 0x80, {0x43, 0, 0, 0, 0, 0, 0, 0, 20, 0}, 1));
        // The lead-out is given as a block address here, 0x03e8 = 1000, without the 150 frames
        // that the time format adds.
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xaa, 0, 0, 0,
                                                    0x03, 0xe8}));
        g_disks[2].part_type = 0x0c;
        // Two literals, because a hex escape takes as many digits as follow: in one literal the C
        // and D would be read as part of the number.
        const std::string iso = "\x01" "CD001";
        // 64 blocks of 512 are 32768 bytes, where the volume descriptor of an ISO 9660 image lies,
        // in sector 16 of 2048 bytes.
        std::copy(iso.begin(), iso.end(), g_disks[2].bytes.begin() + 64 * 512);
        // Offset 84 of the descriptor is the big-endian copy of the volume size. Its bytes become
        // 12 24 36 48, a value that cannot come from the disk's 1000 blocks.
        for (int i = 0; i < 4; ++i) g_disks[2].bytes[64 * 512 + 84 + i] = static_cast<std::uint8_t>(0x12 * (i + 1));
        in = command(cbw(9, 20, 0x80, {0x43, 0, 0, 0, 0, 0, 0, 0, 20, 0}, 1));
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ((std::vector<std::uint8_t>(in[0].begin() + 16, in[0].end())),
                  (std::vector<std::uint8_t>{0x12, 0x24, 0x36, 0x48}));
        in = command(cbw(10, 4, 0x80, {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, 1));
        // The length field follows the cut reply here: 4 bytes less its own 2 give 2, although the
        // whole TOC would say 18.
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 2, 1, 1}));
        // GET CONFIGURATION: every feature, the current ones, none.
        msc_set_cd_profile(1);
        in = command(cbw(11, 512, 0x80, {0x46, 0, 0, 0, 0, 0, 0, 0x02, 0, 0}, 1));
        // The header says 0x0188 = 392, which is 396 less the 4 bytes of the length field.
        ASSERT_EQ(in[0].size(), 396u);
        EXPECT_EQ((std::vector<std::uint8_t>(in[0].begin(), in[0].begin() + 16)),
                  (std::vector<std::uint8_t>{0, 0, 1, 0x88, 0, 0, 0, 0x0a, 0, 0, 0x03, 64, 0, 0x2b, 0, 0}));
        EXPECT_EQ((std::vector<std::uint8_t>(in[0].end() - 8, in[0].end())),
                  (std::vector<std::uint8_t>{0x01, 0x0b, 0, 4, 0, 0, 0, 1}));
        in = command(cbw(12, 512, 0x80, {0x46, 0x01, 0, 0, 0, 0, 0, 0x02, 0, 0}, 1));
        // Current: 0000 (68), 0001 (12), 0002, 0003 (8 each), 0010 (12), 001D (4), 001E (8), 0037 (8), 0100 (4),
        // 0104, 0105, 0106, 0107 (8 each), 0108 (24).
        EXPECT_EQ(in[0].size(), 8u + 68 + 12 + 8 + 8 + 12 + 4 + 8 + 8 + 4 + 32 + 24);
        in = command(cbw(13, 512, 0x80, {0x46, 0x03, 0, 0, 0, 0, 0, 0x02, 0, 0}, 1));
        // With no feature to list only the 8-byte header remains, and its length of 4 counts what
        // follows the field.
        EXPECT_EQ(in[0], (std::vector<std::uint8_t>{0, 0, 0, 4, 0, 0, 0, 0x0a}));
        msc_set_cd_profile(5);
      },
      [] {
        g_disks[2].part_type = 139;
        msc_lun_set_attributes(2, 1, 0);
        msc_lun_set_cdrom(2, 1);
        // Each string is longer than its field of 8, 16, 4 or 20 characters, so each one has to be
        // cut.
        msc_lun_set_inquiry(2, "LONGVENDOR", "PRODUCT-NAME-16+XYZ", "REV1X", "ABCDEFGHIJKLMNOPQRSTUV");
        msc_lun_add(2);
      });
}

// The card goes between two chunks of a READ(10): the command fails with
// what it sent counted, the host learns the medium is gone, then that a new
// one came.
TEST(MscScsiEdges, AMediumRemovedMidReadIsAnErrorThenNotReadyThenAChange) {
  run([] {
    struct Pull {
      static int read(int drive, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
        // The first chunk covers LBA 0 to 31 and passes. The read at 32 takes the card out just
        // before d_read() looks for it, so the loss falls in the middle of the command.
        if (sector >= 32) g_disks[drive].present = false;
        return d_read(drive, buf, sector, count);
      }
    };
    static const msc_storage_ops_t ops{Pull::read, d_write, d_info, d_ready, d_lock, d_lock};
    msc_lun_reset(&ops);
    msc_lun_add(3);
    msc_scsi_start(&kWire, g_buf0.data(), g_buf1.data());
    command(cbw(1, 0, 0, {0, 0, 0, 0, 0, 0}));
    auto in = command(cbw(2, 64 * 512, 0x80, read10(0, 64)));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // The chunk sent before the loss counts as moved, so half of the 64 blocks is left.
    EXPECT_EQ(csw_of(in.back()).residue, 32u * 512);
    // The sense request itself finds the medium gone and reports that.
    EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{2, 0x3a, 0}));
    in = command(cbw(4, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{2, 0x3a, 0}));
    g_wire.out.push_back(std::vector<std::uint8_t>(512));
    in = command(cbw(5, 512, 0x00, write10(0, 1)));
    EXPECT_EQ(csw_of(in.back()).status, 1);
    // The queue still holds its one block, which shows that the write was refused before any
    // receive.
    EXPECT_EQ(g_wire.out.size(), 1u) << "no data taken for a removed unit";
    EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{2, 0x3a, 0}));
    g_wire.out.clear();
    // The reading operation that pulls the card is still in place, so only commands without a data
    // read may follow.
    g_disks[3].present = true;
    in = command(cbw(6, 0, 0, {0, 0, 0, 0, 0, 0}));
    // The card's return is announced once as a medium change, and the next TEST UNIT READY passes.
    EXPECT_EQ(sense_of_last(), (std::array<std::uint8_t, 3>{6, 0x28, 0}));
    in = command(cbw(7, 0, 0, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in.back()).status, 0);
  });
}

}  // namespace
