// GPS input: driver framework, the DX591 receiver on UART 0 and the latest
// fix.
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sys/extdev.h"
#include "sys/gps.h"
#include "sys/memmap.h"
#include "sys/task_name.h"
#include "sys/uart.h"
#include "../src/hw_internal.h"

// The record the applications read: no fix, and the sentence stored for
// the movie's GPS track when no fresh one is there (its true checksum).
const char gps_default_sentence[GPS_SENTENCE_BYTES] =
    "$GPRMC,115949.000,V,2400.0000,N,12100.0000,E,000.0,000.0,280606,,,N*79";

namespace {

constexpr int kUart = 0;
constexpr UW kGpsBaud = 9600;
constexpr UW kProbeBaud = 115200;
// Includes the terminating zero, so the longest line passed on has 79 characters.
constexpr int kLineBytes = 80;
constexpr int kMinLine = 10;
constexpr UW kTaskStack = 0x1000;
constexpr PRI kTaskPri = 120;
constexpr UW kNodeBytes = sizeof(gps_node_t);  // 52 bytes on the target
// Receivers send the altitude sentence and the position sentence once a
// second each: an altitude older than two of those cycles is not the fix's.
constexpr UW kAltitudeFreshMs = 2000;

typedef int (*gps_register_fn)(void);
// The null entry ends the table; the loops in probe_all and gps_open stop at it, so new drivers go
// before it.
constexpr std::array<gps_register_fn, 2> kRegistrations = {dx591_register, nullptr};

// State of the one receiver task. The two line buffers are filled in turn, so a finished sentence
// stays intact while the next one is received.
struct Dx591 {
  ID task = -1;
  VP stack = nullptr;
  int slot = -1;
  std::array<std::array<char, kLineBytes>, 2> line{};
};

// live is the parser's running state, info the record published from it, and sentence the text of
// the last $GPRMC. A slot counts as free while its read operation is null.
struct GpsState {
  std::array<gps_driver_t, GPS_SLOTS> slot{};
  std::array<gps_sentence_cb_t, GPS_SLOTS> cb{};
  gps_node_t* nodes = nullptr;
  gps_info_t info{};
  UB speed_limit = 0;
  UW last_ms = 0;
  bool any_sentence = false;
  std::array<char, GPS_SENTENCE_BYTES> sentence{};
  UW sentence_len = 1;
  std::array<char, GPS_SENTENCE_BYTES> track_copy{};  // what gps_get_ext_track_data hands out
  nmea_state_t live{};
  bool altitude_valid = false;
  UW altitude_ms = 0;
  Dx591 dx{};
};
GpsState g;

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

bool valid(int index) { return index >= 0 && index < GPS_SLOTS; }

// The unsigned difference stays right when the clock wraps: last 0xfffffff0 and now 0x10 give
// 0x20. any_sentence keeps the initial last_ms of 0 from passing as a real time.
bool fresh() { return g.any_sentence && now_ms() - g.last_ms < GPS_STALE_MS; }

// Splits decimal degrees into hemisphere, degrees, minutes and seconds: 25.5125 gives 25, 30 and
// 45.0. The hemisphere is 1 for negative values and, with the last argument true, for exactly 0 as
// well; the parts come from the absolute value.
void split(double value, UB* hemi, W* deg, W* min, double* sec, double* abs_out, bool negative_hemi_at_zero) {
  *hemi = (value <= 0.0 && negative_hemi_at_zero) ? 1 : 0;
  double a = std::fabs(value);
  *abs_out = a;
  *deg = static_cast<W>(a);
  double m = (a - *deg) * 60.0;
  *min = static_cast<W>(m);
  *sec = (m - *min) * 60.0;
}

// Registers every driver of the table; with probe, lists those that answer.
void probe_all() {
  // A driver holds a slot only while it is probed. Those that answer leave a node with their name,
  // and gps_open registers them again.
  for (gps_register_fn reg : kRegistrations) {
    if (reg == nullptr) break;
    int idx = reg();
    if (!valid(idx)) continue;
    gps_driver_t& d = g.slot[static_cast<std::size_t>(idx)];
    if (d.probe != nullptr && d.probe(&d) != 0) {
      VP blk = nullptr;
      // Does not wait for memory; when the pool is empty, the rest of the table goes unprobed.
      if (pget_mpl(HEAP_MPLID, kNodeBytes, &blk) != E_OK || blk == nullptr) {
        gps_driver_clear(idx);  // the registration is redone on open
        return;
      }
      auto* n = static_cast<gps_node_t*>(blk);
      // Zeroing also sets the next link to null, which ends the list once the node is hung in.
      std::memset(n, 0, sizeof *n);
      std::memcpy(n->name, d.name, sizeof n->name);
      n->kind = d.kind;
      n->param = d.param;
      // Walks the links rather than the nodes, so an empty list needs no case of its own and the
      // nodes keep the order of the table.
      gps_node_t** tail = &g.nodes;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = n;
    }
    gps_driver_clear(idx);
  }
}

// "$ttGGA," with any two-letter talker.
bool is_gga(const char* s, int n) {
  // The length test comes first because seven characters are read after it. $GPGGA, and $GNGGA,
  // both match.
  return n >= 7 && s[0] == '$' && std::isupper(static_cast<unsigned char>(s[1])) &&
         std::isupper(static_cast<unsigned char>(s[2])) && std::strncmp(s + 3, "GGA,", 4) == 0;
}

// An empty range is not a number.
bool all_digits(const char* b, const char* e) {
  if (b == e) return false;
  for (; b != e; ++b)
    if (*b < '0' || *b > '9') return false;
  return true;
}

// A decimal number filling the field: digits, at most one point, an
// optional leading minus when allowed.
bool decimal(const char* s, bool sign) {
  if (sign && *s == '-') ++s;
  const char* dot = std::strchr(s, '.');
  if (dot == nullptr) return all_digits(s, s + std::strlen(s));
  // Accepts "12." but neither ".5" nor "1.2.3", whose second point is not a digit.
  return all_digits(s, dot) && (dot[1] == '\0' || all_digits(dot + 1, dot + std::strlen(dot)));
}

// ddmm.mmmm (deg_digits 2) or dddmm.mmmm (3) with minutes below 60.
bool coordinate(const char* s, int deg_digits, int max_deg) {
  if (!decimal(s, false)) return false;
  const char* dot = std::strchr(s, '.');
  // Counts the digits before the point: "2503.7100" has four, two for degrees and two for minutes.
  std::size_t whole = dot != nullptr ? static_cast<std::size_t>(dot - s) : std::strlen(s);
  if (whole != static_cast<std::size_t>(deg_digits + 2)) return false;
  double v = std::strtod(s, nullptr);
  // 2503.71 splits into 25 degrees and 3.71 minutes. The sum is limited too, so 9000.00 passes as
  // a latitude and 9000.01 does not.
  double deg = std::floor(v / 100.0);
  return v - deg * 100.0 < 60.0 && deg + (v - deg * 100.0) / 60.0 <= max_deg;
}

// The fix sentence is taken only whole: a receiver's garbled line (a bad
// character in a field, a truncated field list) must not replace a good fix
// with part of a bad one. Fields: time, lat, N/S, lon, E/W, quality, used,
// HDOP, altitude, "M", separation, "M", age, station.
bool gga_well_formed(const char* sentence, int n) {
  // One byte longer than the longest sentence and zeroed, so the copy stays terminated at full
  // length.
  std::array<char, NMEA_MAX_LEN + 1> buf{};
  if (n > NMEA_MAX_LEN) return false;
  std::memcpy(buf.data(), sentence, static_cast<std::size_t>(n));
  // Cuts off the checksum and the line end, so the last field holds its own text only.
  for (char& c : buf)
    if (c == '*' || static_cast<unsigned char>(c) < 0x20) {
      c = '\0';
      break;
    }
  // Entry 0 is the sentence tag and entries 1 to 14 are the fields listed above. Commas become
  // terminators in the copy, so each entry is a string of its own.
  std::array<const char*, 15> f{};
  std::size_t count = 0;
  char* p = buf.data();
  f[count++] = p;
  for (; *p != '\0'; ++p) {
    if (*p != ',') continue;
    *p = '\0';
    if (count == f.size()) return false;
    f[count++] = p + 1;
  }
  // The last field may be missing; a sixteenth entry was already refused above.
  if (count < 14) return false;
  auto empty = [](const char* x) { return *x == '\0'; };
  if (std::strlen(f[6]) != 1 || !all_digits(f[6], f[6] + 1)) return false;
  if (f[6][0] == '0') return true;  // no fix: nothing else is taken from it
  if (!empty(f[1])) {
    const char* frac = f[1] + 6;
    // The length is tested first, so all_digits stays within the field. Six digits of time may be
    // followed by a point and a fraction: "115949" and "115949.000" both pass.
    if (std::strlen(f[1]) < 6 || !all_digits(f[1], frac)) return false;
    if (*frac != '\0' && (*frac != '.' || (frac[1] != '\0' && !all_digits(frac + 1, frac + std::strlen(frac)))))
      return false;
  }
  if (!coordinate(f[2], 2, 90) || std::strlen(f[3]) != 1 || (f[3][0] != 'N' && f[3][0] != 'S')) return false;
  if (!coordinate(f[4], 3, 180) || std::strlen(f[5]) != 1 || (f[5][0] != 'E' && f[5][0] != 'W')) return false;
  // From here on an empty field is allowed, since receivers may leave these out, but a filled one
  // must be a number. An altitude must also carry the unit M.
  if (!empty(f[7]) && !decimal(f[7], false)) return false;
  if (!empty(f[9]) && (!decimal(f[9], true) || std::strcmp(f[10], "M") != 0)) return false;
  if (!empty(f[11]) && !decimal(f[11], true)) return false;
  return true;
}

// Gathers bytes from the UART into one line and passes each complete sentence to gps_notify. It
// does not return; dx591_stop ends it from outside.
void dx591_task(VP_INT) {
  std::array<char, kLineBytes> line{};
  int len = 0;
  int out = 0;
  for (;;) {
    int c = uart_getc(kUart);
    if (c < 0) continue;
    // A '$' starts a new line wherever it appears, so a sentence that was cut short is dropped and
    // the next one is still read whole.
    if (c == '$') {
      line.fill(0);
      len = 0;
    }
    // An overlong line is thrown away. What follows is still gathered, but does not begin with '$'
    // and so is not passed on before the next sentence start.
    if (len >= kLineBytes) {
      line.fill(0);
      len = 0;
      continue;
    }
    line[static_cast<std::size_t>(len++)] = static_cast<char>(c);
    // The line and its terminator must fit the output buffer.
    if (c == '\n' && line[0] == '$' && len >= kMinLine && len + 1 <= kLineBytes) {
      auto& buf = g.dx.line[static_cast<std::size_t>(out)];
      std::memcpy(buf.data(), line.data(), static_cast<std::size_t>(len));
      buf[static_cast<std::size_t>(len)] = '\0';
      // The length includes the terminating zero, which is how the stored sentence gets its
      // terminator. The callback runs in this task, so reading the UART waits for it.
      gps_notify(g.dx.slot, buf.data(), len + 1);
      out ^= 1;
      line.fill(0);
      len = 0;
    }
  }
}

}  // namespace

