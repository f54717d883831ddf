// Firmware files on the simulated board: a python script (struct and zlib)
// builds the file, mcopy puts it on the card, the firmware programs it; an
// independent python reader checks each partition's NAND pages (skipping
// bad blocks) and the partition table's entries against the file. Then the
// media-layout cases of an update, the refusals of the programmer, and the
// card-boot parameter file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "mw/deps.h"
#include "mw/registry.h"
#include "nand_util.h"
#include "neighbours.h"
#include "storage/ff.h"
#include "storage/fw_part.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/nvd.h"
#include "storage/romfs.h"
#include "storage/scardmgr.h"
#include "storage/stk_media.h"
#include "storage/storage.h"
#include "storage/sdsm.h"
#include "sys/ptb.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/pattern.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using nandtest::chip;

fwh::Options with(std::shared_ptr<board::NandChip> c, const std::string& card) {
  return nandtest::with(std::move(c), card, 900 * sim::kSec);
}

const std::string kScripts = std::string(CMAKE_SOURCE_DIR) + "/storage/tests/";

bool has(const std::string& console, const std::string& text) { return console.find(text) != std::string::npos; }

std::string python(const std::string& args) {
  tsup::require_tool(tsup::python3());
  int st = -1;
  std::string out = tsup::run(tsup::python3_stdlib() + " " + args, &st);
  EXPECT_EQ(st, 0) << args << "\n" << out;
  return out;
}

// A file of the given bytes in the temporary directory; its path.
std::string host_file(const std::string& name, const Bytes& b) {
  const std::string p = tsup::temp_path(name);
  tsup::write_file(p, b);
  return p;
}

