// The kernel layer of the USB library: the kernel's code is not kept, every
// error is -1.
#include "usb/os.h"

namespace {
int ok(ER e) { return e == E_OK ? 0 : -1; }
// Calls that let the kernel pick the ID return it as a positive number; zero and negative error
// codes both become -1.
int id_of(ER_ID id) { return id > 0 ? static_cast<int>(id) : -1; }
// Mode 1 ends the wait on any one bit of the pattern; every other value needs them all. With
// pattern 0x6 and only bit 0x2 set, mode 1 returns while mode 0 goes on waiting.
MODE mode_of(const usb_os_flg_wait_t* w) { return w->mode == 1 ? TWF_ORW : TWF_ANDW; }

// After a wait: the bits that were waited for and found are consumed.
int consume(ER e, usb_os_flg_wait_t* w, FLGPTN found) {
  if (e != E_OK) return -1;
  if (w->found != nullptr) *w->found = found;
  // clr_flg keeps the bits that are 1 in its argument, hence the complement. Pattern 0x6 with
  // found 0x5 passes ~0x4: bit 0x4 goes, and 0x1 stays for whoever waits on it.
  return ok(clr_flg(w->flgid, ~(found & w->pattern)));
}
}  // namespace

int usb_os_cre_tsk(ID id, const T_CTSK* rec) {
  if (rec == nullptr) return -1;
  // The copy is shallow: pointers inside the record still lead to the caller's memory.
  const T_CTSK c = *rec;
  return ok(cre_tsk(id, &c));
}
// Success is the new ID, above 0, where usb_os_cre_tsk returns 0, so callers must test for a
// negative result.
int usb_os_acre_tsk(const T_CTSK* rec) {
  if (rec == nullptr) return -1;
  const T_CTSK c = *rec;
  return id_of(acre_tsk(&c));
}
int usb_os_act_tsk(ID id) { return ok(act_tsk(id)); }
int usb_os_iact_tsk(ID id) { return ok(iact_tsk(id)); }
int usb_os_ter_tsk(ID id) { return ok(ter_tsk(id)); }
int usb_os_slp_tsk(void) { return ok(slp_tsk()); }
int usb_os_dly_tsk(RELTIM ms) { return ok(dly_tsk(ms)); }
// Wakeups are counted by the kernel: one sent before the task sleeps makes its next usb_os_slp_tsk
// return at once, so it is not lost.
int usb_os_wup_tsk(ID id) { return ok(wup_tsk(id)); }
int usb_os_del_tsk(ID id) { return ok(del_tsk(id)); }
int usb_os_iwup_tsk(ID id) { return ok(iwup_tsk(id)); }
int usb_os_get_tid(void) {
  ID id = 0;
  return get_tid(&id) == E_OK ? static_cast<int>(id) : -1;
}

int usb_os_cre_flg(ID id, const T_CFLG* rec) {
  if (rec == nullptr) return -1;
  const T_CFLG c = *rec;
  return ok(cre_flg(id, &c));
}
int usb_os_acre_flg(const T_CFLG* rec) {
  if (rec == nullptr) return -1;
  const T_CFLG c = *rec;
  return id_of(acre_flg(&c));
}
int usb_os_del_flg(ID id) { return ok(del_flg(id)); }
int usb_os_wai_flg(usb_os_flg_wait_t* w) {
  if (w == nullptr) return -1;
  FLGPTN found = 0;
  const ER e = wai_flg(w->flgid, w->pattern, mode_of(w), &found);
  return consume(e, w, found);
}
int usb_os_twai_flg(usb_os_flg_wait_t* w) {
  if (w == nullptr) return -1;
  FLGPTN found = 0;
  // A timeout is an error like any other here: the result is -1, no bits are cleared and *w->found
  // is left as it was.
  const ER e = twai_flg(w->flgid, w->pattern, mode_of(w), &found, static_cast<TMO>(w->timeout));
  return consume(e, w, found);
}
// Unlike the two waits above, a successful poll leaves the bits set, so a later wait or poll can
// still find them.
int usb_os_pol_flg(usb_os_flg_wait_t* w) {
  if (w == nullptr) return -1;
  FLGPTN found = 0;
  const ER e = pol_flg(w->flgid, w->pattern, mode_of(w), &found);
  if (e != E_OK) return -1;
  if (w->found != nullptr) *w->found = found;
  return 0;
}
int usb_os_set_flg(ID id, FLGPTN pattern) { return ok(set_flg(id, pattern)); }
int usb_os_iset_flg(ID id, FLGPTN pattern) { return ok(iset_flg(id, pattern)); }
// The pattern goes to the kernel unchanged, so its 0 bits are the ones cleared: to clear 0x4 pass
// ~0x4, not 0x4.
int usb_os_clr_flg(ID id, FLGPTN pattern) { return ok(clr_flg(id, pattern)); }
int usb_os_ref_flg(ID id, T_RFLG* rec) { return rec == nullptr ? -1 : ok(ref_flg(id, rec)); }

int usb_os_cre_sem(ID id, const T_CSEM* rec) {
  if (rec == nullptr) return -1;
  const T_CSEM c = *rec;
  return ok(cre_sem(id, &c));
}
int usb_os_acre_sem(const T_CSEM* rec) {
  if (rec == nullptr) return -1;
  const T_CSEM c = *rec;
  return id_of(acre_sem(&c));
}
int usb_os_del_sem(ID id) { return ok(del_sem(id)); }
int usb_os_wai_sem(ID id) { return ok(wai_sem(id)); }
int usb_os_twai_sem(void) { return -1; }
int usb_os_sig_sem(ID id) { return ok(sig_sem(id)); }
int usb_os_isig_sem(ID id) { return ok(isig_sem(id)); }

int usb_os_def_inh(INHNO number, INTHDR handler) {
  const T_DINH d{TA_HLNG, handler};
  return ok(def_inh(number, &d));
}
// Numbers above 191 are refused before the kernel sees them: 191 is passed on, 192 gives -1.
int usb_os_ena_int(INHNO number) { return number > 191 ? -1 : ok(ena_int(number)); }
int usb_os_dis_int(INHNO number) { return number > 191 ? -1 : ok(dis_int(number)); }

int usb_os_cre_cyc(ID id, const T_CCYC* rec) {
  if (rec == nullptr) return -1;
  const T_CCYC c = *rec;
  return ok(cre_cyc(id, &c));
}
int usb_os_acre_cyc(const T_CCYC* rec) {
  if (rec == nullptr) return -1;
  const T_CCYC c = *rec;
  return id_of(acre_cyc(&c));
}
int usb_os_del_cyc(ID id) { return ok(del_cyc(id)); }
int usb_os_sta_cyc(ID id) { return ok(sta_cyc(id)); }
int usb_os_stp_cyc(ID id) { return ok(stp_cyc(id)); }
// Until usb_os_unl_cpu the kernel holds back task switches, and calls that could block fail, so
// the locked stretch must be short and free of waits.
int usb_os_loc_cpu(void) { return ok(loc_cpu()); }
int usb_os_unl_cpu(void) { return ok(unl_cpu()); }
