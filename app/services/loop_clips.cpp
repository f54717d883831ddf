// Loop-recording clips on the active drive: the writable space recomputed
// from the clips the DMF lists, the oldest unprotected clips deleted to make
// room for a recording, and the oldest protected clips deleted when there
// are too many of them or they crowd out loop recording.
#include <algorithm>
#include <array>
#include <cstdint>

#include "app/app.h"
#include "app/card.h"
#include "app/hmsg.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/osd_text.h"
#include "app/services.h"
#include "app/sys_files.h"
#include "app/sys_status.h"
#include "kernel/itron.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/bootopt.h"
#include "sys/printk.h"

namespace {

constexpr int kVideo = 2;
constexpr int kPhoto = 0;
constexpr UW kUndetermined = APP_SPACE_UNDETERMINED;
constexpr std::uint64_t kMaxCapacityK = 32480500;
constexpr INT kDeleteWaitMs = 2000;
constexpr UW kMoveWaitMs = 60000;
// The FAT read-only attribute, as the DMF sets it to protect a clip.
constexpr std::uint32_t kReadOnly = 0x01;

// Names as the DMF and the saved movie-file record hand them out (the
// record's name may be longer than a navigation name).
using Name = std::array<char16_t, 256>;
constexpr std::uint32_t kNavBytes = 64 * sizeof(char16_t);

std::array<char, 256> narrow(const char16_t* s) {
  std::array<char, 256> out{};
  std::size_t i = 0;
  for (; s[i] != 0 && i + 1 < out.size(); ++i) out[i] = static_cast<char>(s[i] & 0xff);
  return out;
}

UW tick_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Two names alike but for the drive letter.
bool same_clip(const char16_t* a, const char16_t* b) {
  std::size_t n = 0;
  while (a[n] != 0 && b[n] != 0 && (n == 0 || a[n] == b[n])) ++n;
  return a[n] == b[n] && n > 0;
}

UW pref_u(pref_field f) { return static_cast<UW>(pref_get(f)); }

char active_letter() {
  const INT act = app_card_act();
  return act > 0 ? static_cast<char>('A' + act - 1) : 0;
}

// Capacity of the active drive in K, 0 without a ready card.
std::uint64_t capacity_k() {
  const char letter = active_letter();
  ff_dev_info_t info{};
  if (letter == 0 || ff_getdev(letter, &info) < 0) return 0;
  return ((static_cast<std::uint64_t>(info.total_clusters) * info.bytes_per_sector) >> 10) * info.sectors_per_cluster;
}

bool is_protected(const char16_t* name) {
  VP_INT mode = 0;
  return AMP_dmf_get_file_mode(kVideo, name, &mode) >= 0 && (mode & 1) != 0;
}

std::uint32_t size_of(const char16_t* name) {
  std::uint32_t size = 0;
  return AMP_dmf_get_file_size(kVideo, name, &size) < 0 ? 0 : size;
}

bool is_last(const char16_t* name) { return AMP_dmf_is_last_file(kVideo, name) == 1; }

// The four digits before a four-character extension.
INT file_number(const char16_t* name) {
  std::size_t n = 0;
  while (name[n] != 0) ++n;
  if (n < 8) return -1;
  INT v = 0;
  for (std::size_t i = n - 8; i < n - 4; ++i) {
    if (name[i] < u'0' || name[i] > u'9') return -1;
    v = v * 10 + (name[i] - u'0');
  }
  return v;
}

// Protected clips lie in directory 100 (characters 9 to 11 of the name,
// after the drive and DCIM), marked read-only or not: the protected
// numbering counts and avoids every clip there.
bool in_protected_dir(const char16_t* name) {
  for (std::size_t i = 0; i < 12; ++i)
    if (name[i] == 0) return false;
  return name[8] == u'1' && name[9] == u'0' && name[10] == u'0' && (name[11] < u'0' || name[11] > u'9');
}

// Whether loop recording must leave the clip: protected by its place or
// its mark.
bool kept_clip(const char16_t* name) { return in_protected_dir(name) || is_protected(name); }

// The four digits before the extension, whatever its length (".MP4",
// ".nmea"); -1 when they are not digits.
INT number_of(const char16_t* name) {
  std::size_t n = 0, dot = 0;
  for (; name[n] != 0; ++n)
    if (name[n] == u'.') dot = n;
  if (dot < 4) return -1;
  INT v = 0;
  for (std::size_t i = dot - 4; i < dot; ++i) {
    if (name[i] < u'0' || name[i] > u'9') return -1;
    v = v * 10 + (name[i] - u'0');
  }
  return v;
}

// Deletes one protected clip (its read-only mark cleared first) and waits
// for the delete; its space goes back to the writable space when it
// finishes in time with the file gone. The delete task raises its done flag
// also when its remove fails (the file held open, say): the DMF has then
// let go of the clip, but the file stays on the card, so `kept` is set, its
// space is not added and its read-only mark is put back. The DMF result.
INT delete_locked_clip(const char16_t* name, const char* op, bool& kept) {
  kept = false;
  const bool was_protected = is_protected(name);
  if (was_protected) {
    printk("---------%s:%s is locked file---------", op, narrow(name).data());
    AMP_dmf_set_file_mode(kVideo, name, 0);
  }
  const std::uint32_t size = size_of(name);
  const INT r = AMP_dmf_del_file(kVideo, name);
  if (r < 0) return r;
  const UW start = tick_ms();
  for (;;) {
    if (mw_async_op_cmd(MW_ASYNC_DELETE_DONE, 0, 0) == 1) {
      printk("ASYNC DEL DONE takes %d ms", static_cast<int>(tick_ms() - start));
      ff_stat_t st{};
      if (ff_stat(name, &st) < 0) {
        // An undetermined space is a code, not an amount.
        if (app_space_known(sys_status.writable_space)) sys_status.writable_space += size / 1000;
      } else {
        kept = true;
        const bool marked = !was_protected || ff_setattr(name, kReadOnly) >= 0;
        printk("---------%s:%s delete failed, the clip stays on the card%s---------", op, narrow(name).data(),
               marked ? "" : " unprotected");
      }
      break;
    }
    if (tick_ms() - start >= kDeleteWaitMs) break;
    dly_tsk(static_cast<RELTIM>(size / 1000000 + 50));
  }
  dly_tsk(1);
  return r;
}

// Whether a walk over protected clips must stop at this clip: protected
// clips lead the video order, so the first unprotected clip (or the one
// being recorded) ends them whatever the count says.
bool ends_protected_clips(const char16_t* name) {
  if (!kept_clip(name)) return true;
  Name recording{};
  return sys_status.rec_state == 3 && AMP_get_cur_recording_file(recording.data()) == 0 &&
         same_clip(name, recording.data());
}

// The protected clips that lead the video order, counted on the card: the
// walks below trust this rather than a count kept across card changes.
void recount_locked(const char* op) {
  Name name{};
  UW count = 0;
  for (INT r = AMP_dmf_get_first_file(kVideo, name.data(), kNavBytes); r >= 0 && !ends_protected_clips(name.data());
       r = AMP_dmf_get_next_file(kVideo, name.data(), kNavBytes)) {
    ++count;
    // The protected numbering goes on after the highest number in use.
    const INT number = in_protected_dir(name.data()) ? file_number(name.data()) : -1;
    if (number > 0 && static_cast<UW>(number) > sys_status.dmf_video_last_protect_index)
      sys_status.dmf_video_last_protect_index = static_cast<UW>(number);
    if (is_last(name.data())) break;
  }
  if (count != sys_status.locked_files_number)
    printk("---------%s: locked_files_number %d corrected to %d---------", op,
           static_cast<int>(sys_status.locked_files_number), static_cast<int>(count));
  sys_status.locked_files_number = count;
}

// The protected numbers of directory 100 in use, 1 to 9999. The numbering
// goes on from 1 past 9999 and the camera's clock may start again from its
// default after a battery loss, so neither the number nor the date tells
// the oldest clip: the oldest is the number after the widest run of free
// numbers round the circle, the others follow it round.
class NumberCircle {
 public:
  static constexpr UW kLast = 9999;
  void add(INT v) {
    if (v >= 1 && static_cast<UW>(v) <= kLast) {
      auto& byte = used_[static_cast<std::size_t>(v) / 8];
      const auto bit = static_cast<std::uint8_t>(1u << (v % 8));
      if ((byte & bit) == 0) ++count_;
      byte |= bit;
    }
  }
  bool has(UW v) const { return v >= 1 && v <= kLast && (used_[v / 8] & (1u << (v % 8))) != 0; }
  // 0 when no number is in use.
  UW oldest() const {
    UW first = 0;
    for (UW v = 1; v <= kLast && first == 0; ++v)
      if (has(v)) first = v;
    if (first == 0) return 0;
    // Runs of free numbers between one number in use and the next, from
    // the first round to it again; the first widest wins a tie.
    UW best = first, widest = 0, run = 0;
    for (UW k = 1, v = first; k <= kLast; ++k) {
      v = v == kLast ? 1 : v + 1;
      if (!has(v)) {
        ++run;
        continue;
      }
      if (run > widest) {
        widest = run;
        best = v;
      }
      run = 0;
    }
    return best;
  }
  // The number in use after v round the circle; 0 when that is the oldest
  // again (every number has had its turn).
  UW after(UW v, UW oldest) const {
    for (UW k = 1; k < kLast; ++k) {
      v = v == kLast ? 1 : v + 1;
      if (v == oldest) return 0;
      if (has(v)) return v;
    }
    return 0;
  }
  int count() const { return count_; }