namespace hw {
void gps_reset() {
  g = GpsState{};
  gps_new_data = 0;
}
}  // namespace hw

// ------------------------------------------------------------ the record

void gps_info_pack(const gps_info_t* in, UB out[GPS_INFO_BYTES]) {
  // Lays the record out at fixed offsets with the low byte first, whatever the compiler's
  // structure layout is. The gaps at 9-11, 20-23, 41-43 and 52-55 stay zero and keep each double
  // on a multiple of 8.
  std::memset(out, 0, GPS_INFO_BYTES);
  auto u32 = [out](int at, UW v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<UB>(v >> (8 * i));
  };
  auto f64 = [out](int at, double v) {
    std::uint64_t bits = 0;
    // The bit pattern is copied out so that the double can be shifted as an integer.
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<UB>(bits >> (8 * i));
  };
  u32(0, in->position_flag);
  u32(4, in->time_flag);
  out[8] = in->lat_hemi;
  u32(12, static_cast<UW>(in->lat_deg));
  u32(16, static_cast<UW>(in->lat_min));
  f64(24, in->lat_sec);
  f64(32, in->lat);
  out[40] = in->lon_hemi;
  u32(44, static_cast<UW>(in->lon_deg));
  u32(48, static_cast<UW>(in->lon_min));
  f64(56, in->lon_sec);
  f64(64, in->lon);
  f64(72, in->altitude);
  const W t[6] = {in->second, in->minute, in->hour, in->day, in->month, in->year};
  for (int i = 0; i < 6; ++i) u32(80 + 4 * i, static_cast<UW>(t[i]));
  f64(104, in->speed);
  f64(112, in->track);
  u32(120, in->parse_mask);
}

