// SD/MMC card layer: the records of the SD host and its cards, requests,
// the error codes with their texts, card identification and set-up, block
// transfers and the command builders (one per SD, MMC or SDIO command).
//
// Host 0 has two cards: card 0 in slot 0 (drive D, card-manager slot 3) and
// card 1 in slot 1 (the SDIO slot, drive L, slot 11). A second host (drive E,
// slot 4) is provided for in the records but does not exist on this board.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

struct scardmgr_status;

// ------------------------------------------------------------------ errors
#define SDMMC_OK 0
#define SDMMC_ERR_TIMEOUT (-1)       // host: time-out
#define SDMMC_ERR_CRC (-2)           // host: CRC
#define SDMMC_ERR_FAILED (-3)        // host: end bit
#define SDMMC_ERR_INVALID (-4)       // host: index, other data error, DMA window
#define SDMMC_ERR_UNUSABLE (-5)      // suspended card, wrong CMD8 echo
#define SDMMC_ERR_ISR_TIMEOUT (-10)  // completion wait expired
#define SDMMC_ERR_DAT_BUSY (-11)     // data line stayed busy
#define SDMMC_ERR_CMD_BUSY (-12)     // command line stayed busy
#define SDMMC_ERR_NO_CARD (-13)
#define SDMMC_ERR_STATUS_BASE (-200)  // -200 - (31 - bit) for card status bits 31..13
#define SDMMC_ERR_STATUS_LAST (-218)
#define SDMMC_ERR_STATUS_UPDATE (-300)
#define SDMMC_ERR_NO_MEMORY (-301)

// Text of a code, or NULL for a code outside the table.
const char* sdmmc_err_str(int code);

// ------------------------------------------------------------------ card status (R1)
#define SD_ST_OUT_OF_RANGE (1u << 31)
#define SD_ST_ADDRESS_ERROR (1u << 30)
#define SD_ST_BLOCK_LEN_ERROR (1u << 29)
#define SD_ST_ERASE_SEQ_ERROR (1u << 28)
#define SD_ST_ERASE_PARAM (1u << 27)
#define SD_ST_WP_VIOLATION (1u << 26)
#define SD_ST_CARD_IS_LOCKED (1u << 25)
#define SD_ST_LOCK_UNLOCK_FAILED (1u << 24)
#define SD_ST_COM_CRC_ERROR (1u << 23)
#define SD_ST_ILLEGAL_COMMAND (1u << 22)
#define SD_ST_CARD_ECC_FAILED (1u << 21)
#define SD_ST_CC_ERROR (1u << 20)
#define SD_ST_ERROR (1u << 19)
#define SD_ST_CSD_OVERWRITE (1u << 16)
#define SD_ST_WP_ERASE_SKIP (1u << 15)
#define SD_ST_CARD_ECC_DISABLED (1u << 14)
#define SD_ST_ERASE_RESET (1u << 13)
#define SD_ST_ERROR_MASK 0xffffe000u  // bits 31..13: each has a code
#define SD_ST_READY_FOR_DATA (1u << 8)
#define SD_ST_STATE(st) (((st) >> 9) & 0xfu)

// Code of the highest error bit of a card status (bits 31..13), or 0.
int sdmmc_status_code(UW status);

// ------------------------------------------------------------------ requests
// Response types.
#define SDMMC_RSP_NONE 0
#define SDMMC_RSP_R1 1
#define SDMMC_RSP_R1B 2
#define SDMMC_RSP_R2 3
#define SDMMC_RSP_R3 4
#define SDMMC_RSP_R4 5
#define SDMMC_RSP_R5 6
#define SDMMC_RSP_R5B 7
#define SDMMC_RSP_R6 8
#define SDMMC_RSP_R7 9

// Data flags.
#define SDMMC_DATA_WRITE 0x02u
#define SDMMC_DATA_4BIT 0x08u
#define SDMMC_DATA_8BIT 0x10u

typedef struct sdmmc_cmd {
  UW opcode;
  UW arg;
  UW resp[4];     // 128 bits, most significant word first, CRC byte restored as 0
  UW resp_type;   // SDMMC_RSP_*
  UW retries;
  UW timeout;     // ms
  INT error;
} sdmmc_cmd_t;

typedef struct sdmmc_data {
  void* buf;
  UW timeout_ns;
  UW timeout_clks;
  UW blksz;
  UW blocks;
  INT error;
  UW flags;          // SDMMC_DATA_*
  UW bytes_xfered;   // cleared before each try
} sdmmc_data_t;

