// Recorder class entry and core: kinds, pipelines, parameters, routing of
// pipeline commands, signals, state requests and the shared flags.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "mw/amp_rec.h"
#include "mw/impl_tables.h"
#include "mw/kind_ops.h"
#include "mw/registry.h"
#include "rec_fixture.h"

namespace {

using rectest::w;

// A kind that notes what the core hands it; its state is kept per instance.
struct ProbeCall {
  const char* op;
  std::uint32_t a;
  int instance;
  VP_INT b;
};
std::vector<ProbeCall> g_probe;
int g_probe_inst = 0;
int g_probe_create_result = 0;  // 0: next index; negative: refuse
std::uint8_t g_probe_state[16];
std::uint32_t g_probe_flags[16];

int p_init() { return 0; }
int p_init_fails() { return -1; }
int p_create(int pipe) {
  g_probe.push_back({"create", static_cast<std::uint32_t>(pipe), -1, 0});
  return g_probe_create_result < 0 ? g_probe_create_result : g_probe_inst++;
}
int p_release(int i) { return g_probe.push_back({"release", 0, i, 0}), 0; }
int p_set(int i, std::uint32_t id, std::uint32_t v) {
  return g_probe.push_back({"set", id, i, static_cast<VP_INT>(v)}), -1;
}
int p_get(int, std::uint32_t, std::uint32_t*) { return -1; }
int p_mux(std::uint32_t, std::uint32_t, mmgr_ctx_t*) { return 0; }
int p_state(std::uint32_t code, std::uint32_t param, int i) {
  g_probe.push_back({"state", code, i, static_cast<VP_INT>(param)});
  if (code == 0x40010001u) {
    g_probe_state[i] = static_cast<std::uint8_t>(param & 0xff);
    if (param & REC_OPT_WAIT) g_probe_flags[i] |= REC_INST_DONE;
  }
  return 0;
}
int p_wait(int i, std::uint32_t bits) {
  for (int n = 0; n < 100 && (g_probe_flags[i] & bits) != bits; ++n) dly_tsk(5);
  if ((g_probe_flags[i] & bits) != bits) return -1;
  g_probe_flags[i] &= ~bits;
  return 0;
}
int p_setf(int i, std::uint32_t bits) {
  g_probe_flags[i] |= bits;
  g_probe.push_back({"setf", bits, i, 0});
  return 0;
}
int p_func(std::uint32_t cmd, int i, VP_INT p2) {
  if (cmd == 0xba002003u) return g_probe_state[i];
  g_probe.push_back({"func", cmd, i, p2});
  return 7;
}
const mw_recorder_ops kProbe{p_init, p_create, p_release, p_set, p_get, p_mux, p_state, p_wait, p_setf, p_func};
const mw_recorder_ops kProbeBadInit{p_init_fails, p_create, p_release, p_set,  p_get,
                                    p_mux,        p_state,  p_wait,    p_setf, p_func};

class RecCore : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    g_probe.clear();
    g_probe_inst = 0;
    g_probe_create_result = 0;
    std::fill(std::begin(g_probe_state), std::end(g_probe_state), 0);
    std::fill(std::begin(g_probe_flags), std::end(g_probe_flags), 0);
  }
  static void run(std::function<void()> body) { run_with_core(body); }
  // Registers the probe kind and makes n pipelines of it.
  static std::vector<int> pipes(int n) {
    std::int32_t kind = -1;
    EXPECT_EQ(mw_recorder_cmd(0xba000002u, w(&kProbe), w(&kind)), 0);
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      std::int32_t p = -9;
      EXPECT_EQ(mw_recorder_cmd(0xba000003u, kind, w(&p)), 0);
      out.push_back(p);
    }
    return out;
  }
  static std::vector<std::uint32_t> func_cmds(int instance) {
    std::vector<std::uint32_t> r;
    for (auto& c : g_probe)
      if (std::string(c.op) == "func" && c.instance == instance) r.push_back(c.a);
    return r;
  }
};

