// Power cut at a random write: the driver stops accepting writes after N
// sectors, N drawn from a seeded generator. Afterwards every file closed
// before the cut reads back intact, through the kit and, once fsck.fat has
// repaired what it finds, through mtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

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

// The same cuts, then what the camera does next: a mount by the kit and a
// change (a new file), which on FAT12/16 frees the clusters the mount found
// in no file. Every closed file keeps its bytes through it, read by the kit
// and by mtools without any fsck.fat repair, and on FAT12/16 fsck.fat finds
// no cluster left in no file.
TEST(FatPowerCut, ClosedFilesKeepTheirBytesThroughTheFirstChangeAfterACut) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat") || !ft::need_tool("mcopy")) return;
  std::string dir = ft::temp_dir();
  struct Vol {
    const char* mkfs;
    std::uint32_t kb;
    std::uint32_t cs;
  };
  const Vol vols[] = {{"-F 16 -s 4", 16 * 1024, 2048}, {"-F 12 -s 2", 3 * 1024, 1024}, {"-F 32 -s 1", 34 * 1024, 512}};
  Bytes bases[3];
  for (int k = 0; k < 3; ++k) bases[k] = ft::mkfs_image(vols[k].mkfs, vols[k].kb);
  const std::string img = dir + "/cut_change.img";
  const Bytes fresh = tsup::pattern(7000, 99);
  std::mt19937 master(20261216);
  const int runs = tsup::campaign_runs(12, 90);
  for (int runno = 0; runno < runs; ++runno) {
    const Vol& v = vols[runno % 3];
    const Bytes& base = bases[runno % 3];
    ASSERT_FALSE(base.empty());
    std::uint32_t seed = master();
    UH fat_pages = static_cast<UH>(1 + master() % 6), data_pages = static_cast<UH>(4 + master() % 6);
    Outcome full = run_workload(base, seed, -1, fat_pages, data_pages, v.cs);
    ASSERT_FALSE(full.st.cut) << "run " << runno << " failed without a cut";
    ASSERT_GT(full.writes, 0u);
    std::int64_t cut_at = static_cast<std::int64_t>(master() % full.writes);
    Outcome o = run_workload(base, seed, cut_at, fat_pages, data_pages, v.cs);
    SCOPED_TRACE("run " + std::to_string(runno) + " (" + v.mkfs + ") seed " + std::to_string(seed) + " cut after " +
                 std::to_string(cut_at) + " of " + std::to_string(full.writes) + " sectors");
    Bytes cut_image = std::move(ft::disk(0).image);
    tsup::write_file(img, cut_image);
    std::string before;
    ft::fsck(img, &before);
    ft::reset_disks();
    ft::disk(0).image = std::move(cut_image);
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      EXPECT_TRUE(ft::write_file("a:\\AFTER.BIN", fresh)) << "errnum " << ft::errnum();
      EXPECT_EQ(ft::unmount('a', 0), 0);
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      for (const auto& [name, data] : o.st.files) {
        if (o.st.in_flight.count(name)) continue;
        Bytes got;
        EXPECT_TRUE(ft::read_file(name, got) && got == data) << name << " errnum " << ft::errnum();
      }
      Bytes got;
      EXPECT_TRUE(ft::read_file("a:\\AFTER.BIN", got) && got == fresh);
      ft::unmount('a', 0);
    });
    tsup::write_file(img, ft::disk(0).image);
    std::string after;
    ft::fsck(img, &after);
    if (std::string(v.mkfs).find("32") == std::string::npos) {
      EXPECT_EQ(after.find("Reclaimed"), std::string::npos) << "before the change:\n" << before << "\nafter:\n" << after;
    }
    for (const auto& [name, data] : o.st.files) {
      if (o.st.in_flight.count(name)) continue;
      std::string host = dir + "/out_change.bin";
      ft::sh("rm -f '" + host + "'");
      int st;
      std::string out = ft::mtools("mcopy", img, "-n '::/" + host_name(name) + "' '" + host + "'", 0, &st);
      EXPECT_EQ(st, 0) << name << ": " << out;
      EXPECT_TRUE(tsup::read_file(host) == data) << name << "\nfsck -n before the change:\n" << before;
    }
    if (HasFailure()) break;
  }
}

// ------------------------------------------------------------------ chains past a file's size

struct Vol {
  const char* name;
  const char* mkfs;
  std::uint32_t kb;
};

void PrintTo(const Vol& v, std::ostream* os) { *os << v.name; }

// Volumes of 512-byte clusters: a FAT sector's worth of clusters is a short
// file.
class FatPowerCutChain : public ::testing::TestWithParam<Vol> {};

