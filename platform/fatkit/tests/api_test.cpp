// The request interface: the server, open files, paths and directories,
// find masks, attribute walks, drive records, media changes, write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "fat_harness.h"
#include "fatkit/clstlink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The image is built once and returned by value, so a test that changes its disk does not spoil
// the next one. Clusters are 4 sectors, 2048 bytes, which the transfer tests rely on.
Bytes fat16() {
  static Bytes img = ft::mkfs_image("-F 16 -s 4", 16384);
  return img;
}
// One-sector clusters make the cluster arithmetic of the free-count test plain: each 512 bytes, or
// part of them, costs one cluster.
Bytes fat32() {
  static Bytes img = ft::mkfs_image("-F 32 -s 1", 34816);
  return img;
}

// Sends a code with nothing but a drive letter and hands back the server's own result, for codes
// that no service takes and for requests that need no other field.
VP_INT raw_request(INT code, UB drive = 0) {
  pf_req_t r{};
  r.code = code;
  r.drive = drive;
  return ft::request(r);
}

// ------------------------------------------------------------------ server

std::vector<std::pair<ID, std::string>> g_names;

// Checks the server task itself: its name and priority, its answer to unknown codes, and that
// error numbers are kept per task.
TEST(FatServer, TaskIsNamedRunsAtFiftyAndAnswersEveryCodeRange) {
  ft::reset_disks();
  g_names.clear();
  ft::run([&] {
    // The hook goes in before the boot so that it sees the server task being made. It is a plain
    // function without captures, which is why the names are collected in a global.
    pf_set_task_name_hook([](ID id, const char* n) { g_names.emplace_back(id, n); });
    ft::boot_a(fat16());
    pf_set_task_name_hook(nullptr);
    const pf_server_t* s = pf_get_server();
    ASSERT_GT(s->tskid, 0);
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(s->tskid, &rt), E_OK);
    EXPECT_EQ(rt.tskpri, PF_SERVER_PRI);
    // Codes nobody serves come back with -1, whatever their range.
    for (INT code : {0, 5, 99, 110, 199, 200, 250, 399, 400, 1000}) {
      EXPECT_EQ(raw_request(code, 'a'), -1) << code;
      EXPECT_EQ(ft::errnum(), PF_ERR_ENOSYS) << code;
    }
    // Each task has its own last error number.
    EXPECT_EQ(ft::fopen("a:\\missing.txt", "r"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOENT);
    // Starts at -1, so a task that never ran cannot pass the comparison below.
    INT other = -1;
    ID t = 0;
    {
      T_CTSK c{TA_ACT, 0, [](VP_INT p) {
                 ft::mkdir("a:\\D");
                 // The directory exists by now, so this second call fails with EEXIST. The error
                 // belongs to the new task, and its number is passed out through exinf because the
                 // task entry cannot capture.
                 ft::mkdir("a:\\D");
                 *reinterpret_cast<INT*>(p) = ft::errnum();
                 ext_tsk();
               },
               30, 4096, nullptr};
      c.exinf = reinterpret_cast<VP_INT>(&other);
      t = acre_tsk(&c);
      ASSERT_GT(t, 0);
    }
    // Gives the new task time to finish before its result is read.
    dly_tsk(10);
    EXPECT_EQ(other, PF_ERR_EEXIST);
    // The other task's failure came later, yet this task still reads its own ENOENT, through the
    // wrapper and through the bare request alike.
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOENT);
    EXPECT_EQ(raw_request(PF_REQ_ERRNUM), PF_ERR_ENOENT);
  });
  // One entry means that a single task was named while the hook was set, so one server answers all
  // the code ranges.
  ASSERT_EQ(g_names.size(), 1u);
  EXPECT_EQ(g_names[0].second, "prfile2");
}

// Six tasks write files of their own in small pieces, so their requests mix. A buffer or position
// shared between requests by mistake would show up as foreign bytes in one of the files.
TEST(FatServer, ManyTasksAreServedOneRequestAtATime) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    // Static so that the task entries can reach it without a capture; it is set to 0 separately
    // because a static keeps its value from an earlier run.
    static int done;
    done = 0;
    for (int i = 0; i < 6; ++i) {
      T_CTSK c{TA_ACT, i, [](VP_INT n) {
                 {
                   // Locals go before ext_tsk: the task never returns.
                   std::string name = "a:\\task" + std::to_string(n) + ".bin";
                   // Length and content both depend on the task number, so swapped or mixed data
                   // cannot compare equal.
                   Bytes data = tsup::pattern(5000 + static_cast<std::size_t>(n) * 100, static_cast<std::uint32_t>(n));
                   pf_file_t* f = ft::fopen(name, "w");
                   // Task 0 needs eight writes for its 5000 bytes: seven of 700 and a last one of
                   // 100. A failed open skips the loop, and the check at the end reports the file.
                   for (std::size_t off = 0; f && off < data.size(); off += 700)
                     ft::fwrite(data.data() + off, 1, static_cast<UW>(std::min<std::size_t>(700, data.size() - off)), f);
                   ft::fclose(f);
                 }
                 ++done;
                 ext_tsk();
               },
               static_cast<PRI>(40 + i), 4096, nullptr};
      ASSERT_GT(acre_tsk(&c), 0);
    }
    while (done < 6) dly_tsk(1);
    // Read back once all six tasks have finished, so the files are compared in their final state.
    for (int i = 0; i < 6; ++i) {
      Bytes got;
      ASSERT_TRUE(ft::read_file("a:\\task" + std::to_string(i) + ".bin", got));
      EXPECT_TRUE(got == tsup::pattern(5000 + static_cast<std::size_t>(i) * 100, static_cast<std::uint32_t>(i)));
    }
  });
}

// ------------------------------------------------------------------ files

TEST(FatFiles, TwentyOpenFilesAtMostAndTheTwentyFirstFails) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    std::vector<pf_file_t*> open;
    // Takes every handle there is, each on a file of its own, so that the next open fails for want
    // of a handle and not because of sharing.
    for (int i = 0; i < PF_MAX_FILES; ++i) {
      pf_file_t* f = ft::fopen("a:\\f" + std::to_string(i), "w");
      ASSERT_NE(f, nullptr) << i;
      open.push_back(f);
    }
    EXPECT_EQ(ft::fopen("a:\\f20", "w"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_EMFILE);
    pf_stat_t st;
    EXPECT_EQ(ft::stat("a:\\f20", &st), -1) << "a refused open must not create the file";
    // Closing any one handle must be enough for the refused open to work; the seventh index is
    // taken so that the freed slot lies in the middle.
    ASSERT_EQ(ft::fclose(open[7]), 0);
    pf_file_t* f = ft::fopen("a:\\f20", "w");
    EXPECT_NE(f, nullptr);
    ft::fclose(f);
    for (int i = 0; i < PF_MAX_FILES; ++i) {
      // Handle 7 was closed above, and closing it again would fail.
      if (i != 7) {
        EXPECT_EQ(ft::fclose(open[static_cast<std::size_t>(i)]), 0);
      }
    }
  });
}

