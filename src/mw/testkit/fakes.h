// Test doubles of the neighbouring subsystems for the middleware tests: they
// record what the middleware asked and answer what a test sets up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <span>
#include <vector>

#include "kernel/itron.h"
#include "mw/deps.h"
#include "mw/pending.h"
#include "../pending/seams.h"
#include "dsp_double.h"

namespace fake {

struct Call {
  std::string who;  // "dmf", "format", "recorder", "player", "playlist", ...
  std::uint32_t cmd;
  VP_INT p1;
  VP_INT p2;
};

struct State {
  std::vector<std::string> log;  // printk lines
  std::vector<std::uint32_t> hmi;
  std::vector<Call> calls;
  // Answers of the other class entries; default 0.
  std::function<int(const Call&)> answer;
  std::map<std::string, std::string> bootopts;
  // DSP (its mode and words: dsp_pending())
  std::vector<int> bitrate_factors;
  std::int32_t unsaved = 0;  // of every IAV object
  // time
  int rtc_ok = 1;
  sys_tm now{};
  sys_tm last_set{};
  int time_sets = 0;
  // storage
  std::map<std::u16string, std::vector<std::uint8_t>> files;
  // Sizes ff_stat reports in place of the stored bytes' (files too large
  // to hold).
  std::map<std::u16string, std::uint64_t> stat_sizes;
  std::map<int, scardmgr_status_t> cards;
  std::map<int, ff_dev_info_t> devs;
  int free_kb_override = -2;  // -2: from devs
  // Card-manager free space: slots whose flag is set, their free clusters
  // (boot-sector figures come from devs).
  std::map<int, int> slot_free_clusters;
  // Called before every ff_fwrite with its byte count: a negative answer
  // fails the write; a slow card may delay here.
  std::function<int(std::uint32_t bytes)> write_hook;
  int fsyncs = 0;
  int fsync_result = 0;   // what ff_fsync answers
  std::string gps_text;   // the GPS service's track text (none when empty)
  std::vector<std::string> ops;  // file operations in order ("remove X", ...)
  int copy_result = 0, move_result = 0, remove_result = 0, format_result = 0;
  std::map<std::string, std::vector<std::uint8_t>> rom;  // ROM file system files by name
  int rom_reads = 0;
  std::u16string refuse_open;  // ff_fopen of this path fails
  int close_result = 0;        // what ff_fclose answers (the handle is let go all the same)
  char16_t refuse_mode = 0;    // ... only in this mode ('r', 'w', 'a'; 0: any)
  int file_drive = 3;          // drive of a file handle the fakes did not open
  std::uint32_t vout_freq = 27000000;
  std::uint32_t core_hz = 162000000;  // get_core_freq
  std::vector<std::uint32_t> vout_freqs;
  std::vector<std::pair<int, int>> ain_adjust;
  extdev_string_fn string_updater = nullptr;  // what the middleware installed
};

State& s();
void reset();
// A DMF implementation for drives A and D, every vrtype, that logs its
// commands as "dmf" (argument in p2) and answers through State::answer.
void use_fake_dmf();
// A recorder core that logs its commands as "recorder" and answers through
// State::answer (the middleware tests start with it in the registry).
void use_fake_recorder();
// A player core that logs its commands as "player" and answers through
// State::answer (for the callers of the player class).
void use_fake_player();
bool logged(const std::string& text);  // some line contains text
int count_calls(const std::string& who, std::uint32_t cmd);
int first_call(const std::string& who, std::uint32_t cmd);  // its place in the calls, or -1
std::u16string u(const char* s);
std::string narrow(const char16_t* s);
// A card-manager status: present, flags, partition type.
scardmgr_status_t card(int present, std::uint32_t flags, int part_type);
// A movie record of the format class for a file.
void set_movie(const char16_t* name, std::uint8_t video_tag, std::uint32_t audio0);
// Fills every format slot with a table that notes its set calls as
// {"fmt_set", parameter id, context, value} and its func calls as
// {"fmt_func", sub-command, argument, 0}, answering as record does.
void install_format_recorder();
struct RawMedium {
  int inited = 0;
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(64 * 512, 0xff);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // {sector, count}
  int erases = 0;
};
RawMedium& raw_medium();
struct IavObj {
  std::uint32_t bits_addr = 0;  // DRAM addresses of the two rings
  std::uint32_t desc_addr = 0;
  std::span<std::uint8_t> bits;
  std::span<bits_info_t> desc;
  std::size_t wr_desc = 0, rd_desc = 0, wr_bits = 0, rd_bits = 0;
};
IavObj& iav(int id);
// Board DRAM for the test (kept for the rest of the run).
void dram(void);
// Creates kernel pool 1 ("HEAP") for the middleware's allocations.
void make_heap(void);

}  // namespace fake
