// Bulk-only transport command cycle and the SCSI command set of the
// mass-storage class: a removable disk, or a single-track CD for units with
// the CD-ROM attribute.
#include <algorithm>
#include <array>
#include <cstring>

#include "sys/printk.h"
#include "usb/msc.h"
#include "usb/msc_bot.h"

namespace {

// Runs the mass-storage command cycle: msc_command_cycle parses a command wrapper, stores it in
// the shared State s, and lets a hook or execute pick the handler. The handler moves its data
// through the transport, counts the bytes in s.moved and leaves sense data on failure. From the
// outcome and that count the cycle decides whether to halt a pipe, then sends the status wrapper.
// Handlers keep their working data in the one State, so commands must run one at a time.
// msc_scsi_start has to come first, since it supplies the transport and both buffers.
constexpr int kMaxLuns = 16;
// For media of this type read_toc takes the lead-out from the capacity instead of looking for a
// volume descriptor, and cd_adjust may act.
constexpr std::uint32_t kDiscImage = 139;

// Sense keys and additional sense codes.
constexpr std::uint8_t kNoSense = 0x0, kNotReady = 0x2, kMediumError = 0x3, kIllegal = 0x5, kUnitAttention = 0x6,
                       kDataProtect = 0x7, kAborted = 0xb, kMiscompare = 0xe;
constexpr std::uint8_t kAscInvalidField = 0x24, kAscNoMedium = 0x3a, kAscChanged = 0x28, kAscReadError = 0x11,
                       kAscWriteError = 0x03, kAscProtected = 0x27, kAscMiscompare = 0x1d, kAscParam = 0x26,
                       kAscLbaRange = 0x21, kAscDataPhase = 0x4b;

// Fields of SCSI commands and replies are big-endian, while the bulk-only wrappers are
// little-endian, hence the two sets of helpers.
void put_be16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  // put_be16 keeps the low 16 bits of what it gets: 0x12345678 is stored as 12 34, then 56 78.
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

// Mode pages: code, length, up to 30 data bytes each.
using Page = std::array<std::uint8_t, 32>;
// The order matters: read10 and write10 take their retry counts from entry 0 (code 0x01), verify10
// from entry 3 (code 0x07). Bytes not listed are zero.
constexpr std::array<Page, 9> kPages{{
    {0x01, 0x0a, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x64, 0x00},
    {0x02, 0x0e, 0x80, 0x80},
    {0x03, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20},
    {0x07, 0x0a, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00},
    {0x08, 0x0a},
    {0x09, 0x06},
    {0x0a, 0x06},
    {0x0b, 0x06},
    {0x0c, 0x16},
}};

// GET CONFIGURATION features: code, flags (version << 2, persistent,
// current), additional data.
struct Feature {
  std::uint16_t code;
  std::uint8_t flags;
  // Counts the bytes of data that go to the host; get_configuration copies this many and no
  // padding.
  std::uint8_t length;
  // Sized for the largest entry, the profile list: 16 profiles of 4 bytes.
  std::array<std::uint8_t, 64> data;
};
constexpr std::array<std::uint16_t, 16> kProfiles{0x002b, 0x002a, 0x001b, 0x001a, 0x0017, 0x0016, 0x0015, 0x0014,
                                                  0x0013, 0x0012, 0x0011, 0x0010, 0x000a, 0x0009, 0x0008, 0x0002};
// Gives each profile four bytes, the number in big-endian order and two zeros, so 0x002b becomes
// 00 2b 00 00. The length of 64 must follow the size of kProfiles.
constexpr Feature profile_list() {
  Feature f{0x0000, 0x03, 64, {}};
  for (std::size_t i = 0; i < kProfiles.size(); ++i) {
    f.data[4 * i] = static_cast<std::uint8_t>(kProfiles[i] >> 8);
    f.data[4 * i + 1] = static_cast<std::uint8_t>(kProfiles[i]);
  }
  return f;
}
// Sent in table order. The full list takes 8 header bytes, 36 * 4 bytes of feature headers and 244
// bytes of data, 396 in all; additions must keep it within the 512-byte reply area.
constexpr std::array<Feature, 36> kFeatures{{
    profile_list(),
    {0x0001, 0x0b, 8, {0x00, 0x00, 0x00, 0x02, 0x01}},
    {0x0002, 0x07, 4, {}},
    {0x0003, 0x07, 4, {0x49}},
    {0x0004, 0x08, 4, {0x02}},
    {0x0010, 0x01, 8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}},
    {0x001d, 0x01, 0, {}},
    {0x001e, 0x09, 4, {0x03}},
    {0x001f, 0x04, 4, {0x00, 0x00, 0x01, 0x00}},
    {0x0020, 0x04, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
    {0x0021, 0x0c, 8, {0x3d, 0x0f, 0x00, 0x01, 0x07}},
    {0x0023, 0x08, 8, {}},
    {0x0024, 0x04, 4, {0x80}},
    {0x0026, 0x00, 0, {}},
    {0x0027, 0x00, 4, {}},
    {0x002a, 0x04, 4, {0x01}},
    {0x002b, 0x00, 4, {0x01}},
    {0x002c, 0x00, 4, {0x03}},
    {0x002d, 0x08, 4, {0x1f}},
    {0x002e, 0x04, 4, {0x7f, 0x00, 0x0d, 0x00}},
    {0x002f, 0x08, 4, {0x4e}},
    {0x0033, 0x00, 8, {0x00, 0x00, 0x00, 0x01}},
    {0x0034, 0x00, 4, {0x01, 0x00, 0x00, 0x01}},
    {0x0037, 0x01, 4, {0x00, 0x0f}},
    {0x003a, 0x00, 4, {0x01}},
    {0x003b, 0x00, 4, {0x01}},
    {0x0100, 0x03, 0, {}},
    {0x0101, 0x00, 4, {}},
    {0x0103, 0x00, 4, {0x03, 0x00, 0x01, 0x00}},
    {0x0104, 0x07, 4, {}},
    {0x0105, 0x07, 4, {}},
    {0x0106, 0x07, 4, {0x00, 0x00, 0x00, 0x01}},
    {0x0107, 0x11, 4, {0x0f}},
    {0x0108, 0x03, 20, {}},
    {0x010a, 0x00, 12, {'F', 'D', 'C', 0, 'S', 'T', 'C', 0, 'T', 'O', 'C', 0}},
    {0x010b, 0x00, 4, {0x00, 0x00, 0x00, 0x01}},
}};

struct State {
  const msc_transport_t* t = nullptr;
  // read10 alternates between the two. write10 and verify10 receive into the first; the second
  // takes data to be dropped or the medium's side of a comparison.
  std::array<std::uint8_t*, 2> buf{};
  msc_cbw_t cbw{};
  std::uint8_t lun = 0;
  std::uint32_t moved = 0;  // bytes of the data phase so far
  bool out_ended = false;   // a short packet ended the host's OUT data
  // Stays 1 until the first valid command wrapper, which refreshes the units; msc_host_active
  // reports the inverse.
  std::uint8_t class_start = 1;
  // Set when a changed medium is present, cleared when it is gone or once cd_adjust has used it.
  std::uint8_t new_medium = 0;
  std::uint32_t reading = 0, writing = 0, verifying = 0;
  std::uint32_t cd_counter = 1;
  // A value other than 0x0009 or 0x000a makes get_configuration refuse the command.
  std::uint16_t cd_profile = 0xffff;
  // Sees a command before execute does; an answer of -1 passes the command on, any other answer
  // makes the hook's outcome final.
  int (*hook)(const std::uint8_t*, std::uint8_t*) = nullptr;
  std::array<std::uint8_t, MSC_SENSE_BYTES> sense{};
  std::array<std::array<std::uint8_t, MSC_INQUIRY_BYTES>, kMaxLuns> inquiry{};
  // Working copy that MODE SELECT changes; msc_scsi_start restores the defaults.
  std::array<Page, 9> pages = kPages;
  // Capacity, block size and media type are cached per unit, so reads and writes need no query.
  // They are renewed at class start, on a changed medium and by query_capacity.
  std::array<std::uint32_t, kMaxLuns> capacity{};
  std::array<std::uint32_t, kMaxLuns> block_size{};
  std::array<std::uint32_t, kMaxLuns> media{};
  // Keeps the bytes of the previous reply, so a builder must write or clear each byte it sends.
  std::array<std::uint8_t, 512> reply{};
  msc_stats_t stats{};
};
State s;

// Builds fixed-format sense data: the key in byte 2, the information field in bytes 3 to 6, the
// codes in bytes 12 and 13. Byte 7 counts the 10 bytes that follow it, which makes 18 in total.
void set_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0, std::uint32_t info = 0) {
  s.sense.fill(0);
  s.sense[0] = 0x70;
  s.sense[2] = key;
  put_be32(&s.sense[3], info);
  s.sense[7] = 10;
  s.sense[12] = asc;
  s.sense[13] = ascq;
}

