// Display implementation d1: which device shows what on the two vouts, the
// video and OSD layers, listeners, flip and the command table of the display
// class. The OSD memory, colour table and windows are in d1_osd.cpp.
#include "d1.h"

#include <algorithm>
#include <cstring>

#include "dsp/hdmi.h"
#include "dsp/mode_api.h"
#include "dsp/vout.h"
#include "dsp/vout_dev.h"
#include "dsp/vout_dsp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/printk.h"

namespace d1 {

// Runs the display class on two vouts: command() checks a caller's code and arguments, then hands
// them to a handler that sets up a device, switches layers, changes the clock, flips the picture
// or keeps the listener list. The handlers share this one context, with a record per vout and per
// OSD, and hold its mutex for short updates while device calls and waits run outside it. A device
// change tells the listeners, stops and resets the output, sets the device up, starts the channel,
// applies windows and DSP format, and tells the listeners again. init() has to come first, because
// it creates the mutex that each Lock takes.
Context ctx;

// Taken for a scope, so early returns release it too. ITRON mutexes do not nest: a second Lock
// inside the first would fail to lock, yet its end would release the mutex for the outer one.
// Close the scope before calling a function that takes its own.
Lock::Lock() { loc_mtx(ctx.mutex); }
Lock::~Lock() { unl_mtx(ctx.mutex); }

// Wildcards work from either side: any kind, param 0 and any extra. Only the low 15 bits of the
// mode count, so a stored 3D mode 0x88005 matches 5. A key without a device matches nothing, not
// even another such key.
bool key_match(const Key& a, const Key& b) {
  if (a.kind == kNoDevice || b.kind == kNoDevice) return false;
  if (a.kind != b.kind && a.kind != DISP_KEY_ANY_KIND && b.kind != DISP_KEY_ANY_KIND) return false;
  if ((a.mode & 0x7fff) != (b.mode & 0x7fff)) return false;
  if (a.param != b.param && a.param != 0 && b.param != 0) return false;
  return a.extra == b.extra || a.extra == DISP_KEY_ANY_EXTRA || b.extra == DISP_KEY_ANY_EXTRA;
}

Key key_of(const disp_key_t* k) { return Key{k->kind, k->mode, k->param, k->extra}; }

bool valid_vout(VP_INT v) { return v >= 0 && v < kVouts; }

void sys_wait(int a, int b) { AMP_system_cmd(0xb0000022u, a, b); }

// Events come in before/after pairs: 2 and 3 for a device change, 4 and 5 for a clock change, 6
// and 7 for enabling layers, 8 and 9 for disabling them. Callbacks run in the caller's task
// without the mutex held.
int send_event(int vout, int event, int phase) {
  if (event < 2 || event > 9) return -1;
  for (const disp_listener_t* l : ctx.listeners) {
    if (l == nullptr) continue;
    switch (event) {
      case 2: if (l->want2 && l->mode_before) l->mode_before(vout); break;
      case 4: if (l->want4 && l->mode_before) l->mode_before(vout); break;
      // Events 3 and 5 are sent once per phase and a listener hears the one it asked for. A sender
      // therefore has to send both phase 0 and phase 1, or some listeners never learn that the
      // change ended.
      case 3: if (l->want3 && l->mode_after && l->phase == phase) l->mode_after(vout); break;
      case 5: if (l->want5 && l->mode_after && l->phase == phase) l->mode_after(vout); break;
      case 6: if (l->want6 && l->layer_before) l->layer_before(vout); break;
      case 8: if (l->want8 && l->layer_before) l->layer_before(vout); break;
      case 7: if (l->want7 && l->layer_after) l->layer_after(vout); break;
      default: if (l->want9 && l->layer_after) l->layer_after(vout); break;
    }
  }
  return 0;
}

namespace {

constexpr int kLongWaitMs = 1000;

constexpr std::uint8_t kRateOfMode[8] = {2, 2, 2, 2, 2, 1, 1, 1};

// A param of 1 or 2 is the rate itself; otherwise the mode decides. With param 0, mode 3 gives 2,
// mode 6 gives 1 and mode 9 gives 0. The range test also keeps a mode with 3D bits from indexing
// past the table.
int rate_of(const Key& k) {
  if (k.param == 1 || k.param == 2) return k.param;
  // Modes past the table come with no rate of their own.
  return k.mode >= 0 && k.mode < 8 ? kRateOfMode[k.mode] : 0;
}

bool progressive(const Vout& v) { return v.scan == 2; }

// The callers that check the result take a negative one as failure. The extra word of the key
// reaches only the TV device.
int device_setup(int vout, const Key& k) {
  const int rate = rate_of(k);
  switch (k.kind) {
    case 0: return lcd_set_mode(vout, k.mode, rate);
    case 1: return tv_set_mode(vout, k.mode, rate, k.extra);
    case 2: return vout_setup_hdmi_mode(vout, k.mode, rate);
    case 3: return vout3_set_mode(vout, k.mode, rate);
    default: printk("Unsupported VOUT device"); return -1;
  }
}

void device_stop(int vout, std::int32_t kind) {
  switch (kind) {
    case 0:
      lcd_call_slot5(vout);
      vout_set_ctrl_bit4(vout, 0);
      break;
    case 1: tv_call_hook(vout); break;
    case 2: hdmi_dev_shutdown(vout); break;
    case 3: vout_dev3_call(vout, 0, 0); break;
    default: break;
  }
}

// Format 0 is progressive and 1 interlaced, plus 2 when video is off, so an interlaced output
// without video gets 3. The stored dsp_format is not changed here.
void set_dsp_format(int vout, bool video) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  std::uint8_t f = progressive(v) ? 0 : 1;
  if (!video) f = static_cast<std::uint8_t>(f + 2);
  vout_dsp_set_format(f, v.device, vout);
}

// Bit 0 is set even when the record has no layer on.
void enable_driver_layers(int vout) {
  vout_set_interlace_bits(vout, ctx.vout[static_cast<std::size_t>(vout)].layers | 1u);
}

void blend_level(int vout) {
  disp_osd_record_t& o = ctx.osd[static_cast<std::size_t>(vout)];
  {
    Lock l;
    // The stored level is clamped as well as the written one, so the record and the register
    // agree. The scope ends before the driver call.
    if (o.blend_level > 15) o.blend_level = 15;
    if (o.blend_level < 0) o.blend_level = 0;
  }
  vout_set_osd_field(vout, 2, static_cast<std::uint32_t>(o.blend_level));
}

void dsp_mode(int vout) {
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  vout_dsp_mode m{v.dsp_format, v.device, v.out_w, v.out_h, 0, 0, static_cast<std::uint8_t>(vout)};
  vout_dsp_set_mode(&m);
}

// The vout's output after its device was set up: what the driver's
// configuration gives, the windows of its key and the OSD placed.
void refresh_and_place(int vout) {
  refresh(vout);
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  vout_set_bg_color(vout, 0x10, 0x80, 0x80);
  // An addr0 of 0 is taken as no OSD buffer, and then there is nothing to place.
  if ((v.layers & kOsdLayer) && ctx.osd[static_cast<std::size_t>(vout)].addr0 != 0) osd_place(vout);
}

// rec holds kind, mode, param and extra. Returns 1 when the device already shows this key, 0 when
// the set-up is done and a negative value when it failed.
int vout_setup(int vout, const VP_INT* rec) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  Key k{static_cast<std::int32_t>(rec[0]), static_cast<std::int32_t>(rec[1]), static_cast<std::int32_t>(rec[2]),
        static_cast<std::int32_t>(rec[3])};
  std::int32_t bits3d = 0;
  if (v.flag3d == 0) {
    k.mode &= 0x7fff;
  } else if (k.kind == 2) {
    // Only HDMI can get the 3D bits, and only if the answer for this mode has 0x100 set. They stay
    // out of k.mode until the end, so the drivers are given the mode without them.
    if (hdmi_3d_modes(vout, k.mode & 0xff, k.param & 0xffff) & 0x100) bits3d = 0x88000;
    else printk("WARN: HDMI doesn't support 3D side by side mode. Force to use 2D mode.");
  } else {
    printk("WARN: Device id %d doesn't support 3D mode. Force to use 2D mode.", static_cast<int>(k.kind));
  }
  // The 3D bits added at the end of a set-up are stripped for the comparison: a stored 0x88005
  // equals a requested 5. Without that, asking for the same key again would restart the output. A
  // change of param alone goes through the lighter param command.
  if (k.kind == v.key.kind && k.mode == (v.key.mode & ~0x88000) && k.extra == v.key.extra) {
    if (k.param != v.key.param) mw_display_cmd(0xb7000015u, vout, k.param);
    return 1;
  }
  if (k.kind == kNoDevice) {
    // Asking for no device only forgets the key; the hardware is left alone and no listener is
    // told.
    Lock l;
    v.key.kind = kNoDevice;
    return 0;
  }
  // Kept so that a failed set-up can go back to the device that was shown before.
  const Key previous = v.key;
  if (k.kind != v.key.kind) device_stop(vout, v.key.kind);
  // Paired with 0xb8000006 further down. Each exit after this point has to send that second
  // command, as the failure path does.
  mw_resource_cmd(0xb8000005u, 0xb8008000u, -1);
  send_event(vout, 2, 0);
  vout_reset_wait(vout);
  sys_wait(2, 100);
  vout_hw_reset(vout);
  // The colour table is loaded again after the reset and before the output restarts, here as in
  // clock_mode and vout0_setup_again.
  osd_clut_reload();
  {
    Lock l;
    // A newly set up device starts on the first clock, so the record has to agree with the clock
    // source and control bit 20 set just below.
    v.clock_mode = 1;
  }
  set_hd_echo(0);
  rct_set_vout_clk_src(0);
  vout_set_ctrl_bit20(vout, 0);
  int r = device_setup(vout, k);
  if (r < 0) {
    printk("Config new VOUT device fail.");
    // The reset has already stopped the old picture, so the previous key is set up again. If that
    // works, the set-up goes on below with the previous key in place of the requested one.
    if (previous.kind == kNoDevice || device_setup(vout, previous) < 0) {
      // Nothing to show: the vout is left as the driver left it.
      printk("Fatal error: Config device fail");
      {
        Lock l;
        v.key.kind = kNoDevice;
      }
      // The listeners were told a change begins; they hear it end too, or
      // the player's output lock stays taken for every later change.
      send_event(vout, 3, 0);
      send_event(vout, 3, 1);
      mw_resource_cmd(0xb8000006u, 0xb8008000u, 0);
      return r;
    }
    k = previous;
  }
  // The drivers program the channel; running it is the display's (control
  // bits 24 and 25).
  vout_set_ctrl(vout, vout_get_ctrl_shadow(vout) | (1u << 24) | (1u << 25));
  {
    Lock l;
    // The key is stored once a set-up has worked and before refresh_and_place, which finds the
    // windows by it.
    v.key.kind = k.kind;
    v.key.param = k.param;
    v.key.mode = k.mode;
    v.key.extra = k.extra;
  }
  refresh_and_place(vout);
  if (v.enabled) {
    if (v.layers != 0) set_dsp_format(vout, (v.layers & kVideoLayer) != 0);
  } else {
    // On a vout not yet enabled the stored dsp_format is sent, which is 6 on vout 0 after init. An
    // enabled one gets a format worked out from its scan and video layer.
    vout_dsp_set_format(v.dsp_format, v.device, vout);
    Lock l;
    v.enabled = 1;
  }
  enable_driver_layers(vout);
  blend_level(vout);
  video_window_apply(vout);
  vout_dsp_commit(vout);
  dsp_mode(vout);
  sys_wait(1, 50);
  // Phase 0 goes out while the DSP may still be taking the output up, phase 1 once the restart
  // wait has returned.
  send_event(vout, 3, 0);
  sys_wait(1, 50);
  // The device set-up started the output; wait for the DSP to take it up.
  vout_restart_wait(vout);
  send_event(vout, 3, 1);
  sys_wait(2, 100);
  mw_resource_cmd(0xb8000006u, 0xb8008000u, 0);
  {
    Lock l;
    v.key.mode |= bits3d;
  }
  // r keeps the first failure even when the previous device was restored, so a negative result can
  // mean that the old picture is back.
  return r < 0 ? r : 0;
}