TEST_F(RecCore, KindsAreCountedUpToFifteenAndAFailedInitIsNotStored) {
  run([] {
    std::int32_t id = -5;
    EXPECT_EQ(mw_recorder_cmd(0xba000002u, w(&kProbeBadInit), w(&id)), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(mw_registry.recorder_count, 0);
    for (int k = 0; k < 15; ++k) {
      ASSERT_EQ(mw_recorder_cmd(0xba000002u, w(&kProbe), w(&id)), 0);
      EXPECT_EQ(id, k);
    }
    id = -5;
    EXPECT_EQ(mw_recorder_cmd(0xba000002u, w(&kProbe), w(&id)), -1);
    EXPECT_TRUE(fake::logged("Too many MW stream implementation were registered."));
    EXPECT_EQ(id, -5);
    // Pipelines only of registered kinds.
    std::int32_t p = -5;
    EXPECT_EQ(mw_recorder_cmd(0xba000003u, 15, w(&p)), -1);
    EXPECT_TRUE(fake::logged("recorder id not yet register"));
  });
}

TEST_F(RecCore, PipelinesOneToFifteenThenFull) {
  run([] {
    auto got = pipes(15);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(got[i], i + 1);
    EXPECT_EQ(g_probe[0].a, 1u);  // the kind's create receives the pipeline number
    std::int32_t p = -9;
    EXPECT_EQ(mw_recorder_cmd(0xba000003u, 0, w(&p)), -1);
    EXPECT_TRUE(fake::logged("Too many instances RECORDER_CONTEXT"));
    // Release frees an entry without calling the kind; the next create reuses it.
    EXPECT_EQ(mw_recorder_cmd(0xba000004u, 7, 0), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba000004u, 7, 0), -1);
    EXPECT_TRUE(fake::logged("ID=7 recorder context not used"));
    EXPECT_EQ(mw_recorder_cmd(0xba000003u, 0, w(&p)), 0);
    EXPECT_EQ(p, 7);
    for (auto& c : g_probe) EXPECT_STRNE(c.op, "release");
  });
}

TEST_F(RecCore, AKindThatRefusesAnInstanceLeavesTheEntryFree) {
  run([] {
    pipes(1);
    g_probe_create_result = -1;
    std::int32_t p = 0;
    EXPECT_EQ(mw_recorder_cmd(0xba000003u, 0, w(&p)), -1);
    EXPECT_EQ(p, -1);
    g_probe_create_result = 0;
    EXPECT_EQ(mw_recorder_cmd(0xba000003u, 0, w(&p)), 0);
    EXPECT_EQ(p, 2);
  });
}

// Set answers 0 for a parameter it keeps and -1 for one it does not know;
// the shared words read back through get.
TEST_F(RecCore, ParametersAnswerHandledOrUnknown) {
  run([] {
    struct Case {
      std::uint32_t id, value;
      int result;
    } cases[] = {{0xba008001u, 3, 0},   {0xba008004u, 9, 0},   {0xba008007u, 40, 0},  {0xba00800du, 5, 0},
                 {0xba00800eu, 1, 0},   {0xba00800fu, 3, 0},   {0xba008013u, 100, 0}, {0xba008013u, 101, -1},
                 {0xba008014u, 2, 0},   {0xba008002u, 1, -1},  {0xba008015u, 1, -1},  {0xba008008u, 1, -1}};
    for (auto& c : cases)
      EXPECT_EQ(mw_recorder_cmd(0xba000005u, c.id, c.value), c.result) << std::hex << c.id << " " << c.value;
    rec_core_ctx_t* core = rec_core();
    EXPECT_EQ(core->frame_limit, 16u);               // 40 is stored as 16
    EXPECT_EQ(core->param_800f_8014[4], 100);        // 101 kept the old value
    EXPECT_TRUE(fake::logged("RES_RATE_MIN Valid value is between 0 and 100"));
    EXPECT_EQ(core->sys_info[2], 5);
    EXPECT_EQ(core->img_selector, 1);
    core->shared[0] = 11, core->shared[1] = 22, core->shared[2] = 33;
    for (std::uint32_t k = 0; k < 3; ++k) {
      std::uint32_t out = 0;
      EXPECT_EQ(mw_recorder_cmd(0xba000006u, 0xba008008u + k, w(&out)), 0);
      EXPECT_EQ(out, 11u * (k + 1));
    }
    std::uint32_t out = 77;
    EXPECT_EQ(mw_recorder_cmd(0xba000006u, 0xba008007u, w(&out)), -1);
    EXPECT_EQ(out, 77u);
  });
}

