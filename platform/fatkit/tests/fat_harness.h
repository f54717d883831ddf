// Test bench of the FAT kit: RAM-backed block drivers, a kernel run with a
// 1 ms tick, a client that sends requests the way the file API does, and
// the host tools (mkfs.fat, mtools, fsck.fat, sfdisk) around disk images.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fatkit/prfile2.h"
#include "kernel/kit.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"

namespace ft {

// ------------------------------------------------------------------ test driver
// A disk whose sectors live in a byte vector. Writes can be cut off after a
// budget of sectors (a power cut: nothing after it reaches the medium).
struct TestDisk {
  std::vector<std::uint8_t> image;
  bool write_protected = false;
  bool with_format_op = false;   // offers the driver format operation
  std::int64_t write_budget = -1;  // sectors still accepted, -1 without limit
  std::uint64_t sectors_written = 0;
  std::uint64_t write_calls = 0;
  std::uint64_t read_calls = 0;
  int format_calls = 0;
  std::string format_param;
  bool fail_reads = false;
  std::uint32_t sector_size = 512;  // what get_info reports
  // With log_io, every driver call adds a line: "R sector count" or
  // "W sector count hash-of-the-data"; every request "C hash" of the cache's
  // page descriptors after it.
  bool log_io = false;
  std::string io_log;
  // Kit handles and records, filled by open().
  UW disk = 0;
  UW part = 0;
  pf_cache_cfg cache{};
  pf_drive_rec rec{};
  blkdrv_bind_rec bind{};
  std::vector<std::uint32_t> desc_area;
  std::vector<std::uint32_t> buf_area;
  std::uint32_t sectors() const { return static_cast<std::uint32_t>(image.size() / 512); }
};

constexpr int kMaxTestDisks = 4;
TestDisk& disk(int n);
void reset_disks();

// Inside a run: starts the kit and opens the test disks' kit records.
void start_kit();
// Opens disk n (pdm_open_disk / pdm_open_partition) and fills its drive
// record with a cache of the given geometry.
void open_disk(int n, UH fat_pages = 8, UH data_pages = 8, UW fat_buf = 2, UW data_buf = 2, UW partition = 0);
// Attaches the records of the given disks in one request; 0 or -1.
int attach(std::initializer_list<int> disks);
void media_inserted(int n);
void media_ejected(int n);

// ------------------------------------------------------------------ runs
struct RunOptions {
  std::uint64_t until_ms = 600000;
  PRI pri = 20;
};
// Runs body as a task on a fresh kernel; answers when the body returned.
bool run(std::function<void()> body, RunOptions opt = {});

// ------------------------------------------------------------------ client
// One request, the way the file API sends it: tid, mailbox, sleep.
VP_INT request(pf_req_t& r);
INT errnum();

using u16s = std::u16string;

pf_file_t* fopen(const std::string& path, const std::string& mode);
pf_file_t* fopen(const u16s& path, const u16s& mode);
int fclose(pf_file_t* f);
long fread(void* buf, UW size, UW count, pf_file_t* f);
long fwrite(const void* buf, UW size, UW count, pf_file_t* f);
int fseek(pf_file_t* f, UW pos);
int feof(pf_file_t* f);
int fsync(pf_file_t* f);

int remove(const std::string& p);
int remove(const u16s& p);
int rename(const std::string& a, const std::string& b);
int rename(const u16s& a, const u16s& b);
int move(const std::string& a, const std::string& b);
int mkdir(const std::string& p);
int mkdir(const u16s& p);
int mkdir_path(const std::string& p);
int rmdir(const std::string& p);
int chdir(const std::string& p);
int chdir(const u16s& p);
int stat(const std::string& p, pf_stat_t* st);
int stat(const u16s& p, pf_stat_t* st);
int setattr(const std::string& p, UW attr);
int setattr_dir(const std::string& p, UW attr);
int findfirst(const std::string& pattern, UW mask, pf_dta_t* dta);
int findfirst(const u16s& pattern, UW mask, pf_dta_t* dta);
int findnext(pf_dta_t* dta, bool wide = false);
int chmod(pf_dta_t* dta, UW mode, UB value);
int cleandir(const std::string& dir, const std::string& pattern, UW filter, UW* count);
int chmoddir(const std::string& dir, const std::string& pattern, UW filter, UW mode, UW* count);
long cinsert(const std::string& p, UW pos, UW count);
long cinsert(const u16s& p, UW pos, UW count);
long cdelete(const std::string& p, UW pos, UW count);
int divide(const std::string& a, const std::string& b, UW offset);
int divide(const u16s& a, const u16s& b, UW offset);
int combine(const std::string& a, const std::string& b);
int combine(const u16s& a, const u16s& b);

int mount(char drive);
int unmount(char drive, UW mode);
int format(char drive, const char* options);
int getdev(char drive, pf_devinf_t* out);
int getvol(char drive, pf_volinfo_t* out);
int query(char drive, pf_drvquery_t* out);
int setupfsi(char drive, UW mode);
int flush(char drive, UW value);
int drive_setting(char drive, UW value);
int get_fsicache(char drive, pf_fsicache_t* out);
int set_fsicache(char drive, const pf_fsicache_t* in);

// Whole-file helpers on top of the requests.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& data, UW chunk = 4096);
bool read_file(const std::string& path, std::vector<std::uint8_t>& out);

// ------------------------------------------------------------------ host side
std::string temp_dir();  // a fresh directory for this test
// Runs a shell command; answers its exit status and output (stdout + stderr).
int sh(const std::string& cmd, std::string* out = nullptr);
// Fails the test (never skips it) when a tool is missing.
bool need_tool(const char* tool);
// A fresh volume made by mkfs.fat with these options and size.
std::vector<std::uint8_t> mkfs_image(const std::string& options, std::uint32_t kb);
// A volume file made by mkfs.fat at img: the whole file, or one partition at
// 1 MiB behind a partition table (sfdisk). Answers the volume's byte offset.
std::uint64_t mkfs_file(const std::string& img, const std::string& options, std::uint32_t size_mb, bool partitioned);
// Starts the kit and mounts disk 0 as drive A (fatal failures as they are:
// call it under ASSERT_NO_FATAL_FAILURE).
void mount_a();
// The same with `image` put on disk 0 first.
void boot_a(const std::vector<std::uint8_t>& image);
// mtools on an image, with the volume at byte offset `offset`.
std::string mtools(const std::string& tool, const std::string& image, const std::string& args,
                   std::uint64_t offset = 0, int* status = nullptr);
// fsck.fat -n on the volume at `offset` (copied out when not 0).
int fsck(const std::string& image, std::string* out = nullptr, std::uint64_t offset = 0);

// ------------------------------------------------------------------ volume images
// The layout of a volume image (no partition table), read from its boot
// sector, for tests that look at or damage the FAT and the root directory
// behind the kit's back.
struct FatGeometry {
  int bits = 0;               // 12, 16 or 32
  std::size_t fat = 0;        // byte offset of FAT 0
  std::size_t fat_bytes = 0;  // of one FAT
  int fats = 0;
  std::size_t root = 0;       // fixed root (FAT12/16)
  std::size_t data = 0, cluster = 0;
  std::uint32_t clusters = 0;  // data clusters: 2 .. clusters + 1
  std::uint32_t root_cluster = 0;
  bool fat32() const { return bits == 32; }
  // The lowest end-of-chain mark.
  std::uint32_t end_mark() const { return bits == 12 ? 0xff8u : bits == 16 ? 0xfff8u : 0x0ffffff8u; }
  std::size_t cluster_off(std::uint32_t c) const { return data + (c - 2) * cluster; }
  // The entry of cluster c in FAT copy `copy`.
  std::uint32_t fat_get(const std::vector<std::uint8_t>& b, std::uint32_t c, int copy = 0) const;
  void fat_set(std::vector<std::uint8_t>& b, std::uint32_t c, std::uint32_t v, int copy = 0) const;
  // Byte offset of the short entry "NAME    EXT" among the root's first
  // entries, 0 when it is not there.
  std::size_t entry(const std::vector<std::uint8_t>& b, const char* name11) const;
  std::uint32_t first_cluster(const std::vector<std::uint8_t>& b, std::size_t entry) const;
};
FatGeometry fat_geometry(const std::vector<std::uint8_t>& image);

}  // namespace ft
