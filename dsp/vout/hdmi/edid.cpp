// EDID of the HDMI sink: block reading with checksums, the base block, the
// CEA-861 extension with the HDMI vendor block, and the timing list. Every
// walk stays inside its 128-byte block and the record's arrays, whatever
// lengths and offsets the sink claims.
#include <array>
#include <cstring>

#include "dsp/edid.h"
#include "sys/printk.h"

namespace {

constexpr int kBlock = 128;
constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
// The HDMI identifier 00-0C-03, stored with its lowest byte first.
constexpr std::array<std::uint8_t, 3> kHdmiOui = {0x03, 0x0c, 0x00};

// The five places that report a block checksum failure.
constexpr std::array<const char*, 5> kChksumText = {
    "E-EDID\t\t\t\tchksum error at segment pointer 0x%x offset 0x%x",
    "E-EDID chksum error\t\t\t\tat segment pointer 0x%x offset 0x%x",
    "E-EDID chksum error at\t\t\t\t\tsegment pointer 0x%x offset 0x%x",
    "E-EDID chksum error at segment\t\t\t\t\t\tpointer 0x%x offset 0x%x",
    "E-EDID chksum error at segment pointer 0x%x\t\t\t\t\toffset 0x%x",
};

// Records the failure and returns -1, so that callers can return its result directly. The flag is
// printed as the segment pointer.
int fail_checksum(edid_info* e, int place, int flag, int offset) {
  e->error = EDID_CHECKSUM;
  e->cable_status = 0x10;
  printk(kChksumText[static_cast<std::size_t>(place)], flag, offset);
  return -1;
}

// The list keeps no count: a slot without an active size is free. A timing stored with a zero
// width or height therefore leaves its slot open, and the next one overwrites it.
bool is_free(const edid_dtd& d) { return d.h_active == 0 || d.v_active == 0; }

edid_dtd* first_free(edid_info* e) {
  for (edid_dtd& d : e->dtd)
    if (is_free(d)) return &d;
  return nullptr;
}

// CEA-861 codes of the 50 Hz family, which includes 25, 100 and 200 Hz. Code 32, 1080p at 24 Hz,
// is left out for that reason.
bool fifty_hz_code(int vic) {
  return (vic >= 17 && vic <= 31) || vic == 33 || (vic >= 37 && vic <= 45) || (vic >= 52 && vic <= 55);
}

// The extension's offset of its detailed timings, kept inside the block:
// below 4 there are neither data blocks nor timings.
int dtd_offset(const std::uint8_t* blk) {
  int d = blk[2];
  if (d < 4) return 0;
  // Byte 127 is the block's checksum, so a claimed offset of 200 is cut to 127 and the walks end
  // before it.
  return d > kBlock - 1 ? kBlock - 1 : d;
}

// Offset of the first vendor block (tag 3) within the data block area, or
// -1. A block that would run past the timings' offset ends the walk.
int find_vendor_block(const std::uint8_t* blk) {
  const int end = dtd_offset(blk);
  for (int o = 4; o < end;) {
    // The top three bits are the tag and the low five the length: 0x65 is tag 3 with 5 bytes. Each
    // step moves on by at least one byte, so even empty blocks cannot stall the walk.
    const int len = blk[o] & 0x1f;
    if (o + 1 + len > end) break;
    if ((blk[o] >> 5) == 3) return o;
    o += 1 + len;
  }
  return -1;
}

// The vendor block must carry the HDMI OUI; without one, the three bytes
// after the extension's first byte are compared.
bool hdmi_signature(const std::uint8_t* blk) {
  const int o = find_vendor_block(blk);
  const std::uint8_t* p = blk + (o < 0 ? 1 : o + 1);
  return std::memcmp(p, kHdmiOui.data(), 3) == 0;
}

// Optional fields shift whatever follows them, so k tracks the current place. The parse stops
// where a needed byte is missing, and fields not reached keep their values.
void parse_vsdb(edid_info* e, const std::uint8_t* blk, int o, int len) {
  // Payload byte k (1-based) is blk[o + k]; none past the block's length.
  auto at = [&](int k, std::uint8_t* out) {
    if (k > len) return false;
    *out = blk[o + k];
    return true;
  };
  // Three bytes of identifier and two of physical address are the least a vendor block can hold
  // here.
  if (len < 5) {
    printk("Illegal length!");
    e->ieee_oui[0] = e->ieee_oui[1] = e->ieee_oui[2] = 0xff;
    return;
  }
  std::memcpy(e->ieee_oui, blk + o + 1, 3);
  std::memcpy(e->phys_addr, blk + o + 4, 2);
  if (len < 6) {
    printk("No extension fields in VSDB");
    return;
  }
  at(6, &e->vsdb_flags);
  at(7, &e->max_tmds);
  if (!at(8, &e->latency_flags)) return;
  int k = 9;
  // The latency bytes are present only if flagged, and the interlaced pair is looked at only along
  // with the first pair. The video flags are thus at byte 9, 11 or 13.
  if (e->latency_flags & 0x80) {
    at(k, &e->video_latency);
    at(k + 1, &e->audio_latency);
    k += 2;
    if (e->latency_flags & 0x40) {
      at(k, &e->i_video_latency);
      at(k + 1, &e->i_audio_latency);
      k += 2;
    }
  }
  if (!(e->latency_flags & 0x20)) return;
  if (!at(k, &e->hdmi_video_flags) || !at(k + 1, &e->hdmi_lengths)) return;
  k += 2;
  // One byte holds two lengths: 0x45 means 2 extended video codes and 5 bytes of 3D data.
  const int vic_len = e->hdmi_lengths >> 5;
  int len_3d = e->hdmi_lengths & 0x1f;
  std::memset(e->hdmi_vic, 0, sizeof e->hdmi_vic);
  for (int i = 0; i < vic_len && i < static_cast<int>(sizeof e->hdmi_vic); ++i)
    if (!at(k + i, &e->hdmi_vic[i])) return;
  // Advances by the claimed count even if fewer codes were kept, since the 3D data starts after
  // all of them.
  k += vic_len;
  const int multi = (e->hdmi_video_flags >> 5) & 3;
  if ((e->hdmi_video_flags & 0x80) && (multi == 1 || multi == 2)) {
    std::uint8_t hi = 0, lo = 0;
    if (len_3d < 2 || !at(k, &hi) || !at(k + 1, &lo)) return;
    // The payload has the high byte first, while the record keeps the low byte first.
    e->struct_all[0] = lo;
    e->struct_all[1] = hi;
    k += 2;
    len_3d -= 2;
    const int all = hi << 8 | lo;
    // Without a mask the structures apply to all of the first 16 video codes. Form 2 brings a mask
    // that picks them by position.
    int mask = 0xffff;
    if (multi == 2) {
      if (len_3d < 2 || !at(k, &hi) || !at(k + 1, &lo)) return;
      e->mask[0] = lo;
      e->mask[1] = hi;
      mask = hi << 8 | lo;
      k += 2;
      len_3d -= 2;
    }
    // Has to come before the entries below: this replaces the structure bits of a code, while
    // edid_svd_add_struct adds to them.
    for (int i = 0; i < EDID_SVDS; ++i)
      if (mask & (1 << i)) edid_svd_set_struct(e, i, all);
  }
  // 2D VIC order entries: order << 4 | structure, then the detail byte for
  // structures 8 and above.
  std::size_t n = 0;
  for (int used = 0; used < len_3d;) {
    std::uint8_t b = 0, detail = 0;
    if (!at(k + used, &b)) return;
    ++used;
    const int structure = b & 0xf;
    // For example, 0x28 names the video code at index 2 with structure 8 and is followed by a
    // detail byte, of which only the high nibble is used.
    if (structure >= 8) {
      if (used >= len_3d || !at(k + used, &detail)) return;
      ++used;
    }
    // Once the array is full, further pairs are no longer stored, but their structures still reach
    // the video code list.
    if (n + 1 < sizeof e->vic_order) {
      e->vic_order[n++] = b;
      e->vic_order[n++] = structure >= 8 ? detail : 0;
    }
    edid_svd_add_struct(e, b >> 4, structure, detail >> 4);
  }
}

void parse_cea(edid_info* e, const std::uint8_t* blk, bool single) {
  const std::uint8_t caps = blk[3];
  if (caps & 0x80) printk("Underscan");
  if (caps & 0x40) {
    e->audio_caps |= 0x0000000du;
    printk("Basic audio");
  }
  if (caps & 0x20) {
    e->color_formats |= 2;
    printk("YCbCr 4:4:4");
  }
  if (caps & 0x10) {
    e->color_formats |= 4;
    printk("YCbCr 4:2:2");
  }
  const int end = dtd_offset(blk);
  for (int o = 4; o < end;) {
    const int tag = blk[o] >> 5, len = blk[o] & 0x1f;
    // A block that claims to reach past the area ends the walk, and the timings after the area are
    // still read.
    if (o + 1 + len > end) break;
    if (tag == 1) {
      // Audio descriptors are three bytes each, and an incomplete last one is left out.
      for (int i = 0; i + 3 <= len; i += 3) {
        const int fmt = (blk[o + 1 + i] >> 3) & 0xf;
        if (fmt == 0 || fmt >= 9) printk("reserved");
      }
    } else if (tag == 2) {
      for (int i = 1; i <= len; ++i) {
        // Bit 7 is dropped, as it marks a native format and is not part of the code.
        const int vic = blk[o + i] & 0x7f;
        // The index is the zero-based position in the list, by which the 3D fields of the vendor
        // block refer to it.
        edid_svd_set_vic(e, i - 1, vic);
        edid_add_vic_timing(e, vic);
        // Each cleared bit spares edid_parse_base the fallback timing: bit 0 stands for codes 6
        // and 7, bit 1 for 21 and 22.
        if (vic == 6 || vic == 7) e->sd_missing &= ~1u;
        if (vic == 21 || vic == 22) e->sd_missing &= ~2u;
        e->fifty_hz = fifty_hz_code(vic) ? 1 : 0;
      }
    } else if (tag == 3) {
      parse_vsdb(e, blk, o, len);
    }
    o += 1 + len;
  }
  if (end == 0) return;
  for (int o = end; o + 18 <= kBlock - 1; o += 18) {
    // A pixel clock of zero marks the end of the timings, and the rest is padding.
    if (blk[o] == 0 && blk[o + 1] == 0) break;
    edid_parse_dtd(blk + o, e);
    if (single && o > 108) break;
  }
}

void print_descriptor(const std::uint8_t* d) {
  if (d[0] != 0 || d[1] != 0 || d[4] != 0) {
    printk("This is not a monitor descriptor");
    return;
  }
  // One byte longer than the text, so it ends in a zero even if the sink fills all 13 places.
  char text[14] = {};
  std::memcpy(text, d + 5, 13);
  for (char& c : text)
    if (c == '\n') c = 0;
  const int tag = d[3];
  switch (tag) {
    case 0xff: printk("Monitor serial no"); printk("%s", text); break;
    case 0xfe: printk("Ascii string"); printk("%s", text); break;
    case 0xfd: printk("Monitor range limits"); printk("%s", text); break;
    case 0xfc: printk("Monitor name"); printk("%s", text); break;
    case 0xfb: printk("Additinal color point data"); break;
    case 0xfa: printk("Additinal standard timing descriptor"); break;
    case 0x10: printk("Dummy descriptor"); break;
    default: printk(tag > 0x10 ? "Undefined" : "Manufacturer defined descriptors"); break;
  }
}

}  // namespace