TEST_F(RecCore, StartUpPresets) {
  run([] {
    rec_core_ctx_t* core = rec_core();
    EXPECT_EQ(core->img_selector, 2);
    EXPECT_EQ(core->sys_info[0], 1);
    EXPECT_EQ(core->sys_info[1], 1);
    const std::uint8_t want[6] = {1, 1, 0, 0, 50, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(core->param_800f_8014[k], want[k]) << k;
    EXPECT_EQ(mw_recorder_init(), -1);
    EXPECT_TRUE(fake::logged("mw_recorder_init: Already initialized"));
    EXPECT_NE(core->disp_cb, nullptr);
  });
}

// With no event flag left to create the start-up is refused with its
// message.
TEST_F(RecCore, StartUpWithoutAnEventFlagIsRefused) {
  MwTest::run([] {
    std::vector<ER_ID> taken;
    T_CFLG cf{TA_WMUL, 0};
    for (int n = 0; n < 100000; ++n) {
      ER_ID id = acre_flg(&cf);
      if (id <= 0) break;
      taken.push_back(id);
    }
    EXPECT_EQ(mw_recorder_init(), -1);
    EXPECT_TRUE(fake::logged("mw_recorder_init: can't create event flags"));
    for (ER_ID id : taken) del_flg(id);
  });
}

TEST_F(RecCore, WithoutACoreEveryCommandIsRefused) {
  MwTest::run([] {
    EXPECT_EQ(mw_recorder_cmd(0xba002003u, 1, 0), -1);
    EXPECT_TRUE(fake::logged("No recorder registered"));
    std::uint32_t v = 0;
    EXPECT_EQ(mw_recorder_cmd(0xba000006u, 0xba008008u, w(&v)), -1);
  });
}

// Pipe 0 reaches every pipeline in order; a named pipeline gets the answer;
// the broadcast codes reach every pipeline whatever the pipe.
TEST_F(RecCore, PipelineCommandRouting) {
  run([] {
    pipes(3);
    EXPECT_EQ(mw_recorder_cmd(0xba000004u, 2, 0), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba002001u, 0, 4), 0);
    EXPECT_EQ(func_cmds(0), (std::vector<std::uint32_t>{0xba002001u}));
    EXPECT_TRUE(func_cmds(1).empty());  // pipeline 2 was released
    EXPECT_EQ(func_cmds(2), (std::vector<std::uint32_t>{0xba002001u}));
    g_probe.clear();
    EXPECT_EQ(mw_recorder_cmd(0xba002001u, 3, 4), 7);
    EXPECT_EQ(func_cmds(2), (std::vector<std::uint32_t>{0xba002001u}));
    EXPECT_TRUE(func_cmds(0).empty());
    struct Case {
      std::uint32_t cmd;
      VP_INT pipe;
      int result;
      int reached;  // pipelines whose func saw it
    } cases[] = {
        {0xba00200au, 1, 0, 2},  {0xba00205bu, 3, 0, 2},  {0xba002016u, 1, 0, 2},
        {0xba002098u, 1, 0, 0},  {0xba002000u, 1, 0, 0},  {0xba002001u, 2, -1, 0},
        {0xba002001u, 16, -1, 0}, {0xba002044u, 1, 0, 0}, {0xba002076u, 1, 0, 0},
        {0xba002005u, 1, 7, 1},
    };
    for (auto& c : cases) {
      g_probe.clear();
      EXPECT_EQ(mw_recorder_cmd(c.cmd, c.pipe, 9), c.result) << std::hex << c.cmd;
      EXPECT_EQ(func_cmds(0).size() + func_cmds(2).size(), static_cast<std::size_t>(c.reached)) << std::hex << c.cmd;
    }
    EXPECT_TRUE(fake::logged("Pipeline 2 is not active"));
    EXPECT_TRUE(fake::logged("Pipeline 16 is not active"));
    // 0xba002005 reaches its pipeline with p2 = 0.
    g_probe.clear();
    mw_recorder_cmd(0xba002005u, 1, 9);
    ASSERT_EQ(g_probe.size(), 1u);
    EXPECT_EQ(g_probe[0].b, 0);
    // 0xba002047 goes to the kind's set operation of instance 0.
    g_probe.clear();
    EXPECT_EQ(mw_recorder_cmd(0xba002047u, 3, 5), 0);
    ASSERT_EQ(g_probe.size(), 1u);
    EXPECT_STREQ(g_probe[0].op, "set");
    EXPECT_EQ(g_probe[0].a, 0xba002047u);
    EXPECT_EQ(g_probe[0].instance, 0);
    EXPECT_EQ(g_probe[0].b, 5);
  });
}

