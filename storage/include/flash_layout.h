// Formats the boot chain and the main firmware share on the boot device: the
// partition header in front of every firmware image, the partition table and
// its boot environment, the firmware file's layout header, the partition
// ids, and the NAND placement rules (firmware partitions and media
// partitions). Header-only; every record is built and parsed byte by byte in
// little-endian order, never by casting a host struct onto flash bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// ------------------------------------------------------------------ byte access

namespace flash_le {
constexpr std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
constexpr void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace flash_le

// ------------------------------------------------------------------ partition ids

enum media_partition_id : int {
  MP_BST = 0,
  MP_PTB = 1,
  MP_BLD = 2,
  MP_PBA = 3,
  MP_PRI = 4,
  MP_BAK = 5,
  MP_RMD = 6,
  MP_ROM = 7,
  MP_DSP = 8,
  MP_RAW = 9,
  MP_STG = 10,
  MP_PRF = 11,
  MP_CAL = 12,
  MP_STG2 = 13,
  MP_COUNT = 14,
};
// Firmware partitions: ids 0 to 8, laid out from block 0.
constexpr int kFwPartitions = 9;

inline constexpr std::array<const char*, MP_COUNT> kMediaPartitionName = {
    "bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp", "raw", "stg", "prf", "cal", "stg2"};

constexpr std::uint32_t kPartHeaderMagic = 0xa324eb90u;
constexpr std::uint32_t kPtbEntryMagic = 0x8732dfe6u;
constexpr std::uint32_t kFwFileMagic = 0x33219fbdu;

// ------------------------------------------------------------------ part_header_t

// The seven words a partition header and a table entry both start with.
template <class R>
constexpr void decode_image_words(R& r, const std::uint8_t* p) {
  r.crc32 = flash_le::get32(p);
  r.ver_num = flash_le::get32(p + 4);
  r.ver_date = flash_le::get32(p + 8);
  r.img_len = flash_le::get32(p + 12);
  r.mem_addr = flash_le::get32(p + 16);
  r.flag = flash_le::get32(p + 20);
  r.magic = flash_le::get32(p + 24);
}
template <class R>
constexpr void encode_image_words(const R& r, std::uint8_t* p) {
  flash_le::put32(p, r.crc32);
  flash_le::put32(p + 4, r.ver_num);
  flash_le::put32(p + 8, r.ver_date);
  flash_le::put32(p + 12, r.img_len);
  flash_le::put32(p + 16, r.mem_addr);
  flash_le::put32(p + 20, r.flag);
  flash_le::put32(p + 24, r.magic);
}

// The 256-byte header in front of every firmware partition image.
struct part_header_t {
  static constexpr std::size_t kSize = 256;
  std::uint32_t crc32 = 0;     // CRC-32 of the img_len bytes after the header
  std::uint32_t ver_num = 0;   // major << 16 | minor
  std::uint32_t ver_date = 0;  // year << 16 | month << 8 | day
  std::uint32_t img_len = 0;
  std::uint32_t mem_addr = 0;
  std::uint32_t flag = 0;  // bit 0: not loaded; bit 1: gzip
  std::uint32_t magic = 0;

  static constexpr part_header_t decode(const std::uint8_t* p) {
    part_header_t h;
    decode_image_words(h, p);
    return h;
  }
  // Writes all 256 bytes (the 57 reserved words as 0).
  constexpr void encode(std::uint8_t* p) const {
    for (std::size_t i = 0; i < kSize; ++i) p[i] = 0;
    encode_image_words(*this, p);
  }
};

// ------------------------------------------------------------------ partition table

// One 28-byte entry of the table: the first six words of the programmed
// image's partition header and the entry magic.
struct ptb_entry_t {
  static constexpr std::size_t kSize = 28;
  std::uint32_t crc32 = 0;
  std::uint32_t ver_num = 0;
  std::uint32_t ver_date = 0;
  std::uint32_t img_len = 0;
  std::uint32_t mem_addr = 0;
  std::uint32_t flag = 0;
  std::uint32_t magic = 0;

