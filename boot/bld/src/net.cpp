// The boot loader's network layer on the Ethernet driver: ARP with a
// three-entry cache, IPv4 without fragments, ICMP echo both ways, `ping`,
// and one UDP socket for the TFTP client.
#include <array>
#include <cstring>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/eth.h"
#include "boot/fwprog.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/rct.h"
#include "soc/barecpu.h"
#include "soc/dram.h"

namespace boot {

namespace {

constexpr int kNoDriver = -999;
constexpr std::uint16_t kTypeIpv4 = 0x0800, kTypeArp = 0x0806;
constexpr std::size_t kEthHeader = 14;
constexpr int kArpFrame = 42;
constexpr int kPingFrame = 74;
constexpr std::uint16_t kPingId = 0x0200;
constexpr std::uint32_t kTickMs = 100;
constexpr std::uint8_t kProtoIcmp = 1, kProtoUdp = 17;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kUdpMaxPayload = 1500 - 20 - kUdpHeader;
constexpr std::uint16_t kFirstPort = 1024;
using Ip = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, 6>;
constexpr Mac kBroadcastMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Ip kBroadcastIp{0xff, 0xff, 0xff, 0xff};

struct ArpEntry {
  Ip ip{};
  Mac mac{};
  bool resolved = false;
};
enum : std::size_t { kArpGateway, kArpPing, kArpPeer, kArpEntries };

// The one UDP socket: a datagram from the peer to the local port goes to a
// waiting receive, else into the one-datagram slot while it is empty.
struct UdpSocket {
  std::uint16_t local = 0;  // 0: closed
  Ip peer{};
  bool slot_full = false;
  std::uint16_t slot_port = 0;
  std::size_t slot_len = 0;
  std::array<std::uint8_t, kUdpMaxPayload> slot{};
  bool waiting = false;
  std::uint8_t* want_buf = nullptr;
  std::size_t want_size = 0;
  std::uint16_t got_port = 0;
  std::size_t got_len = 0;
};

// The head is the driver's view (its two handlers); the rest is the stack's.
struct Net {
  eth_net_t head{};
  bool up = false;  // set up from the environment with a driver
  Mac mac{};
  Ip ip{}, mask{}, gw{};
  std::array<ArpEntry, kArpEntries> arp{};
  std::uint16_t ip_id = 0;
  std::uint16_t ping_seq = 0;
  bool ping_answered = false;
  std::uint16_t next_port = kFirstPort;
  UdpSocket udp{};
};
Net g_net;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// One's-complement sum of n bytes (big-endian words), folded, not inverted.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += be16(p + i);
  if (n & 1u) acc += std::uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xffffu) + (acc >> 16);
  return acc;
}
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) { return static_cast<std::uint16_t>(~sum16(p, n) & 0xffffu); }
bool checksum_ok(const std::uint8_t* p, std::size_t n) { return sum16(p, n) == 0xffffu; }

// The shell and the interrupt handler (ARP and echo replies) both send: from
// taking a transmit slot to handing it to the DMA the interrupt waits, or the
// handler would take the same slot and the two frames would mix. The socket's
// slot and waiting receive are handed over under the same guard.
struct TxGuard {
  bool was_masked = bare_irq_masked();
  TxGuard() { bare_mask_interrupts(true, true); }
  ~TxGuard() { bare_mask_interrupts(was_masked, true); }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
};

// A transmit buffer as a pointer, nullptr while none is free.
std::uint8_t* tx_buffer() {
  const std::uint32_t a = eth_get_tx_buffer(kEthCtx);
  return a == 0 ? nullptr : static_cast<std::uint8_t*>(dram_span(a, eth_ctx::kBufSize));
}
void eth_header(std::uint8_t* f, const std::uint8_t* dst, std::uint16_t type) {
  std::memcpy(f, dst, 6);
  std::memcpy(f + 6, g_net.mac.data(), 6);
  put16(f + 12, type);
}

int send_arp(std::uint16_t op, const std::uint8_t* eth_dst, const std::uint8_t* target_mac, const std::uint8_t* target_ip) {
  const TxGuard guard;
  std::uint8_t* f = tx_buffer();
  if (f == nullptr) return -1;
  eth_header(f, eth_dst, kTypeArp);
  std::uint8_t* a = f + kEthHeader;
  put16(a, 1);
  put16(a + 2, kTypeIpv4);
  a[4] = 6;
  a[5] = 4;
  put16(a + 6, op);
  std::memcpy(a + 8, g_net.mac.data(), 6);
  std::memcpy(a + 14, g_net.ip.data(), 4);
  std::memcpy(a + 18, target_mac, 6);
  std::memcpy(a + 24, target_ip, 4);
  return eth_send(kEthCtx, kArpFrame);
}

