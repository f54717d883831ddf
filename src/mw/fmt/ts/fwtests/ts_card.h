// The TS card tests' common ground: the fixture, a FAT card image, a
// recording through the TS writer on the simulated board and the copy of a
// file out of the image.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "board/board.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/stream.h"
#include "test_support/card_image.h"

namespace tscard {

using tsup::run;
using tsup::temp_path;

// Each pair of length and text flag is built once per process and kept in a static map. The
// returned reference stays good across later calls, since inserting into a std::map doesn't move
// its existing entries.
inline const isofeed::Fixture& fixture(double seconds, bool text) {
  static std::map<std::pair<double, bool>, isofeed::Fixture> made;
  auto it = made.find({seconds, text});
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, seconds, 30000, 1001, text, {}, &err);
  isofeed::Fixture fx;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, 30000, 1001, text, &fx)) << dir;
  return made.emplace(std::make_pair(seconds, text), fx).first->second;
}

inline std::string card(const std::string& name) {
  std::string img = temp_path(name);
  // mkfs.fat -C creates the image itself and refuses a file that already exists, so one left by an
  // earlier run has to go first.
  std::remove(img.c_str());
  int st = 0;
  // The size is in blocks of 1024 bytes: 128 * 1024 of them make 128 MiB. With 8 sectors of 512
  // bytes to a cluster that is about 32768 clusters, within what FAT16 can address.
  std::string out = run("mkfs.fat -C -F 16 -S 512 -s 8 -n TSCARD " + img + " " + std::to_string(128 * 1024), &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

struct Recording {
  isofeed::Result res;
  std::string img, console;
};

// `after` runs in the same boot once the recording is closed.
inline Recording record_on_card(const std::string& tag, const isofeed::Fixture& fx, isofeed::Options opt,
                                const std::function<void()>& before = {},
                                const std::function<void()>& after = {}) {
  Recording rec;
  rec.img = card(tag + ".img");
  // A caller's own name survives only if it also sets ops or split_names; otherwise the copy_out
  // calls can count on CLIP0001.TS.
  if (opt.ops == nullptr) {
    opt.ops = &fmt_tsmux;
    if (opt.split_names.empty()) opt.name = u"D:\\CLIP0001.TS";
  }
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 1800 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        // A failed ASSERT here leaves only the lambda: boot still returns, and rec.res keeps its
        // initial values.
        ASSERT_TRUE(fwcard::insert_card(rec.img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        if (before) before();
        rec.res = isofeed::record(fx, opt);
        if (after) after();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(rec.res.problem, "");
  rec.console = r.console;
  return rec;
}

// The AVCHD writer's options as the recorder sets them: D:\\00001.MTS, its
// clip information D:\\00001.CPI through a second stream.
inline void avchd_options(isofeed::Options& opt) {
  // Static, so that the two captureless lambdas below can share it. It holds one context at a
  // time, from before_open to after_close.
  static STREAM_CONTEXT* idx_ctx = nullptr;
  opt.ops = &fmt_avchdmux;
  opt.name = u"D:\\00001.MTS";
  opt.before_open = [](fmt_movie_t* m) {
    const mw_stream_ops* fio = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&fio));
    idx_ctx = mw_stream_ctx_get();
    m->p_idx = {fio, idx_ctx};
    // sizeof counts bytes and includes the terminator: 13 char16_t units, 26 bytes.
    std::memcpy(m->cor_name, u"D:\\00001.CPI", sizeof(u"D:\\00001.CPI"));
    std::memcpy(m->tmp_name, u"D:\\00001.IDX", sizeof(u"D:\\00001.IDX"));
    m->width = 1280, m->height = 720;
  };
  opt.after_close = [] {
    // The null check covers a close without a before_open, and the reset keeps a second close from
    // releasing the context twice.
    if (idx_ctx != nullptr) mw_stream_ctx_release(idx_ctx);
    idx_ctx = nullptr;
  };
}

// An AVCHD clip recorded on a card.
inline Recording record_avchd_on_card(const std::string& tag, const isofeed::Fixture& fx, isofeed::Options opt,
                                      const std::function<void()>& after = {}) {
  // This replaces the caller's ops, name and both hooks; with ops set, record_on_card leaves the
  // name alone.
  avchd_options(opt);
  return record_on_card(tag, fx, opt, {}, after);
}

inline std::string copy_out(const std::string& img, const std::string& on_card, const std::string& tag) {
  std::string out = temp_path(tag + ".ts");
  std::remove(out.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::" + on_card + " " + out, img, &st);
  // The directory listing runs only when the copy failed, as gtest evaluates the streamed message
  // only then.
  EXPECT_EQ(st, 0) << said << tsup::mtools("mdir -/ ::", img);
  return out;
}

}  // namespace tscard