  static constexpr ptb_entry_t decode(const std::uint8_t* p) {
    ptb_entry_t e;
    decode_image_words(e, p);
    return e;
  }
  constexpr void encode(std::uint8_t* p) const {
    encode_image_words(*this, p);
  }
  // The entry of a freshly programmed image.
  static constexpr ptb_entry_t from_header(const part_header_t& h) {
    return ptb_entry_t{h.crc32, h.ver_num, h.ver_date, h.img_len, h.mem_addr, h.flag, kPtbEntryMagic};
  }
  bool valid() const { return magic == kPtbEntryMagic; }
  constexpr bool operator==(const ptb_entry_t&) const = default;
};

// Byte offset of a partition's entry in the table, -1 for ptb and ids above 8.
// The entries stand in the order bst, bld, pri, bak, rmd, rom, dsp, pba.
constexpr int ptb_entry_offset(int id) {
  switch (id) {
    case MP_BST: return 0;
    case MP_BLD: return 28;
    case MP_PRI: return 56;
    case MP_BAK: return 84;
    case MP_RMD: return 112;
    case MP_ROM: return 140;
    case MP_DSP: return 168;
    case MP_PBA: return 196;
    default: return -1;
  }
}
constexpr int kPtbEntries = 8;

inline constexpr const char* kDefaultCmdline =
    "mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9";

// The boot environment: 688 packed bytes at table offset 224. Multi-byte
// fields sit at odd offsets, so the record is kept as named host fields and
// moved to and from the table at the explicit offsets below.
struct ptb_dev_t {
  static constexpr std::size_t kSize = 688;
  enum Offset : std::size_t {
    kSn = 0,
    kUsbdlMode = 32,
    kAutoBoot = 33,
    kCmdline = 34,
    kRtcOffsetLo = 546,
    kEthMac = 548,
    kLanIp = 554,
    kLanMask = 558,
    kLanGw = 562,
    kAutoDl = 566,
    kTftpd = 567,
    kPriAddr = 571,
    kPriFile = 575,
    kPriComp = 607,
    kRmdAddr = 608,
    kRmdFile = 612,
    kRmdComp = 644,
    kDspAddr = 645,
    kDspFile = 649,
    kDspComp = 681,
    kRtcOffsetHi = 682,
    kMagic = 684,
  };
  std::array<char, 32> sn{};
  std::uint8_t usbdl_mode = 0;
  std::uint8_t auto_boot = 0;
  std::array<char, 512> cmdline{};
  std::uint16_t rtc_offset_lo = 0;
  std::array<std::uint8_t, 6> eth_mac{};
  std::array<std::uint8_t, 4> lan_ip{};
  std::array<std::uint8_t, 4> lan_mask{};
  std::array<std::uint8_t, 4> lan_gw{};
  std::uint8_t auto_dl = 0;
  std::array<std::uint8_t, 4> tftpd{};
  std::uint32_t pri_addr = 0;
  std::array<char, 32> pri_file{};
  std::uint8_t pri_comp = 0;
  std::uint32_t rmd_addr = 0;
  std::array<char, 32> rmd_file{};
  std::uint8_t rmd_comp = 0;
  std::uint32_t dsp_addr = 0;
  std::array<char, 32> dsp_file{};
  std::uint8_t dsp_comp = 0;
  std::uint16_t rtc_offset_hi = 0;
  std::uint32_t magic = 0;