void on_arp(void*, std::uint8_t* f, int len) {
  if (len < kArpFrame) return;
  const std::uint8_t* a = f + kEthHeader;
  if (be16(a) != 1 || be16(a + 2) != kTypeIpv4 || a[4] != 6 || a[5] != 4) return;
  const std::uint16_t op = be16(a + 6);
  if (op == 1 && std::memcmp(a + 24, g_net.ip.data(), 4) == 0) {
    (void)send_arp(2, a + 8, a + 8, a + 14);
  } else if (op == 2) {
    for (ArpEntry& e : g_net.arp) {
      if (!e.resolved && std::memcmp(e.ip.data(), a + 14, 4) == 0) {
        std::memcpy(e.mac.data(), a + 8, 6);
        e.resolved = true;
      }
    }
  }
}

// A 20-byte IPv4 header without flags from the own address to dst.
void ip_header(std::uint8_t* ip, std::size_t total, std::uint8_t ttl, std::uint8_t proto, const Ip& dst) {
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint32_t>(total));
  put16(ip + 4, g_net.ip_id++);
  ip[8] = ttl;
  ip[9] = proto;
  std::memcpy(ip + 12, g_net.ip.data(), 4);
  std::memcpy(ip + 16, dst.data(), 4);
  put16(ip + 10, checksum(ip, 20));
}

// The UDP checksum's sum over the pseudo-header of an IPv4 header.
std::uint32_t pseudo_sum(const std::uint8_t* ip, std::size_t udp_len) {
  return sum16(ip + 12, 8, kProtoUdp + static_cast<std::uint32_t>(udp_len));
}

void on_udp(const std::uint8_t* f, std::size_t ihl, std::size_t total) {
  const std::uint8_t* ip = f + kEthHeader;
  const std::uint8_t* u = ip + ihl;
  const std::size_t len = be16(u + 4);
  if (total - ihl < kUdpHeader || len < kUdpHeader || len > total - ihl) return;
  // A zero checksum field is a sender that computed none.
  if (be16(u + 6) != 0 && sum16(u, len, pseudo_sum(ip, len)) != 0xffffu) return;
  UdpSocket& s = g_net.udp;
  if (s.local == 0 || be16(u + 2) != s.local || std::memcmp(ip + 12, s.peer.data(), 4) != 0) return;
  const std::size_t n = len - kUdpHeader;
  if (s.waiting) {
    s.got_len = n < s.want_size ? n : s.want_size;
    std::memcpy(s.want_buf, u + kUdpHeader, s.got_len);
    s.got_port = be16(u);
    s.waiting = false;
  } else if (!s.slot_full) {
    s.slot_len = n < s.slot.size() ? n : s.slot.size();
    std::memcpy(s.slot.data(), u + kUdpHeader, s.slot_len);
    s.slot_port = be16(u);
    s.slot_full = true;
  }
}

void on_icmp(const std::uint8_t* f, std::size_t ihl, std::size_t total) {
  const std::uint8_t* m = f + kEthHeader + ihl;
  const std::size_t n = total - ihl;
  if (n < 8 || !checksum_ok(m, n)) return;
  if (m[0] == 8 && m[1] == 0) {
    std::uint8_t* r = tx_buffer();
    if (r == nullptr) return;
    const std::size_t len = kEthHeader + total;
    std::memmove(r, f, len);
    eth_header(r, f + 6, kTypeIpv4);
    std::uint8_t* ip = r + kEthHeader;
    std::memcpy(ip + 16, f + kEthHeader + 12, 4);
    std::memcpy(ip + 12, g_net.ip.data(), 4);
    put16(ip + 4, g_net.ip_id++);
    ip[8] = 255;
    put16(ip + 10, 0);
    put16(ip + 10, checksum(ip, ihl));
    std::uint8_t* icmp = ip + ihl;
    icmp[0] = 0;
    put16(icmp + 2, 0);
    put16(icmp + 2, checksum(icmp, n));
    (void)eth_send(kEthCtx, static_cast<int>(len));
  } else if (m[0] == 0 && m[1] == 0 && kEthHeader + total == kPingFrame && be16(m + 4) == kPingId &&
             be16(m + 6) == g_net.ping_seq) {
    for (std::uint8_t i = 0; i < 32; ++i)
      if (m[8 + i] != i) return;
    g_net.ping_answered = true;
  }
}

