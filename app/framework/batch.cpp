// The batch task: replays d:\t_app_batch.txt (key events into the key
// driver, HMI messages, pauses, one level of loop) as a user would, for
// burn-in and automated tests, then asks the main loop to delete it.
#include <array>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/hmsg.h"
#include "app/keys.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/keys.h"
#include "sys/printk.h"
#include "sys/task_name.h"

const char16_t app_batch_file[] = u"d:\\t_app_batch.txt";

namespace {

constexpr const char* kName = "d:\\t_app_batch.txt";
constexpr std::size_t kLineMax = 128;  // characters of a line that are looked at

struct Batch {
  ID task = -1;
  void* text = nullptr;  // pool blocks the task holds, freed by whoever ends it
  void* cmds = nullptr;
};
Batch g;
alignas(8) std::array<UB, APP_BATCH_TASK_STACK> g_stack;

// One number starting at s (decimal, 0x hexadecimal, leading-0 octal) that
// ends at a blank or the end of the line; false otherwise.
bool number(const char*& s, UW* out) {
  while (*s == ' ' || *s == '\t') ++s;
  if (*s < '0' || *s > '9') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 0);
  if (end == s || (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r') || v > 0xffffffffUL) return false;
  *out = static_cast<UW>(v);
  s = end;
  return true;
}

struct Keyword {
  const char* word;
  UW kind;
  int args;
};
constexpr Keyword kKeywords[] = {
    {"sleep", APP_BATCH_SLEEP, 1}, {"key", APP_BATCH_KEY, 2},  {"hmi", APP_BATCH_HMI, 1},
    {"loop", APP_BATCH_LOOP, 1},   {"end", APP_BATCH_END, 0},
};

// A line's record; false for a line that is no command.
bool parse_line(const char* line, UW line_no, app_batch_cmd_t* out) {
  for (const Keyword& k : kKeywords) {
    const std::size_t n = std::strlen(k.word);
    if (std::strncmp(line, k.word, n) != 0) continue;
    app_batch_cmd_t c{k.kind, 0, 0};
    // The numbers start after the keyword and one separator.
    const char* s = line + n;
    if (k.args > 0 && *s != '\0') ++s;
    if ((k.args >= 1 && !number(s, &c.a)) || (k.args >= 2 && !number(s, &c.b))) {
      printk("batch %s line %u: \"%s\" needs %d number(s)", kName, static_cast<unsigned>(line_no), k.word, k.args);
      return false;
    }
    *out = c;
    return true;
  }
  return false;
}

// Calls fn(piece, length, line number) for each line of text (split at
// "\n", a "\r" right after it skipped).
template <typename Fn>
void each_line(const char* text, UW len, Fn fn) {
  UW pos = 0, no = 0;
  while (pos < len) {
    if (no > 0 && text[pos] == '\r') ++pos;
    UW end = pos;
    while (end < len && text[end] != '\n') ++end;
    fn(text + pos, end - pos, ++no, end < len);
    pos = end + 1;
  }
}

// Lines the way the script's line count takes them: not starting with "#"
// and longer than 2 characters with their line end.
UW count_lines(const char* text, UW len) {
  UW n = 0;
  each_line(text, len, [&](const char* p, UW l, UW, bool ended) {
    const UW with_end = l + (ended ? 1u : 0u) + (ended && p + l + 1 < text + len && p[l + 1] == '\r' ? 1u : 0u);
    if (l > 0 && p[0] != '#' && with_end > 2) ++n;
  });
  return n;
}

struct Runner {
  W loop_start = -1;  // index of the first record after the open "loop"
  W loop_count = 0;
};

void run(const app_batch_cmd_t* cmds, UW n, const char* nest_msg = "t app didn't support nest loop") {
  Runner r;
  for (UW i = 0; i < n; ++i) {
    const app_batch_cmd_t& c = cmds[i];
    switch (c.kind) {
      case APP_BATCH_SLEEP: dly_tsk(static_cast<RELTIM>(c.a)); break;
      case APP_BATCH_KEY: button_send_event(static_cast<int>(c.a), static_cast<int>(c.b)); break;
      case APP_BATCH_HMI: hmi_send_msg(c.a); break;
      case APP_BATCH_LOOP:
        if (r.loop_start >= 0) printk("%s", nest_msg);
        r.loop_start = static_cast<W>(i + 1);
        r.loop_count = static_cast<W>(c.a > 0x7fffffffu ? 0x7fffffffu : c.a);
        break;
      case APP_BATCH_END:
        if (r.loop_start < 0) {
          printk("batch %s: \"end\" without \"loop\"", kName);
          break;
        }
        if (--r.loop_count > 0) {
          dly_tsk(APP_BATCH_STEP_MS);
          i = static_cast<UW>(r.loop_start) - 1;  // the loop's first record next
          continue;
        }
        r.loop_start = -1;
        break;
      default: break;
    }
    dly_tsk(APP_BATCH_STEP_MS);
  }
}

// Reads the script into a pool block of its size plus one, terminated after
// the data; its length, or -1.
W load(char** text) {
  ff_stat_t st{};
  if (const int e = ff_stat(app_batch_file, &st); e < 0) {
    printk("Fatal error! %s does not exist (%d)\n", kName, e);
    return -2;
  }
  if (st.size >= 0xffffffffu) {
    printk("batch %s: file too large (%llu bytes)", kName, static_cast<unsigned long long>(st.size));
    return -1;
  }
  const UW size = static_cast<UW>(st.size);
  g.text = app_pool_get(size + 1);
  if (g.text == nullptr) {
    printk("batch %s: no memory for %u bytes", kName, static_cast<unsigned>(size + 1));
    return -1;
  }
  char* buf = static_cast<char*>(g.text);
  ff_file_t* f = ff_fopen(app_batch_file, u"r");
  if (f == nullptr) {
    printk("batch %s: open failed", kName);
    return -1;
  }
  const std::uint32_t got = ff_fread(buf, 1, size, f);
  if (got != size) printk("fread failed (%d)\n", static_cast<int>(got));
  ff_fclose(f);
  const UW len = got <= size ? got : 0;
  buf[len] = '\0';
  *text = buf;
  return static_cast<W>(len);
}

}  // namespace

UW app_batch_parse(const char* text, UW len, app_batch_cmd_t* out, UW cap) {
  UW n = 0;
  each_line(text, len, [&](const char* p, UW l, UW no, bool) {
    char line[kLineMax + 1];
    const UW take = l < kLineMax ? l : kLineMax;
    std::memcpy(line, p, take);
    line[take] = '\0';
    app_batch_cmd_t c{};
    if (!parse_line(line, no, &c)) return;
    if (n < cap && out != nullptr) out[n] = c;
    ++n;
  });
  return n < cap || out == nullptr ? n : cap;
}

void batch_task(VP_INT) {
  printk("here is batch_task!");
  ff_set_own_task_mode(FF_MODE_UTF16);
  char* text = nullptr;
  const W len = load(&text);
  if (len == -2) return;  // no script: the id stays until 0xfffe8888
  if (len >= 0) {
    const UW lines = count_lines(text, static_cast<UW>(len));
    printk("batch %s has %d lines\n", kName, static_cast<int>(lines));
    // The records are as many as the lines that parse.
    const UW n = app_batch_parse(text, static_cast<UW>(len), nullptr, 0);
    if (n == 0) {
      printk("batch %s has no command", kName);
    } else if ((g.cmds = app_pool_get(n * sizeof(app_batch_cmd_t))) == nullptr) {
      printk("batch %s: no memory for %u commands", kName, static_cast<unsigned>(n));
    } else {
      auto* cmds = static_cast<app_batch_cmd_t*>(g.cmds);
      app_batch_parse(text, static_cast<UW>(len), cmds, n);
      printk("batch %s is starting\n", kName);
      run(cmds, n);
    }
    printk("batch %s completed\n", kName);
  }
  app_pool_free(&g.cmds);
  app_pool_free(&g.text);
  printk("try to del task!");
  hmi_send_msg(HMSG_USER_BATCH_DELETE);
}

ER_ID app_batch_task_start(void) {
  if (g.task >= 0) return g.task;
  T_CTSK t{TA_HLNG | TA_ACT, 0, batch_task, APP_BATCH_TASK_PRI, APP_BATCH_TASK_STACK, g_stack.data()};
  ER_ID id = acre_tsk(&t);
  if (id < 0) {
    printk("batch task: acre_tsk failed (%d)", id);
    return -1;
  }
  g.task = id;
  task_set_name(id, "batch_task");
  return id;
}

INT app_batch_task_stop(void) {
  if (g.task < 0) return -1;
  printk("del burn in task");
  ter_tsk(g.task);  // E_OBJ when it has ended by itself
  del_tsk(g.task);
  g.task = -1;
  // Stopped early: what it held goes back to the pool.
  app_pool_free(&g.cmds);
  app_pool_free(&g.text);
  return 0;
}

ID app_batch_task_id(void) { return g.task; }

INT app_batch_run_file(const char16_t* path, const char* nest_msg) {
  ff_stat_t st{};
  if (path == nullptr || ff_stat(path, &st) < 0) return -1;
  if (st.size == 0 || st.size >= 0xffffffffu) return 0;
  const UW size = static_cast<UW>(st.size);
  void* text = app_pool_get(size + 1);
  if (text == nullptr) return 0;
  char* buf = static_cast<char*>(text);
  UW len = 0;
  if (ff_file_t* f = ff_fopen(path, u"r")) {
    const std::uint32_t got = ff_fread(buf, 1, size, f);
    if (got != size) printk("fread failed (%d)\n", static_cast<int>(got));
    ff_fclose(f);
    len = got <= size ? got : 0;
  }
  buf[len] = '\0';
  const UW n = app_batch_parse(buf, len, nullptr, 0);
  void* cmds = n != 0 ? app_pool_get(n * sizeof(app_batch_cmd_t)) : nullptr;
  if (cmds != nullptr) {
    app_batch_parse(buf, len, static_cast<app_batch_cmd_t*>(cmds), n);
    run(static_cast<app_batch_cmd_t*>(cmds), n, nest_msg);
  }
  app_pool_free(&cmds);
  app_pool_free(&text);
  return 0;
}
