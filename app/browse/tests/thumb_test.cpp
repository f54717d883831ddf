// The thumbnail page and the browser (27) on a real card in the firmware:
// the DMF lists of the card's clips, the page arithmetic at its edges, the
// rows and files, the protect toggle and a delete refused for a read-only
// clip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/popup.h"
#include "app/sys_status.h"
#include "app/thumb.h"
#include "mw/amp_dmf.h"
#include "app/menus.h"
#include "password_keys.h"
#include "svc_card.h"

namespace {

// A card with `n` clips in DCIM\100MEDIA (MOVI0001.MP4 ...), the first
// `read_only` of them read-only.
std::string clip_card(const std::string& name, int n, int read_only = 0) {
  const std::string img = svc::make_card(name, 0, 0x06, 2, {}, "32M", 16);
  const std::string blob = tsup::temp_path(name + "_clip");
  tsup::remove_after_test(blob);
  int st = 0;
  tsup::run("rm -f " + blob + " && truncate -s 4096 " + blob, &st);
  std::string cmds = "mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA";
  for (int i = 1; i <= n; ++i) {
    char f[40];
    std::snprintf(f, sizeof f, "::DCIM/100MEDIA/MOVI%04d.MP4", i);
    cmds += " && mcopy -i " + img + "@@1M " + blob + " " + f;
    if (i <= read_only) cmds += " && mattrib -i " + img + "@@1M +r " + f;
  }
  const std::string out = tsup::run(cmds + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

// The browser started on the card's movie list, its page opened at the
// first clip as the middleware's thumbnail state would have it.
void browse_movies(const std::string& img) {
  svc::insert_scanned(img);
  thumb_movie_app.flags = 0;
  thumb_movie_app.attr = 0;
  sys_status.card_ready_state = 2;
  sys_status.thumb_play_type = THUMB_LIST_MOVIE;
  for (thumb_list_t& l : thumb_lists) l.prev_count = 0, l.prev_focus = 0, l.focus = 0;
  app_switch_to(27);
  thumb_movie_app.flags |= APP_FLAG_READY;
  char16_t first[64] = {};
  ASSERT_GE(AMP_dmf_get_first_file(2, first, 64), 0);
  ASSERT_GE(AMP_dmf_set_cur_file(2, first), 0);
  thumb_lists_enable_default();
  ASSERT_EQ(thumb_list_open(THUMB_LIST_MOVIE), 0);
  ASSERT_EQ(thumb_draw_page(), 0);
}

std::string name_of(const char16_t* n) {
  std::string s;
  for (; *n; ++n) s += static_cast<char>(*n);
  return s.substr(s.rfind('\\') + 1);
}

std::string cur_file() {
  char16_t n[64] = {};
  AMP_dmf_get_cur_file(2, n, 64);
  return name_of(n);
}

void leave() {
  thm_stop();
  app_root.child = 0;
  app_cur_id = 0;
}

}  // namespace

TEST(ThumbPage, PagesOfSixAndTheFileStepsWrapAtTheListsEnds) {
  struct Case {
    int files;
    int pages;
    std::vector<int> steps;  // +1 next file, -1 previous file
    int selected, focus, entries;
    std::string current;
  };
  const Case cases[] = {
      // Seven files: the seventh is alone on page two (last frame 93) and
      // the next file from it is the first on page one.
      {7, 2, {1, 1, 1, 1, 1, 1}, 6, 93, 1, "MOVI0007.MP4"},
      {7, 2, {1, 1, 1, 1, 1, 1, 1}, 0, 93, 6, "MOVI0001.MP4"},
      // Four on one page: back from the first frame selects the fourth.
      {4, 1, {-1}, 3, 96, 4, "MOVI0004.MP4"},
      {6, 1, {1, 1, 1, 1, 1, 1}, 0, 93, 6, "MOVI0001.MP4"},
      {12, 2, {-1}, 11, 98, 6, "MOVI0012.MP4"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string img = clip_card("thumb_pages_" + std::to_string(k++), c.files);
    svc::on_card([&] {
      browse_movies(img);
      thumb_list_t& l = thumb_cur();
      EXPECT_EQ(l.count, c.files);
      EXPECT_EQ(l.pages, c.pages);
      for (int s : c.steps) {
        if (s > 0) thumb_next_file();
        else thumb_prev_file();
      }
      thumb_draw_page();
      EXPECT_EQ(l.selected, c.selected) << c.files;
      EXPECT_EQ(l.focus, c.focus) << c.files;
      EXPECT_EQ(l.entries, c.entries) << c.files;
      EXPECT_EQ(l.last_frame, 92 + c.entries) << c.files;
      EXPECT_EQ(cur_file(), c.current) << c.files;
      EXPECT_EQ(name_of(l.names[l.selected - l.first]), c.current);
      leave();
    });
  }
}

TEST(ThumbPage, RowsMoveThreeAndTheBottomRowPostsTheNextFileKey) {
  const std::string img = clip_card("thumb_rows", 9);
  svc::on_card([&] {
    browse_movies(img);
    thumb_list_t& l = thumb_cur();
    svc::drain(0);
    thumb_next_row();
    EXPECT_EQ(l.selected, 3);
    EXPECT_EQ(l.focus, 96);
    EXPECT_EQ(cur_file(), "MOVI0004.MP4");
    EXPECT_TRUE(svc::drain(0).empty());
    // From the bottom row: the next file key instead of three places.
    thumb_next_row();
    EXPECT_EQ(l.selected, 5);
    EXPECT_EQ(l.focus, 98);
    const std::vector<UW> posted = svc::drain(0);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], 0xfffe0003u);
    // Back to the top row, then the previous row posts the previous file key.
    l.focus = 93;
    l.selected = 0;
    thumb_prev_row();
    const std::vector<UW> back = svc::drain(0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], 0xfffe0002u);
    leave();
  });
}

