/*
 * Connects the camera's Ethernet controller to a libslirp network stack that serves a folder over
 * TFTP, with optional pcap recording. Frames from the camera enter through from_camera and go
 * straight into the stack. Frames for the camera, from the stack or from an injected capture, pass
 * through to_camera into queue_, and deliver hands them over one at a time, spaced by their wire
 * time. Each direction has its own Loss counter for scripted frame loss. Everything runs on the
 * simulator's virtual clock, including the stack's timers.
 */
#include "board/eth_port.h"

#include <slirp/libslirp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace board {

namespace {

constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4u, kPcapMagicNs = 0xa1b23c4du;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::size_t kPcapHeader = 24, kRecordHeader = 16;
constexpr std::size_t kMaxFrame = 65535;
// On the wire: padded to 60 bytes, frame check, preamble and gap.
constexpr std::size_t kMinFrame = 60, kWireOverhead = 4 + 8 + 12;

std::uint32_t get32(const std::uint8_t* p, bool swap) {
  return swap ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]
              : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
// Writes the low byte first whatever the host's byte order, so the file matches what get32 reads
// without swap.
void put32(std::FILE* f, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

bool parse_drop(const Script::Args& a, std::uint64_t* n, std::uint64_t* skip) {
  auto number = [](const std::string& s, std::uint64_t* v) {
    // Nine digits at most keep the value below 10^9, far from any overflow.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) return false;
    *v = std::strtoull(s.c_str(), nullptr, 10);
    return true;
  };
  *skip = 0;
  return (a.size() == 3 || a.size() == 4) && (a[1] == "in" || a[1] == "out") && number(a[2], n) && *n > 0 &&
         (a.size() == 3 || number(a[3], skip));
}

}  // namespace

// Reads the whole file and returns the frames without their timestamps. On a fault inside a
// record, frames keeps the records read before it, so callers must not use it after false.
bool read_eth_pcap(const std::string& path, std::vector<std::vector<std::uint8_t>>* frames, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < kPcapHeader) {
    *error = path + ": not a pcap file";
    return false;
  }
  // The magic number shows the writer's byte order: if it fits only when read high byte first, the
  // other header fields are swapped too.
  const std::uint32_t magic = get32(b.data(), false);
  bool swap = false;
  if (magic != kPcapMagic && magic != kPcapMagicNs) {
    swap = true;
    const std::uint32_t m = get32(b.data(), true);
    if (m != kPcapMagic && m != kPcapMagicNs) {
      *error = path + ": not a pcap file";
      return false;
    }
  }
  // The low 28 bits hold the link type; the upper four can carry frame check details and are
  // ignored.
  if ((get32(b.data() + 20, swap) & 0x0fffffffu) != kLinkEthernet) {
    *error = path + ": not an Ethernet capture (link type 1)";
    return false;
  }
  frames->clear();
  std::size_t at = kPcapHeader;
  while (at < b.size()) {
    if (b.size() - at < kRecordHeader) {
      *error = path + ": cut in a record header";
      return false;
    }
    // Offset 8 of the record header is the captured length, which is the number of bytes that
    // follow in the file.
    const std::uint32_t n = get32(b.data() + at + 8, swap);
    at += kRecordHeader;
    // Comparing n with the bytes left, rather than at + n with the size, cannot overflow.
    if (n > kMaxFrame || n > b.size() - at) {
      *error = path + ": record " + std::to_string(frames->size() + 1) + " runs past the file";
      return false;
    }
    if (n < 14) {
      *error = path + ": record " + std::to_string(frames->size() + 1) + " is shorter than an Ethernet header";
      return false;
    }
    frames->emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return true;
}

// libslirp with the virtual clock: its timers are events, its frames go on
// the port's wire. Restricted: it opens no host socket.
struct EthPort::Slirp {
  struct Timer {
    sim::Event ev;
  };
  EthPort* port;
  std::string dir;
  ::Slirp* s = nullptr;
  SlirpCb cb{};

  static EthPort::Slirp* self(void* opaque) { return static_cast<EthPort::Slirp*>(opaque); }