  static ptb_dev_t decode(const std::uint8_t* p) {
    ptb_dev_t d;
    std::memcpy(d.sn.data(), p + kSn, d.sn.size());
    d.usbdl_mode = p[kUsbdlMode];
    d.auto_boot = p[kAutoBoot];
    std::memcpy(d.cmdline.data(), p + kCmdline, d.cmdline.size());
    d.rtc_offset_lo = flash_le::get16(p + kRtcOffsetLo);
    std::memcpy(d.eth_mac.data(), p + kEthMac, 6);
    std::memcpy(d.lan_ip.data(), p + kLanIp, 4);
    std::memcpy(d.lan_mask.data(), p + kLanMask, 4);
    std::memcpy(d.lan_gw.data(), p + kLanGw, 4);
    d.auto_dl = p[kAutoDl];
    std::memcpy(d.tftpd.data(), p + kTftpd, 4);
    d.pri_addr = flash_le::get32(p + kPriAddr);
    std::memcpy(d.pri_file.data(), p + kPriFile, 32);
    d.pri_comp = p[kPriComp];
    d.rmd_addr = flash_le::get32(p + kRmdAddr);
    std::memcpy(d.rmd_file.data(), p + kRmdFile, 32);
    d.rmd_comp = p[kRmdComp];
    d.dsp_addr = flash_le::get32(p + kDspAddr);
    std::memcpy(d.dsp_file.data(), p + kDspFile, 32);
    d.dsp_comp = p[kDspComp];
    d.rtc_offset_hi = flash_le::get16(p + kRtcOffsetHi);
    d.magic = flash_le::get32(p + kMagic);
    return d;
  }
  void encode(std::uint8_t* p) const {
    std::memcpy(p + kSn, sn.data(), sn.size());
    p[kUsbdlMode] = usbdl_mode;
    p[kAutoBoot] = auto_boot;
    std::memcpy(p + kCmdline, cmdline.data(), cmdline.size());
    flash_le::put16(p + kRtcOffsetLo, rtc_offset_lo);
    std::memcpy(p + kEthMac, eth_mac.data(), 6);
    std::memcpy(p + kLanIp, lan_ip.data(), 4);
    std::memcpy(p + kLanMask, lan_mask.data(), 4);
    std::memcpy(p + kLanGw, lan_gw.data(), 4);
    p[kAutoDl] = auto_dl;
    std::memcpy(p + kTftpd, tftpd.data(), 4);
    flash_le::put32(p + kPriAddr, pri_addr);
    std::memcpy(p + kPriFile, pri_file.data(), 32);
    p[kPriComp] = pri_comp;
    flash_le::put32(p + kRmdAddr, rmd_addr);
    std::memcpy(p + kRmdFile, rmd_file.data(), 32);
    p[kRmdComp] = rmd_comp;
    flash_le::put32(p + kDspAddr, dsp_addr);
    std::memcpy(p + kDspFile, dsp_file.data(), 32);
    p[kDspComp] = dsp_comp;
    flash_le::put16(p + kRtcOffsetHi, rtc_offset_hi);
    flash_le::put32(p + kMagic, magic);
  }
  // A reset record: all zero, auto_boot 1, the default command line (at most
  // 511 characters, always terminated), the magic.
  static ptb_dev_t defaults() {
    ptb_dev_t d;
    d.auto_boot = 1;
    set_boot_cmdline(&d, kDefaultCmdline);
    d.magic = kPtbEntryMagic;
    return d;
  }
  // Copies text up to its NUL, at most 511 characters, zero-filling the rest.
  static void set_boot_cmdline(ptb_dev_t* d, const char* text) {
    d->cmdline.fill(0);
    for (std::size_t i = 0; text != nullptr && text[i] != '\0' && i + 1 < d->cmdline.size(); ++i)
      d->cmdline[i] = text[i];
  }
  std::int32_t rtc_offset() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rtc_offset_lo) |
                                     (static_cast<std::uint32_t>(rtc_offset_hi) << 16));
  }
  void set_rtc_offset(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    rtc_offset_lo = static_cast<std::uint16_t>(u);
    rtc_offset_hi = static_cast<std::uint16_t>(u >> 16);
  }
  bool valid() const { return magic == kPtbEntryMagic; }
};

