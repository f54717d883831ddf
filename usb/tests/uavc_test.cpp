// The web camera's state record, its descriptor sets and modes, and the
// UVC streaming negotiation. The descriptors are read back by a host-side
// parser (tools/usbhost/vcdesc.py) written from the UVC 1.0 / UAC 1.0 rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash_layout.h"
#include "fw_harness.h"
#include "soc/dram.h"
#include "sys/printk.h"
#include "sys/ptb.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/bitstream.h"
#include "usb/uavc.h"
#include "usb/uavc_units.h"
#include "usb_host.h"

namespace {

// The services that run() brings up for a test body. No USB port is driven here: the tests that
// talk to the device as a host go through fwh::boot() instead.
constexpr unsigned kServices = fwh::kBootopt | fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Runs one test body under the harness and fails the test if the body does not reach its end. An
// ASSERT inside a body leaves only the lambda, so whatever follows run() in the test still
// executes. The bootopt text is what the firmware finds as its boot option during this run.
void run(const std::function<void()>& body, const std::string& bootopt = "") {
  // These records outlive a run, so a mode or probe choice made by one test would reach the next
  // without the resets. The state record is not among them: a body that relies on its defaults
  // calls uavc_init() itself.
  usb_dev_info_reset();
  uavc_modes_reset();
  uvc_probe_reset();
  fwh::Options opt;
  opt.bootopt = bootopt;
  fwh::Run r = fwh::run_bare(kServices, body, opt);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Flushes printk before it reads the console, so that a message still waiting in the log buffer is
// part of the text.
std::string log_text() {
  printk_flush();
  return fwh::console();
}
// Searches the whole console text, not just what the last call printed. A hit may therefore come
// from an earlier step, and an EXPECT_FALSE on it covers everything logged so far.
bool logged(const std::string& what) { return log_text().find(what) != std::string::npos; }

// The message codes posted to the host-message sink, in the order of posting. The vector is shared
// by the tests, so one that compares it as a whole must clear it first.
std::vector<std::uint32_t> g_hmsg;
int record_hmsg(std::uint32_t code) {
  g_hmsg.push_back(code);
  return 0;
}

// ------------------------------------------------------------ state record

TEST(UavcState, InitKeepsTheSensorSerialAndResetsEverythingElse) {
  run([] {
    uavc_init();
    const uavc_state_t* s = uavc_state();
    // The defaults that are not zero.
    EXPECT_EQ(s->mjpeg_quality, 50u);
    EXPECT_EQ(s->aenc_c, 2);
    EXPECT_EQ(s->ain_volume, 1);
    EXPECT_EQ(std::vector<std::uint32_t>(s->xu25_values, s->xu25_values + 4), (std::vector<std::uint32_t>{1, 2, 1, 2}));
    // In both control words a set bit means off. 0x10001 has bits 0 and 16 set, so the two audio
    // switches start off.
    EXPECT_EQ(s->audio_ctrl, 0x10001u);
    // 0x3 sets bits 0 and 1, so the first two video switches start off; bit 2 is clear, which is
    // the on state of the third.
    EXPECT_EQ(s->video_ctrl, 0x3u);
    // The four switches are summed, so one check covers them: with answers of 0 or 1 the sum is 4
    // just when all four are on.
    EXPECT_EQ(uavc_get_ae_enable() + uavc_get_awb_enable() + uavc_get_af_enable() + uavc_get_func4_enable(), 4);
    EXPECT_EQ(s->cfa_nf.p1, 12);
    EXPECT_EQ(s->cfa_nf.p6, 650);
    EXPECT_EQ(s->xu65_values[0], 1u);
    EXPECT_EQ(uavc_get_xu_cmd()->ready, 1u);
    EXPECT_EQ(uavc_is_video_on(), 0);
    EXPECT_EQ(uavc_is_audio_on(), 0);

    std::array<std::uint32_t, 11> sn{};
    // Eleven different words, 0xa0000000 to 0xa000000a, so that a lost or swapped word shows in
    // the comparison.
    for (std::size_t i = 0; i < sn.size(); ++i) sn[i] = 0xa0000000u + static_cast<std::uint32_t>(i);
    // 11 words of 4 bytes are 44. The array must match the record's size, because the setter and
    // getter below are given a bare pointer and no length.
    ASSERT_EQ(uavc_sizeof_sensor_sn(), 44u);
    uavc_set_sensor_sn(sn.data());
    // Each of the following values differs from its default (-256 against 0, 20 against 50, ready
    // 0 against 1), so the checks after the second init can tell a reset from a field that was
    // left alone.
    uavc_set_brightness(-256);
    uavc_set_mjpeg_quality(20);
    uavc_set_video_on(1);
    uavc_set_device_status(UAVC_DEV_ENCODING | UAVC_DEV_STREAM_OPEN);
    uavc_get_xu_cmd()->ready = 0;
    uavc_state_init();  // a second class start
    std::array<std::uint32_t, 11> back{};
    uavc_get_sensor_sn(back.data());
    EXPECT_EQ(back, sn);
    EXPECT_EQ(uavc_get_brightness(), 0);
    EXPECT_EQ(uavc_get_mjpeg_quality(), 50u);
    EXPECT_EQ(uavc_is_video_on(), 0);
    EXPECT_EQ(uavc_get_device_status(), 0u);
    EXPECT_EQ(uavc_get_xu_cmd()->ready, 1u);
  });
}

TEST(UavcState, AccessorsKeepTheirWidthsAndSwitchesTheirBits) {
  run([] {
    uavc_init();
    // Bytes keep their low 8 bits; the byte-read getters answer only those.
    uavc_set_stream_format(static_cast<std::uint8_t>(0x10c));
    EXPECT_EQ(uavc_get_stream_format(), 0x0c);
    uavc_set_aout_volume(0x1240);
    // The field keeps the full 0x1240, as the next line shows, while the getter reads its low
    // byte, 0x40.
    EXPECT_EQ(uavc_get_aout_volume(), 0x40);
    EXPECT_EQ(uavc_state()->aout_volume, 0x1240u);
    // Selector 29: host's 0 stored as off 0... as the pair defines it.
    struct Row {
      std::uint32_t set;
      std::uint8_t off;
      int on;
    };
    // The field holds the inverse of what the host sets: 0 is stored as off = 1, and both 1 and 5
    // as off = 0. The getter turns this back into 0 or 1, so 5 reads as 1 and not as 5.
    for (Row row : {Row{0, 1, 0}, Row{1, 0, 1}, Row{5, 0, 1}}) {
      uavc_set_xu29_on(row.set);
      EXPECT_EQ(uavc_state()->xu29_off, row.off) << row.set;
      EXPECT_EQ(uavc_get_xu29_on(), row.on) << row.set;
    }
    // Each switch has its own bit; on clears it.
    struct Sw {
      void (*set)(int);
      int (*is)(void);
      // Points into the live state record, so the test sees the word itself change and not a copy
      // of it.
      const std::uint32_t* word;
      std::uint32_t bit;
    };
    const uavc_state_t* s = uavc_state();
    // Two switches share audio_ctrl and three share video_ctrl, so a setter has to change its own
    // bit and leave the neighbours as they are.
    for (Sw sw : {Sw{uavc_set_audio_on, uavc_is_audio_on, &s->audio_ctrl, 1u},
                  Sw{uavc_set_audio2_on, uavc_is_audio2_on, &s->audio_ctrl, 1u << 16},
                  Sw{uavc_set_video_on, uavc_is_video_on, &s->video_ctrl, 1u},
                  Sw{uavc_set_video2_on, uavc_is_video2_on, &s->video_ctrl, 2u},
                  Sw{uavc_set_video3_on, uavc_is_video3_on, &s->video_ctrl, 4u}}) {
      // Taken anew for each row, because the rows before have already changed the shared word.
      // Comparing the whole word with before also catches a setter that touches a neighbour's bit.
      const std::uint32_t before = *sw.word;
      // 7 stands for a non-zero value other than 1: it must count as on, and the getter must still
      // answer exactly 1.
      sw.set(7);
      EXPECT_EQ(sw.is(), 1);
      EXPECT_EQ(*sw.word, before & ~sw.bit);
      sw.set(0);
      EXPECT_EQ(sw.is(), 0);
      EXPECT_EQ(*sw.word, before | sw.bit);
    }
    // The read-and-clear counter.
    uavc_set_xu62_counter(9);
    // The first read returns 9 and leaves 0 behind, which the second read shows. A reader that
    // needs the value twice has to keep its own copy.
    EXPECT_EQ(uavc_take_xu62_counter(), 9u);
    EXPECT_EQ(uavc_take_xu62_counter(), 0u);
    // The note's text is cut and always terminated.
    std::string long_text(300, 'n');
    // 300 characters go in and 255 stay, which with the terminator makes 256 bytes. The null text
    // further down is accepted and gives an empty string, while the two numbers are still stored.
    uavc_set_note(1, 2, long_text.c_str());
    EXPECT_EQ(std::strlen(uavc_get_note()->text), 255u);
    uavc_set_note(3, 4, nullptr);
    EXPECT_EQ(uavc_get_note()->text[0], '\0');
    EXPECT_EQ(uavc_get_note()->b, 4u);
    // The first argument is the value and the second the mask: 0x6 holds all of 0x2 but not bit 0.
    EXPECT_EQ(bits_all_set(0x6, 0x2), 1);
    EXPECT_EQ(bits_all_set(0x6, 0x1), 0);
  });
}

// Setting adds bits to the word: 0x4, then 0x4 | 0x8 = 0xC, and clearing 0x4 leaves 0x8. The check
// answers 1 only if all the bits asked for are set, so the pair fails once one of them is gone.
TEST(UavcState, DeviceStatusChangesArePrintedAndCheckedAsAllBits) {
  run([] {
    uavc_init();
    uavc_set_device_status(UAVC_DEV_ENCODING);
    uavc_set_device_status(UAVC_DEV_STREAM_OPEN);
    EXPECT_TRUE(logged("[UAVC] device status = 0x4."));
    EXPECT_TRUE(logged("[UAVC] device status = 0xC."));
    EXPECT_EQ(uavc_check_device_status(UAVC_DEV_ENCODING | UAVC_DEV_STREAM_OPEN), 1);
    uavc_clear_device_status(UAVC_DEV_ENCODING);
    EXPECT_TRUE(logged("[UAVC] device status = 0x8."));
    EXPECT_EQ(uavc_check_device_status(UAVC_DEV_ENCODING | UAVC_DEV_STREAM_OPEN), 0);
    EXPECT_EQ(uavc_check_device_status(UAVC_DEV_STREAM_OPEN), 1);
  });
}

TEST(UavcState, BootImageIsZeroOnlyForTheExactTextPri) {
  // One run for each text, since the boot option is fixed when a run starts. "pri " with a
  // trailing space shows that the comparison is exact and not by prefix.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"pri", 0}, {"pri ", 1}, {"mmc8=disable", 1}, {"", 1}}) {
    // The names are captured with initialisers because a lambda in C++17 cannot capture a
    // structured binding directly.
    run([want = want, text = text] {
      uavc_init();
      EXPECT_EQ(uavc_get_boot_image(), want) << '"' << text << '"';
    }, text);
  }
}

// A partition table with known BLD, PRI and DSP entries.
std::array<std::uint8_t, 2048> g_ptb{};
// A back end that reads successfully: it hands over the prepared 2048 bytes and returns 0.
int stand_get(std::uint8_t* table) {
  std::memcpy(table, g_ptb.data(), g_ptb.size());
  return 0;
}
// A back end that fails, but fills the caller's table with 0xff first. The test can thus see which
// version words are still taken from the buffer after a failed read.
int failing_get(std::uint8_t* table) {
  std::memset(table, 0xff, 2048);
  return -7;
}

TEST(UavcState, FirmwareVersionsComeFromThePartitionTableAndTheDspImage) {
  g_ptb.fill(0);
  // Encodes one table entry at the place its id gives it. Only the CRC, the version number, the
  // date and the magic matter to this test; the other three fields stay 0.
  auto entry = [](int id, std::uint32_t crc, std::uint32_t num, std::uint32_t date) {
    ptb_entry_t e{crc, num, date, 0, 0, 0, kPtbEntryMagic};
    e.encode(g_ptb.data() + ptb_entry_offset(id));
  };
  entry(MP_BLD, 0x11111111, 0x00010002, 0x07ea0c01);
  entry(MP_PRI, 0x22222222, 0x00030004, 0x07ea0c02);
  entry(MP_DSP, 0x33333333, 0x00050006, 0x07ea0c03);
  run([] {
    uavc_init();
    // 40 bytes reach exactly to the end of the second word used here, at offsets 36 to 39. The
    // words at 32 and 36 are the DSP image's own version and date.
    auto* code = static_cast<std::uint8_t*>(dram_span(0xc7e00000u, 40));
    flash_le::put32(code + 32, 0x0b0b0008u);
    flash_le::put32(code + 36, 0x0b0b0009u);
    sys_set_ptb_backend(stand_get, nullptr);
    uavc_read_fw_versions();
    // The order is the three dates (BLD, PRI, DSP), then number and CRC for BLD, PRI and DSP in
    // turn. For the DSP, the number and date come from the image (0x0b0b0008 and 0x0b0b0009), and
    // the table supplies just the CRC, so the table's 0x00050006 and 0x07ea0c03 must not appear.
    const std::array<std::uint32_t, 9> want = {0x07ea0c01, 0x07ea0c02, 0x0b0b0009, 0x00010002, 0x11111111,
                                               0x00030004, 0x22222222, 0x0b0b0008, 0x33333333};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(uavc_get_fw_version(i), want[static_cast<std::size_t>(i)]) << i;
    // The valid indices are 0 to 8. One past the end and a negative index both answer 0 instead of
    // reading outside the array.
    EXPECT_EQ(uavc_get_fw_version(9), 0u);
    EXPECT_TRUE(logged("[UAVC] firmware version index(9) >= 9."));
    EXPECT_EQ(uavc_get_fw_version(-1), 0u);

    // An unreadable table is said so; its words are what the read left.
    sys_set_ptb_backend(failing_get, nullptr);
    uavc_read_fw_versions();
    EXPECT_TRUE(logged("Can't get partition information from flash device."));
    // Index 0 is the 0xff fill of the failed read. Index 7 does not depend on the table and keeps
    // the number from the DSP image.
    EXPECT_EQ(uavc_get_fw_version(0), 0xffffffffu);
    EXPECT_EQ(uavc_get_fw_version(7), 0x0b0b0008u);
    // No back end at all: zeros, not stale words.
    sys_set_ptb_backend(nullptr, nullptr);
    uavc_read_fw_versions();
    EXPECT_EQ(uavc_get_fw_version(0), 0u);
    EXPECT_EQ(uavc_get_fw_version(8), 0u);
  });
}

// ------------------------------------------------------------ descriptor sets and modes

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The first class-specific descriptor with this subtype and length.
const std::uint8_t* find_cs(const std::uint8_t* cfg, int subtype, int length) {
  // Steps from descriptor to descriptor by the length byte, up to the wTotalLength at offset 2, so
  // that field must already be filled in and no length may be 0. 0x24 marks a class-specific
  // interface descriptor. The length is needed besides the subtype because both the control header
  // (13 bytes) and the streaming input header (15 or 14 bytes) have subtype 1.
  for (std::size_t at = 0; at < le16(cfg + 2); at += cfg[at])
    if (cfg[at + 1] == 0x24 && cfg[at + 2] == subtype && cfg[at] == length) return cfg + at;
  return nullptr;
}

// Writes the bytes to a file in the test's temporary directory and returns its path. The stream is
// a temporary that closes at the end of its statement, so the file is complete before another
// program opens it. Whoever takes the path also removes the file.
std::string dump(const std::string& name, const std::uint8_t* data, std::size_t n) {
  const std::string path = ::testing::TempDir() + "uavc_" + name + ".bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  return path;
}

// Runs the host-side parser with a python check of its result (r).
int host_check(const std::string& path, const std::string& check) {
  const std::string script = path + ".py";
  // The script prints the parser's own error list before the check runs, so the list is in the
  // output when an assert stops the script.
  std::ofstream(script) << "import json, sys\nsys.path.insert(0, '" << std::string(LUMORA_TOOLS_DIR)
                        << "')\nimport vcdesc\nr = vcdesc.parse(open('" << path
                        << "', 'rb').read())\nprint(json.dumps(r['errors']))\n" << check << "\n";
  // A failed python assert ends the script with a non-zero status, so 0 means that the check
  // passed. Both files are removed whatever the outcome, which lets a caller use the same dump
  // name again.
  const int rc = std::system(("python3 " + script).c_str());
  std::remove(script.c_str());
  std::remove(path.c_str());
  return rc;
}

TEST(UavcModes, UvcSetReportsItsTotalsAndReadsAsAUvcCamera) {
  run([] {
    EXPECT_EQ(uavc_is_ipcam_mode(), 1);  // power-on
    ASSERT_EQ(uavc_select_uvc(), 0);
    EXPECT_EQ(uavc_is_uvc_mode(), 1);
    EXPECT_EQ(uavc_is_uac_mode(), 0);
    EXPECT_EQ(uavc_is_ipcam_mode(), 0);
    // Selecting a mode also sets the controller mode in row 7 of the class table: 1 for this set,
    // 0 again for the vendor bulk device.
    EXPECT_EQ(usb_class_find(7)->mode, 1);
    std::uint8_t** set = uavc_descriptor_set();
    const std::uint8_t* hs = set[USB_SET_CONFIG_HS];
    const std::uint8_t* fs = set[USB_SET_CONFIG_FS];
    // The control block is 78 bytes at both speeds. The totals differ by 344 - 266 = 78, and so do
    // the streaming blocks, 203 - 125 = 78, so the whole difference is in the streaming part. The
    // control block having the same size is a coincidence.
    EXPECT_EQ(le16(hs + 2), 344);
    EXPECT_EQ(le16(find_cs(hs, 1, 13) + 5), 78);
    // The streaming header has one byte per format at its end: 15 bytes for the two formats at
    // high speed, 14 for the single one at full speed. Its total length is at offset 4, that of
    // the control header at offset 5.
    EXPECT_EQ(le16(find_cs(hs, 1, 15) + 4), 203);
    EXPECT_EQ(le16(fs + 2), 266);
    EXPECT_EQ(le16(find_cs(fs, 1, 13) + 5), 78);
    EXPECT_EQ(le16(find_cs(fs, 1, 14) + 4), 125);

    // Class start writes the identity.
    ASSERT_EQ(usb_build_descriptors(7, set), 0);
    const std::uint8_t* dev = set[USB_SET_DEVICE];
    // 0xEF, 0x02, 0x01 is the class triple that tells a host to expect an interface association
    // descriptor.
    EXPECT_EQ(std::vector<int>(dev + 4, dev + 7), (std::vector<int>{0xEF, 0x02, 0x01}));
    EXPECT_EQ(le16(dev + 8), USB_VENDOR_ID);
    EXPECT_EQ(le16(dev + 10), 0x0011);
    EXPECT_EQ(le16(dev + 12), 0x0200);
    const std::uint8_t* product = set[USB_SET_STRING0 + 2];
    std::string text;
    // A string descriptor is a 2-byte header followed by UTF-16 little-endian characters. The name
    // is plain ASCII, so the low byte of each character is enough.
    for (int i = 2; i < product[0]; i += 2) text += static_cast<char>(product[i]);
    EXPECT_EQ(text, "UVC 1.0 Device");
    // bMaxPower counts in units of 2 mA at these speeds, so 0xFA = 250 asks for 500 mA. The 0x80
    // before it means bus power without remote wake-up.
    EXPECT_EQ(hs[8], 0xFA);
    EXPECT_EQ(hs[7], 0x80);
    const std::uint8_t* qual = set[USB_SET_QUALIFIER];
    EXPECT_EQ(std::vector<int>(qual + 4, qual + 7), (std::vector<int>{0xEF, 0x02, 0x01}));

    // The parser rebuilds the chain from camera terminal 1 through processing unit 5 and extension
    // unit 10 to output terminal 3. Frame intervals are in units of 100 ns, so 333333 is 30 frames
    // a second and 2000000 is 5. The buffer sizes are two bytes per pixel: 320 * 240 * 2 = 153600
    // and 640 * 480 * 2 = 614400.
    EXPECT_EQ(host_check(dump("uvc_hs", hs, 344),
                         "assert not r['errors']; assert r['total'] == 344; "
                         "assert r['iad']['class'] == 14 and r['iad']['subclass'] == 3; "
                         "assert r['vc']['bcdUVC'] == 0x100 and r['vc']['clock'] == 48000000; "
                         "e = r['entities']; assert e[1]['type'] == 0x201 and e[1]['controls'] == 0; "
                         "assert e[5]['source'] == 1 and e[5]['controls'] == 0x1f; "
                         "assert e[10]['sources'] == [5] and e[10]['controls'] == 0x3ff and e[10]['controls_count'] == 10; "
                         "assert e[3]['type'] == 0x101 and e[3]['source'] == 10; "
                         "assert r['vs']['endpoint'] == 0x83 and r['vs']['terminal_link'] == 3 and r['vs']['controls'] == [4, 4]; "
                         "f = r['formats']; assert [x['kind'] for x in f] == ['mjpeg', 'uncompressed']; "
                         "assert [(y['width'], y['height']) for y in f[0]['frames']] == [(320, 240), (640, 480)]; "
                         "assert f[1]['guid_yuy2'] and f[1]['bits_per_pixel'] == 16; "
                         "assert [(y['width'], y['height'], y['max_buffer']) for y in f[1]['frames']] == [(320, 240, 153600)]; "
                         "assert f[0]['frames'][1]['max_buffer'] == 614400; "
                         "assert f[0]['frames'][0]['intervals'] == [333333, 400000, 500000, 666666, 1000000, 2000000]; "
                         "iso = [x for x in r['endpoints'] if x['address'] == 0x83]; "
                         "assert iso == [dict(interface=1, alt=1, address=0x83, type=1, max_packet=512, interval=1, length=7)]; "
                         "assert [x for x in r['endpoints'] if x['address'] == 0x89][0]['interval'] == 6"),
              0);
    // At full speed the camera offers MJPEG alone; the uncompressed format belongs to the
    // high-speed set.
    EXPECT_EQ(host_check(dump("uvc_fs", fs, 266),
                         "assert not r['errors']; assert r['total'] == 266; "
                         "assert [x['kind'] for x in r['formats']] == ['mjpeg']; "
                         "assert r['interfaces'][0]['endpoints'] == 1"),
              0);
  });
}

// tshark's dissection of a capture of the device's and configuration's
// GET_DESCRIPTOR answers (text of -V), and the count of malformed packets.
std::pair<std::string, int> tshark_reads(const std::string& name, const std::uint8_t* dev, const std::uint8_t* cfg,
                                         std::size_t cfg_len) {
  // A device descriptor is always 18 bytes; the configuration's length comes from the caller.
  // Different name suffixes keep the two dumps from overwriting each other.
  const std::string d = dump(name + "_dev", dev, 18), c = dump(name + "_cfg", cfg, cfg_len);
  const std::string pcap = ::testing::TempDir() + "uavc_" + name + ".pcap";
  const std::string text = pcap + ".txt";
  const std::string tools = std::string(LUMORA_TOOLS_DIR);
  // The parser's --pcap mode wraps the two dumps in a capture file, which gives tshark something
  // to dissect without a real bus.
  EXPECT_EQ(std::system(("python3 " + tools + "/vcdesc.py --pcap " + pcap + " " + d + " " + c).c_str()), 0);
  EXPECT_EQ(std::system(("tshark -r " + pcap + " -V > " + text).c_str()), 0) << "tshark is needed";
  std::ifstream in(text);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string count = pcap + ".n";
  // wc prints a count even if tshark itself cannot run, so it is the -V run above that reports a
  // missing tool.
  std::system(("tshark -r " + pcap + " -Y _ws.malformed | wc -l > " + count).c_str());
  // Starts at -1 so that a count file which cannot be opened is not taken for zero malformed
  // packets.
  int malformed = -1;
  std::ifstream(count) >> malformed;
  for (const std::string& f : {d, c, pcap, text, count}) std::remove(f.c_str());
  return {out, malformed};
}

TEST(UavcModes, TsharkDissectsTheUvcAndUacDescriptors) {
  run([] {
    ASSERT_EQ(uavc_select_uvc(), 0);
    std::uint8_t** set = uavc_descriptor_set();
    ASSERT_EQ(usb_build_descriptors(7, set), 0);
    auto [uvc, bad] = tshark_reads("uvc", set[USB_SET_DEVICE], set[USB_SET_CONFIG_HS], UAVC_UVC_HS_TOTAL);
    EXPECT_EQ(bad, 0);
    for (const char* want :
         {"INTERFACE ASSOCIATION DESCRIPTOR", "idProduct: Unknown (0x0011)",
          "VIDEO CONTROL INTERFACE DESCRIPTOR [Header]", "[Extension Unit] (Entity 10)", "[Input Terminal] (Entity 1)",
          "wTerminalType: Camera Input (0x0201)", "[Processing Unit] (Entity 5)", "[Output Terminal] (Entity 3)",
          "bmControl: 0x00000004, wCompQuality", "[Frame MJPEG]   (Index  1):  320 x  240",
          "[Frame MJPEG]   (Index  2):  640 x  480", "[Format Uncompressed]  (Format 2): YUY2",
          "[Frame Uncompressed]   (Index  1):  320 x  240", "INTERFACE DESCRIPTOR (1.1): class Video"})
      EXPECT_NE(uvc.find(want), std::string::npos) << want;
    // The set is fetched and built again after the switch, because the descriptors and the
    // identity belong to the selected mode.
    ASSERT_EQ(uavc_select_uac(), 0);
    set = uavc_descriptor_set();
    ASSERT_EQ(usb_build_descriptors(7, set), 0);
    auto [uac, uac_bad] = tshark_reads("uac", set[USB_SET_DEVICE], set[USB_SET_CONFIG_HS], UAVC_UAC_TOTAL);
    EXPECT_EQ(uac_bad, 0);
    for (const char* want : {"idProduct: Unknown (0x0013)", "Terminal Type: Microphone (0x0201)",
                             "Master channel 0 Control: 0x03, Mute, Volume", "Format: PCM (0x0001)",
                             "Number Channels: 1", "Bit Resolution: 16", "Samples Frequence: 48000"})
      EXPECT_NE(uac.find(want), std::string::npos) << want;
  });
}

TEST(UavcModes, UacSetReadsAsAMicrophoneAt48kHz) {
  run([] {
    ASSERT_EQ(uavc_select_uac(), 0);
    EXPECT_EQ(uavc_is_uvc_mode(), 0);
    EXPECT_EQ(uavc_is_uac_mode(), 1);
    std::uint8_t** set = uavc_descriptor_set();
    for (int k : {USB_SET_CONFIG_HS, USB_SET_CONFIG_FS}) EXPECT_EQ(le16(set[k] + 2), 116);
    ASSERT_EQ(usb_build_descriptors(7, set), 0);
    EXPECT_EQ(le16(set[USB_SET_DEVICE] + 10), 0x0013);
    // An interval of 4 at high speed is 2^3 = 8 microframes, or 1 ms. One millisecond of 48 kHz
    // mono at 2 bytes a sample is 96 bytes, well within the 512-byte packet.
    EXPECT_EQ(host_check(dump("uac", set[USB_SET_CONFIG_HS], 116),
                         "assert not r['errors']; assert r['ac']['total'] == 38 and r['ac']['bcdADC'] == 0x100; "
                         "e = r['entities']; assert e[1]['type'] == 0x201 and e[1]['channels'] == 1; "
                         "assert e[9]['source'] == 1 and e[9]['controls'] == [3]; assert e[3]['source'] == 9; "
                         "assert r['as_general'] == dict(terminal_link=3, delay=1, format_tag=1); "
                         "assert r['audio_format'] == dict(type=1, channels=1, subframe=2, bits=16, rates=[48000]); "
                         "iso = r['endpoints']; assert iso == [dict(interface=1, alt=1, address=0x83, type=1, "
                         "max_packet=512, interval=4, length=9)]"),
              0);
  });
}

TEST(UavcModes, EachModeHasItsIdentityFlagsAndControllerMode) {
  struct Row {
    int (*select)(void);
    int uvc, uac, ipcam;
    std::uint16_t product, release, total, fs_total;
    const char* name;
    const char* serial;
    std::uint8_t power, dev_class;
  };
  // Columns as in Row: the three mode answers, product and release, the high-speed and full-speed
  // totals, then strings, power and device class. Three modes answer 0 to all three questions or
  // are told apart by ipcam alone, so the identity is what separates them. Power is in 2 mA units:
  // 0x32 is 100 mA, 0xFA is 500 mA.
  const std::array<Row, 5> rows = {{
      {uavc_select_uvc, 1, 0, 0, 0x0011, 0x0200, 344, 266, "UVC 1.0 Device", "0776", 0xFA, 0xEF},
      {uavc_select_uac, 0, 1, 0, 0x0013, 0x0200, 116, 116, "UAC 1.0 Device", "0221", 0xFA, 0xEF},
      {uavc_select_proprietary, 0, 0, 0, 0x0008, 0x0000, 41, 41, "WebCam", "20080811", 0x32, 0x00},
      {uavc_select_pccam, 0, 0, 0, 0x0003, 0x0000, 171, 171, "PC Camera", nullptr, 0x32, 0xFF},
      {uavc_select_ipcam, 0, 0, 1, 0x0001, 0x0000, 46, 46, "IP Camera", nullptr, 0x32, 0x00},
  }};
  run([&rows] {
    for (const Row& r : rows) {
      ASSERT_EQ(r.select(), 0) << r.name;
      EXPECT_EQ(uavc_is_uvc_mode(), r.uvc) << r.name;
      EXPECT_EQ(uavc_is_uac_mode(), r.uac) << r.name;
      EXPECT_EQ(uavc_is_ipcam_mode(), r.ipcam) << r.name;
      const usb_dev_info_t* info = usb_class_device_info(7);
      EXPECT_EQ(info->product, r.product) << r.name;
      EXPECT_EQ(info->release, r.release) << r.name;
      EXPECT_STREQ(info->manufacturer, "Veltora");
      EXPECT_STREQ(info->product_str, r.name);
      // A null serial in the table marks a mode whose serial text is not fixed here; for those
      // modes only its length of 9 characters is checked.
      if (r.serial != nullptr) EXPECT_STREQ(info->serial, r.serial) << r.name;
      else EXPECT_EQ(std::strlen(info->serial), 9u) << r.name;
      EXPECT_EQ(info->max_power, r.power) << r.name;
      std::uint8_t** set = uavc_descriptor_set();
      EXPECT_EQ(set[USB_SET_DEVICE][4], r.dev_class) << r.name;
      for (int k : {USB_SET_CONFIG_HS, USB_SET_CONFIG_FS}) {
        const std::uint16_t total = k == USB_SET_CONFIG_HS ? r.total : r.fs_total;
        EXPECT_EQ(le16(set[k] + 2), total) << r.name;
        // Both speeds and all modes use the same dump name. That works because host_check()
        // removes the file before the next one is written.
        const std::string path = dump("mode", set[k], total);
        EXPECT_EQ(host_check(path, "assert not r['errors']"), 0) << r.name;
      }
      // The stack takes the set: all eight places filled.
      EXPECT_EQ(usb_desc_sort(set), 0) << r.name;
      // Takes the sorted set out of the stack again, so that the next mode's set is judged on its
      // own.
      usb_desc_clear();
    }
    // The vendor device puts the row back into its bulk mode.
    ASSERT_EQ(uavc_select_uvc(), 0);
    // The UVC mode is selected first because it sets the controller mode to 1. Without that step
    // the 0 checked below could simply be left from before.
    ASSERT_EQ(uavc_select_proprietary(), 0);
    EXPECT_EQ(usb_class_find(7)->mode, 0);
  });
}

// uavc_fix_config_lengths() walks the block by its length bytes, compares the sum with the size it
// is given and fills in the total-length fields only after both checks pass. A failure therefore
// leaves the block as it was.
TEST(UavcModes, LengthWalkRefusesAZeroLengthAndAMismatchWritingNothing) {
  run([] {
    ASSERT_EQ(uavc_select_uvc(), 0);
    std::uint8_t** set = uavc_descriptor_set();
    // A private copy, so that the damage done below does not reach the descriptor set itself.
    std::vector<std::uint8_t> copy(set[USB_SET_CONFIG_HS], set[USB_SET_CONFIG_HS] + 344);
    // A mismatch: nothing written.
    copy[2] = copy[3] = 0;
    EXPECT_EQ(uavc_fix_config_lengths(copy.data(), 345, 1), -1);
    EXPECT_TRUE(logged("[Error] descriptor size mismatch."));
    EXPECT_TRUE(logged("[Error]    real size is 345, but calculated size is 344."));
    EXPECT_EQ(le16(copy.data() + 2), 0);
    // A zero length stops the walk where it is.
    std::vector<std::uint8_t> zero = copy;
    // 9 bytes of configuration plus 8 of association put the next descriptor at 17, the position
    // the message has to name. The copy was made while bytes 2 and 3 were 0, so a total written in
    // spite of the error would show.
    zero[17] = 0;  // the interface after the configuration and the IAD
    EXPECT_EQ(uavc_fix_config_lengths(zero.data(), 344, 1), -1);
    EXPECT_TRUE(logged("[Error] descriptor size should not be zero."));
    EXPECT_TRUE(logged("[Error]     @ position 17."));
    EXPECT_EQ(le16(zero.data() + 2), 0);
    // The right total writes all three.
    EXPECT_EQ(uavc_fix_config_lengths(copy.data(), 344, 1), 0);
    EXPECT_EQ(le16(copy.data() + 2), 344);
  });
}

// ------------------------------------------------------------ probe and commit

std::array<std::uint8_t, 26> probe(std::uint8_t format, std::uint8_t frame, std::uint32_t interval,
                                   std::uint16_t quality) {
  // Builds a host's 26-byte record with the four fields the tests vary. The rest stay 0, and an
  // interval of 0 leaves the device's current interval alone.
  uvc_probe_t p{};
  p.bFormatIndex = format;
  p.bFrameIndex = frame;
  p.dwFrameInterval = interval;
  p.wCompQuality = quality;
  std::array<std::uint8_t, 26> w{};
  uvc_probe_pack_to(&p, w.data());
  return w;
}

TEST(UvcProbe, WireFormIsTheUvc10Layout) {
  // Each byte of the record has its own value, so a swapped field or a wrong byte order changes
  // the result. The widths add up to 2 + 1 + 1 + 4 + 5 * 2 + 4 + 4 = 26.
  uvc_probe_t p{0x0102, 3, 4, 0x05060708, 0x090a, 0x0b0c, 0x0d0e, 0x0f10, 0x1112, 0x13141516, 0x1718191a};
  std::array<std::uint8_t, 26> w{};
  uvc_probe_pack_to(&p, w.data());
  const std::array<std::uint8_t, 26> want = {0x02, 0x01, 3,    4,    0x08, 0x07, 0x06, 0x05, 0x0a,
                                             0x09, 0x0c, 0x0b, 0x0e, 0x0d, 0x10, 0x0f, 0x12, 0x11,
                                             0x16, 0x15, 0x14, 0x13, 0x1a, 0x19, 0x18, 0x17};
  EXPECT_EQ(w, want);
  uvc_probe_t back{};
  uvc_probe_unpack(w.data(), &back);
  EXPECT_EQ(back.dwFrameInterval, p.dwFrameInterval);
  EXPECT_EQ(back.wDelay, p.wDelay);
  EXPECT_EQ(back.dwMaxPayloadTransferSize, p.dwMaxPayloadTransferSize);
  // Packing the unpacked record again covers the fields that are not compared one by one above.
  std::array<std::uint8_t, 26> again{};
  uvc_probe_pack_to(&back, again.data());
  EXPECT_EQ(again, want);
}

TEST(UvcProbe, QualityFromTheHostsCompressionQuality) {
  struct Row {
    std::uint16_t comp;
    std::uint32_t quality;
    const char* message;
  };
  // The host's value is the quality times 100. 700 gives 7, which is raised to 10. 20000 gives 200
  // and 10100 gives 101; both end at 50 with a message, not at 100. 8000 and 10000 also end at 50
  // but without a message, since 80 and 100 do not exceed 100.
  for (Row row : {Row{5000, 50, nullptr}, Row{700, 10, "mjpeg quality(7) < 10, set to 10."},
                  Row{20000, 50, "mjpeg quality(200) > 100, set to 50."}, Row{8000, 50, nullptr},
                  Row{1000, 10, nullptr}, Row{10000, 50, nullptr}, Row{10100, 50, "quality(101) > 100"}}) {
    run([row] {
      uavc_init();
      g_hmsg.clear();
      uavc_set_hmsg_sink(record_hmsg);
      // Storing 0 first proves that the value read afterwards was written by the probe and not
      // left from init, whose default is also 50.
      if (row.comp != 5000) uavc_set_mjpeg_quality(0);  // 5000 is the current record's: nothing changes
      auto w = probe(1, 1, 0, row.comp);
      config_uvc_probe_control(w.data(), 26);
      EXPECT_EQ(uavc_get_mjpeg_quality(), row.quality) << row.comp;
      if (row.message != nullptr) EXPECT_TRUE(logged(row.message)) << row.comp;
      else EXPECT_FALSE(logged("[Warning] config_uvc_probe_control()")) << row.comp;
      const bool changed = row.comp != 5000;  // the current record's own quality leaves it
      // A changed quality posts one message. A value equal to the current record's posts none, so
      // a host that repeats its probe does not disturb the application.
      EXPECT_EQ(g_hmsg, changed ? std::vector<std::uint32_t>{0xf100001f} : std::vector<std::uint32_t>{});
      uavc_set_hmsg_sink(nullptr);
    });
  }
}

TEST(UvcProbe, ProbeKeepsWhatItCannotTake) {
  run([] {
    uavc_init();
    const uvc_probe_t* cur = uvc_probe_record(uvc_probe_which::current);
    // Format 3 and frame 0 are both turned down, but the interval in the same record is still
    // taken. The fields are judged one by one; a bad one does not reject the whole record.
    auto w = probe(3, 0, 500000, 5000);
    config_uvc_probe_control(w.data(), 26);
    EXPECT_EQ(cur->bFormatIndex, 1);
    EXPECT_TRUE(logged("[Warning] probe_control(): bFormatIndex(3) should not > 3."));
    EXPECT_EQ(cur->dwFrameInterval, 500000u);
    EXPECT_EQ(cur->bFrameIndex, 1);
    // Format 2 is valid and replaces format 1. Frame 5 does not exist in it, so the frame stays 1,
    // and the interval of 0 keeps the earlier 500000.
    w = probe(2, 5, 0, 5000);
    config_uvc_probe_control(w.data(), 26);
    EXPECT_EQ(cur->bFormatIndex, 2);
    EXPECT_EQ(cur->bFrameIndex, 1);
    EXPECT_TRUE(logged("[Warning] Unsupported Frame Index(5)."));
    EXPECT_EQ(cur->dwFrameInterval, 500000u);
    EXPECT_EQ(cur->dwMaxVideoFrameSize, 921600u);
    // A short record is read as far as it goes.
    w = probe(1, 2, 333333, 5000);
    // Four bytes cover the hint (0 and 1), the format (2) and the frame (3). The interval starts
    // at offset 4, so the 333333 in the record is not read and 500000 remains.
    config_uvc_probe_control(w.data(), 4);
    EXPECT_EQ(cur->bFrameIndex, 2);
    EXPECT_EQ(cur->dwFrameInterval, 500000u);
    // The limits the host reads.
    EXPECT_EQ(uvc_probe_record(uvc_probe_which::minimum)->wCompQuality, 2000);
    EXPECT_EQ(uvc_probe_record(uvc_probe_which::maximum)->bFrameIndex, 2);
    EXPECT_EQ(uvc_probe_record(uvc_probe_which::defaults)->dwMaxPayloadTransferSize, 192u);
  });
}

TEST(UvcProbe, CommitSetsTheStreamForTheApplication) {
  struct Row {
    std::uint8_t format, frame;
    std::uint32_t interval, rate;
    std::uint8_t stream_format, encode_size;
  };
  // The rate is 10000000 divided by the interval: 333333 gives 30, 666666 gives 15 and 2000000
  // gives 5. Frame 1 is 320 x 240 and becomes encode size 7 in both formats; frame 2 is 640 x 480
  // and becomes 0.
  for (Row row : {Row{1, 1, 333333, 30, UAVC_FMT_MJPEG, 7}, Row{1, 2, 666666, 15, UAVC_FMT_MJPEG, 0},
                  Row{2, 1, 333333, 30, UAVC_FMT_YUY2, 7}, Row{1, 2, 2000000, 5, UAVC_FMT_MJPEG, 0}}) {
    run([row] {
      uavc_init();
      g_hmsg.clear();
      uavc_set_hmsg_sink(record_hmsg);
      auto w = probe(row.format, row.frame, row.interval, 5000);
      uvc_commit(w.data(), 26);
      EXPECT_EQ(uavc_get_frame_rate(), row.rate);
      EXPECT_EQ(uavc_get_stream_format(), row.stream_format);
      EXPECT_NE(uavc_get_stream_format(), UAVC_FMT_H264);
      EXPECT_EQ(uavc_get_encode_size(), row.encode_size);
      EXPECT_EQ(uavc_get_h264_size(), 2);
      // A commit posts this one code. The quality of 5000 equals the record's own, so no quality
      // message joins it.
      EXPECT_EQ(g_hmsg, std::vector<std::uint32_t>{0xf1000003});
      uavc_set_hmsg_sink(nullptr);
    });
  }
}

// ------------------------------------------------------------ a host on the port

using Port = board::UsbHostPort;
using St = Port::Status;
// The USB address that the simulated host gives the device during enumeration; all later transfers
// use it.
constexpr int kAddr = 5;

// A control IN request from the host. For class requests the high byte of value is the selector,
// the high byte of index the entity and its low byte the interface: 0x0200 with 0x0500 is selector
// 2 of entity 5 on interface 0. Pass st to tell a stall from an answer, as the data alone does not
// carry the status.
std::vector<std::uint8_t> get(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                              std::uint16_t length, St* st = nullptr) {
  const Port::Result r = usbhost::control(kAddr, usbhost::setup(type, req, value, index, length));
  if (st != nullptr) *st = r.status;
  return r.data;
}
// A class SET_CUR to an interface or entity (0x21 is host to device, class, interface). The audio
// tests use it too, since both classes number SET_CUR as 1.
St set(std::uint16_t value, std::uint16_t index, std::vector<std::uint8_t> data) {
  // The setup packet takes its length from data, so it has to be built before the vector is moved
  // away on the next line.
  const auto s = usbhost::setup(0x21, UVC_SET_CUR, value, index, static_cast<std::uint16_t>(data.size()));
  return usbhost::control(kAddr, s, std::move(data)).status;
}

// The UVC camera on the class table's row 7, enumerated at high speed with
// configuration 1.
// The library's records as at power-on (a boot before left its pool strings).
void power_on() {
  // The same three resets as in run(), plus the framework and the audio feature unit, which come
  // into play once the class really runs on the port.
  usb_dev_info_reset();
  uavc_modes_reset();
  uvc_probe_reset();
  uavc_framework_reset();
  uac_fu_reset();
}

// Selects a mode, starts the class and lets the host enumerate it, in that order, because the
// class start takes its descriptors from the selected mode. With configure false the host stops
// before SET_CONFIGURATION. An ASSERT that fails here returns from this helper only, and the
// calling test goes on.
void start_class(int (*select)(void), bool configure = true) {
  power_on();
  g_hmsg.clear();
  // The sink is set before usb_class_init() so that the message posted by the class start itself
  // is recorded; one test expects it as the first entry.
  uavc_set_hmsg_sink(record_hmsg);
  ASSERT_EQ(select(), 0);
  ASSERT_EQ(usb_class_init(7), 0);
  ASSERT_TRUE(usbhost::enumerate(kAddr, configure));
  // Gives the class's tasks time to react to the enumeration before the test sends its own
  // requests.
  dly_tsk(50);
}
void start_uvc() { start_class(uavc_select_uvc); }

using usbhost::boot_options;

TEST(UavcHost, AHostReadsAUvcCameraAndNegotiatesTheStream) {
  const fwh::Run run = fwh::boot(
      [] {
        start_uvc();
        const std::vector<std::uint8_t> dev = get(0x80, 6, 0x0100, 0, 18);
        ASSERT_EQ(dev.size(), 18u);
        EXPECT_EQ(le16(dev.data() + 10), 0x0011);
        const std::vector<std::uint8_t> cfg = get(0x80, 6, 0x0200, 0, 344);
        ASSERT_EQ(cfg.size(), 344u);
        EXPECT_EQ(host_check(dump("host_cfg", cfg.data(), cfg.size()),
                             "assert not r['errors']; assert r['total'] == 344 and len(r['formats']) == 2"),
                  0);
        EXPECT_GE(uavc_tasks_alive(), 7);
        // front() works here because start_class() cleared the list just before the class came up.
        EXPECT_EQ(g_hmsg.front(), 0xf1000041u);  // the class start

        // Processing unit: limits, info, and a brightness that reaches the state record.
        EXPECT_EQ(get(0xA1, UVC_GET_MIN, 0x0200, 0x0500, 2), (std::vector<std::uint8_t>{0x00, 0xFF}));
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0200, 0x0500, 2), (std::vector<std::uint8_t>{0x00, 0x01}));
        EXPECT_EQ(get(0xA1, UVC_GET_INFO, 0x0200, 0x0500, 1), (std::vector<std::uint8_t>{0x03}));
        EXPECT_EQ(get(0xA1, UVC_GET_DEF, 0x0300, 0x0500, 2), (std::vector<std::uint8_t>{64, 0}));
        EXPECT_EQ(set(0x0200, 0x0500, {0x00, 0xFF}), St::Ok);
        // The host's 16 bits are looked at as a signed number, so the check holds whether the
        // record keeps -256 sign-extended or as plain 0xFF00.
        EXPECT_EQ(static_cast<std::int16_t>(uavc_get_brightness() & 0xffff), -256);
        EXPECT_EQ(g_hmsg.back(), 0xf100000eu);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0200, 0x0500, 2), (std::vector<std::uint8_t>{0x00, 0xFF}));
        // A selector the unit does not have stalls; the camera terminal declares none.
        St st = St::Ok;
        get(0xA1, UVC_GET_CUR, 0x0100, 0x0500, 2, &st);
        EXPECT_EQ(st, St::Stall);
        get(0xA1, UVC_GET_CUR, 0x0B00, 0x0100, 4, &st);
        EXPECT_EQ(st, St::Stall);
        // Power mode of the video-control interface.
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0100, 0x0000, 1), (std::vector<std::uint8_t>{0x80}));

        // PROBE: the host's choice comes back; COMMIT sets the stream.
        std::vector<std::uint8_t> dflt = get(0xA1, UVC_GET_DEF, 0x0100, 0x0001, 26);
        ASSERT_EQ(dflt.size(), 26u);
        // Offset 12 is wCompQuality in the 26-byte layout.
        EXPECT_EQ(le16(dflt.data() + 12), 10000);
        EXPECT_EQ(get(0xA1, UVC_GET_LEN, 0x0100, 0x0001, 2), (std::vector<std::uint8_t>{26, 0}));
        // Differs from the defaults in frame and interval, so the answer to GET_CUR shows the
        // host's choice and not the power-on record.
        auto p = probe(1, 2, 666666, 5000);
        EXPECT_EQ(set(0x0100, 0x0001, std::vector<std::uint8_t>(p.begin(), p.end())), St::Ok);
        std::vector<std::uint8_t> cur = get(0xA1, UVC_GET_CUR, 0x0100, 0x0001, 26);
        ASSERT_EQ(cur.size(), 26u);
        EXPECT_EQ(cur[2], 1);
        EXPECT_EQ(cur[3], 2);
        EXPECT_EQ(flash_le::get32(cur.data() + 4), 666666u);
        // Selector 2 is COMMIT, selector 1 above is PROBE. The probe is read back from the record;
        // the stream settings are checked after the commit.
        EXPECT_EQ(set(0x0200, 0x0001, std::vector<std::uint8_t>(p.begin(), p.end())), St::Ok);
        EXPECT_EQ(uavc_get_frame_rate(), 15u);
        EXPECT_EQ(uavc_get_encode_size(), 0);
        EXPECT_EQ(uavc_get_stream_format(), UAVC_FMT_MJPEG);
        EXPECT_EQ(g_hmsg.back(), 0xf1000003u);

        // Entity 2 (no unit of its own) is an interface request: the power mode answers.
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0100, 0x0200, 1), (std::vector<std::uint8_t>{0x80}));
        // A data stage that does not fit the request buffer is refused.
        EXPECT_EQ(set(0x0100, 0x0001, std::vector<std::uint8_t>(2049, 0)), St::Stall);
        // Still the 15 frames a second of the commit above, so the refused request has changed
        // nothing.
        EXPECT_EQ(uavc_get_frame_rate(), 15u);
        // The vendor unit (not built yet) answers GET_CUR with four zeros.
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0900, 0xF000, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));

        // SET_INTERFACE switches the video stream on and off.
        EXPECT_EQ(uavc_is_video_on(), 0);
        // SET_INTERFACE (request 11) with alternate 1 on interface 1, the one that carries the
        // isochronous endpoint. The delay after it lets the switch take effect before the state is
        // read.
        ASSERT_EQ(usbhost::control(kAddr, usbhost::setup(0x01, 11, 1, 1, 0)).status, St::Ok);
        dly_tsk(20);
        EXPECT_EQ(uavc_is_video_on(), 1);
        EXPECT_EQ(uavc_get_stream_if(), UAVC_IF_VIDEO);
        EXPECT_EQ(uavc_xfer_mode(), 2);
        EXPECT_EQ(g_hmsg.back(), 0xf1000006u);
        ASSERT_EQ(usbhost::control(kAddr, usbhost::setup(0x01, 11, 0, 1, 0)).status, St::Ok);
        dly_tsk(20);
        EXPECT_EQ(uavc_is_video_on(), 0);
        EXPECT_EQ(uavc_get_stream_if(), UAVC_IF_IDLE);
        EXPECT_EQ(g_hmsg.back(), 0xf1000007u);
        uavc_flush_fifo();
        EXPECT_TRUE(logged("[UAVC] don't flush usb FIFO under UVC/UAC mode."));
        // A stop in this mode keeps the tasks; the class end removes them.
        EXPECT_EQ(uavc_task_terminate(), 0);
        EXPECT_TRUE(logged("don't terminate all tasks in PCCAM mode."));
        EXPECT_GE(uavc_tasks_alive(), 7);
        // The class is ended before the sink is taken away, so messages posted during the end
        // still have somewhere to go.
        EXPECT_EQ(usb_class_finalize(7), 0);
        EXPECT_EQ(uavc_tasks_alive(), 0);
        uavc_set_hmsg_sink(nullptr);
      },
      boot_options());
  // On failure just the last 3000 characters of the console are shown; the size test keeps
  // substr() from starting before a shorter text.
  EXPECT_TRUE(run.body_finished) << run.detail << run.console.substr(run.console.size() > 3000 ? run.console.size() - 3000 : 0);
}

