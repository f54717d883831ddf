// DCF element tables: file-number sets, directory bitmaps, counts and
// totals, the pending ring and the pending list.
#include <gtest/gtest.h>

#include "../dcf.h"
#include "mw/amp_dmf.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
const dcf_cfg0_t kTestCfg{nullptr, u"DCIM", u"MEDIA", u"MOVI"};
std::uint32_t ix(std::uint32_t d, std::uint32_t f) { return dcfu_make_index(d, f); }

class DcfTables : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    dmf_dcf_reset();
  }
  // The movie root of drive D.
  static dcf_root_t* movies() {
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops), w(&dmf_dcf_id)), 0);
    std::uint32_t root = 3;
    mw_set_root_index(&root);
    EXPECT_EQ(AMP_config_dmf(0, 2, w(&kTestCfg)), 0);
    return dcf_get_root(2, 2);
  }
};

TEST_F(DcfTables, FileNumberSets) {
  run([] {
    dcf_root_t* r = movies();
    ASSERT_NE(r, nullptr);
    dcf_fnum_set* s = r->set_cur;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bytes, 1250);
    s->dir = 101;
    EXPECT_EQ(get_last_file_index(s), static_cast<std::int64_t>(ix(101, 0)));  // empty: file 0
    for (std::uint32_t n : {1u, 5u, 9u, 9999u}) EXPECT_EQ(fbm_set_idx(s, ix(101, n)), 0);
    EXPECT_EQ(fbm_set_idx(s, ix(101, 5)), -1);
    EXPECT_EQ(fbm_has_idx(s, ix(101, 5)), 1);
    EXPECT_EQ(fbm_has_idx(s, ix(102, 5)), 0);  // another directory
    EXPECT_EQ(fbm_next_used(s, 0), 1);
    EXPECT_EQ(fbm_next_used(s, 1), 5);
    EXPECT_EQ(fbm_next_used(s, 9), 9999);
    EXPECT_EQ(fbm_next_used(s, 9999), -1);
    EXPECT_EQ(fbm_prev_used(s, 9999), 9);
    EXPECT_EQ(fbm_prev_used(s, 1), -1);
    EXPECT_EQ(fbm_last_used(s), 9999);
    EXPECT_EQ(fbm_next_free(s, 0), 2);
    EXPECT_EQ(fbm_prev_free(s, 5), 4);
    EXPECT_EQ(fbm_first_free_idx(s), static_cast<std::int64_t>(ix(101, 2)));
    // A full directory has no next free number (10000 is past the digits).
    for (std::uint32_t n = 1; n <= 9999; ++n) fbm_set_idx(s, ix(101, n));
    EXPECT_EQ(fbm_next_free_idx(s, ix(101, 1)), -1);
    EXPECT_EQ(fbm_first_free_idx(s), -1);
    EXPECT_EQ(get_last_file_index(nullptr), -1);
    EXPECT_TRUE(fake::logged("get_last_file_index error"));
    // Copy and reset keep the directory number where they should.
    s->files = 9999;
    ASSERT_EQ(dcfu_bitmap_copy(r->set_next, s), 0);
    EXPECT_EQ(r->set_next->dir, 101);
    EXPECT_EQ(fbm_last_used(r->set_next), 9999);
    dcfu_bitmap_reset(s);
    EXPECT_EQ(s->dir, 101);
    EXPECT_EQ(s->files, 0);
    EXPECT_EQ(fbm_next_used(s, 0), -1);
    EXPECT_EQ(dcfu_bitmap_copy(nullptr, s), -1);
  });
}

