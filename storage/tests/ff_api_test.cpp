// The file API on a FAT volume served by a RAM card as drive D: files,
// directories, finds, the handle table, modes, copy progress, refusals and
// the format's write test; what it wrote is checked with mtools and
// fsck.fat, and volumes made by mkfs.fat and mcopy are read back exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage_util.h"
#include "sys/hmi.h"

using namespace stgtest;

namespace {

constexpr unsigned kServices = fwh::kAll;

std::string save_card(const std::string& name) {
  std::string path = temp_path(name);
  EXPECT_TRUE(write_file(path, ram_card().image));
  return path;
}

std::vector<std::uint32_t> drain_hmi() {
  std::vector<std::uint32_t> codes;
  std::uint32_t c = 0;
  while (hmi_trcv_msg(&c, 0) == E_OK) codes.push_back(c);
  return codes;
}

// A task of its own (it deletes itself, so the next one may get its id):
// notes its path mode on entry, opens a path, then switches to a mode and
// ends without switching back.
struct ModeProbe {
  int leave_in = -1;  // the mode it switches to before it ends; -1: none
  const void* path = nullptr;
  const void* how = nullptr;
  int seen = -1;
  bool opened = false;
  volatile bool done = false;
};

void probe_task(VP_INT exinf) {
  auto* p = reinterpret_cast<ModeProbe*>(exinf);
  p->seen = ff_get_task_mode();
  if (p->path != nullptr) {
    ff_file_t* f = ff_fopen(p->path, p->how);
    p->opened = f != nullptr;
    if (f) ff_fclose(f);
  }
  if (p->leave_in >= 0) ff_set_own_task_mode(p->leave_in);
  p->done = true;
  exd_tsk();
}

ID run_probe(ModeProbe& p) {
  T_CTSK c{TA_ACT, reinterpret_cast<VP_INT>(&p), probe_task, 20, 8192, nullptr};
  ER_ID id = acre_tsk(&c);
  for (int ms = 0; id > 0 && !p.done && ms < 5000; ++ms) dly_tsk(1);
  EXPECT_TRUE(p.done);
  return id;
}

}  // namespace

TEST(FileApi, ATaskOnAReusedIdStartsWithTheModeEveryTaskWasGiven) {
  require_tool("mkfs.fat");
  require_tool("mdir");
  ram_card() = RamCard{};
  ram_card().image = make_volume(40, 16);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();  // every task on 8-bit paths
    alignas(2) static const char narrow[16] = "d:\\NARROW.TXT";  // zero-padded: safe to read as UTF-16
    ModeProbe left_wide;
    left_wide.leave_in = FF_MODE_UTF16;
    const ID id = run_probe(left_wide);
    ASSERT_GT(id, 0);
    ModeProbe next;
    next.path = narrow;
    next.how = "w";
    EXPECT_EQ(run_probe(next), id);
    EXPECT_EQ(next.seen, FF_MODE_8BIT);
    EXPECT_TRUE(next.opened);
    // The middleware's start: every task on UTF-16 paths, those created
    // later too, also on an id whose last task switched to 8-bit.
    ff_set_all_task_modes(FF_MODE_UTF16);
    ModeProbe left_narrow;
    left_narrow.leave_in = FF_MODE_8BIT;
    EXPECT_EQ(run_probe(left_narrow), id);
    ModeProbe later;
    later.path = u"d:\\Wide name.txt";
    later.how = u"w";
    EXPECT_EQ(run_probe(later), id);
    EXPECT_EQ(later.seen, FF_MODE_UTF16);
    EXPECT_TRUE(later.opened);
    // Setting one task's mode touches no other and no later task.
    EXPECT_EQ(ff_set_task_mode(id, FF_MODE_8BIT), 0);
    ModeProbe again;
    EXPECT_EQ(run_probe(again), id);
    EXPECT_EQ(again.seen, FF_MODE_UTF16);
    ff_set_all_task_modes(FF_MODE_8BIT);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::string img = save_card("reused_id.img");
  std::string dir = mtools("mdir -/ ::/", img);
  EXPECT_NE(dir.find("NARROW   TXT"), std::string::npos) << dir;
  EXPECT_NE(dir.find("Wide name.txt"), std::string::npos) << dir;
  std::remove(img.c_str());
}

