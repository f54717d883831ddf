// The class table: one row per class the device can become, and the start
// and stop that turn the controller into one of them.
#include <array>

#include "sys/clk.h"
#include "sys/printk.h"
#include "usb/class.h"
#include "usb/msc.h"
#include "usb/bitstream.h"
#include "usb/iso.h"
#include "usb/simple.h"
#include "usb/uavc_units.h"
#include "usb/udc.h"

namespace {

// Turns the controller into one of the classes in a table of rows, each holding an id, a mode,
// option bits and the functions that start and stop the class. usb_class_init finds the row,
// programs the transfer options and the memory configuration, remembers the id in g_last and then
// calls the row's init. usb_class_final uses g_last to stop that class without being told which.
// The video functions rewrite row 7 in place, so a change reaches the controller only when the
// options are next applied.
int g_placeholder_calls = 0;

// Classes not in this firmware yet: counted, refused.
int not_here(void) {
  ++g_placeholder_calls;
  printk("[usb] class not in this firmware yet");
  return -1;
}

constexpr std::uint32_t kVideoBits = 0x3;
constexpr std::uint32_t kVideoValue = 0xfe00;

// Option bits by example: 0x15 is 1 + 4 + 16, so Mass Storage gets transfer mode 1 and both rings,
// with buffer fill off.
std::array<usb_class_entry_t, 6> g_table = {{
    {1, 0, "Mass Storage", 0x15, 0, msc_class_init, msc_class_finalize},
    {2, 0, "AAA", 0x2, 0xfff0, not_here, nullptr},
    {3, 0, "BITSTREAM", 0xa, 0xfff0, usb_bitstream_class_init, usb_bitstream_class_finalize},
    {5, 0, "SIMPLE", 0, 0, usb_simple_class_init, usb_simple_class_finalize},
    {7, 0, "Veltora Video", kVideoBits, kVideoValue, uavc_class_init, uavc_class_finalize},
    {8, 1, "ISO", 0, 0, usb_iso_class_init, usb_iso_class_finalize},
}};

int g_last = 0;  // the class usb_class_init last turned the device into

usb_class_entry_t* find(int id) {
  for (auto& row : g_table)
    if (row.id == id) return &row;
  return nullptr;
}

void apply_options(const usb_class_entry_t& row) {
  // Mode 1 overrides the row: its option bits are not looked at, and the settings below keep the
  // values they last had.
  if (row.mode == 1) {
    usb_set_transfer_mode(2);
    return;
  }
  usb_set_transfer_mode((row.option_bits & 1u) != 0 ? 1 : 0);
  if ((row.option_bits & 2u) != 0) {
    usb_set_buffer_fill(1);
    usb_set_desc_bytes(row.option_value);
  } else {
    usb_set_buffer_fill(0);
  }
  usb_set_rx_ring((row.option_bits & 4u) != 0);
  usb_set_tx_ring((row.option_bits & 16u) != 0);
  usb_set_option_word2((row.option_bits & 8u) != 0);
}

int set_video(std::uint8_t mode, std::uint32_t bits, std::uint32_t value) {
  usb_class_entry_t* row = find(7);
  if (row == nullptr) return -1;
  row->mode = mode;
  row->option_bits = bits;
  row->option_value = value;
  return 0;
}

}  // namespace

const usb_class_entry_t* usb_class_find(int class_id) { return find(class_id); }

int usb_class_apply_options(int class_id) {
  const usb_class_entry_t* row = find(class_id);
  if (row == nullptr) return -1;
  apply_options(*row);
  return 0;
}
int usb_class_placeholder_calls(void) { return g_placeholder_calls; }

int usb_class_init(int class_id) {
  usb_class_entry_t* row = find(class_id);
  if (row == nullptr) return -1;
  printk("Initialize USB %s Class", row->name);
  apply_options(*row);
  UW type = 0, size = 0, width = 0;
  get_dram_config(&type, &size, &width);
  usb_set_dram_config(type, size, width);
  // Set before init runs, so usb_class_final also finalizes a class whose init failed.
  g_last = class_id;
  if (row->init == nullptr) return -1;
  return row->init();
}

int usb_class_finalize(int class_id) {
  usb_class_entry_t* row = find(class_id);
  if (row == nullptr) return -1;
  printk("Finalize USB %s Class", row->name);
  if (row->finalize == nullptr) return -1;
  return row->finalize();
}

int usb_class_video_default_mode(void) { return set_video(0, kVideoBits, kVideoValue); }
int usb_class_video_iso_mode(void) { return set_video(1, 0, 0); }
int usb_class_video_iso_mode2(void) { return set_video(1, 0, 0); }

void usb_class_final(void) {
  // Zero means no class has been turned on, since no row has id 0.
  if (g_last != 0) usb_class_finalize(g_last);
}
int usb_class_running(void) { return usb_class_any_started(); }
