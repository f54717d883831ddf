// The format class: registration, lending, parameters, probing by name and
// the dispatch of the general services.
#include <gtest/gtest.h>

#include <string>

#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw_fixture.h"

namespace {

// The commands take plain integers, so each pointer argument has to be cast.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Counts the calls of both init functions, which shows whether a registration got as far as init.
int g_inits = 0;
int init_fails() { return ++g_inits, -1; }
int init_ok() { return ++g_inits, 0; }
int set_seen = 0;
// The answer shows what arrived: -1 for a non-null context, else the value plus one. The id is
// left in set_seen.
int t_set(ctx_format_t* ctx, std::uint32_t id, VP_INT value) {
  set_seen = static_cast<int>(id);
  return ctx ? -1 : static_cast<int>(value) + 1;
}
int t_get(ctx_format_t*, std::uint32_t, VP_INT value) { return static_cast<int>(value) * 2; }
int t_func(std::uint32_t sub, VP_INT) { return sub == MW_FMT_GET_KIND ? 1 : -1; }
// Differs from kPlain only in its init, so a different outcome can only come from that.
const mw_format_ops kBroken{init_fails, t_set, t_get, nullptr, nullptr, nullptr, t_func};
const mw_format_ops kPlain{init_ok, t_set, t_get, nullptr, nullptr, nullptr, t_func};

// Every format in the start-up order.
const mw_format_ops* const kStartup[] = {
    &fmt_dummymux,   &fmt_avchdmux,   &fmt_avchdthmmux, &fmt_tsmux,          &fmt_rttsmux,    &fmt_usbmux,
    &fmt_msmp4mux,   &fmt_mp4mux,     &fmt_movmux,      &fmt_3gpmux,         &fmt_custommux,  &fmt_exifmux,
    &fmt_dngmux,     &fmt_wavmux,     &fmt_avimux,      &fmt_isodemux,       &fmt_avchddemux, &fmt_avchdthmdemux,
    &fmt_tsdemux,    &fmt_exifdemux,  &fmt_ac3demux,    &fmt_aacdemux,       &fmt_mp3demux,   &fmt_wavdemux,
    &fmt_avidemux,   &fmt_isoedit,    &fmt_avchd_file_edit, &fmt_tsmarkedit, &fmt_exifedit,   &fmt_aviedit,
};

class FmtRegistry : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    // A global keeps its count from one test to the next, so it is cleared here.
    g_inits = 0;
  }
  // An id is the slot a format lands in, so registering in table order makes each id equal its
  // position in kStartup, as long as no init fails. ASSERT_EQ needs the void return type.
  static void register_startup() {
    for (const mw_format_ops* ops : kStartup) {
      std::int32_t id = -2;
      ASSERT_EQ(mw_format_cmd(MW_FMT_REGISTER, w(ops), w(&id)), 0);
    }
  }
  // Looks only at the slots in use and answers the id, or -1 for a format that is not registered.
  static int id_of(const mw_format_ops* ops) {
    for (int i = 0; i < mw_registry.format_count; ++i)
      if (mw_registry.formats[i] == ops) return i;
    return -1;
  }
};

