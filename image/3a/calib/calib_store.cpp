// The calibration store on the NVD calibration instance. The objects live in
// one pool block for the whole run: the vignette planes and the bad pixel
// maps are handed to the image side by their DRAM addresses.
#include "calib/calib_store.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "aaa/iq.h"
#include "flash_layout.h"
#include "image/img_badpix.h"
#include "image/img_gyro.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "soc/dram.h"
#include "storage/nvd.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

using flash_le::get16;
using flash_le::get32;
using flash_le::put16;
using flash_le::put32;

// Indexed by ID minus 2. The NVD instance numbers the same objects one lower: ID 2 is NVD object
// 1, and NVD object 0 is the status table.
constexpr UW kObjSize[4] = {4096, 204800, 2048, 256};  // IDs 2..5
// Must stay the status size plus the sum of kObjSize, because object() finds its objects by
// walking those sizes through this one block.
constexpr UW kBlockSize = CALIB_STATUS_SIZE + 4096 + 204800 + 2048 + 256;

constexpr char kNames[CALIB_SITES][16] = {"all", "af", "gyro", "mshutter", "iris", "lsc", "vignette",
                                          "badpixel", "wb", "iso", "blc", "ff", "tilt"};

// Sites 1..10: {ID, offset, size}.
constexpr calib_area_t kAreas[11] = {
    {0, 0, 0},        {2, 0, 2048},      {2, 2048, 256},      {2, 2304, 256}, {2, 2560, 256}, {3, 0, 512},
    {3, 512, 71168},  {3, 71680, 133120}, {4, 0, 256},        {4, 256, 256},  {4, 512, 256},
};

// The vignette area: flag, count, then up to five tables from byte 2.
constexpr UW kVigTables = 2;
// The bad pixel area: 4 reserved bytes, the 74-byte map information, maps.
constexpr UW kBpcInfo = 4, kBpcMaps = 78;
// The three sizes add up to exactly 133120, but the maps start at byte 78, so init_badpixel has to
// cut the last one short.
constexpr UW kBpcMapSize[3] = {71680, 40960, 20480};
constexpr UW kBpcArea = 133120;

struct SiteRow {
  UB dev, ver, enable;
  UW size;
};
// calib_store_start uses these rows whole. calib_build_site_table takes only enable and size from
// them and works out device ID and version itself.
constexpr SiteRow kDefaultRows[CALIB_SITES] = {
    {0, 0, 0, 0},   {0x80, 0, 1, 2048}, {0, 0, 1, 256},   {0, 0, 1, 256},    {0, 0, 1, 256},
    {0, 0, 1, 512}, {0, 0, 1, 71680},   {0, 0, 1, 133120}, {0, 0, 1, 256},   {0, 0, 1, 256},
    {0, 0, 1, 256}, {0, 0, 0, 0},       {0, 0, 0, 0},
};

