// The preference record on the real object store: the stored bytes read by
// an independent python reader, the version check and the restore rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/pref.h"
#include "app/sys_status.h"
#include "board/board.h"
#include "fw_harness.h"
#include "fw_records.h"
#include "storage/nand.h"
#include "storage/nvd.h"
#include "sys/start.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<board::NandChip> blank_chip() {
  auto c = fwrec::blank_chip();
  EXPECT_TRUE(c != nullptr);
  return c;
}

fwh::Options on(std::shared_ptr<board::NandChip> c) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 300 * sim::kSec;
  o.nand = std::move(c);
  return o;
}

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

Bytes object0() {
  // A size of zero or less gives an empty result, so callers check the length before they index
  // into the bytes.
  INT size = nvd_api_get_size(0, 0);
  if (size <= 0) return {};
  Bytes b(static_cast<std::size_t>(size));
  EXPECT_EQ(nvd_api_load(0, 0, b.data()), 0);
  return b;
}

// The record as the python reader decodes it.
std::map<std::string, std::string> decode(const Bytes& rec) {
  tsup::require_tool(tsup::python3());
  const std::string path = tsup::temp_path("pref_object0.bin");
  EXPECT_TRUE(tsup::write_file(path, rec));
  int st = -1;
  const std::string out = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/app/framework/tests/pref_reader.py " + path, &st);
  // The reader's output doubles as the failure text, since a failed decode would otherwise show up
  // only as missing fields.
  EXPECT_EQ(st, 0) << out;
  return fwrec::kv_lines(out);
}

// The build's version from the release code's four digits, as BCD.
unsigned release_bcd(const std::string& rc) {
  unsigned v = 0;
  // Starts at 1 to skip the leading letter, then shifts in one digit per four bits: R0203 gives 0,
  // 2, 0, 3 and so 0x0203.
  for (int i = 1; i <= 4; ++i) v = v << 4 | static_cast<unsigned>(rc[static_cast<std::size_t>(i)] - '0');
  return v;
}

// What one start leaves behind, copied out while the firmware still runs so that the tests can
// check it after the boot has ended.
struct Boot {
  fwh::Run run;
  Bytes stored;       // object 0 after the load
  Bytes in_effect;    // the record in memory after the load
  std::string release;
  bool status_points = false;
  nvd_info_t before{}, after{};  // the store's summary around the load
};

// One start: optionally a record stored first, then pref_load.
Boot boot_load(std::shared_ptr<board::NandChip> c, const Bytes* store_first = nullptr) {
  // The chip is shared, so a caller that passes the same one again starts on the contents left by
  // the previous boot.
  Boot b;
  b.run = fwh::boot(
      [&] {
        if (store_first) {
          ASSERT_EQ(nvd_api_save(0, 0, store_first->data(), static_cast<UW>(store_first->size())), 0);
        }
        // Cleared first, so that status_points can only become true through pref_load itself.
        sys_status.pref = nullptr;
        // Taken after the optional save, so a difference between before and after comes from
        // pref_load alone.
        nvd_api_get_info(0, &b.before);
        EXPECT_EQ(pref_load(), 0);
        nvd_api_get_info(0, &b.after);
        b.status_points = sys_status.pref == &pref;
        b.stored = object0();
        b.in_effect.assign(pref.b, pref.b + PREF_SIZE);
        b.release = verinfo_make_release_code();
      },
      on(std::move(c)));
  EXPECT_TRUE(b.run.body_finished) << b.run.detail;
  return b;
}

TEST(Pref, VersionIsTheBcdOfTheReleaseDigits) {
  struct Case { const char* code; unsigned v; } cases[] = {
      {"R0203", 0x0203}, {"R0123", 0x0123}, {"R9876", 0x9876}, {"R0000", 0}};
  for (const auto& c : cases) EXPECT_EQ(pref_version_of(c.code), c.v) << c.code;
}

