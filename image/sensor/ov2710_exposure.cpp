// OV2710 gain and shutter programming, the read-out getters and the still and
// calibration configurations.
#include <cstring>

#include "ov2710_internal.h"
#include "sys/printk.h"

namespace {

// Turns gain and shutter requests into sensor register writes and keeps the result in sensor_drv,
// where the getters and sensor_reapply_shutter read it back. Gain requests end in
// program_gain_row, which takes a table row; shutter requests end in sensor_set_shutter, which
// converts a table time into sensor lines. The still and calibration selectors write no registers:
// they copy rows within sensor_mode_table, so working rows 13 to 15 hold the chosen configuration.
// While calib_capture is 1, the ordinary still selection leaves those rows alone.
constexpr int kShutterLast = 2047;

// Does no range check, so callers must pass a valid table row. Both gain bytes go out between the
// writes to 0x3212; keep that sequence together.
void program_gain_row(int row) {
  const sensor_agc_entry& e = sensor_agc_table[static_cast<std::size_t>(row)];
  sensor_write_reg(0x3212, 0x00);
  sensor_write_reg(0x350a, static_cast<UB>(e.reg_350a));
  sensor_write_reg(0x350b, static_cast<UB>(e.reg_350b));
  sensor_write_reg(0x3212, 0x10);
  sensor_write_reg(0x3212, 0xa0);
  sensor_drv.agc_row = static_cast<UH>(row);
  sensor_drv.agc = e.agc;
  // Whole dB are truncated while the Q10 value keeps the fraction: an agc of 1100 gives 6 dB here
  // and 6758 (about 6.6 x 1024) below.
  sensor_drv.gain_db = static_cast<H>(e.agc * 6 / 1000);
  sensor_drv.status.gain_db_q10 = e.agc * 6144u / 1000u;
}

// v/den of a time code (see the table's display rule).
void decode(UH code, UW* num, UW* den) {
  // The low 14 bits are the value; bit 15 marks a reciprocal and bit 14 tenths. With value 25,
  // tenths alone gives 25/10, reciprocal alone 1/25, and both 10/25.
  UW v = code & 0x3fffu;
  bool recip = (code & 0x8000u) != 0, tenths = (code & 0x4000u) != 0;
  UW n = v, d = 1;
  if (!recip && tenths) {
    if (v % 10 == 0) n = v / 10;
    else d = 10;
  } else if (recip && !tenths) {
    n = 1;
    d = v;
  } else if (recip && tenths) {
    if (v % 10 == 0) {
      n = 1;
      d = v / 10;
    } else {
      struct Near {
        UW lo, hi, to;
      };
      // Snaps odd reciprocal tenths to a round denominator: 67 falls in 61..99 and becomes 10/80.
      // Values outside these ranges stay, so 125 gives 10/125.
      static constexpr Near kNear[] = {{61, 99, 80}, {131, 169, 150}, {181, 219, 200}, {281, 319, 300}, {581, 619, 600}};
      UW r = v;
      for (const Near& k : kNear)
        if (v >= k.lo && v <= k.hi) r = k.to;
      n = 10;
      d = r;
    }
  }
  if (num != nullptr) *num = n;
  if (den != nullptr) *den = d;
}

}  // namespace

void sensor_fill_agc_limits(void) {
  sensor_drv.agc_limits = {0, 97, 16, 96, 96, 36, 6144, 0, 0, 0};
}

int sensor_set_agc_row(int row) {
  const sensor_agc_limits& l = sensor_drv.agc_limits;
  // Row 0 is refused here whatever the limits say.
  if (row == 0 || row < l.min_row || row > l.max_row) return -1;
  program_gain_row(row);
  return 0;
}

int sensor_set_agc(int agc) {
  const sensor_agc_limits& l = sensor_drv.agc_limits;
  if (agc < l.min_agc || agc > l.max_agc) return -1;
  // Takes the first row whose agc does not exceed the request. This relies on the table running
  // from high gain to low; otherwise a later row could be closer.
  for (int row = 0; row < 97; ++row) {
    if (sensor_agc_table[static_cast<std::size_t>(row)].agc <= agc) {
      program_gain_row(row);
      return 0;
    }
  }
  return -1;
}