// Returns 1 in every case, so the caller has to look at position_flag. A stale record, or one
// without a position, comes back all zero, its time included.
int gps_get_info(gps_info_t* out) {
  if (out == nullptr) return 1;
  hw::CpuLock lock;
  if (fresh() && (g.info.position_flag & NMEA_LATLON)) *out = g.info;
  else *out = gps_info_t{};
  return 1;
}

int gps_get_info_bytes(UB out[GPS_INFO_BYTES]) {
  gps_info_t info{};
  gps_get_info(&info);
  gps_info_pack(&info, out);
  return 1;
}

// gps_handle_sentence raises this for each $GPRMC it stores and does not lower it.
volatile UB gps_new_data = 0;

int gps_get_ext_track_data(UW* size, const char** data) {
  hw::CpuLock lock;
  // A limit of 0 switches the speed test off. The speed loses its fraction first: with limit 10,
  // 9.9 still gives the live sentence and 10.0 gives the default one.
  bool use = fresh() && (g.speed_limit == 0 || static_cast<int>(g.info.speed) < g.speed_limit);
  if (use) {
    // The caller gets a pointer, so it is given this copy, which new sentences do not touch; it
    // changes at the next call of this function.
    g.track_copy = g.sentence;
    if (size != nullptr) *size = g.sentence_len;
    if (data != nullptr) *data = g.track_copy.data();
  } else {
    if (size != nullptr) *size = GPS_SENTENCE_BYTES;
    if (data != nullptr) *data = gps_default_sentence;
  }
  return 0;
}

