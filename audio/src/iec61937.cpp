// IEC 61937 burst parser of the external audio codec path.
#include "audio/iec61937.h"

void Iec61937Parser::clear_sync() {
  pa_ = pb_ = pc_seen_ = synced_ = false;
  words_left_ = 0;
}

void Iec61937Parser::reset() {
  clear_sync();
  frame_ = nullptr;
  room_ = written_ = truncated_ = 0;
  pc_ = pd_ = 0;
}

void Iec61937Parser::set_frame(std::uint8_t* frame, std::uint32_t room) {
  frame_ = frame;
  room_ = frame == nullptr ? 0 : room;
  written_ = 0;
}

// A word into the frame while there is room; a burst longer than the room
// keeps its sync (the rest is counted, not written).
void Iec61937Parser::put(std::uint16_t w) {
  if (written_ + 2 > room_) {
    truncated_ += 2;
    return;
  }
  frame_[written_] = static_cast<std::uint8_t>(w);
  frame_[written_ + 1] = static_cast<std::uint8_t>(w >> 8);
  written_ += 2;
}

Iec61937Parser::Step Iec61937Parser::feed(std::uint16_t w, bool input_present) {
  if (frame_ == nullptr) return Step::NeedFrame;
  if (!input_present) {
    clear_sync();
    written_ = 0;
    return Step::Dropped;
  }
  if (synced_) {
    put(w);
    if (--words_left_ != 0) return Step::Copied;
    synced_ = false;
    frame_ = nullptr;  // done: the caller commits it and hands a new one
    return Step::FrameDone;
  }
  if (!pa_) {
    pa_ = w == IEC61937_PA;
    return Step::Searching;
  }
  if (!pb_) {
    pb_ = w == IEC61937_PB;
    if (!pb_) {
      // 0xF872 again may be a new Pa.
      pa_ = w == IEC61937_PA;
    }
    return Step::Searching;
  }
  if (!pc_seen_) {
    pc_ = w;
    pc_seen_ = true;
    return Step::Searching;
  }
  pd_ = w;
  const std::uint32_t bytes = pd_ >> 3;
  words_left_ = (bytes + 1) >> 1;  // an odd byte count ends in a padded word
  written_ = truncated_ = 0;
  pa_ = pb_ = pc_seen_ = false;
  put(IEC61937_PA);
  put(IEC61937_PB);
  put(pc_);
  put(pd_);
  if (words_left_ == 0) {
    frame_ = nullptr;
    return Step::FrameDone;
  }
  synced_ = true;
  return Step::Synced;
}
