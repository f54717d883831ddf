// Loop overwrite of the ISO muxer: while a loop recording runs short of
// space, the oldest unprotected clip goes, one per call.
#include "iso_priv.h"
#include "mw/fmt_avi.h"

std::uint32_t fmt_isomux_overwrite_process(std::uint32_t free_kb, fmt_movie_t* m, std::uint32_t timeout_ms) {
  return fmt_overwrite_walk(free_kb, m, timeout_ms, 0, "fmt_isomux_overwrite_process");
}
