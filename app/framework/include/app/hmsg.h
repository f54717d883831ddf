// HMI message codes: one 32-bit word per message, the family in the upper
// half and the detail in the lower half.
#pragma once

#include <cstdint>

// Packs an event into one word that can be sorted by its upper half alone. The builders compose
// codes from a button, slot, percentage or page, hmsg_family and hmsg_detail split them again, and
// the macros name single codes for comparison. The message loop applies broad rules by family and
// exceptions by whole code, so a new code takes on the treatment of its family and number range.
typedef std::uint32_t HMSG;

// The result is shifted down, so it compares with the HMSG_FAM_ values directly: 0x00120005 gives
// 0x0012, and hmsg_detail gives 0x0005.
constexpr HMSG hmsg_family(HMSG m) { return m >> 16; }
constexpr HMSG hmsg_detail(HMSG m) { return m & 0xffffu; }

// Families (upper half).
#define HMSG_FAM_TIMER 0x000au
#define HMSG_FAM_CARD 0x0001u
#define HMSG_FAM_USB 0x0003u
#define HMSG_FAM_JACK 0x0012u
#define HMSG_FAM_SYSTEM 0x0015u
// With a zero upper half the whole code equals its detail, as in 0x000000f4.
#define HMSG_FAM_MW_SCENE 0x0000u
#define HMSG_FAM_FW_FILE 0x4005u
#define HMSG_FAM_STORAGE 0x4006u
#define HMSG_FAM_PROGRESS 0x400du
#define HMSG_FAM_NOTICE1 0xf001u
#define HMSG_FAM_NOTICE2 0xf002u
#define HMSG_FAM_SETTING 0xf003u
#define HMSG_FAM_USER 0xfffeu

// Builders of the coded families.
constexpr HMSG hmsg_timer(unsigned id) { return 0x000a0000u | id; }
// Slot 2 with event 1 gives 0x00010201. Nothing is masked: an event above 0xff would run into the
// slot bits, and a slot above 0xff into the family.
constexpr HMSG hmsg_card(unsigned slot, unsigned event) { return 0x00010000u | slot << 8 | event; }
// hmsg_detail recovers the percentage: 50 gives 0x400d0032, and the message loop passes 0x32 to
// app_osd_progress.
constexpr HMSG hmsg_progress(unsigned percent) { return 0x400d0000u | percent; }
// Button 0x0c gives HMSG_USER_RECORD. Numbers up to 0xfff stay in the range that the message loop
// beeps for and can block.
constexpr HMSG hmsg_key_press(unsigned button) { return 0xfffe0000u | button; }
// Button 0x1b gives 0xfffea01b, the code of HMSG_USER_HOLD_OFF. The button must not use the bits
// of 0xa000, or the OR would lose them.
constexpr HMSG hmsg_key_release(unsigned button) { return 0xfffea000u | button; }
// Page 5 with rule 0 gives 0xf0030500, which is HMSG_TV_TYPE_CHANGED.
constexpr HMSG hmsg_setting(unsigned page, unsigned rule) { return 0xf0030000u | page << 8 | rule; }

// Card events (low byte of the card family).
#define HMSG_CARD_EV_INSERTED 0x01u
#define HMSG_CARD_EV_REMOVED 0x02u
#define HMSG_CARD_EV_FORMAT 0x05u