TEST_F(FmtRegistry, RegistrationCountsSkipsFailedInitsAndStopsAt31) {
  std::int32_t id = 7;
  // A failed init is not a failed command: the command answers 0, and only the id of -1 tells the
  // caller.
  EXPECT_EQ(mw_format_cmd(MW_FMT_REGISTER, w(&kBroken), w(&id)), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(mw_registry.format_count, 0);
  EXPECT_EQ(mw_format_cmd(MW_FMT_REGISTER, w(&kPlain), w(&id)), 0);
  EXPECT_EQ(id, 0);  // the id the failed one would have had
  // Slot 0 is taken, so this fills the remaining ones and leaves the registry full.
  for (int i = 1; i < MW_MAX_FORMATS; ++i) {
    ASSERT_EQ(mw_format_cmd(MW_FMT_REGISTER, w(&kPlain), w(&id)), 0);
    EXPECT_EQ(id, i);
  }
  int inits = g_inits;
  // A marker: a refused registration must not write the caller's id, unlike a failed init, which
  // sets it to -1.
  id = 99;
  EXPECT_EQ(mw_format_cmd(MW_FMT_REGISTER, w(&kPlain), w(&id)), -1);
  EXPECT_EQ(id, 99);
  EXPECT_EQ(g_inits, inits);  // init not called
  EXPECT_TRUE(fake::logged("Too many MW format implementation were registered."));
}

TEST_F(FmtRegistry, LendReleaseAndParametersCheckTheId) {
  std::int32_t id = 0;
  mw_format_cmd(MW_FMT_REGISTER, w(&kPlain), w(&id));
  const mw_format_ops* lent = nullptr;
  // Only id 0 is registered. The bad ones are the first empty slot, a negative id and the table
  // size itself.
  for (VP_INT bad : {VP_INT{1}, VP_INT{-1}, VP_INT{31}}) {
    EXPECT_EQ(mw_format_cmd(MW_FMT_GET_IMPL, bad, w(&lent)), -1);
    EXPECT_TRUE(fake::logged("MW didn't have such format implementation -- " + std::to_string(bad)));
  }
  EXPECT_EQ(lent, nullptr);
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_IMPL, 0, w(&lent)), 0);
  EXPECT_EQ(lent, &kPlain);
  // Release takes the address of the caller's pointer as its first argument, where lending takes
  // it as the second, and clears that pointer.
  EXPECT_EQ(mw_format_cmd(MW_FMT_RELEASE_IMPL, w(&lent), 0), 0);
  EXPECT_EQ(lent, nullptr);
  EXPECT_EQ(mw_registry.formats[0], &kPlain);  // the slot stays usable
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_IMPL, 0, w(&lent)), 0);
  // Parameters: {context, parameter id, value} to set and get.
  VP_INT rec[3] = {0, static_cast<VP_INT>(0xb3008009u), 41};
  // The record's null context makes t_set answer 41 + 1; t_get below doubles the same value to 82.
  EXPECT_EQ(mw_format_cmd(MW_FMT_SET_PARAM, 0, w(rec)), 42);
  EXPECT_EQ(set_seen, static_cast<int>(0xb3008009u));
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_PARAM, 0, w(rec)), 82);
  ctx_format_t ctx{};
  rec[0] = w(&ctx);
  EXPECT_EQ(mw_format_cmd(MW_FMT_SET_PARAM, 0, w(rec)), -1);  // the context reaches set
  // The answer is the same -1 that t_set gives for a context, so only the log shows that id 3 was
  // refused before any format was called.
  EXPECT_EQ(mw_format_cmd(MW_FMT_SET_PARAM, 3, w(rec)), -1);
  EXPECT_TRUE(fake::logged("MW didn't have such format implementation -- 3"));
}

TEST_F(FmtRegistry, StartupOrderAndProbes) {
  run([] { register_startup(); });  // the ISO brands' init makes a kernel mutex
  // One slot stays free, and id 30 serves as the empty slot in the checks below.
  ASSERT_EQ(mw_registry.format_count, 30);
  // The fifteen muxers take ids 0 to 14. Changing the order of kStartup shifts the ids used in
  // this test.
  EXPECT_EQ(id_of(&fmt_isodemux), 15);
  EXPECT_EQ(id_of(&fmt_aviedit), 29);
  // Starts at a format that is not registered, so a stale pointer cannot pass for a result.
  const mw_format_ops* found = &kPlain;
  // A hit answers 1 and the extension matches in either case. Muxers registered earlier take MOV
  // as well, so the search has to go by kind too.
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_DEMUXER, w(u"D:\\DCIM\\A.mov"), w(&found)), 1);
  EXPECT_EQ(found, &fmt_isodemux);
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_DEMUXER, w(u"D:\\P.jpeg"), w(&found)), 1);
  EXPECT_EQ(found, &fmt_exifdemux);
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_DEMUXER, w(u"D:\\C.mts"), w(&found)), 1);
  EXPECT_EQ(found, &fmt_avchddemux);
  found = &kPlain;
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_DEMUXER, w(u"D:\\NODOT"), w(&found)), 0);
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_DEMUXER, w(u"D:\\A.XYZ"), w(&found)), 0);
  EXPECT_EQ(found, &kPlain);  // left unchanged
  // The AVI muxer has a lower id and accepts the same extension; asking for an editor must pass it
  // by.
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_EDITOR, w(u"D:\\A.AVI"), w(&found)), 1);
  EXPECT_EQ(found, &fmt_aviedit);
  EXPECT_EQ(mw_format_cmd(MW_FMT_FIND_EDITOR, w(u"D:\\A.TS"), w(&found)), 1);
  EXPECT_EQ(found, &fmt_tsmarkedit);
  // Kinds by id; an empty slot answers 0.
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_KIND, 7, 0), 1);
  // The kinds seen here are 1 for a muxer, 2 for a demuxer and 4 for an editor.
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_KIND, 15, 0), 2);
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_KIND, 27, 0), 4);
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_KIND, 30, 0), 0);
  // A bad id gives 0 here, whereas lending a format with a bad id gives -1.
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_KIND, -1, 0), 0);
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_MIN_SPACE, 30, 0), 0);
}