// The default shading list of sensor kinds 4 and 7.
constexpr std::array<std::pair<UB, UH>, 67> kLscDefault{{
    {0xb7, 0x00b9}, {0xbb, 0x00b9}, {0xbf, 0x0eab}, {0xc3, 0x0aab}, {0xc7, 0x1def}, {0xcb, 0x4015}, {0xcf, 0x1115},
    {0xd3, 0x4608}, {0xd7, 0x0523}, {0xdb, 0x5309}, {0xdf, 0x0126}, {0xe3, 0x1c2a}, {0xe8, 0x1fa3}, {0xe7, 0x98ac},
    {0xb8, 0x00b9}, {0xbc, 0x00bb}, {0xc0, 0x0f6c}, {0xc4, 0x0af4}, {0xc8, 0x16da}, {0xcc, 0x3515}, {0xd0, 0x1816},
    {0xd4, 0x450a}, {0xd8, 0x1325}, {0xdc, 0x4608}, {0xe0, 0xf625}, {0xe4, 0x0c14}, {0xea, 0x17a9}, {0xe9, 0x9abd},
    {0xb9, 0x00b9}, {0xbd, 0x00b7}, {0xc1, 0x0f78}, {0xc5, 0x0c15}, {0xc9, 0xe6d8}, {0xcd, 0x4317}, {0xd1, 0x1515},
    {0xd5, 0x4c0a}, {0xd9, 0x0c26}, {0xdd, 0x4c09}, {0xe1, 0xfc27}, {0xe5, 0xf707}, {0xec, 0x0fa9}, {0xeb, 0xa4bd},
    {0xba, 0x0096}, {0xbe, 0x00a8}, {0xc2, 0x0f94}, {0xc6, 0x0af4}, {0xca, 0x2bde}, {0xce, 0x3114}, {0xd2, 0x0a12},
    {0xd6, 0x3d08}, {0xda, 0x1e21}, {0xde, 0x2206}, {0xe2, 0x141e}, {0xe6, 0x3320}, {0xee, 0x1eb1}, {0xed, 0xa7cc},
    {0xae, 0x0020}, {0x0f, 0x29a8}, {0xaf, 0x0000}, {0xef, 0x0020}, {0xb0, 0x1016}, {0xb1, 0x202a}, {0xb2, 0x3240},
    {0xb3, 0x5068}, {0xb4, 0x5e7c}, {0xb5, 0x6c8e}, {0xb6, 0x4254},
}};
// The list's length is stored in one byte of the lsc area, so 67 entries of 3 bytes (201) fit,
// while more than 85 entries would not.
static_assert(kLscDefault.size() * 3 == 201);

constexpr int kWbOffset = 32;  // the default compensation in the default parameter block
constexpr int kWbBytes = 24;

// def_params and def_tuning are copies taken before calibration touches the live tables. The table
// pointers in vig lead into mem and are valid only as long as that block is.
struct Store {
  UB* mem = nullptr;  // status, then objects 1..4
  std::array<UB, CALIB_TABLE_ROWS * CALIB_SITE_REC> table{};
  std::array<UB, 6768> def_params{};
  std::array<std::array<UB, IQ_TABLE_SIZE>, IQ_STILL_TABLE + 1> def_tuning{};
  calib_vig_info_t vig{};
};
Store g;

UB* status() { return g.mem; }
// Null for an ID outside 2..5 as well as before the memory is taken; calib_site_data relies on
// this for sites whose area has ID 0. ID 4, for example, lies 4096 + 204800 bytes after the status
// table.
UB* object(int id) {
  if (g.mem == nullptr || id < 2 || id > 5) return nullptr;
  UB* p = g.mem + CALIB_STATUS_SIZE;
  for (int i = 2; i < id; ++i) p += kObjSize[i - 2];
  return p;
}
UB* site_rec(int site) { return status() + CALIB_SITE_REC * site; }
const UB* table_rec(int site) { return g.table.data() + CALIB_SITE_REC * site; }

// Takes the store's memory once a power-on: a pool block in DRAM.
bool ensure_mem() {
  if (g.mem != nullptr) return true;
  void* aligned = nullptr;
  void* raw = nullptr;
  // Only the aligned pointer is kept, since the block is never given back.
  if (get_align_buf(&aligned, &raw, kBlockSize, 32, 1) != 0) {
    printk("[CAL]no memory for calibration data");
    return false;
  }
  g.mem = static_cast<UB*>(aligned);
  std::memset(g.mem, 0, kBlockSize);
  return true;
}

// An error counts as size 0, so callers treat an unreadable object like an absent one and create
// it anew.
INT stored_size(int nvd_id) {
  const INT s = nvd_api_get_size(CALIB_NVD_INSTANCE, nvd_id);
  return s < 0 ? 0 : s;
}

// Record n from the site table: id and version, status 0.
void take_table_row(int site) {
  // The enable flag and size come along with the ID and version; only the status byte is not taken
  // from the table.
  UB* r = site_rec(site);
  std::memcpy(r, table_rec(site), CALIB_SITE_REC);
  r[2] = 0;
}

bool valid_site(int site) { return site >= 0 && site < CALIB_SITES; }

// The record is ten video levels followed by ten still levels, 16 bits each, as calib_proc_blc
// lays it out.
void send_blc(const UB* rec40) {
  img_dispatch(0xb600084fu, reinterpret_cast<VP_INT>(rec40), 0);
}