void gps_set_speed_off_limit(UB limit) { g.speed_limit = limit; }

// Turns one received sentence into the published record. The text is stored under a first lock,
// parsed without a lock into g.live, and the result is published under a second lock, so readers
// do not meet a half-written record and the CPU is not locked while parsing.
void gps_handle_sentence(const char* sentence, int length) {
  if (sentence == nullptr || length <= 0) return;
  // length may count a terminating zero; n is the text alone, as the checksum needs it.
  int n = static_cast<int>(strnlen(sentence, static_cast<std::size_t>(length)));
  // A line whose checksum does not match is noise: it changes nothing.
  if (!nmea_checksum_ok(sentence, n)) return;
  // Only the GP talker counts here, while is_gga takes any. A valid $GNRMC renews the time below
  // but goes no further.
  bool rmc = std::strncmp(sentence, "$GPRMC", 6) == 0;
  bool gga = is_gga(sentence, n);
  // A malformed fix sentence is dropped like noise.
  if (gga && !gga_well_formed(sentence, n)) return;
  UW now = now_ms();
  {
    hw::CpuLock lock;
    if (rmc) {
      g.sentence.fill(0);
      // Longer text is cut to the buffer and then has no terminator, so readers go by
      // sentence_len.
      UW copy = static_cast<UW>(length) < GPS_SENTENCE_BYTES ? static_cast<UW>(length) : GPS_SENTENCE_BYTES;
      std::memcpy(g.sentence.data(), sentence, copy);
      g.sentence_len = copy;
      gps_new_data = 1;
    }
    g.last_ms = now;
    g.any_sentence = true;
  }
  if (!rmc && !gga) return;
  // Taken before parsing, because the parser changes g.live in place.
  const int day_before = g.live.fix.day;
  UW mask = nmea_parse_sentence(sentence, &g.live);
  nmea_fix_t fix = g.live.fix;
  // The fix sentence carries no date: past midnight the parser only guesses
  // the next day (without the month's end), so the record keeps its time
  // until the next position sentence brings the date.
  if (gga && fix.day != day_before) mask &= ~static_cast<UW>(NMEA_TIME);
  hw::CpuLock lock;
  gps_info_t& r = g.info;
  // A fix sentence decides about the altitude both ways: one without it ends the validity of the
  // earlier value.
  if (gga) {
    g.altitude_valid = (mask & NMEA_ALTITUDE) != 0;
    g.altitude_ms = now;
  } else if (!(mask & NMEA_LATLON)) {
    g.altitude_valid = false;  // no fix any more
  }
  // The altitude stays valid beside the position sentence that follows it.
  bool altitude = g.altitude_valid && now - g.altitude_ms < kAltitudeFreshMs;
  // An altitude stored at 0 ms is still marked for a position sentence at 1000 ms, but no longer
  // at 2000 ms. A mask with none of the 0x7a bits leaves the earlier parse_mask standing.
  if (mask & 0x7au) r.parse_mask = mask | (altitude ? static_cast<UW>(NMEA_ALTITUDE) : 0u);
  // The two flags describe this sentence alone. When one is 0, the values of earlier sentences
  // stay in the record, so readers must test the flag first.
  r.time_flag = (mask & NMEA_TIME) ? 1 : 0;
  if (mask & NMEA_TIME) {
    r.second = fix.second;
    r.minute = fix.minute;
    r.hour = fix.hour;
    r.day = fix.day;
    r.month = fix.month;
    r.year = fix.year;
  }
  r.position_flag = (mask & NMEA_LATLON) ? NMEA_LATLON : 0;
  if (mask & NMEA_LATLON) {
    split(fix.latitude, &r.lat_hemi, &r.lat_deg, &r.lat_min, &r.lat_sec, &r.lat, true);
    split(fix.longitude, &r.lon_hemi, &r.lon_deg, &r.lon_min, &r.lon_sec, &r.lon, true);
  }
  if (mask & NMEA_ALTITUDE) r.altitude = fix.altitude;
  // Small speeds are rounded: 0.5 becomes 0.0, 0.9 becomes 1.0, and 1.3 stays.
  if (mask & NMEA_SPEED) r.speed = fix.speed < 0.8 ? 0.0 : fix.speed < 1.0 ? 1.0 : fix.speed;
  if (mask & NMEA_TRACK) r.track = fix.track;
}

