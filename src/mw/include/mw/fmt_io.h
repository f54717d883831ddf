// Byte, ring and stream routines the container formats share: endian
// readers and writers over a stream or a memory cursor, copies between a
// stream and a DSP ring, the buffered byte reader, sector-wise index writes
// and TIFF directory entries.
#pragma once

#include <cstdint>

#include "mw/index.h"
#include "mw/stream.h"
#include "storage/ff.h"

// Rings: 32-bit DRAM addresses; a bad pointer answers FMT_BAD_PTR.
constexpr std::uint32_t FMT_BAD_PTR = 0xffffffffu;
std::uint32_t fmt_ring_ptr_add(std::uint32_t n, std::uint32_t ptr, std::uint32_t base, std::uint32_t limit);
std::uint32_t fmt_ring_ptr_sub(std::uint32_t n, std::uint32_t ptr, std::uint32_t base, std::uint32_t limit);
std::uint32_t fmt_ring_copy_in(const void* src, std::uint32_t n, std::uint32_t ptr, std::uint32_t base,
                               std::uint32_t limit);
int fmt_write_stream(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, std::uint32_t ptr,
                     std::uint32_t base, std::uint32_t limit);
// The pointer after the data, 0 after a short read, FMT_BAD_PTR for a bad
// pointer.
std::uint32_t fmt_read_stream(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, std::uint32_t ptr,
                              std::uint32_t base, std::uint32_t limit);
std::uint32_t fmt_ring_sei_size(std::uint32_t ptr, std::uint32_t base, std::uint32_t limit);

// Stream readers (a short read is not reported).
std::uint32_t get_byte(const mw_stream_ops* ops, STREAM_CONTEXT* h);
std::uint32_t get_le16(const mw_stream_ops* ops, STREAM_CONTEXT* h);
std::uint32_t get_be16(const mw_stream_ops* ops, STREAM_CONTEXT* h);
std::uint32_t get_le32(const mw_stream_ops* ops, STREAM_CONTEXT* h);
std::uint32_t get_be32(const mw_stream_ops* ops, STREAM_CONTEXT* h);
std::uint32_t get_le64(const mw_stream_ops* ops, STREAM_CONTEXT* h);
std::uint32_t get_be64(const mw_stream_ops* ops, STREAM_CONTEXT* h);

// Stream writers: what the stream's write answered (summed).
int put_byte(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_le16(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_be16(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_le32(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_be32(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_le64(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_be64(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v);
int put_buffer(const mw_stream_ops* ops, STREAM_CONTEXT* h, const void* data, std::uint32_t len);
int put_padding(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t n);

// Memory writers over the caller's cursor in [base, limit): each stores what
// fits, advances the cursor by it and answers that count; -1 off the area.
int memput_byte(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_le16(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_be16(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_le32(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_be32(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_le64(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_be64(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v);
int memput_padding(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t n);
int memput_buffer(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t n,
                  const void* src);
int memput_seek(std::uint8_t** cur, std::uint8_t* base, std::uint8_t* limit, std::int64_t off, int origin);
int memput_be_n(std::uint8_t* p, std::uint32_t v, int size);
std::uint32_t bswap32(std::uint32_t v);

// Sector-wise write of an index store; the store's result (negative on
// failure).
int fmt_idxfile_write(std::uint32_t offset, std::uint32_t size, const void* data, INDEX_CONTEXT* h,
                      const mw_index_ops* ops);
// Seek-and-write / seek-and-read of a file: 0, -1 when either step failed.
int fmt_file_write_at(ff_file_t* f, std::uint32_t offset, std::uint32_t size, const void* buf);
int fmt_file_read_at(ff_file_t* f, std::uint32_t offset, std::uint32_t size, void* buf);

// The buffered byte reader: memory (page null; the cell holds an address)
// or a stream through a 256-byte page (the cell holds an offset).
typedef struct fmt_bytestream {
  std::uintptr_t* pos;
  std::uintptr_t start;
  std::uintptr_t end;
  std::uint8_t* page;
  std::uint64_t page_off;
  std::uint64_t page_last;
  const mw_stream_ops* ops;
  STREAM_CONTEXT* handle;
} fmt_bytestream_t;

typedef struct fmt_bytestream_ops {
  int (*read)(fmt_bytestream_t* bs, std::uint32_t n, void* dst);
  int (*write)(fmt_bytestream_t* bs, std::uint32_t n, const void* src);
  int (*seek)(fmt_bytestream_t* bs, std::int64_t off, int origin);
  std::int64_t (*tell)(fmt_bytestream_t* bs);
  std::int64_t (*size)(fmt_bytestream_t* bs);
} fmt_bytestream_ops_t;
extern const fmt_bytestream_ops_t fmt_bytestream_ops;

std::uint32_t bs_get_byte(fmt_bytestream_t* bs);
std::uint32_t bs_get_le16(fmt_bytestream_t* bs);
std::uint32_t bs_get_le32(fmt_bytestream_t* bs);
std::uint32_t bs_get_le64(fmt_bytestream_t* bs);
std::uint32_t bs_get_be16(fmt_bytestream_t* bs);
std::uint32_t bs_get_be32(fmt_bytestream_t* bs);
std::uint32_t bs_get_be64(fmt_bytestream_t* bs);

// TIFF entries in the file's byte order.
typedef struct fmt_tiff_ops {
  int (*mem_put16)(std::uint8_t**, const std::uint8_t*, const std::uint8_t*, std::uint32_t);
  int (*mem_put32)(std::uint8_t**, const std::uint8_t*, const std::uint8_t*, std::uint32_t);
  int (*put16)(const mw_stream_ops*, STREAM_CONTEXT*, std::uint32_t);
  int (*put32)(const mw_stream_ops*, STREAM_CONTEXT*, std::uint32_t);
  std::uint32_t (*get16)(fmt_bytestream_t*);
  std::uint32_t (*get32)(fmt_bytestream_t*);
} fmt_tiff_ops_t;
extern fmt_tiff_ops_t fmt_tiff_ops;

int tiff_memput_entry(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t tag,
                      std::uint32_t type, std::uint32_t count, std::uint32_t value);
int tiff_memput_entry_off(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t tag,
                          std::uint32_t count, std::uint32_t value);
int tiff_memput_entry_2x16(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit,
                           std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t first,
                           std::uint32_t second);
int tiff_put_entry(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t type,
                   std::uint32_t count, std::uint32_t value);
int tiff_put_entry_off(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t count,
                       std::uint32_t value);
int tiff_put_entry_2x16(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t type,
                        std::uint32_t count, std::uint32_t first, std::uint32_t second);
int tiff_read_header(fmt_bytestream_t* bs);
int tiff_get_entry(fmt_bytestream_t* bs, std::uint32_t* tag, std::uint32_t* type, std::uint32_t* count,
                   std::uint32_t* value);
int fmt_exif_datetime(char* out);
