// The text playlist: list files of UTF-16 text on the card naming clips and
// their marks. The text helpers here are shared by the implementation and
// its tests.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Writes value as 2 x nbytes lower-case hex digits (8 for nbytes 0) and a
// terminator; the digit count, or -1 (nothing written) when it does not fit.
int uitohex(std::uint32_t value, char16_t* out, int nbytes);
int uitohex64(std::uint64_t value, char16_t* out, int nbytes);
// Value of up to 8 (16) leading hex digits; stops at the first other unit.
std::uint32_t hextoui(const char16_t* text);
std::uint64_t hextoui64(const char16_t* text);
// Number in the n units before the last full stop, with the first d units of
// the parent directory's name above bit 17 when d is not 0; 0 for none.
std::uint32_t tplist_fn_to_id(const char16_t* name, int d, int n);
// Name of list `index` on the active slot in the configured directory.
int list_to_filename(int index, char16_t* out);
// Segment k (1-99) of a clip: the two units before its `fdigits`-digit file
// number replaced by k; -1 when the name has no room for them.
int tplist_segment_name(const char16_t* clip, int fdigits, int k, char16_t* out, int cap);

// The implementation table's command operation and the context's life.
int tplist_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
// Power-on state (tests): no context, no lock.
void tplist_reset(void);