int sensor_set_gain_db(int db) {
  const sensor_agc_limits& l = sensor_drv.agc_limits;
  if (db < l.min_db || db > l.max_db || db % 3 != 0) return -1;
  // Eight rows span 3 dB, counted back from row 96 at 0 dB: 6 dB gives row 80, 36 dB row 0. The
  // multiple-of-3 check above keeps the division exact.
  program_gain_row(96 - 8 * db / 3);
  // Replaces the figures program_gain_row derived from the table's agc, whose truncation could
  // lose a dB: an agc of 999 would read as 5, not 6.
  sensor_drv.gain_db = static_cast<H>(db);
  sensor_drv.status.gain_db_q10 = static_cast<UW>(db) * 1024u;
  return 0;
}

int sensor_ev_index_to_agc(int index, UH* out) {
  if (index < 0 || index > 96) {
    if (out != nullptr) *out = 0xffff;
    printk("Non-valid ev index.");
    return -1;
  }
  if (out != nullptr) *out = sensor_agc_table[static_cast<std::size_t>(index)].agc;
  return 0;
}

void sensor_get_agc_range(sensor_agc_limits* out) {
  if (out != nullptr) *out = sensor_drv.agc_limits;
}
int sensor_get_agc_row(UH* out) { return out != nullptr ? (*out = sensor_drv.agc_row, 0) : -1; }
int sensor_get_agc(UH* out) { return out != nullptr ? (*out = sensor_drv.agc, 0) : -1; }
int sensor_get_gain_db(H* out) { return out != nullptr ? (*out = sensor_drv.gain_db, 0) : -1; }
int sensor_get_shutter_index(UH* out) { return out != nullptr ? (*out = sensor_drv.shutter_index, 0) : -1; }

int sensor_get_exposure_fraction(int index, UW* num, UW* den) {
  if (index < 0 || index > kShutterLast) return -1;
  decode(sensor_shutter_table[static_cast<std::size_t>(index)].time_code, num, den);
  return 0;
}

int sensor_get_shutter_time(int index, UW* out) {
  // Bounded here: an index past the table reads nothing.
  if (index < 0 || index > kShutterLast || out == nullptr) return -1;
  *out = sensor_shutter_time[static_cast<std::size_t>(index)];
  return 0;
}

// Each unit of line length counts 12.5 ns, so a length of 2420 gives 30250 ns.
void sensor_update_line_time(void) { sensor_drv.line_time_ns = sensor_line_length() * 25u / 2u; }

int sensor_set_shutter(int extend, int index) {
  if (index <= 0 || index > kShutterLast) return -1;
  sensor_update_line_time();
  // Table times count 512 per microsecond. A 30250 ns line is 15488 units, so 1/60 s (about
  // 8533333 units) makes 550 whole lines.
  UW per_line = sensor_drv.line_time_ns * 512u / 1000u;
  if (per_line == 0) return -1;
  UW lines = sensor_shutter_time[static_cast<std::size_t>(index)] / per_line;
  UW frame = sensor_frame_length();
  UW exposure;
  // When the two frame rates differ, the exposure is capped at vts_extended and extend has no
  // effect.
  if (sensor_drv.status.base_fps != sensor_drv.status.cur_fps) {
    exposure = std::min<UW>(lines, sensor_drv.vts_extended);
  } else {
    if (extend == 1 && lines > frame) {
      // The extra-lines registers hold 16 bits.
      UW extra = std::min<UW>(lines - frame, 0xffffu);
      sensor_write_reg(0x350c, static_cast<UB>(extra >> 8));
      sensor_write_reg(0x350d, static_cast<UB>(extra & 0xffu));
    }
    exposure = lines;
  }
  // At least one line; the exposure registers hold 20 bits of 1/16 lines.
  exposure = exposure > 3 ? exposure - 3 : 1;
  exposure = std::min<UW>(exposure, 0xfffffu / 16u);
  // Whole lines leave the low four bits zero: 550 lines less 3 is 547, or 0x2230 in sixteenths,
  // sent as 0x00, 0x22, 0x30.
  UW x16 = exposure * 16u;
  sensor_write_reg(0x3500, static_cast<UB>((x16 >> 16) & 0x0fu));
  sensor_write_reg(0x3501, static_cast<UB>((x16 >> 8) & 0xffu));
  sensor_write_reg(0x3502, static_cast<UB>(x16 & 0xffu));
  const sensor_shutter_entry& e = sensor_shutter_table[static_cast<std::size_t>(index)];
  decode(e.time_code, &sensor_drv.status.exp_num, &sensor_drv.status.exp_den);
  sensor_drv.status.shutter_index = static_cast<UH>(index);
  // Negated so that shorter times give larger values, in thousandths as tv_den says.
  sensor_drv.status.tv_x1000 = -e.log2t_x1000;
  sensor_drv.status.tv_den = 1000;
  sensor_drv.shutter_index = static_cast<UH>(index);
  return 0;
}