// After a device set-up: the channel runs (control bits 24 and 25, the
// display's part), its layers on, the OSD placed, the blend level written.
void run_output(int vout) {
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  vout_set_ctrl(vout, vout_get_ctrl_shadow(vout) | (1u << 24) | (1u << 25));
  enable_driver_layers(vout);
  if ((v.layers & kOsdLayer) && ctx.osd[static_cast<std::size_t>(vout)].addr0 != 0) osd_place(vout);
  blend_level(vout);
}

// VOUT 0 runs when its interrupt steps advance by two within 67 ms.
bool vout0_runs() {
  // The unsigned difference survives a wrap of the counter: from 0xffffffff to 1 is 2 steps. The
  // loop polls once per millisecond and returns as soon as two steps are seen.
  const std::uint32_t start = vout_isr_count(0);
  for (int i = 0; i < 67; ++i) {
    dly_tsk(1);
    if (vout_isr_count(0) - start >= 2) return true;
  }
  return false;
}

// Vout 0 set up again on its key; the restart wait's result.
int vout0_setup_again() {
  vout_reset_wait(0);
  vout_hw_reset(0);
  osd_clut_reload();
  // A failed device set-up gives -1, the value vout0_recovery takes as a reason to go on trying.
  if (device_setup(0, ctx.vout[0].key) < 0) return -1;
  vout_set_bg_color(0, 0x10, 0x80, 0x80);
  run_output(0);
  vout_dsp_commit(0);
  return vout_restart_wait(0);
}

