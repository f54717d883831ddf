// The stream class entry, its registry, the handle pool and the external
// stream.
#include "mw/stream_external.h"
#include "stream_fixture.h"

namespace {

using namespace st;

// What the fake kind's init returns; a test sets it negative to make a registration fail.
int g_init_result = 0;
int t_init() { return g_init_result; }
int t_set(STREAM_CONTEXT* c, std::uint32_t code, std::uintptr_t v) {
  return static_cast<int>(reinterpret_cast<std::uintptr_t>(c) + code + v) & 0x7fff;
}
int t_get(STREAM_CONTEXT*, std::uint32_t, std::uintptr_t* out) {
  *out = 77;
  return 5;
}
// The result mixes the low byte of the code with the argument, so a caller can tell that both
// arrived unchanged.
int t_func(std::uint32_t code, std::uintptr_t arg) { return static_cast<int>((code & 0xff) + arg); }
// The slots are filled by position, with init first and func last. The null ones must not be
// called, so this table serves for registration and special functions only.
const mw_stream_ops kFake = {t_init, t_set, t_get, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, t_func};

class StreamClass : public StreamTest {};

TEST_F(StreamClass, KindsGetIdsInStartOrderAndIdsAreChecked) {
  run([] {
    auto ids = register_all();
    // The ids equal the values of Kind, and ops() depends on that; a change of order in
    // register_all() needs the same change in the enum.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ops(AIO), &STREAM_AIO);
    EXPECT_EQ(ops(USBMJPEG), &STREAM_USBMJPEG);

    // Starts at a real table to show that a refused lookup leaves the caller's pointer alone. 8 is
    // the first id past the registered 0 to 7.
    const mw_stream_ops* o = &STREAM_FIO;
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, 8, reinterpret_cast<VP_INT>(&o)), -1);
    EXPECT_TRUE(fake::logged("MW didn't have such stream implementation -- 8"));
    EXPECT_EQ(o, &STREAM_FIO);
    // Giving the table back clears the caller's pointer.
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&o), 0), 0);
    EXPECT_EQ(o, nullptr);

    // Special functions reach the kind's func; bad ids are refused.
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_KIND, MIO, 0), 2);
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_KIND, USBIO, 0), 3);
    // -1 is the id a failed registration hands out and has its own message; other bad ids, such as
    // -7, are reported as unknown.
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_KIND, -1, 0), -1);
    EXPECT_TRUE(fake::logged("MW_STREAM id not yet assign -- -1"));
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_KIND, -7, 0), -1);
    EXPECT_TRUE(fake::logged("MW didn't have such stream implementation -- -7"));

    // Parameters travel in a three-word record.
    std::uintptr_t v = 0;
    // The record holds handle, code and value. For a get the value is the address of the result,
    // for a set it is the new value itself; the null handle means the kind's own setting.
    mw_stream_param_t rec{nullptr, MW_STREAM_SYNC_SIZE, reinterpret_cast<std::uintptr_t>(&v)};
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_PARAM, AIO, reinterpret_cast<VP_INT>(&rec)), 0);
    EXPECT_EQ(v, 0x400000u);
    mw_stream_param_t set{nullptr, MW_STREAM_SYNC_SIZE, 0x100000};
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_SET_PARAM, AIO, reinterpret_cast<VP_INT>(&set)), 0);
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_PARAM, AIO, reinterpret_cast<VP_INT>(&rec)), 0);
    EXPECT_EQ(v, 0x100000u);
  });
}

TEST_F(StreamClass, FailedInitGivesMinusOneAndTheTableHoldsFifteen) {
  run([] {
    register_all();
    g_init_result = -3;
    std::int32_t id = 99;
    // The command succeeds although init failed: the failure shows only in the id, and the kind
    // takes no place in the table.
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(&kFake), reinterpret_cast<VP_INT>(&id)), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(mw_registry.stream_count, 8);
    g_init_result = 0;
    // Seven more fill the table, ids 8 to 14. The same table may be registered repeatedly and gets
    // a new id each time.
    for (int i = 8; i < 15; ++i) {
      EXPECT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(&kFake), reinterpret_cast<VP_INT>(&id)), 0);
      EXPECT_EQ(id, i);
    }
    // With a full table the command itself fails and id is not written, so the 99 survives.
    id = 99;
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<VP_INT>(&kFake), reinterpret_cast<VP_INT>(&id)), -1);
    EXPECT_TRUE(fake::logged("Too many MW stream implementation were registered."));
    EXPECT_EQ(id, 99);
    EXPECT_EQ(mw_registry.stream_count, 15);
    const mw_stream_ops* last = nullptr;
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, 14, reinterpret_cast<VP_INT>(&last)), 0);
    EXPECT_EQ(last, &kFake);
    // A code in this range goes to the kind's func even when the kind has no special meaning for
    // it: 0xff + 3 = 258.
    EXPECT_EQ(mw_stream_cmd(0xb20600ffu, 14, 3), 0xff + 3);
    // Every kind refuses a second start.
    EXPECT_EQ(STREAM_AIO.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA asyncIO init: initialized before"));
    EXPECT_EQ(STREAM_EXTERNAL.init(), -1);
    EXPECT_TRUE(fake::logged("STREAM_EXTERNAL: Already initialized"));
  });
}