// Goes through the rules of opening in turn: error numbers for bad paths and modes, sharing, the
// end of the file, dead handles and read-only files.
TEST(FatFiles, OpenModesSharingAndHandleChecks) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    ASSERT_TRUE(ft::write_file("a:\\data.bin", tsup::pattern(3000, 1)));
    ASSERT_EQ(ft::mkdir("a:\\dir"), 0);
    struct Bad {
      const char* path;
      const char* mode;
      INT err;
    };
    // Each row has one fault and the error number it must give. A missing directory on the way is
    // ENOENT but a file used as a directory is ENOTDIR, and an illegal character is EINVAL while a
    // wildcard finds nothing and gives ENOENT.
    for (const Bad& b : {Bad{"a:\\missing", "r", PF_ERR_ENOENT}, Bad{"a:\\missing", "r+", PF_ERR_ENOENT},
                         Bad{"a:\\dir", "r", PF_ERR_EISDIR}, Bad{"a:\\dir", "w", PF_ERR_EISDIR},
                         Bad{"a:\\", "r", PF_ERR_EISDIR}, Bad{"a:\\data.bin", "x", PF_ERR_EINVAL},
                         Bad{"a:\\data.bin", "rw+q", PF_ERR_EINVAL}, Bad{"a:\\nodir\\f", "w", PF_ERR_ENOENT},
                         Bad{"a:\\data.bin\\f", "w", PF_ERR_ENOTDIR}, Bad{"a:\\bad|name", "w", PF_ERR_EINVAL},
                         Bad{"a:\\star*", "w", PF_ERR_ENOENT}, Bad{"q:\\x", "r", PF_ERR_ENOMEDIUM}}) {
      EXPECT_EQ(ft::fopen(b.path, b.mode), nullptr) << b.path << " " << b.mode;
      EXPECT_EQ(ft::errnum(), b.err) << b.path << " " << b.mode;
    }
    // One writer or any number of readers.
    pf_file_t* r1 = ft::fopen("a:\\data.bin", "r");
    // Another case and a binary mode still reach the same file, so the two handles count as two
    // readers of it.
    pf_file_t* r2 = ft::fopen("a:\\DATA.BIN", "rb");
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(ft::fopen("a:\\data.bin", "a"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    EXPECT_EQ(ft::remove("a:\\data.bin"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    char b[4];
    // The handle is valid but was opened for reading, hence EACCES and not EBADF.
    EXPECT_EQ(ft::fwrite("xyz", 1, 3, r1), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EACCES);
    ft::fclose(r1);
    ft::fclose(r2);
    // Opened through the 16-bit interface and refused below through the 8-bit one: both share one
    // view of which files are open.
    pf_file_t* w = ft::fopen(u"a:\\data.bin", u"r+");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ft::fopen("a:\\data.bin", "r"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    // Reads past the end give nothing and set the end flag; items count
    // whole items only.
    ASSERT_EQ(ft::fseek(w, 2998), 0);
    EXPECT_EQ(ft::feof(w), 0);
    // Two of the file's 3000 bytes are left after the seek to 2998. They do not make one item of
    // four, so the count is 0, yet the read ran into the end and sets the flag.
    EXPECT_EQ(ft::fread(b, 4, 1, w), 0);
    EXPECT_EQ(ft::feof(w), 1);
    // Seeking past the end is allowed for this file; a read from there returns 0 items and no
    // error.
    ASSERT_EQ(ft::fseek(w, 5000), 0);
    EXPECT_EQ(ft::fread(b, 1, 4, w), 0);
    ASSERT_EQ(ft::fclose(w), 0);
    // A closed handle and a pointer that never was one.
    EXPECT_EQ(ft::fclose(w), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBADF);
    // Carries the right magic number and is refused all the same: a handle has to be one the kit
    // gave out.
    pf_file_t fake{PF_FILE_MAGIC, 1, 0, 0, 0};
    EXPECT_EQ(ft::fread(b, 1, 1, &fake), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBADF);
    // Read-only files are opened for reading only.
    ASSERT_EQ(ft::setattr("a:\\data.bin", PF_ATTR_RDONLY), 0);
    EXPECT_EQ(ft::fopen("a:\\data.bin", "w"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_EACCES);
    EXPECT_EQ(ft::remove("a:\\data.bin"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EACCES);
    pf_file_t* r = ft::fopen("a:\\data.bin", "r");
    EXPECT_NE(r, nullptr);
    ft::fclose(r);
  });
}

// Whole sectors bypass the cache; the partial sectors a file holds there
// must stay coherent with them. Cluster of 4 sectors: [0, 2048) is one run.
TEST(FatFiles, DirectSectorTransfersMeetDirtyAndCleanCachedSectors) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    // Model of what the file must hold. Each put changes it along with the file, so any later read
    // can be compared with a slice of it.
    Bytes want = tsup::pattern(8192, 1);
    ASSERT_TRUE(ft::write_file("a:\\mix.bin", want));
    pf_file_t* f = ft::fopen("a:\\mix.bin", "r+");
    ASSERT_NE(f, nullptr);
    // An ASSERT in a lambda returns from the lambda alone, so the calls are wrapped in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto put = [&](UW pos, const Bytes& b) {
      ASSERT_EQ(ft::fseek(f, pos), 0);
      ASSERT_EQ(ft::fwrite(b.data(), 1, static_cast<UW>(b.size()), f), static_cast<long>(b.size()));
      std::copy(b.begin(), b.end(), want.begin() + pos);
    };
    // Uses EXPECT because ASSERT needs a function returning void, and this one returns the bytes.
    auto get = [&](UW pos, UW n) {
      Bytes b(n);
      EXPECT_EQ(ft::fseek(f, pos), 0);
      EXPECT_EQ(ft::fread(b.data(), 1, n, f), static_cast<long>(n));
      return b;
    };

    // A direct read over a dirty sector sees the cached bytes, and writes
    // nothing to the medium to do so.
    ASSERT_NO_FATAL_FAILURE(put(600, tsup::pattern(100, 2)));
    // Taken after the partial write and before the read, so any write to the medium caused by the
    // read alone would show.
    std::uint64_t writes = ft::disk(0).write_calls;
    EXPECT_TRUE(get(0, 2048) == Bytes(want.begin(), want.begin() + 2048));
    EXPECT_EQ(ft::disk(0).write_calls, writes);

    // A direct write over a dirty sector wins: the stale page is not
    // written back over it at close.
    ASSERT_NO_FATAL_FAILURE(put(2048 + 700, tsup::pattern(50, 3)));
    ASSERT_NO_FATAL_FAILURE(put(2048, tsup::pattern(2048, 4)));
    // A clean cached sector (read in part) is replaced by a direct write.
    EXPECT_TRUE(get(4096 + 10, 20) == Bytes(want.begin() + 4096 + 10, want.begin() + 4096 + 30));
    // Covers the two sectors from 4096 to 5119, the first of which the read above brought into the
    // cache. The same 20 bytes read again must be the new ones.
    ASSERT_NO_FATAL_FAILURE(put(4096, tsup::pattern(1024, 5)));
    EXPECT_TRUE(get(4096 + 10, 20) == Bytes(want.begin() + 4096 + 10, want.begin() + 4096 + 30));
    // Partial and whole sectors in one call, over a dirty tail.
    ASSERT_NO_FATAL_FAILURE(put(6000, tsup::pattern(30, 6)));
    // Bytes 5000 to 7499: a partial sector up to 5119, whole sectors from 5120 to 7167, then a
    // partial one. The 30 bytes dirtied just before, at 6000, fall among the whole sectors.
    ASSERT_NO_FATAL_FAILURE(put(5000, tsup::pattern(2500, 7)));
    EXPECT_TRUE(get(0, 8192) == want);
    ASSERT_EQ(ft::fclose(f), 0);

    // What reached the medium, read with a cold cache.
    ASSERT_EQ(ft::unmount('a', 0), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    Bytes got;
    ASSERT_TRUE(ft::read_file("a:\\mix.bin", got));
    EXPECT_TRUE(got == want);
  });
}

// Measures the FAT reads that backward seeks cost without and with a cluster link table, then
// checks that the table is no longer used after the close.
TEST(FatFiles, ClusterLinkShortensSeeksAndIsLetGoAtClose) {
  ft::reset_disks();
  ft::run([&] {
    ft::disk(0).image = fat16();
    ft::start_kit();
    ft::open_disk(0, 1, 4, 1, 2);  // one FAT page: every FAT step costs
    ASSERT_EQ(ft::attach({0}), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    // Two files written in turns: their chains interleave.
    const UW cs = 2048;
    Bytes a = tsup::pattern(cs * 300, 1), b = tsup::pattern(cs * 300, 2);
    pf_file_t* fa = ft::fopen("a:\\a.bin", "w");
    pf_file_t* fb = ft::fopen("a:\\b.bin", "w");
    // One cluster to each file in turn leaves no long runs in either chain, so a seek cannot step
    // over many clusters at once.
    for (UW i = 0; i < 300; ++i) {
      ASSERT_EQ(ft::fwrite(a.data() + i * cs, 1, cs, fa), static_cast<long>(cs)) << i << " errnum " << ft::errnum();
      ASSERT_EQ(ft::fwrite(b.data() + i * cs, 1, cs, fb), static_cast<long>(cs));
    }
    ft::fclose(fa);
    ft::fclose(fb);
    // Reads beyond the one data sector each seek needs: FAT sectors.
    auto seeks = [&](pf_file_t* f) {
      // The loop below runs 43 times, for k = 299, 292 and so on down to 5. Adding 43 up front
      // takes one data sector per seek off the result and leaves the FAT reads.
      std::uint64_t before = ft::disk(0).read_calls + 43;
      // Runs backwards because a FAT chain links forward only: a position kept from the last read
      // is already past the one wanted.
      for (int k = 299; k > 0; k -= 7) {
        std::uint8_t buf[16];
        // Offset 5 with 16 bytes stays inside the first sector of the cluster, so one data sector
        // per seek is enough.
        UW pos = static_cast<UW>(k) * cs + 5;
        EXPECT_EQ(ft::fseek(f, pos), 0);
        EXPECT_EQ(ft::fread(buf, 1, 16, f), 16);
        EXPECT_EQ(std::memcmp(buf, a.data() + pos, 16), 0) << k;
      }
      return ft::disk(0).read_calls - before;
    };
    pf_file_t* f = ft::fopen("a:\\a.bin", "r");
    std::uint64_t plain = seeks(f);
    std::vector<UW> table(80, 0);
    pf_clstlink_t link{reinterpret_cast<std::uintptr_t>(table.data()), static_cast<std::uint32_t>(table.size()), 3};
    ASSERT_EQ(pf_fsetclstlink(f, 1, &link), 0);
    Bytes all;
    std::vector<std::uint8_t> chunk(cs * 10);
    ASSERT_EQ(ft::fseek(f, 0), 0);
    // Reads the file through once so that the kit meets its clusters in order and can note them in
    // the table. The seeks are measured after that.
    while (ft::fread(chunk.data(), 1, static_cast<UW>(chunk.size()), f) > 0) {}
    EXPECT_NE(table[1], 0u) << "the walk noted clusters";
    std::uint64_t linked = seeks(f);
    // Asks for more than a factor of ten: with 500 FAT reads without the link, at most 49 may
    // remain with it.
    EXPECT_LT(linked * 10, plain) << plain << " FAT reads without the link, " << linked << " with it";
    ASSERT_EQ(pf_fsetclstlink(f, 1, nullptr), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    ASSERT_EQ(ft::fclose(f), 0);
    // Closed: the table is the owner's again.
    std::fill(table.begin(), table.end(), 0xabababab);
    f = ft::fopen("a:\\a.bin", "r");
    seeks(f);
    // The table's address is passed as if it were a file, and must be refused as a bad handle.
    EXPECT_EQ(pf_fsetclstlink(table.data(), 0, nullptr), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBADF);
    ft::fclose(f);
    EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](UW v) { return v == 0xabababab; }));
  });
}

