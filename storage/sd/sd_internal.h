// Helpers shared by the SD host, card layer, command set and block drivers.
#pragma once

#include "storage/sdhost.h"
#include "storage/sdmmc.h"

namespace sdi {

// Logs a code with its text to the card manager and returns it.
int fail(sdmmc_host_t* host, sdmmc_card_t* card, int code);
// Code of the stored card status (logged), or 0; bits in ignore do not count.
int test_status(sdmmc_host_t* host, sdmmc_card_t* card, UW ignore = 0);
// Command or data time-out of a card's place, in ms.
UW tmo_of(const sdmmc_host_t* host, const sdmmc_card_t* card, bool data);
// A data phase of blocks with the card's read time-outs and bus width.
void fill_data(sdmmc_data_t* d, const sdmmc_card_t* card, void* buf, UW blksz, UW blocks, bool write);
// Sends one command through the card layer: 0 or its code, nothing logged;
// an R1 answer is stored as the card status.
int send_raw(sdmmc_host_t* host, sdmmc_card_t* card, UW opcode, UW arg, UW rsp, UW retries, sdmmc_data_t* data,
             UW timeout, sdmmc_cmd_t* out, sdmmc_cmd_t* stop);
// CMD13 without the status test.
int refresh_status(sdmmc_host_t* host, sdmmc_card_t* card);

}  // namespace sdi
