// Host port (0x6000b000): a FIFO link to an external device. A register
// layer, a receive module whose task "hport_rx_task" cuts the received word
// stream into packets, and a transmit module that sends a header and data.
// Receive FIFO on DMA channel 3, transmit FIFO on channel 4.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "sys/dma.h"

#define HPORT_BASE 0x6000b000u
#define HPORT_RX_FIFO (HPORT_BASE + 0x80)
#define HPORT_TX_FIFO (HPORT_BASE + 0xc0)
#define HPORT_RX_DMA 3
#define HPORT_TX_DMA 4
#define HPORT_HEADER_WORDS 10
#define HPORT_INFO_WORDS 8
// The information block as the receiver sees it: 16 words of 16 bits.
#define HPORT_RX_INFO_WORDS 16
#define HPORT_FLG_DMA_DONE 0x1u
#define HPORT_FLG_STOP 0x80000000u

// ---- register layer
void hport_configure(int mode, UW value);
void hport_write_config(const UW* rec);  // ten words
void hport_block_enable(void);
void hport_block_disable(void);
void hport_tx_hw_enable(void);
void hport_tx_hw_disable(void);
void hport_enable(void);  // receive enable
void hport_rx_hw_disable(void);
void hport_tx_finish(void);
UW hport_get_status(void);
UW hport_get_reg34(void);
void hport_set_reg44(UW value);
void hport_set_reg48(UW value);

// ---- generic chain layer
int hport_build_chain(int direction, UW base, UW stride, int count);
int hport_start_chain(int direction);
void hport_tx_check(void);
void hport_tx_mark_all(int flag, int count);
void hport_tx_enable_once(void);
void hport_tx_disable(void);

// ---- receive module
int hport_rx_init(void);
// Buffers of B bytes, N (a power of two) descriptors, queue sizes, sync
// word (S1 low half, S2 high half). 0, or -1 when it could not start (the
// configuration in use then stays). Each configuration sizes the memory to
// itself and starts afresh: new queues (give the packet buffers after it; a
// buffer the task was filling goes back to queue IN first). A chain still
// running, as after a stop that timed out, goes on into the new ring once its
// descriptor completes (those bytes are lost); its ring is held till then.
int hport_rx_config(UW buf_bytes, UW count, UW in_size, UW out_size, UW sync);
void hport_rx_release(void);
void hport_rx_dma_done(void* arg);
void hport_rx_enable(void);
int hport_rx_stop(void);
void hport_rx_unmark_all(void);
// Bytes a packet buffer holds (default 64: the 16 information words); a
// longer packet is dropped and counted.
void hport_rx_set_packet_size(UW bytes);
ER hport_rx_put_buffer(void* buffer);
// The address of a delivered packet, or -1 (all ones) when queue OUT is
// empty.
std::uintptr_t hport_rx_get_packet(void);
std::uintptr_t hport_rx_poll_packet(void);

typedef struct hport_rx_stats {
  UW packets;     // delivered
  UW dropped;     // longer than their buffer
  UW index;       // current descriptor
  UW resets;      // stop requests seen by the task
} hport_rx_stats;
void hport_rx_get_stats(hport_rx_stats* out);

// ---- transmit module
int hport_tx_init(void);
// Chunk size in bytes, maximum data descriptors M, sync word; the memory
// is sized to M; a send in progress is waited for. -1 when it could not be
// obtained (the sizes in use then stay).
int hport_tx_config(UW chunk, UW max_desc, UW sync);
void hport_tx_release(void);
// 0, or -1 when the transmitter is not configured.
int hport_tx_send_info(const UW* info);
// 0, or -1 when refused: no transmitter, no data, or more descriptors than
// the configured maximum.
int hport_tx_send(const void* data, UW length);
// 0 done, 1 still busy (the DMA reported an error).
int hport_tx_wait(void);
int hport_tx_stop(void);
// Descriptors the last send used (the header's included) and the DRAM
// address of the chain's first descriptor.
UW hport_tx_desc_used(void);
dma_xfer_desc_t* hport_tx_descs(void);
