// DMA controller: 5 channels (registers at 0x60005300, interrupt 15),
// single and chained transfers, one completion flag and up to four
// completion callbacks per channel, and the descriptor rings of the audio
// streams (ring 0 on channel 2 output, ring 1 on channel 1 input, and the
// external-audio ring).
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "sys/anyctx.h"

#define DMA_CHANNELS 5
#define DMA_CALLBACKS 4
#define DMA_IRQ 15
#define DMA_RINGS 2

// Control word bits of a descriptor.
#define DMA_CTRL_STOP (1u << 24)  // the chain stops after this descriptor

// Status and report word bits.
#define DMA_STATUS_ERROR 0x1u
#define DMA_REPORT_ENDED 0x10000000u
#define DMA_REPORT_DONE 0x08000000u

// A transfer record as the controller reads it in chained mode: six
// little-endian 32-bit words (source, destination, next descriptor (0 = a
// single transfer), address of the report word (0 = none), byte count,
// control word). Addresses are 32-bit DRAM addresses. A chained transfer's
// records must lie in DRAM; build and read them with the calls below.
typedef struct dma_xfer_desc {
  std::uint8_t bytes[24];
} dma_xfer_desc_t;
static_assert(sizeof(dma_xfer_desc_t) == 24, "the controller's descriptor size");

enum dma_desc_word { DMA_D_SRC, DMA_D_DST, DMA_D_NEXT, DMA_D_REPORT, DMA_D_COUNT, DMA_D_CTRL };
void dma_desc_fill(dma_xfer_desc_t* d, UW src, UW dst, UW next, UW report, UW count, UW ctrl);
UW dma_desc_get(const dma_xfer_desc_t* d, int word);
void dma_desc_set(dma_xfer_desc_t* d, int word, UW value);
// A report word in DRAM (explicit little-endian access).
UW dma_report_get(UW addr);
void dma_report_set(UW addr, UW value);

typedef void (*dma_cb_t)(void* arg);

// Peripheral start list.
void dma_init(void);

// Callbacks run in interrupt context after each completion on the channel.
// dma_register_cb: first free of 4 slots, disabled; -1 when full or bad.
int dma_register_cb(int channel, dma_cb_t fn, void* arg);
int dma_enable_cb(int channel, dma_cb_t fn);
int dma_disable_cb(int channel, dma_cb_t fn);
int dma_remove_cb(int channel, dma_cb_t fn);
int dma_cb_count(int channel);

// 1 while the channel runs a transfer (a receive may wait for its FIFO).
int dma_busy(int channel);
// 0, or -1 for a bad channel or record or a channel still busy.
int dma_start(const dma_xfer_desc_t* xfer, int channel);
// 0 on completion, -1 on an error status (or a bad channel). dma_wait waits
// without a time-out, dma_wait_xfer up to 5000 ms a wait (E_TMOUT then).
int dma_wait(int channel);
int dma_wait_xfer(int channel);
int dma_xfer(const dma_xfer_desc_t* xfer, int channel);
// 0 when bits 31-22 of *status match a done chained (0x18400000) or single
// (0x08400000) report, else -1.
int dma_check_status(int channel, const UW* status, int chained);
int dma_clear_flag(int channel);
int dma_set_flag(int channel);
UW dma_last_status(int channel);

// Audio rings.
void dma_ring_init(void);
int dma_ring_start(int ring, dma_xfer_desc_t* descs, int channel, int count, UW* stamps, int start);
int dma_ring_mark_next(int ring);
int dma_ring_get_status(int ring, UW* completed, UW* index, UW* ended);
int dma_ring_get_count(int ring, UW* completed);
int dma_ring_clear_end(int ring);
void dma_ring_complete(void* ring);

int dma_ext_ring_start(dma_xfer_desc_t* descs, int channel, int count);
void dma_ext_ring_complete(void* arg);
int dma_ext_ring_mark_next(void);
int dma_ext_ring_get_status(UW* completed, UW* index, UW* ended);