// Binary search over times that fall as the index rises, hence a table value below t moves hi
// down. The loop ends with lo and hi adjacent around the answer.
int sensor_nearest_shutter_index(UW t) {
  int lo = 0, hi = kShutterLast, mid = 1024;
  const auto& v = sensor_shutter_time;
  while (hi - lo > 1) {
    UW at = v[static_cast<std::size_t>(mid)];
    if (at == t) return mid;
    if (at < t) {
      hi = mid;
      mid = (lo + mid) / 2;
    } else {
      lo = mid;
      mid = (hi + mid) / 2;
    }
  }
  UW vh = v[static_cast<std::size_t>(hi)], vl = v[static_cast<std::size_t>(lo)];
  // Distances on either side (t may lie outside the table's range).
  UW dh = t > vh ? t - vh : vh - t;
  UW dl = vl > t ? vl - t : t - vl;
  // A tie goes to lo, the longer time: for t = 950 between 1000 and 900, the entry of 1000 wins.
  return dh < dl ? hi : lo;
}

int sensor_set_shutter_time(int extend, UW t) {
  sensor_set_shutter(extend, sensor_nearest_shutter_index(t));
  return 0;
}

// Recomputes the registers from the current line length and frame rates, without extra lines. A
// stored index of 0 is refused.
int sensor_reapply_shutter(void) { return sensor_set_shutter(0, sensor_drv.status.shutter_index); }

int sensor_get_shutter_info(sensor_shutter_info* rec) {
  if (rec == nullptr) return -1;
  // The assignment below replaces the whole record, so the caller's value of this field is read
  // first and put back.
  UH keep = rec->unwritten;
  *rec = {2048, 128, 0x4050, 0x9fd3, 8, 1268, 1234, 1140, 1106, 1012, 978, 884, keep, 512};
  return 0;
}

int sensor_get_status(sensor_status_t* out) {
  if (out == nullptr) return -1;
  *out = sensor_drv.status;
  return 0;
}

UW sensor_interface_kind(int binning) {
  if (binning == 2 || binning == 3) return 4;
  return binning == 1 ? 1u : 0u;
}

int sensor_get_mode_config(sensor_mode_cfg* out) {
  if (sensor_drv.mode_cfg_got == 0) {
    sensor_mode_cfg_defaults();
    sensor_drv.mode_cfg_got = 1;
  }
  // Refreshed on each call, before the null check, so a stored interface_kind never outlives a
  // change of binning.
  sensor_drv.mode_cfg.interface_kind = sensor_interface_kind(sensor_drv.status.binning);
  if (out == nullptr) return -1;
  *out = sensor_drv.mode_cfg;
  return 0;
}

// Leaves mode_cfg_got alone: call sensor_get_mode_config once beforehand, or its first call will
// still run the defaults over the record.
int sensor_set_mode_config(const sensor_mode_cfg* in) {
  if (in == nullptr) return -1;
  sensor_drv.mode_cfg = *in;
  return 0;
}