typedef struct sdmmc_req {
  sdmmc_cmd_t* cmd;
  sdmmc_cmd_t* stop;  // sent by the controller as auto CMD12, never by the driver
  sdmmc_data_t* data;
} sdmmc_req_t;

// I/O settings of the host.
#define SDMMC_POWER_OFF 0
#define SDMMC_POWER_ON 2
typedef struct sdmmc_ios {
  UW clock;         // requested, kHz; 0 = clock off
  UW actual_clock;  // Hz, written by the host
  UH vdd;           // number of an OCR voltage bit; 0 = no supply
  UB power_mode;    // SDMMC_POWER_*
} sdmmc_ios_t;

// ------------------------------------------------------------------ card record
typedef struct sdmmc_cid {
  UW manfid;
  UW oemid;
  char prod_name[8];
  UB hwrev;
  UB fwrev;
  UW serial;
  UH year;
  UB month;
} sdmmc_cid_t;

typedef struct sdmmc_csd {
  UB structure;
  UB spec_vers;  // MMC
  UB taac;
  UB nsac;
  UB tran_speed;
  UH ccc;
  UB read_bl_len;
  UW c_size;
  UB c_size_mult;
  UB write_bl_len;
  UB perm_wp;
  UB tmp_wp;
} sdmmc_csd_t;

#define SDIO_MAX_FUNCS 8
#define SDMMC_EXT_CSD_SIZE 512
#define EXT_CSD_BUS_WIDTH 183
#define EXT_CSD_HS_TIMING 185
#define EXT_CSD_CARD_TYPE 196
#define EXT_CSD_SEC_COUNT 212

// Bus-test failure marks.
#define SDMMC_BUSTEST_4BIT_FAILED 0x1u
#define SDMMC_BUSTEST_8BIT_FAILED 0x2u

// Partition type values besides the FAT type bytes.
#define SDMMC_PT_UNKNOWN (-1)
#define SDMMC_PT_INIT_FAILED (-2)

typedef struct sdmmc_card {
  UB slot;  // 0 or 1; kept when the record is cleared
  UW ocr;
  sdmmc_cid_t cid;
  sdmmc_csd_t csd;
  UB ext_csd[SDMMC_EXT_CSD_SIZE];
  UH rca;
  // SDIO
  UB sdio_funcs;
  UB sdio_mem;
  UW sdio_cis[SDIO_MAX_FUNCS];
  // from the CSD
  UW read_timeout_ns;
  UW read_timeout_clks;
  UW max_rate;  // Hz
  std::uint64_t capacity;  // bytes
  UW bustest_failed;       // SDMMC_BUSTEST_*
  UW clock;                // kHz; 100 during identification
  UW req_clock;            // kHz asked for by the caller; 0 = choose
  UW bus_width;            // 1, 4 or 8
  UW high_speed;
  INT part_type;           // -1 not read yet, -2 initialisation failed, else the FAT type byte
  UB hcs;                  // host capacity support sent with ACMD41
  UB csd_v2;
  UB block_addr;           // addresses are block numbers
  UB sector_mmc;
  UW retry_count;
  UB present;              // kept by the storage task
  UB wp;
  UB suspended;
  UB initialised;
  UB is_mmc;
  UB is_sd;
  UB is_sdio;
  UW status;               // card status of the last R1 response
  UB busy;                 // a request of this card is on the controller
  UB in_init;              // identification running: no recovery inside it
} sdmmc_card_t;

// ------------------------------------------------------------------ host record
struct sdmmc_host;
typedef struct sdmmc_host_ops {
  int (*get_cd)(struct sdmmc_host* host, sdmmc_card_t* card);
  int (*get_ro)(struct sdmmc_host* host, sdmmc_card_t* card);
  void (*request)(struct sdmmc_host* host, sdmmc_card_t* card, sdmmc_req_t* req);
  void (*reset_lines)(struct sdmmc_host* host);
  void (*set_ios)(struct sdmmc_host* host, const sdmmc_ios_t* ios, sdmmc_card_t* card);
  void (*power_off)(struct sdmmc_host* host, sdmmc_card_t* card);
  void (*reset_all)(struct sdmmc_host* host, sdmmc_card_t* card);
} sdmmc_host_ops_t;

#define SDMMC_HOSTS 2
#define SDMMC_CARDS 2

