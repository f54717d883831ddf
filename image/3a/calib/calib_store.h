// The calibration store: the status table and the three data objects of the
// NVD calibration instance kept in memory, their load, rebuild, reset and
// save, the site checks against the built-in site table, and the hand-over
// of the stored data to the image pipeline, the lens driver and the gyro.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

constexpr INT CALIB_NVD_INSTANCE = 1;
constexpr int CALIB_SITES = 13;
constexpr int CALIB_TABLE_ROWS = 16;
constexpr int CALIB_SITE_REC = 16;
constexpr int CALIB_PARAM_SLOT = 32;
constexpr UW CALIB_STATUS_SIZE = 1024;
constexpr UW CALIB_PARAM_BASE = 256;  // slot n at 256 + 32 n

// Site ids.
enum calib_site : int {
  CALIB_ALL = 0, CALIB_AF, CALIB_GYRO, CALIB_MSHUTTER, CALIB_IRIS, CALIB_LSC, CALIB_VIGNETTE,
  CALIB_BADPIXEL, CALIB_WB, CALIB_ISO, CALIB_BLC, CALIB_FF, CALIB_TILT
};

// Object sizes by calibration ID (2..5); 0 for another ID.
UW calib_id_size(int id);
// Where each site's data lives: calibration ID, offset in the object, size.
struct calib_area_t {
  int id;
  UW offset, size;
};
// The site's area (sites 1..10), or {0, 0, 0}.
calib_area_t calib_site_area(int site);
// The site's bytes in memory (null for a site without data or before the
// store's memory exists).
UB* calib_site_data(int site);
// The 16-byte NUL-padded site names ("all", "af", ...); "" above 12.
const char* calib_site_name(int site);

// The in-memory record of an object (the AAA application hands the records
// of IDs 2, 3 and 4 to the image side).
struct calib_obj_rec_t {
  UB id;
  UW size;
  UB* data;
};

// Forgets the memory of an earlier power-on and the status; the built-in
// site table back to its defaults. Run first at every start.
void calib_store_start(void);

// Whether the status table is in memory (the start-up has run).
bool calib_store_ready(void);
INT calib_set_site_table(const UB* table256);
// Writes the AAA application's table into out (256 bytes): the defaults with
// the lens's id for "af", the sensor's kind for lsc/vignette/badpixel.
void calib_build_site_table(UB lens_id, UB sensor_kind, UB* out256);
INT calib_init_status(void);
// The image-quality tuning tables as the start-up found them (0..2 video, 3
// still); null for another index.
const UB* calib_default_tuning(int table);
INT calib_load_id(int id, calib_obj_rec_t* out);
INT calib_init_site(int site);
INT calib_check_site(int site);
INT calib_reset_site(int site);
INT calib_save_id(int site);
INT calib_save_status(void);
INT calib_set_site_result(int site, UB status, const UB* params32);
INT calib_get_site(int site, UB* status, UB* params32);
INT calib_get_status(UB* out1024);
INT calib_rebuild_status(void);
INT calib_apply_vignette(int table);
// The site record's enable byte (0 for a site above 12).
UB calib_site_enable(int site);

// Vignette information for the zoom-dependent table switch.
constexpr int CALIB_VIG_TABLES = 5;
constexpr UW CALIB_VIG_TABLE_SIZE = 12314;
struct calib_vig_info_t {
  UB valid, count;
  UW zoom[CALIB_VIG_TABLES];
  const UB* table[CALIB_VIG_TABLES];
};
const calib_vig_info_t& calib_vig_info(void);

// The start-up order of the AAA application: table, status, object 4
// erased, IDs 2..4 loaded (records out, 3 of them, may be null), then every
// enabled site 1..12 initialised. 0, or the first negative step's value.
INT calib_startup(calib_obj_rec_t* records3);

// Image manager command 0xb60008a9: a lens calibration request of a kind
// (1 focus, 2 iris, 3 mechanical shutter) with its descriptor {u16 size,
// u32 DRAM address of the data area}; 0, or -1 with 2 in the area's first
// byte when the lens does not support the kind.
int img_calib_lens(int kind, UB* desc);
// Test seam: a lens's calibration routine in place of the built-in answer
// (null: the built-in one again).
using img_calib_lens_fn = int (*)(int kind, UB* desc);
void img_calib_lens_set_routine(img_calib_lens_fn fn);
