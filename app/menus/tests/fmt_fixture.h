// The format application's tests: a card made by mkfs.fat with old files
// on it, put into the board's SD slot and taken through the insertion
// sequence; the main loop's own iteration (remap, framework handling,
// dispatch) fed from the HMI queue; stand-ins in the slots of the
// applications the format returns to, so that a leave request lands on a
// record that only notes its start.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "app/app.h"
#include "app/card.h"
#include "app/format_app.h"
#include "app/hcm.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "storage/ff.h"
#include "svc_card.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"

namespace fmtt {

// A card of `size` ("1G", "200M") with an MBR partition at sector 2048,
// mkfs.fat -F fat_bits -s spc, and two old files.
inline std::string card_with_old_files(const std::string& name, const std::string& size, int fat_bits, int spc) {
  return svc::make_card(name, 0, fat_bits == 32 ? 0x0c : 0x06, spc,
                        {{"DCIM/OLD0001.MP4", "old clip"}, {"OLDNOTE.TXT", "note"}}, size, fat_bits);
}

// Byte offset of the first partition, read from the MBR.
inline std::uint64_t partition_offset(const std::string& img) {
  const auto mbr = tsup::read_file(img, 0, 512);
  if (mbr.size() < 512 || mbr[510] != 0x55 || mbr[511] != 0xaa) return 0;
  const std::uint32_t lba = mbr[454] | mbr[455] << 8 | mbr[456] << 16 | static_cast<std::uint32_t>(mbr[457]) << 24;
  return std::uint64_t{lba} * 512;
}

inline std::string mdir(const std::string& img) {
  return tsup::run("mdir -i " + img + "@@" + std::to_string(partition_offset(img)) + " -/ -b :: 2>&1");
}

inline std::string minfo(const std::string& img) {
  return tsup::run("minfo -i " + img + "@@" + std::to_string(partition_offset(img)) + " :: 2>&1");
}

// The card was not formatted: its old files and its boot sector's layout
// are there, and fsck.fat finds it clean.
inline void expect_untouched(const std::string& img, const std::string& info_before) {
  const std::string dir = mdir(img);
  EXPECT_NE(dir.find("OLD0001.MP4"), std::string::npos) << dir;
  EXPECT_NE(dir.find("OLDNOTE.TXT"), std::string::npos) << dir;
  EXPECT_EQ(minfo(img), info_before);
  tsup::expect_fsck_clean(img, partition_offset(img));
}

// Keys as the board posts them (before the remap of the current
// application).
inline constexpr UW kKeyUp = 0xfffe0000u, kKeyDown = 0xfffe0001u, kKeyOk = 0xfffe0011u;

class Camera {
 public:
  // Ids whose slots hold a stand-in while the body runs.
  static constexpr std::array<UW, 6> kStandIns{3, 17, 18, 19, 22, 38};

  void run(const std::string& img, const std::function<void()>& body) {
    svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      svc::insert_scanned(img);
      std::array<app_info_t*, kStandIns.size()> kept{};
      for (std::size_t i = 0; i < kStandIns.size(); ++i) {
        kept[i] = app_table[kStandIns[i]];
        stand_in_[i] = {kStandIns[i], 1, 0, 0, 0, 0, 0, [](UW) -> INT { return -1; }, app_request, start_of(i),
                        [] { return INT{0}; }};
        app_table[kStandIns[i]] = &stand_in_[i];
      }
      app_timer_init();
      pref_set(pref_f::dsc_type, 0);
      pref_set(pref_f::mode, 1);
      pref_set(pref_f::dmf_cfg_flag, 0);
      sys_status.sensor_mode = 1;
      sys_status.avin_plugin_flag = 0;
      sys_status.lcd_backlight = 1;
      sys_status.card_ready_state = 2;
      app_root.child = 0;
      app_cur_id = 0;
      app_switch_to(17);
      body();
      loop_for(200);
      app_format.flags = app_format.attr = 0;
      app_format.parent = app_format.child = 0;
      app_root.child = 0;
      app_cur_id = 0;
      for (std::size_t i = 0; i < kStandIns.size(); ++i) app_table[kStandIns[i]] = kept[i];
    });
  }

  app_info_t& parent() { return stand_in_[1]; }

  // The format application opened over the current one, as the framework
  // opens it for a card of small clusters or the menu's FORMAT item.
  void open_format() {
    app_format.flags = 0;
    app_format.attr = 0;
    if (app_cur_id != 17) app_switch_to(17);
    app_switch_to(APP_ID_FORMAT);
    ASSERT_EQ(app_cur_id, APP_ID_FORMAT);
  }

  // A key posted as the board posts it, then the loop until it is quiet.
  void key(UW code) {
    hmi_send_msg(code);
    loop_for(60);
  }

  // Straight to the current application's handler.
  INT deliver(UW msg) {
    app_info_t* cur = app_lookup(app_cur_id);
    return cur && cur->on_message ? cur->on_message(msg) : -1;
  }

  // The main loop's iteration until `done` holds or ms pass.
  void loop_until(const std::function<bool()>& done, UW ms) {
    SYSTIM t0{}, t{};
    get_tim(&t0);
    std::uint32_t m = 0;
    do {
      if (hmi_trcv_msg(&m, 20) == E_OK) hcm_handle_message(m);
      get_tim(&t);
    } while (!(done && done()) && t.ltime - t0.ltime < ms);
    EXPECT_TRUE(!done || done()) << "still waiting after " << ms << " ms";
  }
  void loop_for(UW ms) { loop_until(nullptr, ms); }

 private:
  static INT (*start_of(std::size_t i))(void) {
    static constexpr INT (*kStarts[])(void) = {
        [] { return mark(0); }, [] { return mark(1); }, [] { return mark(2); },
        [] { return mark(3); }, [] { return mark(4); }, [] { return mark(5); },
    };
    return kStarts[i];
  }
  static INT mark(std::size_t i) {
    stand_in_[i].flags |= APP_FLAG_STARTED | APP_FLAG_READY;
    return 0;
  }
  static inline std::array<app_info_t, kStandIns.size()> stand_in_{};
};

}  // namespace fmtt
