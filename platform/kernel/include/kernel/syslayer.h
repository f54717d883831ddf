// The kernel kit's system layer: its server tasks, the device and
// file-descriptor layer, the console device "/dev/vtty" and the serial
// devices "/dev/srl0" and "/dev/srl1".
#pragma once

#include "kernel/itron.h"

#define PRK_NUM_SERVERS 5
#define PRK_SERVER_VTTY 4  // the console agent "vtty_agent_server"

// Message ports of the servers.
void prk_msgport_init(void);
// Creates server `index` (0..4) dormant with the given priority and target
// stack size; answers its task id.
ER_ID prk_create_server(UINT index, PRI pri, SIZE stksz);
ER prk_start_server(ID tskid);
// Device table, descriptor table and the debug channel.
void prk_dev_init(void);
// The runtime's remaining start-up (static initialisers).
void prk_crt_init(void);

// Descriptors. Modes as fopen's ("r", "r+", "w", "w+", "a"...).
int prk_open(const char* path, const char* mode);
int prk_close(int fd);
int prk_read(int fd, void* buf, SIZE n);     // bytes read, 0 at end, -1 on error
int prk_write(int fd, const void* buf, SIZE n);
int prk_set_unbuffered(int fd);
// Standard streams of the firmware: which descriptors stdin, stdout and stderr are.
ER prk_set_stdio(int in_fd, int out_fd, int err_fd);
int prk_stdio_fd(int which);  // 0 stdin, 1 stdout, 2 stderr; -1 when unset
int prk_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // to stdout

// Serial devices: the board attaches a back end (its UART models).
typedef struct prk_serial_ops {
  int (*write)(int channel, const void* buf, SIZE n);
  int (*read)(int channel, void* buf, SIZE n);  // never waits; 0 when nothing
} PRK_SERIAL_OPS;
void prk_set_serial_backend(const PRK_SERIAL_OPS* ops);
// Registers "/dev/srlN" for serial channel N.
int prk_register_serial(const char* name, int channel);

// Console input for "/dev/vtty": the board routes host keyboard bytes here
// when the kit's console is the input device.
void prk_vtty_route_input(bool on);
