// Placeholder of the music player's current file: records the call and
// answers "none".
#include "app/services.h"
#include "sys/pending.h"

INT app_audio_cur_file_path(char16_t* out) {
  pending_note("app_audio_cur_file_path");
  if (out != nullptr) out[0] = 0;
  return -1;
}