// The checksum byte is part of the sum, so an intact block gives 0.
std::uint8_t edid_block_checksum(const std::uint8_t* block) {
  std::uint8_t sum = 0;
  for (int i = 0; i < kBlock; ++i) sum = static_cast<std::uint8_t>(sum + block[i]);
  return sum;
}

void edid_reset(edid_info* edid) {
  *edid = edid_info{};
  // Keeps edid_parse_base from running on an empty record, as it refuses to start with any error
  // set.
  edid->error = EDID_UNREAD;
}

// Fetches the base block and up to four extensions through the reader and sets the pointers by
// their count. The first failed block ends it with a checksum error, except that block 0 gets a
// second try.
int edid_check_segments(edid_info* e, edid_block_reader read) {
  e->color_formats |= 1;
  int flag = 0;
  if (read(0, 0, e->block0) != 0) {
    // The second try passes 1 as the reader's first argument, and block 1 is then read the same
    // way.
    flag = 1;
    if (read(1, 0, e->block0) != 0) return fail_checksum(e, 0, 1, 0);
  }
  e->block0_ptr = e->block0;
  const int count = e->block0[126];
  if (count == 0) return 0;
  if (read(flag, 0x80, e->block1) != 0) return fail_checksum(e, 1, flag, 0x80);
  // A single extension is the CEA block itself. With more, the first one is a map of the others.
  if (count == 1)
    e->cea_ptr = e->block1;
  else
    e->map_ptr = e->block1;
  // With more than four extensions, only the base block and the map are read.
  if (count < 2 || count > 4) return 0;
  if (read(1, 0x100, e->block2) != 0) return fail_checksum(e, 2, 1, 0x100);
  e->block2_ptr = e->block2;
  if (count >= 3) {
    if (read(1, 0x180, e->block3) != 0) return fail_checksum(e, 3, 1, 0x180);
    e->block3_ptr = e->block3;
  }
  if (count == 4) {
    // The fourth extension is checked but not kept.
    std::uint8_t spare[kBlock];
    if (read(1, 0x200, spare) != 0) return fail_checksum(e, 4, 1, 0x200);
  }
  return 0;
}