// The index searches over a set holding 1, 2, 5, 9998 and 9999: found and
// not found at both ends, the last number and the one past it. "Nothing" is
// -1, never an index-sized value.
TEST_F(DcfTables, IndexSearchesAnswerMinusOneWhenNothingIsFound) {
  run([] {
    dcf_root_t* r = movies();
    ASSERT_NE(r, nullptr);
    dcf_fnum_set* s = r->set_cur;
    ASSERT_NE(s, nullptr);
    s->dir = 101;
    for (std::uint32_t n : {1u, 2u, 5u, 9998u, 9999u}) ASSERT_EQ(fbm_set_idx(s, ix(101, n)), 0);
    using Search = std::int64_t (*)(const dcf_fnum_set*, std::uint32_t);
    struct Case {
      const char* what;
      Search search;
      std::uint32_t from;
      std::int64_t want;  // file number, -1: none
    } cases[] = {
        {"next used", fbm_next_used_idx, 2, 5},
        {"next used: the last", fbm_next_used_idx, 9998, 9999},
        {"next used past the last", fbm_next_used_idx, 9999, -1},
        {"next used from the start", fbm_next_used_idx, 0, 1},
        {"prev used", fbm_prev_used_idx, 5, 2},
        {"prev used: the first", fbm_prev_used_idx, 2, 1},
        {"prev used before the first", fbm_prev_used_idx, 1, -1},
        {"prev used from past the end", fbm_prev_used_idx, 10000, 9999},
        {"prev free", fbm_prev_free_idx, 9998, 9997},
        {"prev free right below", fbm_prev_free_idx, 5, 4},
        {"prev free before 1", fbm_prev_free_idx, 1, -1},
        {"prev free below 3: none", fbm_prev_free_idx, 3, -1},
        {"next free", fbm_next_free_idx, 5, 6},
        {"next free past the last", fbm_next_free_idx, 9997, -1},
        {"next free from 0", fbm_next_free_idx, 0, 3},
    };
    for (const Case& c : cases) {
      const std::int64_t want = c.want < 0 ? -1 : static_cast<std::int64_t>(ix(101, static_cast<std::uint32_t>(c.want)));
      EXPECT_EQ(c.search(s, ix(101, c.from)), want) << c.what;
    }
    // An empty set finds nothing either way.
    dcfu_bitmap_reset(s);
    EXPECT_EQ(fbm_next_used_idx(s, ix(101, 0)), -1);
    EXPECT_EQ(fbm_prev_used_idx(s, ix(101, 9999)), -1);
    EXPECT_EQ(fbm_prev_free_idx(s, ix(101, 9999)), static_cast<std::int64_t>(ix(101, 9998)));
    EXPECT_EQ(fbm_first_free_idx(s), static_cast<std::int64_t>(ix(101, 1)));
  });
}

TEST_F(DcfTables, DirectoryBitmap) {
  dcf_group_t g{};
  EXPECT_EQ(dbm_last_used(&g), 0);
  EXPECT_EQ(dbm_first_used(&g), -1);
  for (int d : {100, 105, 999, 1003}) dbm_set(&g, d);
  dbm_set(&g, 1004);  // past the bitmap: ignored
  dbm_set(&g, 99);
  EXPECT_EQ(dbm_count(&g), 4);
  EXPECT_EQ(dbm_first_used(&g), 100);
  EXPECT_EQ(dbm_next_used(&g, 100), 105);
  EXPECT_EQ(dbm_prev_used(&g, 999), 105);
  EXPECT_EQ(dbm_last_used(&g), 1003);
  EXPECT_EQ(g.bitmap[0], 0x84);  // 100 and 105, MSB first
  dbm_clr(&g, 1003);
  EXPECT_EQ(dbm_last_used(&g), 999);
  EXPECT_EQ(dbm_has(&g, 105), 1);
  EXPECT_EQ(dbm_has(&g, 106), 0);
}

