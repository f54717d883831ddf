// Keys and the button task: the ADC key ladder (channel 0), the GPIO keys
// and the IR remote become key event words in the button task's queue,
// which hands each valid one to the single registered key callback.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define BUTTON_TASK_PRI 101
#define BUTTON_TASK_STACK 0x500
#define BUTTON_QUEUE_WORDS 32
#define KEY_SCAN_MS 30
#define KEY_CODES 58          // valid key codes 0..57
#define KEY_NONE 0xffff       // ADC ladder: no key pressed (never sent)
#define KEY_IR_REPEAT 50      // the IR repeat key
#define KEY_POWER 12
#define KEY_EVENT_MARKER 0x1000u

// Events of a key event word.
#define KEY_PRESS 0
#define KEY_RELEASE 1
#define KEY_PASS 2

typedef void (*button_cb_t)(int key, int event);

// key << 16 | 0x1000 | (event & 0xfff)
constexpr UW key_event_word(int key, int event) {
  return static_cast<UW>(key) << 16 | KEY_EVENT_MARKER | (static_cast<UW>(event) & 0xfffu);
}

// Creates "button_task" (priority 101) and its 32-word queue. 0, or a
// negative kernel code.
int button_task_init(void);
void button_register_cb(button_cb_t fn);
void button_unregister_cb(button_cb_t fn);
// Task context / scanners (handler context). A full queue loses its oldest word.
void button_send_event(int key, int event);
void button_isend_event(int key, int event);
// A held key's press is delivered again every ms (0: no repeat).
void button_set_repeat(UW ms);

// Board hook after button_task_init: ADC, IR and GPIO key scanning.
int key_scan_init(void);
int adc_key_start(void);
int gpio_key_start(void);
int ir_key_start(void);

// The scanners (30 ms cyclic handlers) and the IR key callback.
void adc_key_scan(VP_INT exinf);
void gpio_key_scan(VP_INT exinf);
void ir_key_cb(std::uint32_t code);