// Little-endian words of a file's bytes.
std::uint32_t get32(const Bytes& b, std::size_t at) { return flash_le::get32(b.data() + at); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { flash_le::put32(b.data() + at, v); }

// The images of a firmware file and the file built from them.
struct Firmware {
  std::string rom_dir;
  Bytes pri = tsup::pattern(300000, 21);
  Bytes dsp = tsup::pattern(100000, 22);
  Bytes bld = tsup::pattern(5000, 23);
  Bytes pba = tsup::pattern(3000, 24);
  std::string path;

  // Builds the file with the extra builder arguments.
  std::string build(const std::string& name, const std::string& extra = "", bool with_boot = false) {
    rom_dir = tsup::temp_path("fw_rom_src");
    fs::remove_all(rom_dir);
    fs::create_directories(rom_dir + "/img");
    tsup::write_file(rom_dir + "/logo.jpg", tsup::pattern(300000, 25));
    tsup::write_file(rom_dir + "/img/a.jpg", tsup::pattern(100, 26));
    const std::string rom = tsup::temp_path("fw_rom.img");
    python(kScripts + "romfs_image.py " + rom_dir + " " + rom);
    path = tsup::temp_path(name);
    std::string args = kScripts + "fwfile_image.py " + path + " pri=" + host_file("fw_pri.bin", pri) +
                       " rom=" + rom + " dsp=" + host_file("fw_dsp.bin", dsp);
    if (with_boot) args += " bld=" + host_file("fw_bld.bin", bld) + " pba=" + host_file("fw_pba.bin", pba);
    python(args + " " + extra);
    return path;
  }
};

// A 64 MiB FAT32 card holding the given host files under their names.
std::string card_with(const std::string& name, const std::map<std::string, std::string>& files) {
  tsup::require_tool("mkfs.fat");
  tsup::require_tool("mcopy");
  const std::string img = tsup::fat_image(name, 64, 32);
  for (const auto& [card_name, host] : files) {
    int st = -1;
    std::string out = tsup::mtools("mcopy -o " + host + " ::/" + card_name, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  return img;
}

// Waits (in the body) until drive D takes files.
bool wait_card() {
  for (int i = 0; i < 1200; ++i) {
    ff_file_t* f = ff_fopen("D:\\PROBE.TXT", "w");
    if (f != nullptr) {
      ff_fclose(f);
      ff_remove("D:\\PROBE.TXT");
      return true;
    }
    dly_tsk(50);
  }
  return false;
}

// Waits (in the body) until the start-up is over: drive D takes files and
// the storage task has formatted a blank chip's drives A and G.
bool wait_start_up() {
  if (!wait_card()) return false;
  for (int i = 0; i < 1200; ++i) {
    if (flprf_part_type(0) > 0 && flprf_part_type(1) > 0) return true;
    dly_tsk(50);
  }
  return false;
}

// An object store in RAM standing in for the instances: five objects each,
// saves recorded.
struct RamStore {
  std::array<std::array<Bytes, 5>, 2> obj{};
  std::vector<std::pair<int, int>> saves;  // (instance, id) in order
  std::array<std::array<Bytes, 5>, 2> saved{};
  int unreadable = -1;  // an instance whose start fails (its meta-data unreadable)
};
RamStore g_store;

const fwupd_store_ops_t kRamStore{
    [](INT inst) -> INT { return inst == g_store.unreadable ? -21 : 0; },
    [](INT) -> INT { return 0; },
    [](INT inst, INT id, void* buf) -> INT {
      const Bytes& b = g_store.obj[static_cast<std::size_t>(inst)][static_cast<std::size_t>(id)];
      std::memcpy(buf, b.data(), b.size());
      return 0;
    },
    [](INT inst, INT id, const void* buf, UW size) -> INT {
      g_store.saves.emplace_back(inst, id);
      auto* p = static_cast<const std::uint8_t*>(buf);
      g_store.saved[static_cast<std::size_t>(inst)][static_cast<std::size_t>(id)].assign(p, p + size);
      return 0;
    },
    [](INT inst, UB* info) {
      std::memset(info, 0, 96);
      flash_le::put32(info + 4, 5);
      for (int j = 0; j < 5; ++j)
        flash_le::put32(info + 16 + 16 * j,
                        static_cast<std::uint32_t>(g_store.obj[static_cast<std::size_t>(inst)][static_cast<std::size_t>(j)].size()));
    },
};

// Application messages the middleware posted.
std::vector<std::uint32_t> g_msgs;
int on_msg(std::uint32_t m) {
  g_msgs.push_back(m);
  return 0;
}

// Instance 0 holds objects 0 and 2, instance 1 object 4.
void fill_store() {
  g_store = RamStore{};
  g_store.obj[0][0] = tsup::pattern(700, 31);
  g_store.obj[0][2] = tsup::pattern(4096, 32);
  g_store.obj[1][4] = tsup::pattern(33, 33);
}

// The RAM store's objects saved into the firmware's own object store (in a body).
void save_store_in_nand() {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(nvd_api_init(i), 0);
  for (int i = 0; i < 2; ++i)
    for (int id = 0; id < 5; ++id) {
      const Bytes& b = g_store.obj[static_cast<std::size_t>(i)][static_cast<std::size_t>(id)];
      if (b.empty()) continue;
      ASSERT_EQ(nvd_api_save(i, id, b.data(), static_cast<UW>(b.size())), 0);
    }
}

// An object of the firmware's object store, read whole (in a body).
Bytes load(int inst, int id) {
  const INT n = nvd_api_get_size(inst, id);
  EXPECT_GT(n, 0) << inst << "/" << id;
  Bytes b(static_cast<std::size_t>(n > 0 ? n : 0));
  EXPECT_EQ(nvd_api_load(inst, id, b.data()), 0) << inst << "/" << id;
  return b;
}

// ------------------------------------------------------------------ a same-layout update

// Builder arguments that keep the board firmware's end (pba takes two blocks
// from pri: the firmware still ends at block 109) and so the media layout.
const char kSameLayout[] = "nand.3=262144 nand.4=6029312";

// A blank chip whose cells go to `dump` when it is released.
std::shared_ptr<board::NandChip> chip_dumped(const std::string& dump) {
  std::remove(dump.c_str());
  auto c = chip();
  std::string err;
  EXPECT_TRUE(c->attach_file(dump, &err)) << err;
  return c;
}

TEST(FwUpdate, SameLayoutProgramsEveryPartitionAndKeepsTheMedia) {
  Firmware fw;
  const std::string kSame = kSameLayout;
  const std::string file = fw.build("fw_same.bin", kSame, true);
  const std::string card = card_with("fwupd_same.img", {{"FW.BIN", file}});
  const std::string dump = tsup::temp_path("fwupd_same.nand");
  auto c = chip_dumped(dump);
  std::string err;
  c->set_bad(8);  // inside pri, from the factory
  c->arm_fault(board::NandChip::Fault::kProgram, 9);  // a pri block that fails its program
  fill_store();
  int last_percent = -1;
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        // Fields of the boot environment the programmer must keep.
        ptb_t t;
        get_ptb(t.raw.data());
        ptb_dev_t d = t.dev().valid() ? t.dev() : ptb_dev_t::defaults();
        std::memcpy(d.sn.data(), "SN-0042", 7);
        d.set_rtc_offset(-123456);
        d.usbdl_mode = 1;
        t.set_dev(d);
        ASSERT_EQ(set_ptb(t.raw.data()), 0);
        fwupd_set_store(&kRamStore);
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", [](INT p, void* a) { *static_cast<int*>(a) = p; }, &last_percent),
                  0);
        fwupd_set_store(nullptr);
        ff_stat_t st{};
        EXPECT_NE(ff_stat("D:\\nvd_0.bin", &st), 0);  // backups removed
        EXPECT_NE(ff_stat("D:\\nvd_1.bin", &st), 0);
        ASSERT_EQ(get_ptb(t.raw.data()), 0);
        const ptb_dev_t back = t.dev();
        EXPECT_EQ(std::string(back.sn.data(), 7), "SN-0042");
        EXPECT_EQ(back.rtc_offset(), -123456);
        EXPECT_EQ(back.usbdl_mode, 0);  // a new boot loader resets the switches
        EXPECT_EQ(back.auto_boot, 1);
        EXPECT_EQ(nand_is_bad_block(9), 2);
        fwh::drain_log();
      },
      with(c, card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(last_percent, 100);
  for (const char* line :
       {"firmware program pre-process", "nvd-pref object 0 load", "nvd-pref object 2 load", "nvd-pref backup success",
        "nvd-calib object 4 load", "firmware program pre-process success", "kernel image found in firmware!",
        "Initial bad block. <block 8>", "program failed. <block 9, page 0, pages 8>", "verifying image crc ... done",
        "------ Report ------", "Program to BLD success", "Program to PBA success", "Program to kernel success",
        "Program to romfs success", "Program to DSP success", "firmware program post-process success"})
    EXPECT_TRUE(has(r.console, line)) << line;
  // The start-up format of drives A and G ended before the update began.
  for (const char* line :
       {"erase partition!", "format a success", "restore success", "Program to BST", "pf_format failed"})
    EXPECT_FALSE(has(r.console, line)) << line;
  EXPECT_TRUE(g_store.saves.empty());
  c.reset();  // the dump now holds the chip

  std::string out = python(kScripts + "fwfile_check.py " + dump + " " + file);
  EXPECT_EQ(out,
            "bld ok\npba ok\npri ok\nrom ok\ndsp ok\ntable ok\n"
            "dev sn=SN-0042 usbdl=0 auto_boot=1 rtc=-123456 magic=ok cmdline=mmc8=disable prf2=mixedvol "
            "320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9\n");

  // The next start mounts the programmed ROM file system as drive Z.
  auto again = std::make_shared<board::NandChip>(board::NandGeometry{});
  ASSERT_TRUE(again->attach_file(dump, &err)) << err;
  auto r2 = fwh::boot(
      [&] {
        EXPECT_EQ(romfs_is_init(), 1);
        EXPECT_EQ(romfs_fsize("logo.jpg"), 300000);
        EXPECT_EQ(romfs_fsize("img/a.jpg"), 100);
        fwh::drain_log();
      },
      with(again, ""));
  ASSERT_TRUE(r2.body_finished) << r2.detail;
  EXPECT_TRUE(has(r2.console, "ROMFS: initialized"));
  again.reset();

  // The same script gives the same file.
  Firmware fw2;
  EXPECT_EQ(tsup::read_file(fw2.build("fw_same2.bin", kSame, true)), tsup::read_file(file));
  std::remove(dump.c_str());
}

// A first boot with the firmware file on the card: the update starts as
// soon as the card takes files, while the blank chip's drives A and G are
// still being formatted. The update waits for that format instead of
// stopping the partitions under it.
TEST(FwUpdate, UpdateAtTheFirstBootOfABlankChipWaitsForTheStartUpFormat) {
  Firmware fw;
  const std::string file = fw.build("fw_first.bin", kSameLayout, true);
  const std::string card = card_with("fwupd_first.img", {{"FW.BIN", file}});
  const std::string dump = tsup::temp_path("fwupd_first.nand");
  auto c = chip_dumped(dump);
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_card());
        // The start-up format is still running when the update begins.
        EXPECT_LE(flprf_part_type(0), 0);
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), 0);
        EXPECT_GT(flprf_part_type(0), 0);
        EXPECT_GT(flprf_part_type(1), 0);
        ff_stat_t st{};
        EXPECT_NE(ff_stat("D:\\nvd_0.bin", &st), 0);
        EXPECT_NE(ff_stat("D:\\nvd_1.bin", &st), 0);
        // Both storage drives take files after the update (mounted again, as
        // after any update that stopped their partitions).
        EXPECT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
        EXPECT_EQ(scardmgr_mount(SCM_SLOT_NAND2), 0);
        for (const char* name : {"A:\\AFTER.TXT", "G:\\AFTER.TXT"}) {
          ff_file_t* f = ff_fopen(name, "w");
          ASSERT_NE(f, nullptr) << name;
          EXPECT_EQ(ff_fwrite("first", 1, 5, f), 5u) << name;
          EXPECT_EQ(ff_fclose(f), 0) << name;
        }
        fwh::drain_log();
      },
      with(c, card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const char* line : {"A drive is not formatted: format a", "G drive is not formatted: format g",
                           "firmware program pre-process success", "firmware program post-process success"})
    EXPECT_TRUE(has(r.console, line)) << line;
  for (const char* line : {"pf_format failed", "flprf2_format_drive failed", "nftl_api_init fail",
                           "post-process failure", "erase partition!"})
    EXPECT_FALSE(has(r.console, line)) << line;
  c.reset();
  const std::string out = python(kScripts + "fwfile_check.py " + dump + " " + file);
  EXPECT_EQ(out.substr(0, out.find("dev ")), "bld ok\npba ok\npri ok\nrom ok\ndsp ok\ntable ok\n");
  std::remove(dump.c_str());
}