// Clears one site's data; false for a site without data.
bool reset_data(int site) {
  UB* d = calib_site_data(site);
  if (d == nullptr) return false;
  const calib_area_t a = kAreas[site];
  // Everything starts from zero; the cases below add defaults only where zero is not the wanted
  // start value.
  std::memset(d, 0, a.size);
  switch (site) {
    case CALIB_LSC: {
      sensor_mode_cfg cfg{};
      if (sensor_get_mode_config(&cfg) == 0 && (cfg.cfg1 == 4 || cfg.cfg1 == 7)) {
        // 0x43 marks the area as holding the default list; calib_reset_site tests for it. Byte 2
        // is the list's length in bytes, and the entries follow from byte 4 as register, then
        // value low byte first: {0xb7, 0x00b9} becomes b7 b9 00.
        d[0] = 0x43;
        d[2] = static_cast<UB>(kLscDefault.size() * 3);
        UB* e = d + 4;
        for (const auto& [reg, v] : kLscDefault) {
          e[0] = reg;
          put16(e + 1, v);
          e += 3;
        }
        // Records the sensor kind the list was written for. calib_reset_site has to carry this
        // byte over its own refresh of the record.
        site_rec(CALIB_LSC)[0] = cfg.cfg1;
      }
      break;
    }
    case CALIB_WB:
      std::memcpy(d, g.def_params.data() + kWbOffset, kWbBytes);
      // Without a loaded parameter block the default is still 1.0.
      if (std::all_of(d, d + kWbBytes, [](UB b) { return b == 0; }))
        for (int k = 0; k < 12; ++k) put16(d + 2 * k, 1024);
      break;
    // The result and its parameters go with the data, and the cleared levels are sent at once,
    // because calib_init_site sends levels only while the status is 1.
    case CALIB_BLC: {
      UB* r = site_rec(CALIB_BLC);
      r[2] = 0;
      std::memset(status() + CALIB_PARAM_BASE + CALIB_PARAM_SLOT * CALIB_BLC, 0, CALIB_PARAM_SLOT);
      calib_save_status();
      send_blc(d);
      break;
    }
    default: break;
  }
  return true;
}

// The area holds a 16-bit size at byte 2 and the data from byte 4. Kinds here are 0 focus, 1 iris
// and 2 shutter, one less than those of img_calib_lens.
void hand_to_lens(int kind, const UB* area) { lens_load_calib(kind, get16(area + 2), area + 4); }

// The area is a count, six values from byte 4 and a checksum at byte 28, all 32-bit. The checksum
// is passed on, not verified here.
void init_gyro(const UB* area) {
  gyro_cal_t c{};
  c.count = get32(area);
  for (int i = 0; i < 6; ++i) c.values[i] = get32(area + 4 + 4 * i);
  c.checksum = get32(area + 28);
  init_gyro_params(1, &c);
  init_gyro_params(0, &c);
}

void init_vignette(const UB* area) {
  calib_vig_info_t& v = g.vig;
  v = calib_vig_info_t{};
  v.valid = area[0];
  // The count comes from stored data, so it is capped at the number of tables the structure has
  // room for.
  v.count = std::min<UB>(area[1], CALIB_VIG_TABLES);
  for (int i = 0; i < CALIB_VIG_TABLES; ++i) {
    const UB* t = area + kVigTables + CALIB_VIG_TABLE_SIZE * i;
    // Points into the store instead of copying, for every table slot whatever the count says.
    v.table[i] = t;
    v.zoom[i] = get32(t + 5);
  }
  // The calibrated tables switch the compensation on; without them the
  // pipeline keeps its own state.
  if (v.valid != 0) img_dispatch(0xb60008b5u, 1, 0);
  // Depends on the first table's own flag byte, not on the area's valid flag tested above.
  if (v.table[0][0] != 0) calib_apply_vignette(0);
}