TEST(ThumbPage, AnEmptyListShowsNoFilesAndIgnoresThePageKeys) {
  const std::string img = clip_card("thumb_empty", 0);
  const fwh::Run r = svc::on_card([&] {
    svc::insert_scanned(img);
    thumb_movie_app.flags = 0;
    thumb_movie_app.attr = 0;
    sys_status.card_ready_state = 2;
    sys_status.thumb_play_type = THUMB_LIST_MOVIE;
    app_switch_to(27);
    thumb_movie_app.flags |= APP_FLAG_READY;
    thumb_lists_enable_default();
    EXPECT_EQ(thumb_list_open(THUMB_LIST_MOVIE), -1);
    EXPECT_EQ(thumb_cur().count, 0);
    EXPECT_EQ(thumb_cur().pages, 0);
    EXPECT_NE(thumb_movie_app.attr & THM_ST_IDLE, 0u);
    // Keys on the empty page: nothing is requested, nothing opens.
    for (UW key : {0xfffe0003u, 0xfffe0011u, 0xfffe0057u}) EXPECT_EQ(thm_on_message(key), 0);
    EXPECT_EQ(app_cur_id, 27u);
    EXPECT_EQ(thumb_movie_app.flags & APP_FLAG_FILE_OP, 0u);
    leave();
  });
  (void)r;
}

TEST(ThumbPage, ProtectTogglesTheMarkAndCountsOnlyWhatTheCardTook) {
  const std::string img = clip_card("thumb_protect", 3, 1);
  svc::on_card([&] {
    browse_movies(img);
    thumb_list_t& l = thumb_cur();
    sys_status.locked_files_number = 5;
    VP_INT mode = 0;
    // The first clip is read-only: the toggle clears it, the count drops.
    ASSERT_EQ(l.focus, 93);
    EXPECT_GE(thumb_toggle_protect(1), 0);
    ASSERT_GE(AMP_dmf_get_file_mode(2, l.names[0], &mode), 0);
    EXPECT_EQ(mode & 1, 0);
    EXPECT_EQ(sys_status.locked_files_number, 4u);
    EXPECT_EQ(sys_status.protect_changed, 1);
    EXPECT_GE(thumb_toggle_protect(1), 0);
    ASSERT_GE(AMP_dmf_get_file_mode(2, l.names[0], &mode), 0);
    EXPECT_EQ(mode & 1, 1);
    EXPECT_EQ(sys_status.locked_files_number, 5u);
    // A slot with no file: nothing written, the count stays.
    l.focus = 97;
    EXPECT_EQ(thumb_toggle_protect(1), -1);
    EXPECT_EQ(sys_status.locked_files_number, 5u);
    leave();
  });
}