// Drives A and G held by another task: a media change of drive A waits
// until they are given back, and an update refuses after its wait with a
// clear error, before it backs up or programs anything.
TEST(FwUpdate, HeldStorageDrivesDeferTheirChangesAndRefuseTheUpdateAfterItsWait) {
  Firmware fw;
  const std::string file = fw.build("fw_held.bin", kSameLayout, true);
  const std::string card = card_with("fwupd_held.img", {{"FW.BIN", file}});
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        nandtest::g_events.clear();
        scardmgr_register_callback(nandtest::on_event);
        ASSERT_EQ(stk_nand_media_claim(1000), E_OK);
        ASSERT_EQ(stk_post_insert_a(), E_OK);
        dly_tsk(2000);
        EXPECT_TRUE(nandtest::g_events.empty()) << "drive A changed while held";
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), E_TMOUT);
        get_tim(&t1);
        EXPECT_GE(t1.ltime - t0.ltime, 180000u);
        ff_stat_t st{};
        EXPECT_NE(ff_stat("D:\\nvd_0.bin", &st), 0);
        stk_nand_media_release();
        EXPECT_TRUE(nandtest::wait_ready(SCM_SLOT_NAND, 5000)) << "drive A's change after the release";
        fwh::drain_log();
      },
      with(chip(), card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "firmware update: drives A and G still busy (-50), nothing programmed"));
  for (const char* line : {"firmware program pre-process", "Program to"}) EXPECT_FALSE(has(r.console, line)) << line;
}

// The same script gives the same NAND image: two runs of the builder, each
// file programmed onto a fresh chip, leave the firmware partitions and the
// table page for page the same.
TEST(FwUpdate, TheSameScriptGivesTheSameNandImage) {
  std::vector<std::shared_ptr<board::NandChip>> chips;
  for (const char* name : {"fw_twice_a.bin", "fw_twice_b.bin"}) {
    Firmware fw;
    const std::string file = fw.build(name);
    const std::string card = card_with(std::string("fwupd_") + name + ".img", {{"FW.BIN", file}});
    fill_store();
    auto c = chip();
    auto r = fwh::boot(
        [&] {
          ASSERT_TRUE(wait_start_up());
          nandtest::wait_quiet();
          fwupd_set_store(&kRamStore);
          EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), 0);
          fwupd_set_store(nullptr);
        },
        with(c, card));
    ASSERT_TRUE(r.body_finished) << r.detail;
    chips.push_back(c);
  }
  std::size_t programmed = 0;
  for (std::uint64_t page = 0; page < 109ull * 64; ++page) {
    const auto a = chips[0]->page_bytes(page);
    ASSERT_EQ(a, chips[1]->page_bytes(page)) << "page " << page;
    programmed += a != std::vector<std::uint8_t>(a.size(), 0xff) ? 1 : 0;
  }
  EXPECT_GT(programmed, 150u);  // pri, rom, dsp and the table
}

// ------------------------------------------------------------------ moved media partitions

TEST(FwUpdate, EarlierFirmwareEndMovesRawAndStorageWhichAreErasedAndFormatted) {
  Firmware fw;
  // pri shrinks from 48 to 16 blocks: raw, stg2 and stg start 32 blocks earlier.
  const std::string file = fw.build("fw_moved.bin", "nand.4=2097152 media.stg2=16777216");
  const std::string card = card_with("fwupd_moved.img", {{"FW.BIN", file}});
  fill_store();
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        nand_host_t* h = nand_get_host();
        const nand_layout_part_t pref = h->layout[NP_PREF];
        fwupd_set_store(&kRamStore);
        // Through the middleware's firmware-update command, which posts the outcome.
        g_msgs.clear();
        mw_registry.app_msg_cb = on_msg;
        EXPECT_EQ(mw_firmware_update(0, u"D:\\FW.BIN"), 0);
        EXPECT_LT(mw_firmware_update(0, u"D:\\NONE.BIN"), 0);
        EXPECT_EQ(g_msgs, (std::vector<std::uint32_t>{0x40060000u, 0x40060001u}));
        mw_registry.app_msg_cb = nullptr;
        fwupd_set_store(nullptr);
        EXPECT_EQ(fwprog_nand_pair(MP_PRI), (fw_pair_t{5, 16}));
        EXPECT_EQ(h->layout[NP_RAW].first, 77u);
        EXPECT_EQ(h->layout[NP_STG2].first, 141u);
        EXPECT_EQ(h->layout[NP_PREF], pref);
        // Drive A works on its new blocks.
        EXPECT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
        ff_file_t* f = ff_fopen("A:\\AFTER.TXT", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fwrite("moved", 1, 5, f), 5u);
        EXPECT_EQ(ff_fclose(f), 0);
        fwh::drain_log();
      },
      with(chip(), card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (const char* line : {"mp-raw erase partition!", "mp-stg2 erase partition!", "mp-stg erase partition!",
                           "format a success", "format g success", "firmware program post-process success"})
    EXPECT_TRUE(has(r.console, line)) << line;
  for (const char* line : {"mp-pref erase partition!", "mp-calib erase partition!", "restore success"})
    EXPECT_FALSE(has(r.console, line)) << line;
  EXPECT_TRUE(g_store.saves.empty());
}

// Firmware partitions that grow over the media partitions in use: the
// running translation layers of stg2 and stg must not write their tables
// into blocks that now hold the new firmware when the update stops them.
TEST(FwUpdate, LaterFirmwareEndKeepsTheNewImagesWholeOverTheOldTableAreas) {
  struct Case {
    const char* name;
    const char* args;
    bool program_only;  // no post-process: the old partitions must stay stopped
  };
  // rom from block 173 (stg2's table area 173-176); dsp from 237 (stg's 237-240).
  const Case cases[] = {{"rom over stg2", "nand.4=22020096", false},
                        {"dsp over stg", "nand.4=25165824", false},
                        {"program only", "nand.4=25165824", true}};
  for (const Case& k : cases) {
    Firmware fw;
    const std::string file = fw.build("fw_grow.bin", k.args);
    const std::string card = card_with("fwupd_grow.img", {{"FW.BIN", file}});
    const std::string dump = tsup::temp_path("fwupd_grow.nand");
    std::remove(dump.c_str());
    auto c = chip();
    std::string err;
    ASSERT_TRUE(c->attach_file(dump, &err)) << err;
    fill_store();
    auto r = fwh::boot(
        [&] {
          ASSERT_TRUE(wait_start_up());
          // The translation layers of drive A and G run before the update
          // (drive G formatted by the storage task after drive A's first format).
          for (int i = 0; i < 1200 && !(nftl_api_is_init(NP_STG) && nftl_api_is_init(NP_STG2)); ++i) dly_tsk(50);
          ASSERT_TRUE(nftl_api_is_init(NP_STG));
          ASSERT_TRUE(nftl_api_is_init(NP_STG2));
          // A file on drive A with unsaved tables behind it.
          ASSERT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
          ff_file_t* f = ff_fopen("A:\\BEFORE.TXT", "w");
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(ff_fwrite("before", 1, 6, f), 6u);
          EXPECT_EQ(ff_fclose(f), 0);
          fwupd_set_store(&kRamStore);
          if (k.program_only) {
            EXPECT_EQ(fw_update_program_only("D:\\FW.BIN", nullptr, nullptr), 0);
            // Nothing restarts or flushes the old partitions over the new images.
            for (int row : {NP_RAW, NP_STG2, NP_STG}) {
              EXPECT_FALSE(nftl_api_is_init(row)) << row;
              EXPECT_LT(nftl_api_init(row, row > NP_RAW ? 1 : 0), 0) << row;
              EXPECT_LT(nftl_api_sync(row), 0) << row;
            }
            EXPECT_NE(nand_get_host()->geom[NP_PREF].zones, 0u);  // the object stores keep theirs
          } else {
            EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), 0) << k.name;
            // Drive A moved: formatted on its new blocks, as empty as drive G.
            EXPECT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
            ff_stat_t st{};
            EXPECT_NE(ff_stat("A:\\BEFORE.TXT", &st), 0);
            f = ff_fopen("A:\\AFTER.TXT", "w");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(ff_fwrite("after", 1, 5, f), 5u);
            EXPECT_EQ(ff_fclose(f), 0);
            EXPECT_EQ(nftl_api_sync(NP_STG), 0);
          }
          fwupd_set_store(nullptr);
          fwh::drain_log();
        },
        with(c, card));
    ASSERT_TRUE(r.body_finished) << r.detail;
    if (!k.program_only) {
      for (const char* line : {"mp-raw erase partition!", "mp-stg2 erase partition!", "mp-stg erase partition!",
                               "format a success", "format g success", "firmware program post-process success"})
        EXPECT_TRUE(has(r.console, line)) << k.name << ": " << line;
    }
    EXPECT_FALSE(has(r.console, "nftl_api_deinit fail")) << k.name;
    c.reset();
    const std::string out = python(kScripts + "fwfile_check.py " + dump + " " + file);
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << k.name << "\n" << out;
    EXPECT_EQ(out.substr(0, out.find("table ok")), "pri ok\nrom ok\ndsp ok\n") << k.name << "\n" << out;
    std::remove(dump.c_str());
  }
}

