// Device tables of the TV, third and HDMI classes and their dispatchers.
// A dispatcher looks the record up by id and answers the class's fixed value
// when the id or the slot is empty; it never falls back to another device.
#include <array>
#include <cstring>

#include "dsp/edid.h"
#include "dsp/vout_dev.h"
#include "sys/vout_devices.h"
#include "hdmi/hdmi_internal.h"
#include "vout_modes.h"

namespace {

// Holds the records by value. A pointer from at() stays valid, but the contents behind it change
// with the next put() or clear(). There is no locking in here.
template <typename Rec>
struct Table {
  std::uint32_t header = 0;
  std::array<Rec, VOUT_DEV_IDS> rec{};
  // Checks the range only. An id that was never registered still gives a record, one with default
  // contents, so users must test the slot they need.
  Rec* at(int id) { return id >= 0 && id < VOUT_DEV_IDS ? &rec[static_cast<std::size_t>(id)] : nullptr; }
  // Replaces the whole record. For the HDMI class this includes the listener array, so listeners
  // added before a new registration are lost unless the source record carries them.
  int put(int id, const Rec* src) {
    Rec* d = at(id);
    if (d == nullptr || src == nullptr) return -1;
    *d = *src;
    return 0;
  }
  int clear(int id) {
    Rec* d = at(id);
    if (d == nullptr) return -1;
    *d = Rec{};
    return 0;
  }
};

Table<tv_dev> g_tv;
Table<vout3_dev> g_v3;
Table<hdmi_dev> g_hdmi;

// Slot `op` of record `id` of table `t`: `empty` without it, else the
// slot's result when keep_result, else 0.
template <typename Rec, typename Op, typename... Args>
int call(Table<Rec>& t, int id, Op Rec::*op, int empty, bool keep_result, Args... args) {
  // The slot receives its own record as first argument, followed by the caller's arguments. When
  // the result is not kept, a driver's error is hidden and the caller sees 0.
  Rec* d = t.at(id);
  if (d == nullptr || d->*op == nullptr) return empty;
  int r = (d->*op)(d, args...);
  return keep_result ? r : 0;
}

}  // namespace

// Empties the tables as well as the driver state, so registration has to come after this call.
void vout_dev_power_on(void) {
  g_tv = {};
  g_v3 = {};
  g_hdmi = {};
  vout_drivers_power_on();
  hdmi::power_on_tx();
  hdmi::power_on_out();
  hdmi::power_on_cec();
}

int tv_dev_register(int id, const tv_dev* rec) { return g_tv.put(id, rec); }
int tv_dev_unregister(int id) { return g_tv.clear(id); }
int vout3_dev_register(int id, const vout3_dev* rec) { return g_v3.put(id, rec); }
int vout3_dev_unregister(int id) { return g_v3.clear(id); }
int hdmi_dev_register(int id, const hdmi_dev* rec) { return g_hdmi.put(id, rec); }
int hdmi_dev_unregister(int id) { return g_hdmi.clear(id); }

int tv_class_start(void) { return dve_register(); }
int vout3_class_start(void) { return 0; }
int hdmi_class_start(void) { return hdmi_device_register(); }

// The driver's result is passed on, so -1 can mean an empty slot or a failure reported by the
// driver itself.
int tv_set_mode(int id, int mode, int aspect, int sync_option) {
  return call(g_tv, id, &tv_dev::config, -1, true, mode, aspect, sync_option);
}
int tv_call_hook(int id) { return call(g_tv, id, &tv_dev::layer_hook, -1, false); }
int tv_set_encoder_bit(int id, int on) { return call(g_tv, id, &tv_dev::encoder_bit, -1, false, on); }
int tv_set_analog_sync(int id, int off) { return call(g_tv, id, &tv_dev::analog_sync, -1, false, off); }
int tv_program_525(int id) { return call(g_tv, id, &tv_dev::program_525, -1, false); }
int tv_program_625(int id) { return call(g_tv, id, &tv_dev::program_625, -1, false); }

