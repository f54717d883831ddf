// Version record and log routing shared by the modules of the codec library.
#include <cstdarg>
#include <cstdio>

#include "codec/codec.h"

// The system log, when the program has one; a host tool linking the library
// alone leaves it unresolved and the messages are dropped.
int printk(const char* fmt, ...) __attribute__((weak, format(printf, 1, 2)));

void codec_version_set(codec_version_t* v, const char* revision, const char* path) {
  for (unsigned i = 0; i < sizeof v->revision && revision[i] != '\0'; ++i) v->revision[i] = revision[i];
  for (unsigned i = 0; i < sizeof v->repository_path && path[i] != '\0'; ++i) v->repository_path[i] = path[i];
}

void codec_log(const char* fmt, ...) {
  if (printk == nullptr) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  printk("%s", line);
}

double codec::bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}