// VOUT 0 back on its first clock; then a kick of the DSP's channel, then a
// whole set-up (twice at most) while it does not run.
int vout0_recovery() {
  set_hd_echo(0);
  vout_reset_wait(0);
  dly_tsk(33);
  vout_set_ctrl_bit20(0, 0);
  rct_set_vout_clk_src(0);
  {
    Lock l;
    // Recorded along with the clock switch; otherwise a later request for mode 2 would look like
    // no change and be skipped by clock_mode.
    ctx.vout[0].clock_mode = 1;
  }
  vout_restart_wait(0);
  if (vout0_runs()) return 0;
  vout_dsp_channel_write(0x101);
  if (vout0_runs()) return 0;
  for (int pass = 0; pass < 2; ++pass) {
    const int r = vout0_setup_again();
    if (r != -1) return r;
    vout_dsp_channel_write(0x101);
    if (vout0_runs()) return -1;
  }
  return -1;
}

// Output clock mode 1 (the VOUT clock, control bit 20 clear) or 2 (the
// other source, bit 20 set): the output is set up again on the new clock.
int clock_mode(int vout, const VP_INT* rec) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  const std::int32_t mode = static_cast<std::int32_t>(rec[0]);
  const bool force = rec[1] != 0;
  // Mode 3 comes with no set-up of its own.
  if (mode != 1 && mode != 2) return -1;
  // Asking for the current mode does nothing unless rec[1] forces the set-up.
  if (mode == v.clock_mode && !force) return 0;
  if (v.key.kind == kNoDevice) return -1;  // no device to set up on it
  // Remembered because the record is overwritten before the decision about recovery, which also
  // applies when leaving mode 2.
  const std::int32_t old = v.clock_mode;
  send_event(vout, 4, 0);
  mw_resource_cmd(0xb8000005u, 0xb8008000u, -1);
  vout_reset_wait(vout);
  vout_hw_reset(vout);
  osd_clut_reload();
  // The control bit and the clock source have to change together, and before device_setup, so that
  // the device is programmed on the new clock.
  vout_set_ctrl_bit20(vout, mode == 2 ? 1 : 0);
  rct_set_vout_clk_src(mode == 2 ? 1u : 0u);
  {
    Lock l;
    v.clock_mode = mode;
  }
  const int r = device_setup(vout, v.key);
  run_output(vout);
  set_hd_echo(mode == 2 ? 1 : 0);
  vout_dsp_commit(vout);
  send_event(vout, 5, 0);
  // The device set-up started the output; a second clock that never brings
  // it back gets the recovery, unless the caller forced the change.
  int result = r < 0 ? r : 0;
  // The restart wait comes first in the condition, so it runs for forced changes too. The recovery
  // puts vout 0 back on clock mode 1 and its result replaces that of the set-up, so 0 may come
  // back with mode 1 in the record.
  if (vout_restart_wait(vout) != 0 && !force && (mode == 2 || old == 2)) result = vout0_recovery();
  mw_resource_cmd(0xb8000006u, 0xb8008000u, 0);
  send_event(vout, 5, 1);
  sys_wait(2, 100);
  return result;
}

