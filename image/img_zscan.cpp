// The digital-zoom scan test (0xb60008f0).
#include "image/img_zscan.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/iav.h"
#include "image/img_capture.h"
#include "image/img_dzoom.h"
#include "flash_layout.h"
#include "image/img_path_mode.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_rec.h"
#include "mw/monitor.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "sys/clk.h"
#include "sys/wdt.h"

namespace {

using namespace flash_le;

// The path has no vin, lcd or kind in it, unlike the status files, so a scan that starts at step 0
// replaces the numbers another scan left here.
constexpr const char16_t* kResultPath = u"D:\\dz_scan_stat.bin";
// Indexed directly by the state byte of a step, so the order has to follow the ZS_ values. The
// array's size also serves as the bound check in run_state's default case.
constexpr std::array<const char*, 16> kNames = {
    "TESTING_NOT_TESTED",      "TESTING_ZOOM",          "TESTING_ZOOM_PASS",          "TESTING_ZOOM_FAIL",
    "TESTING_ZOOM_HANG",       "TESTING_RECORD",        "TESTING_RECORD_PASS",        "TESTING_RECORD_FAIL",
    "TESTING_RECORD_HANG",     "TESTING_VIDEO_CAPTURE", "TESTING_VIDEO_CAPTURE_PASS", "TESTING_VIDEO_CAPTURE_HANG",
    "TESTING_STILL",           "TESTING_STILL_PASS",    "TESTING_STILL_HANG",         "TESTING_DSP_ASSERT"};

// Each char becomes one UTF-16 unit with no decoding, which is right only for ASCII. The path
// formats filled with two integers keep to that.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool exists(const std::u16string& p) {
  ff_stat_t st{};
  return ff_stat(p.c_str(), &st) == 0;
}

// Reads a whole file of at most 0x100000 bytes (1 MiB). On a short read it returns false, but
// `out` has already been resized, so its content counts only when the result is true.
bool read_all(const std::u16string& p, std::vector<UB>& out) {
  ff_stat_t st{};
  if (ff_stat(p.c_str(), &st) != 0 || st.size > 0x100000) return false;
  ff_file_t* f = ff_fopen(p.c_str(), u"r");
  if (f == nullptr) return false;
  out.assign(static_cast<std::size_t>(st.size), 0);
  const bool ok = ff_fread(out.data(), 1, static_cast<std::uint32_t>(out.size()), f) == out.size();
  ff_fclose(f);
  return ok;
}

bool write_all(const std::u16string& p, const void* data, std::size_t n) {
  ff_file_t* f = ff_fopen(p.c_str(), u"w");
  if (f == nullptr) return false;
  bool ok = ff_fwrite(data, 1, static_cast<std::uint32_t>(n), f) == n;
  // A failing close turns the result false even when the write itself was complete.
  if (ff_fclose(f) != 0) ok = false;
  return ok;
}

// The fifteen values of a 26-byte row, in its order.
std::array<int, 15> row_values(const UB* r) {
  // Five words fill bytes 0 to 9, and the single byte at 10 puts the next six words at odd offsets
  // 11 to 21. Three single bytes end the row: 10 + 1 + 12 + 3 = 26. bytes_of writes the same
  // layout and must change with it.
  return {get16(r),      get16(r + 2),  get16(r + 4),  get16(r + 6),  get16(r + 8),
          r[10],         get16(r + 11), get16(r + 13), get16(r + 15), get16(r + 17),
          get16(r + 19), get16(r + 21), r[23],         r[24],         r[25]};
}

// The progress of one scan, rebuilt from the card at each start. After the checks in
// img_zoom_scan_run, cur is at most n; cur == n means that no step is left.
struct Scan {
  int vin = 0, lcd = 0, kind = 0;
  UH n = 0, cur = 0;
  std::vector<UB> states;
  // This array and res32 hold n + 1 entries, one more than there are steps, and the result file
  // keeps that count too.
  std::vector<UH> res16;
  std::vector<UW> res32;
  std::vector<UB> rows;  // n rows of 26 bytes
  std::u16string status_path, table_path, header_path;
};

