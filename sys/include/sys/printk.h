// The log: printk formats lines into a 128 KB ring in DRAM; the print daemon
// drains it to UART channel 0 (console switch) and the log file (file
// switch) and turns the DSP's debug records into lines; printk_flush empties
// the ring synchronously before a halt.
#pragma once

#include <cstdint>

#define PRINTK_RING_ADDR 0xc00a0000u
#define PRINTK_RING_SIZE 131072u
#define PRINTK_LINE_SLOTS 1024
#define PRINTK_LINE_MAX 1024      // line buffer; 1021 characters before CR LF
#define PRINTK_DSP_ADDR 0xc0080000u
#define PRINTK_DSP_RECORDS 4096
#define PRINTK_DSP_RECORD_SIZE 32
#define PRINTK_DAEMON_PRI 96

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int printk_cont(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int printk_color(int color, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int printk_level(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int printk_set_level(int level);
void printk_flush(void);

void printk_console_on(void);
void printk_console_off(void);
void printk_dsp_on(void);
void printk_dsp_off(void);
void printk_file_on(void);
void printk_file_allow(void);
void printk_get_switches(int* console, int* dsp);

void printk_set_dsp_images(std::uint32_t base1, std::uint32_t base2, std::uint32_t base3);
void printk_get_dsp_images(std::uint32_t* base1, std::uint32_t* base2, std::uint32_t* base3);

int printk_open_log_file(void);
// 1 while the log file is open, else 0.
int printk_log_file_is_open(void);
int printk_close_log_file(void);
int printk_file_write(const void* buf, int length);
int printk_file_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

typedef struct printk_lmsg {
  std::uint32_t line;        // start of the n-th last line
  std::uint32_t write_ptr;   // ring address of the write index
  std::uint32_t ring_start;
  std::uint32_t ring_end;    // first address after the ring
} printk_lmsg_t;

// DRAM addresses of 32-byte records of the DSP debug-print buffer.
typedef struct printk_dsp_lmsg {
  std::uint32_t start;   // the n-th last record
  std::uint32_t end;     // the record the daemon looks at next
  std::uint32_t base;    // first record of the buffer
  std::uint32_t limit;   // last record of the buffer
  std::uint32_t image[3];  // image bases (printk_set_dsp_images order)
} printk_dsp_lmsg_t;

int printk_get_lmsg(int n, printk_lmsg_t* out);
int printk_get_dsp_lmsg(int n, printk_dsp_lmsg_t* out);

typedef void (*printk_dsp_consumer_t)(void* arg, const void* record, int size);
int printk_set_dsp_consumer(printk_dsp_consumer_t fn, void* arg);
int printk_take_dsp_consumer(printk_dsp_consumer_t fn, void** arg);

// Formats one DSP record (32 bytes as the DSP wrote them) into text, which
// must hold PRINTK_LINE_MAX bytes; answers the length, 0 for an empty record.
int printk_format_dsp_lmsg(char* text, const void* record, std::uint32_t base1, std::uint32_t base2,
                           std::uint32_t base3);

// State for tests and dumps: bytes not yet drained, and the indices.
std::uint32_t printk_pending(void);
void printk_get_indices(std::uint32_t* read, std::uint32_t* write);
int printk_daemon_started(void);
// 1 while the daemon is passing text on (asleep on the line included).
int printk_daemon_busy(void);

// The fatal path: from here on printk only appends to the ring (no daemon
// start, no signalling), so a dump never waits.
void printk_enter_fatal(void);