// User commands with a fixed meaning.
#define HMSG_USER_UP 0xfffe0000u
#define HMSG_USER_DOWN 0xfffe0001u
#define HMSG_USER_LEFT 0xfffe0002u
#define HMSG_USER_RIGHT 0xfffe0003u
#define HMSG_USER_POWER 0xfffe000au
#define HMSG_USER_POWER_RELEASE 0xfffea00au
#define HMSG_USER_BACK 0xfffe000bu
#define HMSG_USER_RECORD 0xfffe000cu
// Unlike HMSG_USER_RECORD, this code counts as activity and is turned neutral while the backlight
// is off and vout is 0.
#define HMSG_USER_RECORD_REMAPPED 0xfffe000eu
#define HMSG_USER_MODE 0xfffe000fu
#define HMSG_USER_MENU 0xfffe0010u
#define HMSG_USER_IR_MENU 0xfffe0038u  // remote key 56: becomes HMSG_USER_MENU
#define HMSG_USER_OK 0xfffe0011u
#define HMSG_USER_EXIT_PREVIEW 0xfffe0015u
#define HMSG_USER_TV_TYPE 0xfffe0016u
#define HMSG_USER_HOLD_ON 0xfffe001bu
#define HMSG_USER_HOLD_OFF 0xfffea01bu
#define HMSG_USER_MENU_NOP 0xfffe001cu
#define HMSG_USER_ONE_TOUCH_REC 0xfffe001fu
#define HMSG_USER_BEEP_TOGGLE 0xfffe0020u
#define HMSG_USER_REMOTE_MATCH 0xfffe0021u
#define HMSG_USER_REMOTE_MATCH_END 0xfffe0022u
#define HMSG_USER_MODE_2 0xfffe0023u
#define HMSG_USER_MODE_3 0xfffe0024u
#define HMSG_USER_MODE_4 0xfffe0025u
#define HMSG_USER_PASSWORD_OK 0xfffe0026u
#define HMSG_USER_HOME 0xfffe0027u
// Like HMSG_USER_RECORD, left out of the activity test and kept unchanged while the backlight is
// off.
#define HMSG_USER_PLAYBACK 0xfffe002du
#define HMSG_USER_AV_IN_KEY 0xfffe002eu
// Turned neutral by the message loop whenever vout is not 0.
#define HMSG_USER_BACKLIGHT 0xfffe0032u
#define HMSG_USER_ROTATE_INVERTED 0xfffe0034u
// Still below 0xfffe1000, so it is treated as a plain key, with a beep and subject to the key
// block.
#define HMSG_USER_ROTATE_STANDARD 0xfffe0f14u
#define HMSG_USER_PLAY_KIND_1 0xfffe0035u
#define HMSG_USER_PLAY_KIND_2 0xfffe0052u
#define HMSG_USER_PLAY_KIND_3 0xfffe0053u
#define HMSG_USER_PLAY_KIND_4 0xfffe0054u
#define HMSG_USER_INDICATOR_7 0xfffe0036u
#define HMSG_USER_STAGE_DISABLED 0xfffe0039u
#define HMSG_USER_CAR_DC_IN 0xfffe0045u
#define HMSG_USER_EXT_TRIGGER 0xfffe0047u
#define HMSG_USER_END_PRE_RECORD 0xfffe0048u
#define HMSG_USER_END_BG_SOUND 0xfffe004bu
#define HMSG_USER_WAIT_TIME 0xfffe004cu
#define HMSG_USER_MIC_MUTE 0xfffe004du
#define HMSG_USER_MOVE_TO_LINE_IN 0xfffe004eu
#define HMSG_USER_NIGHT_TOGGLE 0xfffe0055u
#define HMSG_USER_COMBO_51_2 0xfffe0091u
#define HMSG_USER_COMBO_51_3 0xfffe0092u
#define HMSG_USER_COMBO_51_1 0xfffe0093u
#define HMSG_USER_DEBUG_SETTING 0xfffe0f15u
#define HMSG_USER_BATCH_START 0xfffe7777u
#define HMSG_USER_BATCH_DELETE 0xfffe8888u
// Lies outside the plain key range, but as a user code it can still be turned neutral afterwards
// when the backlight is off.
#define HMSG_USER_BLOCKED 0xfffe9999u
#define HMSG_USER_FACTORY 0xfffebbbbu
#define HMSG_USER_NEUTRAL 0xfffeffffu
// Its family is 0xffff, not the user family, so unlike HMSG_USER_NEUTRAL it is neither activity
// nor stored as the last user message.
#define HMSG_NEUTRAL 0xffffffffu

