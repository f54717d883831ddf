// Bad pixel maps: allocation of the pages, window offsets and mask
// addresses, the DSP's correction command, run-length packing against the
// calibration data, and block detection on raw frames.
#include "image/img_badpix.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "image/img_capture.h"
#include "image/img_path_mode.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "mw/amp_rec.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/memmap.h"
#include "image/img_dsp.h"
#include "flash_layout.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

// The correction strength table: per strength 1..5 three identical
// threshold curves rising from 0x80 to the entry's end value (entries 2 and
// 4 after a flat start of sixteen, the others at once), then a u16
// threshold and a byte.
constexpr UB kCurveEnd[BPC_STRENGTHS] = {0xa4, 0xf9, 0xe9, 0x84, 0x84};
// Number of leading curve entries held at 0x80, indexed by strength minus one like the two arrays
// around it.
constexpr int kFlatStart[BPC_STRENGTHS] = {0, 16, 0, 16, 0};
constexpr UH kThreshold[BPC_STRENGTHS] = {9353, 13385, 12873, 8777, 8777};
constexpr UB kThresholdByte = 3;

using StrengthTable = std::array<UB, BPC_STRENGTHS * BPC_STRENGTH_ENTRY_SIZE>;
// Runs at compile time. An entry is three curves of 256 bytes, the threshold at 768 and 769, and a
// byte at 770; the three last bytes are also copied into the correction command.
constexpr StrengthTable make_strengths() {
  StrengthTable t{};
  for (int s = 0; s < BPC_STRENGTHS; ++s) {
    const int at = s * BPC_STRENGTH_ENTRY_SIZE;
    const int flat = kFlatStart[s], rise = kCurveEnd[s] - 0x80;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i) {
        // The rise is divided with rounding up, so the curve leaves 0x80 right after the flat part
        // and meets its end value exactly at 255. For strength 1 the rise is 36: i = 7 gives (252
        // + 254) / 255 = 1, i = 8 gives (288 + 254) / 255 = 2.
        const int v = i < flat ? 0x80 : 0x80 + (rise * (i - flat) + (255 - flat) - 1) / (255 - flat);
        t[static_cast<std::size_t>(at + 256 * c + i)] = static_cast<UB>(v);
      }
    // Low byte first: 9353 is 0x2489 and is stored as 0x89, 0x24.
    t[static_cast<std::size_t>(at + 768)] = static_cast<UB>(kThreshold[s]);
    t[static_cast<std::size_t>(at + 769)] = static_cast<UB>(kThreshold[s] >> 8);
    t[static_cast<std::size_t>(at + 770)] = kThresholdByte;
  }
  return t;
}
constexpr StrengthTable kStrengths = make_strengths();

// All that the calls share between them. The maps and their page memory come from
// img_bad_pixel_alloc; detection, unpacking and correction then work on them, and use_given
// changes which map they pick.
struct State {
  UB target = 0, save_files = 0, last_mode = 0, use_given = 0;
  bpc_map_desc maps[BPC_MAPS]{};
  // A head of ten bytes with a DRAM address at byte 6, then 16 bytes per map: bit count, packed
  // size, room for packed data and the DRAM address of that data, each a u32.
  UB calib[BPC_CALIB_SIZE]{};
  UB params[BPC_PARAMS_SIZE]{};
  // Nonzero while a map still has to be unpacked; img_unpack_bad_pixel_map clears it once the size
  // has proved right.
  UB unpack_needed[BPC_MAPS] = {0xff, 0xff, 0xff};
  // The allocator hands out a usable pointer and a block pointer, and only the latter may be
  // freed, so it is kept beside the page addresses in maps.
  void* raw_pages[BPC_MAPS][BPC_PAGES]{};  // pool blocks to give back
  UB* strengths = nullptr;                 // the table where the DSP reads it
  void* strengths_raw = nullptr;
};
State g;

// Address 0 stands for no page and becomes a null pointer instead of being translated.
UB* page_ptr(UW addr) { return addr != 0 ? static_cast<UB*>(dram_ptr(addr)) : nullptr; }
// The entries of maps 0, 1 and 2 start at bytes 10, 26 and 42. sel is not checked, so it has to be
// a valid map number already.
UB* entry(int sel) { return g.calib + 10 + 16 * sel; }

// Each pointer is cleared once freed, so a second call frees nothing. The descriptor is reset as
// well, because page[0] == 0 is how the others recognise a missing map.
void free_map(int sel) {
  for (void*& raw : g.raw_pages[sel])
    if (raw != nullptr) {
      iav_mpl_free(raw);
      raw = nullptr;
    }
  g.maps[sel] = bpc_map_desc{};
}

// The map of a descriptor: the detection's target while the given exposure
// holds on a sensor of kind 0x17, else the mode's selector.
int map_of(int mode) {
  // If the sensor gives no configuration, kind stays 0 and the mode decides. The selector may
  // return -1, so the result has to be checked before it indexes maps.
  UB kind = 0;
  sensor_mode_cfg cfg{};
  if (sensor_get_mode_config(&cfg) == 0) kind = cfg.cfg1;
  if (kind == 0x17 && g.use_given != 0) return g.target;
  return img_bad_pixel_map_select(mode);
}

// The window of a mode: the still configuration's for mode 4, the current
// zoom row's for the video modes; the origin of the mode's own (step 0)
// window in *ox, *oy.
bool window_of(int mode, UW* x, UW* y, UW* w, UW* h, UW* ox, UW* oy) {
  if (mode == 4) {
    sensor_mode_cfg cfg{};
    sensor_get_mode_config(&cfg);
    // The mask of 3 keeps the slot number within 0 to 3. Window and origin are set alike here, so
    // a still window has no shift against its origin.
    const sensor_window_slot& s = cfg.still_windows[cfg.still_cfg & 3];
    *x = *ox = s.window_x;
    *y = *oy = s.window_y;
    *w = s.window_width;
    *h = s.window_height;
    return true;
  }
  const sensor_zoom_row* r = sensor_get_current_row();
  sensor_status_t st{};
  // On failure the outputs are left as the caller set them, which is why the callers start from
  // zeros.
  if (r == nullptr || sensor_get_status(&st) != 0 || st.window_table == nullptr) return false;
  *x = r->window_x;
  *y = r->window_y;
  *w = r->window_width;
  *h = r->window_height;
  *ox = st.window_table[0].window_x;
  *oy = st.window_table[0].window_y;
  return true;
}

