// Placeholders of the recorder's neighbours that have not landed; each notes
// its call and answers as a camera without it would.
#include "mw/pending.h"
#include "sys/printk.h"

volatile UB app_sentence_new = 0;

int app_sentence_buf(UW* size, const char** text) {
  static const char kEmpty[1] = {0};
  if (size) *size = 0;
  if (text) *text = kEmpty;
  return mw_pending_answer("app_sentence_buf", 0, 0, 0, 0);
}