// Records the reason before the failure is returned, so that a following REQUEST SENSE can explain
// it.
std::uint8_t fail(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0, std::uint32_t info = 0) {
  set_sense(key, asc, ascq, info);
  return MSC_FAILED;
}

// May be null, so callers check it; status_bits turns a missing record into 0, which ready() reads
// as no medium.
msc_lun_rec_t* unit() { return usb_msc_lun_record(s.lun); }
// The units the host may address: a device without a drive still answers
// for LUN 0 as a unit without a medium (Get Max LUN says 0), so the host
// learns NOT READY instead of meeting a halt at every CBW.
int unit_count() { return std::max(1, std::min(usb_msc_lun_count(), kMaxLuns)); }
std::uint32_t status_bits() {
  const msc_lun_rec_t* r = unit();
  return r != nullptr ? r->status : 0;
}
bool ready() {
  const std::uint32_t st = status_bits();
  return (st & MSC_ST_PRESENT) != 0 && (st & MSC_ST_EJECTED) == 0;
}

void take_geometry(int lun) {
  const msc_lun_rec_t* r = usb_msc_lun_record(lun);
  // The range check must precede the indexing. Without a record the cached values stay as they
  // were.
  if (r == nullptr || lun >= kMaxLuns) return;
  const auto i = static_cast<std::size_t>(lun);
  s.capacity[i] = r->capacity;
  s.block_size[i] = r->block_size;
  s.media[i] = r->media_type;
}

// A changed medium is reported once: UNIT ATTENTION when one is there, NOT
// READY when it went away.
int check_unit_attention() {
  const std::uint32_t st = usb_msc_lun_status(s.lun);
  if ((st & MSC_ST_CHANGED) == 0) return 0;
  // Clearing the changed bit makes the report happen once. Clearing the ejected bit as well lets a
  // unit become ready again after an eject, once another medium arrives. The tests below use st,
  // read before the clearing.
  msc_lun_clear_status(s.lun, MSC_ST_CHANGED | MSC_ST_EJECTED | 0x20 | 0x40);
  if ((st & MSC_ST_PRESENT) != 0) {
    set_sense(kUnitAttention, kAscChanged);
    s.new_medium = 1;
    take_geometry(s.lun);  // a new card brings its own size
  } else {
    set_sense(kNotReady, kAscNoMedium);
    s.new_medium = 0;
  }
  return 1;
}

bool data_in() { return (s.cbw.flags & 0x80) != 0; }
// Bytes of the announced data phase still open, also used as the residue of the status wrapper:
// 512 announced and 36 sent leaves 476. The min keeps the unsigned subtraction from wrapping.
std::uint32_t room() { return s.cbw.data_length - std::min(s.moved, s.cbw.data_length); }

// Sends a reply of the data phase, never more than the host asked for.
std::uint8_t send_reply(const std::uint8_t* p, std::uint32_t n) {
  // A host that announced fewer bytes than the reply gets a truncated one. With nothing left to
  // send no packet goes out, and msc_command_cycle settles how the phase ends.
  n = std::min(n, room());
  if (n == 0) return MSC_PASSED;
  if (s.t->send(p, n) != 0) return MSC_TRANSPORT_FAILED;
  s.moved += n;
  return MSC_PASSED;
}