// Writes the whole progress after each state change, so that a reset in the middle of a test
// leaves the state it was in on the card. The status file is n, cur, then one state byte per step:
// 7 bytes for n = 3.
void save(const Scan& s, const img_zscan_ops_t& ops) {
  std::vector<UB> st(4 + s.n);
  put16(st.data(), s.n);
  put16(st.data() + 2, s.cur);
  std::memcpy(st.data() + 4, s.states.data(), s.n);
  if (!write_all(s.status_path, st.data(), st.size())) printk("dzoom scan: status file not written");
  ops.wait_ms(1000);
  // The 16-bit values come first as one block, then the 32-bit ones. With n = 3 there are 4 of
  // each: bytes 0 to 7, then 8 to 23, 24 in all. The reload in img_zoom_scan_run relies on the
  // same offsets.
  std::vector<UB> res(6 * (std::size_t{s.n} + 1));
  for (std::size_t i = 0; i <= s.n; ++i) {
    put16(res.data() + 2 * i, s.res16[i]);
    put32(res.data() + 2 * (s.n + 1) + 4 * i, s.res32[i]);
  }
  if (!write_all(kResultPath, res.data(), res.size())) printk("dzoom scan: result file not written");
  ops.wait_ms(1000);
}

// Files the counters under the current step, so it has to run before cur is advanced. Only the low
// bits of late_early that fit a UH are kept.
void store(Scan& s) {
  img_scan_counters_t c{};
  img_scan_counters(&c);
  s.res16[s.cur] = static_cast<UH>(c.late_early);
  s.res32[s.cur] = c.last_offset;
}

// Zoom step: 1 s (60 s on vin 20) of watching the frame counters.
bool zoom_test(Scan& s, const img_zscan_ops_t& ops) {
  ops.zoom_init(s.cur);
  ops.wait_ms(500);
  // Cleared after the half second of settling, so that what the zoom change itself caused is not
  // held against the step.
  img_scan_counters_clear();
  const int secs = s.vin == 20 ? 60 : 1;
  bool fail = false;
  for (int t = 0; t < secs && !fail; ++t) {
    // Renewed each second, as the 60 s watch is far longer than the 4000 given to the watchdog.
    ops.watchdog(4000);
    ops.wait_ms(1000);
    img_scan_counters_t c{};
    img_scan_counters(&c);
    // Limits apply to vin 20 alone; for another vin the result is false. One vin_a or one lost
    // frame fails, while the other three counters may reach 6 and fail at 7.
    if (s.vin == 20)
      fail = c.vin_a != 0 || c.vin_b > 6 || c.lost != 0 || c.late_early > 6 || c.offset_sync > 6;
  }
  return fail;
}

// Record step: up to 60 s of recording. 0 pass, 1 fail, 2 assert.
int record_test(Scan& s, const img_zscan_ops_t& ops) {
  ops.config(5, 0x30000000u);
  ops.wait_ms(500);
  img_scan_counters_clear();
  int outcome = 0;
  // The first bad second ends the recording early; 60 clean seconds leave outcome at 0.
  for (int t = 1; t <= 60 && outcome == 0; ++t) {
    ops.watchdog(4000);
    ops.wait_ms(1000);
    img_scan_counters_t c{};
    img_scan_counters(&c);
    if (t % 10 == 0) printk("AVoffsync num:%d, sec:%d", static_cast<int>(c.offset_sync), t);
    // Asked before the counters, so an assert is reported as 2 even when the same second also
    // shows lost frames.
    if (ops.dsp_error() != 0) {
      printk("Ucode assert IDSP emergency restart!!!");
      outcome = 2;
    } else if (c.vin_a != 0 || c.lost != 0) {
      outcome = 1;
    } else if (c.vin_b > 3 || c.late_early > 3 || c.offset_sync > 3) {
      printk("%c[1;34mTesting step %d, Frame Rate Error!!! vin:%d Vdsp:%d %c[m", 27, s.cur, static_cast<int>(c.vin_b),
             static_cast<int>(c.late_early), 27);
      outcome = 1;
    }
  }
  // Done for each outcome, also after an assert. The counters are stored 1.5 s later, so they
  // include what was counted during this change of mode.
  ops.config(1, 0x30000000u);
  ops.wait_ms(1500);
  store(s);
  img_scan_counters_t c{};
  img_scan_counters(&c);
  printk("Total vdsp frame rate error number of this step: %d", static_cast<int>(c.late_early));
  return outcome;
}

