// Placeholder of the popup dialogs: records each call. No popup is drawn,
// so none handles a message.
#include "app/popup.h"
#include "sys/pending.h"

INT popup_open(popup_t* p) { pending_note("popup_open", p ? static_cast<std::intptr_t>(p->title) : -1); return 0; }
INT popup_msg_on_message(popup_t*, UW msg) { pending_note("popup_msg_on_message", msg); return -1; }
INT popup_hide_all(void) { pending_note("popup_hide_all"); return 0; }
namespace {
INT nothing(void) { return 0; }
}  // namespace
const popup_option_t popup_option_none = {48, nothing};
INT popup_busy_open(popup_busy_t* b) { pending_note("popup_busy_open", b ? static_cast<std::intptr_t>(b->title) : -1); return 0; }
INT popup_close(popup_busy_t* b) { pending_note("popup_close", b ? static_cast<std::intptr_t>(b->title) : -1); return 0; }