TEST(Pref, BlankStoreGetsTheDefaultRecordByteExact) {
  auto c = blank_chip();
  Boot b = boot_load(c);
  EXPECT_TRUE(has(b.run.console, "User preference didn't exist"));
  EXPECT_TRUE(has(b.run.console, "Save default preference"));
  EXPECT_TRUE(has(b.run.console, "Re-load default preference"));
  EXPECT_TRUE(b.status_points);
  // Stops the test here on a short object, because the checks below index up to byte 183.
  ASSERT_EQ(b.stored.size(), 512u);
  EXPECT_EQ(b.stored, b.in_effect);

  auto f = decode(b.stored);
  const std::map<std::string, std::string> want = {
      {"version", std::to_string(release_bcd(b.release))},
      {"language", "7"},
      {"mres", "2"},
      {"auto_off", "12"},
      {"id_text", "PN0000002"},
      {"kept_word", std::to_string(0x77887788u)},
      {"locked_files_limit", "30"},
      {"device_password", "90817263"},
      {"label", "LUMORA"},
      {"label_first", "0x004c"},
      {"stamp_speed_off_limit", "120"},
      {"user_id", " "},
      {"default_reset", "0"},
      {"rc_bitrate_100k", "150"},
      {"ae_bias", "6"},
      {"dc_power", "1"},
      {"mres_alt", "2"},
      {"dummy_logo_disable", "1"},
  };
  // Looking up a name the reader did not print gives an empty string, so a missing field fails
  // here as well.
  for (const auto& [k, v] : want) EXPECT_EQ(f[k], v) << k;
  // Bytes no field names keep their defaults.
  EXPECT_EQ(b.stored[7], 1);
  EXPECT_EQ(b.stored[92], 1);
  EXPECT_EQ(b.stored[183], 255);
  EXPECT_EQ(b.stored[8], 0);
}

TEST(Pref, SecondStartKeepsTheRecordWithoutRewritingIt) {
  auto c = blank_chip();
  // This first start writes the default record; the second one, on the same chip, must find it
  // valid and leave it alone.
  boot_load(c);
  Boot b = boot_load(c);
  std::ostringstream line;
  // The digits are printed in hex without padding, so version 0x0203 is expected on the console as
  // 0x203.
  line << std::hex << "ver=0x" << release_bcd(b.release) << ",sys_status.pref->version=0x" << release_bcd(b.release)
       << ",svn_ver=" << b.release;
  EXPECT_TRUE(has(b.run.console, line.str())) << b.run.console;
  EXPECT_FALSE(has(b.run.console, "Save default preference"));
  EXPECT_FALSE(has(b.run.console, "User preference didn't exist"));
  // A save would have moved the object to other sectors.
  EXPECT_EQ(b.after.obj[0].first, b.before.obj[0].first);
  // The sector, the checksum and the free count are compared together: a rewrite of identical
  // bytes would keep the checksum, but not the place.
  EXPECT_EQ(b.after.obj[0].crc, b.before.obj[0].crc);
  EXPECT_EQ(b.after.free_sectors, b.before.free_sectors);
}

// Records made by the python writer (written from the layout table, not from
// the firmware's default image).
Bytes py_writer(const std::string& args) {
  tsup::require_tool(tsup::python3());
  // The arguments must name this same path as the output, as py_record and py_restored do, because
  // the result is read back from here.
  const std::string out = tsup::temp_path("pref_writer_out.bin");
  int st = -1;
  const std::string msg =
      tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/app/framework/tests/pref_writer.py " + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << msg;
  Bytes b = tsup::read_file(out);
  // Removed after reading, so that a later run that fails to write cannot hand back this record.
  std::remove(out.c_str());
  return b;
}
// Edits are written as name=value, or as @offset=hex for raw bytes, separated by spaces.
Bytes py_record(std::size_t size, const std::string& edits) {
  return py_writer("record " + tsup::temp_path("pref_writer_out.bin") + " " + std::to_string(size) + " " + edits);
}
// What a restore of `stored` must give on a build of `version`.
Bytes py_restored(const Bytes& stored, unsigned version) {
  // The input needs a path of its own, since py_writer reads and removes the output file.
  const std::string in = tsup::temp_path("pref_writer_in.bin");
  EXPECT_TRUE(tsup::write_file(in, stored));
  Bytes b = py_writer("restored " + in + " " + std::to_string(version) + " " + tsup::temp_path("pref_writer_out.bin"));
  std::remove(in.c_str());
  return b;
}

UH build_version() {
  // Stays 0 if the boot never reaches the body; the release code is asked for inside the running
  // firmware, hence the extra start.
  UH v = 0;
  fwh::boot([&] { v = pref_version_of(verinfo_make_release_code()); }, on(blank_chip()));
  return v;
}

TEST(Pref, BlankStoreRecordIsTheLayoutTablesDefaultRecord) {
  Boot b = boot_load(blank_chip());
  ASSERT_EQ(b.stored.size(), 512u);
  // The version is the one edit, because it depends on the build while the other bytes come from
  // the layout table.
  const Bytes want = py_record(512, "version=" + std::to_string(release_bcd(b.release)));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.stored[i], want[i]) << "byte " << i;
}

