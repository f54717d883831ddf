// Tables of the formats whose modules are not in this firmware yet: each
// registers, answers its kind and its extension probe, and refuses the rest
// with "<module>: not built". A module that lands replaces its own table.
#include <array>
#include <cstddef>

#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "sys/printk.h"

namespace {

struct FormatInfo {
  const char* module;
  int kind;
  const char16_t* const* exts;  // null: any name that has an extension
  int match;                    // probe answer on a match
};

constexpr const char16_t* kMp4[] = {u"MP4", nullptr};
constexpr const char16_t* kMov[] = {u"MOV", nullptr};
constexpr const char16_t* k3gp[] = {u"3GP", nullptr};
constexpr const char16_t* kM2tsMts[] = {u"M2TS", u"MTS", nullptr};
constexpr const char16_t* kM2tsTs[] = {u"M2TS", u"TS", nullptr};
constexpr const char16_t* kM2tsMtsTs[] = {u"M2TS", u"MTS", u"TS", nullptr};
constexpr const char16_t* kTdt[] = {u"TDT", nullptr};
constexpr const char16_t* kTs[] = {u"TS", nullptr};
constexpr const char16_t* kJpg[] = {u"JPG", nullptr};
constexpr const char16_t* kExif[] = {u"THM", u"JPG", u"JPEG", nullptr};
constexpr const char16_t* kDng[] = {u"DNG", nullptr};
constexpr const char16_t* kWav[] = {u"WAV", nullptr};
constexpr const char16_t* kAvi[] = {u"AVI", nullptr};
constexpr const char16_t* kIso[] = {u"MP4", u"MOV", nullptr};
constexpr const char16_t* kAc3[] = {u"AC3", nullptr};
constexpr const char16_t* kAac[] = {u"AAC", nullptr};
constexpr const char16_t* kMp3[] = {u"MP3", nullptr};

// In registration order.
constexpr std::array<FormatInfo, 30> kFormats{{
    {"dummymux", 1, nullptr, 0},
    {"avchdmux", 1, kM2tsMts, 1},
    {"avchdthmmux", 1, kTdt, 0},
    {"tsmux", 1, kM2tsTs, 1},
    {"rttsmux", 1, kM2tsTs, 1},
    {"usbmux", 1, nullptr, 0},
    {"msmp4mux", 1, kMp4, 0},
    {"mp4mux", 1, kMp4, 0},
    {"movmux", 1, kMov, 0},
    {"3gpmux", 1, k3gp, 0},
    {"custommux", 1, nullptr, 0},
    {"exifmux", 1, kJpg, 0},
    {"dngmux", 1, kDng, 0},
    {"wavmux", 1, kWav, 0},
    {"avimux", 1, kAvi, 0},
    {"isodemux", 2, kIso, 0},
    {"avchddemux", 2, kM2tsMts, 0},
    {"avchdthmdemux", 2, kTdt, 0},
    {"tsdemux", 2, kTs, 0},
    {"exifdemux", 2, kExif, 0},
    {"ac3demux", 2, kAc3, 0},
    {"aacdemux", 2, kAac, 0},
    {"mp3demux", 2, kMp3, 0},
    {"wavdemux", 2, kWav, 0},
    {"avidemux", 2, kAvi, 0},
    {"isoedit", 4, kIso, 0},
    {"avchd_file_edit", 4, kM2tsMts, 0},
    {"tsmarkedit", 4, kM2tsMtsTs, 0},
    {"exifedit", 4, kExif, 0},
    {"aviedit", 4, kAvi, 0},
}};

int not_built(std::size_t i) {
  printk("%s: not built", kFormats[i].module);
  return -1;
}

template <std::size_t I>
struct Unbuilt {
  static int init() { return 0; }
  static int set(ctx_format_t*, std::uint32_t, VP_INT) { return not_built(I); }
  static int get(ctx_format_t*, std::uint32_t, VP_INT) { return not_built(I); }
  static int open(ctx_format_t*) { return not_built(I); }
  static int close(ctx_format_t*) { return not_built(I); }
  static int process(ctx_format_t*, std::uint32_t, VP_INT, VP_INT) { return not_built(I); }
  static int func(std::uint32_t sub, VP_INT arg) {
    const FormatInfo& f = kFormats[I];
    if (sub == MW_FMT_GET_KIND) return f.kind;
    if (sub == MW_FMT_PROBE_EXTENSION) {
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      if (f.exts == nullptr) return fmt_get_extension(name) ? 0 : -1;
      return fmt_probe_ext(name, f.exts) == 0 ? f.match : -1;
    }
    return not_built(I);
  }
  static constexpr mw_format_ops ops{init, set, get, open, close, process, func};
};

}  // namespace

#define FMT_TABLE(name, i) const mw_format_ops fmt_##name = Unbuilt<i>::ops;
FMT_TABLE(usbmux, 5)
FMT_TABLE(custommux, 10)

FMT_TABLE(tsmarkedit, 27)
#undef FMT_TABLE
// dummymux: fmt/dummymux.cpp; wavmux, wavdemux, aacdemux, ac3demux and mp3demux: fmt/audio/; exifmux, dngmux, exifdemux and exifedit: fmt/exif/.
// avchdmux, tsmux, rttsmux, tsdemux, avchddemux, avchd_file_edit (the repair of a cut clip), avchdthmmux and avchdthmdemux: fmt/ts/. mp4mux, movmux and 3gpmux: fmt/iso/isomux.cpp; msmp4mux: fmt/iso/msmp4mux.cpp; isodemux: fmt/iso/isodemux.cpp; avidemux: fmt/avi/avidemux*.cpp; isoedit:
// fmt/iso/isoedit.cpp; avimux and aviedit (its repair and discard; the edits are not built yet): fmt/avi/.
