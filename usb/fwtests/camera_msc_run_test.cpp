// The whole camera with the mass-storage application: a PC on the USB port
// gets the card as its disk; a charger gets nothing; the card comes back to
// the camera when the cable goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_run.h"

namespace {

using namespace camtest;

std::string msc_py() { return tsup::python3() + " " + tsup::source_path("tools/usbhost/msc.py"); }

// The recorded clips of a card image (mtools paths), in name order.
std::vector<std::string> clips(const std::string& img) {
  std::istringstream list(tsup::mtools("mdir -/ -b ::/", img));
  std::vector<std::string> found;
  for (std::string line; std::getline(list, line);) {
    std::string up = line;
    std::transform(up.begin(), up.end(), up.begin(), ::toupper);
    const auto dot = up.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = up.substr(dot);
    if (ext == ".MP4" || ext == ".MOV" || ext == ".AVI" || ext == ".TS") found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string copy_out(const std::string& img, const std::string& path, const std::string& name) {
  const std::string out = temp_path(name);
  std::remove(out.c_str());
  tsup::remove_after_test(out);
  int st = 0;
  const std::string said = tsup::mtools("mcopy -n '" + path + "' " + out, img, &st);
  EXPECT_EQ(st, 0) << said;
  return out;
}

// A FAT card of `kib` KiB and an empty SYS folder: from 256 MiB with the
// clusters the camera records on (FAT16 of 16 KiB, FAT32 from 1 GiB of
// 32 KiB), smaller ones as mkfs.fat makes them.
std::string card_of(const std::string& name, unsigned long long kib) {
  const std::string card = temp_path(name);
  std::remove(card.c_str());
  tsup::remove_after_test(card);
  int st = 0;
  const std::string fat = kib >= 1048576ull ? "-F 32 -s 64" : kib >= 262144ull ? "-F 16 -s 32" : "-F 16";
  std::string said = tsup::run("mkfs.fat -C " + fat + " " + card + " " + std::to_string(kib) + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  said = tsup::mtools("mmd ::/SYS", card, &st);
  EXPECT_EQ(st, 0) << said;
  return card;
}

// Record 20 s from 12 s, plug a PC at 40 s: it reads the card (the clip byte for byte)
// and writes SYS/TIME.TXT; at the unplug the camera takes the card back,
// sets its clock from the file, removes it, and records again. Both images
// check clean.
TEST(CameraMscRun, APcReadsTheClipWritesTheTimeFileAndTheCameraRecordsAgain) {
  const std::string nand = default_nand("mscrun_nand.img");
  const std::string card = card_of("mscrun_card.img", 524288);
  const std::string copy = temp_path("mscrun_copy.img");
  const std::string pcap = temp_path("mscrun.pcap");
  const std::string time_txt = temp_path("mscrun_time.txt");
  for (const std::string& f : {copy, pcap, time_txt}) tsup::remove_after_test(f);
  std::ofstream(time_txt) << "time 2027/03/04 05:06:07\n";
  const CameraRun r = run_script(
      "12s key 12 hold 300ms\n32s key 12 hold 300ms\n75s key 12 hold 300ms\n85s key 12 hold 300ms\n90s quit\n",
      "--nand " + nand + " --direct --card " + card + " --usb-host '" + msc_py() + " --plug-at 40s dump-used " + copy +
          " put " + time_txt + " ::/SYS/TIME.TXT --unplug-after 5s --quit-after 15s --pcap " + pcap + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Initialize USB Mass Storage Class")) << r.out;
  EXPECT_TRUE(has(r.out, "usb cable is removed")) << r.out;
  EXPECT_TRUE(has(r.out, "---time: 2027-3-4--5:6:7---")) << r.out;

  tsup::expect_fsck_clean(copy);
  tsup::expect_fsck_clean(card);
  const std::vector<std::string> pc = clips(copy);
  const std::vector<std::string> cam = clips(card);
  ASSERT_EQ(pc.size(), 1u) << tsup::mtools("mdir -/ ::/", copy);
  ASSERT_EQ(cam.size(), 2u) << tsup::mtools("mdir -/ ::/", card);
  EXPECT_EQ(cam[0], pc[0]);
  const std::string a = copy_out(copy, pc[0], "mscrun_pc_clip");
  const std::string b = copy_out(card, cam[0], "mscrun_cam_clip");
  std::string where;
  EXPECT_TRUE(tsup::same_content(a, b, &where)) << where;
  int st = 0;
  const std::string probe = tsup::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + a, &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_TRUE(has(probe, "h264")) << probe;
  EXPECT_TRUE(has(probe, "aac")) << probe;
  // The time file was read and removed by the camera, not left for the next boot.
  EXPECT_FALSE(has(tsup::mtools("mdir -/ -b ::/SYS", card), "TIME.TXT")) << tsup::mtools("mdir -/ ::/SYS", card);
  // tshark reads each command and status of the bulk-only transport.
  // (without tshark's warning about running as root)
  const std::string bad = tsup::run("tshark -r " + pcap + " -Y _ws.malformed 2>&1 | grep -v '^Running as user'", &st);
  EXPECT_EQ(bad, "");
  const std::string csws = tsup::run("tshark -r " + pcap + " -Y usbms.dCSWSignature 2>/dev/null | wc -l", &st);
  EXPECT_GT(std::stoi(csws), 100) << csws;
}

// A host program of the lines below (usblink imported) as the --usb-host
// argument; removed after the test.
std::string host_program(const std::string& name, const std::string& body) {
  const std::string path = temp_path(name);
  tsup::remove_after_test(path);
  std::ofstream(path) << "import sys\nsys.path.insert(0, '" << tsup::source_path("tools/usbhost") << "')\n"
                      << "import usblink, msc\n" << body;
  return "--usb-host '" + tsup::python3() + " " + path + "'";
}

// A host that resets the bus (the framework sees a PC) and then never
// configures the device: after 10 s the camera goes back to the preview,
// 1 s later it calls it a charger and ends the class: the pull-up goes.
TEST(CameraMscRun, AHostThatNeverConfiguresTheDeviceIsACharger) {
  const std::string nand = default_nand("msccharger_nand.img");
  const std::string card = card_of("msccharger_card.img", 65536);
  // The host watches the pull-up every 50 ms: the span it stays up once the
  // application started the class is the host wait and the charger decision.
  const CameraRun r = run_camera(
      "--nand " + nand + " --direct --card " + card + " " +
      host_program("msccharger.py",
                   "l = usblink.Link()\nl.wait(12_000_000)\nassert usblink.wait_connect(l, 2_000_000)\nl.reset()\n"
                   "was, up = True, None\n"
                   "for _ in range(400):\n"
                   "    l.wait(50_000)\n"
                   "    now = l.port()[0]\n"
                   "    if now and not was:\n"
                   "        up = l.now\n"
                   "    if was and not now and up is not None:\n"
                   "        print('up for %.2f s' % ((l.now - up) / 1e9), file=sys.stderr)\n"
                   "    was = now\n"
                   "print('connected %s' % was, file=sys.stderr)\nl.quit()\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "USB CONNECT TO PC@")) << r.out;
  const auto back = r.out.find("msc_msg_handler: back to preview and start msc_charger_detection_handler...");
  const auto charger = r.out.find("msc_charger_detection_handler: Time out. It's Charger");
  ASSERT_NE(back, std::string::npos) << r.out;
  ASSERT_NE(charger, std::string::npos) << r.out;
  EXPECT_LT(back, charger);
  EXPECT_FALSE(has(r.out, "msc_charger_detection_handler: connect to PC")) << r.out;
  EXPECT_TRUE(has(r.out.substr(charger), "Finalize USB Mass Storage Class")) << r.out;
  const auto span = r.err.find("up for ");
  ASSERT_NE(span, std::string::npos) << r.err;
  EXPECT_NEAR(std::stod(r.err.substr(span + 7)), 11.0, 0.3) << r.err;
  EXPECT_TRUE(has(r.err, "connected False")) << r.err;
  EXPECT_TRUE(has(r.err, "the usb host exited with status 0")) << r.err;
  tsup::expect_fsck_clean(card);
}

// The same host, with the cable pulled half a second into the charger
// decision: the decision ends there and so does the class it kept up; a PC
// plugged later reads the card.
TEST(CameraMscRun, ACablePulledWhileTheChargerIsDecidedEndsTheDecision) {
  const std::string nand = default_nand("mscpull_nand.img");
  const std::string card = card_of("mscpull_card.img", 65536);
  const CameraRun r = run_camera(
      "--nand " + nand + " --direct --card " + card + " " +
      host_program("mscpull.py",
                   "l = usblink.Link()\nl.wait(12_000_000)\nassert usblink.wait_connect(l, 2_000_000)\nl.reset()\n"
                   "was, up = True, None\n"
                   "while up is None:\n"
                   "    l.wait(50_000)\n"
                   "    now = l.port()[0]\n"
                   "    if now and not was:\n"
                   "        up = l.now\n"
                   "    was = now\n"
                   "l.wait(10_500_000)\nl.vbus(False)\nl.wait(5_000_000)\nl.vbus(True)\n"
                   "m = msc.Msc(l)\nm.connect()\nassert m.unit_ready()\n"
                   "print('capacity %d' % m.capacity()[0], file=sys.stderr)\nl.quit()\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto back = r.out.find("msc_msg_handler: back to preview and start msc_charger_detection_handler...");
  ASSERT_NE(back, std::string::npos) << r.out;
  const auto pulled = r.out.find("usb cable is removed", back);
  ASSERT_NE(pulled, std::string::npos) << r.out;
  // The class ends after the pull, before the next plug starts it again.
  const auto fin = r.out.find("Finalize USB Mass Storage Class", pulled);
  const auto again = r.out.find("Initialize USB Mass Storage Class", pulled);
  ASSERT_NE(fin, std::string::npos) << r.out;
  EXPECT_LT(fin, again) << r.out;
  EXPECT_FALSE(has(r.out, "msc_charger_detection_handler: Time out. It's Charger")) << r.out;
  EXPECT_TRUE(has(r.err, "capacity ")) << r.err;
  EXPECT_TRUE(has(r.err, "the usb host exited with status 0")) << r.err;
  tsup::expect_fsck_clean(card);
}

// The card goes to the PC only when larger than 32 MiB: with a card of
// exactly 32 MiB the PC gets no unit to read, one of 32.5 MiB is offered,
// and a 4 GiB card's capacity does not wrap (last block 0x7fffff of 512
// bytes).
TEST(CameraMscRun, TheCardIsOfferedOnlyAboveThirtyTwoMib) {
  struct Case {
    unsigned long long kib;
    const char* capacity;  // READ CAPACITY(10)'s answer, "" when no unit is ready
  };
  const std::string nand = default_nand("mscsize_nand.img");
  for (const Case& c : {Case{32768, ""}, Case{33280, "000103ff00000200"}, Case{4194304, "007fffff00000200"}}) {
    SCOPED_TRACE(c.kib);
    const std::string card = card_of("mscsize_card.img", c.kib);
    const std::string copy = temp_path("mscsize_copy.img");
    tsup::remove_after_test(copy);
    // Without a unit the host enumerates again once the application
    // restarted the class (3 s on), then asks for the LUNs and whether the
    // unit is ready.
    const std::string host =
        c.capacity[0] != 0
            ? "--usb-host '" + msc_py() + " --plug-at 12s unit capacity dump-used " + copy + "'"
            : host_program("mscsize.py", "l = usblink.Link()\nl.wait(12_000_000)\nm = msc.Msc(l)\nm.connect()\n"
                                         "l.wait(3_000_000)\nm.connect()\nprint('maxlun %s' % m.max_lun(), file=sys.stderr)\n"
                                         "st, res, _ = m.scsi(bytes(6))\n"
                                         "print('tur %s %s sense %s' % (st, res, m.request_sense()), file=sys.stderr)\n"
                                         "l.quit()\n");
    const CameraRun r = run_camera("--nand " + nand + " --direct --card " + card + " " + host);
    if (c.capacity[0] == 0) {
      EXPECT_TRUE(has(r.out, "msc: card not offered (32768 KiB)")) << r.out;
      EXPECT_TRUE(has(r.err, "maxlun 0")) << r.err;
      // A unit without medium: CHECK CONDITION, NOT READY, MEDIUM NOT PRESENT.
      EXPECT_TRUE(has(r.err, "tur 1 0 sense (2, 58, 0)")) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, std::string("capacity 0 0 ") + c.capacity) || has(r.err, c.capacity)) << r.out << r.err;
    tsup::expect_fsck_clean(copy);
    std::remove(copy.c_str());
  }
}

// A PC reads the card, the cable goes and comes back; the PC's bus reset
// shows the camera a PC, and once the application restarted the class the
// PC waits 3 s before it enumerates (as a slow host does): the class still
// answers every command and the card reads whole.
TEST(CameraMscRun, APcThatEnumeratesLateAfterAReplugReadsTheCard) {
  const std::string nand = default_nand("mscreplug_nand.img");
  const std::string card = card_of("mscreplug_card.img", 65536);
  const std::string copy = temp_path("mscreplug_copy.img");
  tsup::remove_after_test(copy);
  const CameraRun r = run_camera(
      "--nand " + nand + " --direct --card " + card + " " +
      host_program("mscreplug.py",
                   "l = usblink.Link()\nl.wait(12_000_000)\nm = msc.Msc(l)\nm.connect()\n"
                   "print('first %s' % m.unit_ready(), file=sys.stderr)\n"
                   "l.vbus(False)\nl.wait(5_000_000)\nassert usblink.wait_connect(l, 10_000_000)\nl.reset()\n"
                   "for _ in range(200):\n    l.wait(50_000)\n    if not l.port()[0]:\n        break\n"
                   "assert usblink.wait_connect(l, 10_000_000)\nl.wait(3_000_000)\nm.connect()\n"
                   "st, res, _ = m.scsi(bytes(6))\nprint('tur %s %s sense %s' % (st, res, m.request_sense()), file=sys.stderr)\n"
                   "blocks, bs, used = msc.dump_used(m, '" + copy + "')\n"
                   "print('read %d %d' % (blocks, bs), file=sys.stderr)\nl.quit()\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "first True")) << r.err;
  // A status (ready, or the unit attention of a medium just given: UNIT
  // ATTENTION, NOT READY TO READY CHANGE), never a command the device
  // swallowed.
  EXPECT_TRUE(has(r.err, "tur 0 0") || has(r.err, "tur 1 0 sense (6, 40, 0)")) << r.err;
  EXPECT_TRUE(has(r.err, "read 131072 512")) << r.err;
  EXPECT_TRUE(has(r.err, "the usb host exited with status 0")) << r.err;
  tsup::expect_fsck_clean(copy);
  tsup::expect_fsck_clean(card);
}

// The cable out in the middle of a WRITE(10) of 64 KiB, half of it sent:
// the camera does not hang, ends the class, and the sectors it received are
// on the card; nothing past them is written.
TEST(CameraMscRun, TheCableOutMidWriteLeavesTheSectorsSentOnTheCard) {
  const std::string nand = default_nand("mscunplug_nand.img");
  const std::string card = card_of("mscunplug_card.img", 65536);
  const CameraRun r = run_camera(
      "--nand " + nand + " --direct --card " + card + " " +
      host_program("mscunplug.py",
                   "import struct\nl = usblink.Link()\nl.wait(12_000_000)\nm = msc.Msc(l)\nm.connect()\n"
                   "assert m.unit_ready()\nblocks, bs = m.capacity()\nlba = blocks - 1024\n"
                   "data = bytes((i * 7 + 3) & 255 for i in range(128 * bs))\n"
                   "cbw = m.cbw(struct.pack('>BBIBHB', 0x2A, 0, lba, 0, 128, 0), len(data), False)\n"
                   "ep, maxp = m.dev.bulk_out[0] & 15, m.dev.bulk_out[1]\n"
                   "assert l.bulk_out(m.dev.addr, ep, cbw, maxp)[0] == usblink.OK\n"
                   "assert l.bulk_out(m.dev.addr, ep, data[:len(data) // 2], maxp)[0] == usblink.OK\n"
                   "l.vbus(False)\nl.wait(3_000_000)\nprint('sent %d' % lba, file=sys.stderr)\nl.quit()\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "usb cable is removed")) << r.out;
  const auto unplugged = r.out.find("usb cable is removed");
  ASSERT_NE(unplugged, std::string::npos);
  EXPECT_TRUE(has(r.out.substr(unplugged), "Finalize USB Mass Storage Class")) << r.out;
  unsigned long lba = 0;
  const auto sent = r.err.find("sent ");
  ASSERT_NE(sent, std::string::npos) << r.err;
  lba = std::stoul(r.err.substr(sent + 5));
  const std::vector<std::uint8_t> got = tsup::read_file(card, static_cast<std::uint64_t>(lba) * 512, 65536);
  ASSERT_EQ(got.size(), 65536u);
  for (std::size_t i = 0; i < 32768; ++i)
    ASSERT_EQ(got[i], static_cast<std::uint8_t>((i * 7 + 3) & 255)) << "byte " << i;
  for (std::size_t i = 32768; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "byte " << i;
  tsup::expect_fsck_clean(card);
}

// The card pulled while the PC reads it: the READ(10) in progress (or the
// next) fails with CHECK CONDITION and NOT READY, MEDIUM NOT PRESENT.
TEST(CameraMscRun, TheCardPulledMidReadAnswersMediumNotPresent) {
  const std::string nand = default_nand("mscpull_nand.img");
  const std::string card = card_of("mscpull_card.img", 524288);
  const CameraRun r = run_script(
      "16s card remove\n40s quit\n",
      "--nand " + nand + " --direct --card " + card + " " +
          host_program("mscpull.py",
                       "import struct\nl = usblink.Link()\nl.wait(12_000_000)\nm = msc.Msc(l)\nm.connect()\n"
                       "assert m.unit_ready()\nblocks, bs = m.capacity()\nassert l.now < 16_000_000_000\n"
                       "for lba in range(0, blocks, 128):\n"
                       "    st, res, d = m.scsi(struct.pack('>BBIBHB', 0x28, 0, lba, 0, 128, 0), 128 * bs)\n"
                       "    if st != 0:\n"
                       "        print('read %d failed %s sense %s' % (lba, st, m.request_sense()), file=sys.stderr)\n"
                       "        break\n"
                       "l.wait(1_000_000)\nl.quit()\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "failed 1 sense (2, 58, 0)")) << r.err;
}

}  // namespace

namespace {

// A flashed NAND with the password switch of the mass-storage application
// on, set as a user does with camera_prefs.
std::string password_nand(const std::string& name) {
  const std::string nand = default_nand(name);
  int st = 0;
  const std::string said = tsup::run(std::string(CAMERA_PREFS_BIN) + " " + nand + " usb_password=1 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  return nand;
}

// The script lines that type `digits` on the password keyboard from its
// first key ('1'), a key every half second: key 1 moves the cursor on,
// key 0 back (the shorter way round the 40 keys), key 17 presses. `*end`
// is the time of the last press.
std::string type_password(double at, const std::string& digits, double* end) {
  const std::string row = "1234567890";
  int cur = 0;
  std::string s;
  double t = at;
  auto press = [&](int key) {
    char line[64];
    std::snprintf(line, sizeof line, "%.2fs key %d hold 150ms\n", t, key);
    s += line;
    *end = t;
    t += 0.5;
  };
  for (char c : digits) {
    const int to = static_cast<int>(row.find(c));
    const int on = (to - cur + 40) % 40, back = (cur - to + 40) % 40;
    for (int i = 0; i < std::min(on, back); ++i) press(on <= back ? 1 : 0);
    press(17);
    cur = to;
  }
  return s;
}

// The host's plug: VBUS, the detection's pull-up, a bus reset (the camera
// then sees a PC); then the port is watched every 50 ms while the
// detection's pull-up drops and until the camera offers a device again,
// for at most `limit` seconds. Prints "offered at T" (virtual seconds) or
// "never offered".
const char* const kPlugAndWatch =
    "def plug_and_watch(l, limit):\n"
    "    assert usblink.wait_connect(l, 2_000_000)\n"
    "    l.reset()\n"
    "    t0 = l.now\n"
    "    while l.port()[0] and l.now - t0 < 2_000_000_000:\n"
    "        l.wait(10_000)\n"
    "    while not l.port()[0]:\n"
    "        if l.now - t0 > limit * 1_000_000_000:\n"
    "            print('never offered', file=sys.stderr)\n"
    "            return False\n"
    "        l.wait(50_000)\n"
    "    print('offered at %.1f' % (l.now / 1e9), file=sys.stderr)\n"
    "    return True\n"
    "def read_unit(l, tag):\n"
    "    m = msc.Msc(l)\n"
    "    m.connect()\n"
    "    print('%s ready %s capacity %d' % (tag, m.unit_ready(), m.capacity()[0]), file=sys.stderr)\n";

// The camera on `nand` and `card` with `script`, the host running `body`
// (after kPlugAndWatch, from 12 s on, link `l`); the host and the camera
// end cleanly and the card checks clean.
CameraRun password_run(const std::string& nand, const std::string& card, const std::string& script,
                       const std::string& name, const std::string& body) {
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card + " " +
                                             host_program(name, std::string(kPlugAndWatch) +
                                                                    "l = usblink.Link()\nl.wait(12_000_000)\n" +
                                                                    body + "l.quit()\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "the usb host exited with status 0")) << r.err;
  tsup::expect_fsck_clean(card);
  return r;
}

double offered_at(const std::string& err, std::size_t from = 0) {
  const auto at = err.find("offered at ", from);
  return at == std::string::npos ? -1 : std::stod(err.substr(at + 11));
}

}  // namespace

// The password switch on and the device password from SYS/PW.txt: the PC
// plugged at 12 s gets no device while the "PASSWORD:" keyboard is up, and
// the card once the password is typed (from 16 s); the cable out and in
// again in the same power cycle offers the card at once, no keys pressed.
TEST(CameraPasswordRun, ThePcGetsTheCardOnlyAfterThePasswordAndOnceAPowerCycle) {
  const std::string nand = password_nand("pwrun_nand.img");
  const std::string card = card_of("pwrun_card.img", 65536);
  const std::string pw = temp_path("pwrun_pw.txt");
  tsup::remove_after_test(pw);
  std::ofstream(pw) << "31415926";
  int st = 0;
  const std::string said = tsup::mtools("mcopy -o " + pw + " ::/SYS/PW.TXT", card, &st);
  ASSERT_EQ(st, 0) << said;
  double last_key = 0;
  const CameraRun r = password_run(nand, card, type_password(16, "31415926", &last_key), "pwrun.py",
                                   "assert plug_and_watch(l, 40)\nread_unit(l, 'first')\n"
                                   "l.vbus(False)\nl.wait(5_000_000)\n"
                                   "assert plug_and_watch(l, 10)\nread_unit(l, 'second')\n");
  EXPECT_TRUE(has(r.out, "PW VERIFY OK")) << r.out;
  EXPECT_FALSE(has(r.out, "31415926")) << "the password on the console";
  // Offered only after the last key of the password.
  const double first = offered_at(r.err);
  EXPECT_GE(first, last_key) << r.err;
  EXPECT_LT(first, last_key + 3) << r.err;
  EXPECT_TRUE(has(r.err, "first ready True")) << r.err;
  EXPECT_TRUE(has(r.err, "second ready True")) << r.err;
  // One popup only: the second plug asked nothing.
  const auto ok = r.out.find("PW VERIFY OK");
  EXPECT_EQ(r.out.find("PW VERIFY OK", ok + 1), std::string::npos);
  EXPECT_FALSE(has(tsup::mtools("mdir -/ -b ::/SYS", card), "PW.TXT"));
}

// A wrong password ("11111111": key 17 eight times on the first key): the
// entry shows "error", the popup stays and the PC is offered nothing.
TEST(CameraPasswordRun, AWrongPasswordOffersNothing) {
  const std::string nand = password_nand("pwwrong_nand.img");
  const std::string card = card_of("pwwrong_card.img", 65536);
  std::string script;
  for (int i = 0; i < 8; ++i) script += std::to_string(16 + i * 0.5).substr(0, 5) + "s key 17 hold 150ms\n";
  const CameraRun r = password_run(nand, card, script, "pwwrong.py", "plug_and_watch(l, 30)\n");
  EXPECT_TRUE(has(r.out, "input error:0")) << r.out;
  EXPECT_FALSE(has(r.out, "PW VERIFY OK")) << r.out;
  EXPECT_TRUE(has(r.err, "never offered")) << r.err;
}
