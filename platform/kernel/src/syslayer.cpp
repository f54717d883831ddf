/*
 * Gives the firmware a small file-like interface to devices, plus the server tasks and their
 * message ports. prk_open turns a registered name into a descriptor, and reads and writes go
 * through it to the host console or to the serial backend. Console input takes a longer path: the
 * console agent task collects host bytes in S.vtty_in and sets an event flag on which prk_read
 * waits. State is kept in S, apart from the serial backend. prk_msgport_init must run before
 * servers are created, and prk_dev_init before "/dev/vtty" is opened.
 */
#include "kernel/syslayer.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "core.h"
#include "kernel/kit.h"

namespace kit {
namespace {

enum class DevKind { None, Vtty, Serial };

struct Device {
  std::string name;
  DevKind kind = DevKind::None;
  int channel = 0;
};

struct Fd {
  bool open = false;
  // Index into S.devs, valid while open is true.
  int dev = -1;
  bool readable = false;
  bool writable = false;
  bool unbuffered = false;
};

constexpr int kMaxFds = 16;
constexpr int kMaxDevs = 8;

struct SysLayer {
  bool msgport_ready = false;
  bool dev_ready = false;
  bool crt_ready = false;
  std::array<ID, PRK_NUM_SERVERS> server_ids{};
  std::array<ID, PRK_NUM_SERVERS> ports{};  // one data queue per server
  std::array<Device, kMaxDevs> devs{};
  std::array<Fd, kMaxFds> fds{};
  // Until prk_set_stdio is called these are -1, so prk_printf fails with -1.
  std::array<int, 3> stdio{-1, -1, -1};
  bool vtty_input = false;
  ID vtty_flag = 0;
  std::deque<char> vtty_in;
};

SysLayer S;
PRK_SERIAL_OPS g_serial{};

constexpr FLGPTN kVttyInput = 1;

int find_dev(const char* path) {
  for (int i = 0; i < kMaxDevs; ++i)
    if (S.devs[i].kind != DevKind::None && S.devs[i].name == path) return i;
  return -1;
}

// Registering a known name again overwrites its slot in place, so descriptors already open on it
// follow the new kind and channel.
int add_dev(const char* name, DevKind kind, int channel) {
  int i = find_dev(name);
  if (i < 0) {
    for (i = 0; i < kMaxDevs && S.devs[i].kind != DevKind::None; ++i) {
    }
    if (i == kMaxDevs) return -1;
  }
  S.devs[i] = Device{name, kind, channel};
  return i;
}

// Servers 0..3 serve requests posted to their ports; this device layer
// answers every request in the caller's context, so they only wait. The
// console agent moves host keyboard bytes to readers of "/dev/vtty".
void server_body(VP_INT exinf) {
  auto index = static_cast<UINT>(exinf);
  if (index == PRK_SERVER_VTTY) {
    for (;;) {
      char c;
      while (S.vtty_input && sim::world().console().pop_input(&c)) {
        // The byte is queued before the flag is set, so a reader woken by the flag finds it.
        S.vtty_in.push_back(c);
        if (S.vtty_flag) set_flg(S.vtty_flag, kVttyInput);
      }
      // Polls faster while input is routed; otherwise host bytes are left in the console.
      dly_tsk(S.vtty_input ? 10 : 100);
    }
  }
  for (;;) {
    VP_INT msg;
    // The delay keeps a server whose port could not be created from spinning on the error.
    if (rcv_dtq(S.ports[index], &msg) != E_OK) dly_tsk(1000);
  }
}

}  // namespace

// Rebuilds S in place, which frees its strings and queued input. Kernel objects are not deleted
// here, and g_serial lies outside S, so the backend survives.
void syslayer_reset() {
  S.~SysLayer();
  new (&S) SysLayer();
}

}  // namespace kit

using namespace kit;

void prk_msgport_init(void) {
  for (UINT i = 0; i < PRK_NUM_SERVERS; ++i) {
    T_CDTQ q{TA_TFIFO, 16, nullptr};
    ER_ID id = acre_dtq(&q);
    S.ports[i] = id > 0 ? id : 0;
  }
  S.msgport_ready = true;
}

// The index travels as exinf and selects the role and port in server_body. The task does not run
// until prk_start_server activates it.
ER_ID prk_create_server(UINT index, PRI pri, SIZE stksz) {
  if (index >= PRK_NUM_SERVERS) return E_PAR;
  if (!S.msgport_ready) return E_OBJ;
  T_CTSK c{TA_HLNG, static_cast<VP_INT>(index), server_body, pri, stksz, nullptr};
  ER_ID id = acre_tsk(&c);
  if (id > 0) S.server_ids[index] = id;
  return id;
}

