// mkflash: makes the flashing image for one build of the board program.
//   mkflash --for CAMERA --out FILE [--rom FILE] [--dsp FILE] [--gzip pri]
// The image carries the build-id of CAMERA; the board runs no other image.
#include <cstdio>
#include <string>
#include <vector>

#include "flashimg.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: mkflash --for CAMERA --out FILE [--rom FILE] [--dsp FILE] [--gzip pri]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, out, rom, dsp;
  bool gzip_pri = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--for") target = v;
    else if (a == "--out") out = v;
    else if (a == "--rom") rom = v;
    else if (a == "--dsp") dsp = v;
    else if (a == "--gzip" && v == "pri") gzip_pri = true;
    else return usage();
  }
  if (target.empty() || out.empty()) return usage();
  flashimg::BuildId id;
  std::string error;
  if (!flashimg::elf_build_id(target, &id, &error)) {
    std::fprintf(stderr, "mkflash: %s\n", error.c_str());
    return 1;
  }
  std::vector<flashimg::Part> parts = flashimg::default_parts(flashimg::build_date(), id);
  for (auto& p : parts) {
    const std::string& from = p.id == MP_ROM ? rom : p.id == MP_DSP ? dsp : std::string();
    if (!from.empty()) {
      p.data.clear();
      if (!flashimg::read_file(from, &p.data)) {
        std::fprintf(stderr, "mkflash: cannot read %s\n", from.c_str());
        return 1;
      }
    }
    if (p.id == MP_PRI && gzip_pri) {
      p.data = flashimg::gzip(p.data);
      p.flag |= 2;
    }
  }
  flashimg::Image img = flashimg::build(parts);
  flashimg::stamp(&img, id);
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr || std::fwrite(img.bytes.data(), 1, img.bytes.size(), f) != img.bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "mkflash: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