// ------------------------------------------------------------- framework

int gps_register_driver(const gps_driver_t* drv) {
  if (drv == nullptr) return -1;
  for (int i = 0; i < GPS_SLOTS; ++i) {
    gps_driver_t& s = g.slot[static_cast<std::size_t>(i)];
    // An empty read operation marks a free slot, so every driver must supply one; without it the
    // next registration would overwrite the slot.
    if (s.read != nullptr) continue;
    s = *drv;
    return i;
  }
  return -1;
}

int gps_driver_clear(int index) {
  if (!valid(index)) return -2;
  // Only empties the slot. It does not call the driver's stop, so a running driver has to be
  // stopped before, as gps_close does.
  g.slot[static_cast<std::size_t>(index)] = gps_driver_t{};
  return 0;
}

namespace {

// The "GPS" external device: the applications start and stop the receiver
// through it (the DX591 takes the first slot) and read the latest fix.
int gps_dev_ctrl_op(int command) { return gps_ctrl(0, command); }
int gps_dev_state_op(void) { return gps_drv_state(0); }
int gps_dev_info_op(void* out) { return gps_get_info(static_cast<gps_info_t*>(out)); }

void gps_dev_board_register() {
  gps_dev rec{};
  const char name[] = "GPS";
  // Widens the name letter by letter into the 16-bit field; the zeroed record supplies the end.
  for (std::size_t i = 0; i + 1 < sizeof name; ++i) rec.name[i] = static_cast<UH>(name[i]);
  rec.ctrl = gps_dev_ctrl_op;
  rec.state = gps_dev_state_op;
  rec.get_info = gps_dev_info_op;
  gps_dev_register(&rec);
}

}  // namespace

int gps_init(void) {
  // Running drivers are not stopped here, so this belongs before the first gps_open. The probe
  // must come before command 1 of gps_ctrl, which opens the first node it found.
  for (int i = 0; i < GPS_SLOTS; ++i) gps_driver_clear(i);
  probe_all();
  gps_dev_board_register();
  return 0;
}

int gps_probe_drivers(void) {
  probe_all();
  return 0;
}

// Null when no driver answered. The nodes stay part of this list, so callers may walk them but not
// release them.
gps_node_t* gps_first_node(void) { return g.nodes; }

