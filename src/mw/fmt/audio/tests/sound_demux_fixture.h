// A sound demuxer opened on bytes as a file of the fakes over the file
// stream, parsed and fed block by block into a fake IAV object's ring.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "soc/dram.h"
#include "stream_fixture.h"
#include "test_support/card_image.h"

namespace sdtest {

// A tool's standard output without its last line end; the test fails when
// the tool does.
inline std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = tsup::run(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Parsed {
  int result = 0;
  fmt_sound_t s{};
  std::vector<std::uint8_t> fed;
};

class SoundDemuxTest : public st::StreamTest {
 protected:
  static constexpr int kFeedObj = 8;

  // Each run of a case starts from power-on: streams, formats, files.
  static void fresh() {
    mw_registry = mw_registry_t{};
    fake::use_fake_recorder();
    mw_stream_reset_for_test();
    fmt_reset();
    fake::s().files.clear();
  }

  // The demuxer opened on `bytes` as `name` over the file stream, from
  // power-on.
  static void open_demux(const mw_format_ops& fmt, const char16_t* name, const std::vector<std::uint8_t>& bytes,
                         fmt_sound_t* s, ctx_format_t* ctx) {
    fresh();
    std::int32_t id = -1;
    mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(&STREAM_FIO), reinterpret_cast<VP_INT>(&id));
    const mw_stream_ops* o = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, id, reinterpret_cast<VP_INT>(&o));
    fake::s().files[name] = bytes;
    ASSERT_EQ(fmt.init(), 0);
    *s = fmt_sound_t{};
    s->type = FMT_KIND_SOUND;
    std::memcpy(s->name, name, (std::char_traits<char16_t>::length(name) + 1) * sizeof(char16_t));
    s->p_source = {o, mw_stream_ctx_get()};
    *ctx = ctx_format_t{FMT_KIND_SOUND, s, nullptr};
    ASSERT_EQ(fmt.open(ctx), 0);
  }

  // Points the record at the fakes' object `obj` (a 1024-byte ring, its
  // queue emptied) with blocks of 256 bytes, the fakes' frame slots.
  static void to_ring(fmt_sound_t* s, int obj) {
    auto& o = fake::iav(obj);
    o.rd_desc = o.wr_desc;
    s->obj_id = static_cast<std::uint32_t>(obj);
    s->bits_base = o.bits_addr;
    s->bits_limit = o.bits_addr + 1024;
    s->chunk_size = 256;
  }

  // The bytes of the next queued block; empty when none is queued.
  static std::vector<std::uint8_t> take_block(int obj) {
    const std::uint32_t d = iavobj_get_desc_rp(obj);
    if (d == IAV_NO_SLOT) return {};
    const bits_info_t b = *static_cast<const bits_info_t*>(dram_span(d, 16));
    const auto* at = static_cast<const std::uint8_t*>(dram_span(b.start, b.size_flags >> 8));
    std::vector<std::uint8_t> out(at, at + (b.size_flags >> 8));
    iavobj_update_desc_rp(obj);
    return out;
  }

  // Opens, parses, feeds every block when asked, closes.
  static Parsed demux(const mw_format_ops& fmt, const char16_t* name, const std::vector<std::uint8_t>& bytes,
                      bool feed) {
    Parsed p;
    run([&] {
      static fmt_sound_t s;
      ctx_format_t ctx{};
      open_demux(fmt, name, bytes, &s, &ctx);
      p.result = fmt.process(&ctx, 1, 0, 0);
      if (feed && p.result == 0) {
        to_ring(&s, kFeedObj);
        for (int guard = 0; guard < 100000 && s.next_pts != MAX_TIMESTAMP; ++guard) {
          if (fmt.process(&ctx, 5, 1, 0) != 0) break;
          const std::vector<std::uint8_t> b = take_block(kFeedObj);
          if (b.empty()) break;
          p.fed.insert(p.fed.end(), b.begin(), b.end());
        }
      }
      p.s = s;
      EXPECT_EQ(fmt.close(&ctx), 0);
      mw_stream_ctx_release(s.p_source.handle);
    });
    return p;
  }
};

}  // namespace sdtest
