/*
 * Sends commands to the movie editor middleware for the applications. The exported wrappers pass
 * an index and a command code to one helper, which checks the index, maps it to an editor instance
 * id and hands back the middleware's result. Rotation is three such commands in a row, ending at
 * the first negative result.
 */
#include "app/edit_wrap.h"

#include <cstdint>

#include "mw/registry.h"
#include "sys/printk.h"

namespace {

constexpr UW kRotation = 4;

// The middleware's instance id of an index; -1 when none is kept.
std::int32_t instance(UW index) {
  switch (index) {
    case 0: return amp_ids.editor_iso;
    case 1:
    case 3: return amp_ids.edit_fmt[1];  // the AVCHD playlist editor is the AVCHD one until it has its own
    case 2: return amp_ids.editor_tsmark;
    case 4: return amp_ids.editor_exif;
    case 5: return amp_ids.editor_avi;
    default: return -1;
  }
}

INT send(UW index, UW command, VP_INT arg, bool rotation_too = false) {
  // Index 4 is refused unless the caller passes rotation_too, so app_edit_set_param(4, ms) answers
  // -1 without reaching the middleware.
  if (index > 5 || (index == kRotation && !rotation_too)) {
    printk("ERROR: do not support this editting !!!");
    return -1;
  }
  return mw_editor_cmd(command, instance(index), arg);
}

}  // namespace

INT app_edit_cmd_25(UW index) { return send(index, 0xbb000025u, 0); }
INT app_edit_cmd_23(UW index) { return send(index, 0xbb000023u, 0); }
INT app_edit_cmd_29(UW index) { return send(index, 0xbb000029u, 0); }
INT app_edit_set_param(UW index, UW ms) { return send(index, 0xbb000007u, static_cast<VP_INT>(ms)); }
INT app_edit_set_param2(UW index, UW ms) { return send(index, 0xbb000008u, static_cast<VP_INT>(ms)); }
INT app_edit_cmd(UW index, UW command, VP_INT arg) { return send(index, command, arg); }
INT app_edit_get_state_15(UW index) { return send(index, 0xbb000015u, 0); }
INT app_edit_get_state_12(UW index) { return send(index, 0xbb000012u, 0, true); }

INT app_edit_rotate(const char16_t* movie, UW orientation) {
  VP_INT rec[3] = {reinterpret_cast<VP_INT>(movie), amp_ids.stream_fio, amp_ids.stream_fio};
  INT r = send(kRotation, 0xbb000011u, reinterpret_cast<VP_INT>(rec), true);
  if (r < 0) {
    printk("Cannot add ediit list");
    return r;
  }
  r = send(kRotation, 0xbb010030u, static_cast<VP_INT>(orientation), true);
  if (r < 0) {
    printk("Cannot set orientation");
    return r;
  }
  // Runs only after the movie was added and its orientation accepted; its result becomes the
  // answer of the whole sequence.
  r = app_edit_get_state_12(kRotation);
  if (r < 0) printk("Cannot clean list");
  return r;
}