// Registers the drivers one by one until a name fits, prepares the parser and starts the receiver.
// Returns the driver's start result, or -1.
int gps_open(const char* name) {
  if (name == nullptr) return -1;
  int idx = -1;
  for (gps_register_fn reg : kRegistrations) {
    if (reg == nullptr) break;
    int i = reg();
    if (!valid(i)) continue;
    // Compares only as many letters as the caller gave, so "GPS" also finds "GPS_DX591_DRIVER".
    if (std::strncmp(name, g.slot[static_cast<std::size_t>(i)].name, std::strlen(name)) == 0) {
      idx = i;
      break;
    }
    gps_driver_clear(i);  // not the one asked for: the slot stays free
  }
  if (idx < 0) return -1;
  gps_driver_t& d = g.slot[static_cast<std::size_t>(idx)];
  if (d.init == nullptr && d.start == nullptr) return -1;
  if (d.init != nullptr) d.init(&d);
  if (d.start == nullptr) return -1;
  // Parser and callback are ready before start, because the receiver task may deliver a sentence
  // at once.
  nmea_state_reset(&g.live);
  g.cb[static_cast<std::size_t>(idx)] = gps_handle_sentence;
  return d.start(&d);
}

// Commands 0 and 2 stop the driver at index and free its slot; command 1 opens the first receiver
// found and ignores index. The answer is 0 in every case, so success shows only in gps_drv_state.
int gps_ctrl(int index, int command) {
  switch (command) {
    case 0:
    case 2:
      if (valid(index)) {
        gps_driver_t& d = g.slot[static_cast<std::size_t>(index)];
        if (d.stop != nullptr) d.stop(&d);
        gps_driver_clear(index);
      }
      break;
    case 1:
      if (g.nodes != nullptr) gps_open(g.nodes->name);
      break;
    default: break;
  }
  return 0;
}

int gps_close(int index) {
  // A negative index gives -2; one that is too high gives -1, the same as a driver without stop.
  if (!valid(index)) return index < 0 ? -2 : -1;
  gps_driver_t& d = g.slot[static_cast<std::size_t>(index)];
  if (d.stop == nullptr) return -1;
  d.stop(&d);
  gps_driver_clear(index);
  return 0;
}

namespace {
// Runs one operation of the driver in a slot and hands it its own record first; a bad index or an
// empty operation gives -1.
template <typename Op, typename... A>
int call(int index, Op op, A... a) {
  if (!valid(index)) return -1;
  gps_driver_t& d = g.slot[static_cast<std::size_t>(index)];
  return d.*op != nullptr ? (d.*op)(&d, a...) : -1;
}
}  // namespace

int gps_drv_set_param(int index, UW value) { return call(index, &gps_driver_t::set_param, value); }
int gps_drv_pause(int index) { return call(index, &gps_driver_t::pause); }
int gps_drv_resume(int index) { return call(index, &gps_driver_t::resume); }
int gps_read_sentence(int index, char* buf) { return buf == nullptr ? -1 : call(index, &gps_driver_t::read, buf); }
int gps_drv_state(int index) { return valid(index) ? static_cast<int>(g.slot[static_cast<std::size_t>(index)].state) : -1; }

int gps_read_fix(int index, nmea_fix_t* out) {
  if (!valid(index) || out == nullptr || g.slot[static_cast<std::size_t>(index)].read == nullptr) return -1;
  // Zeroed, so a driver that delivers nothing leaves an empty string for the parser.
  char buf[200] = {};
  gps_read_sentence(index, buf);
  // Separate from g.live, so this read does not disturb the running fix. Being static it is shared
  // by all callers, so calls must not overlap.
  static nmea_state_t tmp;  // large: not on the caller's stack
  nmea_state_reset(&tmp);
  nmea_parse_sentence(buf, &tmp);
  *out = tmp.fix;
  return 0;
}

int gps_set_callback(int index, gps_sentence_cb_t fn) {
  if (!valid(index)) return -1;
  auto& cb = g.cb[static_cast<std::size_t>(index)];
  // -8 reports that a callback was already set; the new one replaces it all the same.
  int r = cb != nullptr ? -8 : 0;
  cb = fn;
  return r;
}