// The map information as the image side keeps it: u16 count, the area's
// address and that of the stored copy, then per map {bits, packed size,
// capacity, address} from byte 10. The 4x map is capped at the area's end.
void init_badpixel(UB* area) {
  UB info[BPC_CALIB_SIZE];
  // Starting from the image side's current record keeps the fields not set below, such as each
  // map's bits.
  bpc_get_calib_record(info);
  const UB* stored = area + kBpcInfo;
  const UW base = dram_addr(area);
  put16(info + 0, 3);
  put32(info + 2, base);
  put32(info + 6, base + kBpcInfo);
  UW at = kBpcMaps;
  for (int m = 0; m < 3; ++m) {
    // The maps start at 78, 71758 and 112718. The first two get their full sizes; the last gets
    // 133120 - 112718 = 20402 bytes instead of 20480.
    const UW cap = std::min(kBpcMapSize[m], kBpcArea - at);
    UB* e = info + 10 + 16 * m;
    // The packed size is the one value taken from the stored copy; addresses and capacities are
    // worked out afresh, as the block may lie elsewhere after a restart. A size above the capacity
    // cannot be valid and becomes 0.
    const UW packed = get32(stored + 10 + 16 * m + 4);
    put32(e + 4, packed <= cap ? packed : 0);
    put32(e + 8, cap);
    put32(e + 12, base + at);
    at += cap;
  }
  bpc_set_calib_record(info);
  // Done last, because the loop still reads the old packed sizes from this place. It changes the
  // object in memory only; nothing is saved here.
  std::memcpy(area + kBpcInfo, info, BPC_CALIB_SIZE);
}

// The area is six values followed by their six references. One bad pair resets all twelve, but
// only in the local copy that is sent; the stored data stays as it was.
void init_wb(const UB* area) {
  UB live[kWbBytes];
  std::memcpy(live, area, kWbBytes);
  bool bad = false;
  for (int k = 0; k < 6; ++k) {
    const UW v = get16(area + 2 * k), ref = get16(area + 2 * (k + 6));
    // Leaves before the division by zero. An area that is all zero ends here too and gets the
    // neutral values.
    if (ref == 0) {
      bad = true;
      break;
    }
    // The ratio in 1024ths, accepted from 0.5 to 2: 1536 against 1024 gives 1536 and passes, 3000
    // against 1024 gives 3000 and fails.
    const UW q = static_cast<UH>(v * 1024 / ref);
    if (q < 512 || q > 2048) bad = true;
  }
  if (bad) {
    printk("wb compensation values has error, reset it");
    for (int k = 0; k < 12; ++k) put16(live + 2 * k, 1024);
  }
  img_dispatch(0xb6000869u, reinterpret_cast<VP_INT>(live), 0);
}

}  // namespace

UW calib_id_size(int id) { return id >= 2 && id <= 5 ? kObjSize[id - 2] : 0; }

// Sites 0, 11 and 12 own no data and get ID 0, which object() turns into null.
calib_area_t calib_site_area(int site) { return site >= 1 && site <= 10 ? kAreas[site] : calib_area_t{0, 0, 0}; }

UB* calib_site_data(int site) {
  const calib_area_t a = calib_site_area(site);
  UB* o = object(a.id);
  return o != nullptr ? o + a.offset : nullptr;
}

const char* calib_site_name(int site) { return valid_site(site) ? kNames[site] : ""; }

// The table says what the stored data must match: calib_check_site compares device ID and version
// with it. A different lens or sensor, or a version raised here, therefore makes calib_init_site
// discard that site's old data.
void calib_build_site_table(UB lens_id, UB sensor_kind, UB* out) {
  // Also gives the status byte its 0, which the loop does not write.
  std::memset(out, 0, CALIB_TABLE_ROWS * CALIB_SITE_REC);
  for (int s = 0; s < CALIB_SITES; ++s) {
    UB* r = out + CALIB_SITE_REC * s;
    const SiteRow& d = kDefaultRows[s];
    r[0] = s == CALIB_AF ? lens_id : (s >= CALIB_LSC && s <= CALIB_BADPIXEL) ? sensor_kind : 0;
    r[1] = s >= 1 && s <= 10 ? (s == CALIB_BADPIXEL || s == CALIB_BLC ? 2 : 1) : 0;
    r[3] = d.enable;
    put32(r + 4, d.size);
  }
}