// Sends the status wrapper from inside a handler. MSC_CSW_SENT makes msc_command_cycle return at
// once, without halting a pipe or sending a second status.
std::uint8_t own_csw_failed() {
  return msc_send_csw(MSC_FAILED) == 0 ? MSC_CSW_SENT : MSC_TRANSPORT_FAILED;
}

std::uint32_t lun_capacity() { return s.capacity[s.lun]; }
std::uint32_t lun_block() { return s.block_size[s.lun]; }
bool past_end(std::uint32_t lba, std::uint32_t n) {
  // The sum is formed in 64 bits, because block 0xffffffff plus 2 would wrap to 1. With 1000
  // blocks, block 999 with a count of 1 is accepted and a count of 2 is not.
  return static_cast<std::uint64_t>(lba) + n > lun_capacity();
}

bool medium_read(std::uint8_t* buf, std::uint32_t lba, std::uint32_t n) {
  // The enter and leave callbacks are optional, but must stay paired around the medium access. An
  // answer other than 1 counts as failure.
  if (s.t->enter != nullptr) s.t->enter();
  const int ok = msc_lun_read(s.lun, buf, lba, n);
  if (s.t->leave != nullptr) s.t->leave();
  return ok == 1;
}
bool medium_write(const std::uint8_t* buf, std::uint32_t lba, std::uint32_t n) {
  if (s.t->enter != nullptr) s.t->enter();
  const int ok = msc_lun_write(s.lun, buf, lba, n);
  if (s.t->leave != nullptr) s.t->leave();
  return ok == 1;
}

void build_inquiry(int lun) {
  const msc_lun_rec_t* r = usb_msc_lun_record(lun);
  auto& q = s.inquiry[static_cast<std::size_t>(lun)];
  // The text fields are padded with spaces and carry no terminator, so the whole block starts as
  // spaces and the binary bytes are set afterwards.
  q.fill(0x20);
  const auto text = [](const char* v, const char* dflt) { return v != nullptr ? v : dflt; };
  const char* vs = r != nullptr ? text(r->vendor_specific, "") : "";
  q[0] = r != nullptr && r->cdrom != 0 ? 0x05 : 0x00;
  q[1] = r != nullptr && r->removable != 0 ? 0x80 : 0x00;
  q[2] = 0x00;
  q[3] = 0x02;
  // Counts the bytes after byte 4: 0x1f gives 36 in total, 0x33 gives 56 and so includes the 20
  // vendor-specific bytes from offset 36. inquiry() derives its reply length from this.
  q[4] = vs[0] == '\0' ? 0x1f : 0x33;
  q[5] = q[6] = q[7] = 0x00;
  const auto put = [&q](std::size_t at, std::size_t max, const char* str) {
    // Longer strings are cut to the field; shorter ones leave the spaces, so "VLTA" fills bytes 8
    // to 11 and 12 to 15 stay blank.
    const std::size_t n = std::min(max, std::strlen(str));
    std::memcpy(&q[at], str, n);
  };
  put(8, 8, r != nullptr ? text(r->vendor, "VLTA") : "VLTA");
  put(16, 16, r != nullptr ? text(r->product, "Storage") : "Storage");
  put(32, 4, r != nullptr ? text(r->revision, "v1.0") : "v1.0");
  put(36, 20, vs);
}

// ------------------------------------------------------------ commands

std::uint8_t test_unit_ready() {
  // The change is checked before the command's own fields, so the host learns of a new medium
  // first.
  if (check_unit_attention() != 0) return MSC_FAILED;
  if (s.cbw.data_length != 0) return fail(kIllegal, kAscInvalidField);
  return ready() ? MSC_PASSED : fail(kNotReady, kAscNoMedium);
}

std::uint8_t request_sense() {
  const std::uint32_t alloc = s.cbw.cb[4];
  if (alloc == 0) return fail(kIllegal, kAscInvalidField);
  check_unit_attention();  // a pending change is reported by this very command
  // A copy, because the stored sense is replaced below after it has been delivered. If the send
  // fails, the stored sense stays for another try.
  const std::array<std::uint8_t, MSC_SENSE_BYTES> sent = s.sense;
  if (send_reply(sent.data(), std::min<std::uint32_t>(alloc, MSC_SENSE_BYTES)) != MSC_PASSED) {
    return MSC_TRANSPORT_FAILED;
  }
  // Of the sense keys defined above, each but kNoSense has bit 1 or 2 set, so a delivered error is
  // cleared. An ejected unit goes back to NOT READY instead and keeps reporting it.
  if ((sent[2] & 0x06) != 0) {
    if ((status_bits() & MSC_ST_EJECTED) != 0) set_sense(kNotReady, kAscNoMedium);
    else set_sense(kNoSense, 0);
  }
  return MSC_PASSED;
}

std::uint8_t inquiry() {
  const std::uint8_t* cb = s.cbw.cb;
  // Vital product data pages are refused, and so is a unit number in the top three bits of byte 1
  // beyond the last unit. A pending unit attention is left for a later command.
  if ((cb[1] & 0x01) != 0 || cb[2] != 0 || (cb[1] >> 5) > unit_count() - 1) return fail(kIllegal, kAscInvalidField);
  const auto& q = s.inquiry[s.lun];
  const std::uint32_t alloc = be16(&cb[3]);
  return send_reply(q.data(), std::min<std::uint32_t>(alloc, q[4] + 5u));
}

