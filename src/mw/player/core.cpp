// Player core: the class entry 0xc0, the registry of pipe types and
// players, and the routing of every player command to a core operation, a
// pipe type's synchronous function or a message for the flow-control task.
#include <array>
#include <cstring>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/player.h"
#include "mw/registry.h"

namespace {

// Keeps the tables of pipe types and players and routes the 0xc0 commands to them. Command
// 0xc0000000 installs the core operations; then pipe types are registered and players created from
// them before commands can reach a pipe. Bits in the code select a state transit, a direct call in
// the caller's task or a message for the flow-control task. Message records come from one fixed
// pool, and an event flag tells waiting callers when a message or transit is done.
constexpr std::size_t kMsgPoolBytes = 8192;

struct Player {
  std::uint8_t inited;
  std::int16_t mutex;
  std::int16_t flag;
  std::int16_t pool;
  // Indexed by pipe type; null marks a free entry.
  std::array<const plyr_pipe_ops*, PLYR_MAX_PIPES> pipes;
  std::array<std::int32_t, PLYR_MAX_PLAYERS> handle;
  // The pipe type of each player, -1 for a free slot. Zero is a valid type, so clearing the
  // structure is not enough and type has to be filled with -1 afterwards.
  std::array<std::int32_t, PLYR_MAX_PLAYERS> type;
};

Player g_player{};
// The pool's id as the pipelines read it.
std::int16_t g_msg_pool = 0;
alignas(8) std::uint8_t g_pool_area[kMsgPoolBytes];

template <typename T>
T* ptr(VP_INT v) {
  return reinterpret_cast<T*>(v);
}

bool valid_player(VP_INT p) { return p >= 0 && p < PLYR_MAX_PLAYERS; }

// The pipe type table of player p, or null when the slot is free or its
// type never registered.
const plyr_pipe_ops* table_of(VP_INT p) {
  if (!valid_player(p)) return nullptr;
  const std::int32_t t = g_player.type[p];
  if (t < 0 || t >= PLYR_MAX_PIPES) return nullptr;
  return g_player.pipes[t];
}

// Locks for the lifetime of the object, so each early return unlocks too. An id of 0 or less means
// no mutex exists, and both ends then do nothing.
struct MutexGuard {
  explicit MutexGuard(ID id) : id_(id) {
    if (id_ > 0) loc_mtx(id_);
  }
  ~MutexGuard() {
    if (id_ > 0) unl_mtx(id_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  ID id_;
};

int mw_player_init(VP_INT, VP_INT) {
  if (g_player.inited) {
    printk("mw_player_init: Already initialized");
    return -1;
  }
  g_player = Player{};
  g_player.type.fill(-1);
  T_CMTX cm{TA_TFIFO, 0};
  const ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_player_init: can't create mutex");
    return -1;
  }
  g_player.mutex = static_cast<std::int16_t>(m);
  T_CFLG cf{TA_WMUL, 0};
  const ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("mw_player_init: can't create event flag");
    return -1;
  }
  g_player.flag = static_cast<std::int16_t>(f);
  T_CMPL cp{0, kMsgPoolBytes, g_pool_area};
  const ER_ID pool = acre_mpl(&cp);
  if (pool <= 0) {
    printk("mw_player_init: can't create msg memory pool");
    return -1;
  }
  g_player.pool = static_cast<std::int16_t>(pool);
  // The flag and pool ids are stored before the managers below start, so plyr_event_flag and
  // plyr_msg_pool already answer with them.
  g_msg_pool = g_player.pool;
  plyr_stmgr_init();
  plyr_dmgr_init();
  plyr_vout_register();
  // Set last, so a start that failed earlier can be tried again.
  g_player.inited = 1;
  return 0;
}

int mw_plyr_register(VP_INT table, VP_INT id_out) {
  auto* ops = ptr<const plyr_pipe_ops>(table);
  if (ops == nullptr) return -1;
  // The first free entry wins, so the order of registration decides the type ids. The transit
  // branch of mw_plyr_cmd relies on that order.
  for (int i = 0; i < PLYR_MAX_PIPES; ++i) {
    if (g_player.pipes[i] != nullptr) continue;
    g_player.pipes[i] = ops;
    if (id_out) *ptr<std::int32_t>(id_out) = i;
    return i;
  }
  printk("mw_plyr_register(): max pipe type num exercising");
  return -1;
}

int mw_plyr_create(VP_INT type, VP_INT player_out) {
  if (type < 0 || type >= PLYR_MAX_PIPES || g_player.pipes[type] == nullptr) {
    printk("mw_plyr_create(): pipe type not registered.");
    return -1;
  }
  int p = 0;
  while (p < PLYR_MAX_PLAYERS && g_player.type[p] != -1) ++p;
  if (p == PLYR_MAX_PLAYERS) {
    printk("mw_plyr_create(): max player num exercising");
    return -1;
  }
  const plyr_pipe_ops* ops = g_player.pipes[type];
  // The type is set before init, so plyr_player_type already finds the table while the pipe
  // starts. A failure of init or enable puts it back to -1.
  g_player.type[p] = static_cast<std::int32_t>(type);
  const int handle = ops->init(p);
  if (handle < 0) {
    printk("mw_plyr_create(): can not create pipe");
    g_player.type[p] = -1;
    return -1;
  }
  g_player.handle[p] = handle;
  const int r = ops->enable(handle);
  if (r < 0) {
    // The pipe exists but never ran: the slot goes back for another try.
    printk("mw_plyr_create(): cannot enable pipe");
    g_player.type[p] = -1;
    return r;
  }
  if (player_out) *ptr<std::int32_t>(player_out) = p;
  return p;
}

int mw_plyr_release(VP_INT p, VP_INT) {
  const plyr_pipe_ops* ops = table_of(p);
  if (ops == nullptr) {
    printk("mw_plyr_release(): target has already been released before");
    return -1;
  }
  const int handle = g_player.handle[p];
  // 0xc0000208 asks the pipe for its state; only 0, idle, allows the release.
  if (ops->func(0xc0000208u, 0, handle) != 0) {
    printk("mw_plyr_release(): target does not IDLE, cannot release.");
    return -1;
  }
  const int r = ops->disable(handle);
  if (r < 0) printk("mw_plyr_release(): cannot pipe->disable().");
  return r;
}

// The record is {player id (copy), player id, value}.
int set_or_get(VP_INT param, VP_INT rec, bool set) {
  // Held through the pipe's own set or get, so parameter accesses to all players run one at a
  // time.
  MutexGuard guard(g_player.mutex);
  const auto* r = ptr<const std::uint32_t>(rec);
  // A null record becomes player -1, which the range check below rejects.
  const VP_INT p = r ? static_cast<std::int32_t>(r[1]) : -1;
  if (!valid_player(p) || g_player.type[p] == -1) {
    printk("mw_plyr_set(): type is -1");
    return -1;
  }
  const plyr_pipe_ops* ops = table_of(p);
  if (ops == nullptr || (set ? ops->set : ops->get) == nullptr) {
    printk(set ? "mw_plyr_set(): target set function is NULL" : "mw_plyr_set(): target get function is NULL");
    return -1;
  }
  const auto value = static_cast<VP_INT>(r[2]);
  const auto id = static_cast<std::uint32_t>(param);
  return set ? ops->set(id, value, g_player.handle[p]) : ops->get(id, value, g_player.handle[p]);
}

int mw_plyr_set(VP_INT param, VP_INT rec) { return set_or_get(param, rec, true); }
int mw_plyr_get(VP_INT param, VP_INT rec) { return set_or_get(param, rec, false); }

void* mw_plyr_mpl_hdlr(VP_INT n) { return plyr_mpl_get(static_cast<std::size_t>(n)); }

// The state a waited transit must have reached; mw_plyr_cmd answers -1 when the pipe reports
// another one.
int expected_state(std::uint32_t c) {
  switch (c) {
    case 0xc0000101u: return static_cast<int>(PIPE_MULTI);
    case 0xc0000102u:
    case 0xc0000103u:
    case 0xc0000104u: return static_cast<int>(PIPE_PLAY);
    default: return static_cast<int>(PIPE_IDLE);
  }
}

// Bit 0x100 is tested first, then 0x200; the rest become messages. For example 0xc0000208 has bit
// 0x200 and calls the pipe directly, while 0xc0010425 has neither bit and is posted, its bit
// 0x10000 adding a wait.
int mw_plyr_cmd(std::uint32_t c, VP_INT p, VP_INT a) {
  if (c & 0x100u) {
    // Players are created in registration order: player p has pipe type p.
    if (!valid_player(p) || g_player.pipes[p] == nullptr) {
      printk("mw_plyr_transit(): G_player.mw_plyr_pipe target is NULL");
      return -1;
    }
    if (plyr_post_msg(c, p, a) < 0) return -1;
    // Bit 31 of the argument asks for a waited transit. Without it the answer 0 only says that the
    // message was posted.
    if (static_cast<std::uint32_t>(a) & 0x80000000u) {
      plyr_wait_flag(PLYR_EV_TRANSIT_DONE);
      const plyr_pipe_ops* ops = table_of(p);
      if (ops == nullptr || ops->func(0xc0000208u, 0, g_player.handle[p]) != expected_state(c)) return -1;
    }
    return 0;
  }
  if (c & 0x200u) {
    if (!valid_player(p) || g_player.type[p] == -1) {
      printk("mw_plyr_set(): type is -1");
      return -1;
    }
    const plyr_pipe_ops* ops = table_of(p);
    if (ops == nullptr || ops->func == nullptr) {
      printk("mw_plyr_func(): target func is NULL");
      return -1;
    }
    return ops->func(c, a, g_player.handle[p]);
  }
  const int r = plyr_post_msg(c, p, a);
  // A failed post leaves no message to finish, so waiting then could block the caller.
  if (r >= 0 && (c & 0x10000u)) plyr_wait_flag(PLYR_EV_MSG_DONE);
  return r;
}

int unsupported(VP_INT) { return -1; }

}  // namespace

