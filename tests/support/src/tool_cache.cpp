/*
 * Builds tool outputs once and finds them again by a directory name that carries a hash of the
 * key. cached_commands joins the commands, the tools' stat lines and the caller's digest into that
 * key, then hands cached_dir a callback that runs the commands. cached_dir returns an existing
 * directory at once; otherwise it takes a file lock, looks again, makes the output in a temporary
 * directory and renames it into place.
 */
#include "test_support/tool_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "test_support/card_image.h"

namespace tsup {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;

// Takes the running hash as h, so a file can be fed in pieces with the same result as one buffer
// holding all its bytes.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

std::string hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string stat_line(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined still gives a line, so a tool that appears later changes the
  // key.
  if (::stat(path.c_str(), &st) != 0) return path + " -";
  return path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::string file_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::uint64_t h = kFnvBasis;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    h = fnv(h, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hex(h);
}

std::string tools_identity(const std::vector<std::string>& tools) {
  std::string id;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  auto resolved = [](const std::string& file) {
    std::error_code ec;
    // Symbolic links are followed, so repointing one at another file changes the identity.
    std::filesystem::path real = std::filesystem::canonical(file, ec);
    return stat_line(ec ? file : real.string());
  };
  for (const std::string& quoted : tools) {
    // tsup::python3() quotes a path for the shell: the file is without them.
    const bool q = quoted.size() > 2 && quoted.front() == '\'' && quoted.back() == '\'';
    const std::string tool = q ? quoted.substr(1, quoted.size() - 2) : quoted;
    std::string found = tool + " -";
    if (tool.find('/') != std::string::npos) found = resolved(tool);
    // Walks PATH in order up to the first candidate that passes access; the " -" marker doubles as
    // "not found yet". With dirs "/a:/b", at goes 0, 3, 6, and 6 is past the length of 5.
    for (std::size_t at = 0; found == tool + " -" && at <= dirs.size();) {
      std::size_t colon = dirs.find(':', at);
      if (colon == std::string::npos) colon = dirs.size();
      std::string cand = dirs.substr(at, colon - at) + "/" + tool;
      at = colon + 1;
      if (::access(cand.c_str(), X_OK) == 0) found = resolved(cand);
    }
    id += found + "\n";
  }
  return id + stat_line("/var/lib/dpkg/status") + "\n";
}

std::string cached_dir(const std::string& name, const std::string& key,
                       const std::function<bool(const std::string& dir, std::string* err)>& make, std::string* err) {
  const std::string leaf = name + "-" + hex(fnv(kFnvBasis, key.data(), key.size()));
  const char* build = std::getenv("LUMORA_BUILD_DIR");
  // Without a build tree, a cache of this process's own, swept with its
  // other temporary files.
  const std::string root = build && *build ? std::string(build) + "/tool-cache" : temp_path("tool-cache");
  std::error_code ec;
  const std::string dir = root + "/" + leaf;
  if (std::filesystem::is_directory(dir, ec)) return dir;
  std::filesystem::create_directories(root, ec);
  // The processes that ask for it at once wait for the first one's make
  // instead of each making it; the rename below keeps it safe without.
  const int lock = ::open((root + "/.lock-" + leaf).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Closing the descriptor drops the flock on each return below; the lock file itself stays.
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  if (lock >= 0) {
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Another process may have finished the make while this one waited for the lock.
  if (std::filesystem::is_directory(dir, ec)) return dir;
  // The process id keeps makers apart when the lock could not be had, and a place under the same
  // root lets a plain rename move it.
  const std::string tmp = root + "/.tmp-" + leaf + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(tmp, ec);
  std::filesystem::create_directories(tmp, ec);
  if (!make(tmp, err)) {
    std::filesystem::remove_all(tmp, ec);
    return "";
  }
  // A process that got there first wins; ours goes.
  if (::rename(tmp.c_str(), dir.c_str()) != 0) std::filesystem::remove_all(tmp, ec);
  // Judged by the directory, not by rename's result: losing the race is a success too, since the
  // winner's output has the same key.
  if (!std::filesystem::is_directory(dir, ec)) {
    *err = "cannot put " + dir + " in place";
    return "";
  }
  return dir;
}

std::string cached_commands(const std::string& name, const std::vector<std::string>& commands,
                            const std::vector<std::string>& tools, const std::string& shaped_by, std::string* err) {
  std::string key;
  for (const std::string& c : commands) key += c + "\n";
  key += tools_identity(tools) + shaped_by;
  return cached_dir(name, key,
                    [&](const std::string& dir, std::string* e) {
                      for (const std::string& c : commands) {
                        int st = 0;
                        // Each command gets a shell of its own, so the cd is repeated and
                        // variables set by one are not seen by the next.
                        std::string said = run("cd '" + dir + "' && " + c, &st);
                        if (st != 0) {
                          *e = c + ": " + said;
                          return false;
                        }
                      }
                      return true;
                    },
                    err);
}

}  // namespace tsup