std::uint8_t mode_select6() {
  const std::uint8_t* cb = s.cbw.cb;
  const std::uint32_t list = cb[4];
  // The list needs at least its 4-byte header and must fit in the announced OUT data; otherwise
  // the receive below would wait for bytes the host does not send.
  if ((cb[5] & 0x03) != 0 || data_in() || s.cbw.data_length < 4 || list < 4 || list > s.cbw.data_length) {
    return fail(kIllegal, kAscInvalidField);
  }
  // The whole parameter list in one receive, then read from memory.
  std::uint8_t* p = s.buf[0];
  std::uint32_t got = 0;
  if (s.t->receive(p, list, &got) != 0 || got != list) return MSC_TRANSPORT_FAILED;
  s.moved += got;
  // Byte 3 is the length of the block descriptors: with 8 the first page starts at offset 12.
  std::uint32_t at = 4 + p[3];  // block descriptors are skipped
  // With no descriptors and a list of 16 bytes, page 0x01 with length 0x0a starts at 4, its 10
  // data bytes go to offsets 2 to 11 of the stored page, and at becomes 16, which ends the loop.
  // Its bytes 3 and 8 are the retry counts for later reads and writes.
  while (at + 2 <= list) {
    const std::uint8_t code = p[at], len = p[at + 1];
    const auto slot = std::find_if(s.pages.begin(), s.pages.end(), [code](const Page& pg) { return pg[0] == code; });
    // Checked before the copy: 30 data bytes are what a Page holds beside its code and length, and
    // the page must end within the received list.
    if (slot == s.pages.end() || len > 30 || at + 2 + len > list) return fail(kIllegal, kAscParam, 0x02);
    (*slot)[1] = len;
    std::memcpy(&(*slot)[2], &p[at + 2], len);
    at += 2u + len;
  }
  return MSC_PASSED;
}

// Header, block descriptor and pages of MODE SENSE into the reply area;
// answers the assembled length.
std::uint32_t mode_assemble(std::uint32_t header) {
  const std::uint8_t* cb = s.cbw.cb;
  const bool dbd = (cb[1] & 0x08) != 0;
  const std::uint8_t want = cb[2] & 0x3f;
  auto& r = s.reply;
  std::fill_n(r.begin(), header, 0);
  std::uint32_t n = header;
  if (!dbd) {
    std::fill_n(&r[n], 8, 0);
    n += 8;
  }
  for (const Page& pg : s.pages) {
    // Code 0x3f selects all pages; a code without a page yields just the header and the optional
    // block descriptor.
    if (want != 0x3f && pg[0] != want) continue;
    // At most 32 bytes a page, since MODE SELECT limits the length to 30. The largest result is 8
    // + 8 + 9 * 32 = 304 bytes, within the reply area.
    std::memcpy(&r[n], pg.data(), pg[1] + 2u);
    n += pg[1] + 2u;
  }
  const std::uint8_t wp = (status_bits() & MSC_ST_WP) != 0 ? 0x80 : 0x00;
  // The header size tells the two layouts apart: the 6-byte command has write protection in byte 2
  // and the descriptor length in byte 3, the 10-byte command has them in byte 3 and bytes 6 to 7.
  if (header == 4) {
    r[2] = wp;
    r[3] = dbd ? 0 : 8;
  } else {
    r[3] = wp;
    put_be16(&r[6], dbd ? 0 : 8);
  }
  return n;
}

std::uint8_t mode_sense6() {
  const std::uint8_t* cb = s.cbw.cb;
  if ((cb[5] & 0x03) != 0) return fail(kIllegal, kAscInvalidField);
  const std::uint32_t alloc = cb[4];
  // When the host allowed no data, the failed status is sent right here, so the cycle adds no
  // halt.
  if (check_unit_attention() != 0) return alloc != 0 ? MSC_FAILED : own_csw_failed();
  if (alloc == 0) return MSC_PASSED;
  const std::uint32_t n = std::min(alloc, mode_assemble(4));
  // The length field does not count itself: page 0x08 with a block descriptor makes 4 + 8 + 12 =
  // 24 bytes, and with enough room the field holds 23.
  s.reply[0] = static_cast<std::uint8_t>(n - 1);
  return send_reply(s.reply.data(), n);
}

std::uint8_t mode_sense10() {
  const std::uint8_t* cb = s.cbw.cb;
  if ((cb[9] & 0x03) != 0) return fail(kIllegal, kAscInvalidField);
  const std::uint32_t alloc = be16(&cb[7]);
  if (alloc == 0) return MSC_PASSED;
  if (check_unit_attention() != 0) return MSC_FAILED;
  const std::uint32_t n = std::min(alloc, mode_assemble(8));
  // The two bytes of the field are not counted; the test keeps an allocation length of 1 from
  // wrapping below zero.
  put_be16(&s.reply[0], n >= 2 ? n - 2 : 0);
  return send_reply(s.reply.data(), n);
}

std::uint8_t start_stop() {
  if (check_unit_attention() != 0) return MSC_FAILED;
  if ((status_bits() & MSC_ST_PRESENT) == 0) {
    set_sense(kNotReady, kAscNoMedium);
    // Without a medium the status goes out directly, so that no pipe is halted for this command.
    return own_csw_failed();
  }
  // Bit 0 asks for start and bit 1 for load or eject, so 2 is an eject, while 0, 1 and 3 need no
  // action here.
  switch (s.cbw.cb[4]) {
    case 0: case 1: case 3: return MSC_PASSED;
    case 2:
      msc_lun_mark_ejected(s.lun);
      // The command itself passes, yet the sense is set already, so a REQUEST SENSE that follows
      // reports the missing medium.
      set_sense(kNotReady, kAscNoMedium);
      return MSC_PASSED;
    default: return fail(kIllegal, kAscInvalidField);
  }
}

std::uint8_t prevent_allow() {
  if (check_unit_attention() != 0) return MSC_FAILED;
  if ((status_bits() & MSC_ST_PRESENT) == 0) {
    set_sense(kNotReady, kAscNoMedium);
    return own_csw_failed();
  }
  // Allowing removal passes; a request to prevent it is refused, as the medium is not locked in.
  return s.cbw.cb[4] != 0 ? fail(kIllegal, kAscInvalidField) : MSC_PASSED;
}