  Slirp(EthPort* p, std::string d) : port(p), dir(std::move(d)) {
    // The stack may call this from inside slirp_input. to_camera just copies the frame and
    // schedules it, so the camera is not entered from within the stack.
    cb.send_packet = [](const void* buf, size_t len, void* opaque) -> ssize_t {
      self(opaque)->port->to_camera({static_cast<const std::uint8_t*>(buf), len});
      return static_cast<ssize_t>(len);
    };
    cb.guest_error = [](const char* msg, void*) { sim::report("eth", "the peer refused a frame: %s", msg); };
    cb.clock_get_ns = [](void*) -> int64_t { return static_cast<int64_t>(sim::now()); };
    cb.timer_new = [](SlirpTimerCb fn, void* cb_opaque, void*) -> void* {
      auto* t = new Timer;
      t->ev.set([fn, cb_opaque] { fn(cb_opaque); });
      return t;
    };
    cb.timer_new_opaque = [](SlirpTimerId id, void* cb_opaque, void* opaque) -> void* {
      auto* t = new Timer;
      EthPort::Slirp* me = self(opaque);
      // s is read when the timer fires, since it is still null until slirp_new returns.
      t->ev.set([me, id, cb_opaque] { slirp_handle_timer(me->s, id, cb_opaque); });
      return t;
    };
    // The stack owns the Timer objects it asked for and gives them back here.
    cb.timer_free = [](void* t, void*) { delete static_cast<Timer*>(t); };
    cb.timer_mod = [](void* t, int64_t expire_ms, void*) {
      // expire_ms is an absolute time on the clock given by clock_get_ns. A time already past is
      // moved up to now.
      const sim::Time at = static_cast<sim::Time>(expire_ms) * sim::kMs;
      static_cast<Timer*>(t)->ev.schedule_at(std::max(at, sim::now()));
    };
    // With no host sockets there is nothing to watch or wake up for, so these three do nothing.
    cb.register_poll_fd = [](int, void*) {};
    cb.unregister_poll_fd = [](int, void*) {};
    cb.notify = [](void*) {};
    SlirpConfig c{};
    c.version = 4;
    c.restricted = 1;
    c.in_enabled = true;
    inet_pton(AF_INET, "10.0.2.0", &c.vnetwork);
    inet_pton(AF_INET, "255.255.255.0", &c.vnetmask);
    inet_pton(AF_INET, "10.0.2.2", &c.vhost);
    inet_pton(AF_INET, "10.0.2.15", &c.vdhcp_start);
    inet_pton(AF_INET, "10.0.2.3", &c.vnameserver);
    c.in6_enabled = false;
    c.tftp_path = dir.c_str();
    c.disable_host_loopback = true;
    c.disable_dns = true;
    c.disable_dhcp = true;
    // The stack keeps the pointers to cb and to this object, so both must stay at their address
    // until slirp_cleanup.
    s = slirp_new(&c, &cb, this);
  }
  ~Slirp() {
    // slirp_new failed, so there is no stack to feed or clean up.
    if (s == nullptr) return;
    // The stack keeps an unfinished transfer's session (and its file name)
    // past its cleanup: each client's transfer is ended by an error first.
    for (const Client& c : clients) input(tftp_error_from(c));
    slirp_cleanup(s);
  }
  // A client that asked the TFTP server for a file: its frame's addresses.
  struct Client {
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;
    bool operator==(const Client&) const = default;
  };
  std::vector<Client> clients;
  // Remembers who has sent a read request, so that the destructor can end the transfer. Clients
  // are listed once and stay listed after their transfer is done.
  void note_client(std::span<const std::uint8_t> f) {
    // IPv4, UDP, to port 69, opcode 1 (read request).
    if (f.size() < 44 || f[12] != 8 || f[13] != 0 || (f[14] & 0xf) != 5 || f[23] != 17) return;
    if (f[36] != 0 || f[37] != 69 || f[42] != 0 || f[43] != 1) return;
    Client c;
    std::copy(f.begin() + 6, f.begin() + 12, c.mac.begin());
    std::copy(f.begin() + 26, f.begin() + 30, c.ip.begin());
    c.port = static_cast<std::uint16_t>(f[34] << 8 | f[35]);
    if (std::find(clients.begin(), clients.end(), c) == clients.end()) clients.push_back(c);
  }
  // Builds the frame the client itself would send to abort: its own addresses as source, the
  // stack's host as destination. The opcode is 5, so note_client ignores it and clients does not
  // change while the destructor walks through it.
  static std::vector<std::uint8_t> tftp_error_from(const Client& c) {
    std::vector<std::uint8_t> f(14 + 20 + 8 + 5, 0);
    std::copy(c.mac.begin(), c.mac.end(), f.begin() + 6);
    f[12] = 8;
    std::uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    // IP length 20 + 8 + 5 = 33; the UDP length further down is 8 + 5 = 13.
    ip[3] = 33;
    ip[8] = 64;
    ip[9] = 17;
    std::copy(c.ip.begin(), c.ip.end(), ip + 12);
    const std::uint8_t host[4] = {10, 0, 2, 2};
    std::copy(host, host + 4, ip + 16);
    std::uint32_t sum = 0;
    // The checksum field is still 0 here, as the sum requires. Carries are then folded back in:
    // 0x2abcd becomes 0xabcd + 2 = 0xabcf, and its complement is stored.
    for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    std::uint8_t* u = ip + 20;
    u[0] = static_cast<std::uint8_t>(c.port >> 8);
    u[1] = static_cast<std::uint8_t>(c.port);
    u[3] = 69;
    u[5] = 13;  // no checksum
    u[9] = 5;   // ERROR, code 0, empty text
    return f;
  }
  // A copy would leave the stack calling back into the old object and would clean up s twice.
  Slirp(const Slirp&) = delete;
  Slirp& operator=(const Slirp&) = delete;

