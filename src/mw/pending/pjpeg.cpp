// Placeholder of the codec library's JPEG converter: no picture with
// Huffman tables other than the standard ones can be shown yet. Every call
// is noted.
#include "mw/fmt_exif.h"
#include "mw/pending.h"

int pjpeg_init(void) { return mw_pending_answer("pjpeg_init", 0, 0, 0, 0); }

int pjpeg_decode(std::uint32_t pic, void*, std::uint32_t, std::uint32_t room, const exif_frame_info_t*,
                 const exif_segment_table_t*) {
  return mw_pending_answer("pjpeg_decode", pic, static_cast<VP_INT>(room), 0, -1);
}
