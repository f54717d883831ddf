// The items of both menu pages and the desktop's setup items: what each
// reads, stores and applies, and their edges, called as the menu and the
// menu widget call them.
#include <gtest/gtest.h>

#include <cstring>

#include "app/hcm.h"
#include "app/loop_space.h"
#include "menu_fixture.h"
#include "storage/nvd.h"
#include "sys/pending.h"
#include "sys/rtc.h"

namespace {

using namespace menu_test;
using ui::osd;

void fresh_pref() {
  pref_default_image(&pref);
  sys_status.sensor_mode = 1;
  sys_status.sensor_jack = 1;
  sensor_dev_board_init();
  sensor_dev_init_modes();
}

// ---------------------------------------------------------------- media page

// RESOLUTION: the family of the index picks video_system; the same id and
// family only clears a pending change; a busy recorder keeps the change.
TEST(MediaItems, Resolution) {
  ui::in_firmware([] {
    fresh_pref();
    Menu m(false);
    menu_item_t& it = media_resolution;
    it.set(&it, 1);  // 1920X1080P25
    EXPECT_EQ(pref_get(pref_f::mres), 2);
    EXPECT_EQ(pref_get(pref_f::video_system), 1);
    it.set(&it, 0);  // 1920X1080P30: same id, other family: the full change
    EXPECT_EQ(pref_get(pref_f::mres), 2);
    EXPECT_EQ(pref_get(pref_f::video_system), 0);
    sys_status.mres_pending = 7;
    it.set(&it, 0);
    EXPECT_EQ(sys_status.mres_pending, 0);
    // While recording (busy, mode 1) the ids are stored and the change kept.
    pref_set(pref_f::mode, 1);
    m.parent.flags |= APP_FLAG_BUSY;
    app_menu.parent = 20;
    app_root.child = 20;
    it.set(&it, 4);
    EXPECT_EQ(pref_get(pref_f::mres), 8);
    EXPECT_EQ(sys_status.mres_pending, 2);
    m.parent.flags &= ~APP_FLAG_BUSY;
    EXPECT_EQ(it.get(4), 552u);
    EXPECT_EQ(it.get(99), 546u);  // out of range: index 0's text
  });
}

// One row per edge of the media items.
TEST(MediaItems, Edges) {
  ui::in_firmware([] {
    fresh_pref();
    // QUALITY with manual rate control: one row, its own text, nothing stored.
    pref_set(pref_f::rc_manual, 1);
    pref_set(pref_f::video_quality, 1);
    EXPECT_EQ(media_quality.init(), 0u);
    EXPECT_EQ(media_quality.count, 1u);
    EXPECT_EQ(media_quality.get(0), 178u);
    media_quality.set(&media_quality, 2);
    EXPECT_EQ(pref_get(pref_f::video_quality), 1);
    pref_set(pref_f::rc_manual, 0);
    EXPECT_EQ(media_quality.init(), 1u);
    EXPECT_EQ(media_quality.count, 3u);

    // SELF CAPTURE "10 SEC." turns INTERVAL CAP off in the record and the row.
    pref_set(pref_f::interval_time_cap, 5);
    media_interval_cap.cur = media_interval_cap.shown = media_interval_cap.init();
    EXPECT_EQ(media_interval_cap.cur, 3u);
    media_self_capture.set(&media_self_capture, 2);
    EXPECT_EQ(pref_get(pref_f::self_timer), 10);
    EXPECT_EQ(pref_get(pref_f::interval_time_cap), 0);
    EXPECT_EQ(media_interval_cap.cur, 0u);
    EXPECT_EQ(media_interval_cap.shown, 0u);
    media_interval_cap.set(&media_interval_cap, 1);
    EXPECT_EQ(pref_get(pref_f::self_timer), 0);
    EXPECT_EQ(media_self_capture.cur, 0u);

    // AE ISO 3 shows "200".
    pref_set(pref_f::iso, 3);
    EXPECT_EQ(media_ae_iso.get(media_ae_iso.init()), 612u);
    // REC SCENE "RAINY" stores 13 in both fields.
    media_rec_scene.set(&media_rec_scene, 4);
    EXPECT_EQ(pref_get(pref_f::night_keep_scene), 13);
    EXPECT_EQ(pref_get(pref_f::scene), 13);
    // ANTI-GLARE: average metering (1) shows "ON"; confirming stores spot (2).
    pref_set(pref_f::meter_mode, 1);
    const UW g = media_anti_glare.init();
    EXPECT_EQ(media_anti_glare.get(g), 595u);
    media_anti_glare.set(&media_anti_glare, g);
    EXPECT_EQ(pref_get(pref_f::meter_mode), 2);
    // VIDEO ROTATION "AUTO": the orientation goes back to the switch and the sensor.
    pref_set(pref_f::gsensor_rotate_off, 1);
    sys_status.gsensor_rotated = 0;
    media_video_rotation.set(&media_video_rotation, 2);
    EXPECT_EQ(pref_get(pref_f::gsensor_rotate_off), 0);
    EXPECT_EQ(sys_status.gsensor_rotated, 1);
    EXPECT_EQ(pref_get(pref_f::rotation_lock), 2);
    media_video_rotation.set(&media_video_rotation, 0);  // "YES": inverted, locked
    EXPECT_EQ(pref_get(pref_f::rotation), 1);
    EXPECT_EQ(sys_status.rotate_state, 0);
    // TIME ZONE: "-05" stores 17, "+05" 5, "00" 0; the GPS clock is set again.
    struct Zone {
      UW index;
      W value;
      UW text;
    } zones[] = {{7, 17, 707}, {17, 5, 694}, {12, 0, 699}, {0, 24, 700}, {24, 12, 687}, {25, 24, 700}};
    for (const Zone& z : zones) {
      sys_status.gps_time_synced = 1;
      media_time_zone.set(&media_time_zone, z.index);
      EXPECT_EQ(pref_get(pref_f::time_zone), z.value) << z.index;
      EXPECT_EQ(media_time_zone.get(z.index), z.text) << z.index;
      EXPECT_EQ(sys_status.gps_time_synced, 0);
      EXPECT_EQ(media_time_zone.init(), z.index < 25 ? z.index : 0u);
    }
    // A direct field outside its range shows no text.
    pref_set(pref_f::effect, 9);
    EXPECT_EQ(media_digital_effect.get(media_digital_effect.init()), 0u);
    // SPLIT MODE: a value no row holds shows the last row.
    pref_set(pref_f::split_time, 7);
    EXPECT_EQ(media_split_mode.init(), 7u);
    pref_set(pref_f::split_time, 5);
    EXPECT_EQ(media_split_mode.init(), 3u);
    // GPS SWITCH: the receiver's data track follows.
    pref_set(pref_f::gps_power, 1);
    media_gps_switch.set(&media_gps_switch, 0);
    EXPECT_EQ(pref_get(pref_f::gps_power), 0);
    // RECORD LOOP "3 MIN." and the loop-length check accepting every length.
    media_record_loop.set(&media_record_loop, 2);
    EXPECT_EQ(pref_get(pref_f::rec_overwrite), 3);
    for (INT l : {0, 1, 60, -1}) EXPECT_EQ(menu_loop_length_check(l), 1);
  });
}

// EDIT sets the edit action and asks for the editing browser; PROTECT asks
// for the protect browser (neither is in this table: refused, nothing else).
TEST(MediaItems, EditAndProtect) {
  ui::in_firmware([] {
    EXPECT_EQ(sys_status.edit_action, 0xff);  // none chosen after the record's load
    EXPECT_EQ(media_edit.get(2), 446u);
    media_edit.set(&media_edit, 2);
    EXPECT_EQ(sys_status.edit_action, 2);
    media_edit.set(&media_edit, 7);
    EXPECT_EQ(sys_status.edit_action, 0);
    EXPECT_EQ(media_protect.count, 1u);
  });
}

// ---------------------------------------------------------------- setup page

// STORAGE SELECT without an SD card: the choice stored and saved, "NO CARD"
// for one tick of timer 1; again while chosen: the message, nothing saved.
TEST(CarItems, StorageSelectWithoutCard) {
  ui::in_firmware([] {
    fresh_pref();
    app_timer_init();
    pref_set(pref_f::storage_select, 0);
    car_storage_select.set(&car_storage_select, 1);
    EXPECT_EQ(pref_get(pref_f::storage_select), 1);
    EXPECT_EQ(sys_status.card_event_skip, 1);
    EXPECT_EQ(string_of(4), 13);
    EXPECT_EQ(app_timers[1].count, 1u);
    app_timer_tick(1);  // one tick: the handler takes itself off
    EXPECT_EQ(app_timers[1].count, 0u);
    EXPECT_FALSE(osd().visible(4));
    // Chosen again: the message, the stored record not written.
    pref_set(pref_f::storage_select, 1);
    sys_status.card_event_skip = 0;
    car_storage_select.set(&car_storage_select, 1);
    EXPECT_EQ(sys_status.card_event_skip, 0);
    EXPECT_EQ(app_timers[1].count, 1u);
    app_timer_reset();
  });
}

// DRIVER FATIGUE and CAR LAMP OPEN share one byte; CAR ID of a value other
// than 0 and 2 shows "OFF"; REC LED drives indicator 1.
TEST(CarItems, SharedBitsAndOddValues) {
  ui::in_firmware([] {
    fresh_pref();
    pref_set(pref_f::car_alert_flags, 0);
    car_driver_fatigue.set(&car_driver_fatigue, 1);
    car_lamp_open.set(&car_lamp_open, 0);
    EXPECT_EQ(pref_get(pref_f::car_alert_flags), 2);
    car_lamp_open.set(&car_lamp_open, 1);
    car_driver_fatigue.set(&car_driver_fatigue, 0);
    EXPECT_EQ(pref_get(pref_f::car_alert_flags), 1);
    EXPECT_EQ(car_lamp_open.init(), 1u);
    EXPECT_EQ(car_driver_fatigue.init(), 0u);
    pref_set(pref_f::string_logo, 5);
    EXPECT_EQ(car_id.get(car_id.init()), 593u);
    car_id.set(&car_id, 1);
    EXPECT_EQ(pref_get(pref_f::string_logo), 2);
    car_rec_led.set(&car_rec_led, 1);
    EXPECT_EQ(pref_get(pref_f::rec_led), 1);
    EXPECT_EQ(car_rec_led.get(2), 0u);
    // GPS OSD takes the table's values 0, 8, 14, 11.
    for (UW i = 0; i < 5; ++i) {
      car_gps_osd_set(&sys_gps_osd, i);
      static constexpr W kWant[] = {0, 8, 14, 11, 0};
      EXPECT_EQ(pref_get(pref_f::gps_osd), kWant[i]);
    }
  });
}

// The system items: POWER OFF SETTING OFF switches the count off; VOLUME
// of a settings file's 0-63 is used as 0-3; MICROPHONE mutes the ADC;
// DEFAULT SETTING without default.ini marks the reset for the next start,
// saves and tells the application.
TEST(SystemItems, Edges) {
  ui::in_firmware([] {
    fresh_pref();
    sys_power_off.set(&sys_power_off, 0);
    EXPECT_EQ(pref_get(pref_f::auto_off), 0);
    EXPECT_EQ(pref_get(pref_f::auto_off_none), 1);
    sys_power_off.set(&sys_power_off, 4);
    EXPECT_EQ(pref_get(pref_f::auto_off), 12);
    EXPECT_EQ(pref_get(pref_f::auto_off_none), 0);
    EXPECT_EQ(sys_power_off.init(), 4u);

    pref_set(pref_f::volume, 63);
    EXPECT_EQ(sys_volume.init(), 3u);
    EXPECT_EQ(sys_volume.get(3), 3u);
    sys_volume.set(&sys_volume, 1);
    EXPECT_EQ(pref_get(pref_f::volume), 1);
    EXPECT_EQ(sys_volume.get(0), 593u);

    sys_microphone.set(&sys_microphone, 1);
    EXPECT_EQ(pref_get(pref_f::mic_mute_saved), 1);
    EXPECT_EQ(sys_status.adc_mute, 1);
    EXPECT_EQ(sys_microphone.get(1), 593u);

    sys_time_stamp.set(&sys_time_stamp, 0);
    EXPECT_EQ(pref_get(pref_f::stamp), 0);
    sys_time_stamp.set(&sys_time_stamp, 1);
    EXPECT_EQ(pref_get(pref_f::stamp), 3);

    sys_flicker.set(&sys_flicker, 1);
    EXPECT_EQ(pref_get(pref_f::flicker), 2);
    EXPECT_EQ(sys_flicker.get(sys_flicker.init()), 601u);

    // DEFAULT SETTING "YES" without the settings file.
    std::uint32_t m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    pref_set(pref_f::default_reset, 0);
    app_menu.parent = 20;
    sys_default_setting.set(&sys_default_setting, 1);
    EXPECT_EQ(pref_get(pref_f::default_reset), 1);
    const auto msgs = ui::take_msgs(0xfffe);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], 0xfffe0f15u);
    pref_record_t stored{};
    ASSERT_EQ(nvd_api_load(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, stored.b), 0);
    EXPECT_EQ(pref_get(&stored, pref_f::default_reset), 1);
    // "NO" changes nothing.
    sys_default_setting.set(&sys_default_setting, 0);
    EXPECT_TRUE(ui::take_msgs(0xfffe).empty());

    // TIME AND DATE's row: the clock's date text.
    sys_tm t{};
    t.year = 2024;
    t.mon = 4;
    t.mday = 6;
    t.hour = 7;
    t.min = 8;
    sys_set_time(&t);
    EXPECT_EQ(sys_time_date.get(0), 113u);
    EXPECT_EQ(text_of_string(113), "6-5-2024 07:08");
  });
}