TEST(FwUpdate, MovedPrefIsErasedAndItsObjectsComeBackFromTheBackupFile) {
  Firmware fw;
  const std::string file = fw.build("fw_pref.bin", "media.pref=1048576");
  const std::string card = card_with("fwupd_pref.img", {{"FW.BIN", file}});
  fill_store();
  Bytes backup;
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        fwupd_set_store(&kRamStore);
        // The backup file alone first: descriptor, then the objects at 512.
        ASSERT_EQ(fw_update_backup_only("D:\\FW.BIN"), 0);
        ff_file_t* f = ff_fopen("D:\\nvd_0.bin", "r");
        ASSERT_NE(f, nullptr);
        backup.resize(512 + 700 + 4096 + 1);
        backup.resize(ff_fread(backup.data(), 1, static_cast<std::uint32_t>(backup.size()), f));
        ff_fclose(f);
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), 0);
        fwupd_set_store(nullptr);
        ff_stat_t st{};
        EXPECT_NE(ff_stat("D:\\nvd_0.bin", &st), 0);
        fwh::drain_log();
      },
      with(chip(), card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_EQ(backup.size(), 512u + 700 + 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(backup.data()), 9), "D:\\FW.BIN");
  auto word = [&](std::size_t at) { return flash_le::get32(backup.data() + at); };
  EXPECT_EQ(word(40), 5u);            // object count
  EXPECT_EQ(word(44), 2u);            // saved
  EXPECT_EQ(word(48 + 8), 700u);      // offset of object 2
  EXPECT_EQ(word(68), 700u);          // size of object 0
  EXPECT_EQ(word(68 + 8), 4096u);     // size of object 2
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(backup.data() + 88)), "D:\\nvd_0.bin");
  EXPECT_EQ(word(104), 4796u);        // total
  EXPECT_EQ(word(108), 4096u);        // largest
  EXPECT_EQ(Bytes(backup.begin() + 512, backup.begin() + 1212), g_store.obj[0][0]);
  EXPECT_EQ(Bytes(backup.begin() + 1212, backup.end()), g_store.obj[0][2]);
  for (const char* line : {"mp-pref erase partition!", "nvd-pref object 0 save", "nvd-pref object 2 save",
                           "nvd-pref restore success"})
    EXPECT_TRUE(has(r.console, line)) << line;
  EXPECT_FALSE(has(r.console, "mp-calib erase partition!"));
  // Instance 0's objects written back byte for byte; instance 1 untouched.
  EXPECT_EQ(g_store.saves, (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}}));
  EXPECT_EQ(g_store.saved[0][0], g_store.obj[0][0]);
  EXPECT_EQ(g_store.saved[0][2], g_store.obj[0][2]);
}

// The same update through the firmware's own object store on the NAND: the
// objects saved before it come back from "nvd_0.bin" into the moved pref,
// byte for byte, and read back from the medium once the instances start
// again. (The next start runs this build, whose own media sizes place pref
// where it was, so the check stays inside the run.)
TEST(FwUpdate, MovedPrefBringsTheObjectStoresObjectsBackFromTheBackupFile) {
  Firmware fw;
  const std::string file = fw.build("fw_pref_nvd.bin", "media.pref=1048576");
  const std::string card = card_with("fwupd_pref_nvd.img", {{"FW.BIN", file}});
  fill_store();
  auto c = chip();
  nand_layout_part_t pref_before{};
  nand_layout_part_t pref_after{};
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        ASSERT_NO_FATAL_FAILURE(save_store_in_nand());
        pref_before = nand_get_host()->layout[NP_PREF];
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), 0);
        pref_after = nand_get_host()->layout[NP_PREF];
        for (int i = 0; i < 2; ++i) {
          ASSERT_EQ(nvd_api_release(i), 0);
          ASSERT_EQ(nvd_api_init(i), 0);
        }
        EXPECT_EQ(load(0, 0), g_store.obj[0][0]);
        EXPECT_EQ(load(0, 2), g_store.obj[0][2]);
        EXPECT_EQ(load(1, 4), g_store.obj[1][4]);
        EXPECT_LE(nvd_api_get_size(0, 1), 0);
        ff_stat_t st{};
        EXPECT_NE(ff_stat("D:\\nvd_0.bin", &st), 0);
        fwh::drain_log();
      },
      with(c, card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(pref_after, pref_before);
  for (const char* line : {"nvd-pref object 0 load", "nvd-pref object 2 load", "nvd-pref backup success",
                           "mp-pref erase partition!", "nvd-pref object 0 save", "nvd-pref object 2 save",
                           "nvd-pref restore success", "firmware program post-process success"})
    EXPECT_TRUE(has(r.console, line)) << line;
  EXPECT_FALSE(has(r.console, "mp-calib erase partition!"));
}

// The file's reserve sets shape the new layout whole (blocks per reserve
// unit and reserve blocks per unit too), and a media size of 0 leaves that
// partition out instead of a row of reserve blocks that cannot start.
TEST(FwUpdate, ReserveSetsAndAZeroSizeOfTheFileShapeTheNewLayout) {
  struct Case {
    const char* name;
    const char* extra;
    nand_layout_part_t stg, stg2;
  };
  // Built-in chip: firmware to block 108, raw 109-172; pref from 4080.
  const Case cases[] = {
      // 3843 blocks in units of 500: 8 zones, max(24, ceil(480 x 48 / 500)) = 47.
      {"units", "reserve.stg=500,48,24,16", {237, 3843, 47, 8, 16}, {173, 64, 24, 1, 16}},
      {"no_stg2", "media.stg2=0", {173, 3907, 24, 4, 16}, {0, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Firmware fw;
    const std::string file = fw.build(std::string("fw_layout_") + k.name + ".bin", k.extra);
    const std::string card = card_with(std::string("fwupd_layout_") + k.name + ".img", {{"FW.BIN", file}});
    fill_store();
    nand_layout_part_t stg{}, stg2{};
    auto r = fwh::boot(
        [&] {
          ASSERT_TRUE(wait_start_up());
          nandtest::wait_quiet();  // drives A and G formatted and open
          fwupd_set_store(&kRamStore);
          EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), 0);
          fwupd_set_store(nullptr);
          stg = nand_get_host()->layout[NP_STG];
          stg2 = nand_get_host()->layout[NP_STG2];
          EXPECT_EQ(nftl_api_is_init(NP_STG2) != 0, k.stg2.blocks != 0);
          // Drive A works on its new blocks.
          EXPECT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
          ff_file_t* f = ff_fopen("A:\\AFTER.TXT", "w");
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(ff_fwrite("laid out", 1, 8, f), 8u);
          EXPECT_EQ(ff_fclose(f), 0);
          fwh::drain_log();
        },
        with(chip(), card));
    ASSERT_TRUE(r.body_finished) << r.detail;
    EXPECT_EQ(stg, k.stg);
    EXPECT_EQ(stg2, k.stg2);
    for (const char* line : {"mp-stg erase partition!", "format a success", "firmware program post-process success"})
      EXPECT_TRUE(has(r.console, line)) << line;
    EXPECT_FALSE(has(r.console, "nftl_api_init fail"));
  }
}