std::uint8_t read_format_capacities() {
  if (check_unit_attention() != 0) return MSC_FAILED;
  // A fixed reply that does not depend on the medium; byte 3 counts the 8 bytes after the 4-byte
  // header.
  static constexpr std::array<std::uint8_t, 12> kList{0, 0, 0, 8, 0x01, 0, 0, 0, 0x03, 0, 0x02, 0};
  return send_reply(kList.data(), std::min<std::uint32_t>(be16(&s.cbw.cb[7]), kList.size()));
}

bool query_capacity() {
  std::uint32_t cap = 0, media = 0;
  std::uint16_t bs = 0;
  // The cached values change only when the query succeeds with a usable block size, which later
  // serves as a divisor.
  if (usb_msc_lun_info(s.lun, &cap, &bs, &media) != 1 || bs == 0) return false;
  s.capacity[s.lun] = cap;
  s.block_size[s.lun] = bs;
  s.media[s.lun] = media;
  return true;
}

std::uint8_t read_capacity() {
  if (check_unit_attention() != 0) return MSC_FAILED;
  // A capacity of 0 counts as no medium; the subtraction below would otherwise turn it into
  // 0xffffffff.
  if ((status_bits() & MSC_ST_EJECTED) != 0 || !query_capacity() || lun_capacity() == 0) {
    return fail(kNotReady, kAscNoMedium);
  }
  std::array<std::uint8_t, 8> r{};
  // The host expects the last block address, not the count: 131072 blocks are reported as
  // 0x0001ffff.
  put_be32(&r[0], lun_capacity() - 1);
  put_be32(&r[4], lun_block());
  return send_reply(r.data(), r.size());
}

// After a change of medium, waits for the first chunk that starts with 01 00 and adds the counter
// to its byte 4. The counter then grows and new_medium is cleared, so a medium is adjusted once:
// by 1 the first time after a start, by 2 the next.
void cd_adjust(std::uint8_t* chunk) {
  const msc_lun_rec_t* r = unit();
  if (s.media[s.lun] == kDiscImage && s.new_medium != 0 && r != nullptr && r->cdrom != 0 && chunk[0] == 0x01 &&
      chunk[1] == 0x00) {
    chunk[4] = static_cast<std::uint8_t>(chunk[4] + s.cd_counter);
    ++s.cd_counter;
    s.new_medium = 0;
  }
}