// Returns -1 for a bad mask, 1 when there is nothing to do and 0 when done. Mask bits 0 to 3 are
// accepted but only bits 0 and 1 are recorded: 0x7 on an empty record gives layers 3.
int layer_enable(int vout, std::uint32_t mask) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  if (mask & ~0xfu) {
    printk("Enable display layer : does not support layer %d", static_cast<int>(mask & ~0xfu));
    return -1;
  }
  if (mask == 0) {
    printk("Enable display layer : no parameter");
    return -1;
  }
  // Only the case of the OSD alone, already on, ends early. Enabling video again still tells the
  // listeners, though `added` is then 0 and the format is not sent.
  if (v.enabled && v.layers == kOsdLayer && mask == kOsdLayer) {
    printk("Enable display layer : no corresponding layer needs to be enable");
    return 1;
  }
  const bool video = (mask & kVideoLayer) != 0;
  if (video) send_event(vout, 6, 0);
  const std::uint16_t before = v.layers;
  {
    Lock l;
    v.layers = static_cast<std::uint16_t>(v.layers | (mask & 3u));
    if (mask & 3u) v.enabled = 1;
  }
  // Just the bits that were off before: mask 3 on layers 2 gives 1, so the OSD is not placed a
  // second time.
  const std::uint16_t added = static_cast<std::uint16_t>(v.layers & ~before);
  // Placing needs a buffer, a window with a width and a device. If one is missing, the layer is
  // still recorded as on and a later device set-up places it.
  if ((added & kOsdLayer) && ctx.osd[static_cast<std::size_t>(vout)].addr0 != 0 && v.layer_win[1].w != 0 &&
      v.key.kind != kNoDevice)
    osd_place(vout);
  if (added & kVideoLayer) {
    set_dsp_format(vout, true);
    sys_wait(1, 50);
  }
  enable_driver_layers(vout);
  if (video) send_event(vout, 7, 0);
  return 0;
}

// Bit 4 of the mask stands for the whole vout: it stops the device and forgets the key. Returns -1
// for a bad mask and 1 when there is nothing to disable.
int layer_disable(int vout, std::uint32_t mask) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  if (mask & ~0x1fu) {
    printk("Disable display layer : does not support layer %d", static_cast<int>(mask & ~0x1fu));
    return -1;
  }
  if (mask == 0) {
    printk("Disable display layer : no parameter");
    return -1;
  }
  if (v.key.kind == kNoDevice) return 1;
  const bool whole = (mask & 0x10u) != 0;
  if (!whole && (mask & v.layers) == 0) {
    printk("Disable display layer : no corresponding layer to be disable");
    return 1;
  }
  if (whole && !v.enabled) {
    printk("Disable display layer : vout had been disabled");
    return 1;
  }
  if (mask & 0x11u) send_event(vout, 8, 0);
  // Mask 0x10 on layers 3 leaves 3, so stopping the whole vout keeps its layers for the next
  // set-up, while 0x11 leaves only 2.
  const std::uint16_t remaining = static_cast<std::uint16_t>(v.layers & ~mask);
  const bool video_was_on = (v.layers & kVideoLayer) != 0;
  if (video_was_on && !(remaining & kVideoLayer)) {
    set_dsp_format(vout, false);
    sys_wait(1, 50);
    // The layer word is never written as 0 here; bit 0 stands in when no layer remains.
    vout_set_interlace_bits(vout, remaining != 0 ? remaining : 1u);
  }
  if (whole) {
    // Each vout has its own wait command; sys_wait always uses the one for vout 0.
    const std::uint32_t wait_cmd = vout == 0 ? 0xb0000022u : 0xb0000027u;
    if (video_was_on) {
      // An output that has stopped interrupting must not hold the task.
      AMP_system_cmd(wait_cmd, 1, kLongWaitMs);
      // v.layers is updated only further down, so this still tests the layers from before the
      // call.
      if (v.layers & kVideoLayer) vout_dsp_set_format(6, v.device, vout);
      AMP_system_cmd(wait_cmd, 1, kLongWaitMs);
      AMP_system_cmd(wait_cmd, 2, 50);
    }
    vout_reset_wait(vout);
    vout_hw_reset(vout);
    device_stop(vout, v.key.kind);
    Lock l;
    v.key.kind = kNoDevice;
    v.enabled = 0;
  }
  {
    Lock l;
    v.layers = remaining;
  }
  send_event(vout, 9, 0);
  return 0;
}

