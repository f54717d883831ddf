// IEC 61937 bursts in a stream of 16-bit words (the low halves of the
// digital input's raw words): the sync words Pa 0xF872 and Pb 0x4E1F, the
// burst information Pc and the length Pd (bits), then Pd / 8 payload bytes.
// Each burst becomes one frame: Pa, Pb, Pc, Pd and the payload, as 16-bit
// little-endian words.
#pragma once

#include <cstdint>

constexpr std::uint16_t IEC61937_PA = 0xF872;
constexpr std::uint16_t IEC61937_PB = 0x4E1F;
constexpr std::uint32_t IEC61937_HEADER = 8;

class Iec61937Parser {
 public:
  enum class Step {
    NeedFrame,  // no output frame: the word was not taken
    Searching,  // the word was stuffing or a sync word
    Synced,     // Pd read: a burst begins
    Copied,     // a payload word
    FrameDone,  // the burst's last payload word: frame_bytes() is its size
    Dropped,    // no input present
  };

  void reset();
  // Where the next burst goes and the room there; the frame stays the
  // parser's until its burst is done (or reset).
  void set_frame(std::uint8_t* frame, std::uint32_t room);
  bool has_frame() const { return frame_ != nullptr; }
  Step feed(std::uint16_t word, bool input_present);

  std::uint32_t frame_bytes() const { return written_; }
  std::uint16_t pc() const { return pc_; }
  std::uint16_t pd() const { return pd_; }
  std::uint32_t truncated() const { return truncated_; }  // payload bytes of the last burst with no room
  bool synced() const { return synced_; }

 private:
  void put(std::uint16_t w);
  void clear_sync();

  std::uint8_t* frame_ = nullptr;
  std::uint32_t room_ = 0, written_ = 0, truncated_ = 0;
  std::uint32_t words_left_ = 0;
  std::uint16_t pc_ = 0, pd_ = 0;
  bool pa_ = false, pb_ = false, pc_seen_ = false, synced_ = false;
};
