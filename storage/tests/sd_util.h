// Test support of the SD stack tests: card images on the host, the firmware
// booted on the board with a card put in, card events, DRAM buffers placed
// around 512 KiB DMA windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/sdcard.h"
#include "fw_harness.h"
#include "storage/sdmmc.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"

namespace sdtest {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A sparse card image in the temporary directory, removed at the end.
using tsup::Image;

// Boots the firmware (the real start-up) and runs the body as a task.
fwh::Run boot(const std::string& bootopt, const std::function<void()>& body, sim::Time until = 600 * sim::kSec);

// ---- inside a body
// Starts recording the card manager's events.
void watch_events();
// Waits until (slot, event) has been seen (at most max_ms).
bool wait_event(int slot, int event, int max_ms);
int event_count(int slot, int event);
// Puts the card into slot 0; then waits for the card-ready event.
bool insert(const std::string& path, board::CardKind kind);
bool insert_and_wait(const std::string& path, board::CardKind kind, int max_ms = 60000);
sdmmc_host_t* host();
sdmmc_card_t* card(int index);
board::MemoryCard* model();
// Texts of the error history of a card-manager slot, newest first.
std::vector<std::string> error_texts(int slot);
bool logged(int slot, const std::string& text);
// Console so far (after draining the log).
std::string console();

// 2 MiB of DRAM from the cached pool whose start lies on a 512 KiB boundary.
class DramWindow {
 public:
  DramWindow();
  ~DramWindow();
  DramWindow(const DramWindow&) = delete;
  DramWindow& operator=(const DramWindow&) = delete;
  bool ok() const { return base_ != nullptr; }
  // The byte at `offset` from the second 512 KiB boundary of the area
  // (negative: before it).
  std::uint8_t* at(long offset) const { return base_ + 512 * 1024 + offset; }

 private:
  std::uint8_t* base_ = nullptr;
  void* raw_ = nullptr;
};

using tsup::pattern;

}  // namespace sdtest
