// The boot loader: its start-up and cache maintenance, and the main flow
// that loads the main firmware from the boot device, builds the tag list
// and hands the processor over. Addresses are DRAM addresses.
#pragma once

#include <cstdint>

#include "flash_layout.h"

namespace boot {

// Tag list of the hand-over, in the boot loader's data area.
constexpr std::uint32_t kBldAtags = 0xc0090000u;
constexpr std::uint32_t kBldAtagsArea = 0x2000u;
constexpr std::uint32_t kAtagCore = 0x54410001u;
constexpr std::uint32_t kAtagMem = 0x54410002u;
constexpr std::uint32_t kAtagInitrd2 = 0x54420005u;
constexpr std::uint32_t kAtagCmdline = 0x54410009u;
constexpr std::uint32_t kMachineNumber = 0x4c7u;
constexpr std::uint32_t kBldMemSize = 0x8000000u;
// Where compressed images are read before they are inflated, and the
// window loads and inflation may write to (above the boot loader's
// records and scratch, below the scratch).
constexpr std::uint32_t kBldGzipScratch = 0xc7e00000u;
constexpr std::uint32_t kBldLoadLow = 0xc0100000u;
constexpr std::uint32_t kBldLoadEnd = kBldGzipScratch;
constexpr std::uint32_t kDramEnd = 0xc8000000u;

enum bld_media : int { BLD_NAND = 1, BLD_NOR = 2, BLD_SM = 3 };

// --- start-up, vectors, cache maintenance ---
struct bld_cache_stats_t {
  std::uint32_t whole_cleans;    // whole data-cache operations
  std::uint32_t lines;           // lines touched by range operations
  std::uint32_t drains;          // write-buffer drains
};
bld_cache_stats_t& bld_cache_stats();
void icache_enable(bool on);
void icache_invalidate();
void dcache_enable(bool on);
void dcache_invalidate();
void dcache_clean_all();
void dcache_flush_all(bool and_icache);
void drain_write_buffer();
void dcache_clean_range(std::uint32_t addr, std::uint32_t len);
void dcache_flush_range(std::uint32_t addr, std::uint32_t len);
void dcache_invalidate_range(std::uint32_t addr, std::uint32_t len);
int mem_test_pair(std::uint32_t addr);
std::uint32_t mem_test_region(std::uint32_t addr, std::uint32_t len);
// The first-level table at 0xc0094000 and the coarse table at 0xc0098000.
constexpr std::uint32_t kBldTtb = 0xc0094000u;
constexpr std::uint32_t kBldCoarse = 0xc0098000u;
void bld_build_page_tables();
int board_boot_select_hook(int value);

// The hand-over registers; the host starts the image from them.
struct bld_handover_t {
  bool done;
  std::uint32_t entry, r0, r1, r2;
};
const bld_handover_t& bld_handover();
using bld_jump_fn = void (*)(const bld_handover_t&);
void bld_set_jump_hook(bld_jump_fn fn);
void bld_jump_to_image(std::uint32_t entry);

// Resets the boot loader's static state (its zeroed data area).
void bld_reset_state();

// --- main flow and boot ---
int bld_boot(const char* cmdline, int verbose);
int bld_boot_bios(const char* cmdline, int verbose);
int bld_load_partition(int media, int id, const ptb_entry_t& entry, int verbose);
// len bytes of partition id's good blocks from NAND to dst; 0 or negative.
int bld_read_nand_image(int id, std::uint32_t dst, std::uint32_t len);
void bld_setup_atags(const char* cmdline, std::uint32_t mem_size, std::uint32_t initrd_start, std::uint32_t initrd_size);
void bld_print_ptb(const ptb_t& table);
// gzip at src (len bytes) inflated to [dst, end), never past the load
// window; the inflated length, or -1 (kInflateNoRoom when it did not fit)
// with "<name>: ..." said.
constexpr int kInflateNoRoom = -2;
int bld_inflate(const char* name, std::uint32_t src, std::uint32_t len, std::uint32_t dst, std::uint32_t end);
// The hand-over to a main firmware in memory: network driver stopped, tag
// list with the command line and the ramdisk (0, 0: none), jump to entry.
void bld_start_main(std::uint32_t entry, const char* cmdline, std::uint32_t initrd_start, std::uint32_t initrd_size);

}  // namespace boot

