// IR remote receiver (block 0x70006000, interrupt 22, input pin GPIO 35):
// mark and space lengths from the receiver's FIFO go into a 512-entry
// ring; the selected protocol decoder turns them into 32-bit codes for up
// to 8 callbacks, called from the peripheral event task.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "sys/peri_task.h"

#define IR_BASE 0x70006000u
#define IR_IRQ 22
#define IR_GPIO 35
#define IR_RING_SIZE 512
#define IR_CALLBACKS 8
#define IR_POLL_MS 250

// Protocols of ir_set_protocol.
#define IR_PROTO_NEC 0x10
#define IR_PROTO_KASEIKYO 0x20
#define IR_PROTO_SIRC 0x30
#define IR_PROTO_RC5 0x40

// A decoder reads the ring from its read index. On success it consumes the
// frame and answers 0 (the NEC repeat frame: 1 with code 0); on failure it
// writes 0xff to *code and answers -1.
typedef int (*ir_decoder_t)(UW* code);

// Peripheral start list, once only: 0, or a negative kernel code.
int ir_init(void);
void ir_restart(void);
void ir_register_cb(peri_ir_cb_t fn);
void ir_unregister_cb(peri_ir_cb_t fn);
void ir_set_protocol(int protocol);

// Interrupt 22 and the 250 ms poll.
void ir_isr(void* arg);

int ir_decode_nec(UW* code);
int ir_decode_kaseikyo(UW* code);
int ir_decode_sirc(UW* code);
int ir_decode_rc5(UW* code);

// Ring access for the decoders: the sample `index` places after the read
// index (0 when not received yet), and skipping consumed samples.
UH ir_ring_peek(UW index);
void ir_ring_skip(void);
void ir_ring_skip_n(UW n);
// Samples received and not yet consumed.
UW ir_ring_count(void);
