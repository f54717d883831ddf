/*
 * Starts an outside program as the USB host and lets it drive a UsbHostPort with text commands
 * over a socket. serve() reads a line and handle() carries it out. A command that is done at once
 * is answered in the loop; one that takes simulated time returns to the event loop, and its
 * callback answers and schedules serve() again. So one command runs at a time, and reading blocks
 * the simulation until the host speaks. end() closes the socket, collects the child's exit status
 * and reports it.
 */
#include "board/usbhost_link.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

namespace board {

namespace {

// No bytes give an empty string, so callers must choose how to show an empty packet.
std::string hex(const std::vector<std::uint8_t>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (std::uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A lone "-" stands for no bytes, which lets a later word follow an empty one. On failure *out may
// hold the bytes read so far.
bool unhex(const std::string& s, std::vector<std::uint8_t>* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  auto nib = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<std::uint8_t>(h << 4 | l));
  }
  return true;
}

bool number(const std::string& s, std::uint64_t max, std::uint64_t* v) {
  // Any 19-digit number is below 2^64, so the conversion below can't overflow. The digit check
  // also keeps out signs and spaces, which strtoull would take.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *v = std::strtoull(s.c_str(), nullptr, 10);
  return *v <= max;
}

// Reads the clock when called, so a late answer must build its stamp in the callback, not when the
// command arrives.
std::string stamp(const char* status) { return std::string(status) + " " + std::to_string(sim::now()); }

}  // namespace

UsbHostLink::UsbHostLink(UsbHostPort& port, std::string command) : port_(port), command_(std::move(command)) {
  ev_.set([this] { serve(); });
  wait_ev_.set([this] {
    write_line(stamp("ok"));
    serve();
  });
}

UsbHostLink::~UsbHostLink() { stop(); }

bool UsbHostLink::start(std::function<void(int)> on_end, std::string* error) {
  int sv[2];
  // Close-on-exec keeps both ends out of programs this process starts; the child gets its end as
  // descriptor 3.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("usb host: socketpair: ") + std::strerror(errno);
    return false;
  }
  // Text still buffered goes out before the child can print its own.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("usb host: fork: ") + std::strerror(errno);
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy.
    if (::dup2(sv[1], 3) < 0) _exit(127);
    ::execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
    // Leaves without running the exit handlers or flushing the buffers copied from the parent.
    _exit(127);
  }
  ::close(sv[1]);
  // With sv[1] closed on this side, a read reports the end once the host's side has closed its
  // copies.
  fd_ = sv[0];
  pid_ = pid;
  on_end_ = std::move(on_end);
  // The first read blocks, so it is left to the event loop instead of holding up start().
  ev_.schedule_at(sim::now());
  return true;
}