// The whole 2048-byte table. The bytes after the boot environment have no
// meaning and are carried through unchanged.
struct ptb_t {
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kDevOffset = 224;
  static constexpr std::size_t kRestOffset = kDevOffset + ptb_dev_t::kSize;  // 912
  std::array<std::uint8_t, kSize> raw{};

  ptb_entry_t entry(int id) const {
    int off = ptb_entry_offset(id);
    return off < 0 ? ptb_entry_t{} : ptb_entry_t::decode(raw.data() + off);
  }
  void set_entry(int id, const ptb_entry_t& e) {
    int off = ptb_entry_offset(id);
    if (off >= 0) e.encode(raw.data() + off);
  }
  ptb_dev_t dev() const { return ptb_dev_t::decode(raw.data() + kDevOffset); }
  void set_dev(const ptb_dev_t& d) { d.encode(raw.data() + kDevOffset); }

  // Repairs an invalid boot environment (reset to its defaults) and every
  // invalid entry (24 zero bytes and the magic); answers what changed.
  int repair() {
    int changed = 0;
    if (!dev().valid()) {
      std::memset(raw.data() + kDevOffset, 0, ptb_dev_t::kSize);
      set_dev(ptb_dev_t::defaults());
      ++changed;
    }
    for (int i = 0; i < kPtbEntries; ++i) {
      std::uint8_t* p = raw.data() + i * ptb_entry_t::kSize;
      if (flash_le::get32(p + 24) != kPtbEntryMagic) {
        ptb_entry_t{0, 0, 0, 0, 0, 0, kPtbEntryMagic}.encode(p);
        ++changed;
      }
    }
    return changed;
  }
};

// ------------------------------------------------------------------ firmware file header

// {first unit, unit count} of a partition on a boot device.
struct fw_pair_t {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  constexpr bool operator==(const fw_pair_t&) const = default;
};

// The 408-byte layout header at the start of a firmware file: 102 words.
struct fwfile_header_t {
  static constexpr std::size_t kSize = 408;
  static constexpr int kWords = 102;
  enum Word : int {
    kRanges = 0,        // 7 pairs {begin, end}: bst, bld, pba, pri, rmd, rom, dsp
    kMagic = 14,
    kNandLayout = 15,   // 9 pairs, ids 0-8
    kNorLayout = 33,    // 9 pairs
    kSmLayout = 51,     // 9 pairs
    kNandSizes = 69,    // 9 byte sizes, ids 0-8
    kMediaSizes = 78,   // mp-pref, mp-calib, mp-raw, mp-stg2
    kReserveSets = 82,  // 5 sets of 4: pref, calib, raw, stg, stg2
  };
  std::array<std::uint32_t, kWords> w{};

  // The partition ids of the seven image ranges, in header order.
  static constexpr std::array<int, 7> kRangeIds = {MP_BST, MP_BLD, MP_PBA, MP_PRI, MP_RMD, MP_ROM, MP_DSP};
  // Index 0-6 of a partition's range, -1 for ids without one (ptb, bak).
  static constexpr int range_index(int id) {
    for (int i = 0; i < 7; ++i)
      if (kRangeIds[static_cast<std::size_t>(i)] == id) return i;
    return -1;
  }
  std::uint32_t begin(int range) const { return w[static_cast<std::size_t>(2 * range)]; }
  std::uint32_t end(int range) const { return w[static_cast<std::size_t>(2 * range + 1)]; }
  bool present(int range) const { return end(range) > begin(range); }
  std::uint32_t magic() const { return w[kMagic]; }
  std::uint32_t nand_size(int id) const { return w[static_cast<std::size_t>(kNandSizes + id)]; }
  fw_pair_t pair(int base_word, int id) const {
    auto i = static_cast<std::size_t>(base_word + 2 * id);
    return fw_pair_t{w[i], w[i + 1]};
  }