int param_change(int vout, std::int32_t param) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  if (param == v.key.param) return 0;
  // While the second clock is in use a change of param is refused and the record stays as it was.
  if (v.clock_mode == 2) return -1;
  {
    Lock l;
    // Stored before device_setup, because rate_of reads the new rate from the key.
    v.key.param = param;
  }
  if (param == 1 || param == 2) {
    if (v.key.kind < 0 || v.key.kind > 3) {
      printk("Unsupported VOUT device");
      return -1;
    }
    device_setup(vout, v.key);
  }
  send_event(vout, 2, 0);
  refresh(vout);
  video_window_apply(vout);
  send_event(vout, 3, 0);
  send_event(vout, 3, 1);
  return 0;
}

// The sink word: the sink's video capability mask while a sink holds the
// hot-plug line (a mask read before an unplug is no sink).
std::uint32_t hdmi_sink_word() { return hdmi_hpd_query_dev(0) == 1 ? hdmi_caps() : 0; }

// Returns 0 for an HDMI sink and 1 for a sink without HDMI, and writes the sink word on each try.
// With hdmi_tries at 0 or less no try is made: the result is -1 and *out is not written.
int hdmi_check(std::uint32_t* out) {
  int state = -1;
  for (int i = 0; i < ctx.hdmi_tries; ++i) {
    printk("HDMI check %d times", i + 1);
    // The plug handler reads the EDID once per plug-in and answers -1 to
    // every later call: a sink still plugged whose EDID read as HDMI stays
    // an HDMI sink.
    state = hdmi_plug(0);
    const std::uint32_t sink = hdmi_sink_word();
    const edid_info* e = hdmi_edid();
    // Turns the -1 of a repeated plug call into 0 when the EDID was read without error. With an
    // EDID error the state stays -1 and the test below makes it 1.
    if (state != 0 && sink != 0 && e != nullptr && e->error == 0) state = 0;
    *out = sink;
    if (sink != 0 && state == 0) break;
    if (sink != 0 && state == -1) {
      state = 1;  // a sink without HDMI: DVI
      break;
    }
    // No sink: stop the device so the next try reads the EDID anew.
    if (sink == 0) hdmi_dev_shutdown(0);
  }
  return state;
}

int check_state(int vout, VP_INT what) {
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  switch (what) {
    // The layer bits alone are not enough, since stopping the whole vout can leave them set;
    // enabled has to be tested too.
    case 1: return (v.layers & kVideoLayer) && v.enabled ? 1 : 0;
    case 2: return (v.layers & kOsdLayer) && v.enabled ? 1 : 0;
    case 0x10: return v.enabled;
    default: printk("d1_check_vout_state: unsupport layer"); return -1;
  }
}

// Written byte by byte, low byte first, so the record does not depend on alignment or on the CPU's
// byte order: put32 of 0x12345678 stores 78 56 34 12.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put_rect(std::uint8_t* p, const Rect& r) {
  put16(p, r.x);
  put16(p + 2, r.y);
  put16(p + 4, r.w);
  put16(p + 6, r.h);
}