TEST(Pref, RestoreKeepsExactlyTheKeptFields) {
  // Besides the fields that must survive, the edits below set language=3 and mres=5, which must
  // fall back to the defaults, and put a zero byte at the start of the text at 280, which must
  // make the restore drop it.
  const UH build = build_version();
  const std::string kept =
      "user_id=CAR7 label=AB kept_word=0x01020304 text_344=notes dmf_internal_last_index=0x12345 "
      "stamp_speed_off_limit=90 dummy_logo_disable=7 wdr_on=0 id_text=XY123 device_password=11112222 "
      "text_264=t264 text_296=t296 @280=00414243 language=3 mres=5 default_reset=0 ";
  struct Case {
    const char* what;
    std::string edits;
    std::size_t size;
    const char* message;
    bool label_kept;
  };
  // The XOR with 0x1111 changes the lowest bit of all four digits, so the version can never equal
  // the build's: 0x0203 becomes 0x1312. The case edits come after the kept ones, so
  // default_reset=1 follows default_reset=0, and @312=0000 overwrites the first label character
  // after label=AB. The 256-byte case has the right version, which leaves the size as the reason
  // for the defaults.
  const Case cases[] = {
      {"version mismatch", kept + "version=" + std::to_string(build ^ 0x1111), 512,
       "User preference didn't match version definition", true},
      {"default_reset", kept + "version=" + std::to_string(build) + " default_reset=1", 512,
       "Save default preference", true},
      {"label starting with 0", kept + "version=" + std::to_string(build) + " default_reset=1 @312=0000", 512,
       "Save default preference", false},
      {"256-byte object", kept + "version=" + std::to_string(build), 256, "User preference sizes didn't match",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes rec = py_record(k.size, k.edits);
    ASSERT_EQ(rec.size(), k.size);
    // Each case gets a fresh chip, so no record restored by an earlier case can influence it.
    Boot b = boot_load(blank_chip(), &rec);
    EXPECT_TRUE(has(b.run.console, k.message)) << b.run.console;
    ASSERT_EQ(b.stored.size(), 512u);
    EXPECT_EQ(b.stored, b.in_effect);
    // Byte for byte: the defaults plus exactly the kept fields.
    const Bytes want = k.size == 512 ? py_restored(rec, build) : py_record(512, "");
    // The comparison runs over want, so an empty result from the writer would otherwise pass
    // without checking a byte.
    ASSERT_EQ(want.size(), 512u);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.stored[i], want[i]) << "byte " << i;
    auto f = decode(b.stored);
    EXPECT_EQ(f["language"], "7");
    EXPECT_EQ(f["default_reset"], "0");
    EXPECT_EQ(f["text_280"], "") << "a text starting with 0 is not kept";
    EXPECT_EQ(f["user_id"], k.size == 512 ? "CAR7" : " ");
    EXPECT_EQ(f["label"], k.label_kept ? "AB" : "LUMORA");
    // A 512-byte record ends up with the build's version even after a mismatch, while the short
    // object leaves the default image's own 0x0203, which the reader prints as 515.
    EXPECT_EQ(f["version"], std::to_string(k.size == 512 ? build : 0x0203));
  }
}

TEST(Pref, ShortObjectGivesBuiltInVersionAndTheNextStartRestoresAgain) {
  auto c = blank_chip();
  const Bytes small = py_record(256, "user_id=CAR7 kept_word=0x01020304");
  // The short object is replaced by the default image, whose version stays 0x0203, so user_id is
  // lost and the next start compares that version with the build's.
  Boot first = boot_load(c, &small);
  EXPECT_TRUE(has(first.run.console, "User preference sizes didn't match"));
  ASSERT_EQ(first.stored.size(), 512u);
  EXPECT_EQ(decode(first.stored)["version"], std::to_string(0x0203));
  EXPECT_EQ(decode(first.stored)["user_id"], " ");
  Boot second = boot_load(c);
  // On a build that is itself 0x0203 the second start finds no mismatch, so the message is
  // expected only when the two differ.
  const bool differs = release_bcd(second.release) != 0x0203;
  EXPECT_EQ(has(second.run.console, "User preference didn't match version definition"), differs);
  EXPECT_EQ(decode(second.stored)["version"], std::to_string(release_bcd(second.release)));
}

