// State shared by every command builder, the common send step and the table
// buffers.
#include <cstdio>

#include "cmd_internal.h"
#include "dsp/cmd.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace dspcmd {

// Takes records from the builders to the transport and owns the state they share. The send_*
// helpers construct a Rec, which writes the code word, fill in the rest and hand it to send, which
// picks the route, stores the result and, with logging on, prints the record through its field
// table. The table buffers live in the same state object: dsp_cmd_tables_init has to run before
// the builders that need them, which refuse to send while a pointer is null.
dsp_cmd_builder_state& state() {
  static dsp_cmd_builder_state s;
  return s;
}

namespace {

std::uint32_t read_field(const std::uint8_t* p, unsigned width) {
  switch (width) {
    case 1: return p[0];
    case 2: return iav::get16(p);
    default: return iav::get32(p);
  }
}

void dump(const Cmd& c, const Rec& r) {
  printk("DSP_LOG: cmd_code = 0x%X", static_cast<unsigned>(iav::get32(r.b.data())));
  for (const Field& f : c.fields) {
    if (f.fmt == Fmt::Hide || f.name == nullptr) continue;
    const bool dec = f.fmt == Fmt::Dec;
    for (unsigned i = 0; i < f.count; ++i) {
      std::uint32_t v = read_field(r.b.data() + f.off + i * f.width, f.width);
      // The mask needs bits below 32, as a shift by the full width is undefined. With shift 24 and
      // bits 4, the word 0x12345678 gives 0x12 & 0xf = 2.
      if (f.bits != 0) v = (v >> f.shift) & ((1u << f.bits) - 1);
      char name[64];
      if (f.count > 1) std::snprintf(name, sizeof name, "%s[%u]", f.name, i);
      else std::snprintf(name, sizeof name, "%s", f.name);
      if (dec) printk("DSP_LOG: %s = %d", name, static_cast<int>(v));
      else printk("DSP_LOG: %s = 0x%X", name, static_cast<unsigned>(v));
    }
  }
}

}  // namespace

bool log_on(const Cmd& c) {
  if (c.log == Log::None) return false;
  return (c.log == Log::Img ? state().img_cmd_log : state().cmd_log) != 0;
}

void copy_plain(Rec& r, const Cmd& c, const void* param, unsigned base) {
  const auto* src = static_cast<const std::uint8_t*>(param);
  for (const Field& f : c.fields) {
    if (f.bits != 0) continue;  // bit fields travel with their word
    unsigned n = f.width * f.count;
    // With base 4, a field at wire offset 8 is read from parameter byte 4. Bytes that no field
    // covers keep the zero from Rec.
    std::memcpy(r.b.data() + f.off, src + (f.off - base), n);
  }
}

int send(const Cmd& c, Rec& r, int reset) {
  const bool on = log_on(c);
  // Default mode diverts only Path::D commands to the list; the other two paths ignore it.
  const bool to_list = c.path == Path::D && dsp_default_cmd_mode();
  // A D command is announced before the send, so its header shows up even when the send fails. The
  // other paths print theirs only after success.
  if (c.path == Path::D && on) printk("%s %s command", to_list ? "[default_cmd]:" : "#", c.name);
  int res;
  if (to_list) res = dsp_default_cmd_add(r.b.data(), c.size);
  else if (c.path == Path::Direct) res = dsp_cmd_write_direct(r.b.data(), c.size);
  else res = dsp_cmd_ring_write(0, r.b.data(), c.size, reset);
  state().last_result = res;
  if (res >= 0 && on) {
    if (c.path != Path::D) {
      if (c.r_header) printk("%s", c.r_header);
      else printk("%s command", c.name);
    }
    dump(c, r);
  }
  return res;
}

int send_plain(const Cmd& c, const void* param) {
  Rec r(c.code);
  copy_plain(r, c, param);
  return send(c, r);
}

int send_u8(const Cmd& c, std::uint32_t v) {
  Rec r(c.code);
  r.u8(4, v);
  return send(c, r);
}

int send_u32(const Cmd& c, std::uint32_t v) {
  Rec r(c.code);
  r.u32(4, v);
  return send(c, r);
}

std::uint32_t obj_bits_base(std::uint32_t id) { return iav::phys(iavobj_get_bits_base(static_cast<int>(id))); }
std::uint32_t obj_bits_limit(std::uint32_t id) { return iav::phys(iavobj_get_bits_limit(static_cast<int>(id))); }
std::uint32_t obj_desc_base(std::uint32_t id) { return iav::phys(iavobj_get_desc_base(static_cast<int>(id))); }
std::uint32_t obj_desc_limit(std::uint32_t id) { return iav::phys(iavobj_get_desc_limit(static_cast<int>(id))); }

}  // namespace dspcmd

void dsp_cmd_log_enable(int on) { dspcmd::state().cmd_log = on ? 1 : 0; }
void dsp_img_cmd_log_enable(int on) { dspcmd::state().img_cmd_log = on ? 1 : 0; }
int dsp_cmd_log_is_on(void) { return dspcmd::state().cmd_log || dspcmd::state().img_cmd_log ? 1 : 0; }
int dsp_cmd_last_result(void) { return dspcmd::state().last_result; }

int dsp_cmd_tables_init(void) {
  auto& s = dspcmd::state();
  auto take = [](std::uint32_t size) -> std::uint8_t* {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, size, 32, 1) != 0) return nullptr;
    return static_cast<std::uint8_t*>(aligned);
  };
  // Made once: a second start-up keeps the buffers the DSP may still read.
  auto make = [&](std::uint8_t*& buf, std::uint32_t size) {
    // A failed allocation leaves the pointer null, so a later call tries that buffer again and
    // leaves the others alone.
    if (buf == nullptr) buf = take(size);
  };
  make(s.quant_matrix, 128);
  for (auto* t : {&s.tone_curve_r, &s.tone_curve_g, &s.tone_curve_b}) make(*t, 512);
  for (auto& t : s.vignette_a) make(t, 2048);
  for (auto& t : s.vignette_b) make(t, 2048);
  return 0;
}

// This clears the table pointers as well, so dsp_cmd_tables_init must run again before a command
// that needs them. The toggle returns to 1, which makes set A the next one filled.
void dsp_cmd_state_reset(void) { dspcmd::state() = dsp_cmd_builder_state{}; }