int edid_parse_base(edid_info* e) {
  // edid_reset leaves an error here that edid_check_segments does not clear on success, so the
  // caller has to store 0 before parsing.
  if (e->error != 0) return -1;
  std::uint8_t* b = e->block0;
  e->sd_missing = 3;
  e->ext_in_block1 = 0;
  if (std::memcmp(b, kHeader.data(), kHeader.size()) != 0) {
    e->error = EDID_BAD_HEADER;
    return -1;
  }
  printk("EDID version %d.%d", b[18], b[19]);
  if (b[18] != 1 || b[19] < 3) {
    e->error = EDID_BAD_VERSION;
    return -1;
  }
  // Pointers into this record's own block0: standard timings from byte 38, and descriptors at 54,
  // 72, 90 and 108.
  for (int k = 0; k < 8; ++k) e->std_timing_ptrs[k] = b + 38 + 2 * k;
  for (int k = 0; k < 4; ++k) e->descriptor_ptrs[k] = b + 54 + 18 * k;
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t* d = e->descriptor_ptrs[k];
    // A nonzero pixel clock marks a detailed timing. The first descriptor without one is printed,
    // and the loop ends there.
    if (d[0] != 0 || d[1] != 0) {
      edid_parse_dtd(d, e);
      continue;
    }
    if (b[24] & 0x40) printk("Prefered timing is invalid");
    printk("Try the monitor descriptors");
    print_descriptor(d);
    break;
  }
  const int count = b[126];
  // The timings of the base block are in the list already when this fails.
  if (count == 0) {
    e->error = EDID_NO_861;
    return -1;
  }
  if (count == 1) {
    // Set before the call below, which uses it to choose between block1 and block2.
    e->ext_in_block1 = 1;
    e->cea_ptr = e->block1;
    edid_parse_cea_ext(e, 1);
    if (!hdmi_signature(e->block1)) {
      e->error = EDID_NO_HDMI;
      return -1;
    }
    e->sink_kind = 2;
  } else {
    if (e->block1[0] != 0xf0) {
      e->error = EDID_BAD_MAP;
      return -1;
    }
    bool first = true;
    for (int n = 1; n <= 2; ++n) {
      const std::uint8_t* blk = n == 1 ? e->block2 : e->block3;
      if (blk[0] != 2) continue;
      edid_parse_cea_ext(e, n);
      // Only the first CEA extension must carry the HDMI signature. A second one adds its timings
      // without that test.
      if (first) {
        first = false;
        if (!hdmi_signature(blk)) {
          e->error = EDID_NO_HDMI;
          return -1;
        }
        e->sink_kind = 2;
      }
    }
  }
  // Adds a standard-definition timing the sink did not list. With codes 6 and 31, bit 0 is cleared
  // and the 50 Hz mark set, so code 21 is added.
  if (e->sd_missing & 1)
    edid_add_vic_timing(e, 6);
  else if ((e->sd_missing & 2) && e->fifty_hz == 1)
    edid_add_vic_timing(e, 21);
  return 0;
}

