// The two player tasks ("Player FLOW CTRL Manager" runs the pipes' state
// machines, "Player DeMux Manager" their demux handlers), the player event
// flag's locks and events, the DSP waits around pipe transitions and the
// video-output notices from the display service.
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "mw/deps.h"
#include "mw/player.h"
#include "mw/fmt.h"
#include "mw/registry.h"
#include "video.h"

namespace {

// Runs the players' control and demux work on two kernel tasks, each looping on its own message
// queue. A message from plyr_post_msg reaches stmgr, which looks up the player's operation table
// and calls its state handler; one from plyr_post_demux_msg reaches dmgr, which calls the demux
// handler of one player or several. Both post calls answer -1 until the matching init has stored a
// queue id. The shared event flag serves as locks, taken by plyr_wait_flag and given back by
// plyr_set_flag, and as signals between tasks.
struct TaskRec {
  std::uint32_t running;
  std::int16_t task;
  std::int16_t queue;
};

TaskRec g_stmgr{};
TaskRec g_dmgr{};
// The queue ids as the pipelines read them.
std::int16_t g_stmgr_queue = 0;
std::int16_t g_dmgr_queue = 0;
// Set by plyr_dsp_enter: the video-output notices act only while it is.
std::uint32_t g_playback_active = 0;

// The display's listener record: three words per notice and the phase in
// which the after-change notice comes.
struct VoutListener {
  int (*mode_before)(int);
  VP_INT want2, want4;
  int (*mode_after)(int);
  VP_INT want3, want5;
  int (*layer_before)(int);
  VP_INT want6, want8;
  int (*layer_after)(int);
  VP_INT want7, want9;
  VP_INT phase;
};
const VoutListener g_vout_listener{plyr_vout_pre_change, 1, 0, plyr_vout_post_change, 1, 0,
                                   plyr_layer_pre_change, 1, 1, plyr_layer_post_change, 1, 1, 1};

constexpr int kDspPolls = 5000;

void call_state(std::uint32_t code, VP_INT player, VP_INT arg) {
  int handle = -1;
  const plyr_pipe_ops* ops = plyr_player_type(static_cast<int>(player), &handle);
  if (ops == nullptr) {
    printk("plyr id %d pipe_type is -1", static_cast<int>(player));
    return;
  }
  // The code arrives with bits 16 and 17 still in it, so a state handler that compares codes has
  // to mask them: 0xc0030419 stands for 0xc0000419.
  ops->state(code, arg, handle);
}

void stmgr(VP_INT) {
  for (;;) {
    VP_INT code = 0, player = 0, arg = 0;
    if (rcv_mqueue(g_stmgr.queue, &code, &player, &arg) < 0) return;
    const auto c = static_cast<std::uint32_t>(code);
    call_state(c, player, arg);
    // A code with bit 8 set skips the two handshakes below, even if it has bits 16 or 17; bit 31
    // of arg decides whether the event is raised. 0xc0030419 has 0x400 but not 0x100, so it goes
    // on.
    if (c & 0x100u) {
      if (static_cast<std::uint32_t>(arg) & 0x80000000u) plyr_set_flag(PLYR_EV_TRANSIT_DONE);
      continue;
    }
    if (c & 0x10000u) plyr_set_flag(PLYR_EV_MSG_DONE);
    // Holds this task, and the messages queued behind, until another task sets PLYR_EV_RELEASE.
    // The done event must come first: a sender that waits for it before releasing would otherwise
    // never wake.
    if (c & 0x20000u) plyr_wait_flag(PLYR_EV_RELEASE);
  }
}

void demux_of(int player, std::uint32_t code, VP_INT arg) {
  int handle = -1;
  const plyr_pipe_ops* ops = plyr_player_type(player, &handle);
  if (ops != nullptr && ops->demux != nullptr) ops->demux(code, arg, handle);
}

void dmgr(VP_INT) {
  printk("Player DeMux manager ready");
  plyr_set_flag(PLYR_EV_DEMUX);
  g_dmgr.running = 1;
  for (;;) {
    VP_INT w0 = 0, w1 = 0, w2 = 0;
    if (rcv_mqueue(g_dmgr.queue, &w0, &w1, &w2) < 0) return;
    const auto code = static_cast<std::uint32_t>(w0);
    // Codes without both top bits go to players 0 upwards with w1 as the argument, stopping at the
    // first number that has no table; w2 is not passed on.
    if ((code & 0xc0000000u) != 0xc0000000u) {
      for (int p = 0; p < PLYR_MAX_PLAYERS; ++p) {
        if (plyr_player_type(p, nullptr) == nullptr) break;
        demux_of(p, code, w1);
      }
    } else if (code == 0xc0000806u) {
      for (int p = 0; p < PLYR_MAX_PLAYERS; ++p)
        if (plyr_player_type(p, nullptr) != nullptr) demux_of(p, code, 0);
    } else {
      int handle = -1;
      const plyr_pipe_ops* ops = plyr_player_type(static_cast<int>(w1), &handle);
      if (ops == nullptr) printk("plyr id %d pipe_type is -1", static_cast<int>(w1));
      else if (ops->demux == nullptr) printk("plyr_dmgr(): target pipe type is NULL");
      else ops->demux(code, w2, handle);
    }
    if (code == 0xc0000434u) return;
  }
}

// Polls the DSP's decode state once a millisecond until `done` holds.
template <typename Done>
bool poll_dsp(Done done) {
  for (int i = 0; i < kDspPolls; ++i) {
    if (done(iav_get_decode_state())) return true;
    dly_tsk(1);
  }
  return false;
}

// Whether player p has a table and is not idle; lock 0x1 is given back
// around the state query (the pipe's func may take it).
bool busy_unlocked(int p) {
  int handle = -1;
  const plyr_pipe_ops* ops = plyr_player_type(p, &handle);
  if (ops == nullptr) return false;
  // The caller must hold PLYR_EV_VOUT here. Another task may take it during the query, and the
  // plyr_wait_flag below then sleeps until it is back.
  plyr_set_flag(PLYR_EV_VOUT);
  const int state = ops->func(0xc0000208u, 0, handle);
  plyr_wait_flag(PLYR_EV_VOUT);
  return state != 0;
}

bool busy(int p, int* handle, const plyr_pipe_ops** ops) {
  *ops = plyr_player_type(p, handle);
  return *ops != nullptr && (*ops)->func(0xc0000208u, 0, *handle) != 0;
}

}  // namespace

