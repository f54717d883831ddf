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
// are full), process 15, close. `drive` replaces the process calls; `demux`
// is the demuxer that plays it.
inline void play(const std::u16string& name, Played& p,
                 const std::function<void(ctx_format_t&, Played&)>& drive = nullptr, bool text = false,
                 const std::uint16_t* udta_info = nullptr, const mw_format_ops& demux = fmt_isodemux) {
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
  EXPECT_EQ(demux.open(&ctx), 0);
  if (drive) {
    drive(ctx, p);
  } else {
    for (int calls = 0; calls < 100000 && !(m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP); ++calls) {
      p.last = demux.process(&ctx, 5, 8, 0);
      if (p.last < 0) break;
      if (p.last == 0) dly_tsk(1);
    }
    p.eos = demux.process(&ctx, 15, 0, 0);
  }
  EXPECT_EQ(demux.close(&ctx), 0);
  dec.finish();
  p.video = std::move(dec.video);
  p.audio = std::move(dec.audio);
  p.text = std::move(dec.text);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_source.ops), 0);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_idx.ops), 0);
}

// The hashes of the pictures a stream decodes to.
inline std::vector<std::string> decoded_hashes(const std::string& stream) {
  const std::string hashes = stream + ".framehash";
  int st = 0;
  const std::string err =
      tsup::run("ffmpeg -v error -y -f h264 -i " + stream + " -f framehash -hash murmur3 " + hashes, &st);
  EXPECT_EQ(st, 0) << err;
  std::vector<std::string> got = isowalk::hash_lines(tsup::read_text(hashes));
  std::remove(hashes.c_str());
  return got;
}

// The hashes of the pictures a fed stream decodes to, and what fed_read.py
// said of it. `in_fed_order`: each stretch up to an end of sequence (trick
// play's lone I and IDR pictures) decoded on its own, in the order fed; a
// decoder may show such pictures in another order.
inline std::vector<std::string> fed_hashes(const std::vector<std::uint8_t>& video, const std::string& tag,
                                           fedread::Read* read, bool in_fed_order = false) {
  const std::string fed = tsup::temp_path("fed_" + tag + ".h264"), plain = fed + ".plain";
  *read = fedread::run(video, fed, plain);
  std::vector<std::string> got;
  if (!in_fed_order) {
    got = decoded_hashes(plain);
  } else {
    const std::vector<std::uint8_t> bytes = tsup::read_file(plain);
    const std::string part = plain + ".part";
    for (std::size_t from = 0, i = 0; from < bytes.size(); ++i) {
      const bool eos = i + 5 <= bytes.size() && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 &&
                       bytes[i + 3] == 1 && (bytes[i + 4] & 0x1f) == 10;
      if (!eos && i < bytes.size()) continue;
      const std::size_t to = eos ? i + 5 : bytes.size();
      EXPECT_TRUE(tsup::write_file(part, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from),
                                                                   bytes.begin() + static_cast<long>(to))));
      for (const std::string& h : decoded_hashes(part)) got.push_back(h);
      from = to;
      i = to - 1;
    }
    std::remove(part.c_str());
  }
  for (const std::string& f : {fed, plain}) std::remove(f.c_str());
  return got;
}

}  // namespace isoplay