// An instance that cannot start (its meta-data unreadable) has objects
// nobody can list: its backup fails, and nothing is programmed.
TEST(FwUpdate, AnInstanceThatCannotStartFailsTheBackupAndNothingIsProgrammed) {
  Firmware fw;
  const std::string file = fw.build("fw_unreadable.bin", "media.pref=1048576");
  const std::string card = card_with("fwupd_unreadable.img", {{"FW.BIN", file}});
  fill_store();
  g_store.unreadable = 0;
  fw_pair_t pri{};
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        fwupd_set_store(&kRamStore);
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), -17);
        fwupd_set_store(nullptr);
        pri = fwprog_nand_pair(MP_PRI);
        fwh::drain_log();
      },
      with(chip(), card));
  g_store.unreadable = -1;
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "nvd-pref backup failed"));
  EXPECT_TRUE(has(r.console, "firmware program pre-process failure"));
  for (const char* line : {"no object load", "Program to", "erase partition!"}) EXPECT_FALSE(has(r.console, line)) << line;
  EXPECT_EQ(pri, (fw_pair_t{5, 48}));
}

// Across a restart: the next start lays the media out with this build's own
// sizes, so the update that the restart checks is one that moves pref to
// those blocks. A first update moves pref away (a larger pref), a second one
// (the typical sizes) moves it back; each brings the objects back from
// "nvd_0.bin", and the next start reads them from the medium byte for byte,
// the one saved between the two updates too.
TEST(FwUpdate, PrefMovedBackToItsBuiltInPlaceKeepsTheObjectsAcrossARestart) {
  Firmware away_fw;
  const std::string away = away_fw.build("fw_pref_away.bin", "media.pref=1048576");
  Firmware home_fw;
  const std::string home = home_fw.build("fw_pref_home.bin");
  const std::string card = card_with("fwupd_pref_back.img", {{"AWAY.BIN", away}, {"HOME.BIN", home}});
  fill_store();
  const Bytes between = tsup::pattern(2000, 34);
  auto c = chip();
  nand_layout_part_t built_in{}, moved{}, back{};
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        ASSERT_NO_FATAL_FAILURE(save_store_in_nand());
        built_in = nand_get_host()->layout[NP_PREF];
        ASSERT_EQ(fw_update_from_file("D:\\AWAY.BIN", nullptr, nullptr), 0);
        moved = nand_get_host()->layout[NP_PREF];
        ASSERT_EQ(nvd_api_save(0, 3, between.data(), static_cast<UW>(between.size())), 0);
        ASSERT_EQ(fw_update_from_file("D:\\HOME.BIN", nullptr, nullptr), 0);
        back = nand_get_host()->layout[NP_PREF];
        fwh::drain_log();
      },
      with(c, card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(moved, built_in);
  EXPECT_EQ(back, built_in);
  std::size_t erased = 0, restored = 0;
  for (std::size_t at = 0; (at = r.console.find("mp-pref erase partition!", at)) != std::string::npos; ++at) ++erased;
  for (std::size_t at = 0; (at = r.console.find("nvd-pref restore success", at)) != std::string::npos; ++at) ++restored;
  EXPECT_EQ(erased, 2u);
  EXPECT_EQ(restored, 2u);
  EXPECT_TRUE(has(r.console, "nvd-pref object 3 save"));

  r = fwh::boot(
      [&] {
        EXPECT_EQ(nand_get_host()->layout[NP_PREF], built_in);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(nvd_api_init(i), 0);
        EXPECT_EQ(load(0, 0), g_store.obj[0][0]);
        EXPECT_EQ(load(0, 2), g_store.obj[0][2]);
        EXPECT_EQ(load(0, 3), between);
        EXPECT_EQ(load(1, 4), g_store.obj[1][4]);
        EXPECT_EQ(nvd_api_get_size(0, 1), 0);
        fwh::drain_log();
      },
      with(c, ""));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_FALSE(has(r.console, "reset meta-data")) << r.console;
  EXPECT_FALSE(has(r.console, "crc error"));
}

TEST(FwUpdate, FullCardOrWrongMediaLayoutStopBeforeAnythingIsErasedAndTheBackupsServeARestore) {
  Firmware fw;
  const std::string file = fw.build("fw_full.bin");
  Firmware big;
  // The media partitions no longer fit the chip.
  const std::string wrong = big.build("fw_wrong.bin", "media.raw=600000000");
  Firmware zones;
  // Every zone of raw all reserve: blocks per zone less reserve would wrap.
  const std::string zone = zones.build("fw_zone.bin", "reserve.raw=10,24,24,0");
  Firmware moved;
  const std::string pref = moved.build("fw_full_pref.bin", "media.pref=1048576");
  const std::string card = card_with("fwupd_full.img", {{"FW.BIN", file}, {"WRONG.BIN", wrong}, {"ZONE.BIN", zone}, {"PREF.BIN", pref}});
  fill_store();
  for (auto& o : g_store.obj[1]) o.resize(20u << 20);  // 100 MiB on a 64 MiB card
  std::array<UB, 2048> before{};
  std::string before_restore;
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        get_ptb(before.data());
        fwupd_set_store(&kRamStore);
        EXPECT_EQ(fw_update_from_file("D:\\FW.BIN", nullptr, nullptr), -17);
        board::NandChip& n = fwh::board().nand();
        for (UW b = 5; b < 109; ++b) EXPECT_TRUE(n.block_erased(b)) << b;  // nothing programmed
        std::array<UB, 2048> after{};
        get_ptb(after.data());
        EXPECT_EQ(after, before);
        // Layouts that do not fit or cannot start: nothing is programmed,
        // the media stay and so do the backups.
        for (auto& o : g_store.obj[1]) o.clear();
        nand_host_t* h = nand_get_host();
        const nand_layout_part_t stg = h->layout[NP_STG];
        for (const char* name : {"D:\\WRONG.BIN", "D:\\ZONE.BIN"}) {
          EXPECT_EQ(fw_update_from_file(name, nullptr, nullptr), -18) << name;
          for (UW b = 5; b < 109; ++b) ASSERT_TRUE(n.block_erased(b)) << name << " " << b;
          EXPECT_EQ(fwprog_nand_pair(MP_PRI), (fw_pair_t{5, 48})) << name;
          EXPECT_EQ(h->layout[NP_STG], stg) << name;
          EXPECT_TRUE(nftl_api_is_init(NP_STG)) << name;
        }
        ff_stat_t st{};
        EXPECT_EQ(ff_stat("D:\\nvd_0.bin", &st), 0);
        EXPECT_EQ(st.size, 512u + 700 + 4096);
        fwh::drain_log();
        before_restore = fwh::console();
        // A restore-only run from those backups with a file that moves pref:
        // the objects come back and the backup files stay.
        g_store.saves.clear();
        EXPECT_EQ(fw_update_restore_only("D:\\PREF.BIN"), 0);
        EXPECT_EQ(g_store.saves, (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}}));
        EXPECT_EQ(g_store.saved[0][2], g_store.obj[0][2]);
        EXPECT_EQ(ff_stat("D:\\nvd_0.bin", &st), 0);
        EXPECT_EQ(ff_stat("D:\\nvd_1.bin", &st), 0);
        fwupd_set_store(nullptr);
        fwh::drain_log();
      },
      with(chip(), card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "not enough space in D to backup pref and calib data"));
  EXPECT_TRUE(has(r.console, "nvd-calib backup failed"));
  EXPECT_TRUE(has(r.console, "firmware program pre-process failure"));
  EXPECT_TRUE(has(r.console, "Wrong NAND partition configuration in firmfl"));
  EXPECT_TRUE(has(r.console, "D:\\ZONE.BIN: firmware program failed"));
  EXPECT_FALSE(has(before_restore, "firmware program post-process"));
  EXPECT_FALSE(has(before_restore, "erase partition!"));
  EXPECT_TRUE(has(r.console, "mp-pref erase partition!"));
}