int plyr_post_msg(std::uint32_t code, VP_INT player, VP_INT arg) {
  if (g_stmgr_queue <= 0) return -1;
  return snd_mqueue(g_stmgr_queue, static_cast<VP_INT>(code), player, arg);
}

int plyr_post_demux_msg(std::uint32_t code, VP_INT w1, VP_INT w2) {
  if (g_dmgr_queue <= 0) return -1;
  return snd_mqueue(g_dmgr_queue, static_cast<VP_INT>(code), w1, w2);
}

int plyr_demux_queue_id(void) { return g_dmgr_queue; }
int plyr_stmgr_queue_id(void) { return g_stmgr_queue; }

int plyr_wait_flag(std::uint32_t bits) {
  const ID flag = plyr_event_flag();
  if (flag <= 0) return -1;
  // Waiting and clearing are one step: of two waiters woken by one set,
  // only the first to run takes the bits; the other waits again.
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(flag, bits, TWF_ANDW, &got) != E_OK) return -1;
    // With dispatching off, no other task can run between the poll and the clear and take the same
    // bits.
    dis_dsp();
    const bool mine = pol_flg(flag, bits, TWF_ANDW, &got) == E_OK;
    // clr_flg keeps the bits of its mask, so the complement is passed: taking 0x1 uses 0xfffffffe
    // and leaves other locks and events as they are.
    if (mine) clr_flg(flag, ~bits);
    ena_dsp();
    if (mine) return 0;
  }
}