TEST(FileApi, FilesDirectoriesAndFindsLandOnTheCardAsMtoolsSeesThem) {
  require_tool("mkfs.fat");
  require_tool("mdir");
  ram_card() = RamCard{};
  ram_card().image = make_volume(64, 32);
  const auto big = pattern(300000, 1);
  const auto wide_data = pattern(70000, 2);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    ASSERT_EQ(ff_mkdir("d:\\DCIM"), 0);
    ff_file_t* f = ff_fopen("D:\\DCIM\\clip.bin", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite(big.data(), 1000, 300, f), 300u);
    EXPECT_EQ(ff_ftell(f), 300000);
    EXPECT_EQ(ff_fclose(f), 0);

    // Read back, seek from the end, end of file.
    f = ff_fopen("d:\\dcim\\CLIP.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> back(300000);
    EXPECT_EQ(ff_fread(back.data(), 1, back.size(), f), 300000u);
    EXPECT_EQ(back, big);
    EXPECT_EQ(ff_fseek(f, -16, 2), 0);
    EXPECT_EQ(ff_ftell(f), 300000 - 16);
    std::uint8_t tail[32] = {};
    EXPECT_EQ(ff_fread(tail, 1, 32, f), 16u);
    EXPECT_EQ(std::memcmp(tail, big.data() + 300000 - 16, 16), 0);
    EXPECT_EQ(ff_feof(f), 1);
    EXPECT_EQ(ff_fseek(f, 0, 7), -1);
    EXPECT_EQ(ff_fclose(f), 0);

    ff_stat_t st{};
    ASSERT_EQ(ff_stat("d:\\DCIM\\clip.bin", &st), 0);
    EXPECT_EQ(st.kind, FF_KIND_FAT);
    EXPECT_EQ(st.size, 300000u);
    EXPECT_EQ(st.kit.size, 300000u);

    // Relative paths follow the current directory; ".." climbs one level.
    ASSERT_EQ(ff_chdir("d:\\DCIM"), 0);
    EXPECT_STREQ(ff_get_cwd(), "d:\\DCIM\\");
    f = ff_fopen("note.txt", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite("hello", 1, 5, f), 5u);
    ff_fclose(f);
    ASSERT_EQ(ff_mkdir("sub"), 0);
    ASSERT_EQ(ff_chdir("sub"), 0);
    EXPECT_STREQ(ff_get_cwd(), "d:\\DCIM\\sub\\");
    ASSERT_EQ(ff_chdir(".."), 0);
    EXPECT_STREQ(ff_get_cwd(), "d:\\DCIM\\");
    EXPECT_EQ(ff_rename("d:\\DCIM\\note.txt", "d:\\DCIM\\renamed.txt"), 0);

    // Finds list every entry with its names and size.
    FF_DTA dta;
    std::vector<std::string> names;
    for (int e = ff_findfirst("d:\\DCIM\\*.*", 127, &dta); e == 0; e = ff_findnext(&dta)) {
      names.emplace_back(reinterpret_cast<const char*>(dta.long_name));
      if (names.back() == "clip.bin") {
        EXPECT_EQ(dta.size, 300000u);
      }
      if (names.back() == "sub") {
        EXPECT_TRUE(dta.attr & 0x10);
      }
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "renamed.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "sub"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "note.txt"), names.end());

    // UTF-16 mode: long names, and an 8-bit path no longer names a drive.
    ASSERT_EQ(ff_set_own_task_mode(FF_MODE_UTF16), 0);
    alignas(2) char narrow[16] = "d:\\DCIM\\x.bin";  // zero-padded: safe to read as UTF-16
    EXPECT_EQ(ff_fopen(narrow, u"w"), nullptr);
    EXPECT_EQ(ff_remove(u"relative.txt"), -1);  // no UTF-16 current directory yet
    f = ff_fopen(u"d:\\DCIM\\Movie of the day 2010-04-07.bin", u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite(wide_data.data(), 1, wide_data.size(), f), wide_data.size());
    EXPECT_EQ(ff_fclose(f), 0);
    EXPECT_EQ(ff_findfirst(u"d:\\DCIM\\Movie*", 127, &dta), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.long_name)), u"Movie of the day 2010-04-07.bin");
    ff_set_own_task_mode(FF_MODE_8BIT);
    EXPECT_EQ(ff_remove("d:\\DCIM\\sub"), -1);  // a directory is not a file
    EXPECT_EQ(ff_rmdir("d:\\DCIM\\sub"), 0);
  });
  ASSERT_EQ(r.why, sim::StopReason::ScriptEnd) << r.detail;
  ASSERT_TRUE(r.body_finished);

  std::string img = save_card("api.img");
  expect_fsck_clean(img);
  std::string dir = mtools("mdir -/ ::/DCIM", img);
  EXPECT_NE(dir.find("Movie of the day 2010-04-07.bin"), std::string::npos) << dir;
  EXPECT_NE(dir.find("renamed.txt"), std::string::npos) << dir;
  std::string out = temp_path("movie.bin");
  int st = -1;
  mtools("mcopy -n \"::/DCIM/Movie of the day 2010-04-07.bin\" " + out, img, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(read_file(out), wide_data);
  mtools("mcopy -n ::/DCIM/clip.bin " + out, img, &st);
  EXPECT_EQ(read_file(out), big);
  std::remove(out.c_str());
  std::remove(img.c_str());
}

