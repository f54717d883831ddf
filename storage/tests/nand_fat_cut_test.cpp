// Power cuts under FAT files on drive A: a run of file-API calls is cut at
// NAND programs and erases (every one of a short run, a seeded sample of a
// long one, each whole and torn), the board starts again on the cells the
// cut left, and then: drive A mounts, every file closed before the cut reads
// back intact, every sector of the partition that the run wrote holds a
// value it held before or after one of the run's writes, and the volume that
// the independent reader rebuilds from the raw image passes fsck.fat (only
// what the FAT's own write order leaves for the file in flight) with the
// closed files intact under mcopy.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "kernel/kit.h"
#include "nand_util.h"
#include "storage/ff.h"
#include "storage/nand.h"
#include "storage/scardmgr.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nandtest::chip;
using nandtest::wait_quiet;

// ------------------------------------------------------------------ what drive A's sectors held

// Every value a sector of drive A's partition took during the recorded run,
// by a hash of its 512 bytes.
std::map<UW, std::set<std::uint64_t>> g_held;
bool g_record = false;

std::uint64_t hash512(const std::uint8_t* p) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < 512; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

// The block driver's writes pass here (the link wraps the translation
// layer's write entry for this test program).
extern "C" INT __real__Z14nftl_api_writeiPKvjj(INT part, const void* buf, UW first, UW count);
extern "C" INT __wrap__Z14nftl_api_writeiPKvjj(INT part, const void* buf, UW first, UW count) {
  const INT r = __real__Z14nftl_api_writeiPKvjj(part, buf, first, count);
  if (g_record && part == NP_STG && r == 0 && buf != nullptr)
    for (UW i = 0; i < count; ++i) g_held[first + i].insert(hash512(static_cast<const std::uint8_t*>(buf) + 512 * i));
  return r;
}

namespace {

// ------------------------------------------------------------------ the runs

// One step of a run: a file-API call sequence that ends with the files it
// touched closed. `content` empty with `remove` set: the file is removed.
struct Step {
  const char* name;
  Bytes data;
  bool append = false;
  bool remove = false;
};

using Files = std::map<std::string, Bytes>;

// Steps done so far in this run (outside the body's stack: a cut ends the
// run inside a step).
int g_done = 0;

bool write_file(const char* name, const Bytes& data, const char* mode) {
  ff_file_t* f = ff_fopen(name, mode);
  if (f == nullptr) return false;
  // In pieces, as a recorder writes: each piece allocates and writes.
  bool ok = true;
  for (std::size_t at = 0; ok && at < data.size(); at += 7000) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(7000, data.size() - at));
    ok = ff_fwrite(data.data() + at, 1, n, f) == n;
  }
  return ff_fclose(f) == 0 && ok;
}

void do_steps(const std::vector<Step>& run) {
  g_done = 0;
  for (const Step& s : run) {
    const bool ok = s.remove ? ff_remove(s.name) == 0 : write_file(s.name, s.data, s.append ? "a" : "w");
    ASSERT_TRUE(ok) << s.name;
    ++g_done;
  }
}

Files files_after(Files f, const std::vector<Step>& run, int steps) {
  for (int i = 0; i < steps; ++i) {
    const Step& s = run[static_cast<std::size_t>(i)];
    if (s.remove) f.erase(s.name);
    else if (s.append) f[s.name].insert(f[s.name].end(), s.data.begin(), s.data.end());
    else f[s.name] = s.data;
  }
  return f;
}

// Drive A mounted and taking files.
void open_drive_a() {
  wait_quiet();
  ASSERT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
}

Bytes read_all(const std::string& name, bool* found) {
  *found = false;
  ff_file_t* f = ff_fopen(name.c_str(), "r");
  if (f == nullptr) return {};
  *found = true;
  // One buffer for every read: a fresh megabyte each time cost more than the
  // read (the firmware is asked for the same count).
  static Bytes buf(1 << 20);
  const std::uint32_t n = ff_fread(buf.data(), 1, static_cast<std::uint32_t>(buf.size()), f);
  ff_fclose(f);
  return Bytes(buf.begin(), buf.begin() + n);
}