// The number counts CEA candidates, not EDID blocks: 1 is block1 for a sink with one extension,
// otherwise block2, and 2 is then block3.
int edid_parse_cea_ext(edid_info* e, int block) {
  const std::uint8_t* blk = nullptr;
  if (e->ext_in_block1)
    blk = block == 1 ? e->block1 : nullptr;
  else
    blk = block == 1 ? e->block2 : block == 2 ? e->block3 : nullptr;
  if (blk == nullptr) return -1;
  parse_cea(e, blk, e->ext_in_block1 != 0);
  return 0;
}

int edid_parse_dtd(const std::uint8_t* r, edid_info* e) {
  edid_dtd* d = first_free(e);
  if (d == nullptr) return -1;
  edid_dtd t{};
  t.pixel_clock = static_cast<std::uint16_t>(r[0] | r[1] << 8);
  // Sizes are 12 bits wide, with the upper four in a shared byte: r[2] = 0x80 and r[4] = 0x71 give
  // 0x780 = 1920 active, and with r[3] = 0x18 a blanking of 0x118 = 280.
  t.h_active = static_cast<std::uint16_t>(r[2] | (r[4] >> 4) << 8);
  t.h_blank = static_cast<std::uint16_t>(r[3] | (r[4] & 0xf) << 8);
  t.v_active = static_cast<std::uint16_t>(r[5] | (r[7] >> 4) << 8);
  t.v_blank = static_cast<std::uint16_t>(r[6] | (r[7] & 0xf) << 8);
  // Byte 11 supplies the top two bits of all four sync fields, from the horizontal offset down to
  // the vertical width.
  t.h_sync_offset = static_cast<std::uint16_t>(r[8] | ((r[11] >> 6) & 3) << 8);
  t.h_sync_width = static_cast<std::uint16_t>(r[9] | ((r[11] >> 4) & 3) << 8);
  t.v_sync_offset = static_cast<std::uint16_t>((r[10] >> 4) | ((r[11] >> 2) & 3) << 4);
  t.v_sync_width = static_cast<std::uint16_t>((r[10] & 0xf) | (r[11] & 3) << 4);
  t.h_size = static_cast<std::uint16_t>(r[12] | (r[14] >> 4) << 8);
  t.v_size = static_cast<std::uint16_t>(r[13] | (r[14] & 0xf) << 8);
  t.h_border = r[15];
  t.v_border = r[16];
  t.interlaced = (r[17] >> 7) & 1;
  t.stereo = (r[17] >> 5) & 3;
  t.sync_kind = (r[17] >> 3) & 3;
  // Comes last because the lookup compares the fields decoded above.
  t.vic = static_cast<std::uint8_t>(edid_vic_of_dtd(&t));
  *d = t;
  return 0;
}