// What a cut while a synced file grew may leave in FAT 0: the file's last
// cluster linked to a cluster that is still free (or, with a FAT12 entry
// written half, to a value that names no cluster). The file's bytes are all
// there; the chain is cut at its size and the volume stays writable.
TEST_P(FatPowerCutChain, LinkedPastItsSizeIntoAFreeClusterIsCutAtTheSize) {
  const Vol& v = GetParam();
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat") || !ft::need_tool("mcopy")) return;
  enum class Link { Free, Bad, Outside };
  enum class Then { Read, Append, Remove, Insert };
  struct Case {
    const char* name;
    Link link;
    Then then;
  };
  const Case cases[] = {{"free then read", Link::Free, Then::Read},
                        {"free then append", Link::Free, Then::Append},
                        {"free then remove", Link::Free, Then::Remove},
                        {"free then insert", Link::Free, Then::Insert},
                        {"bad mark then read", Link::Bad, Then::Read},
                        {"outside then append", Link::Outside, Then::Append},
                        {"outside then remove", Link::Outside, Then::Remove}};
  const std::string dir = ft::temp_dir();
  const std::string img = dir + "/vol.img";
  const Bytes body = tsup::pattern(1000, 21), more = tsup::pattern(3000, 22), other = tsup::pattern(2500, 23);
  // The file on a fresh volume; its last cluster's entry is changed in FAT
  // 0 only.
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image(v.mkfs, v.kb)));
    ASSERT_TRUE(ft::write_file("a:\\LINKED.BIN", body));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  const Bytes made = ft::disk(0).image;
  const ft::FatGeometry g = ft::fat_geometry(made);
  std::uint32_t last = g.first_cluster(made, g.entry(made, "LINKED  BIN"));
  ASSERT_GE(last, 2u);
  for (int i = 0; i < 4 && g.fat_get(made, last) < g.end_mark(); ++i) last = g.fat_get(made, last);
  ASSERT_EQ(g.fat_get(made, 2000), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes base = made;
    g.fat_set(base, last, c.link == Link::Free ? 2000 : c.link == Link::Bad ? g.end_mark() - 1 : g.clusters + 2);
    ft::reset_disks();
    ft::disk(0).image = base;
    Bytes want = body;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      Bytes got;
      switch (c.then) {
        case Then::Read:
          EXPECT_TRUE(ft::read_file("a:\\LINKED.BIN", got)) << "errnum " << ft::errnum();
          EXPECT_TRUE(got == body) << got.size();
          break;
        case Then::Append: {
          pf_file_t* f = ft::fopen("a:\\LINKED.BIN", "a");
          ASSERT_NE(f, nullptr) << "errnum " << ft::errnum();
          EXPECT_EQ(ft::fwrite(more.data(), 1, static_cast<UW>(more.size()), f), static_cast<long>(more.size()));
          EXPECT_EQ(ft::fclose(f), 0);
          want.insert(want.end(), more.begin(), more.end());
          break;
        }
        case Then::Remove:
          EXPECT_EQ(ft::remove("a:\\LINKED.BIN"), 0) << "errnum " << ft::errnum();
          want.clear();
          break;
        case Then::Insert:
          // A cluster edit walks the chain as an open does.
          EXPECT_EQ(ft::cinsert("a:\\LINKED.BIN", 0, 1), 1) << "errnum " << ft::errnum();
          want.insert(want.begin(), g.cluster, 0);
          break;
      }
      // The volume takes new files.
      EXPECT_TRUE(ft::write_file("a:\\OTHER.BIN", other)) << "errnum " << ft::errnum();
      pf_drvquery_t q{};
      ASSERT_EQ(ft::query('a', &q), 0);
      EXPECT_EQ(q.status & PF_DQ_DAMAGED, 0u);
      EXPECT_EQ(ft::unmount('a', 0), 0);
    });
    // What the kit left is a clean volume with both files whole.
    tsup::write_file(img, ft::disk(0).image);
    std::string out;
    EXPECT_EQ(ft::fsck(img, &out), 0) << out;
    for (const auto& [name, data] : {std::pair<std::string, const Bytes*>{"LINKED.BIN", &want}, {"OTHER.BIN", &other}}) {
      if (c.then == Then::Remove && name == "LINKED.BIN") continue;
      std::remove((dir + "/out.bin").c_str());
      int st;
      ft::mtools("mcopy", img, "-n '::/" + name + "' '" + dir + "/out.bin'", 0, &st);
      EXPECT_EQ(st, 0) << name;
      EXPECT_TRUE(tsup::read_file(dir + "/out.bin") == *data) << name;
    }
  }
}