const mw_player_ops plyr_core_ops{mw_player_init, mw_plyr_register, mw_plyr_create, mw_plyr_release, mw_plyr_set,
                                  mw_plyr_get,    mw_plyr_mpl_hdlr, mw_plyr_cmd,     unsupported};

int mw_player_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd == 0xc0000000u) {
    auto* ops = ptr<const mw_player_ops>(p1);
    if (ops == nullptr || ops->init == nullptr) return -1;
    // The core is entered in the registry after its init has run, and only -1 keeps it out.
    const int r = ops->init(p2, 0);
    if (r != -1) mw_registry.player = ops;
    return r;
  }
  const mw_player_ops* core = mw_registry.player;
  if (core == nullptr) {
    switch (cmd) {
      case 0xc0000003u:
      case 0xc0000004u: printk("No player registered"); break;
      case 0xc0000001u:
      case 0xc0000002u:
      case 0xc0000005u:
      case 0xc0000006u:
      case 0xc0000007u: printk("No player was registered."); break;
      default: printk("No player was registered"); break;
    }
    return -1;
  }
  switch (cmd) {
    case 0xc0000001u: return core->create(p1, p2);
    case 0xc0000002u: return core->release(p1, p2);
    case 0xc0000003u: return core->get(p1, p2);
    case 0xc0000004u: return core->set(p1, p2);
    case 0xc0000005u: return core->unsupported(p2);
    case 0xc0000006u: return core->reg(p1, p2);
    case 0xc0000007u: {
      // A pointer does not fit the 32-bit answer: it goes to *p2.
      void* buf = core->mpl(p1);
      if (p2) *ptr<void*>(p2) = buf;
      return buf ? 0 : -1;
    }
    default: return core->cmd(cmd, p1, p2);
  }
}