// The configuration record as callers read it, byte for byte.
void config_copy(int vout, disp_config_t* out) {
  const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  std::uint8_t* b = out->b;
  std::memset(b, 0, DISP_CONFIG_BYTES);
  put32(b + 0, static_cast<std::uint32_t>(v.key.kind));
  put32(b + 4, static_cast<std::uint32_t>(v.key.mode));
  put32(b + 8, static_cast<std::uint32_t>(v.key.param));
  put32(b + 12, static_cast<std::uint32_t>(v.key.extra));
  put16(b + 16, v.out_w);
  put16(b + 18, v.out_h);
  put16(b + 20, v.video_w);
  put16(b + 22, v.video_h);
  put16(b + 24, v.video_x);
  put16(b + 26, v.video_y);
  b[28] = v.device;
  b[29] = v.device_copy;
  b[30] = v.scan;
  b[31] = v.dsp_format;
  put16(b + 32, v.layers);
  b[34] = v.enabled;
  b[35] = v.repeat;
  put16(b + 36, v.found[0]);
  put16(b + 38, v.found[1]);
  Rect w0 = v.layer_win[0];
  // A rotated LCD reports its video window with the axes swapped, so 360x240 is read as 240x360.
  // Only the copy is turned, not the stored window.
  if (v.key.kind == 0 && v.rotation == 1) w0 = Rect{w0.y, w0.x, w0.h, w0.w};
  put_rect(b + 40, w0);
  put_rect(b + 48, v.layer_win[1]);
  // Each rectangle takes 8 bytes and the count follows at 312, so there is room for (312 - 56) / 8
  // = 32. A larger kMultiRects would run into the fields behind it.
  for (int i = 0; i < kMultiRects; ++i) put_rect(b + 56 + 8 * i, v.multi[static_cast<std::size_t>(i)]);
  put32(b + 312, static_cast<std::uint32_t>(v.multi_count));
  const std::int32_t tail[6] = {v.clock_mode, v.flip, v.rotation, v.in3d, v.out3d, v.flag3d};
  // Six words from 316 end at byte 340, so DISP_CONFIG_BYTES must not be smaller than that.
  for (int i = 0; i < 6; ++i) put32(b + 316 + 4 * i, static_cast<std::uint32_t>(tail[i]));
}

// The pointer itself is stored, so the listener has to stay valid until it is removed. Null, a
// listener already held and a full table all give -1.
int listener_add(const disp_listener_t* l) {
  if (l == nullptr) return -1;
  Lock lk;
  // A listener held past a freed slot is still held: told once per event.
  if (std::find(ctx.listeners.begin(), ctx.listeners.end(), l) != ctx.listeners.end()) return -1;
  // Searched under the same Lock as the store, so two tasks adding at once cannot take the same
  // slot.
  const auto free_slot = std::find(ctx.listeners.begin(), ctx.listeners.end(), nullptr);
  if (free_slot == ctx.listeners.end()) return -1;
  *free_slot = l;
  return 0;
}

int listener_remove(const disp_listener_t* l) {
  // Free slots are null, so the null test keeps a null argument from matching one. The slot is
  // just emptied; send_event skips the gap.
  for (const disp_listener_t*& slot : ctx.listeners)
    if (l != nullptr && slot == l) {
      Lock lk;
      slot = nullptr;
      return 0;
    }
  return -1;
}

// Returns the resulting flag, 0 or 1, not a status; -1 means that a mode was out of range.
int set_3d_mode(int vout, const VP_INT* modes) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  const std::int32_t in = static_cast<std::int32_t>(modes[0]), out = static_cast<std::int32_t>(modes[1]);
  if (in < 0 || in > 1) {
    printk("d1_set_3d_mode: illegal input mode %d", static_cast<int>(in));
    return -1;
  }
  if (out < 0 || out > 1) {
    printk("d1_set_3d_mode: illegal output mode %d", static_cast<int>(out));
    return -1;
  }
  // Both rows are the same, so the flag follows the output mode whatever the input mode is.
  static constexpr std::int32_t kFlag[2][2] = {{0, 1}, {0, 1}};
  const std::int32_t flag = kFlag[in][out], old = v.flag3d;
  {
    Lock l;
    v.flag3d = flag;
    v.in3d = in;
    v.out3d = out;
  }
  // True only when the flag really changes, 0 to 1 or 1 to 0, and a device is shown.
  if ((flag & old) == 0 && flag != old && v.key.kind != kNoDevice) {
    // The key is copied before its kind is cleared. Without the clearing, vout_setup would see an
    // unchanged key and return 1 without doing anything.
    const VP_INT rec[4] = {v.key.kind, v.key.mode & 0x7fff, v.key.param, v.key.extra};
    v.key.kind = kNoDevice;  // set the same key up again
    vout_setup(vout, rec);
  }
  return v.flag3d;
}

int flip_all(VP_INT p1) {
  for (int i = 0; i < kVouts; ++i) {
    Vout& v = ctx.vout[static_cast<std::size_t>(i)];
    if (!v.enabled) continue;
    {
      Lock l;
      // Only the low three bits are kept, so the rotation can be added as bit 3 of the DSP's flip
      // word: flip 5 with rotation 1 is sent as 13. lcd_rotation builds the same word, so neither
      // loses the other's setting. Vouts that are not enabled keep their old flip.
      v.flip = static_cast<std::int32_t>(p1 & 7);
    }
    vout_dsp_set_flip(static_cast<std::uint8_t>(v.flip + 8 * v.rotation), i);
    vout_set_flip(i, v.flip);
  }
  return 0;
}

int lcd_rotation(VP_INT p1) {
  if (p1 != 0 && p1 != 1) return -1;
  for (int i = 0; i < kVouts; ++i) {
    Vout& v = ctx.vout[static_cast<std::size_t>(i)];
    // Only enabled vouts with an LCD whose rotation really changes are touched; the others are
    // skipped and the result is still 0.
    if (!v.enabled || v.key.kind != 0 || v.rotation == p1) continue;
    {
      Lock l;
      v.rotation = static_cast<std::int32_t>(p1);
    }
    mw_recorder_cmd(0xba00204eu, 0, 0);
    vout_dsp_set_flip(static_cast<std::uint8_t>(v.flip + 8 * v.rotation), i);
  }
  return 0;
}