// The mask window of a mode: its map, the DRAM address of the window's
// first pixel (on the page that makes it byte aligned), the mask pitch and
// the window's size. False when the window is not inside its map (sel is
// set once the window is known).
struct MaskWindow {
  // Stays -1 until the map is chosen; img_bad_correction uses that to tell an unknown map from a
  // window that does not fit.
  int sel = -1;
  UW addr = 0, pitch = 0, w = 0, h = 0;
};
bool mask_window(int mode, MaskWindow* m) {
  // Has to come first: it refuses a selector outside the maps, so the index below is valid, and it
  // refreshes x_off and y_off, which the sums below use.
  if (img_bad_pixel_update_offsets(mode) != 0) return false;
  UW x = 0, y = 0, ox = 0, oy = 0;
  if (!window_of(mode, &x, &y, &m->w, &m->h, &ox, &oy)) return false;
  m->sel = map_of(mode);
  const bpc_map_desc& d = g.maps[m->sel];
  m->pitch = bpc_pitch(d.width);
  // X is cut to 16 bits, so an offset stored modulo 65536 still works: 0xfff8 plus 16 gives 8.
  const UW X = static_cast<UH>(d.x_off + x), Y = static_cast<UW>(d.y_off) + y;
  // A window that ends exactly at the map's edge is accepted; one pixel further is refused.
  if (d.page[0] == 0 || X + m->w > d.width || Y + m->h > d.height) return false;
  return img_get_bad_pixel_map_offset(mode, static_cast<int>(x), static_cast<int>(y), &m->addr) == 0;
}

}  // namespace

// ------------------------------------------------------------ packing

int bpc_rle_unpack(const UB* packed, UW size, UB* out, UW* capacity) {
  // Each packed byte counts the good pixels before a bad one; 255 means 255 good pixels with no
  // bad one after them. The bytes 3 and 4 unpack to one byte 0x08 with count 1: three good, one
  // bad, four good.
  if (capacity == nullptr) return 0;
  // On entry the room in out, on return the bytes written. 0 reports bad arguments or too little
  // room, while the return value is the count of bad pixels found so far.
  const UW cap = *capacity;
  if (packed == nullptr || out == nullptr) {
    *capacity = 0;
    return 0;
  }
  int count = 0;
  UW produced = 0, pos = 0;  // bit position within the current byte
  UB cur = 0;
  const auto emit = [&]() -> bool {
    if (produced >= cap) return false;
    out[produced++] = cur;
    cur = 0;
    pos = 0;
    return true;
  };
  for (UW i = 0; i < size; ++i) {
    UW run = packed[i];
    const bool last = i + 1 == size;
    const bool bad = packed[i] != 255 && !last;  // the last byte only ends the run
    // Finishes bytes as long as the run reaches a byte's end. A run of 255 from bit 5 uses 3 bits
    // to close the byte, then writes 31 zero bytes and leaves 4 bits.
    while (pos + run >= 8) {
      run -= 8 - pos;
      pos = 8;
      if (!emit()) {
        printk("decompressed badpix mask exceed limitation");
        *capacity = 0;
        return count;
      }
    }
    // The rest of the run is too short to fill the byte, so pos is at most 7 here and the mark
    // below falls inside cur.
    pos += run;
    if (bad) {
      cur = static_cast<UB>(cur | 1u << pos);
      ++pos;
      ++count;
      // A mark in bit 7 completes the byte, so it goes out at once and pos is below 8 when the
      // next run starts.
      if (pos == 8 && !emit()) {
        printk("decompressed badpix mask exceed limitation");
        *capacity = 0;
        return count;
      }
    }
  }
  *capacity = produced;
  // Bits of an unfinished byte are neither written nor counted: 10 bits yield a capacity of 1.
  return count;
}

int bpc_rle_pack(const UB* mask, UW bits, UB* out, UW* capacity) {
  // The inverse of bpc_rle_unpack, with the same use of capacity. bits is the length of the mask
  // in pixels, pixel 0 being bit 0 of the first byte.
  if (capacity == nullptr) return 0;
  const UW cap = *capacity;
  if (mask == nullptr || out == nullptr) {
    *capacity = 0;
    return 0;
  }
  int count = 0;
  UW produced = 0, run = 0;
  bool over = false;
  const auto emit = [&](UB v) {
    if (produced >= cap) {
      over = true;
      return;
    }
    out[produced++] = v;
  };
  for (UW b = 0; b < bits && !over; ++b) {
    if (((mask[b >> 3] >> (b & 7)) & 1u) == 0) {
      // A full run goes out as 255 and starts again, so the byte before a bad pixel is at most 254
      // and cannot be mistaken for it. A bad pixel after exactly 255 good ones becomes 255, 0.
      if (++run == 255) {
        emit(255);
        run = 0;
      }
    } else {
      emit(static_cast<UB>(run));
      run = 0;
      ++count;
    }
  }
  // The closing run is written even when it is 0, since the unpacker takes the last byte as a run
  // without a bad pixel. A mask of 8 bits with only bit 7 set packs to 7, 0; without the 0 that
  // mark would be lost.
  if (!over) emit(static_cast<UB>(run));
  if (over) {
    printk("compressed badpix mask exceed limitation");
    *capacity = 0;
    return count;
  }
  *capacity = produced;
  return count;
}

// Page k is the whole mask moved up by k bits, so that a window starting at any pixel finds a page
// where that pixel sits at the wanted bit of a byte.
void bpc_build_pages(const UB* in, UW row_bytes, UW rows, UB* const* pages) {
  const UW n = row_bytes * rows;
  for (int k = 1; k < BPC_PAGES; ++k) {
    UB* out = pages[k - 1];
    // A page that was not allocated is skipped; the others do not depend on it, as each is made
    // from page 0.
    if (out == nullptr) continue;
    UB carry = 0;  // the rows follow each other: the carry runs on
    for (UW i = 0; i < n; ++i) {
      // With k = 1 the bytes 0x80, 0x00 become 0x00, 0x01: bit 7 leaves the first byte as carry
      // and enters the second at bit 0. The shift leaves the low k bits empty, so adding the carry
      // cannot disturb others.
      out[i] = static_cast<UB>((in[i] << k) + carry);
      carry = static_cast<UB>(in[i] >> (8 - k));
    }
  }
}