namespace boot {

// --- environment, shell ---
int parse_ipv4(const char* text, std::uint8_t out[4]);
int parse_mac(const char* text, std::uint8_t out[6]);
int cmd_setenv(int argc, char** argv);
int cmd_show(int argc, char** argv);
void bld_print_banner();

// Splits the line in place (at most 32 words; more are dropped) and runs
// the one command its first word begins.
int bld_exec_command(char* line);
constexpr int kBldMaxArgs = 32;
constexpr int kBldCommands = 23;
constexpr std::uint32_t kCmdSignature = 0x436d6420u;
struct bld_command_t {
  std::uint32_t signature;
  const char* name;
  const char* help;
  int (*handler)(int argc, char** argv);
  const bld_command_t* next;
};
const bld_command_t* bld_command_list();
// `exec` calls a program in memory; the host runs it, if it models one.
using bld_exec_fn = int (*)(std::uint32_t addr);
void bld_set_exec_hook(bld_exec_fn fn);
// Cleans the caches and calls the program at addr (the exec hook).
int bld_run_program(std::uint32_t addr);
void bld_link_commands();

// XMODEM download: bytes received into destination (a multiple of 128, at
// most limit), or -1 when the transfer was cancelled.
int xmodem_receive(std::uint32_t destination, std::uint32_t limit);
int cmd_xmdl(int argc, char** argv);
int cmd_diag(int argc, char** argv);
// The flash tests of `diag nand` and `diag nor`; missing words are empty texts.
void diag_nand_read();
void diag_nand_prog();
void diag_nand_erase(const char* end_block);
int diag_nand_verify(const char* area, const char* ecc);
void diag_nand_reclaim(const char* kind);
void diag_nand_part(const char* name, const char* count);
void diag_nor_verify();
// 0 when the image the entry records reads back from NAND with its CRC-32.
int nand_verify_part_image(const ptb_entry_t& entry, const char* name);
int cmd_netboot(int argc, char** argv);
int cmd_ping(int argc, char** argv);
// USB download: the shell command, the start-up mode, the transfer of one
// mode (bytes moved or negative), the host's presence (VBUS), the idle PHY
// and the controller's interrupt.
int cmd_usbdl(int argc, char** argv);
void bld_usb_download_mode(std::uint32_t mode);
int bld_usb_transfer(std::uint32_t address, bool execute, std::uint32_t mode);
bool bld_usb_host_attached();
void bld_usb_phy_idle();
void bld_usb_isr();
void usbdl_reset_state();
// The interface from the boot environment (once a run; again when setenv
// changed it), its handlers registered with the driver.
void bld_net_setup();
void net_apply_settings(const ptb_dev_t& dev);
// 0 once the link is up, -1 after ms, -999 without an Ethernet driver.
int net_wait_link(std::uint32_t ms);
// 0 on an echo reply; -1 unresolved in time, -2 no reply in time, -999
// without an Ethernet driver.
int net_ping(const std::uint8_t address[4], std::uint32_t ms);
// The one UDP socket. Time-outs in ms (100 ms ticks; 0 waits for ever);
// every call answers -999 without an Ethernet driver.
// 0, or -1 when the peer's MAC is not resolved within 5 s; local port 0
// takes the next of a counter from 1024.
int udp_open(const std::uint8_t peer[4], std::uint16_t local_port);
void udp_close();
// The open socket takes the next local port of the counter (a new transfer
// ID); what was sent to the old one, or waits in the slot, is not received.
void udp_new_port();
// len, or -1 (socket closed, more than 1472 bytes, no transmit slot).
int udp_send(std::uint16_t peer_port, const std::uint8_t* data, int len);
// Bytes received (at most size) with their source port; -1 on time-out or
// a closed socket.
int udp_receive(std::uint16_t* src_port, std::uint8_t* buf, int size, std::uint32_t ms);
// Network boot: downloads the environment's DSP image, ramdisk and main
// firmware by TFTP and starts the main firmware with cmdline; 0 when it
// finished without starting it, else negative.
int bld_netboot(const char* cmdline);
void net_reset_state();

// The boot loader's entry: start-up, then the main flow. Returns -1 without
// a usable boot device, and when the run is asked to stop.
int bld_main();
int bld_entry();

}  // namespace boot
