// The popups, zoom and motion tests run in the firmware booted without
// applications. The OSD is read back as the graphics class receives it
// (objects shown, colours, places, sizes, bound strings, string texts) and
// the sensor image manager is a stand-in that answers the zoom status the
// test sets and keeps the zoom requests in the form its Part reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/keys.h"
#include "mw/disp_gobj.h"
#include "mw/registry.h"
#include "svc_fixture.h"
#include "sys/hmi.h"

namespace ui {

struct Osd {
  std::map<long, bool> shown;
  std::map<long, std::pair<long, long>> colour;
  std::map<long, std::pair<int, int>> pos, size;
  std::map<long, long> string_of;  // object -> string id
  std::map<long, long> bitmap_of;
  std::map<long, std::u16string> text;  // string id -> text
  std::vector<long> shows, hides;       // every show and hide in order
  int cmd16 = 0;                        // 0xb5000016 sent
  void clear() { *this = Osd{}; }
  bool visible(long obj) const {
    auto it = shown.find(obj);
    return it != shown.end() && it->second;
  }
  std::string field() const {  // the text the entry field object 536 shows
    auto it = string_of.find(536);
    if (it == string_of.end()) return "";
    auto t = text.find(it->second);
    return t == text.end() ? "" : std::string(t->second.begin(), t->second.end());
  }
};

inline Osd& osd() {
  static Osd o;
  return o;
}

// Puts test application records into the table with the current one; the
// table and the current id are restored at the end of the scope.
class TableGuard {
 public:
  TableGuard(std::initializer_list<app_info_t*> records, UW current) : saved_cur_(app_cur_id) {
    std::memcpy(saved_, app_table, sizeof saved_);
    for (app_info_t* r : records) app_table[r->id] = r;
    app_cur_id = current;
  }
  ~TableGuard() {
    std::memcpy(app_table, saved_, sizeof saved_);
    app_cur_id = saved_cur_;
  }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  app_info_t* saved_[APP_SLOTS];
  UW saved_cur_;
};

// A zoom request as the image manager reads it.
struct ZoomRequest {
  int direction, speed;
  std::uint32_t steps;
  bool operator==(const ZoomRequest&) const = default;
};

struct Img {
  bool status_ok = true;
  std::uint8_t running = 0;
  std::uint16_t step = 0;
  int status_reads = 0;
  std::vector<ZoomRequest> requests;
  std::vector<std::uint32_t> cmds;  // every command in order
  void clear() { *this = Img{}; }
  int count(std::uint32_t cmd) const {
    int n = 0;
    for (std::uint32_t c : cmds) n += c == cmd;
    return n;
  }
};

inline Img& img() {
  static Img i;
  return i;
}

inline int graphics_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") != 0) return 0;
  Osd& o = osd();
  const VP_INT* rec = reinterpret_cast<const VP_INT*>(c->p2);
  switch (c->cmd) {
    case 0xb500000cu: o.shown[c->p2] = true; o.shows.push_back(c->p2); break;
    case 0xb500000du: o.shown[c->p2] = false; o.hides.push_back(c->p2); break;
    case 0xb5000010u: o.string_of[c->p1] = c->p2; break;
    case 0xb5000012u: o.bitmap_of[c->p1] = c->p2; break;
    case 0xb5000013u: o.colour[c->p1] = {rec[0], rec[1]}; break;
    case 0xb500000eu:
      o.pos[rec[0]] = {*reinterpret_cast<const std::int16_t*>(rec[1]), *reinterpret_cast<const std::int16_t*>(rec[2])};
      break;
    case 0xb500000fu:
      o.size[rec[0]] = {*reinterpret_cast<const std::uint16_t*>(rec[1]),
                        *reinterpret_cast<const std::uint16_t*>(rec[2])};
      break;
    case 0xb5000011u: {
      const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
      o.text[static_cast<long>(u->string_id)] = u->text;
      break;
    }
    case 0xb5000016u: ++o.cmd16; break;
    default: break;
  }
  return 0;
}

// The stand-in sensor image manager.
struct FakeImg {
  static int init() { return 0; }
  static int op(VP_INT, VP_INT) { return 0; }
  static int func(std::uint32_t cmd, VP_INT p1, VP_INT) {
    Img& i = img();
    i.cmds.push_back(cmd);
    if (cmd == 0xb60008a5u) {
      ++i.status_reads;
      if (!i.status_ok) return -1;
      auto* st = reinterpret_cast<std::uint8_t*>(p1);
      st[0] = i.running;
      st[1] = i.running;
      st[2] = static_cast<std::uint8_t>(i.step);
      st[3] = static_cast<std::uint8_t>(i.step >> 8);
    }
    if (cmd == 0xb60008a3u) {
      const auto* r = reinterpret_cast<const std::uint8_t*>(p1);
      i.requests.push_back({r[0], r[2] | r[3] << 8,
                            static_cast<std::uint32_t>(r[4] | r[5] << 8 | r[6] << 16 | std::uint32_t{r[7]} << 24)});
    }
    return 0;
  }
  static int op6() { return 0; }
  static constexpr mw_impl_ops table{init, op, op, op, op, func, op6};
};

// Runs body in the firmware with the OSD read back, the stand-in image
// manager and the application timers set up (and cleared afterwards).
inline fwh::Run in_firmware(const std::function<void()>& body, sim::Time until = 120 * sim::kSec) {
  osd().clear();
  img().clear();
  return svc::in_firmware(
      [&] {
        const mw_impl_ops* real = mw_registry.simgmgr;
        mw_registry.simgmgr = &FakeImg::table;
        app_timer_init();
        body();
        app_timer_reset();
        mw_registry.simgmgr = real;
      },
      graphics_hook, until);
}

// The HMI messages of a family (upper half) posted so far, taken from the
// queue; the others are dropped.
inline std::vector<std::uint32_t> take_msgs(std::uint32_t family) {
  std::vector<std::uint32_t> out;
  std::uint32_t m = 0;
  while (hmi_trcv_msg(&m, 0) == E_OK)
    if (m >> 16 == family) out.push_back(m);
  return out;
}

}  // namespace ui
