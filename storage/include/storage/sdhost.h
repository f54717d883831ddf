// SD host controller driver (register block of the SD Host Controller
// Standard at 0x60002000, SDMA only): card detect and write protect of its
// two slots, one request at a time with auto CMD12 and SDMA inside one 512 KB
// window, line and full resets, I/O settings (supply, clock, bus power) and
// the card-detect interrupts that feed the debounce task.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "storage/sdmmc.h"

#define SDVLT_BASE 0x60002000u
#define SDVLT_IRQ 18
#define SDVLT_CD_IRQ 24
#define SDVLT_CD_GPIO 67  // slot 0 card detect, low = card in

// Register offsets.
#define SD_DMA_ADDR 0x00u
#define SD_BLK_SIZE 0x04u
#define SD_BLK_COUNT 0x06u
#define SD_ARG 0x08u
#define SD_XFER_MODE 0x0cu
#define SD_CMD 0x0eu
#define SD_RESP0 0x10u
#define SD_PRESENT 0x24u
#define SD_HOST_CTL 0x28u
#define SD_PWR_CTL 0x29u
#define SD_CLK_CTL 0x2cu
#define SD_TMO_CTL 0x2eu
#define SD_RESET 0x2fu
#define SD_NIS 0x30u
#define SD_EIS 0x32u
#define SD_NIS_EN 0x34u
#define SD_EIS_EN 0x36u
#define SD_NIS_SIG 0x38u
#define SD_EIS_SIG 0x3au
#define SD_ACMD12_ERR 0x3cu
#define SD_CAPS 0x40u

#define SD_NIS_ENABLES 0x1cfu
#define SD_EIS_ENABLES 0x1ffu
#define SD_TMO_DEFAULT 0x0eu
#define SD_TMO_BUSTEST 0x07u
#define SD_DMA_WINDOW (512u * 1024u)
// The start of DRAM (the uncached fios/dma region) takes the data of
// transfers that cannot go by DMA straight to the caller's buffer.
#define SD_BOUNCE_ADDR 0xc0000000u

// Bus power switches and the slot-1 detect and write-protect lines; -1 = not
// fitted (none is on this board).
typedef struct sdmmc_board_gpio {
  INT power_slot0;
  INT power_host1;
  INT power_slot1;
  INT cd_slot1;
  INT wp_slot1;
} sdmmc_board_gpio_t;
extern sdmmc_board_gpio_t sdmmc_board_gpio;

// Set at start-up when the boot option "sdio" is "enable".
extern int sdio_enable;

// Starts host 0: controller, interrupts, then the card layer (storage devices
// and the first look at the cards).
int sdvlt_host_init(int host_index);

// The host operations (reached through the operation table).
int sdvlt_get_cd(sdmmc_host_t* host, sdmmc_card_t* card);
int sdvlt_get_ro(sdmmc_host_t* host, sdmmc_card_t* card);
void sdvlt_request(sdmmc_host_t* host, sdmmc_card_t* card, sdmmc_req_t* req);
void sdvlt_reset_lines(sdmmc_host_t* host);
void sdvlt_set_ios(sdmmc_host_t* host, const sdmmc_ios_t* ios, sdmmc_card_t* card);
void sdvlt_power_off(sdmmc_host_t* host, sdmmc_card_t* card);
void sdvlt_reset_all(sdmmc_host_t* host, sdmmc_card_t* card);

// Waits until (register & mask) == value (mode 0) or != value (mode 1);
// width 1, 2 or 4 bytes. Polls 10 times, then once a millisecond where the
// caller may sleep. 0, or -1 after the time-out (printed).
#define SDVLT_WAIT_MS 1000
int sdvlt_wait_reg(UW reg, UW mask, int width, int mode, UW value);

// Interrupt handlers.
void sdvlt_isr(void* arg);
void sdvlt_cd_isr(void* arg);
void sdvlt_cd_gpio_isr(void* arg);

// The DMA address of a buffer: its DRAM address, or the bounce area for a
// buffer outside DRAM (which the host copies through it), so that transfers
// from host memory are split the same way in every run.
std::uintptr_t sdvlt_dma_addr(const void* buf);
