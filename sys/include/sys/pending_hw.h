// Storage calls that the time, CRC-32 and load-and-run code need before the
// storage stack is in this firmware. Until then every call fails; the
// storage code replaces these entries with its own.
#pragma once

#include <cstdint>

#include "sys/pending.h"

// Partition table (2048 bytes): 0, or a negative code.
int get_ptb(std::uint8_t* table);
int set_ptb(std::uint8_t* table);

// File API: whole items read; 0 on failure.
std::uint32_t ff_fread(void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* file);
// whence 0 start, 1 current, 2 end; 0, or a negative code.
int ff_fseek(ff_file_t* file, std::int32_t offset, int whence);

// The file facts that ff_stat fills: the kit's record (size, six date and
// time words, attribute), drive kind, 64-bit size, the six words again and
// the attribute widened.
typedef struct ff_stat {
  std::uint32_t fstfz;
  std::uint16_t fstact;
  std::uint16_t fstad;
  std::uint16_t fstautc;
  std::uint16_t fstut;
  std::uint16_t fstuc;
  std::uint16_t fstud;
  std::uint8_t fstat;
  std::uint32_t kind;
  std::uint64_t size;
  std::uint16_t act;
  std::uint16_t ad;
  std::uint16_t autc;
  std::uint16_t ut;
  std::uint16_t uc;
  std::uint16_t ud;
  std::uint16_t attr;
} ff_stat_t;
int ff_stat(const void* path, ff_stat_t* st);