std::string host_name(const std::string& name) {
  std::string s = "::/" + name.substr(3);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// What fsck.fat -n may find after a cut: the FAT kit writes data, both FAT
// copies, then the directory entry, so a cut between them leaves the first
// FAT ahead of the second and the clusters of the file in flight without an
// entry. Nothing else (boot sector, directories, closed files' chains).
bool only_cut_leftovers(const std::string& fsck) {
  std::size_t at = 0;
  while (at < fsck.size()) {
    std::size_t nl = fsck.find('\n', at);
    if (nl == std::string::npos) nl = fsck.size();
    const std::string line = fsck.substr(at, nl - at);
    at = nl + 1;
    static const char* const kFine[] = {"fsck.fat ", "FATs differ but appear to be intact.", "  Using first FAT.",
                                        "Reclaimed ", "Leaving filesystem unchanged.", "/"};
    bool fine = line.empty();
    for (const char* f : kFine) fine = fine || line.rfind(f, 0) == 0;
    if (!fine) return false;
  }
  return true;
}

// Rebuilds drive A from the raw image with the independent reader: fsck.fat
// -n finds it clean, or only what a cut between the FAT copies and the
// directory entry leaves, which fsck.fat -a then mends; mcopy gives the
// closed files back.
void expect_sound_volume(const std::string& img, const Files& files, const std::string& what) {
  const std::string part = tsup::temp_path("fat_cut_a_part.vol");
  int st = -1;
  ASSERT_NO_FATAL_FAILURE(nandtest::rebuild_partition(img, "a", "1024", part));
  std::string first;
  if (tsup::fsck(part, &first) != 0) {
    EXPECT_TRUE(only_cut_leftovers(first)) << what << "\n" << first;
    tsup::run("fsck.fat -a " + part, &st);
    std::string second;
    EXPECT_EQ(tsup::fsck(part, &second), 0) << what << "\n" << first << "\n--- after repair ---\n" << second;
  }
  for (const auto& [name, data] : files) {
    const std::string copy = tsup::temp_path("fat_cut_copy.bin");
    std::remove(copy.c_str());
    tsup::mtools("mcopy -n " + host_name(name) + " " + copy, part, &st);
    EXPECT_EQ(st, 0) << what << " " << name;
    EXPECT_TRUE(tsup::read_file(copy) == data) << what << " " << name << "\n" << first;
    std::remove(copy.c_str());
  }
  std::remove(part.c_str());
}

// Files on drive A before the run: they are closed, so every cut keeps them.
const Files& kept() {
  static const Files f{{"A:\\KEEP\\CLOSED.BIN", tsup::pattern(40000, 51)}, {"A:\\KEEP\\NOTE.TXT", tsup::pattern(700, 52)}};
  return f;
}

// The cuts of a run whose number modulo `shards` is `shard`: all of them
// when `every` is set (or a full campaign runs), else a seeded sample. The
// independent reader and fsck.fat look at each distinct state the cuts
// leave on drive A (at every cut in a full campaign).
void campaign(const std::vector<Step>& run, std::uint64_t seed, bool every, std::uint64_t shard = 0,
              std::uint64_t shards = 1) {
  tsup::require_tool(tsup::python3());
  tsup::require_tool("fsck.fat");
  tsup::require_tool("mcopy");
  const std::string img = tsup::temp_path("fat_cut.nand");
  std::remove(img.c_str());
  auto c = chip("ecf10095");  // a small chip: short first format and scans
  std::string err;
  ASSERT_TRUE(c->attach_file(img, &err)) << err;
  auto r = fwh::boot(
      [&] {
        open_drive_a();
        ASSERT_EQ(ff_mkdir("A:\\KEEP"), 0);
        for (const auto& [name, data] : kept()) ASSERT_TRUE(write_file(name.c_str(), data, "w")) << name;
        wait_quiet();
        // Drives A and G open from a table chunk on the next boots.
        nftl_api_sync(NP_STG);
        nftl_api_sync(NP_STG2);
      },
      nandtest::with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  const auto base = c->snapshot();

  // The whole run once: its operation count and what each sector held.
  g_held.clear();
  std::uint64_t run_ops = 0;
  r = fwh::boot(
      [&] {
        open_drive_a();
        const std::uint64_t before = c->operations();
        g_record = true;
        do_steps(run);
        g_record = false;
        run_ops = c->operations() - before;
      },
      nandtest::with(c));
  g_record = false;
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_GT(run_ops, 10u);
  ASSERT_NO_FATAL_FAILURE(expect_sound_volume(img, files_after(kept(), run, static_cast<int>(run.size())), "uncut"));
  // What those sectors held before the run.
  c->restore(base);
  r = fwh::boot(
      [&] {
        open_drive_a();
        Bytes sec(512);
        for (auto& [sector, held] : g_held) {
          ASSERT_EQ(nftl_api_read(NP_STG, sec.data(), sector, 1), 0);
          held.insert(hash512(sec.data()));
        }
      },
      nandtest::with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;

  const bool full = tsup::campaign_full() || std::getenv("NAND_CUTS_ALL") != nullptr;
  std::set<std::uint64_t> states_seen;
  for (std::uint64_t k : nandtest::cut_points(run_ops, seed, every || full)) {
    if (k % shards != shard) continue;
    for (bool torn : {false, true}) {
      const std::string what = "cut " + std::to_string(k) + (torn ? " torn" : "");
      c->restore(base);
      r = fwh::boot(
          [&] {
            open_drive_a();
            c->arm_powercut(k, torn);
            do_steps(run);
          },
          nandtest::with(c));
      ASSERT_EQ(r.why, sim::StopReason::PowerOff) << what << ": " << r.detail;
      const int done = g_done;
      const Files expect = files_after(kept(), run, done);
      // What the step in flight touched may be old, new or absent.
      std::set<std::string> in_flight;
      if (done < static_cast<int>(run.size())) in_flight.insert(run[static_cast<std::size_t>(done)].name);
      std::uint64_t state = 0;
      c->restore(c->snapshot());  // power on again with the cells as the cut left them
      r = fwh::boot(
          [&] {
            open_drive_a();
            for (const auto& [name, data] : expect) {
              if (in_flight.count(name)) continue;
              bool found = false;
              const Bytes got = read_all(name, &found);
              EXPECT_TRUE(found) << what << " " << name;
              EXPECT_TRUE(got == data) << what << " " << name;
            }
            for (const Step& s : run) {
              bool found = false;
              if (!expect.count(s.name) && !in_flight.count(s.name)) read_all(s.name, &found);
              EXPECT_FALSE(found) << what << " " << s.name;
            }
            // Every sector the run wrote holds what it held before or after
            // one of the run's writes: never a mix, never unreadable.
            Bytes sec(512);
            for (const auto& [sector, held] : g_held) {
              ASSERT_EQ(nftl_api_read(NP_STG, sec.data(), sector, 1), 0) << what << " sector " << sector;
              const std::uint64_t h = hash512(sec.data());
              EXPECT_TRUE(held.count(h)) << what << " sector " << sector;
              state = (state ^ h ^ sector) * 1099511628211ull;
            }
          },
          nandtest::with(c));
      ASSERT_TRUE(r.body_finished) << what << ": " << r.detail;
      if (full || states_seen.insert(state).second) {
        Files closed;
        for (const auto& [name, data] : expect)
          if (!in_flight.count(name)) closed[name] = data;
        expect_sound_volume(img, closed, what);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  c.reset();
  std::remove(img.c_str());
}

// A new file of two clusters: its directory entry, both FAT copies and the
// entry again each move a translation-layer block.
const std::vector<Step>& short_run() {
  static const std::vector<Step> run{{"A:\\NEW.TXT", tsup::pattern(3000, 61)}};
  return run;
}

class NandPowerCutFatShortRun : public ::testing::TestWithParam<int> {};

TEST_P(NandPowerCutFatShortRun, EveryProgramAndErase) {
  campaign(short_run(), 1, true, static_cast<std::uint64_t>(GetParam()), 4);
}

INSTANTIATE_TEST_SUITE_P(Quarter, NandPowerCutFatShortRun, ::testing::Range(0, 4));

// Files of several clusters written in pieces, an append, a removal and a
// rewrite of a file of the run.
class NandPowerCutFatLongRun : public ::testing::TestWithParam<int> {};

TEST_P(NandPowerCutFatLongRun, SeededSample) {
  const std::vector<Step> run{
      {"A:\\BIG.BIN", tsup::pattern(50000, 71)},
      {"A:\\KEEP\\NOTE.TXT", tsup::pattern(900, 72), true},
      {"A:\\NEW.TXT", tsup::pattern(3000, 73)},
      {"A:\\KEEP\\CLOSED.BIN", {}, false, true},
      {"A:\\NEW.TXT", tsup::pattern(5000, 74)},
  };
  campaign(run, 99, false, static_cast<std::uint64_t>(GetParam()), 2);
}

INSTANTIATE_TEST_SUITE_P(Half, NandPowerCutFatLongRun, ::testing::Range(0, 2));

}  // namespace