// ------------------------------------------------------------------ a card as the boot medium

// A board that boots from a card laid out as sector media: the update from
// drive A writes bld, pri, rom and dsp into the card's sectors, the boot
// parameters that load bld into sector 1 of bst (instead of the bootstrap
// the file carries) and the table into ptb (an
// independent reader checks them in the card image); the firmware partitions,
// drive Z and the object store then work from the card, and erasing a
// partition zeroes its sectors and empties its entry.
TEST(FwUpdate, ACardBootMediumTakesTheFirmwareAndServesItsPartitions) {
  Firmware fw;
  const std::string file = fw.build("fw_sm.bin", "bld=" + host_file("fw_bld.bin", fw.bld) +
                                                     " bst=" + host_file("fw_bst.bin", tsup::pattern(2000, 27)));
  const Bytes bytes = tsup::read_file(file);
  tsup::Image card("fwupd_sm_card.img", 64ull << 20);
  const auto logo = tsup::pattern(300000, 25);
  const auto obj = tsup::pattern(700, 41);
  auto c = chip("ecf10095");
  int last_percent = -1;
  auto r = fwh::boot(
      [&] {
        nandtest::g_events.clear();
        scardmgr_register_callback(nandtest::on_event);
        ASSERT_TRUE(nandtest::wait_ready(SCM_SLOT_SD));
        nandtest::wait_quiet();
        ASSERT_EQ(scardmgr_mount(SCM_SLOT_NAND), 0);
        ff_file_t* f = ff_fopen("A:\\FW.BIN", "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fwrite(bytes.data(), 1, static_cast<std::uint32_t>(bytes.size()), f), bytes.size());
        ASSERT_EQ(ff_fclose(f), 0);
        // A header that puts pri over the card's storage partition is refused
        // before the layout changes or anything is written.
        Bytes bad = bytes;
        put32(bad, 4 * (51 + 2 * MP_PRI), 57344);
        f = ff_fopen("A:\\BAD.BIN", "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fwrite(bad.data(), 1, static_cast<std::uint32_t>(bad.size()), f), bad.size());
        ASSERT_EQ(ff_fclose(f), 0);
        nandtest::board_boots_from(0x10);
        ASSERT_EQ(sm_dev_init(SCM_SLOT_SD), 0);
        fw_part_reset();
        EXPECT_EQ(fw_update_from_file("A:\\BAD.BIN", nullptr, nullptr), -16);
        EXPECT_EQ(sm_part_get_range(MP_PRI)->first, 1028u);
        EXPECT_EQ(fw_update_from_file("A:\\FW.BIN", [](INT p, void* a) { *static_cast<int*>(a) = p; }, &last_percent),
                  0);
        ff_stat_t st{};
        EXPECT_NE(ff_stat("A:\\nvd_0.bin", &st), 0);  // backups removed
        EXPECT_NE(ff_stat("A:\\nvd_1.bin", &st), 0);
        // The firmware partitions from the card: 700 bytes 100 into a sector
        // are a 412-byte head and a 288-byte tail.
        ASSERT_EQ(fw_part_init(), 0);
        EXPECT_EQ(fw_part_check(FW_PART_DSP), 0);
        const std::uint32_t base = fw_part_get_size(FW_PART_DSP);
        EXPECT_EQ(base, 23556u * 512);
        for (auto [at, length] : {std::pair<UW, UW>{100, 700}, {0, 100000}, {5000, 40000}, {99990, 10}}) {
          Bytes got(length);
          EXPECT_EQ(fw_part_read(got.data(), base + at, length), static_cast<int>(length)) << at;
          EXPECT_TRUE(std::equal(got.begin(), got.end(), fw.dsp.begin() + at)) << at;
        }
        // A "block" of the card is 32 sectors: dsp holds sectors 23556-27651.
        EXPECT_EQ(fw_part_locate(FW_PART_DSP, 736, 4), 23556);
        EXPECT_EQ(fw_part_locate(FW_PART_DSP, 736, 3), -1);
        EXPECT_EQ(fw_part_locate(FW_PART_DSP, 864, 3), 27651);
        EXPECT_EQ(fw_part_locate(FW_PART_DSP, 864, 4), -1);
        EXPECT_EQ(fw_part_locate(FW_PART_DSP, 736, 32), -1);
        // Drive Z from partition rom.
        ASSERT_EQ(romfs_init(), 0);
        EXPECT_EQ(romfs_fsize("logo.jpg"), 300000);
        Bytes got(100);
        EXPECT_EQ(romfs_read_file("logo.jpg", got.data(), 100, 2040), 100);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), logo.begin() + 2040));
        // The object store in partition prf.
        ASSERT_EQ(nvd_api_init(0), 0);
        ASSERT_EQ(nvd_api_save(0, 1, obj.data(), static_cast<UW>(obj.size())), 0);
        Bytes back(obj.size());
        ASSERT_EQ(nvd_api_load(0, 1, back.data()), 0);
        EXPECT_EQ(back, obj);
        nandtest::board_boots_from(0);
        fwh::drain_log();
      },
      with(c, card.path()));
  nandtest::board_boots_from(0);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(last_percent, 100);
  for (const char* line : {"program sm boot parameters", "program pri to SDMMC ...", "program dsp to SDMMC ...",
                           "Program to BST success", "Program to BLD success", "Program to kernel success",
                           "Program to romfs success", "Program to DSP success",
                           "firmware program post-process success", "FW_PART: initialized",
                           "ROMFS: initialized", "pri does not fit the card's firmware area"})
    EXPECT_TRUE(has(r.console, line)) << line;
  const std::string out = python(kScripts + "fwfile_check.py --card " + card.path() + " " + file);
  EXPECT_EQ(out,
            "bld ok\npri ok\nrom ok\ndsp ok\ntable ok\nboot params ok start=516 blocks=512 target=0xc0000000\n"
            "dev sn= usbdl=0 auto_boot=1 rtc=0 magic=ok cmdline=mmc8=disable prf2=mixedvol 320x240=enable "
            "3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9\n");
  // The object store's meta-data at the start of prf (the last 1536 sectors
  // but cal's 512): "NVD0", object 1 of 700 bytes.
  const Bytes meta = card.read((131072ull - 1536) * 512, 64);
  EXPECT_EQ(std::string(meta.begin(), meta.begin() + 4), "NVD0");
  EXPECT_EQ(flash_le::get32(meta.data() + 28), 700u);

  // Next start: erasing dsp zeroes its sectors and empties its entry.
  r = fwh::boot(
      [&] {
        nandtest::g_events.clear();
        scardmgr_register_callback(nandtest::on_event);
        ASSERT_TRUE(nandtest::wait_ready(SCM_SLOT_SD));
        nandtest::board_boots_from(0x10);
        ASSERT_EQ(sm_dev_init(SCM_SLOT_SD), 0);
        fw_part_reset();
        EXPECT_EQ(fw_part_check(FW_PART_DSP), 0);
        EXPECT_EQ(fwprog_erase_partition(MP_DSP), 0);
        EXPECT_EQ(fw_part_check(FW_PART_DSP), -2);
        EXPECT_EQ(fw_part_check(FW_PART_ROM), 0);
        ptb_t t;
        ASSERT_EQ(get_ptb(t.raw.data()), 0);
        EXPECT_TRUE(t.entry(MP_DSP).valid());
        EXPECT_EQ(t.entry(MP_DSP).img_len, 0u);
        nandtest::board_boots_from(0);
        fwh::drain_log();
      },
      with(c, card.path()));
  nandtest::board_boots_from(0);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "erase dsp done")) << r.console;
  EXPECT_EQ(card.read(23556ull * 512, 4096 * 512), Bytes(4096 * 512, 0));
  EXPECT_EQ(flash_le::get32(card.read(13316ull * 512 + 4, 4).data()), 0x66fc328au);  // rom keeps its image
}

