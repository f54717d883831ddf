// Power cut at a random write: the driver stops accepting writes after N
// sectors, N drawn from a seeded generator. Afterwards every file closed
// before the cut reads back intact, through the kit and, once fsck.fat has
// repaired what it finds, through mtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "fat_harness.h"
#include "test_support/campaign.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct State {
  std::map<std::string, Bytes> files;  // closed files: kit path -> content
  std::vector<std::string> dirs{"a:\\"};
  std::set<std::string> in_flight;     // names the interrupted request touched
  int counter = 0;
  bool cut = false;
};

std::string host_name(const std::string& kit_path) {
  std::string s = kit_path.substr(3);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

// One workload, a pure function of the seed. Stops at the first failing
// request (the cut); what that request touched is recorded as in flight.
void workload(std::uint32_t seed, State& st, std::uint32_t cs) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto any_file = [&]() -> std::string {
    if (st.files.empty()) return {};
    auto it = st.files.begin();
    std::advance(it, static_cast<long>(pick(st.files.size())));
    return it->first;
  };
  auto new_name = [&]() {
    return st.dirs[pick(st.dirs.size())] + (st.dirs.size() % 2 ? "file number " : "F") + std::to_string(st.counter++) +
           ".bin";
  };
  auto fail = [&](std::initializer_list<std::string> names) {
    for (const auto& n : names) st.in_flight.insert(n);
    st.cut = true;
  };
  for (int step = 0; step < 40 && !st.cut; ++step) {
    int op = static_cast<int>(pick(11));
    std::string f = any_file();
    if (f.empty() && op != 0 && op != 5) op = 0;
    switch (op) {
      case 0:
      case 10: {  // create or rewrite a file, in random pieces
        std::string n = op == 0 ? new_name() : f;
        Bytes data = tsup::pattern(pick(5) * cs + pick(cs), rng());
        pf_file_t* h = ft::fopen(n, "w");
        if (!h) return fail({n});
        std::size_t off = 0;
        while (off < data.size()) {
          UW piece = static_cast<UW>(std::min<std::size_t>(1 + pick(3 * cs), data.size() - off));
          if (ft::fwrite(data.data() + off, 1, piece, h) != static_cast<long>(piece)) {
            ft::fclose(h);
            return fail({n});
          }
          off += piece;
        }
        if (ft::fclose(h) != 0) return fail({n});
        st.files[n] = data;
        break;
      }
      case 1: {  // append
        Bytes more = tsup::pattern(1 + pick(2 * cs), rng());
        pf_file_t* h = ft::fopen(f, "a");
        if (!h) return fail({f});
        bool ok = ft::fwrite(more.data(), 1, static_cast<UW>(more.size()), h) == static_cast<long>(more.size());
        if (ft::fclose(h) != 0 || !ok) return fail({f});
        st.files[f].insert(st.files[f].end(), more.begin(), more.end());
        break;
      }
      case 2: {  // overwrite in place
        Bytes& cur = st.files[f];
        if (cur.empty()) break;
        std::size_t at = pick(cur.size());
        Bytes patch = tsup::pattern(std::min<std::size_t>(1 + pick(cs), cur.size() - at), rng());
        pf_file_t* h = ft::fopen(f, "r+");
        if (!h) return fail({f});
        bool ok = ft::fseek(h, static_cast<UW>(at)) == 0 &&
                  ft::fwrite(patch.data(), 1, static_cast<UW>(patch.size()), h) == static_cast<long>(patch.size());
        if (ft::fclose(h) != 0 || !ok) return fail({f});
        std::copy(patch.begin(), patch.end(), cur.begin() + static_cast<long>(at));
        break;
      }
      case 3:
        if (ft::remove(f) != 0) return fail({f});
        st.files.erase(f);
        break;
      case 4: {
        std::string n = new_name();
        if (ft::move(f, n) != 0) return fail({f, n});
        st.files[n] = st.files[f];
        st.files.erase(f);
        break;
      }
      case 5: {
        std::string d = st.dirs[pick(st.dirs.size())] + "dir " + std::to_string(st.counter++) + "\\";
        if (ft::mkdir(d.substr(0, d.size() - 1)) != 0) return fail({});
        st.dirs.push_back(d);
        break;
      }
      case 6: {
        Bytes& cur = st.files[f];
        std::size_t n = (cur.size() + cs - 1) / cs;
        UW pos = static_cast<UW>(pick(n + 1)), cnt = static_cast<UW>(1 + pick(2));
        if (ft::cinsert(f, pos, cnt) != cnt) return fail({f});
        Bytes r(cur.begin(), cur.begin() + static_cast<long>(std::min<std::size_t>(pos * cs, cur.size())));
        if (pos < n) {
          r.resize(r.size() + cnt * cs, 0);
          r.insert(r.end(), cur.begin() + static_cast<long>(pos) * cs, cur.end());
        } else {
          r.resize(n * cs + cnt * cs, 0);
        }
        cur = r;
        break;
      }
      case 7: {
        Bytes& cur = st.files[f];
        std::size_t n = (cur.size() + cs - 1) / cs;
        if (n == 0) break;
        UW pos = static_cast<UW>(pick(n)), cnt = static_cast<UW>(1 + pick(2));
        std::size_t real = std::min<std::size_t>(cnt, n - pos);
        if (ft::cdelete(f, pos, cnt) != static_cast<long>(real)) return fail({f});
        Bytes r(cur.begin(), cur.begin() + static_cast<long>(pos) * cs);
        if ((pos + real) * cs < cur.size()) r.insert(r.end(), cur.begin() + static_cast<long>((pos + real) * cs), cur.end());
        cur = r;
        break;
      }
      case 8: {
        Bytes cur = st.files[f];
        UW off = static_cast<UW>(pick(cur.size() + 1));
        std::string n = new_name();
        if (ft::divide(f, n, off) != 0) return fail({f, n});
        std::size_t k = off / cs * cs;
        st.files[n] = Bytes(cur.begin() + static_cast<long>(std::min(k, cur.size())), cur.end());
        st.files[f] = Bytes(cur.begin(), cur.begin() + off);
        break;
      }
      case 9: {
        std::string g = any_file();
        if (g == f) break;
        if (ft::combine(f, g) != 0) return fail({f, g});
        Bytes r = st.files[f];
        r.resize((r.size() + cs - 1) / cs * cs, 0);
        r.insert(r.end(), st.files[g].begin(), st.files[g].end());
        st.files[f] = r;
        st.files.erase(g);
        break;
      }
    }
  }
}

