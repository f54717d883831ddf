// Audio clock objects.
#include "dsp/audio_clk.h"

#include "sys/printk.h"

namespace {

// Stands in for a null handler at creation, so tick can call through the pointer without testing
// it.
void idle_handler(audio_clk_obj_t*) {}

// The cyclic handler's exinf carries the object's own address, set in create_audio_clk_obj; that
// is how one shared function serves many clocks.
void tick(VP_INT exinf) {
  auto* obj = reinterpret_cast<audio_clk_obj_t*>(exinf);
  obj->handler(obj);
}

int clk_start(audio_clk_obj_t* obj) {
  ER r = sta_cyc(obj->cyc_id);
  if (r != E_OK) return r;
  obj->active = 1;
  return 0;
}

// A failed stop leaves active as it was, so the flag changes only when the kernel call succeeded.
int clk_stop(audio_clk_obj_t* obj) {
  ER r = stp_cyc(obj->cyc_id);
  if (r == E_OK) obj->active = 0;
  return r;
}

}  // namespace

// The caller may pass a null obj; the object is then created and started, but its address is not
// handed back.
int create_audio_clk_obj(ID pool, std::uint32_t period, audio_clk_handler_t handler, audio_clk_obj_t** obj) {
  VP blk = nullptr;
  if (pget_mpl(pool, sizeof(audio_clk_obj_t), &blk) != E_OK || blk == nullptr) {
    printk("create_audio_clk_obj:: Can not allocate memory");
    return -1;
  }
  auto* o = static_cast<audio_clk_obj_t*>(blk);
  *o = {};
  o->pool = static_cast<std::int16_t>(pool);
  o->period = period;
  o->handler = handler != nullptr ? handler : idle_handler;
  T_CCYC cc{};
  cc.cycatr = TA_HLNG;
  cc.exinf = reinterpret_cast<VP_INT>(o);
  cc.cychdr = tick;
  cc.cyctim = period;
  cc.cycphs = 0;
  ER_ID id = acre_cyc(&cc);
  if (id < 0) {
    // Nothing will ever own the block: give it back.
    rel_mpl(pool, blk);
    if (obj) *obj = nullptr;
    return id;
  }
  o->cyc_id = static_cast<std::int16_t>(id);
  o->start = clk_start;
  o->stop = clk_stop;
  o->active = 0;
  o->user1 = 0;
  o->user2 = 0;
  if (obj) *obj = o;
  o->start(o);
  return 0;
}

// Each step returns early on failure, so the block goes back to its pool only after the cyclic
// handler has been stopped and deleted.
int delete_audio_clk_obj(audio_clk_obj_t* obj) {
  if (obj == nullptr) return -1;
  // The handler must be gone before its object is: a tick after the free
  // would run on freed memory.
  ER r = stp_cyc(obj->cyc_id);
  if (r != E_OK) return r;
  obj->active = 0;
  r = del_cyc(obj->cyc_id);
  if (r != E_OK) return r;
  if (rel_mpl(obj->pool, obj) != E_OK) {
    printk("delete_audio_clk_obj:: Can not free memory");
    return -1;
  }
  return r;
}