ID plyr_event_flag(void) { return g_player.flag; }
ID plyr_msg_pool(void) { return g_msg_pool; }

// May block the caller: a full pool is tried 100 times with dly_tsk(10) between tries, 99 delays
// in all, before the answer is null. Callers must therefore check for null and be in a context
// that may sleep.
void* plyr_mpl_get(std::size_t n) {
  if (g_msg_pool <= 0) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    VP blk = nullptr;
    if (pget_mpl(g_msg_pool, static_cast<UINT>(n), &blk) == E_OK && blk != nullptr) return blk;
    if (attempt < 99) dly_tsk(10);
  }
  printk("mw_plyr_mpl_hdlr: Cannot get mpl!!");
  return nullptr;
}

int plyr_mpl_rel(void* p) {
  if (p == nullptr || g_msg_pool <= 0) return -1;
  return rel_mpl(g_msg_pool, p) == E_OK ? 0 : -1;
}

// Without a usable table both answers say so: null for the operations and -1 for the handle.
const plyr_pipe_ops* plyr_player_type(int player, int* handle) {
  const plyr_pipe_ops* ops = table_of(player);
  if (handle) *handle = ops ? g_player.handle[player] : -1;
  return ops;
}

// Clears the inited mark and the pool id, so plyr_mpl_get answers null until mw_player_init runs
// again.
void plyr_core_reset(void) {
  g_player = Player{};
  g_player.type.fill(-1);
  g_msg_pool = 0;
  plyr_tasks_reset();
}