// Holds a busy flag of State for the life of a handler; the destructor clears it on every return
// path, of which the handlers have many.
struct InProgress {
  explicit InProgress(std::uint32_t& f) : flag(f) { flag = 1; }
  ~InProgress() { flag = 0; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  std::uint32_t& flag;
};

std::uint8_t read10() {
  const InProgress busy(s.reading);
  const std::uint8_t* cb = s.cbw.cb;
  std::uint32_t lba = be32(&cb[2]);
  std::uint32_t left = be16(&cb[7]);
  if (check_unit_attention() != 0) return MSC_FAILED;
  if (!ready()) return fail(kNotReady, kAscNoMedium);
  // Read after the attention check, because a new medium replaces the cached block size there.
  const std::uint32_t bs = lun_block();
  // The announced length must match the command exactly: 8 blocks of 512 bytes need 4096. The
  // product is formed in 64 bits so that a large one cannot wrap into a match.
  if (!data_in() || static_cast<std::uint64_t>(s.cbw.data_length) != static_cast<std::uint64_t>(left) * bs) {
    return fail(kIllegal, kAscInvalidField);
  }
  if (left == 0) return MSC_PASSED;
  if (bs == 0) return fail(kNotReady, kAscNoMedium);
  if (past_end(lba, left)) return fail(kIllegal, kAscLbaRange);
  const std::uint32_t per = std::max<std::uint32_t>(1, MSC_BUF_BYTES / bs);
  // The retry count comes from the mode page; the default of 1 gives two attempts.
  const std::uint32_t tries = s.pages[0][3] + 1u;
  std::size_t which = 0;
  while (left > 0) {
    const std::uint32_t n = std::min(left, per);
    // While one buffer is being sent, the next blocks are read into the other. This relies on post
    // returning only when the earlier transfer is done, since the loop refills that buffer next.
    std::uint8_t* b = s.buf[which];
    bool ok = false;
    for (std::uint32_t a = 0; a < tries && !ok; ++a) {
      ok = medium_read(b, lba, n);
      if (ok) cd_adjust(b);
    }
    if (!ok) {
      // What is queued goes out first, so the stall follows it.
      if (s.t->wait_idle() != 0) return MSC_TRANSPORT_FAILED;
      // The information field carries the first block of the failed chunk, which need not be the
      // bad block itself.
      return fail(kMediumError, kAscReadError, 0, lba);
    }
    if (const int err = s.t->post(b, n * bs); err != 0) {
      printk("[msc] bulkin send err: %d", err);
      return MSC_TRANSPORT_FAILED;
    }
    s.moved += n * bs;
    lba += n;
    left -= n;
    which ^= 1;
  }
  // The last data must have left before the cycle sends the status wrapper on the same pipe.
  return s.t->wait_idle() == 0 ? MSC_PASSED : MSC_TRANSPORT_FAILED;
}

bool receive_into(std::uint8_t* b, std::uint32_t n) {
  std::uint32_t got = 0;
  if (s.t->receive(b, n, &got) != 0) return false;
  s.moved += got;
  // Fewer bytes than requested means a short packet ended the phase. That is no transport error,
  // so callers must look at out_ended themselves.
  if (got < n) s.out_ended = true;
  return true;
}

bool write_blocks(const std::uint8_t* b, std::uint32_t lba, std::uint32_t n) {
  // Byte 8 of the page is the write retry count; the default of 1 gives two attempts.
  const std::uint32_t tries = s.pages[0][8] + 1u;
  bool ok = false;
  for (std::uint32_t a = 0; a < tries && !ok; ++a) ok = medium_write(b, lba, n);
  return ok;
}

std::uint8_t write10() {
  const InProgress busy(s.writing);
  const std::uint8_t* cb = s.cbw.cb;
  std::uint32_t lba = be32(&cb[2]);
  std::uint32_t left = be16(&cb[7]);
  const std::uint32_t bs = lun_block();
  // Tested first, because the block size divides the buffer size below.
  if (bs == 0) return fail(kNotReady, kAscNoMedium);
  if (data_in() || static_cast<std::uint64_t>(s.cbw.data_length) != static_cast<std::uint64_t>(left) * bs) {
    return fail(kIllegal, kAscInvalidField);
  }
  if (check_unit_attention() != 0) return MSC_FAILED;
  if (!ready()) return fail(kNotReady, kAscNoMedium);
  if (left == 0) return MSC_PASSED;
  if ((status_bits() & MSC_ST_WP) != 0) return fail(kDataProtect, kAscProtected);
  if (past_end(lba, left)) return fail(kIllegal, kAscLbaRange);
  const std::uint32_t per = std::max<std::uint32_t>(1, MSC_BUF_BYTES / bs);
  while (left > 0) {
    const std::uint32_t n = std::min(left, per);
    const std::uint32_t before = s.moved;
    if (!receive_into(s.buf[0], n * bs)) return MSC_TRANSPORT_FAILED;
    if (s.out_ended) {
      // The host sent less than it announced: the whole blocks that came
      // are written, never what the buffer held before.
      const std::uint32_t whole = (s.moved - before) / bs;
      if (whole > 0 && !write_blocks(s.buf[0], lba, whole)) return fail(kMediumError, kAscWriteError, 0, lba);
      return fail(kAborted, kAscDataPhase);
    }
    if (!write_blocks(s.buf[0], lba, n)) {
      // The rest of the announced data is received and dropped, so that the next packet on the OUT
      // pipe is a command wrapper. A short packet ends the loop early, which is why rest may
      // shrink by the full piece.
      for (std::uint32_t rest = (left - n) * bs; rest > 0 && !s.out_ended;) {
        const std::uint32_t piece = std::min(rest, MSC_BUF_BYTES);
        if (!receive_into(s.buf[1], piece)) return MSC_TRANSPORT_FAILED;
        rest -= piece;
      }
      return fail(kMediumError, kAscWriteError, 0, lba);
    }
    lba += n;
    left -= n;
  }
  while (s.moved < s.cbw.data_length && !s.out_ended) {
    if (!receive_into(s.buf[1], std::min(MSC_BUF_BYTES, s.cbw.data_length - s.moved))) break;
  }
  return MSC_PASSED;
}

std::uint8_t verify10() {
  const InProgress busy(s.verifying);
  const std::uint8_t* cb = s.cbw.cb;
  std::uint32_t lba = be32(&cb[2]);
  std::uint32_t left = be16(&cb[7]);
  if (check_unit_attention() != 0) return MSC_FAILED;
  const std::uint32_t bs = lun_block();
  if (!ready() || bs == 0) return fail(kNotReady, kAscNoMedium);
  if (past_end(lba, left)) return fail(kIllegal, kAscLbaRange);
  // With this bit clear the host sends nothing to compare, and the command passes after the medium
  // and range checks without reading the blocks.
  if ((cb[1] & 0x02) == 0) return MSC_PASSED;
  // The bytes to compare come from the host: never wait for more than it sends.
  if (data_in() || static_cast<std::uint64_t>(s.cbw.data_length) != static_cast<std::uint64_t>(left) * bs) {
    return fail(kIllegal, kAscInvalidField);
  }
  const std::uint32_t per = std::max<std::uint32_t>(1, MSC_BUF_BYTES / bs);
  // Verify has its own retry count, in the page with code 0x07.
  const std::uint32_t tries = s.pages[3][3] + 1u;
  while (left > 0) {
    const std::uint32_t n = std::min(left, per);
    const std::uint32_t before = s.moved;
    if (!receive_into(s.buf[0], n * bs)) return MSC_TRANSPORT_FAILED;
    // Part of the bytes to compare never came: nothing was verified.
    if (s.out_ended) return fail(kAborted, kAscDataPhase);
    bool ok = false;
    for (std::uint32_t a = 0; a < tries && !ok; ++a) ok = medium_read(s.buf[1], lba, n);
    if (!ok) return fail(kMediumError, kAscReadError, 0, lba);
    lba += n;
    left -= n;
    // The length is what this chunk received, a full n * bs at this point. After a mismatch the
    // remaining data is not drained as in write10; the cycle halts the OUT pipe instead.
    if (std::memcmp(s.buf[0], s.buf[1], s.moved - before) != 0) return fail(kMiscompare, kAscMiscompare);
  }
  return MSC_PASSED;
}

void msf(std::uint8_t* p, std::uint32_t lba) {
  // Disc times start 150 frames, or 2 seconds, before block 0, at 75 frames a second. Block 0 is
  // 00:02:00; block 10000 becomes frame 10150, which is 02:15:25.
  const std::uint32_t x = lba + 150;
  p[0] = 0;
  p[1] = static_cast<std::uint8_t>(x / 4500);
  p[2] = static_cast<std::uint8_t>((x / 75) % 60);
  p[3] = static_cast<std::uint8_t>(x % 75);
}

std::uint8_t read_toc() {
  const std::uint8_t* cb = s.cbw.cb;
  if (!query_capacity()) return fail(kNotReady, kAscNoMedium);
  std::uint32_t lead_out = lun_capacity();
  if (s.media[s.lun] != kDiscImage) {
    std::uint8_t* b = s.buf[0];
    // An ISO 9660 volume descriptor lies at byte 32768, which is block 64 with 512-byte blocks,
    // and has its identifier at offset 1. The size check comes first, since one block must fit in
    // the buffer.
    if (lun_block() > MSC_BUF_BYTES || !medium_read(b, 64, 1) || std::memcmp(&b[1], "CD001", 5) != 0) {
      return MSC_FAILED;
    }
    // The volume size is stored in both byte orders from offset 80; the big-endian copy is at 84.
    lead_out = be32(&b[84]);
  }
  const bool as_msf = (cb[1] & 0x02) != 0;
  const std::uint32_t alloc = be16(&cb[7]);
  // Bit 7 of the last command byte is an older place for the format field and selects the full
  // table of contents.
  const std::uint8_t format = (cb[9] & 0x80) != 0 ? 2 : cb[2];
  const auto addr = [as_msf](std::uint8_t* p, std::uint32_t lba) {
    if (as_msf) msf(p, lba);
    else put_be32(p, lba);
  };
  auto& r = s.reply;
  std::fill_n(r.begin(), 48, 0);
  std::uint32_t n = 0;
  switch (format) {
    case 0:
      // A 4-byte header and two 8-byte descriptors: track 1 at block 0 and the lead-out, numbered
      // 0xaa.
      n = 20;
      r[2] = 1, r[3] = 1;
      r[5] = 0x14, r[6] = 1;
      addr(&r[8], 0);
      r[13] = 0x14, r[14] = 0xaa;
      addr(&r[16], lead_out);
      break;
    case 1:
      n = 12;
      r[2] = 1, r[3] = 1;
      r[5] = 0x14, r[6] = 1;
      addr(&r[8], 0);
      break;
    case 2: {
      // A 4-byte header and four 11-byte entries: first track, last track, lead-out and track 1.
      // Their addresses are in minutes, seconds and frames even if the host did not ask for that
      // form.
      n = 48;
      r[2] = 1, r[3] = 1;
      std::array<std::uint8_t, 4> lo{};
      msf(lo.data(), lead_out);
      const std::array<std::array<std::uint8_t, 11>, 4> d{{
          {1, 0x16, 0, 0xa0, 0, 0, 0, 0, 1, 0, 0},
          {1, 0x16, 0, 0xa1, 0, 0, 0, 0, 1, 0, 0},
          {1, 0x16, 0, 0xa2, 0, 0, 0, 0, lo[1], lo[2], lo[3]},
          {1, 0x14, 0, 1, 0, 0, 0, 0, 0, 2, 0},
      }};
      for (std::size_t i = 0; i < d.size(); ++i) std::memcpy(&r[4 + 11 * i], d[i].data(), 11);
      break;
    }
    default: return fail(kIllegal, kAscInvalidField);
  }
  const std::uint32_t len = alloc <= n ? alloc : n;
  // The field does not count its own two bytes, so a complete format 0 reply of 20 bytes says 18.
  // The test guards allocation lengths below 2.
  put_be16(&r[0], len >= 2 ? len - 2 : 0);
  return send_reply(r.data(), std::min(alloc, n));
}

std::uint8_t get_configuration() {
  const std::uint8_t* cb = s.cbw.cb;
  if (!query_capacity()) return fail(kNotReady, kAscNoMedium);
  if (s.cd_profile != 0x0009 && s.cd_profile != 0x000a) return fail(kIllegal, kAscInvalidField);
  const std::uint32_t start = be16(&cb[2]);
  const int rt = cb[1] & 0x03;
  const std::uint32_t alloc = be16(&cb[7]);
  auto& r = s.reply;
  std::uint32_t n = 8;
  for (const Feature& f : kFeatures) {
    // Type 0 takes the features from the starting code on, type 1 those among them with the
    // current flag, type 2 the one with that code. If nothing matches, the 8-byte header goes out
    // alone.
    const bool take = (rt == 0 && f.code >= start) || (rt == 1 && f.code >= start && (f.flags & 1) != 0) ||
                      (rt == 2 && f.code == start);
    if (!take) continue;
    put_be16(&r[n], f.code);
    r[n + 2] = f.flags;
    r[n + 3] = f.length;
    std::memcpy(&r[n + 4], f.data.data(), f.length);
    n += 4u + f.length;
  }
  // Excludes its own four bytes and gives the full size even when the reply is cut: the whole list
  // of 396 bytes says 392.
  put_be32(&r[0], n - 4);
  r[4] = r[5] = 0;
  put_be16(&r[6], s.cd_profile);
  return send_reply(r.data(), std::min(alloc, n));
}

std::uint8_t execute() {
  switch (s.cbw.cb[0]) {
    case 0x00: return test_unit_ready();
    case 0x03: return request_sense();
    case 0x12: return inquiry();
    case 0x15: return mode_select6();
    case 0x1a: return mode_sense6();
    case 0x1b: return start_stop();
    case 0x1e: return prevent_allow();
    case 0x23: return read_format_capacities();
    case 0x25: return read_capacity();
    case 0x28: return read10();
    case 0x2a: return write10();
    case 0x2f: return verify10();
    case 0x43: return read_toc();
    case 0x46: return get_configuration();
    case 0x5a: return mode_sense10();
    default: return fail(kIllegal, kAscInvalidField);
  }
}

}  // namespace