// ------------------------------------------------------------------ refusals


TEST(FwProgram, RefusedHeadersWriteNothingAndRefusedImagesOnlyFailThemselves) {
  Firmware fw;
  const Bytes good = tsup::read_file(fw.build("fw_good.bin"));
  const std::size_t pri = get32(good, 24);  // word 6: pri's partition header
  const std::size_t rom = get32(good, 40);
  struct Case {
    const char* name;
    void (*spoil)(Bytes&, std::size_t pri, std::size_t rom);
    int result;
    std::vector<std::string> lines;
    bool writes;  // anything reaches the flash
  };
  const std::vector<Case> cases = {
      {"BACK.BIN", [](Bytes& b, std::size_t, std::size_t) { put32(b, 40, 500); }, -15, {"firmware header is illegal!"}, false},
      {"HIGH.BIN", [](Bytes& b, std::size_t, std::size_t) { put32(b, 52, 0x10000001u); }, -15,
       {"firmware header is illegal!"}, false},
      {"MAGIC.BIN", [](Bytes& b, std::size_t, std::size_t) { put32(b, 56, 0); }, -16, {"no partition info in firmware!"}, false},
      // Bad ranges in files that would also move pri: the layout stays.
      {"SHORT.BIN",
       [](Bytes& b, std::size_t, std::size_t rom) {
         put32(b, 44, static_cast<std::uint32_t>(rom + 200));
         put32(b, 4 * (69 + MP_PRI), 2097152);
       },
       -1, {"romfs found in firmware!", "romfs code is not correct!"}, false},
      {"CUT.BIN",
       [](Bytes& b, std::size_t, std::size_t) {
         b.resize(b.size() - 1);
         put32(b, 4 * (69 + MP_PRI), 2097152);
       },
       -1, {"DSP code is not correct!"}, false},
      {"TINY.BIN", [](Bytes& b, std::size_t, std::size_t) { b.resize(100); }, -9, {"can't read firmware file"}, false},
      // Media layouts that cannot be: refused with the header, before the
      // layout in use changes and before the first erase.
      {"ZONE.BIN",  // raw {10, 24, 24, 0}: 40 blocks in 4 zones, each all reserve
       [](Bytes& b, std::size_t, std::size_t) { put32(b, 4 * 90, 10); }, -18,
       {"Wrong NAND partition configuration in firmfl"}, false},
      {"PER0.BIN",  // stg with no blocks per reserve unit
       [](Bytes& b, std::size_t, std::size_t) { put32(b, 4 * 94, 0); }, -18,
       {"Wrong NAND partition configuration in firmfl"}, false},
      {"COPIES.BIN",  // stg2 asking for 2^32 - 1 table copies
       [](Bytes& b, std::size_t, std::size_t) { put32(b, 4 * 101, 0xffffffffu); }, -18,
       {"Wrong NAND partition configuration in firmfl"}, false},
      {"STG2MAX.BIN",  // a size that rounds up past 2^32
       [](Bytes& b, std::size_t, std::size_t) { put32(b, 4 * 81, 0xffffffffu); }, -18,
       {"Wrong NAND partition configuration in firmfl"}, false},
      {"ZONES.BIN",  // stg in units of 14 blocks with 1 reserve: 275 zones, more than a chunk's page keeps
       [](Bytes& b, std::size_t, std::size_t) {
         put32(b, 4 * 94, 14);
         put32(b, 4 * 95, 0);
         put32(b, 4 * 96, 1);
       },
       -18, {"Wrong NAND partition configuration in firmfl"}, false},
      {"REACH.BIN",  // pri of 4000 blocks: raw would run into pref
       [](Bytes& b, std::size_t, std::size_t) { put32(b, 4 * (69 + MP_PRI), 4000u * 128 * 1024); }, -18,
       {"Wrong NAND partition configuration in firmfl"}, false},
      {"FWFULL.BIN",  // firmware partitions past the chip
       [](Bytes& b, std::size_t, std::size_t) { put32(b, 4 * (69 + MP_PRI), 0xffffffffu); }, -18,
       {"Wrong NAND partition configuration in firmfl"}, false},
      {"CRC.BIN", [](Bytes& b, std::size_t pri, std::size_t) { b[pri + 256 + 1000] ^= 1; }, -3,
       {"verifying image crc ... 0x", "failed: (invalid CRC32 code)!", "Program to kernel failure",
        "Program to romfs success", "Program to DSP success"},
       true},
      {"LEN.BIN", [](Bytes& b, std::size_t pri, std::size_t) { put32(b, pri + 12, get32(b, pri + 12) - 1); }, -2,
       {"failed: (invalid length)!", "Program to kernel failure", "Program to DSP success"}, true},
      {"PMAGIC.BIN", [](Bytes& b, std::size_t pri, std::size_t) { put32(b, pri + 24, 0); }, -1,
       {"failed: (wrong magic number)!"}, true},
      {"VER.BIN", [](Bytes& b, std::size_t pri, std::size_t) { put32(b, pri + 4, 0); }, -4,
       {"failed: (invalid version number)!"}, true},
      {"DATE.BIN", [](Bytes& b, std::size_t pri, std::size_t) { put32(b, pri + 8, 0); }, -5,
       {"failed: (invalid version date)!"}, true},
  };
  std::map<std::string, std::string> files;
  for (const Case& k : cases) {
    Bytes b = good;
    k.spoil(b, pri, rom);
    files[k.name] = host_file(std::string("fwbad_") + k.name, b);
  }
  // A bootstrap over 2048 bytes: only that partition fails.
  Firmware boot;
  files["BST.BIN"] =
      boot.build("fw_bst.bin", "bst=" + host_file("fw_bst_img.bin", tsup::pattern(2049, 40)));
  const std::string card = card_with("fwprog_bad.img", files);
  std::vector<std::string> said(cases.size());
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        board::NandChip& n = fwh::board().nand();
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const Case& k = cases[i];
          fwh::drain_log();
          const std::size_t from = fwh::console().size();
          EXPECT_EQ(fw_update_program_only((std::string("D:\\") + k.name).c_str(), nullptr, nullptr), k.result)
              << k.name;
          // The refused headers come first: the firmware blocks stay blank.
          if (!k.writes) {
            for (UW b = 5; b < 109; ++b) ASSERT_TRUE(n.block_erased(b)) << k.name << " " << b;
            EXPECT_EQ(fwprog_nand_pair(MP_PRI), (fw_pair_t{5, 48})) << k.name;
          }
          fwh::drain_log();
          said[i] = fwh::console().substr(from);
        }
        fwh::drain_log();
        const std::size_t from = fwh::console().size();
        EXPECT_EQ(fw_update_program_only("D:\\BST.BIN", nullptr, nullptr), -2);
        fwh::drain_log();
        const std::string s = fwh::console().substr(from);
        EXPECT_TRUE(has(s, "bst length over 2048 bytes"));
        EXPECT_TRUE(has(s, "Program to BST failure"));
        EXPECT_TRUE(has(s, "Program to kernel success"));
        // Erasing a programmed partition empties its entry; ptb is refused.
        ptb_t t;
        ASSERT_EQ(get_ptb(t.raw.data()), 0);
        ASSERT_EQ(t.entry(MP_ROM).magic, kPtbEntryMagic);
        ASSERT_NE(t.entry(MP_ROM).crc32, 0u);
        EXPECT_EQ(fwprog_erase_partition(MP_ROM), 0);
        for (UW b = 53; b < 93; ++b) EXPECT_TRUE(n.block_erased(b)) << b;
        ASSERT_EQ(get_ptb(t.raw.data()), 0);
        EXPECT_EQ(t.entry(MP_ROM), (ptb_entry_t{0, 0, 0, 0, 0, 0, kPtbEntryMagic}));
        EXPECT_NE(t.entry(MP_PRI).crc32, 0u);
        EXPECT_EQ(fwprog_erase_partition(MP_PTB), -1);
        UW first = 1, count = 1;
        fwprog_locate_partition(MP_PTB, &first, &count);
        EXPECT_EQ(first + count, 0u);
        fwh::drain_log();
        EXPECT_TRUE(has(fwh::console(), "erase rom done"));
      },
      with(chip(), card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (const std::string& line : cases[i].lines) EXPECT_TRUE(has(said[i], line)) << cases[i].name << ": " << line;
}

