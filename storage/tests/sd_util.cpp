/*
 * Boots the firmware with a test body running as a task and gives that body helpers to put in a
 * card, wait for card manager events and read logs. Events arrive through a callback into a fixed
 * array, which the waiting helpers poll. watch_events empties that array, so it has to run before
 * the action whose event is awaited.
 */
#include "sd_util.h"

#include <gtest/gtest.h>

#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "sys/memmap.h"

namespace sdtest {

namespace {

constexpr int kMaxEvents = 64;
struct Event {
  int slot;
  int event;
};
Event g_events[kMaxEvents];
int g_nevents = 0;  // written by the card manager task, read by the body (one CPU)

void on_event(INT slot, INT event) {
  // Once 64 events are stored, later ones are dropped, and a wait for one of them runs into its
  // time-out.
  if (g_nevents < kMaxEvents) g_events[g_nevents++] = Event{slot, event};
}

}  // namespace

fwh::Run boot(const std::string& bootopt, const std::function<void()>& body, sim::Time until) {
  fwh::Options o;
  o.bootopt = bootopt.empty() ? "iav=disable" : "iav=disable " + bootopt;
  o.until = until;
  return fwh::boot(body, o);
}

void watch_events() {
  g_nevents = 0;
  // Taking the callback out first keeps a repeated call from registering it twice.
  scardmgr_unregister_callback(on_event);
  scardmgr_register_callback(on_event);
}

int event_count(int slot, int event) {
  int n = 0;
  for (int i = 0; i < g_nevents; ++i)
    if (g_events[i].slot == slot && g_events[i].event == event) ++n;
  return n;
}

bool wait_event(int slot, int event, int max_ms) {
  for (int waited = 0; waited <= max_ms; waited += 10) {
    if (event_count(slot, event) > 0) return true;
    dly_tsk(10);
  }
  return false;
}

bool insert(const std::string& path, board::CardKind kind) {
  std::string err;
  bool ok = fwh::board().cards().load(path, kind, &err);
  EXPECT_TRUE(ok) << err;
  return ok;
}

bool insert_and_wait(const std::string& path, board::CardKind kind, int max_ms) {
  // Recording restarts before the card goes in, so a ready event of an earlier card cannot end the
  // wait.
  watch_events();
  if (!insert(path, kind)) return false;
  return wait_event(SCM_SLOT_SD, SCM_EV_READY, max_ms);
}

sdmmc_host_t* host() { return sdmmc_get_host(0); }
sdmmc_card_t* card(int index) { return &sdmmc_get_host(0)->card[index]; }
board::MemoryCard* model() { return fwh::board().cards().card(); }

std::vector<std::string> error_texts(int slot) {
  scardmgr_err_t e[SCM_ERR_HISTORY] = {};
  std::vector<std::string> out;
  if (scardmgr_read_error_log(slot, e, SCM_ERR_HISTORY) != 0) return out;
  for (auto& x : e)
    if (x.text[0]) out.emplace_back(x.text);
  return out;
}

bool logged(int slot, const std::string& text) {
  // Cut to the longest text a history entry can hold, or a long message would never compare equal.
  std::string want = text.substr(0, SCM_ERR_TEXT - 1);
  for (const auto& t : error_texts(slot))
    if (t == want) return true;
  return false;
}

std::string console() {
  fwh::drain_log();
  return fwh::console();
}

DramWindow::DramWindow() {
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &raw_, 2 * 1024 * 1024, 512 * 1024, 1) == 0) base_ = static_cast<std::uint8_t*>(aligned);
}

DramWindow::~DramWindow() {
  if (raw_) rel_align_buf(raw_, 1);
}

}  // namespace sdtest
