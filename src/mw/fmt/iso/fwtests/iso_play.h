// Normal play of a movie on the card through the ISO demuxer into the
// decoder task, as the player's demux task would, and the hashes of the
// pictures the fed stream decodes to.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fed_read_run.h"
#include "iso_decoder.h"
#include "iso_walk_run.h"
#include "mw/amp.h"
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "mw/stream.h"
#include "test_support/card_image.h"

namespace isoplay {

// What a play of a file on the card left in the decoder's objects.
struct Played {
  fmt_movie_t m{};
  std::vector<std::uint8_t> video;
  std::vector<isodec::AudioFrame> audio, text;
  int last = 0;  // the last process result
  int eos = 0;   // process 15's
  std::string console;
};

// In a body on a ready card: open the movie `name` (a whole path), process
// 5 until both streams ended (waiting for the decoder task while the rings
// are full), process 15, close. `drive` replaces the process calls.
inline void play(const std::u16string& name, Played& p,
                 const std::function<void(ctx_format_t&, Played&)>& drive = nullptr, bool text = false,
                 const std::uint16_t* udta_info = nullptr) {
  if (udta_info != nullptr) {
    ASSERT_EQ(fmt_isodemux.set(nullptr, ISODEMUX_SET_UDTA_INFO, reinterpret_cast<VP_INT>(udta_info)), 0);
  }
  isodec::Decoder dec;
  ASSERT_TRUE(dec.start(text));
  fmt_movie_t& m = p.m;
  m.type = FMT_KIND_MOVIE;
  ASSERT_LT(name.size(), sizeof m.name / 2);
  std::memcpy(m.name, name.c_str(), (name.size() + 1) * 2);
  STREAM_CONTEXT src{}, idx{};
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_source.ops));
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_idx.ops));
  m.p_source.handle = &src;
  m.p_idx.handle = &idx;
  dec.attach(&m);
  ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
  EXPECT_EQ(fmt_isodemux.open(&ctx), 0);
  if (drive) {
    drive(ctx, p);
  } else {
    for (int calls = 0; calls < 100000 && !(m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP); ++calls) {
      p.last = fmt_isodemux.process(&ctx, 5, 8, 0);
      if (p.last < 0) break;
      if (p.last == 0) dly_tsk(1);
    }
    p.eos = fmt_isodemux.process(&ctx, 15, 0, 0);
  }
  EXPECT_EQ(fmt_isodemux.close(&ctx), 0);
  dec.finish();
  p.video = std::move(dec.video);
  p.audio = std::move(dec.audio);
  p.text = std::move(dec.text);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_source.ops), 0);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_idx.ops), 0);
}

// The hashes of the pictures a fed stream decodes to, and what fed_read.py
// said of it.
inline std::vector<std::string> fed_hashes(const std::vector<std::uint8_t>& video, const std::string& tag,
                                           fedread::Read* read) {
  const std::string fed = tsup::temp_path("fed_" + tag + ".h264"), plain = fed + ".plain",
                    hashes = fed + ".framehash";
  *read = fedread::run(video, fed, plain);
  int st = 0;
  const std::string err =
      tsup::run("ffmpeg -v error -y -f h264 -i " + plain + " -f framehash -hash murmur3 " + hashes, &st);
  EXPECT_EQ(st, 0) << err;
  std::vector<std::string> got = isowalk::hash_lines(tsup::read_text(hashes));
  for (const std::string& f : {fed, plain, hashes}) std::remove(f.c_str());
  return got;
}

}  // namespace isoplay