// A file that grows in synced pieces across FAT sector boundaries, cut at
// every sector of every FAT write: after each cut a boot reads every byte
// the last finished sync covered and writes a new file.
TEST_P(FatPowerCutChain, AGrowingSyncedFileKeepsItsBytesAtACutInAnyFatWrite) {
  const Vol& v = GetParam();
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  // Pieces of many sizes: partial sectors, whole clusters and a run of
  // several clusters in one write. The fourth sync ends the file in its
  // sixth cluster, on FAT12 the one whose entry straddles two sectors.
  const std::uint32_t pieces[] = {300, 700, 1300, 400, 1800, 3000, 512, 1536, 4096, 50, 5000, 900};
  std::uint32_t total = 0;
  for (std::uint32_t p : pieces) total += p;
  const Bytes data = tsup::pattern(total, 31), fresh = tsup::pattern(2000, 32);
  const std::string img = ft::temp_dir() + "/vol.img";
  // A filler ends a few clusters before the first FAT sector boundary past
  // cluster 300, so the grown file's links cross it (FAT12: through the
  // entry that straddles two sectors).
  Bytes base = ft::mkfs_image(v.mkfs, v.kb);
  ASSERT_FALSE(base.empty());
  const ft::FatGeometry g = ft::fat_geometry(base);
  const std::uint32_t per_sector = 512 * 8 / static_cast<std::uint32_t>(g.bits);
  const std::uint32_t boundary = (300 / per_sector + 1) * per_sector;
  const std::uint32_t first_free = g.fat32() ? 3 : 2;
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(base));
    ASSERT_TRUE(ft::write_file("a:\\FILLER.BIN", tsup::pattern((boundary - 5 - first_free) * g.cluster, 33)));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  base = ft::disk(0).image;

  struct Run {
    std::vector<std::uint32_t> synced{0};  // sizes after each sync that succeeded
    std::uint32_t tried = 0;               // size the interrupted sync was to cover
    std::string log;
  };
  auto grow = [&](std::int64_t budget, bool log) {
    Run r;
    ft::reset_disks();
    ft::disk(0).image = base;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      ft::disk(0).write_budget = budget;
      ft::disk(0).log_io = log;
      pf_file_t* f = ft::fopen("a:\\GROWING.BIN", "w");
      if (!f) return;
      std::uint32_t off = 0;
      for (std::uint32_t p : pieces) {
        r.tried = off + p;
        if (ft::fwrite(data.data() + off, 1, p, f) != static_cast<long>(p) || ft::fsync(f) != 0) return;
        off += p;
        r.synced.push_back(off);
      }
      r.tried = off;
      ft::fclose(f);
    });
    r.log = std::move(ft::disk(0).io_log);
    return r;
  };
  // Every sector of every write into the FATs, counted from the mount.
  const Run full = grow(-1, true);
  ASSERT_EQ(full.synced.back(), total);
  std::vector<std::int64_t> cuts;
  {
    std::istringstream in(full.log);
    std::string kind;
    std::int64_t written = 0;
    const std::int64_t fat_lo = static_cast<std::int64_t>(g.fat / 512);
    const std::int64_t fat_hi = fat_lo + static_cast<std::int64_t>(g.fats * g.fat_bytes / 512);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::int64_t sector = 0, count = 0;
      if (!(l >> kind) || kind != "W" || !(l >> sector >> count)) continue;
      for (std::int64_t i = 0; i < count; ++i)
        if (sector + i >= fat_lo && sector + i < fat_hi) cuts.push_back(written + i);
      written += count;
    }
  }
  ASSERT_GE(cuts.size(), std::size(pieces));
  for (std::int64_t cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " sectors");
    const Run r = grow(cut, false);
    ASSERT_LT(r.synced.back(), total) << "the cut did not stop the writes";
    // What the cut left: no chain on it breaks (a chain longer than its
    // file is what fsck.fat shortens without loss).
    tsup::write_file(img, ft::disk(0).image);
    std::string cut_fsck;
    EXPECT_LE(ft::fsck(img, &cut_fsck), 1) << cut_fsck;
    for (const char* bad : {"free cluster", "bad cluster", "Boot sector", "Root directory", "shares"})
      EXPECT_EQ(cut_fsck.find(bad), std::string::npos) << cut_fsck;
    std::uint32_t size = 0;
    ft::disk(0).write_budget = -1;  // the power is back
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      Bytes got;
      // Before the first sync the file may not exist yet.
      if (!ft::read_file("a:\\GROWING.BIN", got)) {
        EXPECT_TRUE(r.synced.size() == 1 && ft::errnum() == PF_ERR_ENOENT) << "errnum " << ft::errnum();
      }
      size = static_cast<std::uint32_t>(got.size());
      // Every byte of the last finished sync, or of the one cut short.
      EXPECT_TRUE(size == r.synced.back() || size == r.tried) << size << " after a sync of " << r.synced.back();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the bytes differ";
      EXPECT_TRUE(ft::write_file("a:\\FRESH.BIN", fresh)) << "errnum " << ft::errnum();
      Bytes back;
      EXPECT_TRUE(ft::read_file("a:\\FRESH.BIN", back) && back == fresh);
      EXPECT_EQ(ft::unmount('a', 0), 0);
    });
    // fsck.fat finds nothing worse than a chain longer than its file, lost
    // clusters or FATs that differ: no chain breaks, nothing of the new file.
    tsup::write_file(img, ft::disk(0).image);
    std::string out;
    int st = ft::fsck(img, &out);
    EXPECT_LE(st, 1) << out;
    for (const char* bad : {"free cluster", "bad cluster", "/FRESH.BIN", "Boot sector", "Root directory", "shares"})
      EXPECT_EQ(out.find(bad), std::string::npos) << out;
    if (HasFailure()) return;
  }
}

// A synced file that then grows by a run of clusters reaching past its
// FAT sector, cut while the run's data goes out: the new clusters are
// either the file's (past its size, which fsck.fat shortens) or free, never
// allocated in no chain at all.
TEST_P(FatPowerCutChain, ACutWhileDataFillsAGrownChainLeavesNoClusterOutsideAChain) {
  const Vol& v = GetParam();
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const Bytes head = tsup::pattern(1000, 41), run = tsup::pattern(400 * 512, 42);
  const std::string img = ft::temp_dir() + "/vol.img";
  const Bytes base = ft::mkfs_image(v.mkfs, v.kb);
  ASSERT_FALSE(base.empty());
  const ft::FatGeometry g = ft::fat_geometry(base);
  auto grow = [&](std::int64_t budget, bool log) {
    ft::reset_disks();
    ft::disk(0).image = base;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      pf_file_t* f = ft::fopen("a:\\GROWN.BIN", "w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fwrite(head.data(), 1, static_cast<UW>(head.size()), f), static_cast<long>(head.size()));
      ASSERT_EQ(ft::fsync(f), 0);
      ft::disk(0).write_budget = budget;
      ft::disk(0).log_io = log;
      ft::fwrite(run.data(), 1, static_cast<UW>(run.size()), f);
    });
    return std::move(ft::disk(0).io_log);
  };
  // The sectors of the run's data as they go out, counted from the fsync.
  const std::string log = grow(-1, true);
  std::vector<std::int64_t> cuts;
  {
    std::istringstream in(log);
    std::string kind;
    std::int64_t written = 0;
    const std::int64_t data_lo = static_cast<std::int64_t>(g.fat / 512 + g.fats * g.fat_bytes / 512);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::int64_t sector = 0, count = 0;
      if (!(l >> kind) || kind != "W" || !(l >> sector >> count)) continue;
      if (sector >= data_lo) cuts.push_back(written);
      written += count;
    }
  }
  ASSERT_FALSE(cuts.empty());
  for (std::int64_t cut : {cuts.front(), cuts[cuts.size() / 2], cuts.back()}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " sectors");
    grow(cut, false);
    tsup::write_file(img, ft::disk(0).image);
    std::string out;
    EXPECT_LE(ft::fsck(img, &out), 1) << out;
    EXPECT_EQ(out.find("Reclaimed"), std::string::npos) << out;
    for (const char* bad : {"free cluster", "bad cluster", "shares"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
  }
}