// ---------------------------------------------------------------- setup items

setup_item_t& setup(UW n) { return setup_items[n]; }
W init_of(UW n) {
  std::int32_t v = -1;
  setup(n).get(&v, 0, 0);
  return v;
}

// The table: 37 rows in order, the three greyed selections.
TEST(SetupItems, Table) {
  const UW titles[SETUP_ITEM_COUNT] = {384, 518, 22,  386, 384, 156, 563, 567, 673, 675, 107, 596, 686,
                                       135, 124, 1,   138, 144, 24,  119, 677, 681, 682, 650, 598, 602,
                                       606, 609, 241, 225, 276, 256, 214, 662, 666, 667, 670};
  for (UW i = 0; i < SETUP_ITEM_COUNT; ++i) EXPECT_EQ(setup(i).label, titles[i]) << i;
  const auto* self = static_cast<const setup_sel_t*>(setup(2).entries);
  EXPECT_EQ(self[1].value, 2);
  EXPECT_EQ(self[1].enabled, 0u);
  EXPECT_EQ(static_cast<const setup_sel_t*>(setup(3).entries)[1].enabled, 0u);
  EXPECT_EQ(static_cast<const setup_sel_t*>(setup(29).entries)[3].value, 13);
  EXPECT_EQ(static_cast<const setup_sel_t*>(setup(29).entries)[3].enabled, 0u);
  EXPECT_EQ(setup(10).kind, UI_ITEM_DATETIME);
  EXPECT_EQ(setup(11).kind, UI_ITEM_RANGE);
}