// Drops a leftover set first, so a return of 0 means the event came after the clear. An event
// raised before the clear is lost, so the caller must know that it cannot come that early.
int plyr_clear_wait_flag(std::uint32_t bits) {
  const ID flag = plyr_event_flag();
  if (flag <= 0) return -1;
  clr_flg(flag, ~bits);
  return plyr_wait_flag(bits);
}

int plyr_set_flag(std::uint32_t bits) {
  const ID flag = plyr_event_flag();
  if (flag <= 0) return -1;
  set_flg(flag, bits);
  return 0;
}

int plyr_stmgr_init(void) {
  g_stmgr = TaskRec{};
  const int q = cre_mqueue(128);
  if (q <= 0) {
    printk("plyr_stmgr_init: can't create mutex");
    return -1;
  }
  // Both queue ids are stored before acre_tsk, because TA_ACT makes the task ready at once and
  // stmgr reads g_stmgr.queue in its first loop.
  g_stmgr.queue = static_cast<std::int16_t>(q);
  g_stmgr_queue = g_stmgr.queue;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, stmgr, 72, 0x2000, nullptr};
  const ER_ID t = acre_tsk(&ct);
  if (t <= 0) {
    printk("plyr_stmgr_init: can't get task id");
    return -1;
  }
  g_stmgr.task = static_cast<std::int16_t>(t);
  task_set_name(t, "Player FLOW CTRL Manager");
  printk("Player state transition manager ready");
  g_stmgr.running = 1;
  return 0;
}

int plyr_dmgr_init(void) {
  g_dmgr = TaskRec{};
  const int q = cre_mqueue(256);
  if (q <= 0) {
    printk("plyr_dmgr_init: can't get mbx id");
    return -1;
  }
  g_dmgr.queue = static_cast<std::int16_t>(q);
  g_dmgr_queue = g_dmgr.queue;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, dmgr, 73, 0x3000, nullptr};
  const ER_ID t = acre_tsk(&ct);
  if (t <= 0) {
    printk("plyr_dmgr_init: can't get task id");
    return -1;
  }
  g_dmgr.task = static_cast<std::int16_t>(t);
  task_set_name(t, "Player DeMux Manager");
  return 0;
}

// A timeout is printed and the answer is still 0, so the caller cannot tell from the result
// whether the DSP went idle.
int plyr_wait_dsp_idle(void) {
  if (!poll_dsp([](int s) { return s == DEC_IDLE_STATE; })) printk("PLYR_API: Cannot wait dsp idle!!");
  return 0;
}

int plyr_wait_dec_idle(void) {
  if (!poll_dsp([](int s) { return s == DEC_IDLE_STATE || s == DEC_H264DEC_IDLE_STATE; }))
    printk("PLYR_API: Cannot wait dec idle!!");
  return 0;
}

int plyr_stop_decode(void) {
  stop_h264_decode(0);
  return plyr_wait_dsp_idle();
}

int plyr_dsp_enter(void) {
  if (g_playback_active == 0) {
    plyr_wait_dsp_idle();
    g_playback_active = 1;
  }
  return 0;
}