// A synced file grows by a run of clusters that crosses FAT sectors; the
// run's chain goes to the medium before the link to it, and a cut in between
// leaves clusters in use that no file reaches (fsck.fat: "Reclaimed"). The
// mount finds them and writes nothing: a write-protected card, and a card
// that is only read, stay as they were. The first change frees them, and
// fsck.fat finds the card clean. On FAT32 the kit leaves them.
TEST(FatPowerCutLost, ClustersInNoFileAreFreedAtTheFirstChangeAfterTheMount) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const Bytes head = tsup::pattern(1000, 71), run = tsup::pattern(400 * 512, 72), fresh = tsup::pattern(3000, 73);
  const std::string img = ft::temp_dir() + "/vol.img";
  for (const Vol& v : {Vol{"fat12", "-F 12 -s 1", 2048}, Vol{"fat16", "-F 16 -s 1", 16 * 1024}}) {
    SCOPED_TRACE(v.name);
    Bytes base = ft::mkfs_image(v.mkfs, v.kb);
    ASSERT_FALSE(base.empty());
    const ft::FatGeometry g = ft::fat_geometry(base);
    // A file in a directory, so that the mount's walk goes below the root.
    ft::reset_disks();
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::boot_a(base));
      ASSERT_EQ(ft::mkdir("a:\\DCIM"), 0);
      ASSERT_TRUE(ft::write_file("a:\\DCIM\\OLD.BIN", tsup::pattern(5000, 74)));
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    base = ft::disk(0).image;
    auto grow = [&](std::int64_t budget, bool log) {
      ft::reset_disks();
      ft::disk(0).image = base;
      ft::run([&] {
        ASSERT_NO_FATAL_FAILURE(ft::mount_a());
        pf_file_t* f = ft::fopen("a:\\DCIM\\GROWN.BIN", "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ft::fwrite(head.data(), 1, static_cast<UW>(head.size()), f), static_cast<long>(head.size()));
        ASSERT_EQ(ft::fsync(f), 0);
        ft::disk(0).write_budget = budget;
        ft::disk(0).log_io = log;
        ft::fwrite(run.data(), 1, static_cast<UW>(run.size()), f);
      });
      return std::move(ft::disk(0).io_log);
    };
    // Every sector of FAT 0 the growth writes, counted from the fsync.
    std::vector<std::int64_t> cuts;
    {
      std::istringstream in(grow(-1, true));
      std::string kind;
      std::int64_t written = 0;
      const std::int64_t fat_lo = static_cast<std::int64_t>(g.fat / 512);
      const std::int64_t fat_hi = fat_lo + static_cast<std::int64_t>(g.fat_bytes / 512);
      for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::int64_t sector = 0, count = 0;
        if (!(l >> kind) || kind != "W" || !(l >> sector >> count)) continue;
        for (std::int64_t i = 0; i < count; ++i)
          if (sector + i >= fat_lo && sector + i < fat_hi) cuts.push_back(written + i + 1);
        written += count;
      }
    }
    ASSERT_FALSE(cuts.empty());
    int lost_cuts = 0;
    for (std::int64_t cut : cuts) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " sectors");
      grow(cut, false);
      const Bytes left = ft::disk(0).image;
      tsup::write_file(img, left);
      std::string before;
      ft::fsck(img, &before);
      if (before.find("Reclaimed") == std::string::npos) continue;
      ++lost_cuts;
      // Write-protected, and then writable but only read: nothing written.
      for (const bool wp : {true, false}) {
        ft::reset_disks();
        ft::disk(0).image = left;
        ft::disk(0).write_protected = wp;
        ft::run([&] {
          ASSERT_NO_FATAL_FAILURE(ft::mount_a());
          Bytes got;
          EXPECT_TRUE(ft::read_file("a:\\DCIM\\GROWN.BIN", got) && got == head) << "errnum " << ft::errnum();
          EXPECT_EQ(ft::unmount('a', 0), 0);
        });
        EXPECT_EQ(ft::disk(0).sectors_written, 0u) << (wp ? "write-protected" : "read only");
        EXPECT_TRUE(ft::disk(0).image == left);
      }
      // The first change frees them; every file keeps its bytes.
      ft::run([&] {
        ASSERT_NO_FATAL_FAILURE(ft::mount_a());
        EXPECT_TRUE(ft::write_file("a:\\FRESH.BIN", fresh)) << "errnum " << ft::errnum();
        EXPECT_EQ(ft::unmount('a', 0), 0);
        ASSERT_NO_FATAL_FAILURE(ft::mount_a());
        Bytes got;
        EXPECT_TRUE(ft::read_file("a:\\FRESH.BIN", got) && got == fresh);
        EXPECT_TRUE(ft::read_file("a:\\DCIM\\GROWN.BIN", got) && got == head);
        EXPECT_TRUE(ft::read_file("a:\\DCIM\\OLD.BIN", got) && got == tsup::pattern(5000, 74));
        ft::unmount('a', 0);
      });
      tsup::write_file(img, ft::disk(0).image);
      std::string after;
      EXPECT_EQ(ft::fsck(img, &after), 0) << "before the mend:\n" << before << "\nafter:\n" << after;
      if (HasFailure()) return;
    }
    // The run's chain spans FAT sectors: some cut falls between it and its link.
    EXPECT_GT(lost_cuts, 0);
  }
}