// Follows one fixed time from the callback through the directory entry to stat, then an impossible
// one.
TEST(FatFiles, StatTimesComeFromTheDateCallback) {
  ft::reset_disks();
  ft::run([&] {
    // Static because the callback is a plain function and cannot capture.
    static int calls;
    calls = 0;
    pf_set_datetime_cb([](pf_sys_date_t* d, pf_sys_time_t* t) {
      ++calls;
      *d = {2010, 4, 7};
      *t = {19, 47, 33, 1};
    });
    ft::boot_a(fat16());
    ASSERT_TRUE(ft::write_file("a:\\stamped.txt", tsup::pattern(10, 1)));
    pf_stat_t st{};
    ASSERT_EQ(ft::stat("a:\\stamped.txt", &st), 0);
    // The year counts from 1980, so 2010 is stored as 30, above four bits of month and five of
    // day.
    EXPECT_EQ(st.mdate, (30u << 9) | (4u << 5) | 7u);
    // Seconds are stored in steps of two: 33 becomes 16, and the second left over appears in
    // ctime_cs as 100 hundredths.
    EXPECT_EQ(st.mtime, (19u << 11) | (47u << 5) | 16u);
    EXPECT_EQ(st.cdate, st.mdate);
    EXPECT_EQ(st.ctime_cs, 100u);  // the odd second
    EXPECT_EQ(st.attr, PF_ATTR_ARCH);
    EXPECT_EQ(st.size, 10u);
    EXPECT_GT(calls, 0);
    // A date the FAT cannot hold falls back to its epoch.
    pf_set_datetime_cb([](pf_sys_date_t* d, pf_sys_time_t* t) {
      *d = {1970, 13, 40};
      *t = {25, 0, 0, 0};
    });
    ASSERT_TRUE(ft::write_file("a:\\epoch.txt", {}));
    ASSERT_EQ(ft::stat("a:\\epoch.txt", &st), 0);
    // Year 0, month 1, day 1 is 1 January 1980. The bad hour alone would also have been enough to
    // drop the callback's answer.
    EXPECT_EQ(st.mdate, (1u << 5) | 1u);
    EXPECT_EQ(st.mtime, 0u);
    pf_set_datetime_cb(nullptr);
    // Directories and the root.
    ASSERT_EQ(ft::stat("a:\\", &st), 0);
    // The root is reported as a directory with no other attribute.
    EXPECT_EQ(st.attr, PF_ATTR_DIR);
    ASSERT_EQ(ft::mkdir("a:\\d"), 0);
    ASSERT_EQ(ft::stat("a:\\d", &st), 0);
    EXPECT_EQ(st.attr & PF_ATTR_DIR, PF_ATTR_DIR);
    EXPECT_EQ(st.size, 0u);
  });
}

// ------------------------------------------------------------------ find

