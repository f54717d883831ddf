// Popups: the choice popup's keys by kind, its drawing, the framework
// messages that close it, the password keyboard and the busy popup, read
// back from the OSD as the graphics class receives it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/keys.h"
#include "app/popup.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "password_keys.h"
#include "ui_fixture.h"

namespace {

using ui::osd;

std::vector<int> g_ran;  // the option callbacks that ran, by slot
INT opt0() { g_ran.push_back(0); return 0; }
INT opt1() { g_ran.push_back(1); return 0; }
INT opt2() { g_ran.push_back(2); return 0; }
const popup_option_t kYes{POPUP_LABEL_YES, opt0}, kMid{POPUP_LABEL_OK, opt1}, kNo{POPUP_LABEL_NO, opt2};

popup_t make(UW kind, UW title = 341, UW sel = 2) {
  return popup_t{kind, title, kind == POPUP_KIND_TWO ? 2u : 3u, sel, sel, {&kYes, &kMid, &kNo}};
}

constexpr UW kNext = 0xfffe0001u, kPrev = 0xfffe0000u, kOk = 0xfffe0011u, kSkip = 0xfffe0010u;

// Test applications: 16 on the root, 30 opened on top of 16, 11 (Format)
// and 3 (Menu); the table is restored afterwards.
std::vector<UW> g_parent_got;
INT parent_handler(UW msg) {
  g_parent_got.push_back(msg);
  return 7;
}
INT app_handler(UW) { return 0; }

struct Apps {
  app_info_t rec16{16, 1, 0, 0, 30, APP_FLAG_STARTED, 0, parent_handler, nullptr, nullptr, nullptr};
  app_info_t rec30{30, 2, 16, 16, 0, APP_FLAG_STARTED, 0, app_handler, nullptr, nullptr, nullptr};
  app_info_t rec11{11, 1, 0, 0, 0, APP_FLAG_STARTED, 0, app_handler, nullptr, nullptr, nullptr};
  app_info_t rec3{3, 2, 0, 0, 0, APP_FLAG_STARTED | 0x800u, 0, app_handler, nullptr, nullptr, nullptr};
  ui::TableGuard table{{&rec16, &rec30, &rec11, &rec3}, 16};
  Apps() {
    g_ran.clear();
    g_parent_got.clear();
  }
  ~Apps() { popup_hide_all(); }
};

// Next and previous on each kind: the selection after one key from a start.
TEST(Popup, KeysMoveTheSelectionByKind) {
  ui::in_firmware([] {
    Apps apps;
    struct Case {
      UW kind, from, key, to;
    } cases[] = {
        {2, 0, kNext, 2}, {2, 2, kNext, 0}, {2, 2, kPrev, 0}, {2, 0, kPrev, 2}, {2, 1, kPrev, 0},
        {3, 0, kNext, 1}, {3, 1, kNext, 2}, {3, 2, kNext, 0}, {3, 2, kPrev, 1}, {3, 1, kPrev, 0},
        {3, 0, kPrev, 2}, {3, 0, 0xfffe0003u, 1}, {3, 0, 0xfffe0006u, 1}, {3, 2, 0xfffe0002u, 1},
        {3, 2, 0xfffe0007u, 1}, {1, 2, kNext, 2}, {1, 2, kPrev, 2}, {8, 2, kNext, 2}, {8, 0, kPrev, 0},
    };
    for (const Case& c : cases) {
      popup_t p = make(c.kind, 341, c.from);
      ASSERT_EQ(popup_open(&p), 0);
      osd().colour.clear();
      EXPECT_EQ(popup_msg_on_message(&p, c.key), 0);
      EXPECT_EQ(p.selection, c.to) << "kind " << c.kind << " from " << c.from << " key " << std::hex << c.key;
      EXPECT_EQ(p.highlight, c.to);
      // The redraw paints every button, then the highlight; a move repaints
      // the old and the new one: the selected button ends (0xf, 1).
      EXPECT_EQ(osd().colour[365 + static_cast<long>(c.to)], (std::pair<long, long>{0xf, 1}));
      for (UW i = 0; i < 3; ++i)
        if (i != c.to) { EXPECT_EQ(osd().colour[365 + static_cast<long>(i)], (std::pair<long, long>{0xed, 7})) << i; }
      popup_hide_all();
    }
    EXPECT_TRUE(g_ran.empty());
  });
}

// Confirm hides the popup and runs the selected slot: the third for the
// one-option kinds, whatever the keys did.
TEST(Popup, ConfirmRunsTheSelectedOption) {
  ui::in_firmware([] {
    Apps apps;
    struct Case {
      UW kind;
      std::vector<UW> keys;
      int ran;
    } cases[] = {{1, {kNext, kPrev, kNext}, 2}, {8, {kPrev}, 2}, {2, {kNext}, 0}, {3, {kNext, kNext}, 1}};
    for (const Case& c : cases) {
      g_ran.clear();
      popup_t p = make(c.kind);
      popup_open(&p);
      for (UW k : c.keys) popup_msg_on_message(&p, k);
      EXPECT_EQ(popup_msg_on_message(&p, kOk), 0);
      EXPECT_EQ(g_ran, std::vector<int>{c.ran}) << "kind " << c.kind;
      for (long obj : {1, 5, 364, 365, 366, 367}) EXPECT_FALSE(osd().visible(obj)) << obj;
      // Closed: the next message is the application's.
      EXPECT_EQ(popup_current(), nullptr);
      EXPECT_EQ(popup_msg_on_message(&p, kOk), -1);
      EXPECT_EQ(g_ran.size(), 1u);
    }
  });
}

TEST(Popup, OpenDrawsTitleLabelsAndHighlight) {
  ui::in_firmware([] {
    Apps apps;
    popup_t p = make(POPUP_KIND_TWO, 342, 0);
    p.options[1] = &popup_option_none;
    popup_open(&p);
    for (long obj : {1, 5, 9, 363, 365, 366, 367}) EXPECT_TRUE(osd().visible(obj)) << obj;
    EXPECT_FALSE(osd().visible(364));
    EXPECT_EQ(osd().string_of[363], 342);
    EXPECT_EQ(osd().string_of[365], 60);
    EXPECT_EQ(osd().string_of[366], 48);
    EXPECT_EQ(osd().string_of[367], 61);
    EXPECT_EQ(osd().colour[365], (std::pair<long, long>{0xf, 1}));
    EXPECT_EQ(osd().colour[367], (std::pair<long, long>{0xed, 7}));
    // The blank option's callback does nothing.
    EXPECT_EQ(popup_option_none.label, 48u);
    EXPECT_EQ(popup_option_none.callback(), 0);
    popup_hide_all();

    // Other titles go to 364; a Menu opener loses its tab objects 182, 183.
    osd().clear();
    app_cur_id = 3;
    popup_t q = make(POPUP_KIND_THREE, 341);
    popup_open(&q);
    EXPECT_TRUE(osd().visible(364));
    EXPECT_EQ(osd().string_of[364], 341);
    EXPECT_FALSE(osd().visible(9));
    EXPECT_FALSE(osd().visible(363));
    EXPECT_EQ(osd().hides, (std::vector<long>{182, 183}));
  });
}

TEST(Popup, FrameworkMessagesCloseIt) {
  ui::in_firmware([] {
    Apps apps;
    // No popup was opened: the application handles the message.
    popup_t p = make(POPUP_KIND_TWO);
    EXPECT_EQ(popup_msg_on_message(&p, kOk), -1);

    struct Case {
      UW cur, msg;
      bool busy;
      INT want;
      bool closed;
      std::vector<UW> parent_got;
    } cases[] = {
        {30, 0xf0020004u, false, 7, true, {0xf0020004u}},  // on top of 16: 16 answers
        {30, 0xf0010001u, false, 7, true, {0xf0010001u}},
        {16, 0xf0020004u, false, -1, true, {}},  // no parent
        {11, 0xf0010001u, false, -1, true, {}},  // Format
        {16, 0xf0020001u, true, -1, true, {}},   // leave while busy
        {16, 0xf0020001u, false, 0, false, {}},
        {16, 0xfffe0035u, false, 0, false, {}},
        {16, 0x40060000u, false, -1, false, {}},  // not the popup's
    };
    for (const Case& c : cases) {
      app_cur_id = c.cur;
      app_lookup(c.cur)->flags = APP_FLAG_STARTED | (c.busy ? APP_FLAG_BUSY : 0u);
      apps.rec3.flags |= 0x800u;
      g_parent_got.clear();
      osd().cmd16 = 0;
      popup_t q = make(POPUP_KIND_TWO);
      popup_open(&q);
      EXPECT_EQ(popup_msg_on_message(&q, c.msg), c.want) << std::hex << c.msg << " in " << std::dec << c.cur;
      EXPECT_EQ(g_parent_got, c.parent_got);
      EXPECT_EQ(popup_current() == nullptr, c.closed);
      EXPECT_EQ(osd().visible(367), !c.closed);
      if (c.closed) { EXPECT_EQ(osd().cmd16, 1); }
      if (c.msg == 0xf0020004u || c.msg == 0xf0010001u) { EXPECT_EQ(apps.rec3.flags & 0x800u, 0u); }
      popup_hide_all();
    }
    EXPECT_TRUE(g_ran.empty());
  });
}

// ---- the password popup

void type(popup_t* p, const std::string& text) {
  pwtest::type([p](UW msg) { return popup_msg_on_message(p, msg); }, text);
}

popup_t password_popup() { return popup_t{POPUP_KIND_PASSWORD, 678, 3, 2, 2, {&popup_option_none, &kMid, &kNo}}; }

TEST(PopupPassword, CursorFollowsTheKeyboardOnEachOutput) {
  ui::in_firmware([] {
    Apps apps;
    struct Case {
      UB vout;
      std::pair<int, int> key0, key23, key39;
    } cases[] = {{0, {10, 76}, {100, 158}, {280, 199}}, {2, {20, 152}, {200, 316}, {560, 398}}};
    for (const Case& c : cases) {
      sys_status.vout = c.vout;
      popup_t p = password_popup();
      popup_open(&p);
      EXPECT_EQ(osd().colour[535], (std::pair<long, long>{0x49, 0xff}));
      EXPECT_EQ(osd().string_of[537], 678);
      for (long obj : {534, 535, 536, 537}) EXPECT_TRUE(osd().visible(obj)) << obj;
      popup_msg_on_message(&p, kPrev);  // 0 wraps to 39
      EXPECT_EQ(popup_keyboard_selection(), 39u);
      EXPECT_EQ(osd().pos[535], c.key39);
      popup_msg_on_message(&p, kNext);  // 39 wraps to 0
      EXPECT_EQ(osd().pos[535], c.key0);
      for (int i = 0; i < 23; ++i) popup_msg_on_message(&p, 0xfffe0003u);
      EXPECT_EQ(popup_keyboard_selection(), 23u);
      EXPECT_EQ(osd().pos[535], c.key23) << "vout " << int{c.vout};
      // Kind 5 keeps its option selection.
      EXPECT_EQ(p.selection, 2u);
      popup_hide_all();
      EXPECT_EQ(popup_keyboard_selection(), 0u);
      EXPECT_EQ(osd().pos[535], c.key0);
    }
    sys_status.vout = 0;
  });
}

TEST(PopupPassword, EntryFieldMasksShiftsAndStartsAgain) {
  ui::in_firmware([] {
    Apps apps;
    sys_status.password_verified = 0;
    popup_t p = password_popup();
    popup_open(&p);
    type(&p, "12");
    EXPECT_EQ(osd().field(), "*2------");
    EXPECT_EQ(popup_entry_display(), std::string("*2------"));
    // A second later the last character is hidden too and the mask stops.
    app_timer_tick(1);
    EXPECT_EQ(osd().field(), "**------");
    EXPECT_EQ(app_timers[1].count, 0u);
    type(&p, "\x08");  // backspace
    EXPECT_EQ(osd().field(), "*-------");
    type(&p, "\x7f");  // clear
    EXPECT_EQ(osd().field(), "--------");

    // Shift shows letters small; the next shift goes back to capitals.
    type(&p, "\x18");
    EXPECT_EQ(osd().bitmap_of[534], 0xf3);
    type(&p, "Q");
    EXPECT_EQ(osd().field(), "q-------");
    type(&p, "W1");
    EXPECT_EQ(osd().field(), "**1-----");
    type(&p, "\x18");
    EXPECT_EQ(osd().bitmap_of[534], 0xf2);
    type(&p, "E");
    EXPECT_EQ(osd().field(), "***E----");
    type(&p, "\x7f");

    // Eight wrong characters: verified at once, not accepted; a ninth starts
    // a new entry.
    type(&p, "11111111");
    EXPECT_EQ(sys_status.password_verified, 0);
    EXPECT_TRUE(g_ran.empty());
    type(&p, "5");
    EXPECT_EQ(osd().field(), "5-------");
    type(&p, "2222222");
    app_timer_tick(1);  // the mask's removal after a full wrong entry
    EXPECT_EQ(osd().field(), "error");
    type(&p, "3");
    EXPECT_EQ(osd().field(), "3-------");
    EXPECT_TRUE(g_ran.empty());
    EXPECT_NE(popup_current(), nullptr);
  });
}

TEST(PopupPassword, MatchRunsTheOptionAndNothingIsPrinted) {
  struct Case {
    std::string stored, typed;
    UB verified;
    const char* line;   // expected on the console
    const char* field;  // the entry field afterwards (a failure)
  } cases[] = {
      {"90817263", "90817263", 1, "PW VERIFY OK", ""},
      {"90817263", "73915604", 1, "PW VERIFY OK", ""},  // the build's master value
      {"QWERTY12", "\x18qwerty\x18" "12", 1, "PW VERIFY OK", ""},  // typed small, compared as capitals
      {"90817263", "90817363", 0, "input error:5", "*******3"},
      {"90817263", "1234\x0d", 0, "input error:0", "--------"},  // enter with a short entry
  };
  for (const Case& c : cases) {
    std::string typed;
    for (char ch : c.typed) typed += ch == '\x18' ? '\x18' : static_cast<char>(std::toupper(ch));
    fwh::Run r = ui::in_firmware([&] {
      Apps apps;
      sys_status.password_verified = 0;
      std::memcpy(pref_bytes(&pref, pref_f::device_password), c.stored.data(), 8);
      popup_t p = password_popup();
      p.selection = p.highlight = 1;
      popup_open(&p);
      type(&p, typed);
      EXPECT_EQ(sys_status.password_verified, c.verified) << c.typed;
      EXPECT_EQ(g_ran, c.verified ? std::vector<int>{1} : std::vector<int>{}) << c.typed;
      EXPECT_EQ(popup_current() == nullptr, c.verified == 1);
      EXPECT_EQ(osd().visible(534), c.verified == 0);
      if (c.verified == 0) { EXPECT_EQ(osd().field(), c.field); }
    });
    EXPECT_NE(r.console.find(c.line), std::string::npos) << c.typed;
    // Neither password reaches the console.
    EXPECT_EQ(r.console.find("73915604"), std::string::npos);
    EXPECT_EQ(r.console.find(c.stored), std::string::npos);
    EXPECT_EQ(r.console.find("char_password"), std::string::npos);
    if (c.verified == 0) { EXPECT_NE(r.console.find("general_password verify failed!!!"), std::string::npos); }
  }
}

// The skip key runs option 2 only with the skip byte or after a match,
// here or in an earlier popup.
TEST(PopupPassword, SkipKeyNeedsAVerificationOrTheSkipByte) {
  ui::in_firmware([] {
    Apps apps;
    struct Case {
      UB verified, skip;
      bool runs;
    } cases[] = {{0, 0, false}, {0xff, 0, false}, {0, 1, true}, {1, 0, true}};
    for (const Case& c : cases) {
      g_ran.clear();
      sys_status.password_verified = c.verified;
      sys_status.password_skip = c.skip;
      popup_t p = password_popup();
      p.selection = p.highlight = 0;
      popup_open(&p);
      EXPECT_EQ(popup_msg_on_message(&p, kSkip), 0);
      EXPECT_EQ(g_ran, c.runs ? std::vector<int>{2} : std::vector<int>{});
      EXPECT_EQ(p.selection, c.runs ? 2u : 0u);
      EXPECT_EQ(popup_current() == nullptr, c.runs);
      popup_hide_all();
    }
    // A match in this popup lets the skip key through in the next one.
    sys_status.password_skip = 0;
    sys_status.password_verified = 0;
    popup_t p = password_popup();
    popup_open(&p);
    type(&p, "90817263");
    g_ran.clear();
    popup_t q = password_popup();
    popup_open(&q);
    popup_msg_on_message(&q, kSkip);
    EXPECT_EQ(g_ran, std::vector<int>{2});
    sys_status.password_verified = 0;
  });
}

TEST(PopupBusy, DotsTextsAndClose) {
  ui::in_firmware([] {
    Apps apps;
    const UW label = 64;
    popup_busy_t b{351, 3, 5, 4, 0, &label};
    ASSERT_EQ(popup_busy_open(&b), 0);
    EXPECT_EQ(b.dot_index, 0u);
    for (long obj : {1, 5, 9, 364, 368, 367}) EXPECT_TRUE(osd().visible(obj)) << obj;
    EXPECT_EQ(osd().string_of[364], 351);
    EXPECT_EQ(osd().string_of[367], 64);
    EXPECT_EQ(osd().colour[367], (std::pair<long, long>{0xf, 1}));

    std::vector<UW> idx;
    for (int i = 0; i < 5; ++i) idx.push_back(popup_busy_step_dots(&b));
    EXPECT_EQ(idx, (std::vector<UW>{1, 2, 3, 0, 1}));
    EXPECT_EQ(osd().shows, (std::vector<long>{1, 5, 9, 364, 368, 367, 369, 370, 371, 369}));
    EXPECT_EQ(osd().hides, (std::vector<long>{369, 370, 371}));

    std::vector<long> texts;
    for (int i = 0; i < 5; ++i) {
      popup_busy_step_text(&b);
      texts.push_back(osd().string_of[364]);
    }
    EXPECT_EQ(texts, (std::vector<long>{480, 481, 351, 479, 480}));

    osd().hides.clear();
    b.dot_count = 9;
    ASSERT_EQ(popup_close(&b), 0);
    EXPECT_EQ(b.dot_index, 0u);
    EXPECT_EQ(b.text_index, 0u);
    // Dots 369 .. 369 + count: count + 1 objects.
    std::vector<long> dots;
    for (long h : osd().hides)
      if (h >= 369 && h <= 380) dots.push_back(h);
    EXPECT_EQ(dots, (std::vector<long>{369, 370, 371, 372, 373, 374, 375, 376, 377, 378}));
    for (long obj : {1, 5, 9, 363, 364, 365, 366, 367, 368}) EXPECT_FALSE(osd().visible(obj)) << obj;
  });
}

}  // namespace