int scan_format(int vout) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  if (v.layers & kVideoLayer) vout_dsp_set_format(progressive(v) ? 0 : 1, v.device, vout);
  Lock l;
  v.dsp_format = v.scan;
  return 0;
}

int set_format(int vout, VP_INT format) {
  Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
  // With video off, or with format 2 or 3 stored, the request is ignored and 0 is returned.
  if ((v.layers & kVideoLayer) && v.dsp_format != 2 && v.dsp_format != 3) {
    vout_dsp_set_format(static_cast<std::uint8_t>(format), v.device, vout);
    Lock l;
    v.dsp_format = static_cast<std::uint8_t>(format);
  }
  return 0;
}

// Commands that take a vout refuse one past the second before reading
// anything the caller passed.
bool takes_vout(std::uint32_t cmd) {
  // The handlers index ctx.vout without a check of their own, so a new command that takes a vout
  // has to be listed here.
  switch (cmd) {
    case 0xb7000008u: case 0xb700000au: case 0xb700000bu: case 0xb700000cu: case 0xb700000eu: case 0xb700000fu:
    case 0xb7000010u: case 0xb7000015u: case 0xb7000016u: case 0xb7000018u: case 0xb700001du: case 0xb700001eu:
    case 0xb700001fu: case 0xb7000020u: case 0xb7000021u: case 0xb7000022u: case 0xb7000024u: case 0xb7000025u:
    case 0xb7000026u: case 0xb7000027u: case 0xb7000029u: case 0xb700002au: case 0xb700002cu: case 0xb700002du:
      return true;
    default: return false;
  }
}

// Commands whose second argument is a record the command reads or fills.
bool needs_record(std::uint32_t cmd) {
  // A new command that reads or fills a record through its second argument belongs here. Pointers
  // in the first argument are tested in their own cases of command().
  switch (cmd) {
    case 0xb700000au: case 0xb7000010u: case 0xb700001du: case 0xb7000021u: case 0xb7000022u: case 0xb7000024u:
    case 0xb7000025u: case 0xb7000026u: case 0xb7000029u: case 0xb700002au: case 0xb700002du:
      return true;
    default: return false;
  }
}

// Three tests come before the switch: the code's range, the vout and the record pointer. Each
// refuses with -1.
int command(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd < 0xb7000007u || cmd > 0xb700002du) return -1;
  if (takes_vout(cmd) && !valid_vout(p1)) return -1;
  if (needs_record(cmd) && p2 == 0) return -1;
  // Means something only for the commands in takes_vout; for others p1 may be a pointer or a flag
  // and vout is not used.
  const int vout = static_cast<int>(p1);
  switch (cmd) {
    case 0xb7000008u: return check_state(vout, p2);
    case 0xb7000009u: case 0xb7000023u: return 0;
    case 0xb700000au: return vout_setup(vout, reinterpret_cast<const VP_INT*>(p2));
    case 0xb700000bu: return layer_enable(vout, static_cast<std::uint32_t>(p2));
    case 0xb700000cu: return layer_disable(vout, static_cast<std::uint32_t>(p2));
    case 0xb700000du:
      return osd_colour_table(reinterpret_cast<const std::uint8_t*>(p1), reinterpret_cast<const std::uint8_t*>(p2));
    case 0xb700000eu: return osd_clear(vout, static_cast<std::uint32_t>(p2));
    case 0xb700000fu: return osd_flip(vout);
    case 0xb7000010u: return osd_buffer_size(vout, reinterpret_cast<const std::int32_t*>(p2));
    case 0xb7000011u:
      return p1 == 0 ? -1 : window_set(reinterpret_cast<disp_window_req_t*>(p1));
    case 0xb7000012u:
      return p1 == 0 ? -1 : window_remove(reinterpret_cast<const disp_window_rm_t*>(p1));
    case 0xb7000013u: return p1 == 0 ? -1 : multi_set(reinterpret_cast<disp_multi_req_t*>(p1));
    case 0xb7000014u: return p1 == 0 ? -1 : multi_remove(reinterpret_cast<const disp_key_t*>(p1));
    case 0xb7000015u: return param_change(vout, static_cast<std::int32_t>(p2));
    case 0xb7000028u: return vout0_recovery();
    case 0xb7000022u: return clock_mode(vout, reinterpret_cast<const VP_INT*>(p2));
    case 0xb7000017u: return p1 == 0 ? -1 : hdmi_check(reinterpret_cast<std::uint32_t*>(p1));
    case 0xb7000016u: {
      Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
      device_stop(vout, v.key.kind);
      Lock l;
      // Forgetting the key makes the next set-up of the same key run in full instead of returning
      // 1. Layers and the enabled flag stay as they are.
      v.key.kind = kNoDevice;
      return 0;
    }
    case 0xb7000018u: {
      {
        Lock l;
        // Clamped before the cast, so a wide value cannot wrap into the valid range. The scope
        // closes before blend_level, which takes the mutex itself.
        ctx.osd[static_cast<std::size_t>(vout)].blend_level = static_cast<std::int32_t>(p2 < 0 ? 0 : p2 > 15 ? 15 : p2);
      }
      blend_level(vout);
      return 0;
    }
    case 0xb7000019u: return flip_all(p1);
    case 0xb700001au: return lcd_rotation(p1);
    case 0xb700001bu: return listener_add(reinterpret_cast<const disp_listener_t*>(p1));
    case 0xb700001cu: return listener_remove(reinterpret_cast<const disp_listener_t*>(p1));
    case 0xb700001du: config_copy(vout, reinterpret_cast<disp_config_t*>(p2)); return 0;
    case 0xb700001eu: return scan_format(vout);
    case 0xb700001fu: return set_format(vout, p2);
    case 0xb7000020u: return video_window_apply(vout);
    case 0xb7000021u: return video_window_set(vout, reinterpret_cast<const std::int32_t*>(p2));
    case 0xb7000024u: return osd_size_set(vout, reinterpret_cast<const disp_osd_size_t*>(p2));
    case 0xb7000025u: return osd_size_remove(vout, reinterpret_cast<const disp_key_t*>(p2));
    case 0xb7000026u: return osd_size_get(vout, reinterpret_cast<std::int32_t*>(p2));
    case 0xb7000027u: {
      const Vout& v = ctx.vout[static_cast<std::size_t>(vout)];
      // Answers 1 only when the vout has a device and an output size.
      return v.out_w != 0 && v.out_h != 0 && v.key.kind != kNoDevice ? 1 : 0;
    }
    case 0xb7000029u:
      *reinterpret_cast<disp_osd_record_t*>(p2) = ctx.osd[static_cast<std::size_t>(vout)];
      return 0;
    case 0xb700002au:
      *reinterpret_cast<std::uint32_t*>(p2) = ctx.osd[static_cast<std::size_t>(vout)].addr0;
      return 0;
    case 0xb700002bu: return p1 == 0 ? -1 : csc_program(reinterpret_cast<const std::uint32_t*>(p1), static_cast<int>(p2));
    case 0xb700002cu: return csc_set(vout, static_cast<std::uint32_t>(p2));
    case 0xb700002du: return set_3d_mode(vout, reinterpret_cast<const VP_INT*>(p2));
    default: return -1;  // 0xb7000007
  }
}