int gps_clear_callback(int index) {
  if (!valid(index)) return -1;
  auto& cb = g.cb[static_cast<std::size_t>(index)];
  if (cb == nullptr) return -9;
  cb = nullptr;
  return 0;
}

int gps_notify(int index, const char* sentence, int length) {
  if (!valid(index) || g.cb[static_cast<std::size_t>(index)] == nullptr) return -4;
  // A sentence is passed on only in state 1. When paused it is dropped, and the answer is still 0.
  if (g.slot[static_cast<std::size_t>(index)].state == 1) g.cb[static_cast<std::size_t>(index)](sentence, length);
  return 0;
}

// ------------------------------------------------------------------ DX591

int dx591_register(void) {
  gps_driver_t d{};
  // Copies at most one byte less than the field, so the zeroed record keeps the name terminated.
  std::strncpy(d.name, "GPS_DX591_DRIVER", sizeof d.name - 1);
  d.kind = 1;
  d.state = 0;
  d.param = 1000;
  d.start = dx591_start;
  d.init = dx591_init;
  d.pause = dx591_pause;
  d.resume = dx591_resume;
  d.stop = dx591_stop;
  d.probe = dx591_probe;
  d.set_param = dx591_set_param;
  d.read = dx591_read;
  // Remembered for dx591_task, which reports its lines under this slot. With a full table it is
  // -1, and gps_notify then answers -4.
  g.dx.slot = gps_register_driver(&d);
  return g.dx.slot;
}

int dx591_init(gps_driver_t* d) {
  // State 1 must be set for gps_notify to pass sentences on.
  if (d != nullptr) d->state = 1;
  return uart_set_baud(kUart, kGpsBaud);
}

int dx591_probe(gps_driver_t*) {
  // The port stays at 115200 baud after a probe until dx591_init sets 9600. The answer is 1
  // without asking the receiver, so the driver is listed in any case.
  uart_set_baud(kUart, kProbeBaud);
  return 1;
}

int dx591_start(gps_driver_t*) {
  // A second start keeps the running task and reports success.
  if (g.dx.task > 0) return 0;
  VP stack = nullptr;
  if (pget_mpl(HEAP_MPLID, kTaskStack, &stack) != E_OK) return -1;
  T_CTSK t{TA_HLNG | TA_ACT, 0, dx591_task, kTaskPri, kTaskStack, stack};
  ER_ID id = acre_tsk(&t);
  if (id < 0) {
    // The stack comes from the heap pool, so it has to go back when no task was made to use it.
    rel_mpl(HEAP_MPLID, stack);
    return id;
  }
  g.dx.task = id;
  g.dx.stack = stack;
  task_set_name(id, "GPS dx591 task");
  return 0;
}

int dx591_stop(gps_driver_t* d) {
  if (g.dx.task > 0) {
    // The order is fixed: a task must be ended before it can be deleted, and its stack may be
    // released only when nothing runs on it. Call this from another task, as ter_tsk does not end
    // its caller.
    ter_tsk(g.dx.task);
    del_tsk(g.dx.task);
    if (g.dx.stack != nullptr) rel_mpl(HEAP_MPLID, g.dx.stack);
  }
  g.dx.task = -1;
  g.dx.stack = nullptr;
  if (d != nullptr) d->state = 0;
  return 0;
}

int dx591_resume(gps_driver_t* d) {
  if (d != nullptr) d->state = 1;
  return 0;
}

int dx591_pause(gps_driver_t* d) {
  // The task goes on reading the UART while paused; gps_notify drops its lines until dx591_resume
  // sets state 1.
  if (d != nullptr) d->state = 2;
  return 0;
}

int dx591_set_param(gps_driver_t* d, UW value) {
  if (d != nullptr) d->param = value;
  return 0;
}

int dx591_read(gps_driver_t*, char* buf) {
  if (buf == nullptr) return -1;
  // Buffer 0 gets every second line, so the text may be one sentence older than the newest. Before
  // the first line the result is an empty string and 0.
  const auto& line = g.dx.line[0];
  int n = 0;
  while (n < static_cast<int>(line.size()) && n < 200 && line[static_cast<std::size_t>(n)] != '\0') {
    buf[n] = line[static_cast<std::size_t>(n)];
    ++n;
  }
  if (n < 200) buf[n] = '\0';
  return n;
}