void on_ip(void*, std::uint8_t* f, int len) {
  const auto n = static_cast<std::size_t>(len);
  if (n < kEthHeader + 20) return;
  const std::uint8_t* ip = f + kEthHeader;
  const std::size_t ihl = (ip[0] & 0xfu) * 4u;
  const std::size_t total = be16(ip + 2);
  // Lengths the frame does not hold are dropped before any checksum runs.
  if ((ip[0] >> 4) != 4 || ihl < 20 || kEthHeader + ihl > n || total < ihl || kEthHeader + total > n) return;
  if (!checksum_ok(ip, ihl)) return;
  // Fragments are dropped; the don't-fragment flag alone is not a fragment.
  if (be16(ip + 6) & 0x3fffu) return;
  if (std::memcmp(ip + 16, g_net.ip.data(), 4) != 0 && std::memcmp(ip + 16, kBroadcastIp.data(), 4) != 0) return;
  if (ip[9] == kProtoIcmp) on_icmp(f, ihl, total);
  else if (ip[9] == kProtoUdp) on_udp(f, ihl, total);
}

// Waits up to ms (in 100 ms ticks of timer 1; 0: for ever) for done().
template <class Done>
bool wait_for(std::uint32_t ms, Done done) {
  tick_count_reset(1);
  while (!done()) {
    if (bare_run_stopping()) return false;
    if (ms != 0 && tick_count_get(1) >= ms / kTickMs) return done();
    (void)uart_rx_ready();  // a register access: the clock and interrupts run
  }
  return true;
}

// Resolves ip into cache entry slot by an ARP request unless it holds it.
bool resolve(std::size_t slot, const Ip& ip, std::uint32_t ms) {
  ArpEntry& e = g_net.arp[slot];
  if (e.resolved && e.ip == ip) return true;
  e = ArpEntry{ip, {}, false};
  (void)send_arp(1, kBroadcastMac.data(), kBroadcastMac.data(), ip.data());
  return wait_for(ms, [&e] { return e.resolved; });
}

int send_echo_request(const ArpEntry& peer) {
  const TxGuard guard;
  std::uint8_t* f = tx_buffer();
  if (f == nullptr) return -1;
  eth_header(f, peer.mac.data(), kTypeIpv4);
  std::uint8_t* ip = f + kEthHeader;
  ip_header(ip, kPingFrame - kEthHeader, 255, kProtoIcmp, peer.ip);
  std::uint8_t* m = ip + 20;
  m[0] = 8;
  m[1] = 0;
  put16(m + 2, 0);
  put16(m + 4, kPingId);
  put16(m + 6, g_net.ping_seq);
  for (std::uint8_t i = 0; i < 32; ++i) m[8 + i] = i;
  put16(m + 2, checksum(m, 40));
  return eth_send(kEthCtx, kPingFrame);
}

// Ports from 1024 on; after 65535 the count starts there again.
std::uint16_t next_local_port() {
  if (g_net.next_port < kFirstPort) g_net.next_port = kFirstPort;
  return g_net.next_port++;
}

}  // namespace

void net_apply_settings(const ptb_dev_t& dev) {
  // Without an Ethernet port there is no driver to register with.
  if (rct_get_config_bit15() == 0) return;
  // Settings changed since (setenv in the shell) take effect; unchanged
  // ones keep the driver running and the cache filled.
  if (g_net.up && eth_active() && g_net.mac == dev.eth_mac && g_net.ip == dev.lan_ip && g_net.mask == dev.lan_mask &&
      g_net.gw == dev.lan_gw)
    return;
  g_net = Net{};
  g_net.head = eth_net_t{on_arp, on_ip};
  g_net.up = true;
  g_net.mac = dev.eth_mac;
  g_net.ip = dev.lan_ip;
  g_net.mask = dev.lan_mask;
  g_net.gw = dev.lan_gw;
  g_net.arp[kArpGateway].ip = dev.lan_gw;
  eth_init(&g_net.head, kEthCtx, g_net.mac.data());
}

void bld_net_setup() {
  ptb_t table;
  if (rct_get_config_bit15() == 0 || fwprog_get_ptb(&table) < 0) return;
  net_apply_settings(table.dev());
}

int net_wait_link(std::uint32_t ms) {
  if (!eth_active()) return kNoDriver;
  return wait_for(ms, [] { return eth_link_status() != 0; }) ? 0 : -1;
}