// RESOLUTION: "720P25" stores id 8 in both words and the 25/50 family; the
// value in force again only sets the family; a busy recorder keeps it.
TEST(SetupItems, Resolution) {
  ui::in_firmware([] {
    fresh_pref();
    Menu m(false);
    init_of(5);
    setup(5).set(0, 7);
    EXPECT_EQ(pref_get(pref_f::mres_alt), 8);
    EXPECT_EQ(pref_get(pref_f::mres), 8);
    EXPECT_EQ(pref_get(pref_f::video_system), 1);
    EXPECT_EQ(setup_res_cache, 7);
    pref_set(pref_f::video_system, 0);
    setup(5).set(0, 7);
    EXPECT_EQ(pref_get(pref_f::video_system), 1);
    EXPECT_EQ(init_of(5), 7);
    m.parent.flags |= APP_FLAG_BUSY;
    app_root.child = 20;
    sys_status.mres_pending = 0;
    setup(5).set(0, 0);
    EXPECT_EQ(pref_get(pref_f::mres), 2);
    EXPECT_EQ(sys_status.mres_pending, 8);
    m.parent.flags &= ~APP_FLAG_BUSY;
    // The tables.
    UB fam = 9;
    UW id = 0;
    EXPECT_EQ(setup_split_mix_resolution(13, &fam, &id), 1);
    EXPECT_EQ(fam, 1);
    EXPECT_EQ(id, 10u);
    id = 77;
    EXPECT_EQ(setup_split_mix_resolution(17, &fam, &id), 0);
    EXPECT_EQ(id, 77u);
    W list[10] = {};
    EXPECT_EQ(setup_get_resolution_list(list), 10);
    EXPECT_EQ(list[2], 4);
    EXPECT_EQ(setup_get_photo_size_list(list), 4);
    EXPECT_EQ(list[0], 4);
  });
}