int sensor_get_mode_info(int k, sensor_mode_info* out) {
  // Three calibration rows (34..36).
  if (k < 0 || k > 2 || out == nullptr) return -1;
  // The signed info_c and info_d are sign-extended on the way to unsigned: -1 becomes 0xffffffff.
  const sensor_mode_row& r = sensor_mode_table[static_cast<std::size_t>(34 + k)];
  *out = {r.info_a, r.info_b, static_cast<UW>(static_cast<W>(r.info_c)), static_cast<UW>(static_cast<W>(r.info_d)),
          r.slot.capture_width, r.slot.capture_height, r.slot.window_width, r.slot.window_height, r.kind, r.valid,
          r.info_e};
  return 0;
}

int sensor_select_still_config(int k) {
  // Comes before the range check, so during a calibration capture any k answers 0 and changes
  // nothing.
  if (sensor_drv.calib_capture == 1) return 0;
  if (k < 0 || k > 3) return -1;
  const sensor_mode_row& still = sensor_mode_table[static_cast<std::size_t>(22 + k)];
  if (still.valid == 0) return -1;
  // For k = 1, row 23 goes to rows 13 to 15, row 27 to row 8 and row 31 to row 9.
  for (int r : {13, 14, 15}) sensor_mode_table[static_cast<std::size_t>(r)] = still;
  sensor_mode_table[8] = sensor_mode_table[static_cast<std::size_t>(26 + k)];
  sensor_mode_table[9] = sensor_mode_table[static_cast<std::size_t>(30 + k)];
  sensor_drv.mode_cfg.still_cfg = static_cast<UB>(k);
  return 0;
}

int sensor_select_still_config_by_shape(const UB* rec) {
  if (rec == nullptr) return -1;
  // There is no break, so if both windows have the shape in rec[4], configuration 1 wins. No match
  // still answers 0.
  for (int k = 0; k <= 1; ++k) {
    if (sensor_drv.mode_cfg.still_windows[k].shape_code != rec[4]) continue;
    sensor_drv.mode_cfg.still_cfg = static_cast<UB>(k);
    sensor_select_still_config(k);
  }
  return 0;
}

int sensor_get_calib_window(UB* flag, UH* x, UH* y, UH* width, UH* height) {
  if (flag == nullptr || x == nullptr || y == nullptr || width == nullptr || height == nullptr) return -1;
  sensor_mode_info info{};
  sensor_get_mode_info(0, &info);
  // Row 23 is still configuration 1; the calibration origin is reported relative to its window,
  // whichever configuration is selected.
  const sensor_window_slot& still = sensor_mode_table[23].slot;
  *flag = 0;
  *x = static_cast<UH>(info.info_a - still.window_x);
  *y = static_cast<UH>(info.info_b - still.window_y);
  *width = static_cast<UH>(info.capture_width);
  *height = static_cast<UH>(info.capture_height);
  return 0;
}

int sensor_use_calib_config(int n) {
  printk("Using calibration configuration #%d to capture raw", n);
  if (n == -1) {
    // Nothing to leave: the kept still configuration would be a stale one.
    if (sensor_drv.calib_capture == 0) return 0;
    sensor_drv.calib_capture = 0;
    sensor_drv.mode_cfg.still_cfg = sensor_drv.saved_still_cfg;
    // The mask keeps the source within rows 22 to 25. Rows 8 and 9 need no restoring, as entering
    // calibration does not touch them.
    const sensor_mode_row& still = sensor_mode_table[static_cast<std::size_t>(22 + (sensor_drv.saved_still_cfg & 3))];
    for (int r : {13, 14, 15}) sensor_mode_table[static_cast<std::size_t>(r)] = still;
    return 0;
  }
  // Calibration rows 34..36; an empty one would leave the still modes
  // without a sensor mode.
  if (n < 0 || n > 2 || sensor_mode_table[static_cast<std::size_t>(34 + n)].valid == 0) return -1;
  sensor_drv.calib_capture = 1;
  // Must precede the clearing of still_cfg, since leaving with -1 restores from this copy.
  sensor_drv.saved_still_cfg = sensor_drv.mode_cfg.still_cfg;
  sensor_drv.mode_cfg.still_cfg = 0;
  for (int r : {13, 14, 15}) sensor_mode_table[static_cast<std::size_t>(r)] = sensor_mode_table[static_cast<std::size_t>(34 + n)];
  return 0;
}