int net_ping(const std::uint8_t address[4], std::uint32_t ms) {
  if (!eth_active()) return kNoDriver;
  const Ip target{address[0], address[1], address[2], address[3]};
  if (!resolve(kArpPing, target, ms)) return -1;
  ++g_net.ping_seq;
  g_net.ping_answered = false;
  if (send_echo_request(g_net.arp[kArpPing]) < 0) return -2;
  return wait_for(ms, [] { return g_net.ping_answered; }) ? 0 : -2;
}

int udp_open(const std::uint8_t peer[4], std::uint16_t local_port) {
  if (!eth_active()) return kNoDriver;
  const Ip ip{peer[0], peer[1], peer[2], peer[3]};
  {
    const TxGuard guard;
    g_net.udp = UdpSocket{};
  }
  if (!resolve(kArpPeer, ip, 5000)) return -1;
  const TxGuard guard;
  g_net.udp.peer = ip;
  g_net.udp.local = local_port != 0 ? local_port : next_local_port();
  return 0;
}

void udp_new_port() {
  const TxGuard guard;
  UdpSocket& s = g_net.udp;
  if (s.local == 0) return;
  s.local = next_local_port();
  s.slot_full = false;
}

void udp_close() {
  const TxGuard guard;
  g_net.udp = UdpSocket{};
}

int udp_send(std::uint16_t peer_port, const std::uint8_t* data, int len) {
  if (!eth_active()) return kNoDriver;
  const UdpSocket& s = g_net.udp;
  if (s.local == 0 || len < 0 || static_cast<std::size_t>(len) > kUdpMaxPayload) return -1;
  const auto n = static_cast<std::size_t>(len);
  const TxGuard guard;
  std::uint8_t* f = tx_buffer();
  if (f == nullptr) return -1;
  eth_header(f, g_net.arp[kArpPeer].mac.data(), kTypeIpv4);
  std::uint8_t* ip = f + kEthHeader;
  ip_header(ip, 20 + kUdpHeader + n, 64, kProtoUdp, s.peer);
  std::uint8_t* u = ip + 20;
  put16(u, s.local);
  put16(u + 2, peer_port);
  put16(u + 4, static_cast<std::uint32_t>(kUdpHeader + n));
  put16(u + 6, 0);
  std::memcpy(u + kUdpHeader, data, n);
  std::uint16_t sum = static_cast<std::uint16_t>(~sum16(u, kUdpHeader + n, pseudo_sum(ip, kUdpHeader + n)) & 0xffffu);
  put16(u + 6, sum == 0 ? 0xffffu : sum);  // 0 would say "no checksum"
  return eth_send(kEthCtx, static_cast<int>(kEthHeader + 20 + kUdpHeader + n)) == 0 ? len : -1;
}

int udp_receive(std::uint16_t* src_port, std::uint8_t* buf, int size, std::uint32_t ms) {
  if (!eth_active()) return kNoDriver;
  UdpSocket& s = g_net.udp;
  if (s.local == 0 || size < 0) return -1;
  {
    const TxGuard guard;
    if (s.slot_full) {
      const std::size_t n = s.slot_len < static_cast<std::size_t>(size) ? s.slot_len : static_cast<std::size_t>(size);
      std::memcpy(buf, s.slot.data(), n);
      if (src_port != nullptr) *src_port = s.slot_port;
      s.slot_full = false;
      return static_cast<int>(n);
    }
    s.want_buf = buf;
    s.want_size = static_cast<std::size_t>(size);
    s.waiting = true;
  }
  (void)wait_for(ms, [&s] { return !s.waiting; });
  const TxGuard guard;
  if (s.waiting) {
    s.waiting = false;
    return -1;
  }
  if (src_port != nullptr) *src_port = s.got_port;
  return static_cast<int>(s.got_len);
}

int cmd_ping(int argc, char** argv) {
  if (argc != 2) {
    uart_puts("Type 'help ping' for help\r\n");
    return -1;
  }
  std::uint8_t addr[4];
  if (parse_ipv4(argv[1], addr) != 0) {
    uart_puts("IP addr error!\r\n");
    return -2;
  }
  bld_net_setup();  // settings changed in the shell since the start
  const int r = net_ping(addr, 5000);
  uart_puts(r == 0 ? "alive!\r\n" : "no echo reply! ...\r\n");
  return r;
}

void net_reset_state() { g_net = Net{}; }

}  // namespace boot