// Other codes.
#define HMSG_LOCKED_FILES_OVER_LIMIT 0x00010b05u
#define HMSG_OVERWRITE_SPACE_LOW 0x00010b06u
// USB codes count as activity and are stored in sys_status.last_user_msg along with the user
// commands.
#define HMSG_USB_REMOVED 0x00030000u
#define HMSG_USB_DETECT_CONNECT 0x00030001u
#define HMSG_AV_IN_PLUG 0x00120000u
#define HMSG_AV_IN_UNPLUG 0x00120001u
#define HMSG_DC_IN_PLUG 0x00120004u
#define HMSG_DC_IN_UNPLUG 0x00120005u
#define HMSG_HDMI_PLUG 0x0012000au
#define HMSG_HDMI_UNPLUG 0x0012000bu
#define HMSG_OUT2_PLUG 0x0012000cu
#define HMSG_OUT2_UNPLUG 0x0012000du
#define HMSG_OUT3_PLUG 0x0012000eu
#define HMSG_OUT3_UNPLUG 0x0012000fu
#define HMSG_EXT_PLUG 0x00120010u
#define HMSG_EXT_UNPLUG 0x00120011u
#define HMSG_AUX_PLUG 0x00120012u
#define HMSG_AUX_UNPLUG 0x00120013u
#define HMSG_EXT_UNPLUG_2 0x00120014u
#define HMSG_JACK10_IN 0x00120019u
#define HMSG_JACK10_OUT 0x0012001au
#define HMSG_SENSOR_PLUG_IN 0x0012001bu
#define HMSG_SENSOR_PLUG_OUT 0x0012001cu
#define HMSG_AV_IN_SOURCE_A 0x00120021u
#define HMSG_AV_IN_SOURCE_B 0x00120022u
#define HMSG_EXT_TRIGGER_ON 0x00120023u
#define HMSG_EXT_TRIGGER_OFF 0x00120024u
#define HMSG_DAC_MUTE 0x00120025u
#define HMSG_DAC_UNMUTE 0x00120026u
#define HMSG_JACK18_IN 0x00120027u
#define HMSG_EXT_TRIGGER_ALT 0x00120028u
#define HMSG_JACK_CONSUMED 0x00120029u
#define HMSG_EXT2_PLUG 0x0012002au
#define HMSG_EXT2_UNPLUG 0x0012002bu
#define HMSG_JACK18_OUT 0x0012002cu
#define HMSG_REC_KEY_RETRY_A 0x00150003u
#define HMSG_REC_KEY_RETRY_B 0x00150004u
// The one system-family code that counts as activity; the loop tests it by its whole value.
#define HMSG_MODE_KEY_RECORDING 0x00150005u
#define HMSG_GSENSOR_ROTATE 0x00150006u  // 0x00150006 - 0x00150009
#define HMSG_NEW_MW_STATE_NIGHT_SCENE_TRIGGER 0x000000f4u
#define HMSG_NEW_MW_STATE_AUTO_SCENE_TRIGGER 0x000000f5u
#define HMSG_AE_BIAS_TRIGGER_ON 0x000000f6u
#define HMSG_AE_BIAS_TRIGGER_OFF 0x000000f7u
#define HMSG_FW_FILE_FOUND 0x40050000u  // 0x40050000 - 0x40050004
#define HMSG_FORMAT_DONE 0x40060000u
#define HMSG_FORMAT_FAILED 0x40060001u
#define HMSG_AVCHD_NO_PLAYLIST_SLOT 0x40060005u
#define HMSG_MOVIE_RECOVERY 0x4006000bu
#define HMSG_DCF_DRIVE_ACTIVATED 0x4006000du
#define HMSG_DCF_REFRESH_DONE 0x4006000eu
#define HMSG_AVCHD_PLAYLIST_MISMATCH 0x40060010u
#define HMSG_CARD_INSERT_TASK_DONE 0x40060012u
#define HMSG_FILE_COPIED_CLEAR 0x40060014u
#define HMSG_CARD_REMOVED_BUSY 0xf0010001u
#define HMSG_LEAVE_REQUEST 0xf0020001u
#define HMSG_CARD_INSERT_DONE 0xf0020003u
#define HMSG_NO_USABLE_CARD 0xf0020004u
#define HMSG_TV_TYPE_CHANGED 0xf0030500u