int init() {
  // Clears the whole context first, so the mutex ID must be stored after this line and before the
  // Lock below. acre_mtx gives a positive ID or an error code.
  ctx = Context{};
  T_CMTX c{TA_TFIFO, 0};
  const ER_ID id = acre_mtx(&c);
  if (id <= 0) {
    printk("Display d1_init: cannot create mutex");
    return -1;
  }
  ctx.mutex = static_cast<ID>(id);
  Lock l;
  osd_init();
  if (ctx.osd[0].ycc == nullptr) {
    printk("Display d1_init: allocate yuv table fail");
    return -1;
  }
  Vout& v0 = ctx.vout[0];
  v0.key.kind = kNoDevice;
  v0.layers = 0;
  v0.clock_mode = 1;
  v0.dsp_format = 6;
  ctx.vout[1].key.kind = kNoDevice;
  ctx.init_word = 0x80000001u;
  ctx.double_buffer = 0;
  ctx.second_vout = 0;
  ctx.hdmi_tries = 5;
  // Success is the mutex ID, which is positive, not 0.
  return static_cast<int>(ctx.mutex);
}

int enable(VP_INT, VP_INT) {
  Lock l;
  // A flag of the whole class, separate from the enabled byte of each vout; no output is started
  // or stopped here.
  ctx.enabled = 1;
  return 0;
}
int disable(VP_INT, VP_INT) {
  Lock l;
  ctx.enabled = 0;
  return 0;
}
// Only the double buffer flag and the number of HDMI tries can be set. get_param reads a different
// group, so the tries cannot be read back.
int set_param(VP_INT id, VP_INT value) {
  Lock l;
  switch (static_cast<std::uint32_t>(id)) {
    case 0xb7008001u: ctx.double_buffer = static_cast<std::int32_t>(value); return 0;
    case 0xb7008004u: ctx.hdmi_tries = static_cast<std::int32_t>(value); return 0;
    default: return -1;
  }
}
int get_param(VP_INT id, VP_INT out) {
  if (out == 0) return -1;
  auto* o = reinterpret_cast<std::uint32_t*>(out);
  switch (static_cast<std::uint32_t>(id)) {
    case 0xb7008001u: *o = static_cast<std::uint32_t>(ctx.double_buffer); return 0;
    case 0xb7008002u: *o = static_cast<std::uint32_t>(ctx.second_vout); return 0;
    case 0xb7008003u: *o = static_cast<std::uint32_t>(ctx.osd[0].shown); return 0;
    default: return -1;
  }
}
int nop() { return 0; }

}  // namespace
}  // namespace d1

// Filled by position, so the order has to follow the members of mw_display_ops.
const mw_display_ops mw_display_d1{d1::init, d1::enable, d1::disable, d1::set_param, d1::get_param, d1::command,
                                   d1::nop};