  static constexpr fwfile_header_t decode(const std::uint8_t* p) {
    fwfile_header_t h;
    for (std::size_t i = 0; i < kWords; ++i) h.w[i] = flash_le::get32(p + 4 * i);
    return h;
  }
  constexpr void encode(std::uint8_t* p) const {
    for (std::size_t i = 0; i < kWords; ++i) flash_le::put32(p + 4 * i, w[i]);
  }
};

// ------------------------------------------------------------------ NAND placement

// Default byte sizes of the firmware partitions, ids 0 to 8.
inline constexpr std::array<std::uint32_t, kFwPartitions> kDefaultNandSizes = {
    2048, 262144, 262144, 0, 6291456, 0, 0, 5242880, 2097152};

// Places the nine firmware partitions from block 0: each takes its size in
// whole blocks (block_size a power of two); ids 0-3 start at the running
// block whatever their count, ids 4-8 of count 0 get {0, 0}, so an empty
// partition never moves the ones after it.
constexpr std::array<fw_pair_t, kFwPartitions> nand_place_pairs(const std::array<std::uint32_t, kFwPartitions>& sizes,
                                                                std::uint32_t block_size) {
  std::array<fw_pair_t, kFwPartitions> out{};
  std::uint32_t shift = 0;
  while ((1u << shift) < block_size) ++shift;
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < kFwPartitions; ++i) {
    std::uint32_t n = (sizes[i] >> shift) + ((sizes[i] & (block_size - 1)) != 0 ? 1u : 0u);
    out[i].count = n;
    out[i].first = (i <= 3 || n != 0) ? next : 0;
    next += n;
  }
  return out;
}

// First block after the firmware partitions: the sum of their block counts.
constexpr std::uint32_t nand_fw_end(const std::array<fw_pair_t, kFwPartitions>& pairs) {
  std::uint32_t end = 0;
  for (const auto& p : pairs) end += p.count;
  return end;
}

// NFTL media partitions, in the order of their layout rows.
enum nand_media_part : int { NP_PREF = 0, NP_CALIB = 1, NP_RAW = 2, NP_STG = 3, NP_STG2 = 4, NP_COUNT = 5 };
inline constexpr std::array<const char*, NP_COUNT> kNandMediaName = {"pref", "calib", "raw", "stg", "stg2"};

struct nand_layout_part_t {
  std::uint32_t first = 0;    // first block
  std::uint32_t blocks = 0;   // data plus reserve; 0 = absent
  std::uint32_t reserve = 0;  // reserve blocks per zone
  std::uint32_t zones = 0;
  std::uint32_t copies = 0;   // table copies
  constexpr bool operator==(const nand_layout_part_t&) const = default;
};

// Rounds up without wrapping: a size of up to 0xffffffff stays a size.
constexpr std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1u : 0u); }

// The reserve rule of a media partition of n blocks: z = ceil(n / per)
// zones (at least one), r = max(min_res, ceil((n / z) * res / per)) reserve
// blocks per zone. In 64 bits: a firmware file's reserve set is only data.
struct nand_reserve_t {
  std::uint32_t zones = 0;
  std::uint64_t reserve = 0;
};
constexpr nand_reserve_t nand_reserve_rule(std::uint32_t n, std::uint32_t per, std::uint32_t res,
                                           std::uint32_t min_res) {
  nand_reserve_t out;
  if (per == 0) return out;
  out.zones = ceil_div(n, per);
  if (out.zones == 0) out.zones = 1;
  const std::uint64_t share = static_cast<std::uint64_t>(n / out.zones) * res;
  out.reserve = share / per + (share % per != 0 ? 1u : 0u);
  if (out.reserve < min_res) out.reserve = min_res;
  return out;
}

// A block count that does not fit 32 bits counts as the whole address range:
// it never fits a device.
constexpr std::uint32_t clamp_blocks(std::uint64_t n) {
  return n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
}