// A capture flow: the middleware put into still capture with `flags`,
// given 8 s, then judged by where the pipeline stands.
UB outcome_of_flow(const img_zscan_ops_t& ops, UW flags, UB pass, UB hang) {
  ops.config(4, flags);
  ops.wait_ms(8000);
  // State 1 is the pass. State 4 is a hang without a message, and any other state is reported and
  // then counted as a hang too.
  const int st = ops.pipeline_state();
  if (st == 1) return pass;
  if (st != 4) printk("Unknow flow!!!");
  return hang;
}

// One state of the current step. Whether the camera restarts after it.
bool run_state(Scan& s, const img_zscan_ops_t& ops) {
  // Bound to the step's entry before cur moves on, so the new state lands on the step just tested.
  // The caller guarantees cur < n.
  UB& state = s.states[s.cur];
  bool restart_now = false;
  switch (state) {
    case ZS_NOT_TESTED: {
      int r = ops.delete_all();
      if (r != 0) printk("%c[1;31mrmdir error, ret num:%d%c[m", 27, r, 27);
      // Steps 2, 22, 42 and so on wait ten seconds first, with the watchdog renewed in each.
      if (s.cur % 20 == 2)
        for (int t = 0; t < 10; ++t) {
          printk("Cooling chip for %d secs, sec:%d", 10, t);
          ops.watchdog(4000);
          ops.wait_ms(1000);
        }
      printk("-----------------------------------------------------");
      printk("Main window id:%d ,VOUT window id:%d", s.vin, s.lcd);
      printk("%c[1;34mTesting step %d%c[m", 27, s.cur, 27);
      const std::array<int, 15> v = row_values(&s.rows[std::size_t{s.cur} * IMG_ZSCAN_ROW]);
      printk("%c[1;34m%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d%c[m", 27, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
             v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], 27);
      if (s.cur == 0) {
        printk("Skip step 0, assume pass");
        state = ZS_VIDEO_CAPTURE_PASS;
        // Step 0 is closed without a test. If step 1 is untested, the main loop restarts the
        // camera before it.
        ++s.cur;
      } else {
        // Only the next state is set here. The main loop saves it before the test runs, which is
        // how a later boot can tell a hang from a step never begun.
        state = s.vin > 20 ? ZS_STILL : ZS_ZOOM;
      }
      break;
    }
    case ZS_ZOOM: {
      const bool fail = zoom_test(s, ops);
      if (s.vin == 20) {
        state = fail ? ZS_ZOOM_FAIL : ZS_ZOOM_PASS;
        store(s);
        ++s.cur;
        restart_now = fail;
      } else {
        // cur stays on this step. The loop saves ZS_RECORD and calls again without a restart,
        // because the state is no longer ZS_NOT_TESTED.
        state = ZS_RECORD;  // passed; its record test follows in this boot
      }
      break;
    }
    case ZS_RECORD: {
      const int o = record_test(s, ops);
      state = o == 2 ? ZS_ASSERT : o == 1 ? ZS_RECORD_FAIL : ZS_RECORD_PASS;
      ++s.cur;
      restart_now = o != 0;
      break;
    }
    // No case here sets this state; it comes from the status file.
    case ZS_VIDEO_CAPTURE:
      ops.video_capture_config(s.vin);
      state = outcome_of_flow(ops, 0x32020000u, ZS_VIDEO_CAPTURE_PASS, ZS_VIDEO_CAPTURE_HANG);
      ++s.cur;
      break;
    case ZS_STILL:
      ops.set_still_window(&s.rows[std::size_t{s.cur} * IMG_ZSCAN_ROW]);
      state = outcome_of_flow(ops, 0x30010000u, ZS_STILL_PASS, ZS_STILL_HANG);
      ++s.cur;
      break;
    // A step the status file already marks as passed is named and skipped, with no new test and no
    // new counters.
    case ZS_RECORD_PASS:
    case ZS_VIDEO_CAPTURE_PASS:
    case ZS_STILL_PASS:
      printk("%s", kNames[state]);
      ++s.cur;
      break;
    default:
      // A state a running test never leaves current: said, and passed over
      // (staying on it would loop for ever).
      if (state < kNames.size() && state != ZS_ASSERT) printk("###Should not enter!! %s", kNames[state]);
      ++s.cur;
      break;
  }
  return restart_now;
}