TEST(Pref, CorruptObject0GetsAMessageAndTheDefaults) {
  Boot b;
  b.run = fwh::boot(
      [&] {
        pref_record_t r{};
        pref_default_image(&r);
        // Language 3 differs from the default 7, which lets the last check tell a fallback to the
        // defaults from a record that was kept.
        pref_set(&r, pref_f::language, 3);
        pref_set(&r, pref_f::version, pref_version_of(verinfo_make_release_code()));
        ASSERT_EQ(nvd_api_save(0, 0, r.b, PREF_SIZE), 0);
        nvd_info_t in{};
        nvd_api_get_info(0, &in);
        // One byte of the object's sector flipped behind the store's back.
        UB sector[512];
        // Reads the sector through the layer below the object store, at the place the store
        // reports for object 0.
        ASSERT_EQ(nftl_api_read(NP_PREF, sector, in.obj[0].first, 1), 0);
        sector[4] ^= 0xff;
        // Writing back through the same lower layer leaves the checksum kept by the store
        // unchanged, so it no longer fits the data and the load must fail.
        ASSERT_EQ(nftl_api_write(NP_PREF, sector, in.obj[0].first, 1), 0);
        pref = r;  // a previous record in memory must not survive a failed load
        EXPECT_EQ(pref_load(), 0);
        b.stored = object0();
        b.in_effect.assign(pref.b, pref.b + PREF_SIZE);
      },
      on(blank_chip()));
  // An assertion inside the body leaves only the body, so the outer test has to check that it
  // finished before it trusts the copied bytes.
  ASSERT_TRUE(b.run.body_finished) << b.run.detail;
  EXPECT_TRUE(has(b.run.console, "crc error")) << b.run.console;
  EXPECT_TRUE(has(b.run.console, "Save default preference"));
  ASSERT_EQ(b.stored.size(), 512u);
  EXPECT_EQ(b.stored, b.in_effect);
  EXPECT_EQ(b.in_effect[4], 7);  // the default language, not 3 nor 3 ^ 0xff
}

TEST(Pref, SaveWritesTheWholeRecordAndRefusesWithoutObject0) {
  fwh::boot(
      [] {
        // A blank store reports size 0 for object 0, and pref_save must refuse in that state
        // instead of creating the object.
        EXPECT_EQ(nvd_api_get_size(0, 0), 0);
        EXPECT_EQ(pref_save(), -1);
        EXPECT_EQ(nvd_api_get_size(0, 0), 0);  // nothing written
        // A shorter object 0 is replaced by the whole record.
        Bytes small(256, 0x5a);
        ASSERT_EQ(nvd_api_save(0, 0, small.data(), 256), 0);
        pref_default_image(&pref);
        // A value other than the default 12 shows that the save takes the record in memory and not
        // a fresh default image.
        pref_set(pref_f::auto_off, 0x1234);
        EXPECT_EQ(pref_save(), 0);
        EXPECT_EQ(object0(), Bytes(pref.b, pref.b + PREF_SIZE));
      },
      on(blank_chip()));
}

TEST(Pref, FieldsAreLittleEndianUnalignedAndTheLabelBigEndian) {
  pref_record_t r{};
  // The field starts at the odd offset 85, so 0xabcd must be stored bytewise: 0xcd at 85, then
  // 0xab at 86.
  pref_set(&r, pref_f::auto_off, 0xabcd);
  pref_set(&r, pref_f::kept_word, 0x11223344);
  // Label characters are stored high byte first, so 0x0041 gives 0x00 at 312 and 0x41 at 313, the
  // reverse of the numeric fields.
  pref_set(&r, pref_f::label, 0x0041, 0);
  // A negative value checks that reading the field back extends the sign.
  pref_set(&r, pref_f::ae_bias, -2);
  EXPECT_EQ(r.b[85], 0xcd);
  EXPECT_EQ(r.b[86], 0xab);
  EXPECT_EQ(r.b[185], 0x44);
  EXPECT_EQ(r.b[188], 0x11);
  EXPECT_EQ(r.b[312], 0x00);
  EXPECT_EQ(r.b[313], 0x41);
  EXPECT_EQ(pref_get(&r, pref_f::ae_bias), -2);
  EXPECT_EQ(pref_get(&r, pref_f::label, 0), 0x41);
  EXPECT_EQ(pref_get(&r, pref_f::custom_wb_gains, 3), 0);  // past the field
}

}  // namespace