// Sizing rule of a media partition of `bytes` with minimum reserve `min_res`,
// `per` blocks to a reserve unit and `res` reserve blocks per unit (1000
// and 24 unless a firmware file's reserve set says otherwise):
// n = ceil(bytes / block), then the reserve rule; the row holds n + r
// blocks. No bytes: no row. No blocks per unit: a row too large for any
// device, so the layout fails instead of dividing by zero.
constexpr nand_layout_part_t nand_media_size(std::uint32_t bytes, std::uint32_t block_bytes, std::uint32_t min_res,
                                             std::uint32_t per = 1000, std::uint32_t res = 24) {
  nand_layout_part_t p;
  if (bytes == 0 || block_bytes == 0) return p;
  const std::uint32_t n = ceil_div(bytes, block_bytes);
  if (per == 0) {
    p.blocks = 0xffffffffu;
    return p;
  }
  const nand_reserve_t rr = nand_reserve_rule(n, per, res, min_res);
  p.blocks = clamp_blocks(n + rr.reserve);
  p.reserve = clamp_blocks(rr.reserve);
  p.zones = rr.zones;
  return p;
}

struct nand_media_layout_t {
  std::array<nand_layout_part_t, NP_COUNT> part{};
  bool out_of_space = false;
  // End of the space for raw, stg2 and stg: the first block of pref (of
  // calib without pref), 0 when not even pref and calib fit.
  std::uint32_t space_end = 0;
};

// Media sizes (bytes) and minimum reserves of the default media layout.
struct nand_media_sizes_t {
  std::uint32_t pref = 512 * 1024;
  std::uint32_t calib = 256 * 1024;
  std::uint32_t raw = 5 * 1024 * 1024;
  std::uint32_t stg2 = 5 * 1024 * 1024;
  std::uint32_t pref_min = 5;
  std::uint32_t calib_min = 5;
  std::uint32_t raw_min = 24;
  std::uint32_t stg2_min = 24;
  std::uint32_t stg_min = 24;
  // Blocks per reserve unit and reserve blocks per unit, rows in the order
  // pref, calib, raw, stg, stg2 (a firmware file's reserve sets).
  std::array<std::uint32_t, NP_COUNT> per{1000, 1000, 1000, 1000, 1000};
  std::array<std::uint32_t, NP_COUNT> res{24, 24, 24, 24, 24};
};

// Lays the media partitions out behind the firmware partitions (first free
// block F) on a device of `total` blocks of `block_bytes`: pref and calib at
// the end, raw and stg2 from F, stg the rest. Rows computed before a failure
// stay (raw may then reach past the space, even past the device: see
// nand_media_owned); out_of_space tells the failure.
constexpr nand_media_layout_t nand_layout_media(std::uint32_t F, std::uint32_t total, std::uint32_t block_bytes,
                                                const nand_media_sizes_t& s = nand_media_sizes_t{}) {
  nand_media_layout_t L;
  if (F >= total) {
    L.out_of_space = true;
    return L;
  }
  nand_layout_part_t pref = nand_media_size(s.pref, block_bytes, s.pref_min, s.per[NP_PREF], s.res[NP_PREF]);
  nand_layout_part_t cal = nand_media_size(s.calib, block_bytes, s.calib_min, s.per[NP_CALIB], s.res[NP_CALIB]);
  if (std::uint64_t{pref.blocks} + cal.blocks > total) {
    L.out_of_space = true;
    return L;
  }
  cal.first = cal.blocks ? total - cal.blocks : 0;
  pref.first = pref.blocks ? total - cal.blocks - pref.blocks : 0;
  L.part[NP_CALIB] = cal;
  L.part[NP_PREF] = pref;
  const std::uint32_t E = total - cal.blocks - pref.blocks;
  L.space_end = E;
  if (F >= E) {
    L.out_of_space = true;
    return L;
  }
  nand_layout_part_t raw = nand_media_size(s.raw, block_bytes, s.raw_min, s.per[NP_RAW], s.res[NP_RAW]);
  raw.first = raw.blocks ? F : 0;
  L.part[NP_RAW] = raw;
  if (std::uint64_t{F} + raw.blocks >= E) {
    L.out_of_space = true;
    return L;
  }
  nand_layout_part_t stg2 = nand_media_size(s.stg2, block_bytes, s.stg2_min, s.per[NP_STG2], s.res[NP_STG2]);
  stg2.first = stg2.blocks ? F + raw.blocks : 0;
  stg2.copies = stg2.blocks ? 16 : 0;
  L.part[NP_STG2] = stg2;
  const std::uint64_t P = std::uint64_t{F} + raw.blocks + stg2.blocks;
  if (P > E) {
    L.out_of_space = true;
    return L;
  }
  if (P == E) return L;
  std::uint32_t n = E - static_cast<std::uint32_t>(P);
  if (s.per[NP_STG] == 0) {
    L.out_of_space = true;
    return L;
  }
  const nand_reserve_t rr = nand_reserve_rule(n, s.per[NP_STG], s.res[NP_STG], s.stg_min);
  const std::uint32_t z = rr.zones;
  if (E % z != 0) n = E - (E % z) - static_cast<std::uint32_t>(P);
  if (std::uint64_t{z} * rr.reserve < n)
    L.part[NP_STG] = nand_layout_part_t{static_cast<std::uint32_t>(P), n, static_cast<std::uint32_t>(rr.reserve), z, 16};
  return L;
}