// SPLIT MODE: a greyed match gives the enabled row before it; no match
// searches back from the last row.
TEST(SetupItems, SplitModeSearch) {
  ui::in_firmware([] {
    fresh_pref();
    auto* sels = const_cast<setup_sel_t*>(static_cast<const setup_sel_t*>(setup(9).entries));
    pref_set(pref_f::split_time, 5);
    EXPECT_EQ(init_of(9), 5);
    sels[2].enabled = 0;  // "5 MIN." greyed by a menu file
    EXPECT_EQ(init_of(9), 2);
    pref_set(pref_f::split_time, 7);
    EXPECT_EQ(init_of(9), 30);
    sels[4].enabled = 0;
    EXPECT_EQ(init_of(9), 15);
    sels[2].enabled = sels[4].enabled = 1;
  });
}

// TIME AND DATE takes the widget's date record (never a word); a date the
// clock cannot hold is refused and sets nothing.
TEST(SetupItems, TimeAndDateRecord) {
  ui::in_firmware([] {
    ui_dt_state_t dt{};
    setup(10).get(&dt, 0, 0);
    EXPECT_GE(dt.year, 2013);
    struct Case {
      ui_dt_state_t in;
      int result;
    } cases[] = {
        {{0, 8, 7, 6, 4, 2024}, 0},  {{0, 59, 23, 31, 11, 2037}, 0}, {{0, 0, 0, 1, 0, 2038}, -1},
        {{0, 0, 0, 29, 1, 2023}, -1}, {{0, 0, 0, 29, 1, 2024}, 0},  {{0, 60, 0, 1, 0, 2024}, -1},
        {{0, 0, 24, 1, 0, 2024}, -1}, {{0, 0, 0, 1, 12, 2024}, -1}, {{0, 0, 0, 1, 0, 2012}, -1},
    };
    for (const Case& c : cases) {
      sys_tm before{};
      sys_get_time(&before);
      EXPECT_EQ(setup(10).set(107, reinterpret_cast<std::intptr_t>(&c.in)), c.result) << c.in.year;
      sys_tm t{};
      sys_get_time(&t);
      if (c.result == 0) {
        EXPECT_EQ(t.year, c.in.year);
        EXPECT_EQ(t.mon, c.in.month);
        EXPECT_EQ(t.mday, c.in.day);
        EXPECT_EQ(t.min, c.in.minute);
      } else {
        EXPECT_EQ(t.year, before.year);
        EXPECT_EQ(t.mday, before.mday);
      }
    }
    EXPECT_EQ(setup(10).set(107, 0), -1);
  });
}