typedef struct sdmmc_host {
  UW index;
  sdmmc_ios_t ios;            // the last settings applied
  sdmmc_card_t card[SDMMC_CARDS];
  UH io_owner;                // RCA of the card whose clock is programmed; 0 = none
  sdmmc_req_t* req;           // on the controller; NULL when idle
  ID flag;                    // completion: bit 0 command done, bit 1 data done
  sdmmc_host_ops_t ops;
  // Where the SDMA engine goes on at the next buffer boundary.
  UW dma_next;
  sdmmc_card_t* req_card;     // card of the current request
  UB issued;                  // the current request's command is on the bus
} sdmmc_host_t;

#define SDMMC_EV_CMD 0x1u
#define SDMMC_EV_DATA 0x2u

// The host record of a host index (NULL before the host started or for a
// host that does not exist).
sdmmc_host_t* sdmmc_get_host(int index);

// ------------------------------------------------------------------ configuration
#define SDMMC_TMO_CMD 1
#define SDMMC_TMO_DATA 2
typedef struct sdmmc_card_cfg {
  UW next_mmc_rca;  // starts at 1
  UW sdio_probe;
  UW ident;
  UW cmd_timeout[3];   // ms: host 0 slot 0, host 1, host 0 slot 1
  UW data_timeout[3];
} sdmmc_card_cfg_t;
extern sdmmc_card_cfg_t sdmmc_card_cfg;

// Changes a time-out entry: 0, or -1 for another kind or entry.
int sdmmc_set_timeout(int entry, int kind, UW ms);
// Time-out entry of a card's place (0, 1 or 2).
int sdmmc_tmo_entry(const sdmmc_host_t* host, const sdmmc_card_t* card);
// Card-manager slot of a card's place (3, 4 or 11).
int sdmmc_scm_slot(const sdmmc_host_t* host, const sdmmc_card_t* card);
// Drive index of a card's place (0 drive D, 1 drive E, 2 drive L), and back.
int sdmmc_drive_index(const sdmmc_host_t* host, const sdmmc_card_t* card);
sdmmc_host_t* sdmmc_drive_host(int drive);
sdmmc_card_t* sdmmc_drive_card(int drive);

// ------------------------------------------------------------------ card layer
// The only way a command reaches the host: retries, then recovery of a card
// with a known partition type after a data error. 0 or the error code.
int sdmmc_wait_for_req(sdmmc_host_t* host, sdmmc_card_t* card, sdmmc_req_t* req);
// Identifies and sets up a card. retry: 0 retry without limit, n > 0 up to n
// more attempts, < 0 no retry. clock: kHz, 0 = choose. 0 or the error code.
int sdmmc_init_card(sdmmc_host_t* host, sdmmc_card_t* card, int retry, UW clock);
// 512-byte blocks; the address is the command argument (block number for a
// block-addressed card, byte offset otherwise).
int sdmmc_read_single(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, void* buf);
int sdmmc_read_multiple(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, UW count, void* buf);
int sdmmc_write_single(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, const void* buf);
int sdmmc_write_multiple(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, UW count, const void* buf);
// Clears a card record under the CPU lock; keeps the slot, partition type -1.
void sdmmc_card_reset(sdmmc_host_t* host, sdmmc_card_t* card);
// Registers the storage devices "SD/MMC" (slot 3) and "SDIO" (slot 11) and
// posts the insert of a card present at start.
int sdmmc_register_devices(sdmmc_host_t* host);
// Storage-device operations.
int sdmmc_dev_suspend(sdmmc_host_t* host, sdmmc_card_t* card, UW clock);
int sdmmc_dev_resume(sdmmc_host_t* host, sdmmc_card_t* card, UW clock);
int sdmmc_dev_reinit(sdmmc_host_t* host, sdmmc_card_t* card, UW clock);
// Fills a card manager status record: 0, or -1 for a slot that does not exist.
int sdmmc_get_status(sdmmc_host_t* host, int card_index, struct scardmgr_status* st);
int sdmmc_get_status_card0(struct scardmgr_status* st);
int sdmmc_get_status_card1(struct scardmgr_status* st);

// Bit field [first, first + width) of a 128-bit register held as four words,
// most significant word first (width up to 32).
UW sd_reg_bits(const UW* words, unsigned first, unsigned width);
// The same for a 512-bit register held as sixteen words whose bytes lie in
// the order received from the card (most significant byte first).
UW sd_reg_bits_512(const UW* words, unsigned first, unsigned width);