// What a media row owns on the device: the row when it lies whole inside
// the space the rule gives it (pref and calib at the end of the device; raw,
// stg2 and stg between the firmware partitions and pref), else nothing. A
// row the rule computed before it ran out of space owns no block.
constexpr nand_layout_part_t nand_media_owned(const nand_media_layout_t& L, int row) {
  const nand_layout_part_t p = L.part[static_cast<std::size_t>(row)];
  if (p.blocks == 0 || row == NP_PREF || row == NP_CALIB) return p;
  return std::uint64_t{p.first} + p.blocks <= L.space_end ? p : nand_layout_part_t{};
}

// A device's layout as its rows stand (a host's layout record, on a device
// of `total` blocks): the space for raw, stg2 and stg ends where pref (else
// calib) begins, which the rule placed at the end of the device.
constexpr nand_media_layout_t nand_media_layout_of(const nand_layout_part_t* rows, std::uint32_t total) {
  nand_media_layout_t L;
  for (int i = 0; i < NP_COUNT; ++i) L.part[static_cast<std::size_t>(i)] = rows[i];
  const std::uint64_t ends = std::uint64_t{rows[NP_PREF].blocks} + rows[NP_CALIB].blocks;
  L.space_end = rows[NP_PREF].blocks ? rows[NP_PREF].first
                : rows[NP_CALIB].blocks ? rows[NP_CALIB].first
                : ends <= total        ? total
                                       : 0;
  return L;
}

// Pages the 2048-byte partition table takes on a NAND of this page size.
constexpr std::uint32_t ptb_pages(std::uint32_t page_size) { return ceil_div(ptb_t::kSize, page_size); }

// ------------------------------------------------------------------ ROM file system image

// Header page: {file count, magic}, 0xff up to 2048 bytes; then one 128-byte
// entry per file {name[116] NUL-padded, data offset, size, entry magic}; file
// data from the next 2048-byte boundary, each file on a 2048-byte boundary,
// gaps and the tail 0xff.
constexpr std::uint32_t kRomfsMagic = 0x66fc328au;
constexpr std::uint32_t kRomfsEntryMagic = 0x2387ab76u;
constexpr std::uint32_t kRomfsHeaderBytes = 2048;
constexpr std::uint32_t kRomfsEntryBytes = 128;
constexpr std::uint32_t kRomfsNameBytes = 116;
constexpr std::uint32_t kRomfsAlign = 2048;