// Turns the rows and the stored counters into text, then adds the recorder's video settings. It
// runs after the last step, when res16 and res32 hold the results gathered over the earlier boots.
void write_header(const Scan& s) {
  std::string t = "dzoom_step_t dzoom_table_custom[CUSTOM_DZ_MAX_NUMSTEPS+1] = {\n";
  t += "//ratio,cap_w,cap_h,start_x,start_y,bayer,col_start,row_start,col_size,row_size,blank_h,blank_v,binning,status\n";
  char line[256];
  for (std::size_t i = 0; i < s.n; ++i) {
    const std::array<int, 15> v = row_values(&s.rows[i * IMG_ZSCAN_ROW]);
    std::snprintf(line, sizeof line,
                  "\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d // fr_error, %d, drop_smp_num, %d\n",
                  v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14],
                  s.res16[i], static_cast<int>(s.res32[i]));
    t += line;
  }
  UB pre[60] = {};
  // The buffer's address travels as an integer argument. It is zeroed first, so a field the
  // command does not fill prints as 0.
  mw_recorder_cmd(0xba00206fu, 0, reinterpret_cast<VP_INT>(pre));
  // The frame rate is put together from two bytes, the second shifted up by 7: 112 and 1 give 112
  // + 128 = 240. The decimation rate is read as signed, so 0xff prints as -1.
  const struct {
    const char* name;
    int value;
  } fields[] = {{"Input format", pre[0]},
                {"Sensor id", pre[1]},
                {"keep_states", pre[2]},
                {"frame_rate", pre[3] | pre[0x37] << 7},
                {"vidcap_w", get16(pre + 4)},
                {"vidcap_h", get16(pre + 6)},
                {"main_w", get16(pre + 8)},
                {"main_h", get16(pre + 10)},
                {"encode_w", get16(pre + 12)},
                {"encode_h", get16(pre + 14)},
                {"preview_w", get16(pre + 20)},
                {"preview_h", get16(pre + 22)},
                {"input_center_x", static_cast<int>(get32(pre + 0x18))},
                {"input_center_y", static_cast<int>(get32(pre + 0x1c))},
                {"zoom_factor_x", static_cast<int>(get32(pre + 0x20))},
                {"zoom_factor_y", static_cast<int>(get32(pre + 0x24))},
                {"aaa_data_fifo_start", static_cast<int>(get32(pre + 0x28))},
                {"sensor_readout_mode", static_cast<int>(get32(pre + 0x2c))},
                {"noise_filter_strength", pre[0x30]},
                {"image_stabilize_strength", pre[0x31]},
                {"bit_resolution", pre[0x32]},
                {"bayer_pattern", pre[0x33]},
                {"preview_format", pre[0x34]},
                {"preview_frame_rate", pre[0x35]},
                {"vin_decimation_frame_rate", static_cast<signed char>(pre[0x36])}};
  t += "--Video preproc info--\n";
  for (const auto& f : fields) {
    std::snprintf(line, sizeof line, "%s:%d\n", f.name, f.value);
    t += line;
  }
  if (!write_all(s.header_path, t.data(), t.size())) printk("dzoom scan: table header not written");
}

// The zoom table of the test: kind 0 from the card into the sensor's
// video table, kind 1 the sensor's rows.
std::array<sensor_zoom_row, SENSOR_ZOOM_STEPS> g_table{};