int edid_vic_of_dtd(const edid_dtd* t) {
  for (int i = 0; i < 32; ++i) {
    const hdmi_vic_row* r = hdmi_vic_timing_row(i);
    const bool row_i = (r->flags & 4) != 0;
    if (row_i != (t->interlaced != 0)) continue;
    if (t->h_active != r->h_active || t->h_sync_offset != r->h_front_porch) continue;
    // The sink's clock may lie up to 99 units above the row's but not below it.
    if (t->pixel_clock < r->pixel_clock || t->pixel_clock > r->pixel_clock + 99) continue;
    // An interlaced timing may give the lines of one field, so half the row's height matches too.
    const bool v_ok = row_i ? (t->v_active == r->v_active || t->v_active == r->v_active / 2)
                            : t->v_active == r->v_active;
    if (v_ok) return r->vic;
  }
  // Without a match the code of row 0 is returned, so a result equal to it does not prove that the
  // timing was recognised.
  return hdmi_vic_timing_row(0)->vic;
}

int edid_add_vic_timing(edid_info* e, int vic) {
  if (vic <= 0) return -1;
  edid_dtd* d = first_free(e);
  if (d == nullptr) return -1;
  for (int i = 0; i < 32; ++i) {
    const hdmi_vic_row* r = hdmi_vic_timing_row(i);
    // A row can serve two codes. The entry keeps the one asked for, which preserves the picture
    // shape it stands for.
    if (r->vic != vic && r->vic2 != vic) continue;
    edid_dtd t{};
    t.h_active = r->h_active;
    t.v_active = r->v_active;
    t.h_blank = static_cast<std::uint16_t>(r->h_back_porch + r->h_front_porch + r->h_sync);
    t.v_blank = static_cast<std::uint16_t>(r->v_back_porch + r->v_front_porch + r->v_sync);
    t.h_sync_offset = r->h_front_porch;
    t.v_sync_offset = r->v_front_porch;
    t.h_sync_width = r->h_sync;
    t.v_sync_width = r->v_sync;
    t.interlaced = r->flags > 3 ? 1 : 0;
    t.vic = static_cast<std::uint8_t>(vic);
    *d = t;
    return 0;
  }
  return -1;
}

int edid_find_dtd(edid_info* e, int h_active, int v_active, int h_sync_offset, int interlaced) {
  // Replaces any earlier error in the record, so a parse result must be read before this search.
  e->error = 0;
  for (int i = 0; i < EDID_DTDS; ++i) {
    const edid_dtd& d = e->dtd[i];
    if (is_free(d)) continue;
    if (d.h_active == h_active && d.v_active == v_active && d.h_sync_offset == h_sync_offset &&
        (d.interlaced != 0) == (interlaced != 0))
      return i;
  }
  e->error = EDID_NO_TIMING;
  return -1;
}