// Forgets the memory block too, so calib_store_ready is false until the next call that needs
// memory. The default rows stand in until calib_set_site_table replaces them.
void calib_store_start(void) {
  g = Store{};
  for (int s = 0; s < CALIB_SITES; ++s) {
    UB* r = g.table.data() + CALIB_SITE_REC * s;
    r[0] = kDefaultRows[s].dev;
    r[1] = kDefaultRows[s].ver;
    r[3] = kDefaultRows[s].enable;
    put32(r + 4, kDefaultRows[s].size);
  }
}

bool calib_store_ready(void) { return g.mem != nullptr; }

// Before calib_init_status has taken the copies the result is a table of zeros, not null; null
// means only a number out of range.
const UB* calib_default_tuning(int table) {
  return table >= 0 && table <= IQ_STILL_TABLE ? g.def_tuning[static_cast<std::size_t>(table)].data() : nullptr;
}

INT calib_set_site_table(const UB* table) {
  if (table == nullptr) return -1;
  std::memcpy(g.table.data(), table, g.table.size());
  return 0;
}

// Changes memory only, leaving the save to the caller. Row 0 stays zero, and the parameter slots
// are cleared with the rest of the table.
INT calib_rebuild_status(void) {
  if (!ensure_mem()) return -1;
  std::memset(status(), 0, CALIB_STATUS_SIZE);
  for (int s = 1; s < CALIB_SITES; ++s) take_table_row(s);
  return 0;
}

// The site table must be set before this, since a rebuilt status table is copied from it.
INT calib_init_status(void) {
  if (!ensure_mem()) return -1;
  // These copies must be taken before any procedure runs: calib_proc_blc writes measured levels
  // into the live tables and judges later measurements against these defaults.
  if (const UB* p = img_tuning_table(img_tuning::style)) std::memcpy(g.def_params.data(), p, g.def_params.size());
  for (std::size_t t = 0; t < g.def_tuning.size(); ++t)
    if (const UB* p = iq_table(static_cast<int>(t))) std::memcpy(g.def_tuning[t].data(), p, g.def_tuning[t].size());
  std::memset(status(), 0, CALIB_STATUS_SIZE);
  // A stored table of any other size is not read at all; it is replaced like a missing one.
  if (stored_size(0) == static_cast<INT>(CALIB_STATUS_SIZE) && nvd_api_load(CALIB_NVD_INSTANCE, 0, status()) >= 0)
    return 0;
  calib_rebuild_status();
  // The old object has to be gone before the new one is saved; if it still shows a size after the
  // erase, the call gives up with -1.
  if (stored_size(0) != 0) nvd_api_erase(CALIB_NVD_INSTANCE, 0);
  if (stored_size(0) != 0) return -1;
  return nvd_api_save(CALIB_NVD_INSTANCE, 0, status(), CALIB_STATUS_SIZE);
}

INT calib_load_id(int id, calib_obj_rec_t* out) {
  const UW expect = calib_id_size(id);
  if (expect == 0) {
    printk("Error: unsupported calibration ID");
    return -1;
  }
  if (!ensure_mem()) return -1;
  UB* o = object(id);
  const INT size = stored_size(id - 1);
  std::memset(o, 0, expect);
  INT r = 0;
  // Absent, wrongly sized and unreadable objects all end here. The second clearing removes
  // whatever a failed load may have left behind.
  if (size == 0 || size != static_cast<INT>(expect) || nvd_api_load(CALIB_NVD_INSTANCE, id - 1, o) < 0) {
    std::memset(o, 0, expect);
    // First and last site of each object, by ID minus 2. ID 5 has no sites, and 0 to -1 makes its
    // loop run zero times.
    constexpr int kFirst[4] = {1, 5, 8, 0}, kLast[4] = {4, 7, 10, -1};
    for (int s = kFirst[id - 2]; s <= kLast[id - 2]; ++s) calib_reset_site(s);
    printk("[CAL]rebuild calib ID:%d size mismatched:%d/%d", id, static_cast<int>(size), static_cast<int>(expect));
    // An unusable object is only erased now and reported as -1; the next start finds size 0 and
    // saves a fresh one. Until then calib_save_id refuses this object, as it writes only over one
    // of the right size.
    if (size != 0) {
      nvd_api_erase(CALIB_NVD_INSTANCE, id - 1);
      r = -1;
    } else {
      r = nvd_api_save(CALIB_NVD_INSTANCE, id - 1, o, expect);
    }
  }
  printk("[CAL]load calib ID:%d size:%d", id, static_cast<int>(expect));
  // The caller gets a pointer into the store, not a copy.
  if (out != nullptr) *out = calib_obj_rec_t{static_cast<UB>(id), expect, o};
  return r;
}