int msc_cbw_parse(const std::uint8_t* buf, std::uint32_t actual, int lun_count, msc_cbw_t* out) {
  msc_cbw_t c{};
  // A shorter wrapper leaves the fields zero, so the checks below reject it.
  if (buf != nullptr && actual >= 15) {
    c.signature = le32(&buf[0]);
    c.tag = le32(&buf[4]);
    c.data_length = le32(&buf[8]);
    c.flags = buf[12];
    c.lun = buf[13];
    c.cb_length = buf[14];
    std::memcpy(c.cb, &buf[15], std::min<std::size_t>(16, actual - 15));
  }
  // Stored even when the wrapper is invalid; callers must go by the return value.
  if (out != nullptr) *out = c;
  // The upper bits of the unit and command length bytes are reserved and must be zero. The check
  // against lun_count is what lets the rest of the code index its per-unit arrays by lun.
  const bool valid = (actual & 0xffff) == MSC_CBW_BYTES && c.signature == MSC_CBW_SIGNATURE && (c.lun & 0xf0) == 0 &&
                     (c.cb_length & 0xe0) == 0 && c.lun < lun_count;
  return valid ? 0 : -1;
}

void msc_cbw_build(const msc_cbw_t& cbw, std::uint8_t out[MSC_CBW_BYTES]) {
  put_le32(&out[0], cbw.signature);
  put_le32(&out[4], cbw.tag);
  put_le32(&out[8], cbw.data_length);
  out[12] = cbw.flags;
  out[13] = cbw.lun;
  out[14] = cbw.cb_length;
  // All 16 command bytes are written whatever cb_length says, because the wrapper has a fixed
  // size.
  std::memcpy(&out[15], cbw.cb, 16);
}