// Has to run again after page 0 changes, or the shifted pages keep the former marks.
void img_build_bad_pixel_pages(bpc_map_desc* d) {
  if (d == nullptr || d->page[0] == 0) return;
  UB* pages[BPC_PAGES - 1];
  for (int k = 1; k < BPC_PAGES; ++k) pages[k - 1] = page_ptr(d->page[k]);
  bpc_build_pages(page_ptr(d->page[0]), d->width / 8u, d->height, pages);
  printk("build bad pixel maps");
}

// ------------------------------------------------------------ detection

bpc_detect_params bpc_decode_params(const UB* r) {
  // Reads 17 bytes without a null check, so the callers test the record first. The block sizes lie
  // at the odd offsets 11 and 13, hence the byte-wise reads; byte 15 is not used.
  bpc_detect_params p{};
  p.captures = r[0];
  p.rule = r[1];
  p.method = r[2];
  p.agc_db = r[3];
  p.shutter = get16(r + 4);
  p.upper = get16(r + 6);
  p.lower = get16(r + 8);
  p.save = r[10];
  p.block_w = get16(r + 11);
  p.block_h = get16(r + 13);
  p.distance = r[16];
  return p;
}

// Splits the frame into blocks and compares each sample with the mean of its own Bayer channel in
// its block. Marks are added to the mask and none is cleared, so repeated calls gather them. An
// unknown rule returns -1, a missing or empty frame 0.
int bpc_detect_on(const UH* raw, UW raw_pitch, UW width, UW height, UB* mask, UW mask_pitch,
                  const bpc_detect_params& p, UW* new_count) {
  if (new_count != nullptr) *new_count = 0;
  if (p.rule > 2) return -1;
  if (raw == nullptr || mask == nullptr || width == 0 || height == 0) return 0;
  const UW bw = p.block_w != 0 ? p.block_w : 160, bh = p.block_h != 0 ? p.block_h : 160;
  // The last block of a row or column reaches the edge.
  const UW nx = std::max<UW>(width / bw, 1), ny = std::max<UW>(height / bh, 1);
  const auto bit = [&](UW x, UW y) { return (mask[y * mask_pitch + (x >> 3)] >> (x & 7)) & 1u; };
  const auto set = [&](UW x, UW y) { mask[y * mask_pitch + (x >> 3)] = static_cast<UB>(mask[y * mask_pitch + (x >> 3)] | 1u << (x & 7)); };
  UW fresh = 0, total = 0;
  for (UW by = 0; by < ny; ++by)
    for (UW bx = 0; bx < nx; ++bx) {
      const UW x0 = bx * bw, y0 = by * bh;
      const UW x1 = bx + 1 == nx ? width : x0 + bw, y1 = by + 1 == ny ? height : y0 + bh;
      // At least 1, so that a block one pixel wide or high does not divide by zero below.
      const UW half_w = std::max<UW>((x1 - x0) / 2, 1), half_h = std::max<UW>((y1 - y0) / 2, 1);
      // Mean of each Bayer channel: each row's samples over half the block
      // width, those over half the block height.
      UW mean[4] = {};
      for (UW c = 0; c < 4; ++c) {
        const UW cx = c & 1u, cy = c >> 1;
        UW acc = 0;
        // Starts at the first row of the channel's parity inside the block: from y0 = 5, even rows
        // start at 6 and odd rows at 5. The columns are handled the same way.
        for (UW y = y0 + ((cy + 2 - (y0 & 1u)) & 1u); y < y1; y += 2) {
          UW s = 0;
          for (UW x = x0 + ((cx + 2 - (x0 & 1u)) & 1u); x < x1; x += 2) s += raw[y * raw_pitch + x] & 0xfffu;
          acc += s / half_w;
        }
        mean[c] = acc / half_h;
      }
      UW lo[4], hi[4];
      for (int c = 0; c < 4; ++c) {
        const UW m = mean[c];
        // The limits are thousandths of the mean: a mean of 1000 with upper 300 allows 300 above
        // it. The lower margin is capped at the mean, since m - down is unsigned and would wrap.
        const UW up = m * p.upper / 1000, down = std::min<UW>(m * p.lower / 1000, m);
        // Rule 0 looks for bright pixels only, as no sample is below 0; rule 1 for dark ones only,
        // as no 12-bit sample exceeds 4095. Rule 2 keeps both limits.
        lo[c] = p.rule == 0 ? 0 : m - down;
        hi[c] = p.rule == 1 ? 4095 : m + up;
        // With a distance set, hi is no longer a level but the smallest deviation that counts, in
        // thousandths of the room above the mean: a mean of 95 with upper 100 gives 100 * 4000 /
        // 1000 = 400.
        if (p.rule == 0 && p.distance != 0) hi[c] = m < 4095 ? UW{p.upper} * (4095 - m) / 1000 : 0;
      }
      for (UW y = y0; y < y1; ++y)
        for (UW x = x0; x < x1; ++x) {
          const UW c = (x & 1u) + 2 * (y & 1u);
          const UW v = raw[y * raw_pitch + x] & 0xfffu;
          bool bad;
          if (p.rule == 0 && p.distance != 0) {
            // The deviation counts in both directions here, although rule 0 otherwise looks only
            // upwards.
            const UW d = v > mean[c] ? v - mean[c] : mean[c] - v;
            bad = d >= hi[c];
          } else {
            bad = v > hi[c] || v < lo[c];
          }
          if (bad) {
            set(x, y);
            // Two rows up is the same column of the same Bayer channel. Rows 0 and 1 have no such
            // neighbour, and y - 2 would wrap there.
            if (y >= 2) set(x, y - 2);
            ++fresh;
          }
          if (bit(x, y) != 0 || (y >= 2 && bit(x, y - 2) != 0)) ++total;
        }
    }
  printk("Bad pixel count:%d total_count:%d", static_cast<int>(fresh), static_cast<int>(total));
  if (new_count != nullptr) *new_count = fresh;
  return static_cast<int>(total);
}