TEST(UavcHost, UvcExtensionUnitControls) {
  const fwh::Run run = fwh::boot(
      [] {
        start_uvc();
        // Entity 10, the extension unit, on interface 0.
        constexpr std::uint16_t kXu = 0x0A00;
        auto le32 = [](std::uint32_t v) {
          return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        };
        // 3A switches: bits 0 and 2 on, 1 and 3 off.
        EXPECT_EQ(set(0x0100, kXu, le32(0x05)), St::Ok);
        EXPECT_EQ(uavc_get_ae_enable(), 1);
        EXPECT_EQ(uavc_get_awb_enable(), 0);
        EXPECT_EQ(uavc_get_af_enable(), 1);
        EXPECT_EQ(uavc_get_func4_enable(), 0);
        EXPECT_EQ(g_hmsg.back(), 0xf1000014u);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0100, kXu, 4), le32(0x05));
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0100, 0x0B00, 4), le32(15)) << "entity 11 is the same unit";
        // Video system: limited to 1; a short data stage changes nothing.
        EXPECT_EQ(set(0x0200, kXu, le32(7)), St::Ok);
        EXPECT_EQ(uavc_get_video_system(), 1);
        EXPECT_TRUE(logged("[Warning] video system(7) > 1, set to 1."));
        // The limited write above left 1, and the short write below also starts with 1. Going back
        // to 0 first makes it visible if the short write were taken.
        uavc_set_video_system(0);
        EXPECT_EQ(set(0x0200, kXu, {1, 0}), St::Ok);
        EXPECT_TRUE(logged("uvc_xu_video_system(): wLength should be 4, not 2."));
        EXPECT_EQ(uavc_get_video_system(), 0);
        // Firmware versions: length 10, 36 bytes of 0xFF as the maximum.
        EXPECT_EQ(get(0xA1, UVC_GET_LEN, 0x0300, kXu, 4), le32(10));
        // 36 bytes are the nine version words of 4 bytes each.
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0300, kXu, 36), std::vector<std::uint8_t>(36, 0xff));
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0300, kXu, 40).size(), 40u);
        // The application value's maximum starts the preview every time it is asked.
        g_hmsg.clear();
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0400, kXu, 4), le32(4));
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0400, kXu, 4), le32(4));
        // Two requests, two pairs: reading this maximum has a side effect, so a host that asks
        // again posts the same two messages again.
        EXPECT_EQ(g_hmsg, (std::vector<std::uint32_t>{0xf1000003, 0xf1000001, 0xf1000003, 0xf1000001}));
        // With this status bit set, the same request still answers 4 but posts nothing.
        uavc_set_device_status(UAVC_DEV_NO_PREVIEW);
        g_hmsg.clear();
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0400, kXu, 4), le32(4));
        EXPECT_TRUE(g_hmsg.empty());
        EXPECT_EQ(set(0x0400, kXu, {3}), St::Ok);
        EXPECT_EQ(uavc_get_uavc_app(), 3);
        EXPECT_EQ(g_hmsg.back(), 0xf1000040u);
        // A selector without a handler.
        EXPECT_EQ(get(0xA1, UVC_GET_INFO, 0x0900, kXu, 4), le32(3));
        EXPECT_EQ(get(0xA1, UVC_GET_LEN, 0x0900, kXu, 4), le32(10));
        // Reboot.
        EXPECT_EQ(set(0x0500, kXu, {0}), St::Ok);
        // The reboot is seen here as a posted code. The recording sink does nothing with it, which
        // is why the test can go on to end the class.
        EXPECT_EQ(g_hmsg.back(), 0xf1000000u);
        EXPECT_EQ(usb_class_finalize(7), 0);
        uavc_set_hmsg_sink(nullptr);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