TEST_F(DcfTables, AddingObjectsByMode) {
  run([] {
    dcf_root_t* r = movies();
    ASSERT_NE(r, nullptr);
    dcfu_reset_root(r, 0);
    EXPECT_EQ(r->lowest, r->max_index + 1);
    struct Case {
      const char* what;
      std::uint32_t dir, file, attr;
      std::uint64_t size;
      int mode;
      int want;
      int root_files, root_protected;
      std::uint64_t root_size;
    } cases[] = {
        {"totals only", 100, 3, 0, 10, 2, 0, 1, 0, 10},
        {"new set, no totals", 101, 1, 1, 5, 1, 0, 1, 0, 10},
        {"new set again: not counted", 101, 1, 0, 7, 1, 1, 1, 0, 10},
        {"cur set with totals", 102, 4, 1, 20, 9, 0, 2, 1, 30},
        {"cur set again: no totals", 102, 4, 1, 20, 9, 1, 2, 1, 30},
        {"bytes only", 102, 4, 0x80, 6, 9, 1, 2, 1, 36},
        {"read-only segment: bytes, not protection", 102, 5, 0x81, 6, 9, 1, 2, 1, 42},
        {"new-files set with copy", 101, 2, 0, 8, 3, 0, 3, 1, 50},
        {"invalid index", 99, 1, 0, 1, 2, -1, 3, 1, 50},
        {"file 0", 100, 0, 0, 1, 2, -1, 3, 1, 50},
        {"unknown mode", 100, 9, 0, 1, 12, -1, 3, 1, 50},
    };
    r->set_cur->dir = 102;
    r->set_next->dir = 101;  // holds the new files' directory: follows set_new
    for (const Case& c : cases) {
      EXPECT_EQ(dcf_ele_add(r, ix(c.dir, c.file), c.attr, c.size, c.mode), c.want) << c.what;
      EXPECT_EQ(r->files, c.root_files) << c.what;
      EXPECT_EQ(r->protected_count, c.root_protected) << c.what;
      EXPECT_EQ(r->size, c.root_size) << c.what;
    }
    EXPECT_EQ(r->set_new->dir, 101);
    EXPECT_EQ(r->set_new->files, 2);
    EXPECT_EQ(r->set_new->size, 5u + 7u + 8u);  // bytes grow even when the bit was set
    EXPECT_EQ(r->set_new->protected_count, 1);
    EXPECT_EQ(r->set_next->files, 2);
    EXPECT_EQ(fbm_has_idx(r->set_next, ix(101, 2)), 1);
    EXPECT_EQ(r->set_cur->files, 1);
    EXPECT_EQ(r->set_cur->size, 20u + 20u + 6u + 6u);
    EXPECT_EQ(r->set_cur->protected_count, 2);  // the read-only segment is not a second object
    EXPECT_EQ(r->dir_count[0], 1);
    EXPECT_EQ(r->dir_count[1], 1);
    EXPECT_EQ(r->dir_count[2], 1);
    EXPECT_EQ(r->highest, ix(102, 4));
    EXPECT_EQ(r->lowest, ix(100, 3));
    EXPECT_EQ(r->current, ix(102, 4));
    // The fifth window slot exists on this 128 MiB board.
    ASSERT_NE(r->set_extra, nullptr);
    r->set_extra->dir = 103;
    EXPECT_EQ(dcf_ele_add(r, ix(103, 1), 0, 1, 11), 0);
    EXPECT_EQ(r->set_extra->files, 1);
    EXPECT_EQ(r->files, 4);
    // Protection and size changes reach the root and the sets of the directory.
    dcf_ele_count_adjust(r, ix(102, 4), 0);
    EXPECT_EQ(r->protected_count, 0);
    EXPECT_EQ(r->set_cur->protected_count, 1);
    dcf_ele_sub_size(r, ix(102, 4), 20);
    EXPECT_EQ(r->size, 31u);
    EXPECT_EQ(r->set_cur->size, 32u);
  });
}

TEST_F(DcfTables, PositionsCountEveryLowerDirectory) {
  run([] {
    dcf_root_t* r = movies();
    ASSERT_NE(r, nullptr);
    dcfu_reset_root(r, 0);
    for (std::uint32_t f : {2u, 4u, 6u, 8u}) ASSERT_EQ(dcf_ele_add(r, ix(100, f), 0, 1, 2), 0);
    r->set_cur->dir = 101;
    for (std::uint32_t f : {1u, 3u, 7u}) ASSERT_EQ(dcf_ele_add(r, ix(101, f), 0, 1, 9), 0);
    EXPECT_EQ(dcf_ele_pos(r, ix(101, 1)), 4);
    EXPECT_EQ(dcf_ele_pos(r, ix(101, 7)), 6);
    EXPECT_EQ(dcf_ele_pos(r, ix(101, 2)), -1);  // no such object
    EXPECT_EQ(dcf_ele_pos(r, ix(100, 2)), -1);  // directory not loaded
    EXPECT_EQ(dcf_ele_nth(r, 0), 1);
    EXPECT_EQ(dcf_ele_nth(r, 2), 7);
    EXPECT_EQ(dcf_ele_nth(r, 3), -1);
    // set_new holding the directory is taken into set_cur.
    r->set_new->dir = 102;
    ASSERT_EQ(dcf_ele_add(r, ix(102, 5), 0, 1, 3), 0);
    EXPECT_EQ(dcf_ele_pos(r, ix(102, 5)), 7);
    EXPECT_EQ(r->set_cur->dir, 102);
  });
}