TEST(FileApi, SeeksReachPositionsUpTo4GiBMinusOne) {
  require_tool("mkfs.fat");
  ram_card() = RamCard{};
  ram_card().image = make_volume(64, 32);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    ff_file_t* f = ff_fopen("d:\\pos.bin", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fwrite("0123456789", 1, 10, f), 10u);
    // The offset's 32 bits: a position from the start, a signed step from
    // the current position or the end. Cases run in order.
    struct Case {
      std::uint32_t bits;
      int whence;
      int result;
      std::int64_t pos;  // afterwards (unchanged after a refusal)
    };
    const Case cases[] = {
        {0x80000000u, 0, 0, 0x80000000ll},
        {0xc0000000u, 0, 0, 0xc0000000ll},
        {0xffffffffu, 0, 0, 0xffffffffll},              // 4 GiB - 1
        {1, 1, FF_ERR_FS, 0xffffffffll},                 // one past it
        {0xc0000000u, 1, 0, 0xbfffffffll},               // a step back of 1 GiB
        {0x7fffffffu, 1, FF_ERR_FS, 0xbfffffffll},       // past 4 GiB - 1
        {0x7fffffffu, 2, 0, 10 + 0x7fffffffll},          // from the end
        {static_cast<std::uint32_t>(-11), 2, FF_ERR_FS, 10 + 0x7fffffffll},  // before the start
        {static_cast<std::uint32_t>(-10), 2, 0, 0},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(ff_fseek(f, static_cast<std::int32_t>(c.bits), c.whence), c.result) << std::hex << c.bits << " " << c.whence;
      EXPECT_EQ(ff_ftell(f), c.pos) << std::hex << c.bits << " " << c.whence;
    }
    // Reading past the end at 3 GiB gives nothing and changes nothing.
    ASSERT_EQ(ff_fseek(f, static_cast<std::int32_t>(0xc0000000u), 0), 0);
    char buf[4];
    EXPECT_EQ(ff_fread(buf, 1, 4, f), 0u);
    EXPECT_EQ(ff_fclose(f), 0);
    ff_stat_t st{};
    ASSERT_EQ(ff_stat("d:\\pos.bin", &st), 0);
    EXPECT_EQ(st.size, 10u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(FileApi, ShortNamesAreCodePage437AsAPcWritesThem) {
  require_tool("mkfs.fat");
  require_tool("mcopy");
  require_tool("fsck.fat");
  // mcopy writes MÜLLER.TXT as the short name "M\x9aLLER  TXT" alone (no
  // long name): Ü is 0x9a in the PC's code page.
  std::string img = fat_image("cp437.img", 32, 16);
  std::string src_dir = temp_path("cp437");
  run("rm -rf " + src_dir + " && mkdir -p " + src_dir);
  ASSERT_TRUE(write_file(src_dir + "/MÜLLER.TXT", {'h', 'i'}));
  int st = -1;
  std::string out = run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " '" + src_dir + "/MÜLLER.TXT' ::/", &st);
  ASSERT_EQ(st, 0) << out;
  run("rm -rf " + src_dir);
  ram_card() = RamCard{};
  ram_card().image = read_file(img);
  auto find_short = [](const std::vector<std::uint8_t>& image, const char* raw11) {
    const auto* want = reinterpret_cast<const std::uint8_t*>(raw11);
    return std::search(image.begin(), image.end(), want, want + 11) != image.end();
  };
  ASSERT_TRUE(find_short(ram_card().image, "M\x9aLLER  TXT"));
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    ASSERT_EQ(ff_set_own_task_mode(FF_MODE_UTF16), 0);
    FF_DTA dta;
    ASSERT_EQ(ff_findfirst(u"d:\\*.TXT", 127, &dta), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.short_name)), u"MÜLLER.TXT");
    for (const char16_t* name : {u"d:\\MÜLLER.TXT", u"d:\\müller.txt"}) {
      ff_file_t* f = ff_fopen(name, u"r");
      ASSERT_NE(f, nullptr);
      char two[4] = {};
      EXPECT_EQ(ff_fread(two, 1, 4, f), 2u);
      EXPECT_STREQ(two, "hi");
      ff_fclose(f);
    }
    // A new name whose characters the code page holds is a plain short name.
    ff_file_t* f = ff_fopen(u"d:\\ÄRGER.TXT", u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite("ok", 1, 2, f), 2u);
    EXPECT_EQ(ff_fclose(f), 0);
    ff_set_own_task_mode(FF_MODE_8BIT);
    pf_set_config(nullptr);  // mixed volume, whatever a run before left
    // 8-bit paths are Latin-1: Ü is 0xdc there.
    f = ff_fopen("d:\\M\xdcLLER.TXT", "r");
    EXPECT_NE(f, nullptr);
    if (f) ff_fclose(f);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(find_short(ram_card().image, "\x8eRGER   TXT"));
  ASSERT_TRUE(write_file(img, ram_card().image));
  expect_fsck_clean(img);
  std::string dir = run("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -i " + img + " ::/", &st);
  EXPECT_NE(dir.find("ÄRGER    TXT"), std::string::npos) << dir;
  std::remove(img.c_str());
}

