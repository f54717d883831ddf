// GPS input: the driver framework (four slots, the list of detected
// drivers), the DX591 receiver on UART 0 with its task "GPS dx591 task", the
// NMEA parser and the latest fix (gps_info).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------ NMEA parser
#define NMEA_MAX_LEN 91
#define NMEA_MAX_FIELDS 91
#define NMEA_MAX_SATS 20

#define NMEA_ONLINE 0x1u
#define NMEA_TIME 0x2u
#define NMEA_LATLON 0x8u
#define NMEA_ALTITUDE 0x10u
#define NMEA_SPEED 0x20u
#define NMEA_TRACK 0x40u
#define NMEA_STATUS 0x100u
#define NMEA_MODE 0x200u
#define NMEA_USED 0x400u
#define NMEA_SATELLITE 0x10000u
#define NMEA_DOP 0x40000u
#define NMEA_ERROR 0x2000000u
#define NMEA_CYCLE_START 0x40000000u
#define NMEA_CYCLE_END 0x80000000u

typedef struct nmea_sat {
  int prn, elevation, azimuth, ss;
} nmea_sat_t;

// The fix part of the parse state.
typedef struct nmea_fix {
  double time;       // seconds of the UTC day
  double latitude;   // signed degrees
  double longitude;  // signed degrees
  double altitude;   // m
  double track;      // degrees
  double speed;      // km/h
  double separation; // geoid separation, m
  int status;        // 0 no fix, 1 fix
  int mode;          // 1 none, 2 2D, 3 3D
  int second, minute, hour, day, month, year;
} nmea_fix_t;

typedef struct nmea_state {
  nmea_fix_t fix;
  int used_count;
  int used[NMEA_MAX_SATS];
  double pdop, hdop, vdop;
  int in_view;
  nmea_sat_t sat[NMEA_MAX_SATS];
  int gsv_count, gsv_index;
  double frac;  // fractional second of the last time field
  char buf[NMEA_MAX_LEN + 1];
  char* field[NMEA_MAX_FIELDS];
  int nfields;  // commas in the sentence
  char type[8];
  double last_frac_time, this_frac_time;
  UW cycle_enders;  // bit per row of the sentence table
  int prev_type;
  double utc_seconds;  // diagnostics
} nmea_state_t;

void nmea_state_reset(nmea_state_t* st);
// The parser's mask for one sentence (with or without its line end). A
// sentence whose checksum ("*hh") does not match gives NMEA_ERROR only.
UW nmea_parse_sentence(const char* sentence, nmea_state_t* st);
// True when the sentence has no checksum or a matching one.
bool nmea_checksum_ok(const char* sentence, int length);
double wgs84_geoid_separation(double lat, double lon);

// ------------------------------------------------------------- latest fix
typedef struct gps_info {
  UW position_flag;  // 8 when the last parse set the position
  UW time_flag;      // 1 when the last parse set the time
  UB lat_hemi;       // 0 north, 1 south (0 or below)
  W lat_deg, lat_min;
  double lat_sec, lat;
  UB lon_hemi;       // 0 east, 1 west (0 or below)
  W lon_deg, lon_min;
  double lon_sec, lon;
  double altitude;
  W second, minute, hour, day, month, year;
  double speed;      // km/h, quantised
  double track;
  UW parse_mask;
} gps_info_t;

#define GPS_INFO_BYTES 144
#define GPS_SENTENCE_BYTES 80
#define GPS_STALE_MS 1000

// The 144-byte little-endian record of the fix (offsets as the record's
// fields follow each other with their natural alignment).
void gps_info_pack(const gps_info_t* info, UB out[GPS_INFO_BYTES]);

// Copies the latest fix (or the zero record when stale or without a
// position); 1.
int gps_get_info(gps_info_t* out);
int gps_get_info_bytes(UB out[GPS_INFO_BYTES]);
int gps_get_ext_track_data(UW* size, const char** data);
// 1 once a sentence is stored for the track file; its reader clears it.
extern volatile UB gps_new_data;
void gps_set_speed_off_limit(UB limit);
void gps_handle_sentence(const char* sentence, int length);
extern const char gps_default_sentence[GPS_SENTENCE_BYTES];

// --------------------------------------------------------------- framework
#define GPS_SLOTS 4

typedef struct gps_driver gps_driver_t;
struct gps_driver {
  char name[40];
  UW kind;
  UW state;  // 0 stopped, 1 running, 2 paused
  UW param;
  int (*start)(gps_driver_t*);
  int (*init)(gps_driver_t*);
  int (*pause)(gps_driver_t*);
  int (*resume)(gps_driver_t*);
  int (*stop)(gps_driver_t*);
  int (*probe)(gps_driver_t*);
  int (*set_param)(gps_driver_t*, UW value);
  int (*read)(gps_driver_t*, char* buf);
};

typedef struct gps_node gps_node_t;
struct gps_node {
  char name[40];
  UW kind;
  UW param;
  gps_node_t* next;
};

typedef void (*gps_sentence_cb_t)(const char* sentence, int length);

int gps_init(void);
int gps_probe_drivers(void);
int gps_open(const char* name);
int gps_ctrl(int index, int command);
int gps_close(int index);
int gps_drv_set_param(int index, UW value);
int gps_drv_pause(int index);
int gps_drv_resume(int index);
int gps_drv_state(int index);
int gps_read_sentence(int index, char* buf);
int gps_read_fix(int index, nmea_fix_t* out);
int gps_register_driver(const gps_driver_t* drv);
int gps_set_callback(int index, gps_sentence_cb_t fn);
int gps_clear_callback(int index);
int gps_notify(int index, const char* sentence, int length);
gps_node_t* gps_first_node(void);
int gps_driver_clear(int index);

// The DX591 receiver.
int dx591_register(void);
int dx591_start(gps_driver_t* d);
int dx591_init(gps_driver_t* d);
int dx591_pause(gps_driver_t* d);
int dx591_resume(gps_driver_t* d);
int dx591_stop(gps_driver_t* d);
int dx591_probe(gps_driver_t* d);
int dx591_set_param(gps_driver_t* d, UW value);
int dx591_read(gps_driver_t* d, char* buf);
