// The DSP model's decode side: the H.264 decoder that reads the pictures the
// firmware announces in its bitstream ring (0x1004 set-up, 0x5002 start,
// 0x5006 updates), one picture per output frame at the playback speed
// (0x5007; backward, each run up to an end of sequence is shown last picture
// first) with pause and single steps (0x5008) and stop (0x5009), decoded
// by libavcodec; the picture shown goes to the video output and into the
// DSP's buffer, and 0x5011 / 0x5014 capture it as a JPEG with a thumbnail
// (the JPEG coder's scaler and coder).
// A JPEG still (0x1005 set-up, 0x5003 decode) is decoded by libjpeg-turbo
// and shown the same way, in the JPEG still state: turned by the decode's
// rotation code (1 a quarter turn clockwise, 2 anticlockwise, 3 a half
// turn, 4 mirrored left to right), cross-faded from the picture before over
// the set-up's frames (the latest time then carries the picture count << 8 |
// alpha), and held on the output while 0x5012 freezes it (1); freeze 3
// shows the picture as it lies in DSP memory, 0 releases the hold.
// The multi-scene decoder (0x5015 set-up, 0x5010 decode) draws pages of
// small pictures: each scene (source type 0 a JPEG file, 1 one H.264
// picture with its parameter sets, plain or as the software CAVLC path's
// stream, 3 a saved slot) decoded, turned, scaled to its rectangle and put
// on the page over the background; the page shows, and the picture count
// moves, at the scene that ends it. With saving set each decoded scene is
// also kept in its 320x240 slot (thumbnail_id, up to nine).
// Each private GOP header in the stream (start code, 0x7a 01 01, then
// scale, rate, time stamp, N and M) sets the time of the pictures behind it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dspm/cavld_stream.h"
#include "dspm/jpeg_coder.h"
#include "soc/vout.h"

namespace dspm {

// The result messages: slots of 128 bytes, the first word the DSP's mode.
constexpr std::uint32_t kSlotSize = 0x80;
constexpr std::uint32_t kEncodeMode = 0;
constexpr std::uint32_t kDecodeMode = 1;

// The private GOP header's fields.
struct GopHeader {
  bool first = false, second = false;
  std::uint32_t scale = 0, rate = 0, time = 0;  // time: 90 kHz, 31 bits
  std::uint32_t N = 0, M = 0;
};
// Parses the 22-byte header (start code included); false when it is not one.
bool parse_gop_header(const std::uint8_t* p, std::size_t n, GopHeader* out);
// Builds it the way the demuxers write it.
std::vector<std::uint8_t> make_gop_header(const GopHeader& h);

// MD5 of a picture's I420 planes one after the other (Y, then U, then V,
// rows without padding): the hash `ffmpeg -f framemd5` gives for the same
// picture. Empty when libavutil cannot be opened.
std::string picture_md5(const Picture& p);

class Decoder {
 public:
  // Reports go through report (the board's diagnostics).
  Decoder(soc::Vout& vout, std::function<void(const std::string&)> report);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Power-on and mode switch: nothing set up, idle. dsp_buf is the DSP's own
  // buffer (physical), where it keeps the picture shown.
  void reset(std::uint32_t dsp_buf, std::uint32_t dsp_buf_size);
  // A decode-mode command; false when it is not one of the decoder's.
  bool command(std::uint32_t code, const std::uint8_t* rec);
  // One output frame: decodes what the speed asks, shows it and fills the
  // decode message in slot (128 bytes).
  void frame(std::uint8_t* slot);
  // An error the script injects into the next message.
  void inject_error(std::uint32_t status);

  // Each picture the H.264 decoder shows: its planes (I420), its time
  // (90 kHz, 31 bits) and the output frame it was shown at (counted from
  // power-on).
  using PictureHook = std::function<void(const Picture&, std::uint32_t, std::uint64_t)>;
  void set_picture_hook(PictureHook hook) { picture_hook_ = std::move(hook); }

  std::uint8_t state() const { return state_; }
  std::uint32_t decoded() const { return decoded_; }
  std::uint32_t read_pos() const { return rd_; }
  // The bitstream ring's size and the bytes announced in it not yet decoded.
  std::uint32_t ring_size() const { return limit_ > base_ ? limit_ - base_ + 1 : 0; }
  std::size_t pending_bytes() const { return buf_.size(); }
  std::uint32_t latest_pts() const { return pts_; }
  std::uint32_t captures() const { return captures_; }

 private:
  struct Av;
  void start(const std::uint8_t* rec);
  void stop(std::uint8_t flag);
  void announce(std::uint32_t start, std::uint32_t end, std::uint32_t pics);
  bool next_picture();
  bool decode_next();
  void show_held();
  void drop_run();
  void run_clock();
  bool take_unit(std::vector<std::uint8_t>* au, bool* key);
  bool take_gop(const std::uint8_t* p, std::size_t n);
  void consume(std::size_t n);
  bool to_picture(const void* avframe, Picture* out);
  void show(const void* avframe);
  void present();
  void jpeg_decode(std::uint32_t start, std::uint32_t end, std::uint8_t rotation, bool already);
  void jpeg_freeze(std::uint8_t mode);
  void fade_step();
  void to_output(soc::Vout::Picture p);
  void rescale_into(std::uint32_t addr);
  void still_output();
  void capture(std::uint32_t main_base, std::uint32_t main_limit, std::uint32_t thumb_base,
               std::uint32_t thumb_limit, std::uint32_t qaddr, int w, int h, int tw, int th);
  void error(std::uint32_t status);
  void multi_setup(const std::uint8_t* rec);
  void multi_decode(const std::uint8_t* rec);
  bool scene_picture(std::uint8_t type, std::uint32_t base, std::uint32_t size, std::uint8_t slot, Picture* out);
  bool h264_picture(const std::uint8_t* p, std::size_t n, Picture* out);