struct ProbeCase {
  const mw_format_ops* ops;
  const char16_t* name;
  // -1 refuses the name. Acceptance is 1 from the AVCHD and transport stream muxers in the list
  // and 0 from the other tables, so a caller must test for a negative answer, not for zero.
  int answer;
};

TEST_F(FmtRegistry, ExtensionProbesOfEachTable) {
  // Some answers are easy to get wrong: fmt_dummymux takes an unknown extension but not a name
  // without one, fmt_mp4mux takes a lone "m", and fmt_tsdemux refuses M2TS although fmt_rttsmux
  // accepts it.
  const ProbeCase cases[] = {
      {&fmt_dummymux, u"A.X", 0},      {&fmt_dummymux, u"A", -1},      {&fmt_usbmux, u"A.", -1},
      {&fmt_avchdmux, u"A.MTS", 1},    {&fmt_avchdmux, u"A.m2ts", 1},  {&fmt_avchdmux, u"A.TS", -1},
      {&fmt_tsmux, u"A.ts", 1},        {&fmt_rttsmux, u"A.M2TS", 1},   {&fmt_tsmux, u"A.MP4", -1},
      {&fmt_mp4mux, u"A.mp4", 0},      {&fmt_mp4mux, u"A.m", 0},       {&fmt_mp4mux, u"A.", -1},
      {&fmt_msmp4mux, u"A.MP4", 0},    {&fmt_movmux, u"A.MOV", 0},     {&fmt_movmux, u"A.MP4", -1},
      {&fmt_3gpmux, u"A.3gp", 0},      {&fmt_exifmux, u"A.JPG", 0},    {&fmt_dngmux, u"A.DNG", 0},
      {&fmt_wavmux, u"A.WAV", 0},      {&fmt_avimux, u"A.AVI", 0},     {&fmt_isodemux, u"A.MOV", 0},
      {&fmt_exifdemux, u"A.THM", 0},   {&fmt_exifdemux, u"A.JPEG", 0}, {&fmt_ac3demux, u"A.AC3", 0},
      {&fmt_aacdemux, u"A.AAC", 0},    {&fmt_mp3demux, u"A.MP3", 0},   {&fmt_tsdemux, u"A.M2TS", -1},
      {&fmt_tsdemux, u"A.ts", 0},
      {&fmt_avchdthmdemux, u"A.TDT", 0}, {&fmt_tsmarkedit, u"A.TS", 0}, {&fmt_isoedit, u"A.AVI", -1},
      {&fmt_avchdthmmux, u"A.tdt", 0}, {&fmt_avchdthmmux, u"A.THM", -1}, {&fmt_avchdthmdemux, u"A.MTS", -1},
  };
  // The probe is called straight from each table, so nothing needs registering and no init runs. A
  // failure prints the name and the loop goes on.
  for (const ProbeCase& c : cases)
    EXPECT_EQ(c.ops->func(MW_FMT_PROBE_EXTENSION, w(c.name)), c.answer) << fake::narrow(c.name);
}

