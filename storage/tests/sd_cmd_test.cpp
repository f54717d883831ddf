// The SD/MMC command set: error codes and their texts, card status bits to
// codes, register fields, and commands whose answers carry card status
// errors (an illegal command, the card passwords) on the card model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sd_util.h"
#include "storage/scardmgr.h"
#include "storage/sdmmc.h"

using namespace sdtest;

TEST(SdCmd, CodesHaveTheirTextsAndStatusBitsTheirCodes) {
  // Texts the card manager's error history shows for faults a driver meets.
  EXPECT_STREQ(sdmmc_err_str(SDMMC_ERR_TIMEOUT), "Timeout in SD I/O.");
  EXPECT_STREQ(sdmmc_err_str(SDMMC_ERR_CRC), "CRC error in SD I/O.");
  EXPECT_STREQ(sdmmc_err_str(SDMMC_ERR_NO_CARD), "No card.");
  EXPECT_STREQ(sdmmc_err_str(-205),
               "When the host attempts to write to a protected block or to the temporary or permanent write "
               "protected card.");
  EXPECT_STREQ(sdmmc_err_str(-209), "Command not legal for the card state.");
  // Every status code has a text; codes outside the table have none.
  for (int c = -200; c >= -218; --c) EXPECT_NE(sdmmc_err_str(c), nullptr) << c;
  for (int c : {-6, -9, -14, -199, -219, -299, -302, 1}) EXPECT_EQ(sdmmc_err_str(c), nullptr) << c;

  // Status bits 31 down to 13 are codes -200 down to -218; the highest bit
  // set wins; the state and the bits below 13 are no error.
  for (int bit = 31; bit >= 13; --bit) {
    const int code = SDMMC_ERR_STATUS_BASE - (31 - bit);
    const UW only = 1u << bit;
    EXPECT_EQ(sdmmc_status_code(only), code) << bit;
    EXPECT_EQ(sdmmc_status_code(only | (only - 1)), code) << bit << " with every lower bit";
  }
  EXPECT_EQ(sdmmc_status_code(0), 0);
  EXPECT_EQ(sdmmc_status_code(0x1fffu), 0);
  EXPECT_EQ(sdmmc_status_code(SD_ST_READY_FOR_DATA | (4u << 9)), 0);
  EXPECT_EQ(sdmmc_status_code(SD_ST_ILLEGAL_COMMAND | SD_ST_ERASE_RESET | SD_ST_CC_ERROR), -209);
}

TEST(SdCmd, RegisterFieldsAreTakenAcrossWordBoundaries) {
  // A 128-bit register as four words, most significant first.
  const UW w[4] = {0x11223344u, 0x55667788u, 0x99aabbccu, 0xddeeff00u};
  EXPECT_EQ(sd_reg_bits(w, 0, 8), 0x00u);
  EXPECT_EQ(sd_reg_bits(w, 8, 32), 0xccddeeffu);
  EXPECT_EQ(sd_reg_bits(w, 24, 16), 0xccddu);
  EXPECT_EQ(sd_reg_bits(w, 120, 8), 0x11u);
  EXPECT_EQ(sd_reg_bits(w, 126, 2), 0x0u);
  EXPECT_EQ(sd_reg_bits(w, 62, 12), 0xe22u);
  EXPECT_EQ(sd_reg_bits(w, 96, 32), 0x11223344u);
  // Fields are cut at the register's end and at 32 bits.
  EXPECT_EQ(sd_reg_bits(w, 120, 16), 0x11u);
  EXPECT_EQ(sd_reg_bits(w, 128, 8), 0u);
  EXPECT_EQ(sd_reg_bits(w, 8, 40), 0xccddeeffu);
  EXPECT_EQ(sd_reg_bits(w, 5, 0), 0u);
  // A 512-bit register in the byte order received from the card.
  UB bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<UB>(i * 7 + 3);
  UW words[16];
  std::memcpy(words, bytes, sizeof words);
  auto bit = [&](unsigned b) { return (bytes[63 - b / 8] >> (b % 8)) & 1u; };
  struct Field {
    unsigned first, width;
  };
  for (Field f : {Field{0, 8}, Field{376, 4}, Field{400, 16}, Field{272, 16}, Field{28, 8}, Field{500, 12}, Field{90, 32}}) {
    UW want = 0;
    for (unsigned i = 0; i < f.width; ++i) want |= bit(f.first + i) << i;
    EXPECT_EQ(sd_reg_bits_512(words, f.first, f.width), want) << f.first << "/" << f.width;
  }
  EXPECT_EQ(sd_reg_bits_512(words, 504, 16), bytes[0]);
  EXPECT_EQ(sd_reg_bits_512(words, 512, 8), 0u);
}