  soc::Vout& vout_;
  std::function<void(const std::string&)> report_;
  PictureHook picture_hook_;
  std::uint64_t frames_ = 0;  // output frames since power-on
  std::unique_ptr<Av> av_;
  std::uint32_t dsp_buf_ = 0, dsp_buf_size_ = 0;
  // The ring (0x1004) and what was announced but not yet consumed: the
  // bytes, and the ring address of each announced range's first byte.
  std::uint32_t base_ = 0, limit_ = 0;
  std::uint32_t rd_ = 0;  // last byte consumed
  std::vector<std::uint8_t> buf_;
  std::vector<std::pair<std::size_t, std::uint32_t>> marks_;
  std::uint8_t state_ = 0;
  bool paused_ = false;
  bool started_ = false;
  std::uint32_t steps_ = 0;
  std::uint32_t speed_ = 0x100;
  bool draining_ = false;  // an end of sequence: show what the decoder holds
  bool drain_next_ = false;  // a picture ended the sequence: drain after it
  // The software CAVLC path's pictures, and the parameter sets in force.
  CavldReader cavld_;
  // Time of the pictures: the GOP header waiting for its first picture, the
  // key pictures' times by decode index, the frame duration in 90 kHz.
  bool gop_waiting_ = false;
  GopHeader gop_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> key_times_;
  // Each fed picture's slice order by decode index, the unit take_unit gave
  // last, and the order of the picture shown before: a fast scan's pictures
  // without a GOP header are timed by their order distance.
  std::vector<std::pair<std::int64_t, CavldReader::SliceOrder>> orders_;
  CavldReader::SliceOrder unit_order_;
  CavldReader::SliceOrder last_order_;
  bool sent_since_drain_ = false;  // a picture went in since the decoder was last drained
  // Backward (0x5007 direction 1): the pictures of the run being decoded
  // (up to its end of sequence) and those of the last run, shown from the
  // back; the held picture is then one of them.
  std::uint8_t direction_ = 0;
  std::vector<std::pair<Picture, std::uint32_t>> run_, ready_;
  Picture held_pic_;
  bool held_own_ = false;
  // The time of the last picture shown backward since the start.
  std::uint32_t floor_ = 0;
  bool floor_set_ = false;
  // The start's first picture to display (0x5002 first_frame_display):
  // forward, pictures before it are not shown.
  std::uint32_t first_display_ = 0;
  bool skip_early_ = false;
  std::uint64_t duration_ = 3003;
  std::int64_t fed_ = 0;
  std::uint32_t pts_ = 0, clock_ = 0;
  // The presentation clock runs at the set speed from the first picture of a
  // start; the next picture in display order waits in the held frame until
  // the clock reaches its time.
  bool held_ = false, clock_running_ = false;
  std::uint32_t held_pts_ = 0, dec_pts_ = 0, clock_frac_ = 0;
  std::uint32_t decoded_ = 0;
  bool timed_ = false;  // a picture of this decoder run has a time
  std::uint32_t err_status_ = 0, err_total_ = 0;
  // The picture shown and where it lies in DSP memory.
  Picture shown_;
  std::uint32_t y_addr_ = 0, uv_addr_ = 0, pitch_ = 0;
  // JPEG stills: the bitstream ring of 0x1005 and the stills decoded.
  std::uint32_t jbase_ = 0, jlimit_ = 0;
  std::uint32_t jpeg_frames_ = 0;
  // The last still as decoded (before rotation), the fade of 0x1005 and the
  // fade running, the freeze mode and the picture last sent to the output.
  Picture jpeg_src_;
  std::uint32_t alpha_start_ = 0, alpha_step_ = 0, alpha_ = 0, fade_frames_ = 0, fade_left_ = 0;
  std::uint8_t freeze_ = 0, rotation_ = 0;
  soc::Vout::Picture fade_from_, fade_to_;
  bool out_set_ = false;  // the output shows the picture this decoder sent it last
  soc::Vout::Picture spare_;  // buffers the output gave back, filled again by the next picture
  // 0x5005: input centre, window offset and size, zoom (16.16); the rescale
  // picture made from it and the background around it.
  struct Rescale {
    int cx = 0, cy = 0, x = 0, y = 0, w = 0, h = 0;
    std::uint32_t zx = 0, zy = 0;
  } rescale_;
  std::uint32_t rs_y_ = 0, rs_uv_ = 0, rs_pitch_ = 0;
  std::array<std::uint8_t, 3> bg_{0x10, 0x80, 0x80};
  std::uint32_t captures_ = 0, main_size_ = 0, thumb_size_ = 0;
  // Multi-scene: saving, slot count and size of 0x5015, the saved slots and
  // the page being drawn.
  struct Multi {
    bool save = false;
    int total = 0, w = 0, h = 0;
    std::array<Picture, 9> slots;
    soc::Vout::Picture page;
  } multi_;
};

}  // namespace dspm