void row_of(const UB* r, sensor_zoom_row& z) {
  const std::array<int, 15> v = row_values(r);
  z = sensor_zoom_row{static_cast<UH>(v[0]),  static_cast<UH>(v[1]),  static_cast<UH>(v[2]), static_cast<UH>(v[3]),
                      static_cast<UH>(v[4]),  static_cast<UB>(v[5]),  static_cast<UH>(v[6]), static_cast<UH>(v[7]),
                      static_cast<UH>(v[8]),  static_cast<UH>(v[9]),  static_cast<UH>(v[10]), static_cast<UH>(v[11]),
                      static_cast<UB>(v[12]), static_cast<UB>(v[13]), static_cast<UB>(v[14])};
}
// The inverse of row_of, used to show the sensor's own rows in the card's format.
void bytes_of(const sensor_zoom_row& z, UB* r) {
  const UH w[] = {z.zoom_x1000, z.window_width, z.window_height, z.window_x, z.window_y};
  for (int i = 0; i < 5; ++i) put16(r + 2 * i, w[i]);
  r[10] = z.one;
  const UH w2[] = {z.sensor_x_start, z.sensor_y_start, z.sensor_out_width, z.sensor_out_height, z.hts, z.vts};
  for (int i = 0; i < 6; ++i) put16(r + 11 + 2 * i, w2[i]);
  r[23] = z.binning, r[24] = z.six, r[25] = z.reg_column;
}

// Needs n checked against IMG_ZSCAN_MAX_STEPS beforehand, since the row loops below run to n
// without a bound of their own.
void setup_mode(Scan& s) {
  const bool known = (s.vin >= 0 && s.vin <= 13) || (s.vin >= 20 && s.vin <= 36);
  if (known) {
    sensor_zoom_set set{};
    sensor_get_zoom_tables(&set);
    // The table the zoom steps of vin's mode read (vin is a pipeline mode);
    // a vin of no sensor mode here keeps to the video table.
    constexpr int kVideo = 1;
    const int entry = sensor_zoom_entry_of_mode(img_sensor_mode_of_pipeline(s.vin));
    // A negative or too large entry must not index set.table, so it falls back to the video table.
    const bool own = entry >= 0 && entry < static_cast<int>(std::size(set.table));
    const std::size_t e = own ? static_cast<std::size_t>(entry) : kVideo;
    if (s.kind == 0) {
      // Cleared first, so entries from n onwards are zero and not left from an earlier scan. The
      // table is a static object because set.table is given a pointer to it, which has to stay
      // valid after this function returns.
      g_table.fill(sensor_zoom_row{});
      for (std::size_t i = 0; i < s.n; ++i) row_of(&s.rows[i * IMG_ZSCAN_ROW], g_table[i]);
      set.table[e] = g_table.data();
      sensor_set_zoom_tables(&set);
    } else if (set.table[e] != nullptr) {
      // The sensor's table is left as it is; its rows are copied out so that the step messages and
      // the header can print them. With a null table the rows stay zero.
      s.rows.assign(std::size_t{s.n} * IMG_ZSCAN_ROW, 0);
      for (std::size_t i = 0; i < s.n; ++i) bytes_of(set.table[e][i], &s.rows[i * IMG_ZSCAN_ROW]);
    }
    AMP_rec_cmd_203b(static_cast<std::uint16_t>(s.vin), 0);
  } else {
    printk("Unknown Enc mode!!");
  }
  // Bit 4 of lcd selects pan scan: 0x12 turns it on, 0x02 off. The recorder and both players get
  // the same value.
  const int pan = (s.lcd & 0x10) != 0 ? 1 : 0;
  mw_recorder_cmd(0xba000005u, static_cast<VP_INT>(0xba008012u), pan);
  mw_player_cmd(0xc0000229u, amp_ids.player_video, pan);
  mw_player_cmd(0xc0000229u, amp_ids.player_photo, pan);
  if (pan != 0) printk("\033[0;32mPan Scan ON %d\033[0m", pan);
  else printk("\033[0;32mPan Scan OFF %d\033[0m", pan);
  AMP_rec_set_encode_buffers(1, 6000000, 0, 50);
}