TEST(FatFind, AttributeMasksAndPatterns) {
  // Builds one entry for each attribute combination that matters and lists the root under several
  // masks. In these lists an entry appears when all its attribute bits lie in the mask.
  ft::reset_disks();
  ft::run([&] {
    // The label gives the root a volume-label entry, which turns up in the list for mask 0x7f and
    // in none of the narrower ones.
    ft::boot_a(ft::mkfs_image("-F 16 -s 4 -n CAMVOL", 16384));
    ASSERT_TRUE(ft::write_file("a:\\plain.jpg", {1}));
    ASSERT_TRUE(ft::write_file("a:\\PROT.JPG", {2}));
    ASSERT_TRUE(ft::write_file("a:\\hidden.jpg", {3}));
    ASSERT_TRUE(ft::write_file("a:\\noext", {4}));
    ASSERT_TRUE(ft::write_file("a:\\video.mp4", {5}));
    // setattr replaces the attributes as a whole, so this file loses its archive bit. That is why
    // mask 0x41 finds it and leaves out plain.jpg, which still has the bit.
    ASSERT_EQ(ft::setattr("a:\\PROT.JPG", PF_ATTR_RDONLY), 0);
    ASSERT_EQ(ft::setattr("a:\\hidden.jpg", PF_ATTR_HIDDEN | PF_ATTR_ARCH), 0);
    ASSERT_EQ(ft::mkdir("a:\\100MEDIA"), 0);
    ASSERT_EQ(ft::mkdir("a:\\cache"), 0);
    ASSERT_EQ(ft::setattr_dir("a:\\cache", PF_ATTR_HIDDEN), 0);
    // setattr_dir is for directories and refuses a file with ENOTDIR.
    EXPECT_EQ(ft::setattr_dir("a:\\plain.jpg", PF_ATTR_HIDDEN), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOTDIR);
    ASSERT_EQ(ft::mkdir("a:\\100MEDIA\\inner"), 0);
    // Runs a search to its end and collects the names. An entry stored without a long name is
    // listed by its short one, and the set makes the order of directory entries irrelevant.
    auto list = [](const std::string& pattern, UW mask) {
      std::set<std::string> out;
      pf_dta_t dta{};
      for (int r = ft::findfirst(pattern, mask, &dta); r == 0; r = ft::findnext(&dta))
        out.insert(dta.long_name[0] ? dta.long_name : dta.short_name);
      return out;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(list("a:\\*", 0x12), (S{"100MEDIA", "cache"}));
    // The directory cache is hidden (0x12 in all), so it needs the hidden bit in the mask: 0x12
    // lists it and 0x10 does not.
    EXPECT_EQ(list("a:\\*", 0x10), (S{"100MEDIA"}));
    EXPECT_EQ(list("a:\\*", 0x61), (S{"plain.jpg", "PROT.JPG", "noext", "video.mp4"}));
    // Without bit 0x01 the read-only PROT.JPG drops out of the list above.
    EXPECT_EQ(list("a:\\*", 0x60), (S{"plain.jpg", "noext", "video.mp4"}));
    EXPECT_EQ(list("a:\\*", 0x41), (S{"PROT.JPG"}));
    EXPECT_EQ(list("a:\\*", 0x63), (S{"plain.jpg", "PROT.JPG", "hidden.jpg", "noext", "video.mp4"}));
    // The pattern *.* finds noext and the directories too, so the dot in it does not ask for an
    // extension.
    EXPECT_EQ(list("a:\\*.*", 0x7f),
              (S{"CAMVOL", "plain.jpg", "PROT.JPG", "hidden.jpg", "noext", "video.mp4", "100MEDIA", "cache"}));
    EXPECT_EQ(list("a:\\*.JPG", 0x7f), (S{"plain.jpg", "PROT.JPG", "hidden.jpg"}));
    EXPECT_EQ(list("a:\\?ideo.mp?", 0x7f), (S{"video.mp4"}));
    EXPECT_EQ(list("a:\\100MEDIA\\*", 0x7f), (S{".", "..", "inner"}));  // a subdirectory's dot entries too
    EXPECT_EQ(list("a:\\100MEDIA\\*", 0x61), S{});  // not files
    EXPECT_EQ(list("a:\\100MEDIA\\inner\\*", 0x12), (S{".", ".."}));  // an empty directory is found
    // A pattern without wildcards is an ordinary name, compared without regard to case, and the
    // entry keeps its own spelling.
    EXPECT_EQ(list("a:\\100media", 0x7f), (S{"100MEDIA"}));
    pf_dta_t dta{};
    EXPECT_EQ(ft::findfirst("a:\\*.none", 0x7f, &dta), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOENT);
    // A search that found nothing leaves no search to go on with.
    EXPECT_EQ(ft::findnext(&dta), -1);
    // An entry without a long name has an empty long name; the short name
    // carries it.
    ASSERT_EQ(ft::findfirst("a:\\PROT.JPG", 0x7f, &dta), 0);
    EXPECT_STREQ(dta.short_name, "PROT.JPG");
    EXPECT_STREQ(dta.long_name, "");
    EXPECT_EQ(dta.long_name_w[0], 0);
    EXPECT_EQ(dta.attr, PF_ATTR_RDONLY);
    ASSERT_EQ(ft::findfirst("a:\\plain.jpg", 0x7f, &dta), 0);
    // Lower case does not fit the short form, so this entry has both names: the short one in
    // capitals and the long one as written.
    EXPECT_STREQ(dta.short_name, "PLAIN.JPG");
    EXPECT_STREQ(dta.long_name, "plain.jpg");
    EXPECT_EQ(dta.size, 1u);
  });
}

// Changes attributes through a found entry, then by pattern over a directory, and last deletes by
// pattern. The counts depend on the order, since each step works on what the one before left.
TEST(FatFind, ChmodOfTheFoundEntryAndTheAttributeWalks) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    ASSERT_EQ(ft::mkdir("a:\\DCIM"), 0);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(ft::write_file("a:\\DCIM\\IMG_000" + std::to_string(i) + ".JPG", {1, 2}));
    ASSERT_TRUE(ft::write_file("a:\\DCIM\\MOV_0001.MP4", {1}));
    // A directory whose name matches *.JPG, there to show that the walks pass directories by.
    ASSERT_EQ(ft::mkdir("a:\\DCIM\\SUB.JPG"), 0);
    pf_dta_t dta{};
    ASSERT_EQ(ft::findfirst("a:\\DCIM\\IMG_0001.JPG", 0x61, &dta), 0);
    // Replacing drops the archive bit that the new file had, so read-only is all that remains,
    // both on the medium and in the caller's dta.
    EXPECT_EQ(ft::chmod(&dta, PF_CHMOD_REPLACE, PF_ATTR_RDONLY), 0);
    EXPECT_EQ(dta.attr, PF_ATTR_RDONLY);
    EXPECT_EQ(ft::chmod(&dta, PF_CHMOD_SET, PF_ATTR_HIDDEN | PF_ATTR_DIR), 0);
    EXPECT_EQ(dta.attr, PF_ATTR_RDONLY | PF_ATTR_HIDDEN) << "the directory bit cannot be set";
    EXPECT_EQ(ft::chmod(&dta, PF_CHMOD_CLEAR, PF_ATTR_HIDDEN), 0);
    EXPECT_EQ(ft::chmod(&dta, PF_CHMOD_QUERY, 0), 0);
    EXPECT_EQ(dta.attr, PF_ATTR_RDONLY);
    // An operation the kit does not know is refused, not taken as a query.
    EXPECT_EQ(ft::chmod(&dta, 9, 0), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    pf_stat_t st;
    ASSERT_EQ(ft::stat("a:\\DCIM\\IMG_0001.JPG", &st), 0);
    EXPECT_EQ(st.attr, PF_ATTR_RDONLY);
    // Protect and unprotect by pattern.
    UW n = 99;
    // The pattern matches six files, and the count tells how many were changed, not how many
    // matched.
    ASSERT_EQ(ft::chmoddir("a:\\DCIM", "IMG_000?.JPG", 0x21020 | 0x7f, PF_CHMODDIR_SET | PF_ATTR_RDONLY, &n), 0);
    EXPECT_EQ(n, 5u) << "IMG_0001 was protected already";
    ASSERT_EQ(ft::chmoddir("a:\\DCIM", "IMG_0002.JPG", 0x7f, PF_CHMODDIR_CLEAR | PF_ATTR_RDONLY, &n), 0);
    EXPECT_EQ(n, 1u);
    // An operation word of 0 asks for neither setting nor clearing and is refused.
    EXPECT_EQ(ft::chmoddir("a:\\DCIM", "*", 0x7f, 0, &n), -1);
    // Clean without the read-only files, then everything (never directories).
    ASSERT_EQ(ft::cleandir("a:\\DCIM", "*.JPG", 0x21020, &n), 0);
    EXPECT_EQ(n, 1u);  // IMG_0002 only
    ASSERT_EQ(ft::cleandir("a:\\DCIM", "*", 0x2007f, &n), 0);
    // Five protected pictures (1, 3, 4, 5 and 6) and the film are left to delete. SUB.JPG is a
    // directory and stays.
    EXPECT_EQ(n, 6u);
    std::set<std::string> left;
    for (int r = ft::findfirst("a:\\DCIM\\*", 0x7f, &dta); r == 0; r = ft::findnext(&dta)) left.insert(dta.short_name);
    EXPECT_EQ(left, (std::set<std::string>{".", "..", "SUB.JPG"}));
    // A dot entry found is not the file system's to change.
    ASSERT_EQ(ft::findfirst("a:\\DCIM\\*", 0x10, &dta), 0);
    ASSERT_STREQ(dta.short_name, ".");
    EXPECT_EQ(ft::chmod(&dta, PF_CHMOD_SET, PF_ATTR_HIDDEN), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    // The walks take a directory.
    EXPECT_EQ(ft::cleandir("a:\\nothere", "*", 0x7f, &n), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOENT);
    pf_devinf_t dev;
    ASSERT_EQ(ft::getdev('a', &dev), 0);
  });
}

// ------------------------------------------------------------------ directories and paths