int bpc_detect_blocks(const UH* raw, const UB* rec17) {
  if (rec17 == nullptr) return -1;
  const UB* cmd = img_ctx.bpc_cmd;
  // The mask's address, pitch, width and height come from the kept command, so a correction has to
  // have gone out before. Straight after img_bad_pixel_alloc width and height are 0 and nothing is
  // marked.
  const UW addr = get32(cmd + 4), pitch = get32(cmd + 12), w = get32(cmd + 24), h = get32(cmd + 28);
  if (addr == 0 || pitch == 0 || w > pitch * 8) return -1;
  // Raw rows are padded to 32 bytes.
  return bpc_detect_on(raw, img_raw_pitch(w), w, h, page_ptr(addr), pitch, bpc_decode_params(rec17), nullptr);
}

namespace {

// With the 100 ms wait after each try, a capture that keeps failing blocks the caller for at least
// two seconds.
constexpr int kCaptureTries = 20;
constexpr RELTIM kCaptureWaitMs = 100;

struct RawFrame {
  const UH* samples = nullptr;
  UW pitch = 0, w = 0, h = 0;  // pitch in samples
};

// A raw capture of the recorder, tried kCaptureTries times 100 ms apart.
bool capture_raw(UW request, RawFrame* f) {
  alignas(8) std::uint32_t rec[4] = {request, 0, 0, 0};
  for (int i = 0; i < kCaptureTries; ++i) {
    const int r = AMP_rec_raw_capture(reinterpret_cast<const VP_INT*>(rec));
    // The wait comes before the result is looked at, so it spaces out failed requests as well as
    // giving a started one time before the picture is queried.
    dly_tsk(kCaptureWaitMs);
    if (r < 0) continue;
    UW addr = 0, pitch = 0;
    iav_get_raw_pic_info(&addr, &pitch, &f->w, &f->h);
    // Computed in 64 bits, because pitch times height could overflow 32 and pass as a small span.
    // A zero or too large span leaves samples null and counts as a failed try.
    const std::uint64_t span = std::uint64_t(pitch) * f->h;
    f->samples = addr != 0 && span != 0 && span <= 0xffffffffu
                     ? static_cast<const UH*>(dram_span(addr, static_cast<UW>(span)))
                     : nullptr;
    // The pitch arrives in bytes, and samples are two bytes each.
    f->pitch = pitch / 2;
    if (f->samples != nullptr && f->w != 0) return true;
    // Sent here for a frame that cannot be used. After a successful return it is the caller's turn
    // to send it, once the samples have been read.
    AMP_rec_cmd_201d();
  }
  return false;
}

// One whole file by an 8-bit name on drive D.
bool write_file(const char* name, const void* data, UW size) {
  char16_t wide[96] = {};
  // The terminating zero needs a place too, so names of 96 characters or more are refused.
  if (std::strlen(name) >= sizeof wide / sizeof wide[0]) return false;
  mw_str_to_wcs(name, wide);
  ff_file_t* f = ff_fopen(wide, u"w");
  if (f == nullptr) return false;
  const bool ok = ff_fwrite(data, 1, size, f) == size;
  // The close stands first so that it runs even after a short write; the file counts as written
  // only if both succeeded.
  return ff_fclose(f) == 0 && ok;
}

// The raw frame as rows of aligned width, then the mask, under the
// detection's names.
void save_detection(const RawFrame& f, UW aw, const MaskWindow& win, const char* raw_name, const char* map_name) {
  const UW mask = win.addr, pitch = win.pitch, rows = win.h;
  // A frame with rows shorter than the aligned width is not saved, since each row below is read
  // for aw samples. Write errors are not reported: saving does not decide the detection's result.
  if (f.samples != nullptr && f.pitch >= aw) {
    printk("saving bpc raw:%s width_align:%d height:%d", raw_name, static_cast<int>(aw), static_cast<int>(f.h));
    if (f.pitch == aw) {
      write_file(raw_name, f.samples, 2 * aw * f.h);
    } else {
      // Rows of the DSP's pitch: only each row's aligned width goes out.
      std::size_t n = std::size_t(aw) * f.h;
      void* raw = nullptr;
      void* buf = nullptr;
      if (get_align_buf(&buf, &raw, static_cast<UW>(2 * n), 8, 1) == 0) {
        auto* out = static_cast<UH*>(buf);
        // Closes the gaps between rows: output rows are aw samples apart, input rows f.pitch.
        for (UW y = 0; y < f.h; ++y) std::memcpy(out + std::size_t(y) * aw, f.samples + std::size_t(y) * f.pitch, 2 * aw);
        write_file(raw_name, out, static_cast<UW>(2 * n));
        rel_align_buf(raw, 1);
      }
    }
  }
  if (mask != 0 && pitch != 0) {
    printk("saving bpc map:%s pitch:%d height:%d", map_name, static_cast<int>(pitch), static_cast<int>(rows));
    if (const UB* m = page_ptr(mask)) write_file(map_name, m, pitch * rows);
  }
}

// The statistics enables and black levels as they were, whatever way the
// detection ends.
class KeptPipeline {
 public:
  KeptPipeline() {
    img_get_aaa_stat_enable(enables_);
    std::memcpy(black_, img_ctx.black_level, sizeof black_);
  }
  // Undoes quiet_pipeline in reverse, so the statistics are switched on again only after the black
  // levels are back.
  ~KeptPipeline() {
    img_set_black_level(black_);
    img_set_aaa_stat_enable(enables_);
  }
  // A copy would restore the settings a second time at its own end, so copying is ruled out.
  KeptPipeline(const KeptPipeline&) = delete;
  KeptPipeline& operator=(const KeptPipeline&) = delete;

 private:
  UB enables_[8]{};
  H black_[4]{};
};

// Before each capture: no statistics, black levels 0.
void quiet_pipeline() {
  // The settings are overwritten without being kept, so a KeptPipeline has to exist before the
  // first call.
  const UB off[8] = {};
  img_set_aaa_stat_enable(off);
  const H zero[4] = {};
  img_set_black_level(zero);
}

int ms_since(const SYSTIM& t0) {
  SYSTIM t{};
  get_tim(&t);
  // The two halves are joined before subtracting, so a carry from ltime into utime between the
  // readings does not spoil the difference.
  const std::uint64_t a = (std::uint64_t{t0.utime} << 32) | t0.ltime, b = (std::uint64_t{t.utime} << 32) | t.ltime;
  return static_cast<int>(b - a);
}

}  // namespace