// Static because the monitor is given its address, and the removal before each new registration
// has to pass that same address.
mw_mon_cb_t g_event_cb{img_vdsp_monitor_event, 1};

void wait_ms(int ms) { dly_tsk(ms); }
// Zero or less stops the watchdog; the end of the scan uses this.
void watchdog(int ms) {
  if (ms > 0) wdt_reload(static_cast<UW>(ms));
  else (void)wdt_stop();
}
int config(int mode, UW flag) { return AMP_config(mode, flag); }
UW dsp_error() {
  dsp_encode_msg_t m{};
  iav_get_encode_msg(&m);
  return m.error_code;
}
int pipeline_state() { return img_ctx.pipeline_state; }
int delete_all() {
  // The second deletion runs only if the first returned 0, and the first error is the one handed
  // back.
  const int r = AMP_dmf_del_all_files(2, 0);
  return r != 0 ? r : AMP_dmf_del_all_files(0, 0);
}
// Reads the mode configuration, puts the row's width, height, x and y (bytes 2 to 9) into each
// still window, and writes it back with the other fields unchanged.
int set_still_window(const UB* r) {
  sensor_mode_cfg cfg{};
  if (sensor_get_mode_config(&cfg) != 0) return -1;
  for (sensor_window_slot& w : cfg.still_windows) {
    w.window_width = get16(r + 2), w.window_height = get16(r + 4);
    w.window_x = get16(r + 6), w.window_y = get16(r + 8);
  }
  return sensor_set_mode_config(&cfg);
}
void video_capture_config(int vin) { AMP_rec_cmd_203b(static_cast<std::uint16_t>(vin), 0); }
void restart() {
  (void)wdt_stop();
  rct_soft_reset();
}
// Filled by position, so the order must match img_zscan_ops_t. wait_ms and watchdog have the same
// signature, and the compiler would accept them swapped.
constexpr img_zscan_ops_t kBoardOps{wait_ms, watchdog, img_dzoom_init, config, dsp_error, pipeline_state,
                                    delete_all, set_still_window, video_capture_config, restart};

}  // namespace

const img_zscan_ops_t& img_zscan_board_ops(void) { return kBoardOps; }

int img_zoom_scan_test(const UB* args3) {
  // Once in the monitor's slots however often the test is started.
  mw_monitor_cmd(MW_MON_DEL_CB, amp_mon_ids.vdsp, reinterpret_cast<VP_INT>(&g_event_cb));
  mw_monitor_cmd(MW_MON_ADD_CB, amp_mon_ids.vdsp, reinterpret_cast<VP_INT>(&g_event_cb));
  return img_zoom_scan_run(args3, kBoardOps);
}