// The same growth cut at every FAT 0 write on FAT32, the type the camera's
// own format gives a card of 512 MiB or more: the images that fsck.fat finds
// clusters in use by no file in, with its report.
std::vector<std::pair<Bytes, std::string>> fat32_lost_cut_images(const Bytes& head, const std::string& img) {
  std::vector<std::pair<Bytes, std::string>> out;
  const Bytes run = tsup::pattern(400 * 512, 72);
  Bytes base = ft::mkfs_image("-F 32 -s 1", 34 * 1024);
  if (base.empty()) return out;
  const ft::FatGeometry g = ft::fat_geometry(base);
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(base));
    ASSERT_EQ(ft::mkdir("a:\\DCIM"), 0);
    ASSERT_TRUE(ft::write_file("a:\\DCIM\\OLD.BIN", tsup::pattern(5000, 74)));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  base = ft::disk(0).image;
  auto grow = [&](std::int64_t budget, bool log) {
    ft::reset_disks();
    ft::disk(0).image = base;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      pf_file_t* f = ft::fopen("a:\\DCIM\\GROWN.BIN", "w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ft::fwrite(head.data(), 1, static_cast<UW>(head.size()), f), static_cast<long>(head.size()));
      ASSERT_EQ(ft::fsync(f), 0);
      ft::disk(0).write_budget = budget;
      ft::disk(0).log_io = log;
      ft::fwrite(run.data(), 1, static_cast<UW>(run.size()), f);
    });
    return std::move(ft::disk(0).io_log);
  };
  std::vector<std::int64_t> cuts;
  std::istringstream in(grow(-1, true));
  std::int64_t written = 0;
  const auto fat_lo = static_cast<std::int64_t>(g.fat / 512);
  const auto fat_hi = fat_lo + static_cast<std::int64_t>(g.fat_bytes / 512);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind;
    std::int64_t sector = 0, count = 0;
    if (!(l >> kind) || kind != "W" || !(l >> sector >> count)) continue;
    for (std::int64_t i = 0; i < count; ++i)
      if (sector + i >= fat_lo && sector + i < fat_hi) cuts.push_back(written + i + 1);
    written += count;
  }
  for (std::int64_t cut : cuts) {
    grow(cut, false);
    tsup::write_file(img, ft::disk(0).image);
    std::string report;
    ft::fsck(img, &report);
    if (report.find("Reclaimed") != std::string::npos) out.emplace_back(ft::disk(0).image, report);
  }
  return out;
}

// Mounted again, with a new file written: the clusters such a cut left in
// no chain hold no file's bytes, so every file reads back whole.
TEST(FatPowerCutLostFat32, ClustersInNoFileCostNoFileItsBytes) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const Bytes head = tsup::pattern(1000, 71), fresh = tsup::pattern(3000, 73);
  const auto images = fat32_lost_cut_images(head, ft::temp_dir() + "/vol32.img");
  ASSERT_FALSE(images.empty()) << "no cut left clusters in no file";
  for (const auto& [left, report] : images) {
    ft::reset_disks();
    ft::disk(0).image = left;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      EXPECT_TRUE(ft::write_file("a:\\FRESH.BIN", fresh)) << "errnum " << ft::errnum();
      EXPECT_EQ(ft::unmount('a', 0), 0);
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      Bytes got;
      EXPECT_TRUE(ft::read_file("a:\\FRESH.BIN", got) && got == fresh);
      EXPECT_TRUE(ft::read_file("a:\\DCIM\\GROWN.BIN", got) && got == head);
      EXPECT_TRUE(ft::read_file("a:\\DCIM\\OLD.BIN", got) && got == tsup::pattern(5000, 74));
      ft::unmount('a', 0);
    });
  }
}