// FORMAT "YES" without a card: "NO CARD" blinks three times in six ticks of
// timer 2, keys blocked meanwhile; a protected card says "CARD PROTECTED".
TEST(SetupItems, FormatWithoutCardBlinks) {
  ui::in_firmware([] {
    app_timer_init();
    struct Case {
      UB act, attr;
      long text;
    } cases[] = {{0, 0, 13}, {4, 1, 57}};  // the card slot, no card to read again
    for (const Case& c : cases) {
      sys_status.card_act = c.act;
      sys_status.card_attr = c.attr;
      osd().shows.clear();
      EXPECT_EQ(init_of(14), 0);
      setup(14).set(0, 1);
      EXPECT_EQ(string_of(0x4f), c.text);
      EXPECT_EQ(app_key_block, 1u);
      // Shown at once, then hidden, shown, hidden, shown, hidden by the ticks.
      EXPECT_TRUE(osd().visible(0x4f));
      int shown = 1;
      for (int tick = 1; tick <= 5; ++tick) {
        EXPECT_EQ(app_key_block, 1u) << tick;
        app_timer_tick(2);
        EXPECT_EQ(osd().visible(0x4f), tick == 2 || tick == 4) << tick;
        if (osd().visible(0x4f)) ++shown;
      }
      EXPECT_EQ(shown, 3);
      EXPECT_EQ(app_key_block, 0u);
      EXPECT_FALSE(osd().visible(0x4f));
      EXPECT_EQ(app_timers[2].count, 0u);
    }
    app_timer_reset();
  });
}