int img_bad_pixel_detect(int target, const UB* rec17) {
  // Byte 0 is the number of captures; zero is refused because the average is divided by it.
  if (rec17 == nullptr || rec17[0] == 0) return -1;
  bpc_keep_params(rec17);
  g.save_files = rec17[10];
  // Set before the window is looked up, because map_of returns this target while the given
  // exposure holds on sensor kind 0x17.
  g.target = static_cast<UB>(target != 0 ? 1 : 0);
  // Decoded from the kept copy, not from rec17, so the block sizes are the clamped ones.
  const bpc_detect_params p = bpc_decode_params(g.params);
  if (p.method > 1) {
    printk("unknown bpc method");
    return -1;
  }
  if (p.rule > 2) return -1;
  sensor_mode_info info{};
  if (sensor_get_mode_info(g.target, &info) != 0 || info.valid == 0) return -1;
  const UW aw = img_raw_pitch(info.capture_width), h = info.capture_height;
  const UW size = aw * h;
  // The marks go into the target map's window, whatever mode's command
  // went out last.
  MaskWindow win;
  UB* mask = mask_window(g.target == 0 ? 4 : 1, &win) ? page_ptr(win.addr) : nullptr;
  const UW mask_pitch = win.pitch, mw = win.w, mh = win.h;
  if (mask == nullptr || mask_pitch == 0 || mw > mask_pitch * 8) {
    printk("bad pixel detect: no map to mark");
    return -1;
  }
  const UW request = g.target == 0 ? IMG_RAW_REQ_STILL : IMG_RAW_REQ_VIDEO;
  SYSTIM t0{};
  get_tim(&t0);
  // From here on every return, failures included, restores the statistics enables and black levels
  // through this object's destructor.
  const KeptPipeline kept;
  const ImgKeptEncoderConfig kept_config;
  // Mode 1 goes with the 16-bit names that write_file opens; bpc_dump_coordinates uses 0 for its
  // 8-bit names.
  const ImgPathMode paths(1);
  // The marks of one frame, within the frame and the mask both.
  const auto detect = [&](const UH* raw, UW raw_pitch, UW fw, UW fh) {
    return bpc_detect_on(raw, raw_pitch, std::min(fw, mw), std::min(fh, mh), mask, mask_pitch, p, nullptr);
  };
  // Makes one frame ready. The pipeline is quietened anew each time, and after true the caller has
  // to send AMP_rec_cmd_201d when done with the samples.
  const auto prepare = [&](RawFrame* f) {
    quiet_pipeline();
    if (img_set_capture_config(info.capture_width, h) != 0 || !capture_raw(request, f)) {
      printk("capture raw failed!");
      return false;
    }
    return true;
  };
  int total = 0;
  bool ok = true;
  char raw_name[64], map_name[32];
  // Method 0 averages all captures and detects once on the result; method 1 detects on each
  // capture and gathers the marks.
  if (p.method == 0) {
    // Sums of up to 255 frames of 12 bits need 20 bits: 32-bit sums.
    void* raw = nullptr;
    void* buf = nullptr;
    if (get_align_buf(&buf, &raw, 4 * size, 8, 1) != 0) {
      printk("cannot get buffer for bad pixel detect!");
      return -1;
    }
    auto* sums = static_cast<UW*>(buf);
    std::memset(sums, 0, 4 * std::size_t(size));
    for (int n = 1; n <= p.captures && ok; ++n) {
      RawFrame f;
      if (!(ok = prepare(&f))) break;
      // The frame may differ in size from what the sensor mode announced, so only the part common
      // to the frame and the sums is added.
      const UW rows = std::min(f.h, h), cols = std::min(f.w, aw);
      for (UW y = 0; y < rows; ++y)
        for (UW x = 0; x < cols; ++x) sums[std::size_t(y) * aw + x] += f.samples[std::size_t(y) * f.pitch + x] & 0xfffu;
      printk("Bad pixel detection capturing : %d (%dx%d)", n, static_cast<int>(aw), static_cast<int>(h));
      AMP_rec_cmd_201d();
    }
    if (ok) {
      // The average in place, as 16-bit samples at the front of the buffer.
      auto* avg = static_cast<UH*>(buf);
      // Works in place only in rising order: avg[i] ends at byte 2i + 2, so it overwrites no sum
      // that is still to be read. The division drops the fraction: 1003 over 4 captures gives 250.
      for (std::size_t i = 0; i < size; ++i) avg[i] = static_cast<UH>(sums[i] / p.captures);
      total = detect(avg, aw, aw, h);
      if (g.save_files != 0) {
        RawFrame f;
        // The saved raw is one further capture, not the average. If it fails, ok is left alone and
        // the detection still counts.
        if (prepare(&f)) {
          std::snprintf(raw_name, sizeof raw_name, "%c:\\%dx%d_%ddb_sht%d_avg%d.raw", 'D', static_cast<int>(aw),
                        static_cast<int>(h), p.agc_db, p.shutter, p.captures);
          std::snprintf(map_name, sizeof map_name, "%c:\\bpc_map_avg%d.bin", 'D', p.captures);
          save_detection(f, aw, win, raw_name, map_name);
          AMP_rec_cmd_201d();
        }
      }
    }
    rel_align_buf(raw, 1);
  } else {
    // The marks of each capture go into the mask at once: a copy of the
    // rows they reach puts the map back when a later capture fails.
    const std::size_t kept_size = std::size_t(mh > 0 ? mh - 1 : 0) * mask_pitch + (mw + 7) / 8;
    void* kept_raw = nullptr;
    void* kept_mask = nullptr;
    if (get_align_buf(&kept_mask, &kept_raw, static_cast<UW>(kept_size), 8, 1) != 0) {
      printk("cannot get buffer for bad pixel detect!");
      return -1;
    }
    std::memcpy(kept_mask, mask, kept_size);
    for (int n = 1; n <= p.captures && ok; ++n) {
      RawFrame f;
      if (!(ok = prepare(&f))) break;
      // Overwritten, not added up: the mask still holds the marks of earlier captures, so each
      // call's total includes them.
      total = detect(f.samples, f.pitch, f.w, f.h);
      if (g.save_files != 0) {
        std::snprintf(raw_name, sizeof raw_name, "%c:\\%dx%d_%ddb_sht%d_or%d.raw", 'D', static_cast<int>(aw),
                      static_cast<int>(h), p.agc_db, p.shutter, n);
        std::snprintf(map_name, sizeof map_name, "%c:\\bpc_map_or%d.bin", 'D', n);
        save_detection(f, aw, win, raw_name, map_name);
      }
      printk("Bad pixel detection capturing : %d (%dx%d) count: %d", n, static_cast<int>(aw), static_cast<int>(h), total);
      AMP_rec_cmd_201d();
    }
    if (!ok) std::memcpy(mask, kept_mask, kept_size);
    rel_align_buf(kept_raw, 1);
  }
  printk("Bad pixel detection(%dx%d) count:%d time:%dms", static_cast<int>(aw), static_cast<int>(h), total, ms_since(t0));
  // A failed capture leaves the map as it was before the pages.
  if (!ok) return -1;
  img_build_bad_pixel_pages(&g.maps[0]);
  return total;
}