struct Outcome {
  State st;
  std::uint64_t writes = 0;
};

Outcome run_workload(const Bytes& base, std::uint32_t seed, std::int64_t budget, UH fat_pages, UH data_pages,
                     std::uint32_t cs) {
  Outcome o;
  ft::reset_disks();
  ft::disk(0).image = base;
  ft::disk(0).write_budget = budget;
  ft::run([&] {
    ft::start_kit();
    ft::open_disk(0, fat_pages, data_pages, fat_pages >= 2 ? 2 : 1, 2);
    ASSERT_EQ(ft::attach({0}), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    // What the card manager does after mounting a FAT32 volume.
    pf_volinfo_t vol{};
    ASSERT_EQ(ft::getvol('a', &vol), 0);
    if (vol.fat_bits == 32) {
      ASSERT_EQ(ft::setupfsi('a', PF_FSI_RECOUNT | PF_FSI_WRITE), 0);
    }
    workload(seed, o.st, cs);
  });
  o.writes = ft::disk(0).sectors_written;
  return o;
}

TEST(FatPowerCut, ClosedFilesSurviveACutAtAnyWrite) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat") || !ft::need_tool("mcopy")) return;
  std::string dir = ft::temp_dir();
  struct Vol {
    const char* mkfs;
    std::uint32_t kb;
    std::uint32_t cs;
  };
  const Vol vols[] = {{"-F 32 -s 1", 34 * 1024, 512}, {"-F 16 -s 4", 16 * 1024, 2048}, {"-F 12 -s 2", 3 * 1024, 1024}};
  Bytes bases[3];
  for (int k = 0; k < 3; ++k) bases[k] = ft::mkfs_image(vols[k].mkfs, vols[k].kb);
  const std::string img = dir + "/cut.img";
  std::mt19937 master(20100407);
  const int runs = tsup::campaign_runs(9, 50);
  for (int runno = 0; runno < runs; ++runno) {
    const Vol& v = vols[runno % 3];
    const Bytes& base = bases[runno % 3];
    ASSERT_FALSE(base.empty());
    std::uint32_t seed = master();
    UH fat_pages = static_cast<UH>(1 + master() % 6), data_pages = static_cast<UH>(4 + master() % 6);
    // The whole workload once, to know how many sectors it writes.
    Outcome full = run_workload(base, seed, -1, fat_pages, data_pages, v.cs);
    ASSERT_FALSE(full.st.cut) << "run " << runno << " failed without a cut";
    ASSERT_GT(full.writes, 0u);
    std::int64_t cut_at = static_cast<std::int64_t>(master() % full.writes);
    Outcome o = run_workload(base, seed, cut_at, fat_pages, data_pages, v.cs);
    SCOPED_TRACE("run " + std::to_string(runno) + " seed " + std::to_string(seed) + " cut after " +
                 std::to_string(cut_at) + " of " + std::to_string(full.writes) + " sectors");
    Bytes cut_image = std::move(ft::disk(0).image);

    // The kit mounts what is left and reads every closed file intact. The
    // image moves to the disk and back: no copy of it per run.
    ft::reset_disks();
    ft::disk(0).image = std::move(cut_image);
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      for (const auto& [name, data] : o.st.files) {
        if (o.st.in_flight.count(name)) continue;
        Bytes got;
        EXPECT_TRUE(ft::read_file(name, got)) << name << " errnum " << ft::errnum();
        EXPECT_TRUE(got == data) << name << " " << got.size() << " vs " << data.size();
      }
      // Files the cut request touched are readable where they exist.
      for (const auto& name : o.st.in_flight) {
        Bytes got;
        if (!ft::read_file(name, got)) {
          EXPECT_EQ(ft::errnum(), PF_ERR_ENOENT) << name;
        }
      }
      pf_drvquery_t q{};
      ASSERT_EQ(ft::query('a', &q), 0);
      EXPECT_EQ(q.status & PF_DQ_DAMAGED, 0u);
    });
    EXPECT_EQ(ft::disk(0).sectors_written, 0u) << "reading after the cut wrote to the medium";
    cut_image = std::move(ft::disk(0).image);

    // fsck.fat repairs what it finds without touching a closed file.
    tsup::write_file(img, cut_image);
    std::string first, second;
    int st1 = ft::fsck(img, &first);
    EXPECT_LE(st1, 1) << first;
    EXPECT_EQ(first.find("Boot sector"), std::string::npos) << first;
    EXPECT_EQ(first.find("Root directory"), std::string::npos) << first;
    ft::sh("fsck.fat -a '" + img + "'");
    EXPECT_EQ(ft::fsck(img, &second), 0) << first << "\n--- after repair ---\n" << second;
    for (const auto& [name, data] : o.st.files) {
      if (o.st.in_flight.count(name)) continue;
      std::string host = dir + "/out.bin";
      ft::sh("rm -f '" + host + "'");
      int st;
      std::string out = ft::mtools("mcopy", img, "-n '::/" + host_name(name) + "' '" + host + "'", 0, &st);
      EXPECT_EQ(st, 0) << name << ": " << out << "\nfsck said:\n" << first;
      EXPECT_TRUE(tsup::read_file(host) == data) << name << "\nfsck said:\n" << first;
    }
    if (HasFailure()) break;
  }
}