TEST(SdCmd, StatusErrorsOfTheCardAreReportedWithTheirCodes) {
  Image img("cmd", 64 * kMiB);
  auto data = pattern(512, 21);
  img.write(100 * 512, data);
  auto r = boot("", [&] {
    ASSERT_TRUE(insert_and_wait(img.path(), board::CardKind::Sdhc)) << console();
    DramWindow w;
    ASSERT_TRUE(w.ok());
    // An MMC bus test is not legal for an SD card: its status says so.
    EXPECT_EQ(sdmmc_bustest_r(host(), card(0), w.at(0), 512), -209);
    EXPECT_EQ(error_texts(SCM_SLOT_SD).at(0), std::string("Command not legal for the card state.").substr(0, 31));
    UW st = 0;
    EXPECT_EQ(sdmmc_send_status(host(), card(0), &st), 0);
    EXPECT_EQ(SD_ST_STATE(st), 4u);
    // An erase without its start address: erase sequence error.
    EXPECT_EQ(sdmmc_erase(host(), card(0)), -203);

    // Passwords: a 4-character password is a 6-byte block; the block length
    // is 512 again afterwards.
    const UB pwd[] = {'a', 'b', 'c', 'd'};
    const UB wrong[] = {'a', 'b', 'c', 'x'};
    ASSERT_EQ(sdmmc_cmd42_set_pwd(host(), card(0), pwd, 4), 0);
    EXPECT_FALSE(model()->locked());
    ASSERT_EQ(sdmmc_read_single(host(), card(0), 100, w.at(0)), 0);
    EXPECT_EQ(std::memcmp(w.at(0), data.data(), 512), 0);
    ASSERT_EQ(sdmmc_cmd42_lock(host(), card(0), pwd, 4), 0);
    EXPECT_TRUE(model()->locked());
    EXPECT_EQ(sdmmc_read_single(host(), card(0), 100, w.at(0)), -206);
    EXPECT_EQ(sdmmc_unlock_card(host(), card(0), wrong, 4), -207);
    EXPECT_TRUE(model()->locked());
    ASSERT_EQ(sdmmc_unlock_card(host(), card(0), pwd, 4), 0);
    EXPECT_FALSE(model()->locked());
    ASSERT_EQ(sdmmc_read_single(host(), card(0), 100, w.at(0)), 0);
    EXPECT_EQ(std::memcmp(w.at(0), data.data(), 512), 0);
    // A forced erase clears a locked card with its password.
    ASSERT_EQ(sdmmc_cmd42_lock(host(), card(0), pwd, 4), 0);
    ASSERT_EQ(sdmmc_cmd42_force_erase(host(), card(0)), 0);
    EXPECT_FALSE(model()->locked());
    dly_tsk(2000);
    ASSERT_EQ(sdmmc_set_blocklen(host(), card(0), 512), 0);
    ASSERT_EQ(sdmmc_read_single(host(), card(0), 100, w.at(0)), 0);
    EXPECT_EQ(std::vector<UB>(w.at(0), w.at(512)), std::vector<UB>(512, 0));
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}
