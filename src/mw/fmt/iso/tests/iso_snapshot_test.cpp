// The recording snapshot the muxer keeps at the head of its index store and
// recovery reads back: the decoders are the exact inverses of the encoders.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "mw/fmt_iso.h"

namespace {

// Every byte of a record from a seeded generator, so each field holds a
// value no other field shares and no default hides a dropped field.
template <typename T>
void scramble(T* rec, unsigned seed) {
  // The generator writes over the raw bytes of the object, so pointer members and padding become
  // garbage too: a scrambled record may be encoded and compared, but its pointers must not be
  // followed. A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(seed);
  auto* b = reinterpret_cast<std::uint8_t*>(rec);
  for (std::size_t i = 0; i < sizeof *rec; ++i) b[i] = static_cast<std::uint8_t>(gen());
}

using Area = std::array<std::uint8_t, ISO_SNAP_MOVIE_BYTES + ISO_SNAP_INST_BYTES>;

// Encodes a into first, decodes that into b, then encodes b into again. Equal bytes alone would
// not show a field that the encoder leaves out, since both encodings would lack it; the field
// comparisons against a catch that.
TEST(IsoSnapshot, MovieRecordComesBackFieldForFieldAndEncodesToTheSameBytes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    fmt_movie_t a{};
    scramble(&a, seed);
    // Set after scramble(), which would overwrite it; the loop over misc below checks the same two
    // entries.
    a.misc_count = 2;
    // Both areas start zeroed, so bytes the encoder does not write compare equal when the whole
    // arrays are compared.
    Area first{}, again{};
    std::uint32_t n = fmt_isomux_snap_movie(&a, first.data());
    ASSERT_LE(n, ISO_SNAP_MOVIE_BYTES);
    // Starts zeroed, so a member the decoder does not touch stays zero or null; the pointer checks
    // at the end rely on this.
    fmt_movie_t b{};
    EXPECT_EQ(fmt_isomux_unsnap_movie(first.data(), &b), n);
    EXPECT_EQ(fmt_isomux_snap_movie(&b, again.data()), n);
    EXPECT_EQ(first, again);
    // What recovery works with.
    EXPECT_EQ(b.type, FMT_KIND_MOVIE);
    // Compared with the constant, not with a, whose magic is random bytes: the decoded record must
    // be valid whatever the source held.
    EXPECT_EQ(b.magic, FMT_MOVIE_MAGIC);
    EXPECT_EQ(std::memcmp(b.name, a.name, sizeof a.name), 0);
    EXPECT_EQ(std::memcmp(b.idx_name, a.idx_name, sizeof a.idx_name), 0);
    // Unit 2 comes from the name, not from a.extension: a name[0] of 0x1244 gives 0x0044. The loop
    // below therefore skips index 2.
    EXPECT_EQ(b.extension[2], static_cast<char16_t>(a.name[0] & 0xff));  // the drive letter's unit
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(b.extension[i], a.extension[i]) << i;
    EXPECT_EQ(b.format_id, a.format_id);
    EXPECT_EQ(b.file_type, a.file_type);
    EXPECT_EQ(b.width, a.width);
    EXPECT_EQ(b.height, a.height);
    EXPECT_EQ(b.M, a.M);
    EXPECT_EQ(b.N, a.N);
    EXPECT_EQ(b.idr_interval, a.idr_interval);
    EXPECT_EQ(b.first_gop_short, a.first_gop_short);
    EXPECT_EQ(b.rate, a.rate);
    EXPECT_EQ(b.scale, a.scale);
    EXPECT_EQ(b.timescale, a.timescale);
    EXPECT_EQ(b.audio_fmt, a.audio_fmt);
    EXPECT_EQ(b.channels, a.channels);
    EXPECT_EQ(b.sample_rate, a.sample_rate);
    EXPECT_EQ(b.frmsz_a, a.frmsz_a);
    EXPECT_EQ(b.vcodec, a.vcodec);
    EXPECT_EQ(b.misc_count, a.misc_count);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(b.misc[j].type, a.misc[j].type);
      EXPECT_EQ(b.misc[j].duration, a.misc[j].duration);
      EXPECT_EQ(b.misc[j].frames, a.misc[j].frames);
      EXPECT_EQ(b.misc[j].handler, a.misc[j].handler);
      EXPECT_EQ(b.misc[j].cur_time, a.misc[j].cur_time);
    }
    EXPECT_EQ(b.vpts_ref, a.vpts_ref);
    EXPECT_EQ(b.pts_origin, a.pts_origin);
    EXPECT_EQ(b.vdts_off, a.vdts_off);
    EXPECT_EQ(b.apts_start, a.apts_start);
    // Compared as bits, because random bytes can form a NaN, which is unequal to itself even after
    // a perfect copy.
    EXPECT_EQ(std::memcmp(&b.vdelta, &a.vdelta, 8), 0);
    EXPECT_EQ(std::memcmp(&b.adelta, &a.adelta, 8), 0);
    EXPECT_EQ(std::memcmp(&b.speed, &a.speed, 8), 0);
    EXPECT_EQ(b.par_h, a.par_h);
    EXPECT_EQ(b.disp_height, a.disp_height);
    EXPECT_EQ(b.thm_size, a.thm_size);
    EXPECT_EQ(b.loop_rec, a.loop_rec);
    // Pointers are never stored: the decoder leaves them to the caller.
    EXPECT_EQ(b.idx_ops, nullptr);
    EXPECT_EQ(b.idx_handle, nullptr);
    EXPECT_EQ(b.wbuf, nullptr);
  }
}