// Each signal sets its one bit on the named pipeline, or on every pipeline
// for pipe 0.
TEST_F(RecCore, SignalsSetTheirBit) {
  run([] {
    pipes(2);
    const std::uint32_t bits[15] = {0x1,    0x2,    0x4,    0x20,    0x8,     0x10,    0x100,    0x200,
                                    0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x1000000};
    for (std::uint32_t k = 0; k < 15; ++k) {
      g_probe_flags[0] = g_probe_flags[1] = 0;
      EXPECT_EQ(mw_recorder_cmd(0xba000041u + k, 2, 0), 0);
      EXPECT_EQ(g_probe_flags[1], bits[k]) << k;
      EXPECT_EQ(g_probe_flags[0], 0u) << k;
      EXPECT_EQ(mw_recorder_cmd(0xba000041u + k, 0, 0), 0);
      EXPECT_EQ(g_probe_flags[0], bits[k]) << k;
    }
    EXPECT_EQ(mw_recorder_cmd(0xba000040u, 1, 0), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba000050u, 1, 0), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba000041u, 9, 0), -1);
  });
}

// State requests reach the pipeline's state handler through the State
// Transition Manager as {0x40010001, target | options}.
TEST_F(RecCore, StateRequestsMapToTargets) {
  run([] {
    pipes(1);
    const std::uint32_t target[] = {0, 0, 1, 5, 2, 4, 6, 9, 14, 0};
    for (std::uint32_t nn = 1; nn <= 9; ++nn) {
      g_probe.clear();
      g_probe_state[0] = 0;
      EXPECT_EQ(mw_recorder_cmd(0xba000100u | nn | 0x10000u, 1, 0), 0) << nn;
      ASSERT_FALSE(g_probe.empty()) << nn;
      EXPECT_STREQ(g_probe[0].op, "state");
      EXPECT_EQ(g_probe[0].a, 0x40010001u);
      EXPECT_EQ(static_cast<std::uint32_t>(g_probe[0].b), target[nn] | 0x10000u) << nn;
    }
  });
}

TEST_F(RecCore, StateRequestsRefusedWithoutPosting) {
  run([] {
    pipes(2);
    EXPECT_EQ(mw_recorder_cmd(0xba000102u, 3, 0), -1);
    EXPECT_TRUE(fake::logged("ID unknow pipe"));
    g_probe_state[1] = 1;  // pipeline 2 previews
    EXPECT_EQ(mw_recorder_cmd(0xba010102u, 1, 0), -1);
    EXPECT_TRUE(fake::logged("other recorder pipe is action"));
    dly_tsk(20);
    for (auto& c : g_probe) EXPECT_STRNE(c.op, "state");
    // The busy pipeline itself may be asked.
    EXPECT_EQ(mw_recorder_cmd(0xba010101u, 2, 0), 0);
  });
}

// A waiting request answers -1 when the pipeline ended in another state.
TEST_F(RecCore, AWaitingRequestChecksTheStateReached) {
  run([] {
    pipes(1);
    EXPECT_EQ(mw_recorder_cmd(0xba010102u, 1, 0), 0);
    EXPECT_EQ(g_probe_state[0], 1);
    // The probe reports state 3 whatever it was asked.
    g_probe_flags[0] = 0;
    const mw_recorder_ops* k = rec_core()->pipes[1].kind;
    ASSERT_EQ(k, &kProbe);
    struct Stuck {
      static int func(std::uint32_t cmd, int, VP_INT) { return cmd == 0xba002003u ? 3 : 0; }
    };
    static const mw_recorder_ops kStuck{p_init, p_create, p_release, p_set,  p_get,
                                        p_mux,  p_state,  p_wait,    p_setf, Stuck::func};
    rec_core()->pipes[1].kind = &kStuck;
    EXPECT_EQ(mw_recorder_cmd(0xba010103u, 1, 0), -1);
    EXPECT_EQ(mw_recorder_cmd(0xba000103u, 1, 0), 0);  // not waiting: posted
  });
}