// On FAT32 too the clusters a cut between a new chain and its link leaves
// in no file are freed by the first change after the mount: fsck.fat finds
// nothing to reclaim.
TEST(FatPowerCutLostFat32, ClustersInNoFileAreFreedAtTheFirstChangeAfterTheMount) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const std::string img = ft::temp_dir() + "/vol32.img";
  const auto images = fat32_lost_cut_images(tsup::pattern(1000, 71), img);
  ASSERT_FALSE(images.empty());
  for (const auto& [left, before] : images) {
    ft::reset_disks();
    ft::disk(0).image = left;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      EXPECT_TRUE(ft::write_file("a:\\FRESH.BIN", tsup::pattern(3000, 73)));
      EXPECT_EQ(ft::unmount('a', 0), 0);
    });
    tsup::write_file(img, ft::disk(0).image);
    std::string after;
    EXPECT_EQ(ft::fsck(img, &after), 0) << "before the first change:\n" << before << "\nafter:\n" << after;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatPowerCutChain,
                         ::testing::Values(Vol{"fat12", "-F 12 -s 1", 2048}, Vol{"fat16", "-F 16 -s 1", 16 * 1024},
                                           Vol{"fat32", "-F 32 -s 1", 34 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ------------------------------------------------------------------ chains that reach another file

// An old cut left A's last cluster linked to a cluster that is still free.
// Before anything opens A, a new file takes that cluster (the recorder's
// next file at boot). Removing A, or appending to it, must not touch the new
// file.
TEST(FatPowerCutCrossLink, ALinkToAFreeClusterTakenBeforeTheFileIsOpenedLosesNoOtherFile) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat")) return;
  const Bytes body = tsup::pattern(1000, 51), fresh = tsup::pattern(3000, 52), more = tsup::pattern(1500, 53);
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image("-F 16 -s 1", 16 * 1024)));
    ASSERT_TRUE(ft::write_file("a:\\LINKED.BIN", body));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  const Bytes made = ft::disk(0).image;
  const ft::FatGeometry g = ft::fat_geometry(made);
  std::uint32_t last = g.first_cluster(made, g.entry(made, "LINKED  BIN"));
  while (g.fat_get(made, last) < g.end_mark()) last = g.fat_get(made, last);
  // Where the next new file goes.
  std::uint32_t next_first = 0;
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    ASSERT_TRUE(ft::write_file("a:\\FRESH.BIN", fresh));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  next_first = g.first_cluster(ft::disk(0).image, g.entry(ft::disk(0).image, "FRESH   BIN"));
  ASSERT_GE(next_first, 2u);
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "remove" : "append");
    Bytes base = made;
    g.fat_set(base, last, next_first);  // FAT 0 only, as the cut left it
    ft::reset_disks();
    ft::disk(0).image = base;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      ASSERT_TRUE(ft::write_file("a:\\FRESH.BIN", fresh));
      if (remove) {
        EXPECT_EQ(ft::remove("a:\\LINKED.BIN"), 0) << "errnum " << ft::errnum();
      } else {
        pf_file_t* f = ft::fopen("a:\\LINKED.BIN", "a");
        ASSERT_NE(f, nullptr) << "errnum " << ft::errnum();
        EXPECT_EQ(ft::fwrite(more.data(), 1, static_cast<UW>(more.size()), f), static_cast<long>(more.size()));
        EXPECT_EQ(ft::fclose(f), 0);
      }
      ASSERT_EQ(ft::unmount('a', 0), 0);
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      Bytes got;
      EXPECT_TRUE(ft::read_file("a:\\FRESH.BIN", got)) << "errnum " << ft::errnum();
      EXPECT_TRUE(got == fresh) << "FRESH.BIN lost its bytes";
      ft::unmount('a', 0);
    });
  }
}

// On a write-protected card a chain broken past the file's size reads as
// the file's size and nothing is written: the repair waits for a card that
// takes writes.
TEST(FatPowerCutChainReadOnly, AChainBrokenPastTheSizeReadsWholeOnAWriteProtectedCard) {
  if (!ft::need_tool("mkfs.fat")) return;
  const Bytes body = tsup::pattern(1000, 61);
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image("-F 12 -s 1", 2048)));
    ASSERT_TRUE(ft::write_file("a:\\LINKED.BIN", body));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  Bytes base = ft::disk(0).image;
  const ft::FatGeometry g = ft::fat_geometry(base);
  std::uint32_t last = g.first_cluster(base, g.entry(base, "LINKED  BIN"));
  while (g.fat_get(base, last) < g.end_mark()) last = g.fat_get(base, last);
  g.fat_set(base, last, 2000);
  ASSERT_EQ(g.fat_get(base, 2000), 0u);
  ft::reset_disks();
  ft::disk(0).image = base;
  ft::disk(0).write_protected = true;
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    for (int i = 0; i < 2; ++i) {
      Bytes got;
      EXPECT_TRUE(ft::read_file("a:\\LINKED.BIN", got)) << "errnum " << ft::errnum();
      EXPECT_TRUE(got == body) << got.size();
    }
    pf_drvquery_t q{};
    ASSERT_EQ(ft::query('a', &q), 0);
    EXPECT_EQ(q.status & PF_DQ_DAMAGED, 0u);
    ft::unmount('a', 0);
  });
  EXPECT_EQ(ft::disk(0).sectors_written, 0u);
  EXPECT_TRUE(ft::disk(0).image == base);
}