void plyr_pipe_enter_play(std::uint32_t resource, const plyr_pipe_body& pipe, const mw_format_ops** resolved) {
  auto w = [](const void* p) { return reinterpret_cast<VP_INT>(p); };
  if (mw_resource_cmd(0xb8000005u, resource, 0) == -1) printk("PLYR_STMGR: Resource not available!");
  if (mw_display_cmd(0xb7000008u, 0, 1) != 0) {
    VP_INT off[2] = {1, 0};  // clock mode 1, not forced
    mw_display_cmd(0xb7000022u, 0, w(off));
  }
  mw_resource_cmd(0xb8000005u, 0xb8008000u, -1);
  mw_resource_cmd(0xb8000007u, 1, 0);
  mw_resource_cmd(0xb8000006u, 0xb8008000u, 0);
  mw_monitor_cmd(0xb1000008u, amp_mon_ids.spare2, 0);
  AMP_system_cmd(0xb0000021u, 0, 0);
  for (int ch = 0; ch < 2; ++ch)
    if (mw_display_cmd(0xb7000008u, ch, 1) != 0) mw_display_cmd(0xb7000020u, ch, 0);
  for (int i = 0; i < pipe.format_count && i < PLYR_MAX_FORMATS; ++i) {
    // Nulled first, so a format whose lookup writes nothing stays null and is skipped on release.
    // Entries from format_count up are not written, yet plyr_pipe_release_formats walks
    // PLYR_MAX_FORMATS of them, so the caller's array must start out null.
    resolved[i] = nullptr;
    mw_format_cmd(MW_FMT_GET_IMPL, pipe.formats[static_cast<std::size_t>(i)], w(&resolved[i]));
  }
  plyr_dsp_enter();
}

void plyr_pipe_release_formats(const mw_format_ops** resolved) {
  for (int i = 0; i < PLYR_MAX_FORMATS; ++i) {
    if (resolved[i] != nullptr) mw_format_cmd(MW_FMT_RELEASE_IMPL, reinterpret_cast<VP_INT>(&resolved[i]), 0);
    resolved[i] = nullptr;
  }
}

int plyr_dsp_leave(void) {
  g_playback_active = 0;
  return 0;
}

int plyr_dsp_active(void) { return static_cast<int>(g_playback_active); }

int plyr_vout_pre_change(int) {
  // Taken before the playback test, so the lock is held after this call whether or not a player
  // was told; plyr_vout_post_change relies on that.
  plyr_wait_flag(PLYR_EV_VOUT);
  if (!g_playback_active) return 0;
  for (int p = 0; p < PLYR_MAX_PLAYERS; ++p) {
    if (!busy_unlocked(p)) continue;
    int handle = -1;
    const plyr_pipe_ops* ops = plyr_player_type(p, &handle);
    // busy_unlocked has taken the lock back by now, so unlike the state query this func runs with
    // it held and must not wait for it.
    ops->func(0xc000021eu, 0, handle);
  }
  return 0;  // lock 0x1 stays held until the change is over
}

int plyr_vout_post_change(int vout) {
  if (g_playback_active) {
    for (int p = 0; p < PLYR_MAX_PLAYERS; ++p)
      if (busy_unlocked(p)) plyr_post_msg(0xc000040eu, p, vout);
  }
  // Outside the playback test, because the pre-change notice takes the lock even with playback
  // inactive.
  plyr_set_flag(PLYR_EV_VOUT);
  return 0;
}

int plyr_layer_pre_change(int) {
  if (!g_playback_active) return 0;
  for (int p = 0; p < PLYR_MAX_PLAYERS; ++p) {
    int handle = -1;
    const plyr_pipe_ops* ops = nullptr;
    if (busy(p, &handle, &ops)) ops->func(0xc000021du, 0, handle);
  }
  return 0;
}

int plyr_layer_post_change(int vout) {
  if (!g_playback_active) return 0;
  for (int p = 0; p < PLYR_MAX_PLAYERS; ++p) {
    int handle = -1;
    const plyr_pipe_ops* ops = nullptr;
    if (busy(p, &handle, &ops)) plyr_post_msg(0xc0000410u, p, vout);
  }
  return 0;
}

int plyr_vout_register(void) {
  return mw_display_cmd(0xb700001bu, reinterpret_cast<VP_INT>(&g_vout_listener), 0);
}

void plyr_tasks_reset(void) {
  // Forgets the ids without deleting tasks or queues; from here on both post calls answer -1 until
  // the next init.
  g_stmgr = TaskRec{};
  g_dmgr = TaskRec{};
  g_stmgr_queue = g_dmgr_queue = 0;
  g_playback_active = 0;
}
