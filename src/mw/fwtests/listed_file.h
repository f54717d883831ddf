// Firmware tests on a card whose DMF root is set: a file named by the DMF
// as a recorder names it, written and listed.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "mw/dmf.h"
#include "storage/ff.h"

namespace fwcard {

// In the body: a file of the list vrtype (extension ext) with `bytes` zero
// bytes. False (with a test failure) when a step fails.
inline bool add_listed_file(int vrtype, const char16_t* ext, std::size_t bytes) {
  char16_t name[256] = {};
  if (dmf_create_file(vrtype, ext, name, 256, 0) != 0) {
    ADD_FAILURE() << "the DMF named no file";
    return false;
  }
  ff_file_t* f = ff_fopen(name, u"w");
  if (f == nullptr) {
    ADD_FAILURE() << "the named file cannot be made";
    return false;
  }
  static const std::uint8_t zeros[512] = {};
  for (std::size_t done = 0; done < bytes; done += sizeof zeros)
    ff_fwrite(zeros, 1, bytes - done < sizeof zeros ? bytes - done : sizeof zeros, f);
  ff_fclose(f);
  if (dmf_add_obj(vrtype, name) < 0) {
    ADD_FAILURE() << "the DMF does not list the file";
    return false;
  }
  return true;
}

}  // namespace fwcard