TEST_F(DcfTables, PendingRingHoldsFifteen) {
  dcf_ring_t ring{};
  for (std::uint32_t i = 1; i <= 15; ++i) EXPECT_EQ(dcf_ring_push(&ring, ix(100, i)), 0);
  EXPECT_EQ(dcf_ring_push(&ring, ix(100, 16)), -1);
  EXPECT_EQ(dcf_ring_remove(&ring, ix(100, 7)), -1);   // neither end
  EXPECT_EQ(dcf_ring_remove(&ring, ix(100, 1)), 0);    // head
  EXPECT_EQ(dcf_ring_remove(&ring, ix(100, 15)), 0);   // tail
  EXPECT_EQ(dcf_ring_push(&ring, ix(100, 16)), 0);
  EXPECT_EQ(dcf_ring_push(&ring, ix(100, 17)), 0);
  EXPECT_EQ(dcf_ring_push(&ring, ix(100, 18)), -1);
  dcf_ring_reset(&ring);
  EXPECT_EQ(dcf_ring_remove(&ring, ix(100, 2)), -1);
}

TEST_F(DcfTables, PendingListCollectsBytesPerObject) {
  run([] {
    dcf_pend_node_t* head = nullptr;
    ASSERT_EQ(dcf_pend_add(&head, ix(100, 1), 10), 0);
    ASSERT_EQ(dcf_pend_add(&head, ix(100, 2), 20), 0);
    ASSERT_EQ(dcf_pend_add(&head, ix(100, 1), 5), 0);
    ASSERT_EQ(dcf_pend_add(&head, ix(100, 3), 30), 0);
    EXPECT_EQ(check_pending_dcf_ele(&head, ix(100, 2)), 20u);  // from the middle
    EXPECT_EQ(check_pending_dcf_ele(&head, ix(100, 2)), 0u);
    EXPECT_EQ(check_pending_dcf_ele(&head, ix(100, 1)), 15u);  // the head
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->key, ix(100, 3));
    EXPECT_EQ(head->prev, nullptr);
    EXPECT_EQ(release_pending_list(&head), 0);
    EXPECT_EQ(head, nullptr);
  });
}

// The index searches started past the last number and at the top of the
// 17-bit file field, and on a set that is not there: nothing found is -1.
TEST_F(DcfTables, IndexSearchesFromPastTheDigits) {
  run([] {
    dcf_root_t* r = movies();
    ASSERT_NE(r, nullptr);
    dcf_fnum_set* s = r->set_cur;
    s->dir = 101;
    for (std::uint32_t n : {1u, 9999u}) ASSERT_EQ(fbm_set_idx(s, ix(101, n)), 0);
    // Past the array and at the 17-bit limit of the file field.
    EXPECT_EQ(fbm_next_used_idx(s, ix(101, 10000)), -1);
    EXPECT_EQ(fbm_next_used_idx(s, ix(101, 0x1ffff)), -1);
    EXPECT_EQ(fbm_prev_used_idx(s, ix(101, 0x1ffff)), static_cast<std::int64_t>(ix(101, 9999)));
    EXPECT_EQ(fbm_prev_used_idx(s, ix(101, 10000)), static_cast<std::int64_t>(ix(101, 9999)));
    EXPECT_EQ(fbm_next_free_idx(s, ix(101, 9999)), -1);
    EXPECT_EQ(fbm_next_free_idx(s, ix(101, 0x1ffff)), -1);
    // No set: nothing found, no crash.
    EXPECT_EQ(fbm_next_used_idx(nullptr, ix(101, 1)), -1);
  });
}

}  // namespace
