// The board's two slots on the SD host controller: slot 0 is the SD card
// socket with its card-detect and write-protect switches, slot 1 holds the
// SDIO card, fitted for good.
//
// Script commands:
//   <time> card insert [bounce]      the card goes in; "bounce": the detect
//                                    contacts chatter for 2 ms first
//   <time> card remove [bounce]      the card comes out
//   <time> card wp on|off            the card's write-protect tab
//   <time> card fault NAME [after N] [times N]
//                                    arms fault point card.NAME (see
//                                    board/sdcard.h): let N hits pass, then
//                                    fail N hits (default: the next one)
//   <time> card fault NAME random PPM [SEED]
//   <time> card fault NAME off
//   <time> card powercut N [torn]    the power fails while the N-th block
//                                    written from now on is programmed
//   <time> card busy TIME            length of the long busy of card.write_busy
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/script.h"
#include "board/sdcard.h"
#include "sim/sim.h"
#include "soc/sdhost.h"

namespace board {

// Whether a card image holds a FAT file system the firmware can mount: a
// FAT boot sector in sector 0, or in the first sector of a partition of the
// master boot record there.
bool card_image_has_fat(const std::string& path);

class CardSlots {
 public:
  static constexpr int kCardSlot = 0;
  static constexpr int kSdioSlot = 1;

  CardSlots(soc::SdHost& host, Script& script);
  ~CardSlots();
  CardSlots(const CardSlots&) = delete;
  CardSlots& operator=(const CardSlots&) = delete;

  // Makes the card of slot 0 from an image file (a missing file becomes a
  // sparse 1 GiB image) and puts it in.
  bool load(const std::string& path, CardKind kind, std::string* error);

  MemoryCard* card() { return card_.get(); }
  SdioCard& sdio() { return sdio_; }
  bool card_in() const { return host_.card(kCardSlot) != nullptr; }

  void insert(bool bounce = false);
  void remove(bool bounce = false);
  void set_write_protect(bool on) { host_.set_write_protect(kCardSlot, on); }

  // The names NAME may take in "card fault NAME".
  static const std::vector<std::string>& fault_names();

 private:
  void add_commands(Script& script);
  void contacts(std::vector<bool> levels);
  void step_bounce();

  soc::SdHost& host_;
  std::unique_ptr<MemoryCard> card_;
  SdioCard sdio_;
  std::vector<bool> bounce_;
  std::size_t bounce_pos_ = 0;
  sim::Event bounce_ev_;
  sim::Event self_remove_ev_;
};

}  // namespace board
