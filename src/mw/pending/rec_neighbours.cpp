// Placeholders of the recorder's neighbours that have not landed; each notes
// its call and answers as a camera without it would.
#include "mw/pending.h"
#include "sys/printk.h"

volatile UB app_sentence_new = 0;

int mmgr_init_photo(const void* request, int instance) {
  printk("mmgr_init_photo: unable to get context");
  return mw_pending_answer("mmgr_init_photo", 0, reinterpret_cast<VP_INT>(request), instance, -1);
}
int mmgr_init_piv(const void* request, int instance) {
  printk(" mmgr_init_piv get context fail");
  return mw_pending_answer("mmgr_init_piv", 0, reinterpret_cast<VP_INT>(request), instance, -1);
}
int mmgr_init_still_mjpeg(const void* request, int instance) {
  printk(" mmgr_init_still_mjpeg get context fail");
  return mw_pending_answer("mmgr_init_still_mjpeg", 0, reinterpret_cast<VP_INT>(request), instance, -1);
}
int vlta_preview_proc_start(void) { return mw_pending_answer("preview_proc", 0, 0, 0, 0); }
int app_sentence_buf(UW* size, const char** text) {
  static const char kEmpty[1] = {0};
  if (size) *size = 0;
  if (text) *text = kEmpty;
  return mw_pending_answer("app_sentence_buf", 0, 0, 0, 0);
}