TEST(FatDirs, CreateWalkRenameAndRemove) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    ASSERT_EQ(ft::mkdir("a:\\one"), 0);
    // Forward slashes work as separators as well.
    ASSERT_EQ(ft::mkdir("a:/one/two"), 0);
    ASSERT_TRUE(ft::write_file("a:\\one\\two\\f.txt", {1, 2, 3}));
    // rmdir takes empty directories and remove takes files; each refuses the other's kind with an
    // error number of its own.
    EXPECT_EQ(ft::rmdir("a:\\one"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOTEMPTY);
    EXPECT_EQ(ft::remove("a:\\one"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EISDIR);
    EXPECT_EQ(ft::rmdir("a:\\one\\two\\f.txt"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOTDIR);
    // Relative paths follow the current directory.
    ASSERT_EQ(ft::chdir("a:\\one\\two"), 0);
    pf_stat_t st;
    ASSERT_EQ(ft::stat("f.txt", &st), 0);
    ASSERT_EQ(ft::stat("..\\two\\.\\f.txt", &st), 0);
    // A directory that is the current one cannot be removed. It also holds a file here, yet the
    // answer is EBUSY and not ENOTEMPTY.
    EXPECT_EQ(ft::rmdir("a:\\one\\two"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    ASSERT_EQ(ft::chdir(u"..\\.."), 0);
    ASSERT_EQ(ft::chdir(".."), 0);  // the root's parent is the root
    ASSERT_EQ(ft::stat("one\\two\\f.txt", &st), 0);
    // Rename in place, move across directories, never into itself.
    ASSERT_EQ(ft::rename("a:\\one\\two\\f.txt", "renamed file.txt"), 0);
    ASSERT_EQ(ft::stat("a:\\one\\two\\renamed file.txt", &st), 0);
    // Moving a directory below itself would cut the branch off from the root, so it is refused.
    EXPECT_EQ(ft::rename("a:\\one", "a:\\one\\two\\inside"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    ASSERT_EQ(ft::rename("a:\\one\\two", "a:\\two moved"), 0);
    ASSERT_EQ(ft::chdir("a:\\two moved"), 0);
    ASSERT_EQ(ft::chdir(".."), 0);  // its ".." follows the move
    ASSERT_EQ(ft::stat("two moved\\renamed file.txt", &st), 0);
    EXPECT_EQ(st.size, 3u);
    ASSERT_TRUE(ft::write_file("a:\\other.txt", {9}));
    // Rename does not replace an existing file.
    EXPECT_EQ(ft::rename("a:\\other.txt", "a:\\two moved\\renamed file.txt"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EEXIST);
    // The new name matches the file's own entry when case is ignored, and that must not count as
    // an existing file.
    ASSERT_EQ(ft::rename("a:\\other.txt", "OTHER.TXT"), 0);  // case only
    pf_dta_t dta{};
    ASSERT_EQ(ft::findfirst("a:\\other.txt", 0x7f, &dta), 0);
    EXPECT_STREQ(dta.short_name, "OTHER.TXT");
    EXPECT_EQ(ft::findnext(&dta), -1) << "the old entry is gone";
    // The directory is empty since two was moved out of it, and the path shows that ".." is
    // followed inside a name.
    ASSERT_EQ(ft::rmdir("a:\\two moved\\..\\one"), 0);
    // A path of directories in one request.
    ASSERT_EQ(ft::mkdir_path("a:\\PRIVATE\\AVCHD\\BDMV\\STREAM"), 0);
    ASSERT_EQ(ft::stat("a:\\PRIVATE\\AVCHD\\BDMV\\STREAM", &st), 0);
    // Intermediate directories may exist already, but when the last one does too, nothing is
    // created and the call fails.
    EXPECT_EQ(ft::mkdir_path("a:\\PRIVATE\\AVCHD"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EEXIST);
    // Bounds: a name of 255 units fits, 256 do not; paths are bounded too.
    std::string n255(255, 'n');
    ASSERT_TRUE(ft::write_file("a:\\" + n255, {1}));
    ASSERT_EQ(ft::stat("a:\\" + n255, &st), 0);
    // One unit more than the longest name that was accepted just above.
    EXPECT_EQ(ft::fopen("a:\\" + std::string(256, 'n'), "w"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENAMETOOLONG);
    std::string deep = "a:";
    while (deep.size() <= PF_MAX_PATH) deep += "\\abc";
    EXPECT_EQ(ft::stat(deep, &st), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENAMETOOLONG);
    // Trailing dots and spaces are not part of the stored name, so the three spellings used here
    // mean one directory.
    EXPECT_EQ(ft::mkdir("a:\\trailing dots..."), 0);
    ASSERT_EQ(ft::stat("a:\\trailing dots", &st), 0);
    EXPECT_EQ(ft::mkdir("a:\\trailing dots. "), -1) << "the same name";
    EXPECT_EQ(ft::errnum(), PF_ERR_EEXIST);
    ASSERT_TRUE(ft::write_file("a:\\dotted.", {1}));
    // Both spellings name one file, so this write goes to the file made on the line before and the
    // search below finds a single entry.
    ASSERT_TRUE(ft::write_file("a:\\dotted", {2}));
    pf_dta_t one{};
    int found = 0;
    for (int r = ft::findfirst("a:\\dotted*", 0x7f, &one); r == 0; r = ft::findnext(&one)) ++found;
    EXPECT_EQ(found, 1);
    // Nothing is left of a name made of dots alone once they are dropped.
    EXPECT_EQ(ft::mkdir("a:\\..."), -1);
  });
}

// A run that set the flag to refuse 8-bit names and never cleared it (a
// board boot does so) leaves the next run at the kit's power-on setting.
TEST(FatDirs, ConfigurationDoesNotOutliveItsRun) {
  ft::reset_disks();
  const std::string eight_bit = "a:\\m\xfcller.txt";
  ft::run([&] {
    ft::boot_a(fat16());
    // Static because the kit keeps the address given to pf_set_config and reads the flag through
    // it later.
    static UB mixed;
    mixed = 0;
    pf_set_config(&mixed);
    EXPECT_FALSE(ft::write_file(eight_bit, {1}));
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
  });
  // This run does not touch the configuration, so the write succeeds only if the flag of the first
  // run is gone.
  ft::run([&] {
    ft::boot_a(fat16());
    EXPECT_TRUE(ft::write_file(eight_bit, {2}));
    pf_stat_t st;
    EXPECT_EQ(ft::stat(eight_bit, &st), 0);
  });
}

// Writes a file by its 8-bit name and finds it by its 16-bit one, then switches 8-bit names off
// and on while the volume stays mounted.
TEST(FatDirs, EightBitNamesFollowTheMixedVolumeFlag) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    static UB mixed;
    mixed = 1;
    pf_set_config(&mixed);
    std::string latin1 = "a:\\caf\xe9.txt";
    ASSERT_TRUE(ft::write_file(latin1, {1}));
    pf_stat_t st;
    // Byte 0xe9 and the character é have the same number in Latin-1 and in Unicode, so both paths
    // must reach one file.
    ASSERT_EQ(ft::stat(u"a:\\café.txt", &st), 0);
    ASSERT_NE(ft::fopen(u"a:\\\u65e5\u672c.txt", u"w"), nullptr);
    pf_dta_t dta{};
    ASSERT_EQ(ft::findfirst(u"a:\\\u65e5*", 0x7f, &dta), 0);
    EXPECT_STREQ(dta.long_name, "__.txt");  // no 8-bit form of these
    EXPECT_EQ(dta.long_name_w[0], 0x65e5);
    // The flag is changed without another pf_set_config, and the next request already obeys it.
    mixed = 0;
    EXPECT_EQ(ft::stat(latin1, &st), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    // Passing null brings back the default, which accepts 8-bit names.
    pf_set_config(nullptr);
    EXPECT_EQ(ft::stat(latin1, &st), 0);
  });
}

// ------------------------------------------------------------------ drives

TEST(FatDrives, AttachChecksTheCacheRecordsAndGivesLetters) {
  ft::reset_disks();
  ft::run([&] {
    ft::disk(0).image = fat16();
    ft::disk(1).image = fat16();
    ft::disk(2).image = fat16();
    ft::start_kit();
    ft::open_disk(0);
    ft::open_disk(1);
    ft::open_disk(2);
    // Backs the cache records that must be refused: the first half stands for the descriptors, the
    // second for the buffers. The misaligned case starts 2 bytes into the area.
    std::vector<std::uint32_t> area(4096);
    struct BadCache {
      const char* name;
      pf_cache_cfg cfg;
    };
    VP a = area.data(), b = area.data() + 2048;
    VP odd = reinterpret_cast<std::uint8_t*>(area.data()) + 2;
    for (const BadCache& bc : {BadCache{"no descriptors", {nullptr, b, 2, 2, 1, 1}},
                               BadCache{"no buffers", {a, nullptr, 2, 2, 1, 1}}, BadCache{"misaligned", {odd, b, 2, 2, 1, 1}},
                               BadCache{"no FAT page", {a, b, 0, 4, 1, 1}}, BadCache{"one data page", {a, b, 2, 1, 1, 1}},
                               BadCache{"FAT buffer too big", {a, b, 2, 4, 65536, 1}},
                               BadCache{"data buffer too big", {a, b, 2, 4, 1, 32768}},
                               BadCache{"FAT buffer above FAT pages", {a, b, 2, 4, 3, 1}},
                               BadCache{"data pages for one buffer", {a, b, 2, 4, 1, 3}}}) {
      // Each record breaks the one rule in its name. After the refusal the drive record must not
      // carry the attached bit, so a failed attach leaves no trace in it.
      ft::disk(0).cache = bc.cfg;
      EXPECT_EQ(ft::attach({0}), -1) << bc.name;
      EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL) << bc.name;
      EXPECT_EQ(ft::disk(0).rec.status & PF_DRV_ATTACHED, 0) << bc.name;
    }
    ft::disk(0).cache = pf_cache_cfg{ft::disk(0).desc_area.data(), ft::disk(0).buf_area.data(), 8, 8, 0, 0};
    // One record asks for D; the others take the first free letters in order.
    ft::disk(1).rec.drive_letter = 'd';
    ASSERT_EQ(ft::attach({0, 1, 2}), 0);
    // The letter asked for is set aside even though that record is not first: disk 0 gets A, disk
    // 1 its D, and disk 2 goes on with B.
    EXPECT_EQ(ft::disk(0).rec.drive_letter, 'A');
    EXPECT_EQ(ft::disk(1).rec.drive_letter, 'D');
    EXPECT_EQ(ft::disk(2).rec.drive_letter, 'B');
    EXPECT_EQ(ft::disk(2).rec.status & PF_DRV_ATTACHED, PF_DRV_ATTACHED);
    EXPECT_EQ(ft::attach({0}), -1) << "a partition is attached once";
    ASSERT_EQ(ft::mount('A'), 0);
    ASSERT_EQ(ft::mount('d'), 0);
    // C is a valid letter with no drive behind it and gives ENOMEDIUM; # is no letter at all and
    // gives EINVAL.
    EXPECT_EQ(ft::mount('c'), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOMEDIUM);
    EXPECT_EQ(ft::mount('#'), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    // Files on two drives; a move between them is refused.
    ASSERT_TRUE(ft::write_file("a:\\x.bin", {1}));
    ASSERT_TRUE(ft::write_file("d:\\x.bin", {2, 2}));
    // A move only relinks directory entries and copies no data, so both paths must be on one
    // drive.
    EXPECT_EQ(ft::move("a:\\x.bin", "d:\\y.bin"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EXDEV);
    Bytes got;
    ASSERT_TRUE(ft::read_file("d:\\x.bin", got));
    EXPECT_EQ(got.size(), 2u);
    // Detaching D frees its letter.
    EXPECT_EQ(raw_request(PF_REQ_DETACH, 'd'), 0);
    EXPECT_EQ(ft::disk(1).rec.status & PF_DRV_ATTACHED, 0);
    EXPECT_FALSE(ft::read_file("d:\\x.bin", got));
    // Cleared so that the record no longer asks for D. A and B are still taken, so the first free
    // letter is C.
    ft::disk(1).rec.drive_letter = 0;
    ASSERT_EQ(ft::attach({1}), 0);
    EXPECT_EQ(ft::disk(1).rec.drive_letter, 'C');
  });
}

// Drives handed the same cache areas share one cache (as the null drives
// do); a page always belongs to one drive.
TEST(FatDrives, DrivesSharingACacheKeepTheirDataApart) {
  if (!ft::need_tool("fsck.fat")) return;
  ft::reset_disks();
  ft::run([&] {
    ft::disk(0).image = fat16();
    ft::disk(1).image = fat32();
    ft::start_kit();
    // Few pages for two drives, so that pages must change hands between them all the time. A page
    // written back to the wrong drive would damage one of the images.
    ft::open_disk(0, 2, 4, 1, 2);
    ft::open_disk(1, 2, 4, 1, 2);
    ft::disk(1).cache = ft::disk(0).cache;
    ASSERT_EQ(ft::attach({0, 1}), 0);
    ASSERT_EQ(ft::mount('a'), 0);
    ASSERT_EQ(ft::mount('b'), 0);
    pf_file_t* fa = ft::fopen("a:\\shared a.bin", "w");
    pf_file_t* fb = ft::fopen("b:\\shared b.bin", "w");
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    for (int i = 0; i < 40; ++i) {
      Bytes pa = tsup::pattern(300, static_cast<std::uint32_t>(i)), pb = tsup::pattern(700, 100 + static_cast<std::uint32_t>(i));
      ASSERT_EQ(ft::fwrite(pa.data(), 1, 300, fa), 300);
      ASSERT_EQ(ft::fwrite(pb.data(), 1, 700, fb), 700);
      // Odd numbers go to drive A and even ones to B, which is why "small 38" is read from B
      // below.
      ASSERT_TRUE(ft::write_file((i % 2 ? "a:\\small " : "b:\\small ") + std::to_string(i), pa));
    }
    ASSERT_EQ(ft::fclose(fa), 0);
    ASSERT_EQ(ft::fclose(fb), 0);
    Bytes got, want;
    ASSERT_TRUE(ft::read_file("a:\\shared a.bin", got));
    for (int i = 0; i < 40; ++i) {
      Bytes p = tsup::pattern(300, static_cast<std::uint32_t>(i));
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(got == want);
    ASSERT_TRUE(ft::read_file("b:\\small 38", got));
    EXPECT_TRUE(got == tsup::pattern(300, 38));
    ASSERT_EQ(ft::unmount('a', 0), 0);
    ASSERT_EQ(ft::unmount('b', 0), 0);
  });
  std::string dir = ft::temp_dir();
  // The images are checked after both unmounts, when everything in the shared cache has gone to
  // its own medium.
  for (int n = 0; n < 2; ++n) {
    std::string img = dir + "/d" + std::to_string(n) + ".img", out;
    tsup::write_file(img, ft::disk(n).image);
    EXPECT_EQ(ft::fsck(img, &out), 0) << out;
  }
}

// Three drives with one trouble each: a disk that cannot be read, a sector size the kit does not
// serve, and a write-protected medium.
TEST(FatDrives, DriverFailuresSectorSizeAndWriteProtect) {
  ft::reset_disks();
  ft::run([&] {
    ft::disk(0).image = fat16();
    ft::disk(1).image = fat16();
    ft::disk(2).image = fat16();
    ft::disk(0).fail_reads = true;
    ft::disk(1).sector_size = 1024;
    ft::disk(2).write_protected = true;
    ft::start_kit();
    for (int i = 0; i < 3; ++i) ft::open_disk(i);
    ASSERT_EQ(ft::attach({0, 1, 2}), 0);
    EXPECT_EQ(ft::mount('a'), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EIO);
    EXPECT_EQ(ft::mount('b'), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ESECTOR);
    ASSERT_EQ(ft::mount('c'), 0);
    // The status is compared as a whole, so no other bit may be set. Below, the drive that failed
    // to mount shows the attached bit alone.
    EXPECT_EQ(ft::disk(2).rec.status, PF_DRV_ATTACHED | PF_DRV_MOUNTED | PF_DRV_READONLY);
    EXPECT_EQ(ft::disk(0).rec.status, PF_DRV_ATTACHED);
    pf_drvquery_t q{};
    ASSERT_EQ(ft::query('c', &q), 0);
    EXPECT_EQ(q.status & (PF_DQ_MOUNTED | PF_DQ_READONLY), PF_DQ_MOUNTED | PF_DQ_READONLY);
    EXPECT_EQ(ft::fopen("c:\\new.txt", "w"), nullptr);
    EXPECT_EQ(ft::errnum(), PF_ERR_EROFS);
    EXPECT_EQ(ft::mkdir("c:\\d"), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EROFS);
    // The medium comes back readable: the drive mounts.
    ft::disk(0).fail_reads = false;
    // The same medium mounts on a second try, so the failed mount must have left the driver and
    // the drive in a state to start from.
    EXPECT_EQ(ft::mount('a'), 0);
  });
  // Counted over the whole run: neither the mount nor the refused requests may have written to the
  // protected disk.
  EXPECT_EQ(ft::disk(2).write_calls, 0u);
}

TEST(FatDrives, MediaChangesUnmountAndForcedUnmount) {
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    ASSERT_TRUE(ft::write_file("a:\\keep.bin", tsup::pattern(4000, 1)));
    pf_file_t* f = ft::fopen("a:\\keep.bin", "r");
    ASSERT_NE(f, nullptr);
    ft::media_ejected(0);
    char b[8];
    // The drive still counts as mounted at this point, but its medium is gone, so the read fails
    // before the file is looked at.
    EXPECT_EQ(ft::fread(b, 1, 8, f), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOMEDIUM);
    pf_stat_t st;
    EXPECT_EQ(ft::stat("a:\\keep.bin", &st), -1);
    ft::media_inserted(0);
    // The medium may be another one: the drive mounts again, old handles
    // are dead.
    ASSERT_EQ(ft::stat("a:\\keep.bin", &st), 0);
    EXPECT_EQ(ft::fread(b, 1, 8, f), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBADF);
    EXPECT_EQ(ft::fclose(f), -1);
    for (int i = 0; i < PF_MAX_FILES; ++i) {
      pf_file_t* g = ft::fopen("a:\\keep.bin", "r");
      ASSERT_NE(g, nullptr) << "stale handles keep no slot";
      ft::fclose(g);
    }
    // A normal unmount refuses while files are open; a forced one writes
    // what the open files hold and lets them go.
    pf_file_t* w = ft::fopen("a:\\open.bin", "w");
    ASSERT_NE(w, nullptr);
    Bytes data = tsup::pattern(3333, 2);
    ASSERT_EQ(ft::fwrite(data.data(), 1, 3333, w), 3333);
    EXPECT_EQ(ft::unmount('a', 0), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    EXPECT_EQ(ft::unmount('a', 1), 0);
    // After an explicit unmount the drive stays down until somebody mounts it, unlike after a
    // change of medium.
    EXPECT_EQ(ft::stat("a:\\open.bin", &st), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_ENOMEDIUM);
    EXPECT_EQ(ft::fclose(w), -1);
    ASSERT_EQ(ft::mount('a'), 0);
    Bytes got;
    // The file was not closed before the forced unmount, so its data and its size can only have
    // been written by the unmount.
    ASSERT_TRUE(ft::read_file("a:\\open.bin", got));
    EXPECT_TRUE(got == data);
  });
}

// Takes copies of the medium at three moments and lets a separate tool read them after the run, so
// that the kit's cache cannot hide what was not yet written.
TEST(FatDrives, WriteThroughSettingAndFlushReachTheMedium) {
  if (!ft::need_tool("mdir")) return;
  ft::reset_disks();
  Bytes after_write, after_flush, lazy;
  ft::run([&] {
    ft::boot_a(fat16());
    // Default: an open file's entry is written at close, sync or flush.
    pf_file_t* f = ft::fopen("a:\\lazy.bin", "w");
    ASSERT_NE(f, nullptr);
    Bytes data = tsup::pattern(5000, 1);
    ASSERT_EQ(ft::fwrite(data.data(), 1, 5000, f), 5000);
    // Copied while the file is open and nothing has asked for its entry to be written.
    lazy = ft::disk(0).image;
    ASSERT_EQ(ft::flush('a', 0), 0);
    after_flush = ft::disk(0).image;
    ft::fclose(f);
    ASSERT_EQ(ft::drive_setting('a', 1), 0);
    f = ft::fopen("a:\\through.bin", "w");
    ASSERT_EQ(ft::fwrite(data.data(), 1, 5000, f), 5000);
    // Copied before the close, so the size found in it must have been written by fwrite itself
    // under the write-through setting.
    after_write = ft::disk(0).image;
    ft::fclose(f);
    pf_drvquery_t q{};
    ASSERT_EQ(ft::query('a', &q), 0);
    EXPECT_EQ(q.setting, 1u);
  });
  std::string dir = ft::temp_dir();
  // Finds the line of the listing that holds the name and cuts out its ten-character size column,
  // which is why the expected sizes carry leading spaces. A name that is not listed gives
  // "absent".
  auto size_of = [&](const Bytes& img, const char* name) {
    tsup::write_file(dir + "/s.img", img);
    std::string l = ft::mtools("mdir", dir + "/s.img", "::/");
    auto p = l.find(name);
    if (p == std::string::npos) return std::string("absent");
    auto line = l.substr(l.rfind('\n', p) + 1, p - l.rfind('\n', p) - 1);
    return line.substr(12, 10);
  };
  EXPECT_EQ(size_of(lazy, "lazy.bin"), "absent") << "an open file's entry waits for its commit";
  EXPECT_EQ(size_of(after_flush, "lazy.bin"), "      5000");
  EXPECT_EQ(size_of(after_write, "through.bin"), "      5000");
}

// ------------------------------------------------------------------ FSInfo and free space

TEST(FatFsinfo, FreeCountIsKeptAndWrittenAtCommitPoints) {
  ft::reset_disks();
  Bytes img = fat32();
  // Reads the free count from the image itself, little-endian at byte 488 of sector 1,
  // independently of what the kit says.
  auto fsi_free = [](const Bytes& b) { return static_cast<UW>(b[1 * 512 + 488] | b[1 * 512 + 489] << 8 | b[1 * 512 + 490] << 16 | b[1 * 512 + 491] << 24); };
  ft::run([&] {
    ft::boot_a(img);
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    EXPECT_EQ(dev.free_clusters, fsi_free(img)) << "a valid FSInfo count is taken as it is";
    ASSERT_EQ(ft::setupfsi('a', PF_FSI_RECOUNT | PF_FSI_WRITE), 0);
    UW before = dev.free_clusters;
    pf_file_t* f = ft::fopen("a:\\grow.bin", "w");
    // Forty full sectors and one byte need 41 clusters of one sector.
    Bytes data = tsup::pattern(512 * 40 + 1, 1);
    ASSERT_EQ(ft::fwrite(data.data(), 1, static_cast<UW>(data.size()), f), static_cast<long>(data.size()));
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    // The count in memory follows the allocation at once, while the file is still open.
    EXPECT_EQ(dev.free_clusters, before - 41);
    // While the FAT on the medium changes, the count there reads "unknown";
    // the close writes the new count.
    ASSERT_EQ(ft::fclose(f), 0);
    EXPECT_EQ(fsi_free(ft::disk(0).image), before - 41);
    pf_fsicache_t c{};
    ASSERT_EQ(ft::get_fsicache('a', &c), 0);
    EXPECT_EQ(c.flags & PF_FSIC_WRITEBACK, PF_FSIC_WRITEBACK);
    EXPECT_EQ(c.free_count, before - 41);
    c.interval *= 8;
    ASSERT_EQ(ft::set_fsicache('a', &c), 0);
    pf_fsicache_t c2{};
    ASSERT_EQ(ft::get_fsicache('a', &c2), 0);
    EXPECT_EQ(c2.interval, c.interval);
    ASSERT_EQ(ft::remove("a:\\grow.bin"), 0);
    // Removing the file gives back all 41 clusters and is a commit point too, so the medium shows
    // the old count without a flush.
    EXPECT_EQ(fsi_free(ft::disk(0).image), before);
    // The card manager's modes: 10 after mount, 5 and 6 around a rewrite.
    EXPECT_EQ(ft::setupfsi('a', 10), 0);
    EXPECT_EQ(ft::setupfsi('a', 6), 0);
    EXPECT_EQ(ft::setupfsi('a', 5), 0);
    // A mode bit the kit does not know is refused.
    EXPECT_EQ(ft::setupfsi('a', 0x40), -1);
  });
  // A FAT16 volume has no FSInfo.
  ft::reset_disks();
  ft::run([&] {
    ft::boot_a(fat16());
    EXPECT_EQ(ft::setupfsi('a', 10), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
  });
}

TEST(FatFsinfo, AStaleOrMissingCountIsNotTrusted) {
  ft::reset_disks();
  Bytes img = fat32();
  // An impossible count: more free clusters than the volume has.
  img[512 + 488] = 0xff;
  // The four bytes make 0x0effffff, more than the volume has clusters, so the mount takes no hint
  // from the sector and the count has to come from elsewhere.
  img[512 + 489] = 0xff;
  img[512 + 490] = 0xff;
  img[512 + 491] = 0x0e;
  static int hook_calls;
  hook_calls = 0;
  ft::run([&] {
    pf_set_count_free_hook([](INT slot, UW) -> INT {
      ++hook_calls;
      // Answers for slot 0 only; -1 stands for no answer.
      return slot == 0 ? 1000 : -1;
    });
    ft::boot_a(img);
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    EXPECT_EQ(dev.free_clusters, 1000u) << "the counter hook answers when FSInfo cannot";
    ASSERT_EQ(ft::setupfsi('a', PF_FSI_RECOUNT), 0);
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    // A recount goes to the FAT and not to the hook. The new FAT32 volume uses one cluster, for
    // its root directory.
    EXPECT_EQ(dev.free_clusters, dev.total_clusters - 1);
    pf_set_count_free_hook(nullptr);
  });
  // One call in the whole run: the answer was kept for later requests, and the recount did not ask
  // again.
  EXPECT_EQ(hook_calls, 1);
}

// ------------------------------------------------------------------ format

std::vector<std::string> g_hook_opts;
// Notes each call as "size:options" and then either refuses or sets the label. The label is a
// field of 11 characters padded with spaces, copied without a terminator.
INT param_hook(UW size_mb, const char* options, pf_format_params_t* p) {
  g_hook_opts.push_back(std::to_string(size_mb) + ":" + options);
  if (std::strcmp(options, "refuse") == 0) return -1;
  std::memcpy(p->label, "HOOKED     ", 11);
  return 0;
}

// One format request and what must come of it. The offset is where the volume starts on the medium
// in bytes; 0 means that there is no partition table.
struct FormatCase {
  const char* options;
  std::uint32_t mb;
  UW fat_bits;
  UW spc;
  std::uint64_t offset;
  const char* label;
};
// Found by GoogleTest through its name, so a failing case is shown by its options and not as raw
// bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.options; }

class FatFormat : public ::testing::TestWithParam<FormatCase> {};

// Formats a medium full of junk, checks the result through the kit, then lets outside tools judge
// the image.
TEST_P(FatFormat, TheKitLaysOutVolumesThatToolsAccept) {
  if (!ft::need_tool("fsck.fat") || !ft::need_tool("minfo") || !ft::need_tool("sfdisk")) return;
  const FormatCase& c = GetParam();
  ft::reset_disks();
  // Filled with 0xa5 so that the format cannot count on zeros, and so that the mount below finds
  // no 55 aa signature and reports EFORMAT.
  ft::disk(0).image.assign(static_cast<std::size_t>(c.mb) << 20, 0xa5);
  ft::run([&] {
    ft::start_kit();
    ft::open_disk(0);
    ASSERT_EQ(ft::attach({0}), 0);
    EXPECT_EQ(ft::mount('a'), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EFORMAT);
    ASSERT_EQ(ft::format('a', c.options), 0) << ft::errnum();
    pf_volinfo_t vol{};
    // Works without a mount in between, so a successful format leaves the drive mounted.
    ASSERT_EQ(ft::getvol('a', &vol), 0);
    EXPECT_EQ(vol.fat_bits, c.fat_bits);
    EXPECT_STREQ(vol.label, c.label);
    pf_devinf_t dev{};
    ASSERT_EQ(ft::getdev('a', &dev), 0);
    EXPECT_EQ(dev.sectors_per_cluster, c.spc);
    // A FAT32 root directory takes a cluster from the data area; the fixed root of FAT12 and FAT16
    // lies outside it.
    EXPECT_EQ(dev.free_clusters, dev.total_clusters - (c.fat_bits == 32 ? 1 : 0));
    ASSERT_TRUE(ft::write_file("a:\\after format.txt", tsup::pattern(3000, 1)));
    ASSERT_EQ(ft::unmount('a', 0), 0);
  });
  std::string dir = ft::temp_dir();
  std::string img = dir + "/f.img";
  tsup::write_file(img, ft::disk(0).image);
  std::string out;
  EXPECT_EQ(ft::fsck(img, &out, c.offset), 0) << out;
  std::string info = ft::mtools("minfo", img, "", c.offset);
  EXPECT_NE(info.find("sector size: 512"), std::string::npos) << info;
  std::string listing = ft::mtools("mdir", img, "::/", c.offset);
  EXPECT_NE(listing.find("after format.txt"), std::string::npos) << listing;
  if (c.offset) {
    ft::sh("sfdisk -d '" + img + "'", &out);
    // For the case with an offset, 1 MiB in 512-byte sectors is 2048. The spaces are the padding
    // of the number in the tool's output.
    EXPECT_NE(out.find("start=        " + std::to_string(c.offset / 512)), std::string::npos) << out;
  }
}

// Between them the cases cover the three FAT widths, options in either case, a label turned into
// capitals, and one volume behind a partition table. Empty options leave the choice of layout to
// the kit.
INSTANTIATE_TEST_SUITE_P(Options, FatFormat,
                         ::testing::Values(FormatCase{"", 3, 12, 2, 0, "NO NAME    "},
                                           FormatCase{"FAT16,spc=8", 40, 16, 8, 0, "NO NAME    "},
                                           FormatCase{"fat32,label=Camera", 40, 32, 1, 0, "CAMERA     "},
                                           FormatCase{"FAT16,bs=2048,label=DASHCAM", 24, 16, 4, 1 << 20, "DASHCAM    "}));

TEST(FatFormatHooks, ParameterHookDriverFormatAndRefusals) {
  ft::reset_disks();
  g_hook_opts.clear();
  ft::disk(0).image.assign(8u << 20, 0);
  ft::disk(1).image = fat16();
  ft::disk(1).with_format_op = true;
  ft::run([&] {
    // Set for the whole run and taken out at its end, so that later tests format without it.
    pf_set_format_param_hook(param_hook);
    ft::start_kit();
    ft::open_disk(0);
    ft::open_disk(1);
    ASSERT_EQ(ft::attach({0, 1}), 0);
    EXPECT_EQ(ft::format('a', "refuse"), -1);
    // The hook's refusal reaches the caller as a bad argument.
    EXPECT_EQ(ft::errnum(), PF_ERR_EINVAL);
    EXPECT_EQ(ft::format('a', "ll1,FAT12"), 0) << "words for the hook pass the kit";
    // The number of sectors per cluster has to be a power of two.
    EXPECT_EQ(ft::format('a', "spc=3"), -1);
    EXPECT_EQ(ft::format('a', "FAT32"), -1) << "8 MiB cannot be FAT32";
    ASSERT_EQ(ft::format('a', "FAT16"), 0);
    pf_volinfo_t vol{};
    ASSERT_EQ(ft::getvol('a', &vol), 0);
    // The options did not mention a label, so this one can only come from the hook.
    EXPECT_STREQ(vol.label, "HOOKED     ");
    // Open files keep a volume from being formatted.
    pf_file_t* f = ft::fopen("a:\\busy", "w");
    EXPECT_EQ(ft::format('a', ""), -1);
    EXPECT_EQ(ft::errnum(), PF_ERR_EBUSY);
    ft::fclose(f);
    // A driver with its own format lays out its medium; the kit mounts the
    // result.
    ASSERT_EQ(ft::mount('b'), 0);
    ASSERT_TRUE(ft::write_file("b:\\x", {1}));
    // The option text is handed to the driver unchanged, as the recorded parameter shows.
    ASSERT_EQ(ft::format('b', "FAT16,spc=64"), 0);
    EXPECT_EQ(ft::disk(1).format_calls, 1);
    EXPECT_EQ(ft::disk(1).format_param, "FAT16,spc=64");
    pf_stat_t st;
    // The driver in this test leaves its medium as it is, so the surviving file proves that the
    // kit laid out nothing of its own.
    EXPECT_EQ(ft::stat("b:\\x", &st), 0) << "this driver's format kept the old volume";
    pf_set_format_param_hook(nullptr);
  });
  ASSERT_GE(g_hook_opts.size(), 2u);
  // The hook gets the size of the medium in MiB, 8 here, along with the option text.
  EXPECT_EQ(g_hook_opts[0], "8:refuse");
}

}  // namespace