// A move onto an existing file, cut after every sector it writes: the name
// always names one of the two files whole, and the moved file never goes.
struct MoveCase {
  const char* name;
  int before;          // short-name files in the root ahead of the target
  const char* target;  // the existing file
  const char* to;      // the name the move asks for (names the target)
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class FatPowerCutMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(FatPowerCutMove, TheNameNeverGoes) {
  const MoveCase& c = GetParam();
  const Bytes target = tsup::pattern(3000, 6);
  const Bytes source = tsup::pattern(5000, 7);
  auto make = [](const std::string& path, const Bytes& body) { ASSERT_TRUE(ft::write_file(path, body)); };
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image("-F 16 -s 1", 4096)));
    for (int i = 0; i < c.before; ++i) ASSERT_NO_FATAL_FAILURE(make("a:\\B" + std::to_string(i) + ".BIN", {}));
    ASSERT_NO_FATAL_FAILURE(make(std::string("a:\\") + c.target, target));
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(make("a:\\F" + std::to_string(i) + ".BIN", {}));
    ASSERT_EQ(ft::mkdir("a:\\SUB"), 0);
    ASSERT_NO_FATAL_FAILURE(make("a:\\SUB\\SOURCE.BIN", source));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  const Bytes base = ft::disk(0).image;
  const std::string dir = ft::temp_dir();
  const std::string img = dir + "/vol.img";
  auto host_read = [&](const std::string& name, Bytes& out) {
    std::remove((dir + "/out.bin").c_str());
    int st;
    ft::mtools("mcopy", img, "-n '::/" + name + "' '" + dir + "/out.bin'", 0, &st);
    if (st != 0) return false;
    out = tsup::read_file(dir + "/out.bin");
    return true;
  };
  bool done = false;
  for (std::int64_t budget = 0; !done && budget < 40; ++budget) {
    SCOPED_TRACE("cut after " + std::to_string(budget) + " sectors");
    ft::reset_disks();
    ft::disk(0).image = base;
    int r = 99;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      ft::disk(0).write_budget = budget;
      r = ft::move("a:\\SUB\\SOURCE.BIN", std::string("a:\\") + c.to);
    });
    done = r == 0;
    tsup::write_file(img, ft::disk(0).image);
    Bytes named, moved;
    ASSERT_TRUE(host_read(c.to, named)) << "the name is gone";
    EXPECT_TRUE(named == target || named == source);
    if (named != source) {
      ASSERT_TRUE(host_read("SUB/SOURCE.BIN", moved)) << "the moved file is gone";
      EXPECT_TRUE(moved == source);
    }
    if (done) {
      EXPECT_TRUE(named == source);
      std::string out;
      EXPECT_EQ(ft::fsck(img, &out), 0) << out;
    }
  }
  EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FatPowerCutMove,
    ::testing::Values(
        // The new set needs a long-name entry the short target has no room for.
        MoveCase{"short_target_elsewhere", 0, "TARGET.BIN", "target.bin"},
        // A long-named target whose slots take the new set in one sector.
        MoveCase{"long_target_in_place", 0, "Target File.bin", "target file.BIN"},
        // A long-named target across a sector boundary.
        MoveCase{"long_target_across_sectors", 14, "Target File.bin", "TARGET FILE.BIN"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