void msc_csw_build(std::uint32_t tag, std::uint32_t residue, std::uint8_t status, std::uint8_t out[MSC_CSW_BYTES]) {
  put_le32(&out[0], MSC_CSW_SIGNATURE);
  put_le32(&out[4], tag);
  put_le32(&out[8], residue);
  out[12] = status;
}

// The transport and both buffers are borrowed and must stay valid as long as commands run. The
// command hook and the CD profile are not reset, so they may be set beforehand.
void msc_scsi_start(const msc_transport_t* transport, std::uint8_t* buf0, std::uint8_t* buf1) {
  s.t = transport;
  s.buf = {buf0, buf1};
  s.pages = kPages;
  // INQUIRY data is built here and nowhere else, so later changes to a unit's strings show after
  // the next start.
  for (int lun = 0; lun < unit_count(); ++lun) build_inquiry(lun);
  s.class_start = 1;
  s.reading = s.writing = s.verifying = 0;
  s.stats = {};
  s.new_medium = 0;
  s.cd_counter = 1;
  set_sense(kNoSense, 0);
}

int msc_command_cycle(const std::uint8_t* buf, std::uint32_t actual) {
  if (s.t == nullptr) return -1;
  ++s.stats.cbws;
  msc_cbw_t c{};
  if (msc_cbw_parse(buf, actual, unit_count(), &c) != 0) {
    // Not meaningful: both bulk pipes stay halted until reset recovery, so
    // a host waiting for a CSW learns of it.
    set_sense(kIllegal, kAscInvalidField);
    s.t->stall(MSC_PIPE_IN);
    s.t->stall(MSC_PIPE_OUT);
    return -1;
  }
  // The units are refreshed at the first valid wrapper after a class start, before a handler can
  // use their cached sizes.
  if (s.class_start != 0) {
    usb_msc_lun_refresh_all();
    for (int lun = 0; lun < std::min(usb_msc_lun_count(), kMaxLuns); ++lun) take_geometry(lun);
    s.class_start = 0;
  }
  s.cbw = c;
  s.lun = c.lun;
  // Both belong to a single command; a leftover count would falsify the residue and the halt
  // decision.
  s.moved = 0;
  s.out_ended = false;
  ++s.stats.valid;
  msc_lun_set_busy(s.lun, c.cb[0]);
  msc_lun_lock(s.lun);
  std::uint8_t outcome = MSC_FAILED;
  // An answer of -1 means the hook did not take the command, and execute then replaces whatever
  // outcome it left.
  if (s.hook == nullptr || s.hook(c.cb, &outcome) == -1) outcome = execute();
  msc_lun_unlock(s.lun);
  msc_lun_clear_busy(s.lun, c.cb[0]);
  s.stats.last_opcode = c.cb[0];
  s.stats.last_outcome = outcome;
  // After a transport failure no status can follow, and after MSC_CSW_SENT it has gone out
  // already.
  if (outcome == MSC_TRANSPORT_FAILED || outcome == MSC_CSW_SENT) return outcome;
  // With 64-byte packets, an IN reply of 36 bytes ends in a short packet and needs no halt. If 64
  // of 192 bytes were sent, the host cannot see the end, so the pipe is halted before the status.
  if (c.data_length != 0 && s.moved < c.data_length) {
    // The host expects more: a failed command halts the data pipe; a short
    // IN phase not ended by a short packet is ended by a halt. An OUT phase
    // the host ended itself with a short packet has nothing left to halt.
    if (!data_in()) {
      if (!s.out_ended) s.t->stall(MSC_PIPE_OUT);
    } else if (outcome == MSC_FAILED) s.t->stall(MSC_PIPE_IN);
    else if (s.moved % std::max<std::uint32_t>(1, s.t->max_packet()) == 0) s.t->stall(MSC_PIPE_IN);
  } else if (outcome == MSC_FAILED && c.data_length != 0 && data_in()) {
    // Bulk OUT stays running once the host sent everything: a halt there
    // would first meet its next CBW.
    s.t->stall(MSC_PIPE_IN);
  }
  return msc_send_csw(outcome) == 0 ? outcome : MSC_TRANSPORT_FAILED;
}

void msc_mark_class_start(void) { s.class_start = 1; }
int msc_host_active(void) { return s.class_start == 0 ? 1 : 0; }
// Reading gives 4, writing 2 and verifying 1.
std::uint32_t msc_get_rw_busy(void) { return s.reading << 2 | s.writing << 1 | s.verifying; }
// Kinds other than 0 and 1 switch GET CONFIGURATION off.
void msc_set_cd_profile(int kind) { s.cd_profile = kind == 0 ? 0x0009 : kind == 1 ? 0x000a : 0xffff; }
void msc_set_command_hook(int (*hook)(const std::uint8_t*, std::uint8_t*)) { s.hook = hook; }
void msc_get_current_lun(std::uint8_t* out) {
  if (out != nullptr) *out = s.lun;
}
std::uint32_t msc_get_data_length(void) { return s.cbw.data_length; }
int msc_is_data_in(void) { return data_in() ? 1 : 0; }

int msc_send_csw(std::uint8_t status) {
  std::array<std::uint8_t, MSC_CSW_BYTES> csw{};
  // Tag and residue come from the current command, so this must run while s.cbw and s.moved still
  // belong to it.
  msc_csw_build(s.cbw.tag, room(), status, csw.data());
  return s.t->send(csw.data(), csw.size());
}

void msc_set_lun_sense(int /*lun*/, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) { set_sense(key, asc, ascq); }
// Points into the live state, so the contents change with later commands; msc_get_stats hands out
// a copy instead.
const std::uint8_t* msc_sense_data(void) { return s.sense.data(); }
msc_stats_t msc_get_stats(void) { return s.stats; }