  void input(std::span<const std::uint8_t> frame) {
    note_client(frame);
    slirp_input(s, frame.data(), static_cast<int>(frame.size()));
    // Frames the stack queued (waiting for ARP) go out at its next poll; it
    // has no host socket to look at.
    std::uint32_t timeout = UINT32_MAX;
    // The poll is run for its side effect alone, so the two callbacks report no descriptor and no
    // activity.
    slirp_pollfds_fill(s, &timeout, [](int, int, void*) { return -1; }, nullptr);
    slirp_pollfds_poll(s, 0, [](int, void*) { return 0; }, nullptr);
  }
};

// Tells whether the current frame is lost, and counts it. With skip 2 and drop 1, two frames pass,
// the third is lost and the rest pass.
bool EthPort::Loss::take() {
  if (skip > 0) {
    --skip;
    return false;
  }
  if (drop == 0) return false;
  --drop;
  return true;
}

EthPort::EthPort(soc::Eth& eth, Script& script) : eth_(eth) {
  deliver_ev_.set([this] { deliver(); });
  eth_.set_sink([this](std::span<const std::uint8_t> f) { from_camera(f); });
  script.add_command(
      "eth",
      "<time> eth link up|down | inject FILE.pcap | drop in|out N [SKIP]  (the Ethernet cable's link; a capture's "
      "frames to the camera; after SKIP more frames that way the next N are lost)",
      [](const Script::Args& a, std::string* e) {
        std::uint64_t n = 0, skip = 0;
        if (a.size() == 2 && a[0] == "link" && (a[1] == "up" || a[1] == "down")) return true;
        if (a.size() >= 1 && a[0] == "drop") {
          if (parse_drop(a, &n, &skip)) return true;
          *e = "drop in|out, a count from 1 and optionally the frames to let pass first expected";
          return false;
        }
        if (a.size() == 2 && a[0] == "inject") {
          std::vector<std::vector<std::uint8_t>> frames;
          // The capture is read here just to refuse a bad one early; the action reads it again
          // when its time comes and reports a failure then.
          return read_eth_pcap(a[1], &frames, e);
        }
        *e = "link up|down, inject FILE.pcap or drop in|out N [SKIP] expected";
        return false;
      },
      [this](const Script::Args& a) {
        if (a[0] == "link") {
          eth_.set_link(a[1] == "up");
        } else if (a[0] == "drop") {
          std::uint64_t n = 0, skip = 0;
          // The new counts replace what was left of an earlier drop in that direction.
          parse_drop(a, &n, &skip);
          (a[1] == "in" ? lose_in_ : lose_out_) = Loss{skip, n};
        } else {
          std::vector<std::vector<std::uint8_t>> frames;
          std::string err;
          if (!read_eth_pcap(a[1], &frames, &err)) {
            sim::report("eth", "inject: %s", err.c_str());
            return;
          }
          for (const auto& f : frames) to_camera(f);
        }
      });
}

EthPort::~EthPort() {
  // The camera must stop calling in before the stack goes. The stack is then ended explicitly,
  // while queue_ and deliver_ev_ still exist, because its closing frames may send answers through
  // to_camera.
  eth_.set_sink(nullptr);
  slirp_.reset();
  if (pcap_ != nullptr) std::fclose(pcap_);
}

bool EthPort::attach(const std::string& spec, std::string* error) {
  const std::string kind = "slirp:";
  if (spec.compare(0, kind.size(), kind) != 0 || spec.size() == kind.size()) {
    *error = "--eth \"" + spec + "\": slirp:DIR expected (DIR: the folder the TFTP server serves)";
    return false;
  }
  const std::string dir = spec.substr(kind.size());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "--eth: " + dir + " is not a folder";
    return false;
  }
  // The stack is created only once the folder is known to exist; the link comes up last, when
  // there is a peer to answer.
  slirp_ = std::make_unique<Slirp>(this, dir);
  if (slirp_->s == nullptr) {
    slirp_.reset();
    *error = "--eth: libslirp did not start";
    return false;
  }
  eth_.set_link(true);
  return true;
}