// Returns -1 when the arguments or files cannot be used, and 0 both when the scan is done and when
// it asks for a restart. The hardware actions of the steps go through `ops`, so another set can
// stand in for the board's.
int img_zoom_scan_run(const UB* args3, const img_zscan_ops_t& ops) {
  if (args3 == nullptr) return -1;
  const ImgPathMode paths(1);  // UTF-16 for the test's files
  Scan s;
  s.vin = args3[0], s.lcd = args3[1], s.kind = args3[2];
  ops.watchdog(4000);
  char name[48];
  // With vin 20 and lcd 1, kind 0 gives D:\status_20_1.bin. Both numbers come from single bytes,
  // so the longest name has 25 characters and fits the buffer.
  auto path = [&](const char* fmt) {
    std::snprintf(name, sizeof name, fmt, s.vin, s.lcd);
    return u16(name);
  };
  if (s.kind == 0) {
    s.status_path = path("D:\\status_%d_%d.bin");
    s.table_path = path("D:\\table_%d_%d.bin");
    s.header_path = path("D:\\table_%d_%d.h");
  } else {
    s.status_path = path("D:\\cur_status_%d_%d.bin");
    s.header_path = path("D:\\cur_table_%d_%d.h");
  }
  std::vector<UB> status, table;
  // The table file is required for kind 0 only, as the other kinds take their rows from the
  // sensor.
  const bool files = exists(s.status_path) && (s.kind != 0 || exists(s.table_path));
  if (!files || !read_all(s.status_path, status) || status.size() < 4 ||
      (s.kind == 0 && !read_all(s.table_path, table))) {
    printk("status.bin or table.bin not exist!!!");
    printk("Usage: t img -dzscan  [vin] [lcd] \n");
    return -1;
  }
  // Both numbers come from the card and are checked below before they size or index anything. For
  // n = 3 the status file needs at least 7 bytes and a kind 0 table 78.
  s.n = get16(status.data());
  s.cur = get16(status.data() + 2);
  printk("numsteps:%d curr_test_step:%d", s.n, s.cur);
  // The steps the table and the status file hold, at most the zoom table's.
  if (s.n > IMG_ZSCAN_MAX_STEPS || status.size() < 4u + s.n ||
      (s.kind == 0 && table.size() < std::size_t{s.n} * IMG_ZSCAN_ROW) || s.cur > s.n) {
    printk("dzoom scan: %d steps do not fit the status or table file", s.n);
    return -1;
  }
  s.states.assign(status.begin() + 4, status.begin() + 4 + s.n);
  s.res16.assign(std::size_t{s.n} + 1, 0);
  s.res32.assign(std::size_t{s.n} + 1, 0);
  s.rows.assign(table.begin(), table.begin() + std::ptrdiff_t{s.n} * IMG_ZSCAN_ROW);
  if (s.kind != 0) s.rows.assign(std::size_t{s.n} * IMG_ZSCAN_ROW, 0);
  std::vector<UB> old;
  // A scan at step 0 starts with fresh results. A later boot loads the earlier ones, because save
  // rewrites the whole file and would otherwise replace them with zeros.
  if (s.cur == 0) {
    ff_remove(kResultPath);
    ops.wait_ms(1000);
    const std::vector<UB> zeros(2 * (std::size_t{s.n} + 1));
    write_all(kResultPath, zeros.data(), zeros.size());
  } else if (read_all(kResultPath, old) && old.size() >= 6 * (std::size_t{s.n} + 1)) {
    for (std::size_t i = 0; i <= s.n; ++i) {
      s.res16[i] = get16(old.data() + 2 * i);
      s.res32[i] = get32(old.data() + 2 * (s.n + 1) + 4 * i);
    }
  }
  setup_mode(s);
  if (s.cur < s.n) {
    // A test state still standing at start means the last boot never got to save an outcome. If
    // step 5 was left in ZS_RECORD, it becomes ZS_RECORD_HANG and the scan goes on with step 6.
    UB& st = s.states[s.cur];
    const UB hang = st == ZS_ZOOM ? ZS_ZOOM_HANG : st == ZS_RECORD ? ZS_RECORD_HANG
                  : st == ZS_VIDEO_CAPTURE ? ZS_VIDEO_CAPTURE_HANG : st == ZS_STILL ? ZS_STILL_HANG : 0;
    if (hang != 0) {
      st = hang;
      ++s.cur;
      save(s, ops);
    }
  }
  while (s.cur < s.n) {
    ops.watchdog(4000);
    const bool fail = run_state(s, ops);
    save(s, ops);
    // Restarts after a failure, and before an untested step so that it begins in a new boot. The
    // check of cur against n comes first because states has no entry at n. Progress is already
    // saved, so the next start resumes at cur.
    if (fail || (s.cur < s.n && s.states[s.cur] == ZS_NOT_TESTED)) {
      ops.restart();
      return 0;
    }
  }
  // Stopped here, as nothing renews it during the writing and waiting that follow.
  ops.watchdog(0);
  printk("-----------------------------------------------------");
  printk("####Dzoom scan test done");
  write_header(s);
  ops.wait_ms(500);
  // Removed once its numbers have gone into the header text.
  ff_remove(kResultPath);
  ops.wait_ms(500);
  return 0;
}
