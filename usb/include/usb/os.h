// The USB library's kernel layer: one function per kernel service, each
// passing its arguments through and answering 0 for success and -1 for any
// kernel error (or the created id).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Wait record of the event-flag calls.
struct usb_os_flg_wait_t {
  FLGPTN* found;        // the pattern found
  std::uint16_t flgid;
  std::uint32_t pattern;
  std::uint32_t mode;   // 1: any of the bits, else all of them
  std::uint32_t timeout;  // timed wait only (ms)
};

int usb_os_cre_tsk(ID id, const T_CTSK* rec);
int usb_os_acre_tsk(const T_CTSK* rec);
int usb_os_act_tsk(ID id);
int usb_os_iact_tsk(ID id);
int usb_os_ter_tsk(ID id);
int usb_os_slp_tsk(void);
int usb_os_dly_tsk(RELTIM ms);
int usb_os_wup_tsk(ID id);
int usb_os_del_tsk(ID id);
int usb_os_iwup_tsk(ID id);
int usb_os_get_tid(void);
int usb_os_cre_flg(ID id, const T_CFLG* rec);
int usb_os_acre_flg(const T_CFLG* rec);
int usb_os_del_flg(ID id);
int usb_os_wai_flg(usb_os_flg_wait_t* w);
int usb_os_twai_flg(usb_os_flg_wait_t* w);
int usb_os_pol_flg(usb_os_flg_wait_t* w);
int usb_os_set_flg(ID id, FLGPTN pattern);
int usb_os_iset_flg(ID id, FLGPTN pattern);
int usb_os_clr_flg(ID id, FLGPTN pattern);
int usb_os_ref_flg(ID id, T_RFLG* rec);
int usb_os_cre_sem(ID id, const T_CSEM* rec);
int usb_os_acre_sem(const T_CSEM* rec);
int usb_os_del_sem(ID id);
int usb_os_wai_sem(ID id);
int usb_os_twai_sem(void);
int usb_os_sig_sem(ID id);
int usb_os_isig_sem(ID id);
int usb_os_def_inh(INHNO number, INTHDR handler);
int usb_os_ena_int(INHNO number);
int usb_os_dis_int(INHNO number);
int usb_os_cre_cyc(ID id, const T_CCYC* rec);
int usb_os_acre_cyc(const T_CCYC* rec);
int usb_os_del_cyc(ID id);
int usb_os_sta_cyc(ID id);
int usb_os_stp_cyc(ID id);
int usb_os_loc_cpu(void);
int usb_os_unl_cpu(void);