void edid_svd_set_vic(edid_info* e, int index, int vic) {
  if (index < 0 || index >= EDID_SVDS) return;
  e->svd[index].vic = static_cast<std::uint8_t>(vic);
  printk("VIC[%d] = 0x%02x", index, vic);
}

void edid_svd_set_struct(edid_info* e, int index, int structure) {
  if (index < 0 || index >= EDID_SVDS) return;
  e->svd[index].struct_modes = static_cast<std::uint16_t>(structure);
  printk("VIC[%d].v3d_struct_modes = 0x%04x", index, structure);
}

void edid_svd_add_struct(edid_info* e, int index, int structure, int detail) {
  if (index < 0 || index >= EDID_SVDS || structure < 0 || structure > 15) return;
  edid_svd& s = e->svd[index];
  // Adds to the bits already there, whereas edid_svd_set_struct replaces them.
  s.struct_modes = static_cast<std::uint16_t>(s.struct_modes | 1u << structure);
  if (structure < 8) return;
  // Indexed by the detail nibble: 0 selects all eight bits, 1 the lower four and 6 the upper four,
  // the others one bit each. Values above 10 add no detail, though the structure bit stays set.
  static constexpr std::array<std::uint16_t, 11> kDetail = {0xff, 0x0f, 0x01, 0x02, 0x04, 0x08,
                                                            0xf0, 0x10, 0x20, 0x40, 0x80};
  if (detail >= 0 && detail < static_cast<int>(kDetail.size()))
    s.detail = static_cast<std::uint16_t>(s.detail | kDetail[static_cast<std::size_t>(detail)]);
}

int edid_color_formats(const edid_info* e) { return e->color_formats; }

std::uint32_t edid_audio_caps(const edid_info* e) {
  printk("Audio cap = 0x%.8x", e->audio_caps);
  return e->audio_caps;
}

const char* edid_error_text(int code) {
  switch (code) {
    case 0: return "EDID no error";
    case 0x08: return "EDID bad header";
    case 0x09: return "EDID-861B ver not support";
    case 0x0a: return "EDID CRC error 1st block";
    case 0x0b: return "CRC error extension block";
    case 0x0c: return "No 861B extension";
    case 0x0d: return "No HDMI signature";
    case 0x0e: return "Block map error";
    case 0x0f: return "CRC CEA-861 extension error";
    case 0x10: return "EDID read corrupted";
    case 0x11: return "EDID Checksum error";
    case 0xff: return "EDID unknown";
    default: return "Unknown EDID error code";
  }
}

// Builds one bit per output mode, with the numbers hdmi_mode_to_vic takes. Entries with codes 16
// and 31 give bits 0 and 9, so 0x201. Codes without a mode are skipped.
std::uint32_t hdmi_vo_mode_of(const edid_info* e) {
  std::uint32_t mask = 0;
  for (const edid_dtd& d : e->dtd) {
    if (is_free(d)) continue;
    const int v = d.vic;
    int bit = -1;
    if (v == 16) bit = 0;
    else if (v == 4) bit = 1;
    else if (v == 2 || v == 3 || v == 14 || v == 15) bit = 2;
    else if (v == 5) bit = 3;
    else if (v == 17 || v == 18 || v == 29 || v == 30) bit = 4;
    else if (v >= 6 && v <= 13) bit = 5;
    else if (v >= 21 && v <= 28) bit = 6;
    else if (v >= 19 && v <= 20) bit = v - 12;
    else if (v >= 31 && v <= 34) bit = v - 22;
    if (bit >= 0) mask |= 1u << bit;
  }
  return mask;
}

int hdmi_mode_to_vic(int mode, int aspect) {
  // Aspect 2 picks the 16:9 code of a pair, such as 7 instead of 6. Modes with a single code
  // ignore it.
  const bool wide = aspect == 2;
  switch (mode) {
    case 0: return 16;
    case 1: return 4;
    case 2: return wide ? 3 : 2;
    case 3: return 5;
    case 4: return wide ? 18 : 17;
    case 5: return wide ? 7 : 6;
    case 6: return wide ? 22 : 21;
    case 7: return 19;
    case 8: return 20;
    case 9: return 31;
    case 11: return 33;
    case 12: return 34;
    default: return 0xffff;
  }
}
