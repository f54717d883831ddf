// The decoder side of the ISO demuxer's card tests and the read bench: a
// firmware task that takes what the demuxer fed out of the decode IAV
// objects, as the DSP would, counts it and (unless told only to count) keeps
// it for files: the video ring's bytes in order (Annex B with the GOP header
// units) and each audio frame with its descriptor.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "kernel/itron.h"
#include "mw/movie.h"
#include "soc/dram.h"

namespace isodec {

struct AudioFrame {
  std::uint32_t words[4];  // the descriptor as written
  std::vector<std::uint8_t> bytes;
};

class Decoder {
 public:
  // Creates the objects in their decode roles and starts the task.
  // With `text`, a third object (role EXT1) takes the first misc track.
  bool start(bool text = false, std::uint32_t video_ring = 4u << 20, std::uint32_t slot = 2048,
             std::uint32_t frames = 64) {
    if (iav_mpl_ref() == 0 && iav_mpl_init(16u << 20) != 0) return false;
    vid_ = iavobj_create(video_ring, 64 * 16);
    aid_ = iavobj_create(slot * frames, frames * 16);
    if (vid_ <= 0 || aid_ <= 0) return false;
    if (iavobj_set_role(IAV_ROLE_VIDEO_DEC, vid_) != 0 || iavobj_set_role(IAV_ROLE_AUDIO_DEC, aid_) != 0) return false;
    if (text) {
      tid_ = iavobj_create(16384, 16 * 16);
      if (tid_ <= 0 || iavobj_set_role(IAV_ROLE_EXT1, tid_) != 0) return false;
    }
    iavobj_set_audio_frame_size(1, slot);
    T_CTSK t{TA_HLNG | TA_ACT, reinterpret_cast<VP_INT>(this), &Decoder::body, 60, 0x2000, nullptr};
    task_ = acre_tsk(&t);
    return task_ > 0;
  }
  // The movie record's decode objects and rings.
  void attach(fmt_movie_t* m) const {
    m->vobj_id = static_cast<std::uint32_t>(vid_);
    m->vbits_base = iavobj_get_bits_base(vid_);
    m->vbits_limit = m->vbits_base + iavobj_get_bits_len(vid_);
    m->aobj_id = static_cast<std::uint32_t>(aid_);
    m->abits_base = iavobj_get_bits_base(aid_);
    m->abits_limit = m->abits_base + iavobj_get_bits_len(aid_);
    if (tid_ > 0) {
      m->misc[0].obj_id = static_cast<std::uint32_t>(tid_);
      m->misc[0].bits_base = iavobj_get_bits_base(tid_);
      m->misc[0].bits_limit = m->misc[0].bits_base + iavobj_get_bits_len(tid_);
    }
  }
  // Takes the rest, stops the task and deletes the objects.
  void finish() {
    stop_ = true;
    while (!stopped_) dly_tsk(1);
    drain();
    iavobj_delete(vid_);
    iavobj_delete(aid_);
    if (tid_ > 0) iavobj_delete(tid_);
  }
  // Before start: count what is fed without keeping it (a long clip's
  // bytes would not fit).
  void count_only() { keep_ = false; }
  std::vector<std::uint8_t> video;
  std::vector<AudioFrame> audio, text;
  std::uint64_t video_bytes = 0;
  std::uint32_t audio_frames = 0, audio_ends = 0;  // frames, and those flagged as the stream's last

 private:
  static void body(VP_INT self) {
    auto* d = reinterpret_cast<Decoder*>(self);
    while (!d->stop_) {
      d->drain();
      dly_tsk(1);
    }
    d->stopped_ = true;
    exd_tsk();
  }
  // One pass: every undecoded video byte, every unread audio descriptor.
  void drain() {
    const int n = iavobj_check_undecoded_size(vid_);
    if (n > 0) {
      const std::uint32_t base = iavobj_get_bits_base(vid_), len = iavobj_get_bits_len(vid_);
      const std::uint32_t rp = iavobj_get_bits_rp(vid_);
      video_bytes += static_cast<std::uint32_t>(n);
      for (std::uint32_t k = 0; keep_ && k < static_cast<std::uint32_t>(n); ++k)
        video.push_back(*static_cast<const std::uint8_t*>(dram_span(base + (rp - base + k) % len, 1)));
      iavobj_dsp_update_bits_rp(vid_, static_cast<std::uint32_t>(n));
    }
    take_frames(aid_, &audio, false, true);
    if (tid_ > 0) take_frames(tid_, &text, true, false);
  }
  // Every unread descriptor and its bytes; `free_bits` gives the bytes
  // back (the audio ring's slots need no giving back).
  void take_frames(int id, std::vector<AudioFrame>* out, bool free_bits, bool is_audio) {
    for (std::uint32_t slot; (slot = iavobj_get_desc_rp(id)) != IAV_NO_SLOT;) {
      AudioFrame f{};
      std::memcpy(f.words, dram_span(slot, 16), 16);
      const std::uint32_t base = iavobj_get_bits_base(id), len = iavobj_get_bits_len(id);
      const std::uint32_t size = f.words[3] >> 8;
      for (std::uint32_t k = 0; keep_ && k < size; ++k)
        f.bytes.push_back(*static_cast<const std::uint8_t*>(dram_span(base + (f.words[2] - base + k) % len, 1)));
      if (free_bits && size != 0) iavobj_dsp_update_bits_rp(id, size);
      if (is_audio) {
        ++audio_frames;
        audio_ends += (f.words[3] & 7u) == 1 ? 1 : 0;
      }
      if (keep_) out->push_back(std::move(f));
      iavobj_update_desc_rp(id);
    }
  }
  int vid_ = 0, aid_ = 0, tid_ = 0;
  ER_ID task_ = 0;
  bool keep_ = true;
  volatile bool stop_ = false, stopped_ = false;
};

}  // namespace isodec