 private:
  std::array<std::uint8_t, kLast / 8 + 1> used_{};
  int count_ = 0;
};

// The order in which protected clips go: directory 100's numbered clips
// round the number circle from its oldest, then the other clips in the
// DMF's order (where a walk meets the first unprotected clip and ends).
class ProtectedOrder {
 public:
  ProtectedOrder() { scan(); }
  // The protected numbers as the DMF lists them now.
  void scan() {
    circle_ = NumberCircle{};
    Name name{};
    for (INT r = AMP_dmf_get_first_file(kVideo, name.data(), kNavBytes); r >= 0 && !ends_protected_clips(name.data());
         r = AMP_dmf_get_next_file(kVideo, name.data(), kNavBytes)) {
      if (in_circle(name.data())) circle_.add(number_of(name.data()));
      if (is_last(name.data())) break;
    }
    oldest_ = circle_.oldest();
  }
  // The first clip to go; negative when the DMF lists none.
  INT first(Name& name) const { return oldest_ != 0 && numbered(oldest_, name) ? 0 : after_circle(name); }
  // The clip after `name` in that order; negative past the end.
  INT next(Name& name) const {
    if (in_circle(name.data())) {
      const auto number = static_cast<UW>(number_of(name.data()));
      for (UW v = circle_.after(number, oldest_); v != 0; v = circle_.after(v, oldest_))
        if (numbered(v, name)) return 0;
      return after_circle(name);
    }
    Name walk = name;
    do {
      if (is_last(walk.data()) || AMP_dmf_set_cur_file(kVideo, walk.data()) < 0 ||
          AMP_dmf_get_next_file(kVideo, walk.data(), kNavBytes) < 0)
        return -1;
    } while (in_circle(walk.data()));
    name = walk;
    return 0;
  }

