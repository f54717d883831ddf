/*
 * Tests boot the simulated firmware with a NAND chip object that outlives each run, so cells
 * written in one boot are there in the next. The waits poll from inside a run's body and let
 * simulated time pass between looks. For power cuts, a campaign picks operation numbers, then each
 * cut restores the cells, lets the drives settle and only then arms the chip. The two board
 * overrides are globals that stay set across runs until a test sets them back.
 */
#include "nand_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/nand.h"
#include "storage/scardmgr.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {
UW g_boot_flags = 0;
// Slot 0 is a valid override, so unset is negative here, while zero means unset for the boot
// flags.
INT g_sm_slot = -1;
}  // namespace

extern "C" UW __real__Z15get_boot_configv();
extern "C" UW __wrap__Z15get_boot_configv() { return g_boot_flags ? g_boot_flags : __real__Z15get_boot_configv(); }
extern "C" INT __real__Z20scardmgr_get_sm_slotv();
extern "C" INT __wrap__Z20scardmgr_get_sm_slotv() { return g_sm_slot >= 0 ? g_sm_slot : __real__Z20scardmgr_get_sm_slotv(); }

namespace nandtest {

void board_boots_from(UW flags) { g_boot_flags = flags; }
void sector_media_slot(INT slot) { g_sm_slot = slot; }

std::shared_ptr<board::NandChip> chip(const char* id) {
  board::NandGeometry g;
  std::string err;
  EXPECT_TRUE(board::nand_chip_by_id(id, &g, &err)) << err;
  return std::make_shared<board::NandChip>(g);
}

fwh::Options with(std::shared_ptr<board::NandChip> c, const std::string& card, sim::Time until) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = until;
  o.nand = std::move(c);
  o.card = card;
  return o;
}

bool has(const fwh::Run& r, const std::string& text) { return r.console.find(text) != std::string::npos; }

std::vector<INT> g_events;
void on_event(INT slot, INT event) { g_events.push_back(slot << 8 | event); }

bool wait_ready(INT slot, int max_ms) {
  for (int t = 0; t < max_ms; t += 50) {
    // The whole list is searched, so an event recorded before the call also counts; slot 1 with
    // event 2 is stored as 0x102.
    for (INT e : g_events)
      if (e == (slot << 8 | SCM_EV_READY)) return true;
    dly_tsk(50);
  }
  return false;
}

bool wait_drive_a(int max_ms) {
  for (int t = 0; t < max_ms; t += 50) {
    nand_host_t* h = nand_get_host();
    if (h && h->part_type[0] > 0) return true;
    dly_tsk(50);
  }
  return false;
}

void cut_at(const std::shared_ptr<board::NandChip>& c, const board::NandChip::Snapshot& from, std::uint64_t k,
            bool torn, const std::string& where, const std::function<void()>& run,
            const std::function<void()>& start) {
  c->restore(from);
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        if (start) start();
        // A fatal assertion leaves only the function it is in, so the body must check before it
        // arms the cut.
        if (::testing::Test::HasFatalFailure()) return;
        c->arm_powercut(k, torn);
        run();
      },
      with(c));
  ASSERT_EQ(r.why, sim::StopReason::PowerOff) << where;
  c->restore(c->snapshot());
}

void wait_quiet() {
  // Drive A comes first, as a pause before it opens could pass for quiet.
  ASSERT_TRUE(wait_drive_a());
  fwh::wait_nand_quiet();
}

void rebuild_partition(const std::string& img, const char* drive, const char* blocks, const std::string& part) {
  const std::string vol = tsup::temp_path(std::string("nand_drive_") + drive + ".vol");
  int st = -1;
  const std::string reader = tsup::python3_stdlib() + " " + std::string(CMAKE_SOURCE_DIR) + "/storage/tests/nftl_reader.py ";
  const std::string out = tsup::run(reader + img + " " + vol + " --drive " + drive + " --blocks " + blocks, &st);
  ASSERT_EQ(st, 0) << out;
  const auto mbr = tsup::read_file(vol, 0, 512);  // the partition table only
  ASSERT_EQ(mbr.size(), 512u);
  ASSERT_EQ(mbr[510], 0x55);
  // Little-endian first sector of partition entry 0 (446 + 8 = 454): bytes 3f 00 00 00 give sector
  // 63, byte offset 32256.
  const unsigned long start =
      mbr[454] | mbr[455] << 8 | mbr[456] << 16 | static_cast<unsigned long>(mbr[457]) << 24;
  // The volume is mostly holes: only its data extents are copied.
  const bool copied = tsup::copy_file(vol, part, std::uint64_t{start} * 512);
  std::remove(vol.c_str());
  ASSERT_TRUE(copied) << "cannot copy the partition out of " << vol;
}

std::vector<std::uint64_t> cut_points(std::uint64_t ops, std::uint64_t seed, bool all) {
  all = all || std::getenv("NAND_CUTS_ALL") != nullptr || tsup::campaign_full();
  std::vector<std::uint64_t> cuts;
  for (std::uint64_t k = 1; k <= ops; ++k) {
    // The seed advances for every k, chosen or not, so equal seeds give equal samples; the top
    // five bits are zero about once in 32.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const bool in_sample = (seed >> 59) == 0;
    if (all || in_sample || k == ops) cuts.push_back(k);
  }
  return cuts;
}

}  // namespace nandtest