int bpc_dump_coordinates(int kind) {
  MaskWindow win;
  const UB* mask = mask_window(kind == 0 ? 4 : 1, &win) ? page_ptr(win.addr) : nullptr;
  const UW mask_pitch = win.pitch, mw = win.w, mh = win.h;
  if (mask == nullptr || mask_pitch == 0 || mw > mask_pitch * 8) return -1;
  RawFrame f;
  if (!capture_raw(kind == 0 ? IMG_RAW_REQ_STILL : IMG_RAW_REQ_VIDEO, &f)) {
    printk("capture raw failed!");
    return -1;
  }
  printk("===== bad pixel coordinates =====");
  char coord_name[40], raw_name[40];
  const char* k = kind == 0 ? "still" : "video";
  std::snprintf(coord_name, sizeof coord_name, "d:\\bpc_coord_%s.txt", k);
  std::snprintf(raw_name, sizeof raw_name, "d:\\bpc_%s_%dx%d.raw", k, static_cast<int>(mw), static_cast<int>(mh));
  const ImgPathMode paths(0);  // 8-bit names
  ff_file_t* text = ff_fopen(coord_name, "w");
  ff_file_t* raw = ff_fopen(raw_name, "w");
  // Both files are required for the work, but each one that did open is closed further down,
  // whichever of the two failed.
  bool ok = text != nullptr && raw != nullptr;
  const UW w = std::min(mw, f.w), h = std::min(mh, f.h);
  for (UW y = 0; y < h && ok; ++y)
    ok = ff_fwrite(f.samples + std::size_t(y) * f.pitch, 2, w, raw) == w;
  int count = 0, result = -1;
  for (UW y = 0; y < h && ok; ++y)
    for (UW x = 0; x < w && ok; ++x) {
      // A coordinate is listed only if both sources agree: bit 15 of the raw sample and the
      // pixel's bit in the mask.
      const bool bad = (f.samples[std::size_t(y) * f.pitch + x] & 0x8000u) != 0 &&
                       ((mask[y * mask_pitch + (x >> 3)] >> (x & 7)) & 1u) != 0;
      result = -1;
      if (!bad) continue;
      char line[16];
      const int n = std::snprintf(line, sizeof line, "%4d,%4d\n", static_cast<int>(x), static_cast<int>(y));
      ok = ff_fwrite(line, 1, static_cast<UW>(n), text) == static_cast<UW>(n);
      if (ok) ++count, result = 0;
    }
  // Sent only now, after the last sample has been read, and also when writing failed.
  AMP_rec_cmd_201d();
  printk("==== verify bad pixel count:%d result:%d ====", count, result);
  if (text != nullptr) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "count=%d", count);
    if (ok) ok = ff_fwrite(line, 1, static_cast<UW>(n), text) == static_cast<UW>(n);
    if (ff_fclose(text) != 0) ok = false;
  }
  if (raw != nullptr && ff_fclose(raw) != 0) ok = false;
  return ok ? result : -1;
}

// ------------------------------------------------------------ maps

int img_bad_pixel_alloc(void) {
  g.use_given = 0;
  // The old pages go back to the pool before new ones are asked for. Calibration record and
  // parameters are cleared too, so they have to be set after this call.
  for (int s = 0; s < BPC_MAPS; ++s) free_map(s);
  std::memset(g.calib, 0, sizeof g.calib);
  std::memset(g.params, 0, sizeof g.params);
  // The table is allocated once and kept over later calls. Without memory the pointer stays null,
  // the commands carry address 0 and the next call tries again.
  if (g.strengths == nullptr) {
    void* t = nullptr;
    if (iav_mpl_alloc(&t, &g.strengths_raw, kStrengths.size()) == 0) {
      g.strengths = static_cast<UB*>(t);
      std::memcpy(g.strengths, kStrengths.data(), kStrengths.size());
    }
  }
  int result = 0;
  for (int s = 0; s < BPC_MAPS; ++s) {
    sensor_mode_info info{};
    // A sensor mode that is not valid leaves its map empty and is not an error; result changes
    // only when memory runs out.
    if (sensor_get_mode_info(s, &info) != 0 || info.valid == 0) continue;
    const UW pitch = bpc_pitch(info.capture_width), rows = info.capture_height;
    bpc_map_desc& d = g.maps[s];
    // The width is that of the padded row, not of the capture, so width / 8 is the byte pitch
    // wherever a map is used.
    d.width = static_cast<UH>(pitch * 8);
    d.height = static_cast<UH>(rows);
    // Each bit asks for one shifted page: 0x10 becomes 0x11, which allocates pages 0 and 4.
    const UW pages = (info.info_e & 0xffu) | 1u;  // page 0 always
    for (int k = 0; k < BPC_PAGES; ++k) {
      if (((pages >> k) & 1u) == 0) continue;
      void* p = nullptr;
      if (iav_mpl_alloc(&p, &g.raw_pages[s][k], pitch * rows) != 0) {
        // A map without all its pages is no map.
        printk("bad pixel map %d: no memory for page %d", s, k);
        // Gives back the pages already obtained for this map. Only the page loop ends here, so the
        // remaining maps are still tried.
        free_map(s);
        result = -1;
        break;
      }
      std::memset(p, 0, pitch * rows);
      d.page[k] = dram_addr(p);
    }
    // The length in bits of the whole padded map. Packing runs over this many pixels, and
    // unpacking has to arrive at the same number.
    if (d.page[0] != 0) put32(entry(s), pitch * rows * 8);
  }
  // Bytes 5 to 8 of each correction record hold the address of page 0, or 0 for a missing map;
  // unpacking writes to the address found there.
  for (int s = 0; s < BPC_MAPS; ++s) put32(img_ctx.bpc_corr[s] + 5, g.maps[s].page[0]);
  // The kept command: off, with the first video map's geometry.
  UB* cmd = img_ctx.bpc_cmd;
  std::memset(cmd, 0, BPC_CMD_SIZE);
  const bpc_map_desc& v = g.maps[1];
  const UW vp = v.width / 8u;
  put32(cmd + 4, v.page[0]);
  put32(cmd + 8, vp * v.height);
  put32(cmd + 12, vp);
  put32(cmd + 64, g.strengths != nullptr ? dram_addr(g.strengths) : 0);
  std::memcpy(cmd + 68, kStrengths.data() + 768, 3);
  cmd[71] = 1;
  return result;
}