// Messages for target 0 reach only pipelines that are not idle.
TEST_F(RecCore, BroadcastMessagesSkipIdlePipelines) {
  run([] {
    pipes(3);
    g_probe_state[1] = 5;
    EXPECT_EQ(mw_recorder_cmd(0xba000087u, 0, 0), 0);  // p1 param, p2 target
    dly_tsk(20);
    std::vector<int> seen;
    for (auto& c : g_probe)
      if (std::string(c.op) == "state" && c.a == 0xba000087u) seen.push_back(c.instance);
    EXPECT_EQ(seen, (std::vector<int>{1}));
    g_probe.clear();
    EXPECT_EQ(mw_recorder_cmd(0xba000086u, 4, 3), 0);
    dly_tsk(20);
    ASSERT_EQ(g_probe.size(), 1u);
    EXPECT_EQ(g_probe[0].instance, 2);
    EXPECT_EQ(g_probe[0].b, 4);
  });
}

// A monitor (id 7, the probe's VDSP monitor id) that notes start and stop.
std::vector<std::uint32_t> g_mon;
int m_init() { return 0; }
int m_set(std::uint32_t, VP_INT) { return 0; }
int m_get(std::uint32_t, VP_INT*) { return 0; }
int m_onoff() { return 0; }
int m_command(std::uint32_t code, VP_INT) { return g_mon.push_back(code), 0; }
const mw_monitor_ops kMon{m_init, m_set, m_get, m_onoff, m_onoff, m_command};

// A source change as the AMP wrapper sends it: a pointer to {source, option}.
int source(std::uint16_t src) {
  std::uint16_t r[2] = {src, 0};
  return mw_recorder_cmd(0xba00203bu, 1, reinterpret_cast<VP_INT>(r));
}

TEST_F(RecCore, VideoSourceIsKeptAndAnswered) {
  g_mon.clear();
  mw_registry.monitor_count = 8;
  for (auto& m : mw_registry.monitors) m = &kMon;
  dsp_pending().mode = ENCODE_MODE;
  run([] {
    pipes(2);
    EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 0);
    EXPECT_EQ(source(0x0b), 0);
    EXPECT_EQ(mw_recorder_cmd(0xba00203cu, 1, 0), 0x0b);
    // Both pipelines re-apply their encode settings for the new source.
    EXPECT_EQ(g_mon, (std::vector<std::uint32_t>{0xb1000007u}));  // 0x0b runs without the monitor
    int reapplied = 0;
    for (auto& c : g_probe) reapplied += std::string(c.op) == "func" && c.a == 0xba00200bu;
    EXPECT_EQ(reapplied, 2);
    // The same source again: nothing re-applied; source 0x0b keeps the monitor off.
    g_probe.clear();
    EXPECT_EQ(source(0x0b), 0);
    for (auto& c : g_probe) EXPECT_NE(c.a, 0xba00200bu);
    // A sensor source in encode mode: the monitor is stopped and started again.
    g_mon.clear();
    EXPECT_EQ(source(2), 0);
    EXPECT_EQ(g_mon, (std::vector<std::uint32_t>{0xb1000007u, 0xb1000006u}));
    g_mon.clear();
    dsp_pending().mode = DECODE_MODE;
    EXPECT_EQ(source(3), 0);
    EXPECT_EQ(g_mon, (std::vector<std::uint32_t>{0xb1000007u}));
  });
}