// The slots share one signature, with arguments widened to pointer size so that either can carry a
// number or an address.
int vout3_call_slot(int id, int slot, std::intptr_t a, std::intptr_t b) {
  vout3_dev* d = g_v3.at(id);
  if (d == nullptr || slot < 0 || slot >= 11 || d->op[static_cast<std::size_t>(slot)] == nullptr) return -1;
  int r = d->op[static_cast<std::size_t>(slot)](d, a, b);
  // Only slots 0 and 1, used by the two wrappers below, have a meaningful result. The others
  // report 0 once they have been called.
  return slot < 2 ? r : 0;
}
int vout3_set_mode(int id, int mode, int aspect) { return vout3_call_slot(id, 0, mode, aspect); }
int vout_dev3_call(int id, std::intptr_t a, std::intptr_t b) { return vout3_call_slot(id, 1, a, b); }

int hdmi_init_dev(int id) { return call(g_hdmi, id, &hdmi_dev::init, -1, true); }
int hdmi_set_audio(int id, int layout, int rate) {
  return call(g_hdmi, id, &hdmi_dev::audio_config, -1, false, layout, rate);
}
int hdmi_dev_shutdown(int id) {
  // Cleared before the lookup, so the header is reset even when the id is invalid or the slot is
  // empty.
  g_hdmi.header = 0;
  return call(g_hdmi, id, &hdmi_dev::shutdown, -1, false);
}
int hdmi_test_pattern(int id, int mode) { return call(g_hdmi, id, &hdmi_dev::test_pattern, -1, false, mode); }
int hdmi_set_aspect(int id, int aspect) { return call(g_hdmi, id, &hdmi_dev::set_aspect, -1, false, aspect); }
int hdmi_plug(int id) { return call(g_hdmi, id, &hdmi_dev::plug, -1, true); }
int hdmi_dump_edid_dev(int id, int segment, int offset, std::uint8_t* buffer) {
  return call(g_hdmi, id, &hdmi_dev::dump_edid, -1, true, segment, offset, buffer);
}
int hdmi_set_color_format(int id, int format) {
  // A missing slot answers 0xffff here instead of -1, so a test for a negative value does not
  // catch it.
  return call(g_hdmi, id, &hdmi_dev::color_format, 0xffff, true, format);
}
int hdmi_call_reserved10(int id, void* args) { return call(g_hdmi, id, &hdmi_dev::reserved10, -1, false, args); }
int hdmi_call_reserved11(int id, void* args) { return call(g_hdmi, id, &hdmi_dev::reserved11, -1, false, args); }
int hdmi_hpd_query_dev(int id) { return call(g_hdmi, id, &hdmi_dev::hpd_query, -1, true); }
int hdmi_3d_modes(int id, int mode, int aspect) {
  // A missing slot answers 0, the same as a driver that returns 0.
  return call(g_hdmi, id, &hdmi_dev::modes_3d, 0, true, mode, aspect);
}

// Returns the live record, not a copy. Null means only that the id is out of range.
hdmi_dev* hdmi_get_dev(int id) { return g_hdmi.at(id); }

void* hdmi_get_cec_dev(int id) {
  hdmi_dev* d = g_hdmi.at(id);
  return d ? d->cec : nullptr;
}

// Joins the two address bytes, high byte first: 0x10 and 0x00 give 0x1000, which is CEC address
// 1.0.0.0. Without a record or an EDID the answer is 0xffff, the CEC value for no valid address.
std::uint16_t hdmi_get_cec_phys_addr(int id) {
  hdmi_dev* d = g_hdmi.at(id);
  if (d == nullptr || d->edid == nullptr) return 0xffff;
  return static_cast<std::uint16_t>(d->edid->phys_addr[0] << 8 | d->edid->phys_addr[1]);
}

// Takes the first free slot. The result is 0 even when the array is full or the id is bad, so it
// does not prove that the listener was added. Duplicates are not filtered: a function added twice
// is called twice per event.
int hdmi_add_listener(int id, hdmi_listener_t fn) {
  hdmi_dev* d = g_hdmi.at(id);
  if (d == nullptr) return 0;
  for (hdmi_listener_t& l : d->listener)
    if (l == nullptr) {
      l = fn;
      break;
    }
  return 0;
}

// Clears the first match only, so a function added twice has to be removed twice. The hole is
// reused by the next hdmi_add_listener.
int hdmi_remove_listener(int id, hdmi_listener_t fn) {
  hdmi_dev* d = g_hdmi.at(id);
  if (d == nullptr) return 0;
  for (hdmi_listener_t& l : d->listener)
    if (l == fn) {
      l = nullptr;
      break;
    }
  return 0;
}

std::uint32_t hdmi_table_header(void) { return g_hdmi.header; }
void hdmi_table_set_header(std::uint32_t value) { g_hdmi.header = value; }
