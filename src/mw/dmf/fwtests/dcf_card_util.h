// Helpers of the DCF card tests: the test configuration, card images made
// with mtools, and commands sent to the active drive's DCF.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "../dcf.h"
#include "fw_harness.h"

namespace dcfcard {

extern const dcf_cfg0_t kTestCfg;

void require_tools();
// In the body: the card is in, D is the root drive and DCF is configured
// (numbered: numbered names, not date-stamped ones).
void ready(const std::string& img, bool numbered = false);
fwh::Options options();
// A DCF command with its record of words, sent to the active drive's DCF.
int dcf_cmd(std::uint32_t c, std::initializer_list<VP_INT> words);
inline VP_INT nm(const char16_t* s) { return reinterpret_cast<VP_INT>(s); }
// A FAT32 card with one DCF directory holding 4-byte files; the named ones
// read-only.
std::string one_dir_card(const std::string& name, const std::string& dir, std::initializer_list<const char*> files,
                         std::initializer_list<const char*> locked = {});
// Makes DCIM and the named directories in it on the card and copies a
// 4-byte file to each name under DCIM (as "100MEDIA/MOVI0001.MP4"). Fatal
// failures: call it under ASSERT_NO_FATAL_FAILURE.
void add_dcf_files(const std::string& img, std::initializer_list<const char*> dirs,
                   std::initializer_list<const char*> files);
// Boots the firmware with the card ready (numbered names) and its scan done,
// then runs the body.
fwh::Run run_on_card(const std::string& img, const std::function<void()>& body);
// Boots the firmware with the clock at 2024-01-01 10:20:30 and the card
// ready with the default date-stamped names, its scan done, then runs the
// body.
fwh::Run run_stamped(const std::string& img, const std::function<void()>& body);
// A file of the kind named and written with 512 bytes; a new object is
// entered. Empty when a step fails.
std::u16string record(int type, const char16_t* ext, std::uint32_t kind);
// The files of one card directory ("DCIM/101MEDIA") as mdir names them,
// sorted; a failing mdir fails the test.
std::vector<std::string> card_files(const std::string& img, const std::string& dir);
// Ring numbering in directories of three, the position at `pos`.
void ring_of_three(int id, std::uint32_t pos);
// HMI codes until `last` arrives or `ms` pass.
std::vector<std::uint32_t> hmi_until(std::uint32_t last, int ms);

}  // namespace dcfcard
