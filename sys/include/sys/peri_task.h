// The peripheral event task: interrupt handlers of the UART, ADC and IR
// drivers post small records (callback and arguments) into the task's data
// queue; the task calls the callbacks in task context, in order.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define PERI_TASK_PRI 16
#define PERI_TASK_STACK 0x400
#define PERI_QUEUE_WORDS 128

// Record type words.
#define PERI_EVENT_UART 1
#define PERI_EVENT_ADC 2
#define PERI_EVENT_IR 3

typedef void (*peri_uart_cb_t)(std::uint32_t byte);
typedef void (*peri_adc_cb_t)(std::uint32_t mask, std::uint32_t ch0, std::uint32_t ch1, std::uint32_t ch2,
                              std::uint32_t ch3);
typedef void (*peri_ir_cb_t)(std::uint32_t code);

// Peripheral start list: creates the queue and the task "peri_task" and
// returns once the task runs. 0, or a negative kernel code.
int peri_task_init(void);
ID peri_task_id(void);
ID peri_task_queue(void);

// From interrupt or cyclic-handler context (task context works too). A
// record that does not fit whole into the queue is dropped with the
// producer's overflow message; 0, or -1 when dropped.
int peri_task_dispatch_uart(peri_uart_cb_t cb, std::uint32_t byte);
int peri_task_dispatch_adc(peri_adc_cb_t cb, std::uint32_t mask, std::uint32_t ch0, std::uint32_t ch1,
                           std::uint32_t ch2, std::uint32_t ch3);
int peri_task_dispatch_ir(peri_ir_cb_t cb, std::uint32_t code);