bool EthPort::capture(const std::string& path, std::string* error) {
  pcap_ = std::fopen(path.c_str(), "wb");
  if (pcap_ == nullptr) {
    *error = "--eth-pcap: cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // These six words make the 24-byte file header. 0x00040002 in little-endian order reads as major
  // version 2, minor version 4.
  for (std::uint32_t w : {kPcapMagic, 0x00040002u, 0u, 0u, static_cast<std::uint32_t>(kMaxFrame), kLinkEthernet})
    put32(pcap_, w);
  std::fflush(pcap_);
  return true;
}

void EthPort::record(std::span<const std::uint8_t> frame) {
  if (pcap_ == nullptr) return;
  const sim::Time t = sim::now();
  put32(pcap_, static_cast<std::uint32_t>(t / sim::kSec));
  // This is the microsecond part that kPcapMagic promises: 2.00045 s is written as 2 and 450.
  put32(pcap_, static_cast<std::uint32_t>(t % sim::kSec / sim::kUs));
  put32(pcap_, static_cast<std::uint32_t>(frame.size()));
  // Captured and original length are equal, as frames are never cut.
  put32(pcap_, static_cast<std::uint32_t>(frame.size()));
  std::fwrite(frame.data(), 1, frame.size(), pcap_);
  // Flushing after each record keeps the file readable even if the simulator ends abruptly.
  std::fflush(pcap_);
}

void EthPort::from_camera(std::span<const std::uint8_t> frame) {
  ++sent_;
  // Recording comes before the loss, so a dropped outgoing frame still shows in the capture,
  // unlike a dropped incoming one.
  record(frame);
  // take() is called first, so the loss counters run even with no stack attached.
  if (lose_out_.take() || !slirp_) return;
  slirp_->input(frame);
}

void EthPort::to_camera(std::span<const std::uint8_t> frame) {
  // The frame is copied because the caller's buffer need not outlive the call.
  queue_.emplace_back(frame.begin(), frame.end());
  schedule_next();
}

// The next frame reaches the camera at the end of its wire time.
void EthPort::schedule_next() {
  // One delivery at a time is scheduled; deliver calls back here for the next, which keeps the
  // frames in order.
  if (queue_.empty() || deliver_ev_.pending()) return;
  // A 42-byte ARP frame takes 60 + 24 = 84 byte times, a 1514-byte frame 1538.
  const std::size_t n = std::max(queue_.front().size(), kMinFrame) + kWireOverhead;
  deliver_ev_.schedule_in(static_cast<sim::Time>(n) * soc::Eth::kByteTime);
}

void EthPort::deliver() {
  if (queue_.empty()) return;
  // The frame leaves the queue before the camera sees it, since receiving it may make the camera
  // send and so queue an answer.
  const std::vector<std::uint8_t> f = std::move(queue_.front());
  queue_.pop_front();
  // With the link down the frame is discarded, not held back, and it still counts for the loss
  // counter.
  if (!lose_in_.take() && eth_.link()) {
    ++delivered_;
    record(f);
    eth_.receive(f);
  }
  schedule_next();
}

}  // namespace board
