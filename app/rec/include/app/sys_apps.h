// The system applications: the boot splash (1), the video input/output
// selection (2), the power-off (13), the firmware update (14), the movie
// recovery (15), and the Reboot (57). Their records fill those slots of the
// application table.
#pragma once

#include "app/apps.h"
#include "kernel/itron.h"

INT boot_splash_on_message(UW msg);
INT boot_splash_start(void);
INT poweroff_app_on_message(UW msg);
INT poweroff_app_start(void);

// ---- VIO: two pages (input, output), each a list of up to six rows.
typedef struct vio_page {
  UW bit;       // the page's bit in VIO's state word: 1 input, 2 output
  UW count;     // items
  UW selected;  // selected index
  UW first;     // index of the first shown item
  UW row;       // highlighted row 0-5
  INT (*select)(struct vio_page* page, UW index);
  UW label[6];  // string ids of the item labels
} vio_page_t;

extern vio_page_t vio_input_page;
extern vio_page_t vio_output_page;

INT vio_app_on_message(UW msg);
INT vio_app_start(void);
INT vio_app_stop(void);
INT vio_list_on_message(vio_page_t* page, UW msg);
INT vio_list_show(vio_page_t* page);
INT vio_list_hide(vio_page_t* page);
INT vio_list_open(vio_page_t* page);
INT vio_select_input(vio_page_t* page, UW index);
INT vio_select_output(vio_page_t* page, UW index);

// ---- firmware update and movie recovery
INT firmfl_app_on_message(UW msg);
INT firmfl_app_start(void);
INT firmfl_app_stop(void);

// ---- Reboot (57): shows its notice; the user's OK restarts the system.
INT reboot_app_start(void);
INT reboot_app_on_message(UW msg);
INT reboot_app_stop(void);
INT firmfl_confirm_yes(void);
INT firmfl_confirm_no(void);
INT firmfl_plug_event(UW msg);

INT mvrecover_app_on_message(UW msg);
INT mvrecover_app_start(void);
INT mvrecover_app_stop(void);
INT mvrecover_confirm_yes(void);
INT mvrecover_confirm_no(void);
INT mvrecover_result_ok(void);
INT mvrecover_plug_event(UW msg);

// Shared by these applications: leaves to the parent, or to the boot
// application when the parent is the root.
void app_back_to_parent(const app_info_t* a);
// The card was removed while a file operation ran: says so, then announces
// a card that is still in its slot again, or refreshes the card display.
void app_card_removed_during_io(void);

// Test seam: what the recovery calls to repair and to delete the unfinished
// movie (null: the middleware's movie_recover and
// app_video_unsaved_movie_delete).
void mvrecover_set_movie_ops(INT (*recover)(void), INT (*discard)(void));