// VOLUME: the value clamped to 0-3 when applied; DEFAULT SETTING without
// the file: pending reset, ID and P/N kept, saved, 0xfffe0f15 posted.
TEST(SetupItems, VolumeAndDefault) {
  ui::in_firmware([] {
    fresh_pref();
    setup(11).set(0, 2);
    EXPECT_EQ(pref_get(pref_f::volume), 2);
    setup(11).set(0, 63);
    EXPECT_EQ(pref_get(pref_f::volume), 3);
    std::memcpy(pref_bytes(&pref, pref_f::user_id), "ID345678", 8);
    std::memcpy(pref_bytes(&pref, pref_f::id_text), "PN-0123456789ABC", 16);
    ui::take_msgs(0xfffe);
    setup(13).set(0, 1);
    EXPECT_EQ(pref_get(pref_f::default_reset), 1);
    EXPECT_EQ(std::memcmp(pref_bytes(&pref, pref_f::user_id), "ID345678", 8), 0);
    EXPECT_EQ(std::memcmp(pref_bytes(&pref, pref_f::id_text), "PN-0123456789ABC", 16), 0);
    const auto msgs = ui::take_msgs(0xfffe);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], 0xfffe0f15u);
    setup(13).set(0, 0);
    EXPECT_TRUE(ui::take_msgs(0xfffe).empty());
    EXPECT_EQ(init_of(13), 1);
  });
}

// TIME ZONE "-05" stores 17; the GPS clock is set again.
TEST(SetupItems, TimeZoneAndSimpleRows) {
  ui::in_firmware([] {
    fresh_pref();
    sys_status.gps_time_synced = 1;
    setup(12).set(0, 17);
    EXPECT_EQ(pref_get(pref_f::time_zone), 17);
    EXPECT_EQ(sys_status.gps_time_synced, 0);
    setup(7).set(0, 0);
    EXPECT_EQ(pref_get(pref_f::auto_off_none), 1);
    setup(16).set(0, 5);
    EXPECT_EQ(pref_get(pref_f::lcd_brightness), 20);
    pref_set(pref_f::lcd_brightness, 70);
    EXPECT_EQ(init_of(16), 8);
    EXPECT_EQ(pref_get(pref_f::lcd_brightness), 32);
    setup(34).set(0, 15);  // low three bits
    EXPECT_EQ(pref_get(pref_f::mic_volume), 7);
    pref_set(pref_f::auto_record, 1);
    setup(36).set(0, 2);
    EXPECT_EQ(pref_get(pref_f::motion_detect), 0);
  });
}

}  // namespace