// The image pipeline follows the source: the sensor image manager gets
// 0xb6000849 with {source, option} as values, after the sensor's pause
// (0xb60008a4) in encode mode; the same source again selects nothing unless
// parameter 0xba008014 asks for it (and is cleared by the selection);
// stabilisation that was on is switched off around the change.
TEST_F(RecCore, VideoSourceSwitchSelectsTheSensorSource) {
  struct Step {
    std::uint16_t src, option;
    int mode;
    std::uint32_t param_8014;  // set before the step (0xff: leave)
    bool eis_on;
    std::vector<std::array<VP_INT, 3>> want;  // image manager calls {cmd, p1, p2}
    std::uint8_t selector;
  };
  const std::vector<Step> steps = {
      {5, 2, ENCODE_MODE, 0xff, false,
       {{0xb60008d2, 0, 0}, {0xb60008a4, 0, 0}, {0xb6000849, 5, 2}}, 2},
      {5, 2, ENCODE_MODE, 0xff, false, {{0xb60008d2, 0, 0}}, 2},
      {5, 0, ENCODE_MODE, 1, false, {{0xb60008d2, 0, 0}, {0xb60008a4, 0, 0}, {0xb6000849, 5, 0}}, 2},
      {5, 0, ENCODE_MODE, 0xff, true, {{0xb60008d2, 0, 0}, {0xb60008d1, 0, 0}, {0xb60008d1, 1, 0}}, 2},
      {0x0b, 1, DECODE_MODE, 0xff, true,
       {{0xb60008d2, 0, 0}, {0xb60008d1, 0, 0}, {0xb6000849, 0x0b, 1}}, 3},
  };
  mw_registry.simgmgr = &VLTA_SENSOR_IMG;
  run([&] {
    pipes(1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      if (st.param_8014 != 0xff) {
        EXPECT_EQ(mw_recorder_cmd(0xba000005u, 0xba008014u, st.param_8014), 0);
      }
      dsp_pending().mode = st.mode;
      fake::s().calls.clear();
      fake::s().answer = [&](const fake::Call& c) { return c.cmd == 0xb60008d2u && st.eis_on ? 1 : 0; };
      std::uint16_t r[2] = {st.src, st.option};
      EXPECT_EQ(mw_recorder_cmd(0xba00203bu, 1, reinterpret_cast<VP_INT>(r)), 0) << i;
      std::vector<std::array<VP_INT, 3>> got;
      for (const fake::Call& c : fake::s().calls)
        if (c.who == "simgmgr") got.push_back({static_cast<VP_INT>(c.cmd), c.cmd == 0xb60008d2u ? 0 : c.p1, c.p2});
      EXPECT_EQ(got, st.want) << i;
      EXPECT_EQ(rec_core()->img_selector, st.selector) << i;
      EXPECT_EQ(rec_core()->param_800f_8014[5], 0) << i;
    }
  });
}

// The stabilisation status that 0xb60008d2 reads is the stabilisation
// module's 12-byte record {active, -, busy, offsets}: the recorder gives it
// room for the whole record, whatever the host's word size. The image
// manager here fills all twelve bytes, as the module does.
TEST_F(RecCore, VideoSourceSwitchReadsTheWholeStabilisationStatus) {
  mw_registry.simgmgr = &VLTA_SENSOR_IMG;
  run([] {
    pipes(1);
    fake::s().calls.clear();
    fake::s().answer = [](const fake::Call& c) {
      if (c.cmd == 0xb60008d2u && c.p1 != 0) std::memset(reinterpret_cast<void*>(c.p1), 0, 12);
      return 0;
    };
    std::uint16_t r[2] = {6, 0};
    EXPECT_EQ(mw_recorder_cmd(0xba00203bu, 1, reinterpret_cast<VP_INT>(r)), 0);
    int status_reads = 0;
    for (const fake::Call& c : fake::s().calls) status_reads += c.who == "simgmgr" && c.cmd == 0xb60008d2u;
    EXPECT_EQ(status_reads, 1);
  });
}

// A YUV source runs its audio from the crystal: the PLL is reset (mode 0)
// before and after the change, each time after any beep and with the beep
// path opened again; a sensor source leaves the PLL alone.
TEST_F(RecCore, YuvSourceResetsTheAudioPllAroundTheBeep) {
  struct Case {
    std::uint16_t src;
    int resets;
  } cases[] = {{100, 2}, {131, 2}, {5, 0}, {132, 0}};
  for (const Case& k : cases) {
    SetUp();
    run([&k] {
      pipes(1);
      fake::s().calls.clear();
      EXPECT_EQ(source(k.src), 0);
      std::vector<std::string> order;
      for (const fake::Call& c : fake::s().calls)
        if (c.who == "audio_beep_wait_finish" || c.who == "aud_set_pll_mode" || c.who == "audio_cmd_done_signal") {
          std::string step = c.who;
          if (c.who == "aud_set_pll_mode") (step += ' ') += std::to_string(c.cmd);
          order.push_back(step);
        }
      std::vector<std::string> want;
      for (int i = 0; i < k.resets; ++i)
        want.insert(want.end(), {"audio_beep_wait_finish", "aud_set_pll_mode 0", "audio_cmd_done_signal"});
      EXPECT_EQ(order, want) << k.src;
    });
  }
}