 private:
  static bool in_circle(const char16_t* name) {
    const INT number = in_protected_dir(name) ? number_of(name) : -1;
    return number >= 1 && number <= static_cast<INT>(NumberCircle::kLast);
  }
  // Directory 100's clip with the number, looked up in the DMF's list.
  static bool numbered(UW v, Name& name) {
    Name walk{};
    for (INT r = AMP_dmf_get_first_file(kVideo, walk.data(), kNavBytes); r >= 0 && in_protected_dir(walk.data());
         r = AMP_dmf_get_next_file(kVideo, walk.data(), kNavBytes)) {
      if (number_of(walk.data()) == static_cast<INT>(v)) {
        name = walk;
        return true;
      }
      if (is_last(walk.data())) break;
    }
    return false;
  }
  // The first clip the DMF lists outside the circle.
  static INT after_circle(Name& name) {
    Name walk{};
    for (INT r = AMP_dmf_get_first_file(kVideo, walk.data(), kNavBytes); r >= 0;
         r = AMP_dmf_get_next_file(kVideo, walk.data(), kNavBytes)) {
      if (!in_circle(walk.data())) {
        name = walk;
        return 0;
      }
      if (is_last(walk.data())) break;
    }
    return -1;
  }

  NumberCircle circle_;
  UW oldest_ = 0;
};

// Deletes the oldest protected clips while `more` says so; a clip that
// cannot be deleted is passed over. A clip whose delete failed in the
// background has left the DMF's list but stays on the card protected: it
// stays counted and the walk goes on from the (new) first clip. The walk
// ends at the first unprotected clip, which leaves only the passed-over and
// kept clips counted. The last DMF result.
template <typename More>
INT delete_first_locked(const char* op, More more) {
  recount_locked(op);
  Name name{};
  ProtectedOrder order;
  INT r = order.first(name);
  if (r < 0) {
    printk("get the first locked file fail");
    return r;
  }
  printk("the first locked file is:%s", narrow(name.data()).data());
  UW passed_over = 0;
  UW kept = 0;
  while (more()) {
    if (ends_protected_clips(name.data())) {
      sys_status.locked_files_number = passed_over + kept;
      break;
    }
    bool stayed = false;
    r = delete_locked_clip(name.data(), op, stayed);
    if (r >= 0 && stayed) {
      ++kept;
      passed_over = 0;
      order.scan();
      if (order.first(name) < 0) {
        sys_status.locked_files_number = kept;
        break;
      }
    } else if (r >= 0) {
      --sys_status.locked_files_number;
      sys_status.too_many_files_resume_valid = 1;
      printk("---------%s cur file:%s delete done---------", op, narrow(name.data()).data());
      // From the oldest clip again: the clips passed over get another try.
      passed_over = 0;
      order.scan();
      if (order.first(name) < 0) {
        sys_status.locked_files_number = kept;
        break;
      }
    } else {
      printk("---------%s:%s delete failed---------", op, narrow(name.data()).data());
      ++passed_over;
      if (order.next(name) < 0) break;
    }
    printk("---------%s next file:%s---------", op, narrow(name.data()).data());
  }
  return r;
}

// v as count decimal digits at name[at].
void put_digits(Name& name, std::size_t at, std::size_t count, UW v) {
  for (std::size_t i = count; i-- > 0; v /= 10) name[at + i] = static_cast<char16_t>(u'0' + v % 10);
}

std::size_t length(const char16_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Whether a move left `from` and reached `to` on the card.
bool moved_in_place(const char16_t* from, const char16_t* to) {
  ff_stat_t st{};
  return ff_stat(to, &st) >= 0 && ff_stat(from, &st) < 0;
}

// The next protected number after the highest in use, from 1 again past
// 9999, that no file of the protected directory carries (the clips the DMF
// lists, files it does not, sentence files): a move onto a number in use
// would replace or be refused. -1 when every number is taken.
INT free_protect_number(const Name& moved) {
  std::size_t dir_end = 0;
  for (std::size_t i = 0; moved[i] != 0; ++i)
    if (moved[i] == u'\\') dir_end = i + 1;
  Name pattern{};
  std::copy(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(dir_end), pattern.begin());
  pattern[dir_end] = u'*';
  std::array<std::uint8_t, 10000 / 8 + 1> used{};
  static FF_DTA dta;
  dta = FF_DTA{};
  for (INT r = ff_findfirst(pattern.data(), 0x7f, &dta); r >= 0; r = ff_findnext(&dta)) {
    if (dta.attr & 0x18) continue;
    const auto* name = reinterpret_cast<const char16_t*>(dta.long_name[0] != 0 || dta.long_name[1] != 0 ? dta.long_name
                                                                                                         : dta.short_name);
    const INT v = number_of(name);
    if (v > 0 && v <= 9999) used[static_cast<std::size_t>(v) / 8] |= static_cast<std::uint8_t>(1u << (v % 8));
  }
  UW v = sys_status.dmf_video_last_protect_index;
  for (int tries = 0; tries < 9999; ++tries) {
    v = v >= 9999 ? 1 : v + 1;
    if (!(used[v / 8] & (1u << (v % 8)))) return static_cast<INT>(v);
  }
  return -1;
}

// Refuses a protect request that reached the move.
INT lock_failed() {
  sys_status.lock_result = 1;
  return -1;
}

}  // namespace

INT app_check_writable_space_attribute_minus_method(void) {
  if (sys_status.overwritable_need_to_update != 1) {
    app_rc_qmode_selector();
    return sys_status.rec_bitrate != 0 && sys_status.overwritable_need_to_update == 0 ? (app_three_loop_clips_fit() ? 1 : 0) : 1;
  }
  const UW start = tick_ms();
  const std::uint64_t cap = capacity_k();
  app_rc_qmode_selector();
  printk("totalspace = %d, overwritable_need_to_update=%d", static_cast<int>(cap),
         static_cast<int>(sys_status.overwritable_need_to_update));
  std::int64_t result = static_cast<std::int64_t>(cap);
  bool known = cap >= 1 && cap <= kMaxCapacityK;
  Name name{};
  if (!known) {
    result = kUndetermined;
  } else if (AMP_dmf_get_first_file(kVideo, name.data(), kNavBytes) < 0) {
    printk("minus_method get first file failed, no video file,no more space need to check");
  } else {
    // The protected clips lead the video order: count and measure them.
    UW locked = 0;
    for (;;) {
      if (!kept_clip(name.data())) break;
      ++locked;
      result -= size_of(name.data()) / 1000;
      const INT number = in_protected_dir(name.data()) ? file_number(name.data()) : -1;
      const UW before = sys_status.dmf_video_last_protect_index;
      if (number > 0 && static_cast<UW>(number) > before) sys_status.dmf_video_last_protect_index = static_cast<UW>(number);
      printk("sys_status.dmf_video_last_protect_index=%d, tmp_dmf_video_last_protect_index=%d",
             static_cast<int>(sys_status.dmf_video_last_protect_index), number);
      if (is_last(name.data()) || AMP_dmf_get_next_file(kVideo, name.data(), kNavBytes) < 0) break;
    }
    sys_status.locked_files_number = locked;
    std::uint64_t photos = 0;
    if (AMP_dmf_get_total_fsize(kPhoto, &photos) >= 0) result -= static_cast<std::int64_t>(photos / 1000);
    if (!kept_clip(name.data()) && sys_status.first_unlocked_noted == 0) {
      AMP_dmf_get_movie_file_mode(name.data());
      sys_status.first_unlocked_noted = 1;
    }
    if (sys_status.locked_limit_msg_sent == 0) {
      sys_status.locked_limit_msg_sent = 1;
      if (sys_status.locked_files_number > pref_u(pref_f::locked_files_limit))
        hmi_send_msg(HMSG_LOCKED_FILES_OVER_LIMIT);
    }
    Name last{};
    if (AMP_dmf_get_last_file(kVideo, last.data(), kNavBytes) >= 0) AMP_dmf_set_cur_file(kVideo, last.data());
    const UW end = tick_ms();
    printk("app_check_writable_space_attribute_minus_method takes %dms(start:%d,end:%d)", static_cast<int>(end - start),
           static_cast<int>(start), static_cast<int>(end));
    if (result < 0) {
      result = kUndetermined;
      known = false;
    }
  }
  sys_status.writable_space = static_cast<UW>(result);
  const INT act = app_card_act();
  if (known && (act == 4 || (act == 1 && sys_status.card_slot_state[2] == 0))) sys_status.overwritable_need_to_update = 0;
  if (sys_status.rec_bitrate != 0)
    printk("writablespace = %d, estimate rec_bitrate=%d,time =%d,locked_files_number=%d",
           static_cast<int>(sys_status.writable_space), static_cast<int>(sys_status.rec_bitrate) * 1100,
           static_cast<int>(app_loop_record_seconds(sys_status.writable_space)),
           static_cast<int>(sys_status.locked_files_number));
  app_calc_total_record_time();
  if (sys_status.overwritable_need_to_update == 0) app_loop_rec_reserve_check();
  return sys_status.rec_bitrate != 0 && sys_status.overwritable_need_to_update == 0 ? (app_three_loop_clips_fit() ? 1 : 0) : 1;
}

INT app_recount_locked_files(void) {
  recount_locked("app_recount_locked_files");
  Name last{};
  if (AMP_dmf_get_last_file(kVideo, last.data(), kNavBytes) >= 0) AMP_dmf_set_cur_file(kVideo, last.data());
  return static_cast<INT>(sys_status.locked_files_number);
}

INT app_too_many_locked_file_process(void) {
  static constexpr const char* kOp = "app_too_many_locked_file_process";
  printk("app_too_many_locked_file_process  begin =%d,locked_files_number=%d, locked_files_limit=%d",
         static_cast<int>(tick_ms()), static_cast<int>(sys_status.locked_files_number),
         static_cast<int>(pref_u(pref_f::locked_files_limit)));
  const INT r = delete_first_locked(
      kOp, [] { return sys_status.locked_files_number > pref_u(pref_f::locked_files_limit); });
  if (sys_status.rec_state != 3) app_run_pending_jobs();
  return r;
}

INT app_locked_file_space_low_process(void) {
  static constexpr const char* kOp = "app_locked_file_space_low_process";
  return delete_first_locked(kOp, [] {
    const bool fits = sys_status.overwrite_check_on != 1 || sys_status.rec_bitrate == 0 ||
                      sys_status.overwritable_need_to_update != 0 || app_three_loop_clips_fit();
    return !fits && static_cast<std::int32_t>(sys_status.locked_files_number) >= 1;
  });
}

INT y_n_app_yes_set(void) {
  static constexpr const char* kOp = "y_n_app_yes_set";
  printk("y_n_app_yes_set  begin =%d,locked_files_number=%d, locked_files_limit=%d", static_cast<int>(tick_ms()),
         static_cast<int>(sys_status.locked_files_number), static_cast<int>(pref_u(pref_f::locked_files_limit)));
  delete_first_locked(kOp, [] { return static_cast<std::int32_t>(sys_status.locked_files_number) >= 1; });
  if (static_cast<std::int32_t>(sys_status.locked_files_number) < 1) {
    sys_status.dmf_video_last_protect_index = 0;
    if (app_info_t* a = app_lookup(app_cur_id)) {
      a->flags &= ~0x40u;
      a->attr &= ~0x100000u;
    }
  }
  return 0;
}

namespace {

// The resume point of the resumable walk: false when the name does not fit.
bool remember_resume(const Name& name) {
  const std::size_t n = length(name.data());
  auto& out = sys_status.too_many_files_resume_name;
  if (n >= std::size(out)) return false;
  for (std::size_t i = 0; i <= n; ++i) out[i] = static_cast<UH>(name[i]);
  return true;
}

}  // namespace

INT app_too_many_files_process(void) {
  static constexpr const char* kOp = "app_too_many_files_process";
  // Clips visited in one call: the rest waits for the next call.
  static constexpr UW kVisitsPerCall = 31;
  printk("%s --- %d", "app_too_many_files_process  start ", static_cast<int>(tick_ms()));
  Name name{};
  bool have = false;
  if (sys_status.too_many_files_resume_valid == 1) {
    const auto& resume = sys_status.too_many_files_resume_name;
    for (std::size_t i = 0; i < std::size(resume); ++i) name[i] = static_cast<char16_t>(resume[i]);
    // A resume clip deleted since then leaves the walk to start again.
    have = name[0] != 0 && AMP_dmf_set_cur_file(kVideo, name.data()) >= 0;
  }
  const ProtectedOrder order;
  if (!have) have = order.first(name) >= 0;
  for (UW visited = 0; have && sys_status.locked_files_number > pref_u(pref_f::locked_files_limit); ++visited) {
    if (visited == kVisitsPerCall) {
      printk("cost too many time, do it next time.....................................................");
      break;
    }
    if (ends_protected_clips(name.data())) {
      // No protected clip after this one: the count is taken from the card.
      sys_status.too_many_files_resume_valid = 0;
      recount_locked(kOp);
      have = false;
      break;
    }
    Name next = name;
    const bool more = order.next(next) >= 0;
    printk("---------%s:%s is locked file---------", kOp, narrow(name.data()).data());
    AMP_dmf_set_file_mode(kVideo, name.data(), 0);
    if (AMP_dmf_del_file(kVideo, name.data()) >= 0) {
      --sys_status.locked_files_number;
      sys_status.too_many_files_resume_valid = 1;
      // Its space comes back when the delete has finished: measured anew.
      sys_status.overwritable_need_to_update = 1;
      printk("---------%s cur file:%s delete done---------", kOp, narrow(name.data()).data());
    } else {
      printk("---------%s:%s delete failed---------", kOp, narrow(name.data()).data());
    }
    if (!more) {
      have = false;
      break;
    }
    name = next;
    AMP_dmf_set_cur_file(kVideo, name.data());
    printk("---------%s next file:%s---------", kOp, narrow(name.data()).data());
  }
  if (have && !remember_resume(name)) sys_status.too_many_files_resume_valid = 0;
  printk("app_too_many_files_process  end ");
  return 0;
}

INT app_update_last_protect_index(const char* digits) {
  if (digits == nullptr) return -1;
  UW value = 0;
  for (int i = 0; i < 4; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    value = value * 10 + static_cast<UW>(digits[i] - '0');
  }
  if (value > sys_status.dmf_video_last_protect_index) sys_status.dmf_video_last_protect_index = value;
  return 0;
}

INT app_free_space_by_deleting_oldest(UW needed) {
  const INT slot = AMP_system_cmd(0xb0000084u, 0, 0);
  Name name{};
  // From the oldest clip: the saved movie file may name a later one (the
  // open of a recording offers its own file when the record is empty), and
  // the clips before it would never go.
  if (AMP_dmf_get_first_file(kVideo, name.data(), kNavBytes) < 0) {
    printk("No file on Card");
    return 0;
  }
  AMP_dmf_set_cur_file(kVideo, name.data());
  printk("the first file %s", narrow(name.data()).data());
  const std::uint64_t want = static_cast<std::uint64_t>(needed) * 1000;
  const auto drive = app_drive_path(static_cast<char>('A' + (slot < 0 ? 0 : slot)), "");
  bool have = true;
  for (;;) {
    const INT free_k = slot == -1 ? 0 : AMP_sys_get_free_space(drive.data());
    printk("freespace=%d,needed size=%d", static_cast<int>(free_k), static_cast<int>(want));
    if (free_k >= 0 && static_cast<std::uint64_t>(free_k) >= want) break;
    // A card whose free space cannot be read is not emptied on a guess.
    if (free_k < 0) {
      printk("free space unreadable (%d): nothing deleted", static_cast<int>(free_k));
      break;
    }
    printk("delete the first file %s", narrow(name.data()).data());
    // Protected clips and the clip being recorded stay.
    Name recording{};
    const bool rec = sys_status.rec_state == 3 && AMP_get_cur_recording_file(recording.data()) == 0;
    auto keep = [&] { return kept_clip(name.data()) || (rec && same_clip(name.data(), recording.data())); };
    while (keep()) {
      VP_INT mode = 0;
      AMP_dmf_get_file_mode(kVideo, name.data(), &mode);
      printk("%s attribute:%x", narrow(name.data()).data(), static_cast<int>(mode));
      if (is_last(name.data()) || AMP_dmf_get_next_file(kVideo, name.data(), kNavBytes) < 0) break;
      dly_tsk(10);
    }
    if (keep()) {
      have = false;
      break;
    }
    const Name deleted = name;
    const bool gone = AMP_dmf_del_file(kVideo, name.data()) >= 0;
    AMP_clear_saved_movie_file();
    if (gone) {
      dly_tsk(500);
      if (AMP_dmf_get_cur_file(kVideo, name.data(), kNavBytes) < 0 &&
          AMP_dmf_get_next_file(kVideo, name.data(), kNavBytes) < 0) {
        have = false;
        break;
      }
    }
    // A clip that could not be deleted (or that the list still holds) is
    // skipped: taking it again would retry it for ever.
    if (!gone || name == deleted) {
      printk("delete failed %s", narrow(deleted.data()).data());
      if (is_last(name.data()) || AMP_dmf_get_next_file(kVideo, name.data(), kNavBytes) < 0) {
        have = false;
        break;
      }
    }
    printk("next file %s", narrow(name.data()).data());
  }
  if (sys_status.rec_time_left == 0) {
    sys_status.status_blink_mode = 0;
    app_set_indicator(2);
  }
  if (have) {
    AMP_dmf_get_movie_file_mode(name.data());
  }
  return 0;
}

INT app_move_lock_last_recorded_file(void) {
  const UW start = tick_ms();
  sys_status.lock_pending_clear = 0;
  if (sys_status.usb_status == 2) {
    printk("USB_STATUS_ACTIVE,FAIL TO LOCK FILE");
    app_status_msg_show(21, 1);
    return lock_failed();
  }
  Name cur{};
  Name last{};
  const bool have_cur = AMP_get_cur_recording_file(cur.data()) == 0;
  if (AMP_dmf_get_last_file(kVideo, last.data(), kNavBytes) < 0) return -1;
  const bool recording = sys_status.rec_state == 3;
  if (recording && have_cur) {
    const bool same = same_clip(last.data(), cur.data());
    printk("cur recording and last file cmp = %d", same ? 0 : 1);
    if (same && AMP_dmf_get_prev_file(kVideo, last.data(), kNavBytes) < 0) return -1;
  }
  const INT last_no = file_number(last.data());
  const INT cur_no = have_cur ? file_number(cur.data()) : -1;
  printk("app_move_lock_last_recorded_file,last_movie_index=%d,cur_recording_index=%d", last_no, cur_no);
  // While recording, the clip just before the one being recorded; after a
  // stop (an event recording ended), the clip just closed, which is then
  // the last one.
  if (!have_cur || last_no < 0) return -1;
  const bool same = same_clip(last.data(), cur.data());
  if (recording ? same || last_no + 1 != cur_no : !same) return -1;
  app_status_msg_show(21, 1);
  VP_INT mode = 0;
  AMP_dmf_get_file_mode(kVideo, last.data(), &mode);
  printk("last fn = %s,attr = 0x%x", narrow(last.data()).data(), static_cast<int>(mode));
  if ((mode & 1) != 0) return -1;

  // Directory 100 and the next protected number, keeping the rest.
  const std::size_t n = length(last.data());
  if (n < 12) return lock_failed();
  Name moved = last;
  moved[8] = u'1';
  moved[9] = u'0';
  moved[10] = u'0';
  // The count and the highest number as the card has them now: a card put
  // in or a boot since the last recount, or a clip of directory 100
  // without its mark, must not lead to a number in use.
  recount_locked("app_move_lock_last_recorded_file");
  AMP_dmf_set_cur_file(kVideo, last.data());
  const INT free_number = free_protect_number(moved);
  if (free_number < 0) return lock_failed();
  const UW number = sys_status.dmf_video_last_protect_index = static_cast<UW>(free_number);
  printk("dmf_video_last_protect_index=%d", static_cast<int>(number));
  put_digits(moved, n - 8, 4, number);
  if (bootopt_has("3lapp", "dcf_type7") && pref_get(pref_f::protect_mark_g) != 0) moved[n - 10] = u'G';

  while (mw_async_op_cmd(MW_ASYNC_MOVE_DONE, 0, 0) == 1) {
  }
  const std::uint32_t size = size_of(last.data());
  INT r = AMP_dmf_mov_file(3, last.data(), moved.data());
  Name saved{};
  if (AMP_get_saved_movie_file(saved.data()) == 0 && same_clip(saved.data(), last.data())) {
    AMP_clear_saved_movie_file();
    Name now{};
    if (AMP_dmf_get_cur_file(kVideo, now.data(), kNavBytes) >= 0) AMP_dmf_get_movie_file_mode(now.data());
  }
  if (r >= 0) {
    // A move that never reports back fails the request rather than the task.
    bool done = false;
    for (const UW wait = tick_ms(); !(done = mw_async_op_cmd(MW_ASYNC_MOVE_DONE, 0, 0) != 0) && tick_ms() - wait < kMoveWaitMs;)
      dly_tsk(static_cast<RELTIM>(size / 1000000 + 50));
    // The done answer comes once and another poller may have taken it: a
    // clip found at its new name has moved and is protected all the same,
    // else it would stay in directory 100 unprotected and uncounted.
    if (!done && !moved_in_place(last.data(), moved.data())) return lock_failed();
    printk("Async move takes %dms to finished", static_cast<int>(tick_ms() - start));
    if (app_space_known(sys_status.writable_space))
      sys_status.writable_space -= std::min<UW>(sys_status.writable_space, size / 1000);
    r = AMP_dmf_set_file_mode(kVideo, moved.data(), 1);
    AMP_dmf_set_cur_file(kVideo, moved.data());
    if (number == 1) {
      app_card_write_test(active_letter());
      Name first{};
      r = AMP_dmf_get_first_file(kVideo, first.data(), kNavBytes);
      printk("the first file is:%s", narrow(first.data()).data());
    }
  }
  if (r < 0) {
    printk("set file mode file:%d,filesize = %d", static_cast<int>(r), static_cast<int>(size));
    return lock_failed();
  }
  ++sys_status.locked_files_number;
  printk("set the file %s mode OK,filesize = %d,locked_files_number=%d", narrow(moved.data()).data(),
         static_cast<int>(size), static_cast<int>(sys_status.locked_files_number));
  if (sys_status.locked_files_number > pref_u(pref_f::locked_files_limit))
    hmi_send_msg(HMSG_LOCKED_FILES_OVER_LIMIT);
  else if (app_overwrite_space_check() == 0)
    hmi_send_msg(HMSG_OVERWRITE_SPACE_LOW);
  sys_status.lock_result = 0;
  return r;
}

// ------------------------------------------------------------------ copy between drives

namespace {

constexpr INT kCopyReserveK = 12288;
// `dmf_*_last_index`: file number in bits 0-16, directory number in bits
// 17-26, bit 30 a flag of its own.
constexpr UW kFileBits = 0x1ffffu, kDirShift = 17, kDirBits = 0x3ffu, kKeptFlag = 1u << 30;

}  // namespace

INT app_copy_file_to_other_drive(const char16_t* src) {
  const INT a_free = AMP_sys_get_free_space(u"A:\\");
  const INT d_free = AMP_sys_get_free_space(u"D:\\");
  const INT act = app_card_act();
  printk("dmf_internal_last_index=0x%x,dmf_video_last_index=0x%x,card_act=%d",
         static_cast<unsigned>(pref_u(pref_f::dmf_internal_last_index)),
         static_cast<unsigned>(pref_u(pref_f::dmf_video_last_index)), static_cast<int>(act));
  const bool to_card = act == 1 || act == 12;
  if (!to_card && act != 4) return -3;
  const pref_field numbers = to_card ? pref_f::dmf_video_last_index : pref_f::dmf_internal_last_index;
  const std::size_t n = src != nullptr ? length(src) : 0;
  // The name must hold its directory digits and a four-digit number before
  // a four-character extension.
  if (n < 17 || n >= Name{}.size() || src[n - 4] != u'.') return -1;
  const bool jpg = src[n - 3] == u'J' && src[n - 2] == u'P' && src[n - 1] == u'G';
  const int type = jpg ? kPhoto : kVideo;
  std::uint32_t bytes = 0;
  AMP_dmf_get_file_size(type, src, &bytes);
  const INT size_k = static_cast<INT>(bytes / 1024);
  const INT free_k = to_card ? d_free : a_free;
  printk(to_card ? "fileSize=%d,d_freespace=%d" : "fileSize=%d,a_freespace=%d", static_cast<int>(size_k),
         static_cast<int>(free_k));
  if (free_k < size_k || free_k < kCopyReserveK) return -2;
  const UW last = pref_u(numbers);
  UW file = (last & kFileBits) + 1;
  UW dir = (last >> kDirShift) & kDirBits;
  if (file >= 10000) {
    file = 1;
    ++dir;
  }
  if (dir > 999) return -1;  // no directory number left
  Name dst{};
  std::copy(src, src + n, dst.begin());
  dst[0] = to_card ? u'D' : u'A';
  put_digits(dst, 8, 3, dir);
  put_digits(dst, n - 8, 4, file);
  printk("dstFile=%s", narrow(dst.data()).data());
  if (!to_card) app_osd_progress(1);
  const INT r = AMP_dmf_copy_file(type, src, dst.data());
  if (r < 0) {
    app_osd_progress(100);
    return r;
  }
  sys_status.file_copied = 1;
  pref_set(numbers, static_cast<W>((last & kKeptFlag) | (dir & kDirBits) << kDirShift | file));
  return 0;
}
