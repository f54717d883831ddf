/*
 * Chooses between the interrupt form and the task form of a kernel call by asking sns_ctx() at the
 * moment of the call, and turns text into an unsigned word.
 */
#include "sys/anyctx.h"

#include <cerrno>
#include <cstdlib>

ER any_loc_cpu(void) { return sns_ctx() ? iloc_cpu() : loc_cpu(); }
ER any_unl_cpu(void) { return sns_ctx() ? iunl_cpu() : unl_cpu(); }
ER any_set_flg(ID flgid, FLGPTN setptn) { return sns_ctx() ? iset_flg(flgid, setptn) : set_flg(flgid, setptn); }
ER any_fsnd_dtq(ID dtqid, VP_INT data) { return sns_ctx() ? ifsnd_dtq(dtqid, data) : fsnd_dtq(dtqid, data); }

int str_to_uint(const char* text, UW* out) {
  if (text == nullptr || out == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hexadecimal and leading-0 octal; text after the number is ignored.
  unsigned long v = std::strtoul(text, &end, 0);
  if (end == text) return -1;
  *out = static_cast<UW>(v);
  return 0;
}