// Compares device ID and version only, and logs both when both differ. It needs the status table
// in memory.
INT calib_check_site(int site) {
  if (site < 0 || site > 12 || status() == nullptr) return -1;
  const UB* s = site_rec(site);
  const UB* t = table_rec(site);
  INT r = 0;
  if (s[0] != t[0]) {
    printk("[CAL]check site %d: device ID mismatched:%d/%d (%s)", site, s[0], t[0], kNames[site]);
    r = -1;
  }
  if (s[1] != t[1]) {
    printk("[CAL]check site %d: version mismatched:%d/%d (%s)", site, s[1], t[1], kNames[site]);
    r = -1;
  }
  return r;
}

// Rewrites data and record in memory and saves the status table if one is stored. Saving the
// object itself is left to the caller, as calib_init_site does with calib_save_id.
INT calib_reset_site(int site) {
  if (site < 0 || site > 10 || !ensure_mem()) {
    printk("Error: undefined cal_id");
    return -1;
  }
  if (site == CALIB_ALL) {
    for (int s = 1; s <= 10; ++s) reset_data(s);
    for (int s = 1; s < CALIB_SITES; ++s) take_table_row(s);
  } else {
    reset_data(site);
    // Read after reset_data, which may have just put the sensor kind here, and before
    // take_table_row overwrites it.
    const UB keep = site_rec(site)[0];
    take_table_row(site);
    // The default shading list belongs to the sensor it was written for.
    if (site == CALIB_LSC && calib_site_data(CALIB_LSC)[0] == 0x43) site_rec(site)[0] = keep;
  }
  if (stored_size(0) == static_cast<INT>(CALIB_STATUS_SIZE)) calib_save_status();
  return 0;
}

// Saving one site writes its whole object, so unsaved changes of its neighbours go along: af,
// gyro, mshutter and iris share ID 2.
INT calib_save_id(int site) {
  if (site == CALIB_ALL) {
    for (int id = 2; id <= 4; ++id)
      if (object(id) != nullptr && stored_size(id - 1) == static_cast<INT>(calib_id_size(id)))
        nvd_api_save(CALIB_NVD_INSTANCE, id - 1, object(id), calib_id_size(id));
    printk("[CAL]save all calib ID");
    return 0;
  }
  if (site < 1 || site > 10) {
    printk("Error: undefined cal_id");
    return -1;
  }
  const int id = kAreas[site].id;
  const UW expect = calib_id_size(id);
  INT r = -1;
  if (object(id) != nullptr && stored_size(id - 1) == static_cast<INT>(expect))
    r = nvd_api_save(CALIB_NVD_INSTANCE, id - 1, object(id), expect);
  printk("[CAL]save calib ID:%d size:%d", id, static_cast<int>(expect));
  return r;
}

INT calib_save_status(void) {
  if (status() == nullptr || stored_size(0) != static_cast<INT>(CALIB_STATUS_SIZE)) return -1;
  return nvd_api_save(CALIB_NVD_INSTANCE, 0, status(), CALIB_STATUS_SIZE);
}

// Changes memory only; calib_save_status makes it last. Without params the slot is cleared, so no
// old parameters stay beside a new status.
INT calib_set_site_result(int site, UB st, const UB* params) {
  if (site < 0 || site > 12 || status() == nullptr) return -1;
  site_rec(site)[2] = st;
  UB* slot = status() + CALIB_PARAM_BASE + CALIB_PARAM_SLOT * site;
  if (params != nullptr) std::memcpy(slot, params, CALIB_PARAM_SLOT);
  else std::memset(slot, 0, CALIB_PARAM_SLOT);
  return 0;
}