TEST_F(StreamClass, HandlePoolOfSix) {
  run([] {
    std::vector<STREAM_CONTEXT*> h;
    for (int i = 0; i < MW_STREAM_CTX_NUM; ++i) {
      h.push_back(mw_stream_ctx_get());
      ASSERT_NE(h.back(), nullptr);
    }
    EXPECT_EQ(mw_stream_ctx_get(), nullptr);
    EXPECT_TRUE(fake::logged("OUT OF STREAM_CONTEXT"));
    // Leaves a trace in the handle, to show that it comes back cleared. As the other five are
    // still taken, the next get must return this same one.
    h[3]->type = MW_STREAM_TAG_FIO;
    EXPECT_EQ(mw_stream_ctx_release(h[3]), 0);
    STREAM_CONTEXT* again = mw_stream_ctx_get();
    EXPECT_EQ(again, h[3]);
    EXPECT_EQ(again->type, 0u);
    EXPECT_EQ(again->priv, nullptr);
    // A handle that did not come from the pool is refused.
    STREAM_CONTEXT foreign{};
    EXPECT_EQ(mw_stream_ctx_release(&foreign), -1);
    EXPECT_TRUE(fake::logged("stream context release fail"));
  });
}

mw_stream_ext_frame_t g_frame;
int g_hook_calls = 0;
// Keeps a copy of the frame for the checks after the write. Other operations must not touch it, or
// the close could overwrite what the write delivered.
int ext_hook(std::uint32_t op, const mw_stream_ext_frame_t* f) {
  ++g_hook_calls;
  if (op == MW_STREAM_EXT_WRITE) g_frame = *f;
  return 0;
}

TEST_F(StreamClass, ExternalStreamHandsFramesToItsHook) {
  run([] {
    register_all();
    const mw_stream_ops* o = ops(EXT);
    STREAM_CONTEXT c[5]{};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(o->open(&c[i], nullptr, nullptr), 0);
    EXPECT_EQ(o->open(&c[4], nullptr, nullptr), -1);
    EXPECT_TRUE(fake::logged("STREAM_EXTERNAL: too many instances"));
    // With no hook set, a write still reports its full size.
    EXPECT_EQ(o->write(&c[0], 100, "x"), 100);

    mw_stream_external_set_hook(ext_hook);
    // The description is set on the handle before the write that uses it. The write puts its own
    // data pointer in place of 0x1000, while 1, 2, 3 and 0x2000 pass through.
    mw_stream_frame_info_t d{9, 1, 2, 3, 0x1f5, 0x1000, 0x2000};
    EXPECT_EQ(o->set_param(&c[1], MW_STREAM_FRAME_INFO, reinterpret_cast<std::uintptr_t>(&d)), 0);
    EXPECT_EQ(o->set_param(&c[1], MW_STREAM_BUF_SIZE, 1), -1);
    EXPECT_TRUE(fake::logged("STREAM_EXTERNAL: PARAM_SET ID unknown"));
    static const char data[300] = {};
    EXPECT_EQ(o->write(&c[1], 300, data), 300);
    EXPECT_EQ(g_frame.tag, 0x43444554u);
    EXPECT_EQ(g_frame.word1, 1u);
    EXPECT_EQ(g_frame.word2, 2u);
    EXPECT_EQ(g_frame.word3, 3u);
    // Only the low byte of 0x1f5 is kept, below the size of the write: 300 << 8 is 0x12c00, which
    // gives 0x12cf5.
    EXPECT_EQ(g_frame.flags_size, 0xf5u | 300u << 8);
    EXPECT_EQ(g_frame.data, reinterpret_cast<std::uintptr_t>(data));
    EXPECT_EQ(g_frame.word7, 0x2000u);
    EXPECT_EQ(o->close(&c[1]), 0);
    EXPECT_EQ(c[1].priv, nullptr);
    EXPECT_EQ(o->close(&c[1]), -1);
    EXPECT_TRUE(fake::logged("VLTA custom io private_context of stream has NULL"));
    // The close freed one of the four instances, so the handle refused above now opens.
    EXPECT_EQ(o->open(&c[4], nullptr, nullptr), 0);
    EXPECT_EQ(o->geteos(&c[4]), 0);
    EXPECT_TRUE(fake::logged("str_custom_eos"));
    // The hook is global and would otherwise stay set for later tests.
    mw_stream_external_set_hook(nullptr);
  });
}

}  // namespace