// Blocks until a whole line is there. Bytes after the newline stay in inbuf_ for the next call; an
// unfinished last line is dropped when the host closes.
bool UsbHostLink::read_line(std::string* line) {
  for (;;) {
    std::size_t nl = inbuf_.find('\n');
    if (nl != std::string::npos) {
      *line = inbuf_.substr(0, nl);
      inbuf_.erase(0, nl + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<std::size_t>(n));
  }
}

void UsbHostLink::write_line(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // Without MSG_NOSIGNAL a host that has gone would end this process with SIGPIPE.
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host went away: its end shows at the next read
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Schedules serve() instead of calling it, because the port may call back while its own code, or
// even handle(), is still running. The host may also have ended meanwhile, hence the check.
void UsbHostLink::reply_later(const std::string& line) {
  if (fd_ < 0) return;
  write_line(line);
  ev_.schedule_at(sim::now());
}

void UsbHostLink::serve() {
  if (fd_ < 0) return;
  // The clock stands still until the host asks for something.
  std::string line, reply;
  for (;;) {
    if (!read_line(&line)) {
      end();
      return;
    }
    if (line == "quit") {
      write_line(stamp("ok"));
      end();
      return;
    }
    // False means the answer comes later. Reading on now would start a second command before the
    // first is done.
    if (!handle(line, &reply)) return;
    write_line(reply);
  }
}

// Returns true when *reply is ready. It is set to "bad" first, so each early return of true below
// rejects the command.
bool UsbHostLink::handle(const std::string& line, std::string* reply) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  *reply = stamp("bad");
  if (w.empty()) return true;
  const std::string& cmd = w[0];
  std::uint64_t v = 0;
  if (cmd == "vbus" && w.size() == 2 && number(w[1], 1, &v)) {
    port_.set_vbus(v != 0);
    *reply = stamp("ok");
    return true;
  }
  if (cmd == "port" && w.size() == 1) {
    *reply = stamp("ok") + (port_.connected() ? " 1 " : " 0 ") +
             (port_.connected() ? (port_.high_speed() ? "high" : "full") : "none") + (port_.vbus() ? " 1" : " 0");
    return true;
  }
  auto ok_later = [this] { reply_later(stamp("ok")); };
  if (cmd == "reset" && (w.size() == 1 || (w.size() == 2 && w[1] == "full"))) {
    port_.reset(w.size() == 2, ok_later);
    return false;
  }
  if (cmd == "suspend" && w.size() == 1) {
    port_.suspend(ok_later);
    return false;
  }
  if (cmd == "resume" && w.size() == 1) {
    port_.resume(ok_later);
    return false;
  }
  // The limit keeps v * kUs to at most half of kForever, so the product can't overflow.
  if (cmd == "wait" && w.size() == 2 && number(w[1], sim::kForever / sim::kUs / 2, &v)) {
    wait_ev_.schedule_in(v * sim::kUs);
    return false;
  }

  if (cmd == "iso" && w.size() == 7 && w[1] == "in") {
    // iso in ADDR EP FRAMES MAXP INTERVAL: every packet in its own word.
    UsbHostPort::Request r;
    std::uint64_t addr = 0, ep = 0, frames = 0, maxp = 0, interval = 0;
    if (!number(w[2], 127, &addr) || !number(w[3], 15, &ep) || ep == 0 || !number(w[4], 1u << 20, &frames) ||
        frames == 0 || !number(w[5], 3072, &maxp) || maxp == 0 || !number(w[6], 1u << 15, &interval) ||
        interval == 0)
      return true;
    r.kind = UsbHostPort::Kind::IsoIn;
    r.addr = static_cast<int>(addr);
    r.ep = static_cast<int>(ep);
    r.frames = static_cast<std::uint32_t>(frames);
    r.max_packet = static_cast<std::uint32_t>(maxp);
    r.interval = static_cast<std::uint32_t>(interval);
    port_.submit(std::move(r), [this](const UsbHostPort::Result& res) {
      std::string out = stamp(UsbHostPort::status_name(res.status)) + " " + std::to_string(res.actual) + " " +
                        std::to_string(res.first_frame);
      // One word for each packet: hex, "-" if empty, "!" if failed. Packets of 01 02, nothing and
      // an error end the line with "0102 - !".
      for (const auto& k : res.packets) {
        if (k.status != UsbHostPort::Status::Ok) out += " !";
        else out += k.data.empty() ? std::string(" -") : " " + hex(k.data);
      }
      reply_later(out);
    });
    return false;
  }

  UsbHostPort::Request r;
  std::size_t next = 0;
  std::uint64_t addr = 0, ep = 0, len = 0, maxp = 0;
  if (cmd == "control" && w.size() >= 3 && w.size() <= 5 && number(w[1], 127, &addr)) {
    std::vector<std::uint8_t> s;
    if (!unhex(w[2], &s) || s.size() != 8) return true;
    r.kind = UsbHostPort::Kind::Control;
    std::copy(s.begin(), s.end(), r.setup.begin());
    if (w.size() >= 4 && !unhex(w[3], &r.out)) return true;
    r.timeout = 500 * sim::kMs;
    // Word 3 holds the output data and word 4 the timeout, so a timeout without data needs "-" in
    // word 3.
    next = 4;
  } else if (cmd == "in" && w.size() >= 6 && w.size() <= 7 && (w[1] == "bulk" || w[1] == "int") &&
             number(w[2], 127, &addr) && number(w[3], 15, &ep) && number(w[4], 1u << 24, &len) &&
             number(w[5], 1024, &maxp) && maxp > 0) {
    r.kind = w[1] == "bulk" ? UsbHostPort::Kind::BulkIn : UsbHostPort::Kind::IntIn;
    r.length = static_cast<std::uint32_t>(len);
    next = 6;
  } else if (cmd == "out" && w.size() >= 6 && w.size() <= 8 && (w[1] == "bulk" || w[1] == "int") &&
             number(w[2], 127, &addr) && number(w[3], 15, &ep) && number(w[4], 1024, &maxp) && maxp > 0) {
    r.kind = w[1] == "bulk" ? UsbHostPort::Kind::BulkOut : UsbHostPort::Kind::IntOut;
    if (!unhex(w[5], &r.out)) return true;
    next = 6;
    if (w.size() > next && w[next] == "zero") {
      r.zero = true;
      ++next;
    }
  } else {
    return true;
  }
  // At most one word may be left, the timeout in microseconds, up to an hour.
  if (w.size() > next + 1) return true;
  if (w.size() == next + 1) {
    std::uint64_t us = 0;
    if (!number(w[next], 3600ull * 1000 * 1000, &us)) return true;
    r.timeout = us * sim::kUs;
  }
  r.addr = static_cast<int>(addr);
  r.ep = static_cast<int>(ep);
  if (maxp) r.max_packet = static_cast<std::uint32_t>(maxp);
  // Must be worked out before r is moved into submit().
  bool in_data = r.kind == UsbHostPort::Kind::Control || r.kind == UsbHostPort::Kind::BulkIn ||
                 r.kind == UsbHostPort::Kind::IntIn;
  port_.submit(std::move(r), [this, in_data](const UsbHostPort::Result& res) {
    std::string out = stamp(UsbHostPort::status_name(res.status)) + " " + std::to_string(res.actual);
    if (in_data && !res.data.empty()) out += " " + hex(res.data);
    reply_later(out);
  });
  return false;
}

// The descriptor doubles as the running flag, so a second call does nothing. It is cleared before
// on_end_ runs, so a stop() from there finds nothing left to end.
void UsbHostLink::end() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ev_.cancel();
  wait_ev_.cancel();
  int st = 0;
  // Waits until the child has exited, however long that takes; a signal just restarts the wait.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Follows the shell's rule: a host ended by SIGTERM, signal 15, gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (on_end_) on_end_(status_);
}

int UsbHostLink::stop() {
  if (fd_ >= 0) {
    // A stop asked for from this side is not reported through the callback; the status is returned
    // instead.
    on_end_ = nullptr;
    pid_t pid = pid_;
    ::shutdown(fd_, SHUT_RDWR);
    // Sent before end(), which waits for the child to exit.
    if (pid > 0) ::kill(pid, SIGTERM);
    end();
  }
  return status_;
}

}  // namespace board