// ------------------------------------------------------------------ command builders
// Each takes (host, card, ...) and returns 0 or a negative code; failures are
// logged to the card manager's error history with their text.
int sdmmc_go_idle_state(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_send_op_cond(sdmmc_host_t* host, sdmmc_card_t* card, UW ocr, UW* rocr);
int sdmmc_all_send_cid(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_send_relative_addr(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_set_dsr(sdmmc_host_t* host, sdmmc_card_t* card, UW dsr);
int sdmmc_io_send_op_cond(sdmmc_host_t* host, sdmmc_card_t* card, UW ocr, UW* rocr);
// mode 0 check, 1 switch; group values 0xf = no change; status: 64 bytes.
int sdmmc_sd_switch(sdmmc_host_t* host, sdmmc_card_t* card, int mode, int group1, int group2, UB* status);
int sdmmc_mmc_switch(sdmmc_host_t* host, sdmmc_card_t* card, UB access, UB index, UB value, UB cmd_set);
int sdmmc_select_card(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_send_if_cond(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_send_ext_csd(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_send_csd(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_stop_transmission(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_send_status(sdmmc_host_t* host, sdmmc_card_t* card, UW* status);
int sdmmc_bustest_r(sdmmc_host_t* host, sdmmc_card_t* card, void* buf, UW len);
int sdmmc_go_inactive(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_set_blocklen(sdmmc_host_t* host, sdmmc_card_t* card, UW len);
int sdmmc_bustest_w(sdmmc_host_t* host, sdmmc_card_t* card, const void* buf, UW len);
int sdmmc_set_block_count(sdmmc_host_t* host, sdmmc_card_t* card, UW count);
int sdmmc_program_csd(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_set_write_prot(sdmmc_host_t* host, sdmmc_card_t* card, UW addr);
int sdmmc_clr_write_prot(sdmmc_host_t* host, sdmmc_card_t* card, UW addr);
int sdmmc_send_write_prot(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, UW* bits);
int sdmmc_erase_start(sdmmc_host_t* host, sdmmc_card_t* card, UW addr);
int sdmmc_erase_end(sdmmc_host_t* host, sdmmc_card_t* card, UW addr);
int sdmmc_erase_group_start(sdmmc_host_t* host, sdmmc_card_t* card, UW addr);
int sdmmc_erase_group_end(sdmmc_host_t* host, sdmmc_card_t* card, UW addr);
int sdmmc_erase(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_lock_unlock(sdmmc_host_t* host, sdmmc_card_t* card);
// Card passwords (CMD42 data block: flags, length, password bytes).
#define SDMMC_LOCK_UNLOCK 0x0u
#define SDMMC_LOCK_SET_PWD 0x1u
#define SDMMC_LOCK_CLR_PWD 0x2u
#define SDMMC_LOCK_LOCK 0x4u
#define SDMMC_LOCK_ERASE 0x8u
#define SDMMC_PWD_MAX 16
int sdmmc_unlock_card(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len);
int sdmmc_cmd42_set_pwd(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len);
int sdmmc_cmd42_clr_pwd(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len);
int sdmmc_cmd42_lock(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len);
int sdmmc_cmd42_force_erase(sdmmc_host_t* host, sdmmc_card_t* card);
// CMD52: a write when write is non-zero; *data carries the byte both ways.
int sdmmc_io_rw_direct(sdmmc_host_t* host, sdmmc_card_t* card, int write, unsigned fn, UW reg, int raw, UB* data);
// CMD53: blocks of blksz bytes when block mode, else count bytes.
int sdmmc_io_rw_extended(sdmmc_host_t* host, sdmmc_card_t* card, int write, unsigned fn, UW addr, int incr,
                         int block_mode, void* buf, UW count, UW blksz);
int sdmmc_app_set_bus_width(sdmmc_host_t* host, sdmmc_card_t* card, UW width_code);
int sdmmc_app_sd_status(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_app_num_wr_blocks(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_pre_erase(sdmmc_host_t* host, sdmmc_card_t* card, UW count);
int sdmmc_sd_send_op_cond(sdmmc_host_t* host, sdmmc_card_t* card, UW ocr, UW* rocr);
int sdmmc_app_clr_card_detect(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_app_send_scr(sdmmc_host_t* host, sdmmc_card_t* card, UB* scr);
// Entry points offered for commands this firmware does not send; they only
// test the stored card status.
int sdmmc_fast_io(sdmmc_host_t* host, sdmmc_card_t* card);
int sdmmc_go_irq_state(sdmmc_host_t* host, sdmmc_card_t* card);

// SDIO diagnostics.
void sdio_show_function_code(unsigned code);
void sdio_show_caps(UB caps);