namespace {

// A FAT32 card past one walk window (65536 clusters) whose tree has a deep
// path, a directory of many clusters of long names, a volume label and a
// file opened for reading during the change: a cut leaves FSInfo's count
// unknown, so the first change after the next mount walks for clusters in
// no file. It frees none a file or directory holds: every file reads back
// and fsck.fat finds the card clean.
TEST(FatPowerCutLostFat32, TheWalkAfterACutFreesNoClusterATreeHolds) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat") || !ft::need_tool("mcopy")) return;
  const std::string dir = ft::temp_dir(), img = dir + "/tree32.img", big = dir + "/big.bin";
  Bytes base = ft::mkfs_image("-F 32 -s 1 -n CAMLABEL", 36 * 1024);
  ASSERT_FALSE(base.empty());
  const ft::FatGeometry g = ft::fat_geometry(base);
  ASSERT_GT(g.clusters, 65536u + 2000u);
  // Most of the card in one file, so the tree lies past the first window.
  tsup::write_file(img, base);
  tsup::write_file(big, tsup::pattern(static_cast<std::size_t>(g.clusters - 3000) * 512, 80));
  ASSERT_EQ(ft::sh("mcopy -i '" + img + "' '" + big + "' ::BIG.BIN"), 0);
  base = tsup::read_file(img);
  std::map<std::string, Bytes> files;
  std::string deep = "a:";
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(base));
    for (int i = 0; i < 12; ++i) {
      deep += "\\Deep directory " + std::to_string(i);
      ASSERT_EQ(ft::mkdir(deep), 0) << deep;
      const std::string f = deep + "\\file in level " + std::to_string(i) + ".bin";
      files[f] = tsup::pattern(700u * static_cast<unsigned>(i + 1), 81 + i);
      ASSERT_TRUE(ft::write_file(f, files[f]));
    }
    ASSERT_EQ(ft::mkdir("a:\\Many long names"), 0);
    for (int i = 0; i < 120; ++i) {
      const std::string f = "a:\\Many long names\\a clip with a long name number " + std::to_string(i) + ".mp4";
      files[f] = tsup::pattern(300u + static_cast<unsigned>(i), 100 + i);
      ASSERT_TRUE(ft::write_file(f, files[f]));
    }
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  base = ft::disk(0).image;
  // A cut in a write that leaves FSInfo's count unknown and clusters in no
  // file (fsck.fat would reclaim them).
  const Bytes clean = base;
  bool lost = false;
  for (std::int64_t budget = 1; budget < 24 && !lost; ++budget) {
    ft::reset_disks();
    ft::disk(0).image = clean;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      pf_file_t* f = ft::fopen("a:\\CUT.BIN", "w");
      ASSERT_NE(f, nullptr);
      const Bytes head = tsup::pattern(3000, 90);
      ft::disk(0).write_budget = budget;
      ft::fwrite(head.data(), 1, static_cast<UW>(head.size()), f);
      ft::fsync(f);
    });
    base = ft::disk(0).image;
    const std::size_t fsinfo = static_cast<std::size_t>(base[48] | base[49] << 8) * 512;
    if ((base[fsinfo + 488] & base[fsinfo + 489] & base[fsinfo + 490] & base[fsinfo + 491]) != 0xff) continue;
    tsup::write_file(img, base);
    std::string before;
    ft::fsck(img, &before);
    lost = before.find("Reclaimed") != std::string::npos;
  }
  ASSERT_TRUE(lost) << "no cut left clusters in no file with FSInfo's count unknown";
  ft::reset_disks();
  ft::disk(0).image = base;
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    const std::string held = deep + "\\file in level 11.bin";
    pf_file_t* r = ft::fopen(held, "r");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(ft::write_file("a:\\FRESH.BIN", tsup::pattern(9000, 91)));
    Bytes got(files[held].size());
    EXPECT_EQ(ft::fread(got.data(), 1, static_cast<UW>(got.size()), r), static_cast<long>(got.size()));
    EXPECT_EQ(got, files[held]);
    ft::fclose(r);
    EXPECT_EQ(ft::unmount('a', 0), 0);
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    for (const auto& [path, want] : files) {
      Bytes back;
      EXPECT_TRUE(ft::read_file(path, back) && back == want) << path;
    }
    Bytes back;
    EXPECT_TRUE(ft::read_file("a:\\BIG.BIN", back) && back == tsup::pattern(static_cast<std::size_t>(g.clusters - 3000) * 512, 80));
    ft::unmount('a', 0);
  });
  tsup::write_file(img, ft::disk(0).image);
  std::string report;
  EXPECT_EQ(ft::fsck(img, &report), 0) << report;
  EXPECT_EQ(ft::mtools("mlabel", img, "-s ::").find("CAMLABEL") != std::string::npos, true);
}

}  // namespace

namespace {

// A damaged card: a full directory whose chain comes back to itself, on a
// FAT32 volume whose FSInfo count is unknown. The first change walks the
// tree for clusters in no file; it reads that directory's cluster once (or
// a few times), not once per cluster of the volume: on a large card that
// walk would hold the first change for minutes.
TEST(FatPowerCutLostFat32, TheWalkReadsALoopingDirectoryOnce) {
  if (!ft::need_tool("mkfs.fat")) return;
  Bytes base = ft::mkfs_image("-F 32 -s 1", 36 * 1024);
  ASSERT_FALSE(base.empty());
  ft::reset_disks();
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::boot_a(base));
    ASSERT_EQ(ft::mkdir("a:\\FULL"), 0);
    for (int i = 0; i < 14; ++i)  // with "." and ".." one whole cluster, no end entry
      ASSERT_TRUE(ft::write_file("a:\\FULL\\F" + std::to_string(i) + ".BIN", tsup::pattern(100, 120 + i)));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  base = ft::disk(0).image;
  const ft::FatGeometry g = ft::fat_geometry(base);
  const std::size_t e = g.entry(base, "FULL       ");
  ASSERT_NE(e, 0u);
  const std::uint32_t dir = g.first_cluster(base, e);
  ASSERT_GE(g.fat_get(base, dir), g.end_mark()) << "the directory is one cluster";
  for (int copy = 0; copy < g.fats; ++copy) g.fat_set(base, dir, dir, copy);
  const std::size_t fsinfo = static_cast<std::size_t>(base[48] | base[49] << 8) * 512;
  for (int i = 0; i < 4; ++i) base[fsinfo + 488 + i] = 0xff;
  ft::reset_disks();
  ft::disk(0).image = base;
  std::uint64_t reads = 0;
  ft::run([&] {
    ASSERT_NO_FATAL_FAILURE(ft::mount_a());
    const std::uint64_t before = ft::disk(0).read_calls;
    ft::write_file("a:\\NEW.BIN", tsup::pattern(100, 140));
    reads = ft::disk(0).read_calls - before;
    ft::unmount('a', 0);
  });
  EXPECT_LT(reads, 2000u) << "reads for the first change on a volume of " << g.clusters << " clusters";
}

}  // namespace

