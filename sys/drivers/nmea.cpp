// NMEA 0183 parser: RMC, GGA, GSA, GSV and ZDA into a parse state.
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sys/gps.h"

namespace {

// Parses one NMEA sentence per call into the caller's nmea_state_t and returns a mask of NMEA_
// bits describing the outcome. nmea_parse_sentence verifies the checksum, splits a copy of the
// text into fields, finds the type in kTable and runs its handler. Handlers update the fix in
// place, so values carry over from one sentence to the next. For sentences that gave a time it
// then works out where a reporting cycle starts and ends. The state must go through
// nmea_state_reset before first use.
constexpr double kKnotKmh = 1.852;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

typedef UW (*handler_t)(nmea_state_t*);
UW nmea_rmc(nmea_state_t* st);
UW nmea_gga(nmea_state_t* st);
UW nmea_gsa(nmea_state_t* st);
UW nmea_gsv(nmea_state_t* st);
UW nmea_zda(nmea_state_t* st);

struct Row {
  const char* name;
  // Compared with nfields, which counts commas. A sentence with too few, or with no handler,
  // yields NMEA_ONLINE and leaves the fix alone.
  int min_fields;
  handler_t handler;
};
// A three-letter name matches after any two-letter talker prefix, a longer one only as a whole.
// The row's position also serves as its bit in cycle_enders, so reordering changes what those bits
// mean.
constexpr std::array<Row, 10> kTable = {{
    {"PGRMC", 0, nullptr},
    {"PGRMI", 0, nullptr},
    {"PGRMO", 0, nullptr},
    {"RMC", 8, nmea_rmc},
    {"GGA", 13, nmea_gga},
    {"GLL", 0, nullptr},
    {"GSA", 17, nmea_gsa},
    {"GSV", 0, nmea_gsv},
    {"VTG", 0, nullptr},
    {"ZDA", 7, nmea_zda},
}};

// Rows run from latitude -90 to 90 and columns from longitude -180 to 180 in steps of 10 degrees.
// Both ends are present, so interpolation can read one row and column further.
constexpr short kGeoid[19][37] = {
#include "geoid_table.inc"
};

// Diagnostics are formatted and dropped: nothing is printed.
void nmea_report(const char* fmt, ...) {
  char scratch[128];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
}

const char* f(const nmea_state_t* st, int i) { return st->field[i]; }
bool empty(const char* s) { return s == nullptr || *s == '\0'; }
// Gives 0 for an empty field and ignores text after the number; number() is the strict form for
// fields where absence matters.
double num(const char* s) { return empty(s) ? 0.0 : std::strtod(s, nullptr); }
int inum(const char* s) { return empty(s) ? 0 : std::atoi(s); }

bool digits(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
int two(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// hhmmss[.sss]; false (nothing set) for a field of another form.
bool merge_time(nmea_state_t* st, const char* t) {
  if (std::strlen(t) < 6 || !digits(t, 6)) return false;
  st->fix.hour = two(t);
  st->fix.minute = two(t + 2);
  st->fix.second = two(t + 4);
  st->frac = t[6] == '.' ? std::strtod(t + 6, nullptr) : 0.0;
  // Seconds since midnight: 123519.50 gives 12, 35, 19 and 0.5, so 45319.5.
  st->fix.time = st->fix.hour * 3600.0 + st->fix.minute * 60.0 + st->fix.second + st->frac;
  return true;
}

// ddmmyy.
bool merge_date(nmea_state_t* st, const char* d) {
  if (std::strlen(d) < 6 || !digits(d, 6)) return false;
  st->fix.day = two(d);
  st->fix.month = two(d + 2);
  st->fix.year = 2000 + two(d + 4);
  return true;
}

// A number that fills its whole field.
bool number(const char* s, double* v) {
  if (empty(s)) return false;
  char* end = nullptr;
  *v = std::strtod(s, &end);
  // Refuses trailing text as well as the inf and nan spellings that strtod accepts.
  return end != s && *end == '\0' && std::isfinite(*v);
}

// ddmm.mmmm / dddmm.mmmm and the hemisphere; an empty field leaves the value
// as it was. True when both were given and well formed.
bool lat_lon(nmea_state_t* st, int first) {
  const char* lat = f(st, first);
  const char* ns = f(st, first + 1);
  const char* lon = f(st, first + 2);
  const char* ew = f(st, first + 3);
  auto degrees = [](double v) {
    // Splits the degrees from the minutes: 4807.038 is 48 degrees and 7.038 minutes, or 48.1173.
    double d = std::floor(v / 100.0);
    return d + (v - d * 100.0) / 60.0;
  };
  double a = 0, b = 0;
  bool lat_ok = number(lat, &a) && a >= 0 && a <= 9000 && (*ns == 'N' || *ns == 'S');
  bool lon_ok = number(lon, &b) && b >= 0 && b <= 18000 && (*ew == 'E' || *ew == 'W');
  // Neither coordinate is stored unless both are good, so the fix never mixes an old latitude with
  // a new longitude. Two empty fields are not reported as malformed.
  if (!lat_ok || !lon_ok) {
    if (!empty(lat) || !empty(lon)) nmea_report("malformed position %s %s", lat, lon);
    return false;
  }
  st->fix.latitude = *ns == 'S' ? -degrees(a) : degrees(a);
  st->fix.longitude = *ew == 'W' ? -degrees(b) : degrees(b);
  return true;
}

UW set_status(nmea_state_t* st, int status) {
  // Compared before the assignment, so the bit is set only when the status changes.
  UW m = st->fix.status != status ? NMEA_STATUS : 0u;
  st->fix.status = status;
  return m;
}

UW nmea_rmc(nmea_state_t* st) {
  const char* status = f(st, 2);
  UW mask = 0;
  // V means no valid fix: the last position stays, but a mode of 2 or 3 drops to 1.
  if (std::strcmp(status, "V") == 0) {
    mask |= set_status(st, 0);
    if (st->fix.mode >= 2) {
      st->fix.mode = 1;
      mask |= NMEA_MODE;
    }
    return mask | NMEA_ONLINE;
  }
  if (std::strcmp(status, "A") != 0) return 0;
  // The date is field 9, beyond the table's minimum of 8, so a shorter sentence is still used for
  // its position and speed.
  if (st->nfields > 9 && !empty(f(st, 1)) && !empty(f(st, 9))) {
    // Every RMC sets the whole date, the year included.
    if (merge_time(st, f(st, 1)) && merge_date(st, f(st, 9))) mask |= NMEA_TIME;
  }
  if (lat_lon(st, 3)) mask |= NMEA_LATLON;
  double v = 0;
  if (number(f(st, 7), &v)) {
    // The field is in knots: 10 becomes 18.52 km/h.
    st->fix.speed = v * kKnotKmh;
    mask |= NMEA_SPEED;
  }
  if (number(f(st, 8), &v)) {
    st->fix.track = v;
    mask |= NMEA_TRACK;
  }
  mask |= set_status(st, 1);
  // RMC does not tell a 2D fix from a 3D one, so the mode is raised to 2 but an existing 3 is
  // kept.
  if (!(st->fix.mode >= 2)) {
    st->fix.mode = 2;
    mask |= NMEA_MODE;
  }
  return mask;
}

UW nmea_gga(nmea_state_t* st) {
  UW mask = NMEA_STATUS;
  st->fix.status = inum(f(st, 6));
  if (st->fix.status <= 0) return mask;
  int old_hour = st->fix.hour;
  nmea_state_t before = *st;
  if (!empty(f(st, 1)) && merge_time(st, f(st, 1))) {
    // Year 0 is the value left by nmea_state_reset, meaning no date has arrived yet.
    if (st->fix.year == 0) {
      nmea_report("can't use GGA time until after ZDA or RMC has supplied a year.");
      st->fix = before.fix;  // the time fields stay as they were
      st->fix.status = inum(f(st, 6));
    } else {
      // GGA has no date, so an hour lower than the last one, such as 0 after 23, is taken as
      // midnight having passed.
      if (st->fix.hour < old_hour) ++st->fix.day;
      mask |= NMEA_TIME;
    }
  }
  if (lat_lon(st, 2)) mask |= NMEA_LATLON;
  st->used_count = inum(f(st, 7));
  // The altitude decides the mode: without one a 3D fix falls back to 2, with one the mode becomes
  // 3.
  if (empty(f(st, 9))) {
    if (st->fix.mode == 3) {
      st->fix.mode = st->fix.status == 0 ? 1 : 2;
      mask |= NMEA_MODE;
    }
  } else {
    st->fix.altitude = num(f(st, 9));
    mask |= NMEA_ALTITUDE;
    if (!(st->fix.mode >= 3)) {
      st->fix.mode = 3;
      mask |= NMEA_MODE;
    }
  }
  // The receiver's own separation is preferred; otherwise the table gives one for the current
  // position, or 0 while that is still NaN.
  st->fix.separation = !empty(f(st, 11)) ? num(f(st, 11))
                                          : wgs84_geoid_separation(st->fix.latitude, st->fix.longitude);
  return mask;
}

UW nmea_gsa(nmea_state_t* st) {
  if (st->nfields < 17) {
    nmea_report("GPGSA: malformed, setting ONLINE_SET only.");
    return NMEA_ONLINE;
  }
  UW mask = 0;
  int mode = inum(f(st, 2));
  st->fix.mode = mode;
  if (!(mode == 0 && f(st, 2)[0] == 'E')) mask |= NMEA_MODE;
  st->pdop = num(f(st, 15));
  st->hdop = num(f(st, 16));
  st->vdop = num(f(st, 17));
  st->used_count = 0;
  // Satellite numbers start at field 3. A full sentence with a checksum has 18 fields, so the loop
  // covers 3 to 14, twelve slots.
  for (int i = 3; i < 3 + st->nfields - 6 && i < NMEA_MAX_FIELDS; ++i) {
    int prn = inum(f(st, i));
    // Empty slots read as 0 and are skipped, which keeps the used list packed.
    if (prn > 0 && st->used_count < NMEA_MAX_SATS) st->used[st->used_count++] = prn;
  }
  return mask | NMEA_USED | NMEA_DOP;
}

void clear_sats(nmea_state_t* st) {
  std::memset(st->sat, 0, sizeof st->sat);
  st->in_view = 0;
}

UW nmea_gsv(nmea_state_t* st) {
  // Four leading fields and four per satellite, with the checksum's star counted as a comma: four
  // satellites make 20.
  if (st->nfields < 4 || st->nfields % 4 != 0) {
    nmea_report("malformed GPGSV - fieldcount %d", st->nfields);
    clear_sats(st);
    return NMEA_ERROR;
  }
  st->gsv_count = inum(f(st, 1));
  st->gsv_index = inum(f(st, 2));
  // The first part starts a new list and later parts append to it, so they must arrive in order.
  if (st->gsv_index == 1) clear_sats(st);
  for (int i = 4; i + 3 < st->nfields; i += 4) {
    if (st->in_view >= NMEA_MAX_SATS) {
      nmea_report("internal error - too many satellites!");
      clear_sats(st);
      break;
    }
    nmea_sat_t s{inum(f(st, i)), inum(f(st, i + 1)), inum(f(st, i + 2)), inum(f(st, i + 3))};
    if (s.prn == 0) continue;
    st->sat[st->in_view++] = s;
  }
  // Every part but the last returns NMEA_ERROR too, because the list is not complete yet; the bit
  // does not always mean a malformed sentence.
  if (st->gsv_index != st->gsv_count) return NMEA_ERROR;
  if (inum(f(st, 3)) != st->in_view) nmea_report("GSV count %d, satellites %d", inum(f(st, 3)), st->in_view);
  // At least one satellite needs a non-zero azimuth, or the whole list is discarded.
  for (int i = 0; i < st->in_view; ++i)
    if (st->sat[i].azimuth != 0) return NMEA_SATELLITE;
  clear_sats(st);
  return NMEA_ERROR;
}

UW nmea_zda(nmea_state_t* st) {
  // All four fields are checked first, so a partial sentence changes nothing.
  for (int i = 1; i <= 4; ++i)
    if (empty(f(st, i))) {
      nmea_report("malformed ZDA");
      return NMEA_ERROR;
    }
  if (!merge_time(st, f(st, 1))) return NMEA_ERROR;
  // The date as the C library's time record counts it: month 0..11,
  // years since 1900.
  st->fix.day = inum(f(st, 2));
  st->fix.month = inum(f(st, 3)) - 1;
  st->fix.year = inum(f(st, 4)) - 1900;
  return NMEA_TIME;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool nmea_checksum_ok(const char* s, int length) {
  if (s == nullptr) return false;
  int start = s[0] == '$' || s[0] == '!' ? 1 : 0;
  UB sum = 0;
  // XOR of the characters between the leading mark and the star. For $AB*03 that is 0x41 ^ 0x42 =
  // 0x03, a match.
  for (int i = start; i < length && s[i] != '\0'; ++i) {
    if (s[i] == '*') {
      if (i + 2 >= length) return false;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      return hi >= 0 && lo >= 0 && (hi << 4 | lo) == sum;
    }
    sum = static_cast<UB>(sum ^ static_cast<UB>(s[i]));
  }
  return true;  // no checksum: nothing to check
}

void nmea_state_reset(nmea_state_t* st) {
  if (st == nullptr) return;
  std::memset(st, 0, sizeof *st);
  nmea_fix_t& x = st->fix;
  // NaN marks a value never received, which zero could not do since it is a valid coordinate or
  // speed.
  x.time = x.latitude = x.longitude = x.altitude = x.track = x.speed = x.separation = kNan;
  st->pdop = st->hdop = st->vdop = kNan;
  st->last_frac_time = st->this_frac_time = kNan;
  // Row 0 is a real type, so none is -1.
  st->prev_type = -1;
}

UW nmea_parse_sentence(const char* sentence, nmea_state_t* st) {
  if (sentence == nullptr || st == nullptr) return 0;
  std::size_t len = std::strlen(sentence);
  if (len > NMEA_MAX_LEN) {
    nmea_report("Overlong packet rejected.");
    return NMEA_ONLINE;
  }
  if (!nmea_checksum_ok(sentence, static_cast<int>(len))) {
    nmea_report("Bad checksum in NMEA packet: %s", sentence);
    return NMEA_ERROR;
  }
  // Splitting writes terminators into the text, so it works on this copy. The field pointers lead
  // into st->buf: the next call overwrites them, and a copied state still points into the
  // original.
  std::memcpy(st->buf, sentence, len);
  st->buf[len] = '\0';
  // Turning the star into a comma ends the last data field and makes the checksum digits a field
  // of their own.
  if (char* star = std::strchr(st->buf, '*')) *star = ',';
  for (char* p = st->buf; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20) {
      *p = '\0';
      break;
    }
  // Fields: the remaining pointers point at the empty end of the text.
  char* end = st->buf + std::strlen(st->buf);
  int n = 0;
  st->field[n++] = st->buf;
  st->nfields = 0;
  for (char* p = st->buf; *p != '\0'; ++p) {
    if (*p != ',') continue;
    *p = '\0';
    ++st->nfields;
    // nfields keeps counting after the pointer array is full, so handlers that loop up to it need
    // their own bound.
    if (n < NMEA_MAX_FIELDS) st->field[n++] = p + 1;
  }
  // Unused entries point at an empty string, so a handler may read a field the sentence lacks
  // without a null check or leftovers from the last one.
  for (int i = n; i < NMEA_MAX_FIELDS; ++i) st->field[i] = end;

  const char* type = st->field[0];
  if (*type == '$') ++type;
  UW mask = 0;
  int row = -1;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const Row& r = kTable[i];
    std::size_t nl = std::strlen(r.name);
    bool hit = nl == 3 ? std::strlen(type) == 5 && std::strcmp(type + 2, r.name) == 0 : std::strcmp(type, r.name) == 0;
    if (!hit) continue;
    row = static_cast<int>(i);
    if (r.handler == nullptr || st->nfields < r.min_fields) {
      mask = NMEA_ONLINE;
    } else {
      mask = r.handler(st);
      std::snprintf(st->type, sizeof st->type, "%s", type);
    }
    break;
  }
  if (mask & NMEA_TIME) {
    st->utc_seconds = st->fix.hour * 3600.0 + st->fix.minute * 60.0 + st->fix.second + st->frac;
    nmea_report("%s time is %.3f", st->type, st->utc_seconds);
    st->this_frac_time = st->fix.time;
    if (row >= 0) {
      // Times within 0.01 s belong to one cycle. When the time moves on, the type seen just before
      // is remembered as a cycle ender. If RMC then GGA arrive each second, the second RMC sets
      // GGA's bit, 1 << 4, and later GGAs return NMEA_CYCLE_END.
      if (std::isnan(st->last_frac_time) || std::fabs(st->this_frac_time - st->last_frac_time) > 0.01) {
        mask |= NMEA_CYCLE_START;
        if (st->prev_type >= 0) st->cycle_enders |= 1u << st->prev_type;
      }
      if (st->cycle_enders & (1u << row)) mask |= NMEA_CYCLE_END;
      st->prev_type = row;
      st->last_frac_time = st->this_frac_time;
    }
  }
  return mask;
}

double wgs84_geoid_separation(double lat, double lon) {
  if (std::isnan(lat) || std::isnan(lon)) return 0.0;
  lat = std::fmin(std::fmax(lat, -90.0), 90.0);
  // Shifts the range to start at 0 and wraps it: 190 becomes 10, the same as -170, while -190
  // gives -10 and then 350.
  lon = std::fmod(lon + 180.0, 360.0);
  if (lon < 0) lon += 360.0;
  double fy = (lat + 90.0) / 10.0, fx = lon / 10.0;
  int i = static_cast<int>(std::floor(fy)), j = static_cast<int>(std::floor(fx));
  // Latitude 90 gives row 18, which has no row after it. Using row 17 with dy = 1 puts all the
  // weight on row 18 and stays inside the table.
  if (i > 17) i = 17;
  if (j > 35) j = 35;
  double dy = fy - i, dx = fx - j;
  double a = kGeoid[i][j], b = kGeoid[i][j + 1], c = kGeoid[i + 1][j], d = kGeoid[i + 1][j + 1];
  // Bilinear interpolation: the four weights add up to 1. Latitude 45 and longitude 5 fall midway,
  // at 13.5 and 18.5, so each corner counts a quarter.
  return a * (1 - dx) * (1 - dy) + b * dx * (1 - dy) + c * (1 - dx) * dy + d * dx * dy;
}
