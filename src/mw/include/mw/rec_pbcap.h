// The playback-capture recorder kind (rec_pbcap_ops): the picture a player
// shows saved as a JPEG photo or as a movie's thumbnail. The capture record
// is what the player side hands it (0xba00202b).
#pragma once

#include <cstdint>

// The capture record: the picture to save and its thumbnail.
typedef struct rec_capture_rec {
  std::uint16_t width, height;
  std::uint32_t flag;  // the picture structure of a movie's picture (3 frame, 1 field); 1 for a photo
  std::uint16_t thumb_w, thumb_h, thumb_x, thumb_y;
  std::uint8_t bg_y, bg_cb, bg_cr;  // the thumbnail's letterbox colour
  std::uint32_t zero;               // the movie capture's kind (0 still, else thumbnail)
  const char16_t* name;             // the shown file's name
  std::uint32_t limit;              // the largest bitstream the capture may take
  const void* exif;                 // 136-byte information block, or null
} rec_capture_rec_t;

// The capture options (0xba00205f): the paused movie's picture, or the
// photo player's still.
constexpr std::uint8_t REC_PBCAP_MOVIE = 1, REC_PBCAP_PHOTO = 2;

// The bitstream a capture takes: the smaller of the heap's largest free
// block and the configured limit, whole 4 KB, at most 32 MB.
std::uint32_t rec_pbcap_bits(std::uint32_t largest_free, std::uint32_t limit);
// The card space a capture asks for, in KB.
std::uint32_t rec_pbcap_required_kb(std::uint32_t width, std::uint32_t height);

typedef struct rec_pbcap_view {
  std::uint8_t state, option, thumb_mode, quality;
  std::uint32_t format_id, stream_type;
  char16_t extension[5];
  std::uint32_t width, height, thumb_w, thumb_h, limit, structure;
  std::int32_t object;
} rec_pbcap_view_t;
int rec_pbcap_view(int instance, rec_pbcap_view_t* out);
void rec_pbcap_reset_for_test(void);