TEST(ThumbPage, DeletingAReadOnlyClipSaysSoAndDeletesNothing) {
  const std::string img = clip_card("thumb_delete_ro", 2, 1);
  svc::on_card([&] {
    browse_movies(img);
    thumb_cur().focus = 93;
    EXPECT_EQ(thm_delete_one_yes(), 0);
    EXPECT_EQ(thm_popup_failure.title, 356u);
    EXPECT_NE(thumb_movie_app.attr & THM_ST_FAILURE, 0u);
    EXPECT_EQ(thumb_movie_app.attr & THM_ST_DELETING, 0u);
    EXPECT_EQ(AMP_dmf_cmd_1d(2), 2);
    EXPECT_EQ(thm_failure_ok(), 0);
    EXPECT_EQ(thm_popup_failure.title, 355u);
    leave();
  });
  const std::string dir = tsup::run("mdir -i " + img + "@@1M -b ::DCIM/100MEDIA");
  EXPECT_NE(dir.find("MOVI0001.MP4"), std::string::npos) << dir;
}

// A delete with the delete password switch on: the operation popup's
// DELETE (the held mode key's road) opens the settings' password popup
// first; the popup takes the page's keys; the right password brings
// "Delete file?" (YES selected), a wrong one keeps the popup and the mode
// key closes it. Nothing is deleted meanwhile, and once a password was
// accepted the delete key asks no more in the power cycle.
TEST(ThumbPage, ADeleteAsksThePasswordOnceAPowerCycle) {
  const std::string img = clip_card("thumb_password", 2);
  for (const pwtest::Entry& e : pwtest::kEntries) {
    SCOPED_TRACE(e.name);
    svc::on_card([&] {
      pwtest::fresh_power_cycle(1);
      popup_hide_all();
      browse_movies(img);
      thm_on_message(0x40040006u);  // the thumbnails drawn: the page idle, not busy
      ASSERT_EQ(thm_on_message(0xfffe0057u), 0);
      ASSERT_EQ(popup_current(), &thm_popup_operation);
      thm_on_message(0xfffe0003u);  // COPY -> DELETE
      thm_on_message(0xfffe0011u);
      ASSERT_EQ(popup_current(), setup_password_popup());
      EXPECT_EQ(setup_password_popup()->kind, POPUP_KIND_PASSWORD);
      EXPECT_EQ(thumb_movie_app.attr & (THM_ST_PASSWORD | THM_ST_OPERATION), THM_ST_PASSWORD);
      EXPECT_EQ(sys_status.password_state, 0);
      for (const std::string& t : e.typed) {
        if (t == "C") EXPECT_EQ(thm_on_message(0xfffe000fu), 0);
        else pwtest::type(thm_on_message, t);
      }
      const bool cancelled = e.typed.back() == "C";
      if (e.accepted) {
        EXPECT_EQ(popup_current(), &thm_popup_delete_one);
        EXPECT_EQ(thm_popup_delete_one.selection, 1u);
        EXPECT_EQ(thumb_movie_app.attr & (THM_ST_PASSWORD | THM_ST_DELETE_ONE), THM_ST_DELETE_ONE);
        EXPECT_EQ(sys_status.password_state, 0xff);
      } else {
        EXPECT_EQ(popup_current(), cancelled ? nullptr : setup_password_popup());
        EXPECT_EQ((thumb_movie_app.attr & THM_ST_PASSWORD) != 0, !cancelled);
        EXPECT_EQ((thumb_movie_app.flags & APP_FLAG_FILE_OP) != 0, !cancelled);
      }
      EXPECT_EQ(AMP_dmf_cmd_1d(2), 2);
      // Closed, and the delete key once more: asked again only when no
      // password was accepted.
      popup_hide_all();
      app_overlay_close(&thumb_movie_app, THM_ST_PASSWORD | THM_ST_DELETE_ONE);
      ASSERT_EQ(thm_on_message(0xfffe0026u), 0);
      EXPECT_EQ(popup_current(), e.accepted ? &thm_popup_delete_one : setup_password_popup());
      popup_hide_all();
      app_overlay_close(&thumb_movie_app, THM_ST_PASSWORD | THM_ST_DELETE_ONE);
      leave();
    });
  }
}