TEST_F(FmtRegistry, UnbuiltFormatsSayWhatTheyAre) {
  ctx_format_t ctx{};
  EXPECT_EQ(fmt_usbmux.func(MW_FMT_GET_KIND, 0), 1);
  EXPECT_EQ(fmt_exifedit.func(MW_FMT_GET_KIND, 0), 4);
  // An unbuilt format still tells its kind, so it can be registered and searched; it fails only
  // when opened.
  EXPECT_EQ(fmt_usbmux.open(&ctx), -1);
  EXPECT_TRUE(fake::logged("usbmux: not built"));
  // The AVI demuxer is built: it names the command it does not know.
  EXPECT_EQ(fmt_avidemux.func(MW_FMT_GET_MIN_SPACE, 0), -1);
  EXPECT_TRUE(fake::logged("AVIDEMUX fmt_avidemux_func() no such command 0x"));
  EXPECT_EQ(fmt_avidemux.func(MW_FMT_GET_KIND, 0), 2);
  // The AVI edit manager is built: it names a code it does not know, and
  // maker data without an editor record is refused.
  EXPECT_EQ(fmt_aviedit.process(&ctx, 0x18, 0, 0), -1);
  EXPECT_TRUE(fake::logged("fmt_aviedit_process: unknown function"));
  EXPECT_EQ(fmt_aviedit.process(&ctx, 0x17, 0, 0), -1);
  EXPECT_EQ(fmt_aviedit.func(MW_FMT_GET_KIND, 0), 4);
  // The AVI muxer is built: it answers for itself.
  EXPECT_EQ(fmt_avimux.func(MW_FMT_GET_KIND, 0), 1);
  EXPECT_EQ(fmt_avimux.func(MW_FMT_GET_MIN_SPACE, 0), 1024);
  EXPECT_EQ(fmt_avimux.func(0xb3000119u, 0), -1);
  EXPECT_TRUE(fake::logged("AVIMUX fmt_avimux_func() no such command 0xb3000119"));
  // The ISO brands are built: they answer for themselves.
  EXPECT_EQ(fmt_mp4mux.func(MW_FMT_GET_KIND, 0), 1);
  EXPECT_EQ(fmt_3gpmux.func(0xb3000119u, 0), -1);
  EXPECT_TRUE(fake::logged("3GPMUX fmt_3gpmux_func() no such command 0xb3000119"));
  EXPECT_EQ(fmt_msmp4mux.func(MW_FMT_GET_KIND, 0), 1);
  // Two neighbouring codes get different answers, 0 and -1, so the codes cannot be treated as one
  // range.
  EXPECT_EQ(fmt_msmp4mux.func(0xb3000112u, 0), 0);
  EXPECT_EQ(fmt_msmp4mux.func(0xb3000113u, 0), -1);
  EXPECT_EQ(fmt_msmp4mux.func(0xb3000119u, 0), -1);
  EXPECT_TRUE(fake::logged("MSMP4MUX fmt_msmp4mux_func() no such command 0xb3000119"));
}

TEST_F(FmtRegistry, GeneralCommandsAreDispatchedByNumber) {
  // Codes outside the general group get a message of their own, "Unknown cmd" instead of "Unknown
  // general func cmd".
  EXPECT_EQ(mw_format_cmd(0xb3000006u, 0, 0), -1);
  EXPECT_TRUE(fake::logged("mw_format_func(): Unknown cmd 0xb3000006"));
  // A format's own func knows this code, but the general dispatcher does not pass it on.
  EXPECT_EQ(mw_format_cmd(MW_FMT_PROBE_EXTENSION, 0, 0), -1);
  EXPECT_TRUE(fake::logged("mw_format_func(): Unknown general func cmd 0xb3000111"));
  EXPECT_EQ(mw_format_cmd(0xb300011bu, 0, 0), -1);
  EXPECT_TRUE(fake::logged("mw_format_func(): Unknown general func cmd 0xb300011b"));
  auto lines = fake::s().log.size();
  // Refused like the others but without a log line, so the check is that the log has not grown.
  EXPECT_EQ(mw_format_cmd(0xb300010eu, 0, 0), -1);
  EXPECT_EQ(fake::s().log.size(), lines);  // silent
  // The file type command takes the name as its second argument, the media class command below as
  // its first.
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_FILE_TYPE, 0, w(u"A.MOV")), 2);
  EXPECT_EQ(mw_format_cmd(MW_FMT_GET_MEDIA_CLASS, w(u"A.WAV"), 0), 3);
  ctx_format_t* ctx = nullptr;
  EXPECT_EQ(mw_format_cmd(MW_FMT_ALLOC_CONTEXT, w(&ctx), 0), 0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(mw_format_cmd(MW_FMT_RELEASE_CONTEXT, 0, w(ctx)), 0);
  ctx_format_t stray{};
  // A context that did not come from the allocator, here one on the stack, is refused.
  EXPECT_EQ(mw_format_cmd(MW_FMT_RELEASE_CONTEXT, 0, w(&stray)), -1);
}

}  // namespace