TEST(FileApi, HandleTableHoldsTwentyFilesAndRefusesBadArguments) {
  require_tool("mkfs.fat");
  ram_card() = RamCard{};
  ram_card().image = make_volume(40, 16);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    std::vector<ff_file_t*> open;
    for (int i = 0; i < FF_MAX_FILES; ++i) {
      std::string name = "d:\\f" + std::to_string(i) + ".txt";
      ff_file_t* f = ff_fopen(name.c_str(), "w");
      ASSERT_NE(f, nullptr) << i;
      open.push_back(f);
    }
    EXPECT_EQ(ff_fopen("d:\\f20.txt", "w"), nullptr);
    EXPECT_EQ(ff_fclose(open.back()), 0);
    open.pop_back();
    ff_file_t* f = ff_fopen("d:\\f20.txt", "w");
    EXPECT_NE(f, nullptr);
    if (f) open.push_back(f);
    for (auto* h : open) EXPECT_EQ(ff_fclose(h), 0);

    struct Case {
      const char* what;
      int got;
      int want;
    };
    ff_stat_t st{};
    FF_DTA dta{};
    ff_dev_info_t dev{};
    const Case cases[] = {
        {"remove null", ff_remove(nullptr), FF_ERR_PARAM},
        {"remove empty", ff_remove(""), FF_ERR_PARAM},
        {"rename to empty", ff_rename("d:\\f1.txt", ""), FF_ERR_PARAM},
        {"stat null record", ff_stat("d:\\f1.txt", nullptr), FF_ERR_PARAM},
        {"findfirst null record", ff_findfirst("d:\\*.*", 127, nullptr), FF_ERR_PARAM},
        {"fclose null", ff_fclose(nullptr), FF_ERR_PARAM},
        {"fseek null", ff_fseek(nullptr, 0, 0), FF_ERR_PARAM},
        {"drive without device", ff_remove("b:\\x.txt"), FF_ERR_FSTYPE},
        {"drive without device stat", ff_stat("q:\\x.txt", &st), FF_ERR_FSTYPE},
        {"chmod on no search", ff_chmod(&dta, 3, 0), FF_ERR_PARAM},
        {"getdev null", ff_getdev('D', nullptr), FF_ERR_PARAM},
        {"getdev of D", ff_getdev('d', &dev), 0},
        {"drive kind of B", ff_get_drive_type('B'), -1},
        {"drive kind of D", ff_get_drive_type('d'), FF_KIND_FAT},
        {"format option too long",
         ff_format('D', "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567"
                        "890123456789012345678901234567890123456789"),
         FF_ERR_PARAM},
        {"missing file", ff_remove("d:\\none.txt") < 0 ? -1 : 0, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(dev.bytes_per_sector, 512u);
    EXPECT_GT(dev.free_clusters, 0u);
    EXPECT_EQ(ff_fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(ff_fopen("", "r"), nullptr);
    EXPECT_EQ(ff_fopen("d:\\f1.txt", static_cast<const char*>(nullptr)), nullptr);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(FileApi, CopyReportsProgressAndHonoursCancel) {
  require_tool("mkfs.fat");
  ram_card() = RamCard{};
  ram_card().image = make_volume(40, 16);
  const auto data = pattern(307200, 3);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    ff_file_t* f = ff_fopen("d:\\src.bin", "w");
    ASSERT_NE(f, nullptr);
    ff_fwrite(data.data(), 1, data.size(), f);
    ff_fclose(f);
    f = ff_fopen("d:\\tiny.txt", "w");
    ff_fwrite("tiny", 1, 4, f);
    ff_fclose(f);
    drain_hmi();

    ASSERT_EQ(ff_copy("d:\\src.bin", "d:\\dst.bin"), 0);
    EXPECT_EQ(drain_hmi(), (std::vector<std::uint32_t>{0x400D0000u + 42, 0x400D0000u + 85, 0x400D0064u}));
    std::vector<std::uint8_t> back(data.size());
    f = ff_fopen("d:\\dst.bin", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fread(back.data(), 1, back.size(), f), back.size());
    ff_fclose(f);
    EXPECT_EQ(back, data);

    // A file under 100 bytes reports 100 percent once.
    ASSERT_EQ(ff_copy("d:\\tiny.txt", "d:\\tiny2.txt"), 0);
    EXPECT_EQ(drain_hmi(), std::vector<std::uint32_t>{0x400D0064u});

    // Cancel: the copy stops after a chunk and its file is removed.
    ff_copy_cancel = 1;
    ASSERT_EQ(ff_copy("d:\\src.bin", "d:\\cut.bin"), 0);
    EXPECT_EQ(ff_copy_cancel, 0);
    ff_stat_t st{};
    EXPECT_NE(ff_stat("d:\\cut.bin", &st), 0);

    // Wildcards copy every match into the destination directory.
    ASSERT_EQ(ff_mkdir("d:\\BACK"), 0);
    ASSERT_EQ(ff_copy("d:\\tiny*.txt", "d:\\BACK\\x"), 0);
    EXPECT_EQ(ff_stat("d:\\BACK\\tiny.txt", &st), 0);
    EXPECT_EQ(ff_stat("d:\\BACK\\tiny2.txt", &st), 0);
    EXPECT_EQ(ff_remove_matching("d:\\BACK\\*.txt"), 0);
    EXPECT_NE(ff_stat("d:\\BACK\\tiny.txt", &st), 0);
    EXPECT_EQ(ff_copy("d:\\nothing*.bin", "d:\\BACK\\x"), -1);

    // A read that fails in the middle of the file fails the copy.
    const std::uint8_t* mid = data.data() + 392 * 512;
    auto& img = ram_card().image;
    auto at = std::search(img.begin(), img.end(), mid, mid + 512);
    ASSERT_NE(at, img.end());
    ram_card().bad_sector = static_cast<std::uint32_t>((at - img.begin()) / 512);
    EXPECT_EQ(ff_copy("d:\\src.bin", "d:\\bad.bin"), -1);
    ram_card().bad_sector = ~0u;
    int src = 0, code = 0;
    ff_get_last_error(&src, &code);
    EXPECT_EQ(src, FF_ERRSRC_API);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(FileApi, FormatRefusesUdfBeforeWritingAndTheWriteTestKeepsSectorOne) {
  require_tool("mkfs.fat");
  ram_card() = RamCard{};
  ram_card().image = make_volume(64, 32);  // sector 1 is the FSInfo sector
  const std::vector<std::uint8_t> before(ram_card().image.begin(), ram_card().image.begin() + 1024);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    ram_card().raw_writes = 0;
    std::uint64_t kit_writes = ram_card().writes;
    EXPECT_EQ(ff_format('D', "UDF"), FF_ERR_FSTYPE);
    EXPECT_EQ(ff_format('d', "FAT32, udf"), FF_ERR_FSTYPE);
    EXPECT_EQ(ram_card().writes, kit_writes);
    EXPECT_EQ(ff_write_test('D'), 0);
    EXPECT_GT(ram_card().raw_writes, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(ram_card().image.begin(), ram_card().image.begin() + 1024), before);
    ram_card().write_protect = true;
    EXPECT_EQ(ff_write_test('D'), -1);
    ram_card().write_protect = false;
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("UDF is not suppport, do nothing"), std::string::npos);
}

// A drive sync writes back what is cached; a card that is there but holds no
// volume yet has nothing to write and is no failure, while a card that went
// away with its volume is one.
TEST(FileApi, DriveSyncOfACardWithoutAVolumeHasNothingToWrite) {
  ram_card() = RamCard{};
  ram_card().image.assign(8u << 20, 0);
  ram_card().image[446 + 4] = 0x0b;  // a FAT32 partition whose sectors are still blank
  ram_card().image[446 + 8] = 63;
  ram_card().image[446 + 12] = 0x80;
  ram_card().image[510] = 0x55;
  ram_card().image[511] = 0xaa;
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    EXPECT_EQ(ff_drive_sync('D', 0), 0);
    ram_card().present = false;
    ram_media_changed();
    EXPECT_LT(ff_drive_sync('D', 0), 0);
    fwh::drain_log();
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

TEST(FileApi, ReadsVolumesMadeOnAPcExactly) {
  require_tool("mkfs.fat");
  require_tool("mcopy");
  // Files of several sizes, a long name and a subdirectory.
  std::string dir = temp_path("pcfill");
  run("rm -rf " + dir + " && mkdir -p " + dir + "/Sub\\ Folder");
  struct File {
    std::string name;
    std::vector<std::uint8_t> data;
  };
  std::vector<File> files = {{"A.TXT", pattern(1, 4)},
                             {"Holiday picture number one.jpg", pattern(70001, 5)},
                             {"Sub Folder/deep file.bin", pattern(131072 + 513, 6)},
                             {"EMPTY.DAT", {}}};
  for (const auto& f : files) ASSERT_TRUE(write_file(dir + "/" + f.name, f.data));
  struct Vol {
    unsigned mib;
    int bits;
  };
  for (Vol v : {Vol{4, 12}, Vol{32, 16}, Vol{64, 32}}) {
    SCOPED_TRACE("FAT" + std::to_string(v.bits));
    ram_card() = RamCard{};
    ram_card().image = make_volume(v.mib, v.bits, dir);
    auto r = fwh::run_bare(kServices, [&] {
      start_storage_on_ram_card();
      for (const auto& f : files) {
        std::string path = "d:\\" + f.name;
        for (auto& c : path)
          if (c == '/') c = '\\';
        ff_file_t* h = ff_fopen(path.c_str(), "r");
        ASSERT_NE(h, nullptr) << path;
        std::vector<std::uint8_t> back(f.data.size() + 10);
        EXPECT_EQ(ff_fread(back.data(), 1, back.size(), h), f.data.size()) << path;
        back.resize(f.data.size());
        EXPECT_EQ(back, f.data) << path;
        ff_fclose(h);
      }
      ff_vol_info_t vol{};
      ASSERT_EQ(ff_getvol('D', &vol), 0);
      EXPECT_STREQ(vol.label, "MKFSVOL    ");
      EXPECT_EQ(vol.values[0], v.bits);
    });
    ASSERT_TRUE(r.body_finished) << r.detail;
  }
  run("rm -rf " + dir);
}

TEST(FileApi, ARefusedChdirKeepsTheCurrentDirectoryAndPreallocGrowsTheDirectory) {
  require_tool("fsck.fat");
  ram_card() = RamCard{};
  ram_card().image = make_volume(64, 32);
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    // A directory whose path (305 characters) is too long to be kept as the
    // current one, though the kit could go there.
    std::string deep = "d:";
    for (char c = 'a'; deep.size() < 305; ++c) {
      const std::size_t n = std::min<std::size_t>(60, 305 - deep.size() - 1);
      deep.append("\\").append(n, c);
      ASSERT_EQ(ff_mkdir(deep.c_str()), 0) << deep;
    }
    ASSERT_EQ(deep.size(), 305u);
    ASSERT_EQ(ff_mkdir("d:\\DCIM"), 0);
    ASSERT_EQ(ff_chdir("d:\\DCIM"), 0);
    EXPECT_EQ(ff_chdir(deep.c_str()), -1);
    EXPECT_STREQ(ff_get_cwd(), "d:\\DCIM\\");
    ff_file_t* f = ff_fopen("rel.txt", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite("here", 1, 4, f), 4u);
    ASSERT_EQ(ff_fclose(f), 0);
    ff_stat_t st{};
    EXPECT_EQ(ff_stat("d:\\DCIM\\rel.txt", &st), 0);
    EXPECT_NE(ff_stat((deep + "\\rel.txt").c_str(), &st), 0);

    // 100 entries of 32 bytes: 7 sectors, 7 clusters of 512 bytes behind the
    // directory's first one.
    ff_dev_info_t dev{};
    ASSERT_EQ(ff_getdev('D', &dev), 0);
    ASSERT_EQ(dev.sectors_per_cluster, 1u);
    const std::uint64_t free_before = dev.free_clusters;
    EXPECT_EQ(ff_mkdir_prealloc("d:\\PRE", 100, 0), 7);
    ASSERT_EQ(ff_getdev('D', &dev), 0);
    EXPECT_EQ(free_before - dev.free_clusters, 8u);
    f = ff_fopen("d:\\PRE\\in the preallocated directory.txt", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fclose(f), 0);
    // More entries than a directory may hold: refused, and no directory is
    // left behind.
    EXPECT_LT(ff_mkdir_prealloc("d:\\HUGE", 70000, 0), 0);
    EXPECT_NE(ff_stat("d:\\HUGE", &st), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::string img = save_card("prealloc.img");
  expect_fsck_clean(img);
  std::string dir = mtools("mdir -/ ::/PRE", img);
  EXPECT_NE(dir.find("in the preallocated directory.txt"), std::string::npos) << dir;
  std::remove(img.c_str());
}

TEST(FileApi, ShortNamesOutsideLatin1ListAndReopenInBothModes) {
  require_tool("mkfs.fat");
  require_tool("mcopy");
  // A PC's short names with code page characters Latin-1 lacks: a first byte
  // 0x05 (σ, stored so because 0xe5 marks a free entry) and αΓ (0xe0 0xe2),
  // patched into entries mcopy made, beside a file really named "_X.TXT".
  std::string img = fat_image("cp437_greek.img", 32, 16);
  struct File {
    const char* pc_name;
    const char* raw11;  // the short entry after patching
    std::string text;
  };
  const File files[] = {{"SX.TXT", "\x05X      TXT", "sigma"},
                        {"AG.TXT", "\xe0\xe2      TXT", "alpha gamma"},
                        {"_X.TXT", "_X      TXT", "underscore"}};
  int st = -1;
  for (const File& f : files) {
    const std::string src = temp_path(f.pc_name);
    ASSERT_TRUE(write_file(src, std::vector<std::uint8_t>(f.text.begin(), f.text.end())));
    std::string out = mtools(std::string("mcopy ") + src + " ::/" + f.pc_name, img, &st);
    ASSERT_EQ(st, 0) << out;
    std::remove(src.c_str());
  }
  ram_card() = RamCard{};
  ram_card().image = read_file(img);
  auto& image = ram_card().image;
  for (const char* from : {"SX      TXT", "AG      TXT"}) {
    auto at = std::search(image.begin(), image.end(), from, from + 11);
    ASSERT_NE(at, image.end()) << from;
    const char* to = from[0] == 'S' ? files[0].raw11 : files[1].raw11;
    std::copy(to, to + 11, at);
  }
  auto text_of = [](ff_file_t* f) {
    std::string s(32, '\0');
    s.resize(ff_fread(s.data(), 1, 32, f));
    ff_fclose(f);
    return s;
  };
  auto r = fwh::run_bare(kServices, [&] {
    start_storage_on_ram_card();
    // Mixed volume: 8-bit names are Latin-1 (not whatever a run before left).
    pf_set_config(nullptr);
    // 8-bit: the names listed, each opened by exactly its bytes.
    ASSERT_EQ(ff_set_own_task_mode(FF_MODE_8BIT), 0);
    std::vector<std::string> listed;
    FF_DTA dta;
    for (int e = ff_findfirst("d:\\*.TXT", 127, &dta); e == 0; e = ff_findnext(&dta))
      listed.emplace_back(reinterpret_cast<const char*>(dta.short_name));
    EXPECT_EQ(listed, (std::vector<std::string>{"\xe5X.TXT", "\xe0\xe2.TXT", "_X.TXT"}));
    for (std::size_t i = 0; i < listed.size() && i < 3; ++i) {
      ff_file_t* f = ff_fopen(("d:\\" + listed[i]).c_str(), "r");
      ASSERT_NE(f, nullptr) << listed[i];
      EXPECT_EQ(text_of(f), files[i].text) << listed[i];
    }
    // The byte names only that character: not its Latin-1 capital (Å), and
    // no '_' stands for it.
    EXPECT_EQ(ff_fopen("d:\\\xc5X.TXT", "r"), nullptr);
    EXPECT_EQ(ff_fopen("d:\\_\xe2.TXT", "r"), nullptr);
    // UTF-16: the characters themselves, in either case.
    ASSERT_EQ(ff_set_own_task_mode(FF_MODE_UTF16), 0);
    std::vector<std::u16string> wide;
    for (int e = ff_findfirst(u"d:\\*.TXT", 127, &dta); e == 0; e = ff_findnext(&dta))
      wide.emplace_back(reinterpret_cast<const char16_t*>(dta.short_name));
    EXPECT_EQ(wide, (std::vector<std::u16string>{u"σX.TXT", u"αΓ.TXT", u"_X.TXT"}));
    const char16_t* const by_wide[] = {u"d:\\σx.txt", u"d:\\ΑΓ.TXT", u"d:\\_X.TXT"};
    for (std::size_t i = 0; i < 3; ++i) {
      ff_file_t* f = ff_fopen(by_wide[i], u"r");
      ASSERT_NE(f, nullptr) << i;
      EXPECT_EQ(text_of(f), files[i].text) << i;
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::remove(img.c_str());
}