namespace {

UW free_clusters_a() {
  pf_devinf_t dev{};
  EXPECT_EQ(ft::getdev('a', &dev), 0);
  return dev.free_clusters;
}

// A move between directories cut off between its two directory writes
// leaves the file under both names, one chain for the two. The same rename
// again (or a move onto the new name) finishes it: the old name goes, the
// file keeps every byte and cluster, and the volume checks clean. A name
// that holds another file of the same size is still refused.
TEST(FatPowerCutRename, TheSameRenameAgainFinishesARenameCutBetweenItsWrites) {
  if (!ft::need_tool("mkfs.fat") || !ft::need_tool("fsck.fat") || !ft::need_tool("mcopy")) return;
  struct Vol {
    const char* mkfs;
    std::uint32_t kb;
  };
  const std::string dir = ft::temp_dir();
  const Bytes clip = tsup::pattern(20000, 31);
  for (const Vol& v : {Vol{"-F 16 -s 4", 16 * 1024}, Vol{"-F 32 -s 1", 34 * 1024}, Vol{"-F 12 -s 2", 3 * 1024}}) {
    SCOPED_TRACE(v.mkfs);
    Bytes base;
    UW free_with_clip = 0;
    ft::reset_disks();
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::boot_a(ft::mkfs_image(v.mkfs, v.kb)));
      ASSERT_EQ(ft::mkdir("a:\\DCIM"), 0);
      ASSERT_EQ(ft::mkdir("a:\\DCIM\\100MEDIA"), 0);
      ASSERT_EQ(ft::mkdir("a:\\DCIM\\101MEDIA"), 0);
      ASSERT_TRUE(ft::write_file("a:\\DCIM\\101MEDIA\\MOVI0001.MP4", clip));
      ASSERT_TRUE(ft::write_file("a:\\DCIM\\100MEDIA\\OTHER.MP4", tsup::pattern(clip.size(), 32)));
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    base = ft::disk(0).image;
    ft::run([&] {
      ASSERT_NO_FATAL_FAILURE(ft::mount_a());
      free_with_clip = free_clusters_a();
      ASSERT_EQ(ft::unmount('a', 0), 0);
    });
    const std::string from = "a:\\DCIM\\101MEDIA\\MOVI0001.MP4", to = "a:\\DCIM\\100MEDIA\\MOVI0003.MP4";
    int both = 0;
    for (std::int64_t budget = 0; budget < 64; ++budget) {
      SCOPED_TRACE("cut after " + std::to_string(budget) + " sectors");
      ft::reset_disks();
      ft::disk(0).image = base;
      ft::disk(0).write_budget = budget;
      int moved = -1;
      ft::run([&] {
        ft::start_kit();
        ft::open_disk(0);
        ASSERT_EQ(ft::attach({0}), 0);
        ASSERT_EQ(ft::mount('a'), 0);
        moved = ft::rename(from, to);
      });
      if (moved == 0) break;  // the budget held the whole rename
      const Bytes cut = ft::disk(0).image;
      bool twins = false;
      ft::reset_disks();
      ft::disk(0).image = cut;
      ft::run([&] {
        ASSERT_NO_FATAL_FAILURE(ft::mount_a());
        pf_stat_t st{};
        twins = ft::stat(from, &st) == 0 && ft::stat(to, &st) == 0;
      });
      if (!twins) continue;
      ++both;
      for (bool by_move : {false, true}) {
        SCOPED_TRACE(by_move ? "move" : "rename");
        ft::reset_disks();
        ft::disk(0).image = cut;
        ft::run([&] {
          ASSERT_NO_FATAL_FAILURE(ft::mount_a());
          // Another file of the same size is no second name of this one.
          EXPECT_EQ(ft::rename(from, "a:\\DCIM\\100MEDIA\\OTHER.MP4"), -1);
          EXPECT_EQ(ft::errnum(), PF_ERR_EEXIST);
          EXPECT_EQ(by_move ? ft::move(from, to) : ft::rename(from, to), 0) << ft::errnum();
          pf_stat_t st{};
          EXPECT_EQ(ft::stat(from, &st), -1);
          Bytes got;
          ASSERT_TRUE(ft::read_file(to, got));
          EXPECT_TRUE(got == clip);
          EXPECT_EQ(free_clusters_a(), free_with_clip);
          ASSERT_EQ(ft::unmount('a', 0), 0);
        });
        const std::string img = dir + "/twice.img";
        tsup::write_file(img, ft::disk(0).image);
        std::string out;
        EXPECT_EQ(ft::fsck(img, &out), 0) << out;
        int st = 0;
        out = ft::mtools("mcopy", img, "-n ::/DCIM/100MEDIA/MOVI0003.MP4 '" + dir + "/out.bin'", 0, &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(tsup::read_file(dir + "/out.bin") == clip);
        ft::sh("rm -f '" + dir + "/out.bin'");
      }
    }
    EXPECT_GT(both, 0) << "no cut left the file under both names";
  }
}

}  // namespace