ER prk_start_server(ID tskid) { return act_tsk(tskid); }

void prk_dev_init(void) {
  add_dev("/dev/vtty", DevKind::Vtty, 0);
  // TA_WMUL allows several readers to wait; TA_CLR clears the flag when a wait is satisfied.
  T_CFLG f{TA_WMUL | TA_CLR, 0};
  ER_ID id = acre_flg(&f);
  S.vtty_flag = id > 0 ? id : 0;
  S.dev_ready = true;
}

void prk_crt_init(void) { S.crt_ready = true; }

int prk_open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || mode[0] == '\0') return -1;
  int dev = find_dev(path);
  if (dev < 0) return -1;
  int fd = 0;
  while (fd < kMaxFds && S.fds[fd].open) ++fd;
  if (fd == kMaxFds) return -1;
  bool plus = std::strchr(mode, '+') != nullptr;
  Fd& f = S.fds[fd];
  f = Fd{};
  f.open = true;
  f.dev = dev;
  // "r" only reads, "w" and "a" only write, and a '+' allows both.
  f.readable = mode[0] == 'r' || plus;
  f.writable = mode[0] == 'w' || mode[0] == 'a' || plus;
  return fd;
}

int prk_close(int fd) {
  if (fd < 0 || fd >= kMaxFds || !S.fds[fd].open) return -1;
  S.fds[fd] = Fd{};
  return 0;
}

int prk_write(int fd, const void* buf, SIZE n) {
  if (fd < 0 || fd >= kMaxFds || !S.fds[fd].open || !S.fds[fd].writable || (buf == nullptr && n > 0)) return -1;
  const Device& d = S.devs[static_cast<std::size_t>(S.fds[fd].dev)];
  if (d.kind == DevKind::Vtty) {
    sim::world().console().write(std::string_view(static_cast<const char*>(buf), n));
    return static_cast<int>(n);
  }
  if (d.kind == DevKind::Serial) return g_serial.write ? g_serial.write(d.channel, buf, n) : -1;
  return -1;
}

int prk_read(int fd, void* buf, SIZE n) {
  if (fd < 0 || fd >= kMaxFds || !S.fds[fd].open || !S.fds[fd].readable || buf == nullptr) return -1;
  if (n == 0) return 0;
  const Device& d = S.devs[static_cast<std::size_t>(S.fds[fd].dev)];
  if (d.kind == DevKind::Serial) return g_serial.read ? g_serial.read(d.channel, buf, n) : -1;
  if (d.kind != DevKind::Vtty) return -1;
  // The console blocks until at least one byte arrived.
  while (S.vtty_in.empty()) {
    FLGPTN p;
    if (S.vtty_flag == 0 || sns_ctx()) return 0;  // only a task may wait for input
    if (wai_flg(S.vtty_flag, kVttyInput, TWF_ORW, &p) != E_OK) return -1;
  }
  SIZE got = 0;
  auto* out = static_cast<char*>(buf);
  // Returns what is there instead of filling the buffer: asking for 10 with 3 bytes queued gives
  // 3.
  while (got < n && !S.vtty_in.empty()) {
    out[got++] = S.vtty_in.front();
    S.vtty_in.pop_front();
  }
  return static_cast<int>(got);
}

int prk_set_unbuffered(int fd) {
  if (fd < 0 || fd >= kMaxFds || !S.fds[fd].open) return -1;
  S.fds[fd].unbuffered = true;  // output is never held back in this layer
  return 0;
}

ER prk_set_stdio(int in_fd, int out_fd, int err_fd) {
  S.stdio = {in_fd, out_fd, err_fd};
  return E_OK;
}

int prk_stdio_fd(int which) { return which >= 0 && which < 3 ? S.stdio[static_cast<std::size_t>(which)] : -1; }

int prk_printf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the untruncated length, so a text of 1500 characters is written as its first
  // 1023.
  SIZE len = static_cast<SIZE>(n) < sizeof buf ? static_cast<SIZE>(n) : sizeof buf - 1;
  return prk_write(S.stdio[1], buf, len);
}

// Copies the table, so the caller need not keep it; null removes the backend and serial transfers
// then return -1.
void prk_set_serial_backend(const PRK_SERIAL_OPS* ops) { g_serial = ops ? *ops : PRK_SERIAL_OPS{}; }

int prk_register_serial(const char* name, int channel) {
  if (name == nullptr || channel < 0) return -1;
  return add_dev(name, DevKind::Serial, channel) < 0 ? -1 : 0;
}

// Switching off stops the agent from collecting, but bytes already queued can still be read.
void prk_vtty_route_input(bool on) { S.vtty_input = on; }