TEST(UavcHost, UacMicrophoneFeatureUnitAndStreamSwitch) {
  const fwh::Run run = fwh::boot(
      [] {
        // Enumerates without a configuration, so that the descriptor is read first and the test
        // sends SET_CONFIGURATION itself (request 9, value 1).
        start_class(uavc_select_uac, false);
        const std::vector<std::uint8_t> cfg = get(0x80, 6, 0x0200, 0, 116);
        ASSERT_EQ(cfg.size(), 116u);
        EXPECT_EQ(host_check(dump("host_uac", cfg.data(), cfg.size()),
                             "assert not r['errors']; assert r['audio_format']['rates'] == [48000]"),
                  0);
        ASSERT_EQ(usbhost::control(kAddr, usbhost::setup(0x00, 9, 1, 0, 0)).status, St::Ok);
        dly_tsk(50);
        // Entity 9 is the feature unit of the UAC set. Its selectors used below are 1 for mute, 2
        // for volume and 4 for mid.
        constexpr std::uint16_t kFu = 0x0900;
        // Volume in 1/256 dB both ways: 0 dB is the camera's 32.
        EXPECT_EQ(set(0x0200, kFu, {0x00, 0x00}), St::Ok);
        EXPECT_EQ(uavc_get_ain_volume(), 32);
        EXPECT_EQ(g_hmsg.back(), 0xf100002fu);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, 0x0200, kFu, 2), (std::vector<std::uint8_t>{0x00, 0x00}));
        EXPECT_EQ(get(0xA1, UVC_GET_MIN, 0x0200, kFu, 2), (std::vector<std::uint8_t>{0x00, 0x80}));
        EXPECT_EQ(get(0xA1, UVC_GET_MAX, 0x0200, kFu, 2), (std::vector<std::uint8_t>{0xff, 0x7f}));
        struct Row {
          std::uint16_t db;
          std::uint8_t volume;
        };
        // The camera's scale is 0 to 64 with 32 at 0 dB, about one step for 4 dB. 0x1000 is 16 dB,
        // so 32 + 4 = 36; 0xf000 is -16 dB, so 28; 0x7f00 is 127 dB and reaches 64. The last row
        // must stay -16 dB: the read-back and the mute check below depend on it.
        for (Row row : {Row{0x8000, 0}, Row{0x8100, 0}, Row{0x7f00, 64}, Row{0x1000, 36}, Row{0xf000, 28}}) {
          EXPECT_EQ(set(0x0200, kFu, {static_cast<std::uint8_t>(row.db), static_cast<std::uint8_t>(row.db >> 8)}),
                    St::Ok);
          EXPECT_EQ(uavc_get_ain_volume(), row.volume) << row.db;
        }
        // A volume read back lies within a decibel of what was set.
        const std::vector<std::uint8_t> back = get(0xA1, UVC_GET_CUR, 0x0200, kFu, 2);
        ASSERT_EQ(back.size(), 2u);
        // The two bytes are made into a signed 16-bit value before the division by 256; otherwise
        // -16 dB would read as 240.
        EXPECT_NEAR(static_cast<std::int16_t>(back[0] | back[1] << 8) / 256.0, -16.0, 1.0);
        // Mute keeps the volume for when it ends.
        EXPECT_EQ(set(0x0100, kFu, {1}), St::Ok);
        // Mute shows as volume 0. The 28 from the last row is kept elsewhere and comes back when
        // the mute ends.
        EXPECT_EQ(uavc_get_ain_volume(), 0);
        EXPECT_EQ(set(0x0100, kFu, {0}), St::Ok);
        EXPECT_EQ(uavc_get_ain_volume(), 28);
        // Mid band; bass (3) stalls.
        EXPECT_EQ(set(0x0400, kFu, {0x12}), St::Ok);
        EXPECT_TRUE(logged("                mid = 0x12."));
        EXPECT_EQ(get(0xA1, UVC_GET_MIN, 0x0400, kFu, 1), (std::vector<std::uint8_t>{0x80}));
        St st = St::Ok;
        get(0xA1, UVC_GET_CUR, 0x0300, kFu, 1, &st);
        EXPECT_EQ(st, St::Stall);
        // Alternate 1 starts the audio stream, 0 stops both.
        ASSERT_EQ(usbhost::control(kAddr, usbhost::setup(0x01, 11, 1, 1, 0)).status, St::Ok);
        dly_tsk(20);
        EXPECT_EQ(uavc_get_stream_if(), UAVC_IF_AUDIO);
        EXPECT_EQ(uavc_is_audio_on(), 1);
        // In the UAC mode, alternate 1 of interface 1 switches the audio on and leaves the video
        // off; the same request in the UVC mode does the video.
        EXPECT_EQ(uavc_is_video_on(), 0);
        EXPECT_EQ(uavc_xfer_mode(), 3);
        ASSERT_EQ(usbhost::control(kAddr, usbhost::setup(0x01, 11, 0, 1, 0)).status, St::Ok);
        dly_tsk(20);
        EXPECT_EQ(uavc_get_stream_if(), UAVC_IF_IDLE);
        EXPECT_EQ(uavc_is_audio_on(), 0);
        EXPECT_EQ(usb_class_finalize(7), 0);
        uavc_set_hmsg_sink(nullptr);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

TEST(UavcHost, VendorBulkDeviceSendsOnPipe3AndCountsTimeOuts) {
  const fwh::Run run = fwh::boot(
      [] {
        start_class(uavc_select_proprietary);
        EXPECT_EQ(usb_class_find(7)->mode, 0);
        EXPECT_EQ(uavc_xfer_mode(), 0);
        const std::vector<std::uint8_t> dev = get(0x80, 6, 0x0100, 0, 18);
        ASSERT_EQ(dev.size(), 18u);
        EXPECT_EQ(le16(dev.data() + 10), 0x0008);
        // Nobody reads bulk IN: the send ends at its time-out, counted.
        const std::uint32_t before = uavc_tx_timeouts();
        std::array<std::uint8_t, 1024> data{};
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        // The send waits for its time-out and then returns -1. The number in the log message is
        // the counter after it was raised.
        EXPECT_EQ(uavc_tx_pipe3_tmo(data.data(), data.size(), 50), -1);
        EXPECT_EQ(uavc_tx_timeouts(), before + 1);
        EXPECT_TRUE(logged("uavc_tx : timeout(" + std::to_string(before + 1) + ")."));
        // A host that reads gets the bytes.
        std::vector<std::uint8_t> got;
        // The send waits until the host reads, and the host's side runs in this task, so the
        // sender needs a task of its own. It refers to data by reference, so the array has to live
        // until the bulk read below has taken all 1024 bytes.
        const ID sender = fwh::spawn(20, [&data] { EXPECT_EQ(uavc_tx_pipe3(data.data(), data.size()), 0); });
        (void)sender;
        const Port::Result res = usbhost::bulk(kAddr, 1, true, {}, 1024, sim::kSec);
        EXPECT_EQ(res.status, St::Ok);
        EXPECT_EQ(res.data, std::vector<std::uint8_t>(data.begin(), data.end()));
        // A send of no bytes is a zero-length packet.
        fwh::spawn(20, [] { EXPECT_EQ(uavc_tx_pipe3(nullptr, 0), 0); });
        // An empty answer with status Ok is a real zero-length packet; without one, this read
        // would run into its time-out instead.
        const Port::Result zlp = usbhost::bulk(kAddr, 1, true, {}, 512, sim::kSec);
        EXPECT_EQ(zlp.status, St::Ok);
        EXPECT_TRUE(zlp.data.empty());
        dly_tsk(20);
        // The interface switch belongs to the UVC and UAC modes.
        ASSERT_EQ(usbhost::control(kAddr, usbhost::setup(0x01, 11, 0, 0, 0)).status, St::Ok);
        dly_tsk(20);
        EXPECT_TRUE(logged("[UAVC] Not in UVC mode, do nothing."));
        // Encoding stops: the vendor device's FIFOs are emptied, the next send starts clean.
        uavc_flush_fifo();
        EXPECT_FALSE(logged("don't flush usb FIFO"));
        dly_tsk(20);
        EXPECT_EQ(usb_class_finalize(7), 0);
        uavc_set_hmsg_sink(nullptr);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

// Writes each word low byte first, as the vendor requests and bulk headers expect.
std::vector<std::uint8_t> le32s(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

TEST(UavcHost, VendorExtensionUnitSelectors) {
  const fwh::Run run = fwh::boot(
      [] {
        start_uvc();
        constexpr std::uint16_t kVx = 0xF000;
        // Puts the selector into the high byte of wValue. The low byte is free and is used by
        // selector 56 to tell its two kinds of request apart.
        auto sel = [](int s) { return static_cast<std::uint16_t>(s << 8); };
        // MJPEG quality: limited, no data is 50.
        EXPECT_EQ(set(sel(13), kVx, le32s({5})), St::Ok);
        EXPECT_EQ(uavc_get_mjpeg_quality(), 10u);
        EXPECT_TRUE(logged("[UAVC] xu_mjpeg_quality(): mjpeg quality(5) < 10, set to 10."));
        EXPECT_EQ(g_hmsg.back(), 0xf100001fu);
        EXPECT_EQ(set(sel(13), kVx, {}), St::Ok);
        EXPECT_EQ(uavc_get_mjpeg_quality(), 50u);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(13), kVx, 4), le32s({50}));
        // Image adjustments on the host's 0..255 scale.
        EXPECT_EQ(set(sel(41), kVx, le32s({255})), St::Ok);
        // The host's 0 to 255 is centred on 128 and brightness is kept in steps of two: (255 -
        // 128) * 2 = 254, and back 254 / 2 + 128 = 255. Hue further down is only shifted, 0 - 128
        // = -128.
        EXPECT_EQ(uavc_get_brightness(), 254);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(41), kVx, 4), le32s({255}));
        EXPECT_EQ(set(sel(41), kVx, {1, 2}), St::Ok);
        // Two bytes are too short for a value, so the default 0 replaces the 254 set above; the
        // old value is not kept.
        EXPECT_EQ(uavc_get_brightness(), 0);
        EXPECT_TRUE(logged("[UAVC] Incorrect setting - default brightness"));
        EXPECT_EQ(set(sel(43), kVx, le32s({0})), St::Ok);
        EXPECT_EQ(uavc_get_hue(), -128);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(43), kVx, 4), le32s({0}));
        // A processing-unit brightness reads back on the host scale too.
        uavc_set_brightness(0xFF00);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(41), kVx, 4), le32s({0}));
        // All five at once; sharpness posted only when it changes.
        for (std::uint32_t sharp : {3u, 3u}) {
          g_hmsg.clear();
          // The five words are brightness, contrast, hue, sharpness and saturation. 128 is the
          // middle of the host's scale and gives 0 for brightness and hue; the other three are
          // stored as sent.
          EXPECT_EQ(set(sel(49), kVx, le32s({128, 64, 128, sharp, 64})), St::Ok);
          EXPECT_EQ(uavc_get_brightness(), 0);
          EXPECT_EQ(uavc_get_contrast(), 64u);
          EXPECT_EQ(uavc_get_hue(), 0);
          EXPECT_EQ(uavc_get_saturation(), 64u);
          EXPECT_EQ(uavc_get_sharpness(), 3u);
        }
        EXPECT_EQ(g_hmsg, (std::vector<std::uint32_t>{0xf100000e, 0xf1000010, 0xf1000011, 0xf100000d}));
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(49), kVx, 20), le32s({128, 64, 128, 3, 64}));
        // Encode size refused while another video input is chosen, still posted.
        uavc_set_vin_device(1);
        g_hmsg.clear();
        EXPECT_EQ(set(sel(21), kVx, {1, 0, 0, 0, 7, 0, 0, 0}), St::Ok);
        EXPECT_TRUE(logged("[UAVC] xu_encode_size(): unsupported vin device 1."));
        // Refused means the size keeps its old value 0. The same bytes are accepted below once the
        // video input is 0 again, and then give 1 and 7.
        EXPECT_EQ(uavc_get_h264_size(), 0);
        EXPECT_EQ(g_hmsg, std::vector<std::uint32_t>{0xf1000004});
        uavc_set_vin_device(0);
        EXPECT_EQ(set(sel(21), kVx, {1, 0, 0, 0, 7, 0, 0, 0}), St::Ok);
        EXPECT_EQ(uavc_get_h264_size(), 1);
        EXPECT_EQ(uavc_get_encode_size(), 7);
        // Gamma curves: exactly 1540 bytes.
        EXPECT_EQ(set(sel(32), kVx, std::vector<std::uint8_t>(1539, 1)), St::Ok);
        EXPECT_TRUE(logged("xu_gamma_curve(): length should be 1540, not 1539."));
        std::vector<std::uint8_t> curves(1540);
        // A pattern that differs from byte to byte, so that curves stored at a wrong offset do not
        // compare equal.
        for (std::size_t i = 0; i < curves.size(); ++i) curves[i] = static_cast<std::uint8_t>(i * 13);
        EXPECT_EQ(set(sel(32), kVx, curves), St::Ok);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(32), kVx, 1540), curves);
        EXPECT_EQ(g_hmsg.back(), 0xf1000031u);
        // The command record: a second command before the first is done is busy.
        EXPECT_EQ(set(sel(75), kVx, {3, 0, 0, 0, 9, 0, 0, 0}), St::Ok);
        // -1 is the status of a command that has been taken and not finished. Command 3 and its
        // parameter 9 wait in the record.
        EXPECT_EQ(uavc_get_xu_cmd()->status, -1);
        EXPECT_EQ(uavc_get_xu_cmd()->param, 9);
        EXPECT_EQ(g_hmsg.back(), 0xf1000035u);
        EXPECT_EQ(set(sel(75), kVx, {4, 0, 0, 0, 0, 0, 0, 0}), St::Ok);
        // The busy command changes the status to -3 but leaves command 3 in place, so the first
        // request is not lost.
        EXPECT_EQ(uavc_get_xu_cmd()->status, -3);
        EXPECT_EQ(uavc_get_xu_cmd()->command, 3u);
        // The test plays the application here: it marks the record ready, stores a result, and
        // thereby allows the next command.
        uavc_get_xu_cmd()->ready = 1;
        uavc_get_xu_cmd()->status = 0;
        uavc_get_xu_cmd()->r6 = 0xBEEF;
        const std::vector<std::uint8_t> res = get(0xA1, UVC_GET_CUR, sel(75), kVx, 24);
        ASSERT_EQ(res.size(), 24u);
        // r6 takes the last two of the 24 bytes, so finding it at offset 22 also checks the layout
        // before it.
        EXPECT_EQ(le16(res.data() + 22), 0xBEEF);
        EXPECT_EQ(g_hmsg.back(), 0xf1000036u);
        EXPECT_EQ(set(sel(75), kVx, {7, 0, 0, 0, 0, 0, 0, 0}), St::Ok);
        EXPECT_EQ(uavc_get_xu_cmd()->status, -21);
        // Read-and-clear counter, the video switches' word, a selector without a handler.
        uavc_set_xu62_counter(4);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(62), kVx, 4), le32s({4}));
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(62), kVx, 4), le32s({0}));
        EXPECT_EQ(set(sel(89), kVx, le32s({0})), St::Ok);
        // A word of 0 clears all the off bits, so writing 0 to this selector turns the video on.
        EXPECT_EQ(uavc_is_video_on(), 1);
        EXPECT_EQ(set(sel(90), kVx, le32s({1})), St::Ok);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(90), kVx, 4), le32s({0}));
        // Register access reaches the SoC's register blocks only.
        EXPECT_EQ(set(static_cast<std::uint16_t>(sel(56) | 1), kVx, le32s({32, 0x60006000u})), St::Ok);
        const std::vector<std::uint8_t> reg = get(0xA1, UVC_GET_CUR, static_cast<std::uint16_t>(sel(56) | 1), kVx, 4);
        EXPECT_EQ(reg.size(), 4u);
        EXPECT_EQ(set(static_cast<std::uint16_t>(sel(56) | 2), kVx, le32s({32, 0xc0001000u, 0x55aa55aau})), St::Ok);
        EXPECT_TRUE(logged("[UAVC] register access: 0xC0001000 is no register, not touched."));
        // Looks at the memory itself, because the control request is acknowledged with Ok even
        // though the write was turned down.
        EXPECT_NE(*static_cast<std::uint32_t*>(dram_ptr(0xc0001000u)), 0x55aa55aau);
        EXPECT_EQ(set(static_cast<std::uint16_t>(sel(56) | 1), kVx, le32s({32, 0x00000010u})), St::Ok);
        // An address outside the register blocks reads as 0.
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, static_cast<std::uint16_t>(sel(56) | 1), kVx, 4), le32s({0}));
        // Date and time: a zero first word only posts.
        g_hmsg.clear();
        EXPECT_EQ(set(sel(59), kVx, {0, 0, 0, 0, 5, 6, 7, 0}), St::Ok);
        EXPECT_EQ(g_hmsg, std::vector<std::uint32_t>{0xf100001b});
        std::array<std::uint32_t, 6> dt{};
        uavc_get_date_time(dt.data());
        EXPECT_EQ(dt[0], 0u);
        EXPECT_EQ(set(sel(59), kVx, {16, 11, 126, 0, 5, 6, 7, 0}), St::Ok);
        uavc_get_date_time(dt.data());
        // The bytes are day, month and year since 1900, then second, minute and hour from offset
        // 4: 126 + 1900 = 2026. The record holds them from year down to second, so the order is
        // reversed.
        EXPECT_EQ(dt, (std::array<std::uint32_t, 6>{2026, 11, 16, 7, 6, 5}));
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(59), kVx, 8).size(), 8u);
        // Limits and refusals.
        EXPECT_EQ(set(sel(48), kVx, le32s({40})), St::Ok);
        // The host's scale is shifted by 16. A value of 40 is limited so that the shift becomes
        // 16, and reading back gives 16 + 16 = 32.
        EXPECT_EQ(uavc_get_wb_shift(), 16);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(48), kVx, 4), le32s({32}));
        EXPECT_EQ(set(sel(35), kVx, {2, 3, 0x44, 0}), St::Ok);
        EXPECT_TRUE(logged("ain_device(2) can not > 1."));
        EXPECT_TRUE(logged("ain_channel(3) can not > 2."));
        // The four bytes are judged separately: device 2 and channel 3 are out of range and stay
        // 0, while the 0x44 beside them is stored.
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(35), kVx, 4), (std::vector<std::uint8_t>{0, 0, 0x44, 0}));
        EXPECT_EQ(set(sel(67), kVx, std::vector<std::uint8_t>(32, 0)), St::Ok);
        EXPECT_TRUE(logged("[UAVC] system diagnostics.diag_device(0) should not be 0."));
        EXPECT_EQ(set(sel(81), kVx, le32s({4})), St::Ok);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(81), kVx, 4), le32s({0xfffffffeu}));
        EXPECT_EQ(set(sel(19), kVx, le32s({7, 8})), St::Ok);
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(19), kVx, 8), le32s({7, 8}));
        EXPECT_EQ(set(sel(24), kVx, {1, 0}), St::Ok);
        EXPECT_TRUE(logged("[UAVC] xu_osd(): length(2) must be 4."));
        // A GET longer than the answer's buffer gets what the buffer holds.
        EXPECT_EQ(get(0xA1, UVC_GET_CUR, sel(49), kVx, 2000).size(), 1540u);
        EXPECT_EQ(usb_class_finalize(7), 0);
        uavc_set_hmsg_sink(nullptr);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