TEST_F(RecCore, PreviewProcessingRequestsAreChecked) {
  run([] {
    pipes(1);
    struct Case {
      std::uint32_t id, mode;
      int result, enabled;  // the slot's enable byte after the request
      const char* msg;
    } cases[] = {{4, 0, -1, -1, "MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown postproc ID 4"},
                 {3, 2, 0, 0, "MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown mode 2"},
                 {3, 1, 0, 1, nullptr},
                 {0, 1, 0, 1, nullptr},
                 {0, 0, 0, 0, nullptr}};
    for (auto& c : cases) {
      const std::uint32_t r[2] = {c.id, c.mode};
      EXPECT_EQ(mw_recorder_cmd(0xba00206du, 1, w(r)), c.result) << c.id << " " << c.mode;
      EXPECT_EQ(vlta_preview_proc_enabled(static_cast<int>(c.id)), c.enabled) << c.id << " " << c.mode;
      if (c.msg) {
        EXPECT_TRUE(fake::logged(c.msg)) << c.msg;
      }
    }
  });
}

// AMP_rec_cmd_206d reaches the core as {id, mode} in two 32-bit words; read
// as pointer-sized words the mode would be the id's high half, 0, and an
// enable request would switch the function off.
TEST_F(RecCore, PreviewProcessingEnableThroughItsWrapper) {
  run([] {
    pipes(1);
    const std::int32_t saved = amp_mon_ids.cur_recorder;
    amp_mon_ids.cur_recorder = 1;
    EXPECT_EQ(AMP_rec_cmd_206d(3, 1), 0);
    EXPECT_EQ(vlta_preview_proc_enabled(3), 1);
    amp_mon_ids.cur_recorder = saved;
  });
}

TEST_F(RecCore, RecorderFlagWaitTimesOutWithoutTakingTheBits) {
  run([] {
    EXPECT_EQ(recorder_ref_flags(0x00ffffffu), 0);
    EXPECT_EQ(recorder_wait_flags(0x4u, 100), 0);
    EXPECT_EQ(recorder_ref_flags(0x4u), -1);  // taken
    EXPECT_EQ(recorder_ref_flags(0x5u), -1);
    EXPECT_EQ(recorder_ref_flags(0x1u), 0);
    recorder_clear_flags(0x1u);
    EXPECT_EQ(recorder_wait_flags(0x5u, 20), -1);
    EXPECT_TRUE(fake::logged("recorder_wait_flags: timeout waiting 5"));
    recorder_set_flags(0x4u);
    EXPECT_EQ(recorder_ref_flags(0x4u), 0);  // the failed wait took nothing
    recorder_set_flags(0x1u);
    EXPECT_EQ(recorder_poll_flags(0x5u), 0);
    EXPECT_EQ(recorder_ref_flags(0x5u), 0);  // poll leaves them set
    // A bit that never comes: the poll gives up after 10 s.
    recorder_clear_flags(0x8u);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(recorder_poll_flags(0x9u), -1);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 10000u);
    EXPECT_LT(t1.ltime - t0.ltime, 11000u);
    EXPECT_TRUE(fake::logged("recorder_poll_flags: timeout waiting 9"));
  });
}

TEST_F(RecCore, FlagOperationsAreQuietBeforeStartUp) {
  MwTest::run([] {
    EXPECT_EQ(recorder_wait_flags(0x1u, 10), 0);
    EXPECT_EQ(recorder_ref_flags(0x1u), -1) << "without a flag no bit is set";
    EXPECT_EQ(recorder_set_flags(0x1u), 0);
    EXPECT_EQ(recorder_ref_flags(0x1u), -1) << "a set before start-up sets nothing";
    EXPECT_EQ(recorder_poll_flags(0x1u), 0);
  });
}

}  // namespace