TEST(FwTools, HostBuilderMatchesThePythonBuilder) {
  const std::string bst = host_file("tool_bst.bin", tsup::pattern(2000, 41));
  const std::string pri = host_file("tool_pri.bin", tsup::pattern(70001, 42));
  const std::string dsp = host_file("tool_dsp.bin", tsup::pattern(3, 43));
  const std::string rom = host_file("tool_rom.bin", tsup::pattern(4096, 44));
  for (const std::string& extra : {std::string(""), std::string(" nand.4=2097152 media.pref=1048576 reserve.stg=900,20,30,16 "
                                                                "ver=3.4 date=2027/1/2 addr.pri=c0200000")}) {
    const std::string args = " bst=" + bst + " pri=" + pri + " rom=" + rom + " dsp=" + dsp + extra;
    const std::string a = tsup::temp_path("tool_py.bin"), b = tsup::temp_path("tool_cpp.bin");
    python(kScripts + "fwfile_image.py " + a + args);
    int st = -1;
    std::string out = tsup::run((std::string(TOOLS_DIR) + "/mkfwfile ") + b + args, &st);
    ASSERT_EQ(st, 0) << out;
    const Bytes file = tsup::read_file(b);
    EXPECT_EQ(file, tsup::read_file(a)) << extra;
    // Image flag bit 0 (the boot loader does not load it): bst and rom only.
    ASSERT_GE(file.size(), 408u);
    for (auto [word, flag] : {std::pair{0, 1u}, {6, 0u}, {10, 1u}, {12, 0u}})
      EXPECT_EQ(get32(file, get32(file, 4 * static_cast<std::size_t>(word)) + 20), flag) << "word " << word << extra;
  }
}

// ------------------------------------------------------------------ card-boot parameters

TEST(SdBoot, VltpromCfgMatchesTheGoldenTextAndParsesBack) {
  const std::string card = card_with("sdboot_cfg.img", {});
  std::string text;
  std::array<UB, 512> blk{};
  auto r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_start_up());
        ASSERT_EQ(ff_chdir("D:\\"), 0);
        EXPECT_EQ(mkboot(), static_cast<INT>(std::strlen("SDBOOT_DDRIO_CALIB\t0x00000000\n")));
        ff_file_t* f = ff_fopen("D:\\vltprom.cfg", "r");
        ASSERT_NE(f, nullptr);
        text.resize(2048);
        text.resize(ff_fread(text.data(), 1, 2048, f));
        ff_fclose(f);
        EXPECT_EQ(sdboot_parse_config(text.c_str(), blk.data()), 0);
        // Later values win; a key without a value stores nothing.
        std::array<UB, 512> b2{};
        sdboot_parse_config("SDBOOT_BLOCKS 0x10, SDBOOT_BLOCKS 20\nSDBOOT_DLL0", b2.data());
        EXPECT_EQ(flash_le::get32(b2.data() + 116), 0x20u);
        EXPECT_EQ(flash_le::get32(b2.data() + 40), 0u);
        EXPECT_EQ(flash_le::get32(b2.data()), kSdbootMagic);
        // The block for bld from a card layout; unknown kinds refused.
        sm_layout_set_range(MP_BLD, 516, 512);
        std::array<UB, 512> p{};
        EXPECT_EQ(sdboot_build_params(2, p.data()), 0);
        EXPECT_EQ(flash_le::get32(p.data() + 112), 516u);
        EXPECT_EQ(flash_le::get32(p.data() + 116), 512u);
        EXPECT_EQ(flash_le::get32(p.data() + 120), 0xc0000000u);
        p.fill(0);
        EXPECT_EQ(sdboot_build_params(5, p.data()), -1);
        EXPECT_EQ(flash_le::get32(p.data()), kSdbootMagic);
        EXPECT_EQ(flash_le::get32(p.data() + 8), 0x100u);
        EXPECT_EQ(flash_le::get32(p.data() + 120), 0u);
        sm_layout_set_range(MP_BLD, 0, 0);
        fwh::drain_log();
      },
      with(chip(), card));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(text,
            "# VELTORA VLTPROM CONFIGURATION FILE\n"
            "# SECTOR MEDIA BOOT\n\n"
            "SDBOOT_START_BLOCK\t0x00000002\n"
            "SDBOOT_BLOCKS\t0x00000000\n"
            "SDBOOT_MEM_TARGET\t0xc0100000\n"
            "SDBOOT_INIT_DELAY\t0x00000100\n"
            "SDBOOT_DRAM_CFG\t\t0x1000000a\n"
            "SDBOOT_DRAM_MODE\t0x00001652\n"
            "SDBOOT_DRAM_EXT_MODE\t0x00000004\n"
            "SDBOOT_DRAM_TIMING1\t0x365a65aa\n"
            "SDBOOT_DRAM_TIMING2\t0x0000002a\n"
            "SDBOOT_DRAM_REF_CTL\t0x00008d2f\n"
            "SDBOOT_DLL0\t\t0x00100620\n"
            "SDBOOT_DLL1\t\t0x00100620\n"
            "SDBOOT_DLL_OCD\t\t0x00000000\n"
            "SDBOOT_DDRIO_CALIB\t0x00000000\n");
  const std::map<int, std::uint32_t> words = {{0, kSdbootMagic}, {2, 0x100},       {4, 0x1000000a}, {5, 0x1652},
                                              {6, 4},            {7, 0x365a65aa},  {8, 0x2a},       {9, 0x8d2f},
                                              {10, 0x100620},    {11, 0x100620},   {28, 2},         {30, 0xc0100000u}};
  for (int w = 0; w < 128; ++w) {
    auto it = words.find(w);
    EXPECT_EQ(flash_le::get32(blk.data() + 4 * w), it == words.end() ? 0u : it->second) << w;
  }
  EXPECT_TRUE(has(r.console, "find token SDBOOT_DRAM_CFG 0x1000000a"));
}

}  // namespace