int img_bad_pixel_map_select(int mode) {
  g.last_mode = static_cast<UB>(mode);
  // Mode 4 is tied to map 0, while modes 1 and 5 follow the binning of the current zoom row. Any
  // other mode gives -1, which callers must not use as an index.
  if (mode == 4) return 0;
  if (mode != 1 && mode != 5) return -1;
  const sensor_zoom_row* r = sensor_get_current_row();
  if (r == nullptr || r->binning > 2) return -1;  // byte 23 of the row: the map
  return r->binning;
}

int img_bad_pixel_update_offsets(int mode) {
  if (mode == 0) mode = 1;
  const int sel = map_of(mode);
  if (sel < 0 || sel >= BPC_MAPS) {
    printk("img_bad_correction() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  sensor_mode_info info{};
  sensor_get_mode_info(sel, &info);
  UW x = 0, y = 0, w = 0, h = 0, ox = 0, oy = 0;
  if (!window_of(mode, &x, &y, &w, &h, &ox, &oy)) return -1;
  constexpr UW b = 1;  // no binning on this sensor's maps
  bpc_map_desc& d = g.maps[sel];
  // With info_c 8, a window at 100 and an origin at 60 the offset is 48. A window left of its
  // origin wraps, and the cast keeps the low 16 bits.
  d.x_off = static_cast<UH>(info.info_c + (x - ox) / b);
  // Rounded up to an even row: 19 becomes 20, and 18 stays.
  d.y_off = static_cast<UH>((info.info_d + (y - oy) / b + 1) & ~1u);
  return 0;
}

int img_get_bad_pixel_map_offset(int mode, int x, int y, UW* addr) {
  if (mode == 0) mode = 1;
  const int sel = map_of(mode);
  if (sel < 0 || sel >= BPC_MAPS || addr == nullptr) {
    printk("img_get_bad_pixel_map_offset() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  const bpc_map_desc& d = g.maps[sel];
  sensor_mode_cfg cfg{};
  sensor_get_mode_config(&cfg);
  const bool kind6 = cfg.cfg1 == 6;
  const int a = kind6 ? 10 : 8, bb = kind6 ? 5 : 7;
  const int X = static_cast<H>(d.x_off + x);
  // Picks the page that moves the first pixel to a fixed bit, bit 2 for kind 6 and bit 0 for the
  // others. For X = 13 and another kind, p is (8 - 5) % 8 = 3: page 3 holds the pixel at bit 16,
  // and (13 + 7) / 8 = 2 names that byte.
  int p = (a - X % 8) % 8;
  // Page 0 is used when the chosen page was not allocated; it is the one page that an existing map
  // is sure to have.
  if ((cfg.cfg1 == 0x17 && g.use_given != 0) || d.page[p] == 0) p = 0;
  const int off = (d.y_off + y) * static_cast<int>(d.width / 8u) + (X + bb) / 8;
  *addr = d.page[p] + static_cast<UW>(off);
  return 0;
}

int img_bad_correction(int mode, const UB* rec9) {
  if (mode == 0) mode = 1;
  if ((mode != 1 && mode != 4 && mode != 5) || rec9 == nullptr) return -1;
  MaskWindow m;
  const bool inside = mask_window(mode, &m);
  // No map is known for the mode, so there is no record to keep either.
  if (m.sel < 0) return -1;
  UB rec[9];
  std::memcpy(rec, rec9, sizeof rec);  // the caller's record may be the kept one
  std::memcpy(img_ctx.bpc_corr[m.sel], rec, sizeof rec);
  // Checked after the record was stored: the setting is remembered for the map even when its
  // window cannot be corrected now.
  if (!inside) return -1;
  const UW addr = m.addr, pitch = m.pitch, w = m.w, h = m.h;
  const UB s = rec[0];
  if (s > 5) return 0;  // no such strength: nothing sent
  // Strength 0 switches the correction off, but the command still carries a table, so entry 1
  // stands in for it.
  const int ent = s == 0 ? 1 : s;
  UB* cmd = img_ctx.bpc_cmd;
  std::memset(cmd, 0, BPC_CMD_SIZE);
  // The command is off or on in two places, byte 0 with 0 or 3 and byte 71 with 1 or 3; both have
  // to be changed together.
  cmd[0] = s == 0 ? 0 : 3;
  put32(cmd + 4, addr);
  put32(cmd + 8, h * pitch);
  put32(cmd + 12, pitch);
  put32(cmd + 24, w);
  put32(cmd + 28, h);
  const UB* e = bpc_strength_entry(ent);
  // The DSP reads its table from DRAM, at the entry of the strength: strength 3 starts two entries
  // in. The CPU's copy supplies just the three bytes after the curves.
  put32(cmd + 64, g.strengths != nullptr ? dram_addr(g.strengths) + static_cast<UW>((ent - 1) * BPC_STRENGTH_ENTRY_SIZE) : 0);
  std::memcpy(cmd + 68, e + 768, 3);
  cmd[71] = s == 0 ? 1 : 3;
  return img_dsp_bad_pixel_setup(cmd);
}

int img_set_bad_pixel_correction_strength(int mode, UB strength) {
  const int sel = mode == 4 ? 0 : img_bad_pixel_map_select(mode);
  if (sel < 0 || sel >= BPC_MAPS) {
    printk("img_set_bad_pixel_correction_strength() ERROR !!!!!!!!!!!!");
    return 0;
  }
  img_ctx.bpc_corr[sel][0] = strength;
  // Passes the kept record itself, which img_bad_correction copies before writing it back. Its
  // result is dropped, so 0 here does not say that a command went out.
  img_bad_correction(mode, img_ctx.bpc_corr[sel]);
  return 0;
}

int img_get_bad_pixel_map_addr(int sel, UW* out) {
  // Mode number 4 is accepted as another name for map 0. A refused sel also returns 0 and leaves
  // *out untouched.
  const int s = sel == 4 ? 0 : sel;
  if (s < 0 || s >= BPC_MAPS || out == nullptr) {
    printk("img_get_bad_pixel_map_addr() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return 0;
  }
  *out = get32(img_ctx.bpc_corr[s] + 5);
  return 0;
}

int img_unpack_bad_pixel_map(int mode) {
  if (mode == 0) return -1;
  const int sel = mode == 4 ? 0 : img_bad_pixel_map_select(mode);
  if (sel < 0 || sel >= BPC_MAPS) return -1;
  UB rec[9];
  // Starts with map 0's record and is replaced by that of the last higher map unpacked below, so
  // the correction at the end uses the settings of that map.
  std::memcpy(rec, img_ctx.bpc_corr[0], sizeof rec);
  // Goes through every map up to the selected one, not just that one.
  for (int m = 0; m <= sel; ++m) {
    const UB* e = entry(m);
    const UW bits = get32(e), size = get32(e + 4), data = get32(e + 12);
    // Skipped when the map is already unpacked, while the given exposure holds, or when the
    // calibration has no packed data for it.
    if (g.unpack_needed[m] == 0 || g.use_given != 0 || size == 0 || data == 0) continue;
    const bpc_map_desc& d = g.maps[m];
    UB* out = page_ptr(get32(img_ctx.bpc_corr[m] + 5));
    // The size of one page, which bounds what the unpacker may write; afterwards it is the number
    // of bytes produced.
    UW cap = (d.width / 8u) * d.height;
    if (out == nullptr) return -1;
    const int count = bpc_rle_unpack(page_ptr(data), size, out, &cap);
    printk("unpacked badpixel mask: page:%d count:%d size:%d byte", m, count, static_cast<int>(size));
    if (cap * 8 != bits) return -1;  // not this map: the next still tries again
    img_build_bad_pixel_pages(&g.maps[m]);
    g.unpack_needed[m] = 0;
    if (m > 0) std::memcpy(rec, img_ctx.bpc_corr[m], sizeof rec);
  }
  // Sent even if no map needed unpacking, so each call puts the correction in force again.
  return img_bad_correction(mode, rec);
}

int img_save_bad_pixel(int mode) {
  const int sel = mode == 4 ? 0 : img_bad_pixel_map_select(mode);
  if (sel < 0 || sel >= BPC_MAPS) {
    printk("img_save_bad_pixel() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  UB* e = entry(sel);
  const UW bits = get32(e), data = get32(e + 12);
  // Taken from the entry as the room for packed data; the packer replaces it with the size used.
  UW cap = get32(e + 8);
  const UB* mask = page_ptr(g.maps[sel].page[0]);
  if (mask == nullptr || data == 0) return -1;
  const int count = bpc_rle_pack(mask, bits, page_ptr(data), &cap);
  printk("packed badpixel mask: page:%d count:%d size:%d byte", sel, count, static_cast<int>(cap));
  // 0 means the packed mask did not fit, so the size recorded before is not replaced.
  if (cap == 0) return -1;
  put32(e + 4, cap);
  // The header in DRAM has the layout of the kept record: 16 * sel + 14 is the size field at byte
  // 4 of entry sel, after the ten-byte head. Both copies are updated so they agree.
  if (const UW header = get32(g.calib + 6); header != 0) put32(page_ptr(header) + 16 * sel + 14, cap);
  return 0;
}

int bpc_get_calib_record(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, g.calib, sizeof g.calib);
  return 0;
}

// Replaces the whole record, bit counts included, so in has to hold BPC_CALIB_SIZE bytes.
// img_bad_pixel_alloc clears it again.
int bpc_set_calib_record(const UB* in) {
  if (in == nullptr) return -1;
  std::memcpy(g.calib, in, sizeof g.calib);
  return 0;
}

// While this is on, map_of picks the detection's target on sensor kind 0x17 and nothing is
// unpacked over the maps. img_bad_pixel_alloc and bpc_reset switch it off.
void bpc_use_given_exposure_on(void) { g.use_given = 1; }
void bpc_use_given_exposure_off(void) { g.use_given = 0; }
bool bpc_use_given_exposure(void) { return g.use_given != 0; }

const bpc_map_desc* bpc_map(int sel) { return sel >= 0 && sel < BPC_MAPS ? &g.maps[sel] : nullptr; }
const UB* bpc_kept_command(void) { return img_ctx.bpc_cmd; }
const UB* bpc_kept_params(void) { return g.params; }
void bpc_keep_params(const UB* rec17) {
  if (rec17 == nullptr) return;
  std::memcpy(g.params, rec17, sizeof g.params);
  // The block width and height are forced into 24 to 160 in the kept copy: 0 becomes 24 and 500
  // becomes 160. The caller's record is not changed.
  for (int at : {11, 13}) {
    const UH v = std::clamp<UH>(get16(g.params + at), 24, 160);
    put16(g.params + at, v);
  }
}
// Strengths count from 1, so 0, which means off, has no entry and gives null.
const UB* bpc_strength_entry(int s) {
  if (s < 1 || s > BPC_STRENGTHS) return nullptr;
  return kStrengths.data() + (s - 1) * BPC_STRENGTH_ENTRY_SIZE;
}

void bpc_reset(void) { g = State{}; }  // the pools went with the old board

int img_check_bad_pixel_map(const UH* map, const UB* bits, UW rows, UW cols, UW pitch) {
  if (map == nullptr || bits == nullptr) return -1;
  // The bit mask runs on over the whole map, not per row.
  UB mask = 1;
  UW n = 0;
  for (UW y = 0; y < rows; ++y) {
    for (UW x = 0; x < cols; ++x) {
      // Bit 15 of a map sample marks a bad pixel. The map's rows are cols samples apart, while the
      // bit mask has its own pitch in bytes.
      const bool bad = (map[y * cols + x] & 0x8000u) != 0;
      const bool set = (bits[(x + y * pitch * 8) / 8] & mask) != 0;
      // Ends at the first disagreement, in either direction; a map without rows or columns passes
      // with 0.
      if (bad != set) return -1;
      mask = static_cast<UB>(mask << 1);
      if (++n % 8 == 0) mask = 1;
    }
  }
  return 0;
}