// ------------------------------------------------------------ the vendor SIMPLE class

std::vector<std::uint8_t> simple_header(std::uint32_t command, std::uint32_t size) {
  // The 16-byte header that frames both commands and acknowledgements. Its last word is the
  // bitwise complement of the first: 0x67023A45 ^ 0x98FDC5BA = 0xFFFFFFFF.
  return le32s({0x67023A45u, command, size, 0x98FDC5BAu});
}
Port::Result bulk(bool in, std::vector<std::uint8_t> out, std::uint32_t length) {
  // out is used when the host sends and length when it reads; callers pass an empty value for the
  // other. The time-out is 10 seconds of simulated time.
  return usbhost::bulk(kAddr, 1, in, std::move(out), length, 10 * sim::kSec);
}

TEST(UsbSimpleHost, LoopBackKeepsWhatTheHostWroteAndRefusesTooMuch) {
  const fwh::Run run = fwh::boot(
      [] {
        // This class has no mode to select, so the test does the steps of start_class() itself,
        // with row 5 of the class table.
        power_on();
        ASSERT_EQ(usb_class_init(5), 0);
        ASSERT_TRUE(usbhost::enumerate(kAddr));
        dly_tsk(50);
        const std::vector<std::uint8_t> dev = get(0x80, 6, 0x0100, 0, 18);
        ASSERT_EQ(dev.size(), 18u);
        EXPECT_EQ(le16(dev.data() + 10), 0x0001);
        // Nothing written yet: a read is refused.
        EXPECT_EQ(bulk(false, simple_header(0xABC, 16), 0).status, St::Ok);
        dly_tsk(20);
        EXPECT_TRUE(logged("No data in buffer now"));
        // Write 1000 bytes, then read them back.
        std::vector<std::uint8_t> data(1000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
        // A write is three transfers: header 0x123, the data, then a header from the device. A
        // read is header 0xABC, data from the device, then its closing header. The device closes
        // each exchange with the other command's code and the byte count, and the host must fetch
        // that header before it starts the next exchange.
        EXPECT_EQ(bulk(false, simple_header(0x123, 1000), 0).status, St::Ok);
        EXPECT_EQ(bulk(false, data, 0).status, St::Ok);
        EXPECT_EQ(bulk(true, {}, 16).data, simple_header(0xABC, 1000));
        EXPECT_EQ(bulk(false, simple_header(0xABC, 1000), 0).status, St::Ok);
        EXPECT_EQ(bulk(true, {}, 1000).data, data);
        EXPECT_EQ(bulk(true, {}, 16).data, simple_header(0x123, 1000));
        // More than the 16 KB buffer is refused before any data.
        EXPECT_EQ(bulk(false, simple_header(0x123, 16385), 0).status, St::Ok);
        dly_tsk(20);
        EXPECT_TRUE(logged("You request too much data"));
        // The vendor control channel: logged, answered within its 256-byte buffer.
        EXPECT_EQ(get(0xC0, 0x10, 1, 2, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
        EXPECT_TRUE(logged("[Simple Ctrl] Send 4 bytes."));
        St st = St::Ok;
        get(0xC0, 0x10, 1, 2, 300, &st);
        // 300 bytes do not fit the 256-byte buffer. The request is stalled as a whole and not cut
        // to 256.
        EXPECT_EQ(st, St::Stall);
        EXPECT_EQ(usb_class_finalize(5), 0);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

// ------------------------------------------------------------ the vendor BITSTREAM class

std::vector<std::uint8_t> command_block(std::uint32_t command, std::vector<std::uint32_t> params = {}) {
  // A block is 32 bytes: the tag, the command and room for six parameters, 8 + 6 * 4 = 32. Unused
  // places are filled with zeros, and anything past the sixth parameter would be cut off by the
  // resize.
  std::vector<std::uint8_t> b = le32s({0x55434D44u, command});
  for (std::uint32_t p : params) {
    const auto w = le32s({p});
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(32, 0);
  return b;
}
// Reads one 16-byte answer as four words. If the answer has another size, all four stay 0, so the
// missing tag in the first word shows the failure.
std::array<std::uint32_t, 4> status_record() {
  const Port::Result r = bulk(true, {}, 16);
  std::array<std::uint32_t, 4> w{};
  if (r.data.size() == 16)
    for (int i = 0; i < 4; ++i) w[static_cast<std::size_t>(i)] = flash_le::get32(r.data.data() + 4 * i);
  return w;
}

TEST(UsbBitstreamHost, AHostServesAFileTheCameraOpensSizesAndReads) {
  const fwh::Run run = fwh::boot(
      [] {
        power_on();
        ASSERT_EQ(usb_class_init(3), 0);
        ASSERT_TRUE(usbhost::enumerate(kAddr));
        dly_tsk(50);
        constexpr std::uint32_t kTag = 0x55525350u;
        // Nothing pending: the poll's answer is empty.
        ASSERT_EQ(bulk(false, command_block(0x1000F), 0).status, St::Ok);
        EXPECT_EQ(status_record(), (std::array<std::uint32_t, 4>{kTag, 0, 0, 0}));
        // A parameter block is taken and acknowledged once.
        ASSERT_EQ(bulk(false, command_block(0x1000, {1, 2, 3, 4, 5, 6}), 0).status, St::Ok);
        EXPECT_EQ(status_record(), (std::array<std::uint32_t, 4>{kTag, 0x1001, 0, 0}));
        // The sixth parameter lies at offset 5 * 4 = 20, so the whole parameter block has arrived.
        EXPECT_EQ(flash_le::get32(usb_bitstream_params() + 20), 6u);
        ASSERT_EQ(bulk(false, command_block(0x1000F), 0).status, St::Ok);
        // The acknowledgement 0x1001 was handed out with the previous answer, so this poll finds
        // nothing pending.
        EXPECT_EQ(status_record()[1], 0u);
        // A block with a wrong tag gets no answer.
        std::vector<std::uint8_t> bad = command_block(0x1000F);
        // One flipped bit is enough to spoil the tag.
        bad[0] ^= 1;
        ASSERT_EQ(bulk(false, bad, 0).status, St::Ok);
        Port::Result none = bulk(true, {}, 16);
        EXPECT_NE(none.status, St::Ok);

        // The camera reads a 100 KB host file.
        std::vector<std::uint8_t> file(100 * 1024);
        // 131 * i repeats every 256 bytes, which would make all 512-byte packets alike. Adding i
        // >> 9, the packet's number, makes neighbouring packets differ, so a lost or swapped one
        // is noticed.
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        struct Camera {
          // closed starts at -2, which is neither the 0 expected nor a plain -1, so a close that
          // did not run is told apart from one that failed.
          int handle = 0, size = 0, read = 0, closed = -2;
          std::vector<std::uint8_t> got;
          bool done = false;
        } cam;
        cam.got.resize(file.size());
        // The camera's side needs its own task: each file call waits for the host, and the host is
        // played by the loop below. cam is shared by reference, and done is set last, after all
        // results are in place.
        fwh::spawn(30, [&cam] {
          cam.handle = usbfile_open("a_long_file_name.bin", "rb");
          cam.size = usbfile_size(cam.handle);
          cam.read = usbfile_read(cam.got.data(), static_cast<std::uint32_t>(cam.size > 0 ? cam.size : 0), cam.handle);
          cam.closed = usbfile_close(cam.handle);
          cam.done = true;
        });
        std::string name;
        // Polls until the camera is done, at most 50 times, so that a stuck exchange fails the
        // test and does not hang it. Codes 1, 5 and 3 are open, size and read; each has its own
        // data phase, which must be served before the next poll. Other codes, such as the close,
        // need nothing more from the host.
        for (int round = 0; round < 50 && !cam.done; ++round) {
          ASSERT_EQ(bulk(false, command_block(0x1000F), 0).status, St::Ok);
          const auto st = status_record();
          ASSERT_EQ(st[0], kTag);
          switch (st[1]) {
            case 1: {
              const Port::Result n = bulk(true, {}, 16);
              name.assign(n.data.begin(), n.data.end());
              // The first letter of the mode "rb" arrives as a word.
              EXPECT_EQ(st[2], static_cast<std::uint32_t>('r'));
              EXPECT_EQ(bulk(false, std::vector<std::uint8_t>(32, 0), 0).status, St::Ok);
              // The host answers the open with a handle of its choice, sent between two 32-byte
              // blocks. The camera has to hand back this 0x2a in its later requests, which the
              // size request checks.
              EXPECT_EQ(bulk(false, le32s({0x2a}), 0).status, St::Ok);
              EXPECT_EQ(bulk(false, std::vector<std::uint8_t>(32, 0), 0).status, St::Ok);
              break;
            }
            case 5:
              EXPECT_EQ(st[2], 0x2au);
              // The answer is 8 bytes: the file size and a second word of 0.
              EXPECT_EQ(bulk(false, le32s({static_cast<std::uint32_t>(file.size()), 0}), 0).status, St::Ok);
              break;
            case 3:
              EXPECT_EQ(st[3], file.size());
              EXPECT_EQ(bulk(false, file, 0).status, St::Ok);
              break;
            default: break;
          }
          // Lets the camera's task take the answer and make its next call before the host polls
          // again.
          dly_tsk(5);
        }
        ASSERT_TRUE(cam.done);
        EXPECT_EQ(name.size(), 16u);
        // The name field is 16 bytes, and 15 characters of the 20-character name arrive in it.
        EXPECT_EQ(name.substr(0, 15), "a_long_file_nam");
        EXPECT_EQ(cam.handle, 0x2a);
        EXPECT_EQ(cam.size, static_cast<int>(file.size()));
        EXPECT_EQ(cam.read, static_cast<int>(file.size()));
        EXPECT_EQ(cam.got, file);
        EXPECT_EQ(cam.closed, 0);
        EXPECT_TRUE(logged("CMD = FCLOSE"));
        // A read whose data phase ends early answers -1, not as if it had worked.
        struct Short {
          int read = 0;
          bool done = false;
          std::vector<std::uint8_t> part = std::vector<std::uint8_t>(4096);
        } sr;
        fwh::spawn(30, [p = &sr] {
          p->read = usbfile_read(p->part.data(), 4096, 0x2a);
          p->done = true;
        });
        for (int round = 0; round < 20 && !sr.done; ++round) {
          ASSERT_EQ(bulk(false, command_block(0x1000F), 0).status, St::Ok);
          if (status_record()[1] == 3) {
            // 1000 bytes are one full 512-byte packet and a short one of 488, and the short packet
            // ends the transfer before the 4096 bytes asked for.
            EXPECT_EQ(bulk(false, std::vector<std::uint8_t>(file.begin(), file.begin() + 1000), 0).status, St::Ok);
          }
          dly_tsk(5);
        }
        ASSERT_TRUE(sr.done);
        EXPECT_EQ(sr.read, -1);
        EXPECT_TRUE(logged("fread failed"));
        // The bytes that did arrive are in the caller's buffer even though the result is -1, so a
        // caller must go by the result and not by the buffer.
        EXPECT_EQ(std::vector<std::uint8_t>(sr.part.begin(), sr.part.begin() + 1000),
                  std::vector<std::uint8_t>(file.begin(), file.begin() + 1000));
        EXPECT_EQ(usb_class_finalize(3), 0);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

}  // namespace