// Either output may be null. On -1 neither is written, so callers preset them, as
// calib_proc_badpixel does with its status.
INT calib_get_site(int site, UB* st, UB* params) {
  if (site < 0 || site > 12 || status() == nullptr) return -1;
  if (st != nullptr) *st = site_rec(site)[2];
  if (params != nullptr) std::memcpy(params, status() + CALIB_PARAM_BASE + CALIB_PARAM_SLOT * site, CALIB_PARAM_SLOT);
  return 0;
}

UB calib_site_enable(int site) { return site >= 0 && site <= 12 && status() != nullptr ? site_rec(site)[3] : 0; }

INT calib_get_status(UB* out) {
  if (out == nullptr || status() == nullptr) return -1;
  std::memcpy(out, status(), CALIB_STATUS_SIZE);
  return 0;
}

INT calib_init_site(int site) {
  if (site < 1 || site > 10 || status() == nullptr) {
    printk("Error: undefined cal_id");
    return -1;
  }
  // Data made for another lens, sensor or version is replaced by defaults and saved before anyone
  // is handed it.
  if (calib_check_site(site) != 0) {
    calib_reset_site(site);
    calib_save_id(site);
  }
  UB* d = calib_site_data(site);
  switch (site) {
    case CALIB_AF: hand_to_lens(0, d); break;
    case CALIB_GYRO: init_gyro(d); break;
    case CALIB_MSHUTTER: hand_to_lens(2, d); break;
    case CALIB_IRIS: hand_to_lens(1, d); break;
    case CALIB_VIGNETTE: init_vignette(d); break;
    case CALIB_BADPIXEL: init_badpixel(d); break;
    case CALIB_WB: init_wb(d); break;
    case CALIB_BLC:
      // Without a successful calibration the pipeline keeps its own levels; an area of zeros is
      // not sent.
      if (site_rec(CALIB_BLC)[2] == 1) send_blc(d);
      break;
    default: break;
  }
  const UB* r = site_rec(site);
  printk("[CAL]init site %02d: enable:%d status:0x%02x size:%d(%s)", site, r[3], r[2], static_cast<int>(get32(r + 4)),
         kNames[site]);
  return 0;
}

// Fails until init_vignette has set the pointers. The four planes of 3072 bytes, at 26, 3098, 6170
// and 9242 of the table, are passed by address, so the table must stay in place afterwards.
INT calib_apply_vignette(int i) {
  if (i < 0 || i >= CALIB_VIG_TABLES || g.vig.table[i] == nullptr) return -1;
  const UB* t = g.vig.table[i];
  UB rec[24] = {};
  rec[0] = 1;
  std::memcpy(rec + 1, t + 1, 4);
  for (int p = 0; p < 4; ++p) put32(rec + 8 + 4 * p, dram_addr(t + 26 + 3072 * p));
  return img_dispatch(0xb600084au, reinterpret_cast<VP_INT>(rec), reinterpret_cast<VP_INT>(t + 9));
}

const calib_vig_info_t& calib_vig_info(void) { return g.vig; }

INT calib_startup(calib_obj_rec_t* records) {
  INT first = 0;
  // Keeps the first failure only; the start goes on regardless, so one bad object does not keep
  // the others from loading.
  auto note = [&first](INT r) {
    if (r < 0 && first == 0) first = r;
  };
  lens_info_t lens{};
  lens_get_info(&lens);
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  UB table[CALIB_TABLE_ROWS * CALIB_SITE_REC];
  calib_build_site_table(lens.b3, cfg.cfg1, table);
  // Has to come before calib_init_status and the loads, which copy their fresh records from this
  // table.
  calib_set_site_table(table);
  note(calib_init_status());
  if (stored_size(4) != 0) nvd_api_erase(CALIB_NVD_INSTANCE, 4);
  for (int id = 2; id <= 4; ++id) note(calib_load_id(id, records != nullptr ? &records[id - 2] : nullptr));
  // Runs after the loads because each site is handed data from its object. The enable flag is read
  // from the status table, not from the table built above.
  for (int s = 1; s <= 12; ++s)
    if (calib_site_enable(s) != 0) calib_init_site(s);
  return first;
}
