// The mass-storage application (37): while a computer is attached over USB
// the card is its disk; the application tells a computer from a charger and
// hands the card back to the camera when it leaves.
#pragma once

#include "app/app.h"
#include "app/popup.h"

// State-word bit: the password popup is up.
#define MSC_APP_PASSWORD_UP 0x20u

// A card is offered to the computer only above this size.
#define MSC_APP_MIN_CARD_BYTES 0x2000000ull

extern app_info_t app_msc;

INT msc_app_on_message(UW msg);
INT msc_app_start(void);
INT msc_app_stop(void);
// The connect step: the drives offered and the class started (or, with the
// drives held by the camera, handed back to the computer).
INT msc_connect(void);
// The password popup's option once the password matched.
INT msc_connect_confirmed(void);
// Timer 4 handlers: the wait for the computer, then the charger decision.
INT msc_msg_handler(INT event);
INT msc_charger_detection_handler(INT event);
const popup_t* msc_app_password_popup(void);