TEST(IsoSnapshot, InstanceComesBackFieldForFieldAndEncodesToTheSameBytes) {
  for (unsigned seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    ctx_fmt_isomux_t a{};
    scramble(&a, seed);
    // -3 is 0xfffd in 16 bits; a decoder that did not extend the sign would return 65533.
    a.sps_pad = -3;  // a negative padding survives its 16-bit word
    // The largest positive signed 16-bit value, the other side of the sign check.
    a.pps_pad = 0x7fff;
    Area first{}, again{};
    std::uint32_t n = fmt_isomux_snap_inst(&a, first.data());
    ASSERT_LE(n, ISO_SNAP_INST_BYTES);
    ctx_fmt_isomux_t b{};
    EXPECT_EQ(fmt_isomux_unsnap_inst(first.data(), &b), n);
    EXPECT_EQ(fmt_isomux_snap_inst(&b, again.data()), n);
    EXPECT_EQ(first, again);
    EXPECT_EQ(b.sps_pad, -3);
    EXPECT_EQ(b.pps_pad, 0x7fff);
    EXPECT_EQ(b.sps_len, a.sps_len);
    EXPECT_EQ(b.pps_len, a.pps_len);
    // A fixed 64 bytes, because the scrambled sps_len is a random number and cannot serve as a
    // length here.
    EXPECT_EQ(std::memcmp(b.sps, a.sps, 64), 0);
    EXPECT_EQ(std::memcmp(b.pps, a.pps, 64), 0);
    EXPECT_EQ(std::memcmp(b.checkpoint, a.checkpoint, sizeof a.checkpoint), 0);
    EXPECT_EQ(std::memcmp(b.sec_base, a.sec_base, sizeof a.sec_base), 0);
    EXPECT_EQ(std::memcmp(b.sec_wpos, a.sec_wpos, sizeof a.sec_wpos), 0);
    EXPECT_EQ(std::memcmp(b.tsz_base, a.tsz_base, sizeof a.tsz_base), 0);
    EXPECT_EQ(std::memcmp(b.toff_base, a.toff_base, sizeof a.toff_base), 0);
    EXPECT_EQ(std::memcmp(b.tsz_wpos, a.tsz_wpos, sizeof a.tsz_wpos), 0);
    EXPECT_EQ(std::memcmp(b.toff_wpos, a.toff_wpos, sizeof a.toff_wpos), 0);
    EXPECT_EQ(b.kcfno, a.kcfno);
    EXPECT_EQ(b.align_flags, a.align_flags);
    EXPECT_EQ(b.ctime, a.ctime);
    EXPECT_EQ(b.stts_alternate, a.stts_alternate);
    EXPECT_EQ(b.moov_size, a.moov_size);
    EXPECT_EQ(b.csist_sz, a.csist_sz);
    EXPECT_EQ(b.brand, a.brand);
    EXPECT_EQ(b.maker_size, a.maker_size);
    EXPECT_EQ(b.udta_size, a.udta_size);
    EXPECT_EQ(b.idx_spilled, a.idx_spilled);
    // a.vbox_table holds random bytes, so a stored pointer would show up here as non-null.
    EXPECT_EQ(b.vbox_table, nullptr);
  }
}

}  // namespace
