// uITRON 4.0 kernel services of the kernel kit: types, constants and calls.
//
// The kit runs the firmware on one simulated CPU with strict priorities and a
// 1 ms tick on virtual time. Words that may carry a pointer (VP_INT, data
// queue words, extended information) are pointer-sized on the host.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------------ types
typedef std::int8_t B;
typedef std::int16_t H;
typedef std::int32_t W;
typedef std::uint8_t UB;
typedef std::uint16_t UH;
typedef std::uint32_t UW;
typedef std::int32_t INT;
typedef std::uint32_t UINT;
typedef std::int32_t BOOL;
// E_OK is zero and errors are negative.
typedef std::int32_t ER;
typedef std::int32_t ID;
// A smaller number is more urgent.
typedef std::int32_t PRI;
typedef std::int32_t TMO;      // milliseconds, TMO_POL or TMO_FEVR
typedef std::uint32_t RELTIM;  // milliseconds
typedef std::uint32_t ATR;
typedef std::uint32_t STAT;
typedef std::uint32_t MODE;
typedef std::uint32_t FLGPTN;
typedef std::uint32_t INHNO;
typedef std::uint32_t EXCNO;
typedef std::uint32_t TEXPTN;
// Wider than W or INT on a 64-bit host; a pointer passed through those would be cut.
typedef std::intptr_t VP_INT;
typedef std::size_t SIZE;
typedef void* VP;
// One word for a count or an error: test for < 0, since comparing with E_OK takes a positive count
// for a failure. ER_ID works the same way with ids.
typedef std::int32_t ER_UINT;
typedef std::int32_t ER_ID;
typedef std::int32_t ER_BOOL;

// System time in milliseconds: utime holds the upper 16 bits, ltime the lower 32.
typedef struct t_systim {
  // The time is utime * 2^32 + ltime. ltime alone wraps after about 49.7 days, so intervals across
  // that point need both words.
  UH utime;
  UW ltime;
} SYSTIM;

// exinf comes from the creation record, or is stacd when sta_tsk starts the task.
typedef void (*TASK)(VP_INT exinf);
typedef void (*CYCHDR)(VP_INT exinf);
typedef void (*ALMHDR)(VP_INT exinf);
typedef void (*INTHDR)(void);
typedef void (*TEXRTN)(TEXPTN texptn, VP_INT exinf);
struct T_EXCINF;
typedef void (*EXCHDR)(const T_EXCINF* excinf);
typedef void (*INIRTN)(void);

// ------------------------------------------------------------------ constants
#define TRUE 1
#define FALSE 0
#define E_OK 0

#define E_SYS (-5)
#define E_NOSPT (-9)
#define E_RSFN (-10)
#define E_RSATR (-11)
#define E_PAR (-17)
#define E_ID (-18)
// The kit reports the call and runs the context_error hook before the service answers this.
#define E_CTX (-25)
#define E_MACV (-26)
#define E_OACV (-27)
#define E_ILUSE (-28)
#define E_NOMEM (-33)
#define E_NOID (-34)
#define E_OBJ (-41)
#define E_NOEXS (-42)
#define E_QOVR (-43)
// This and the next two end a wait without its condition being met: released by rel_wai, timed
// out, or the object deleted. After E_DLT the id must not be used again.
#define E_RLWAI (-49)
#define E_TMOUT (-50)
#define E_DLT (-51)
#define E_CLS (-52)
#define E_WBLK (-57)
#define E_BOVR (-58)

// Attribute values are shared between object types: 0x02 is TA_ACT for a task, TA_WMUL for an
// event flag, TA_MPRI for a mailbox and TA_STA for a cyclic handler. Combine only those of one
// type.
#define TA_NULL 0u
#define TA_HLNG 0x00u
#define TA_ASM 0x01u
#define TA_TFIFO 0x00u
#define TA_TPRI 0x01u
#define TA_MFIFO 0x00u
#define TA_MPRI 0x02u
#define TA_ACT 0x02u
#define TA_RSTR 0x04u
#define TA_WSGL 0x00u
#define TA_WMUL 0x02u
#define TA_CLR 0x04u
#define TA_INHERIT 0x02u
// Not a bit of its own but 0x02 and 0x01 together, so testing for TA_INHERIT with & also matches
// it; compare the whole protocol value.
#define TA_CEILING 0x03u
#define TA_STA 0x02u
#define TA_PHS 0x04u

#define TMO_POL 0
#define TMO_FEVR (-1)
#define TMO_NBLK (-2)

// Zero, so it can be recognised only by TWF_ORW being absent. For waiptn 0x05, TWF_ANDW waits for
// bits 0 and 2 together, TWF_ORW for either.
#define TWF_ANDW 0x00u
#define TWF_ORW 0x01u

// Ids and priorities start at 1, which leaves 0 free for these special meanings.
#define TSK_SELF 0
#define TSK_NONE 0
#define TPRI_SELF 0
#define TPRI_INI 0

#define TTS_RUN 0x01u
#define TTS_RDY 0x02u
#define TTS_WAI 0x04u
#define TTS_SUS 0x08u
// TTS_WAI | TTS_SUS: to ask whether a task waits, test the bit rather than compare with TTS_WAI.
#define TTS_WAS 0x0cu
#define TTS_DMT 0x10u

#define TTW_SLP 0x0001u
#define TTW_DLY 0x0002u
#define TTW_SEM 0x0004u
#define TTW_FLG 0x0008u
#define TTW_SDTQ 0x0010u
#define TTW_RDTQ 0x0020u
#define TTW_MBX 0x0040u
#define TTW_MTX 0x0080u
#define TTW_MPF 0x2000u
#define TTW_MPL 0x4000u

#define TTEX_ENA 0x00u
#define TTEX_DIS 0x01u

#define TCYC_STP 0x00u
#define TCYC_STA 0x01u
#define TALM_STP 0x00u
#define TALM_STA 0x01u

#define TMIN_TPRI 1
#define TMAX_TPRI 255
#define TMIN_MPRI 1
#define TMAX_MPRI 255
// One activation can be queued while the task is active; a further act_tsk answers E_QOVR.
#define TMAX_ACTCNT 1u
#define TMAX_WUPCNT 255u
// Suspension does not nest: a second sus_tsk answers E_QOVR and one rsm_tsk lets the task go on.
#define TMAX_SUSCNT 1u
#define TMAX_MAXSEM 0x7fffffffu
#define TBIT_FLGPTN 32

// Object limits of this kit.
#define KIT_MAX_TSK 96
#define KIT_MAX_SEM 256
#define KIT_MAX_FLG 256
#define KIT_MAX_DTQ 128
#define KIT_MAX_MBX 64
#define KIT_MAX_MTX 256
#define KIT_MAX_MPF 32
#define KIT_MAX_MPL 16
#define KIT_MAX_CYC 64
#define KIT_MAX_ALM 64
#define KIT_MAX_INTNO 128
#define KIT_MAX_EXCNO 8

// Counts host words: 16 entries take 128 bytes on a 64-bit host, not the 64 of a 32-bit target.
#define TSZ_DTQ(cnt) ((SIZE)(cnt) * sizeof(VP_INT))

// ------------------------------------------------------------------ records
typedef struct t_ctsk {
  ATR tskatr;
  VP_INT exinf;
  TASK task;
  PRI itskpri;
  SIZE stksz;  // the target's stack size; the kit gives every task a host stack
  VP stk;      // ignored for the same reason
} T_CTSK;

typedef struct t_rtsk {
  STAT tskstat;
  // The current priority; it is more urgent than tskbpri while a mutex raises the task.
  PRI tskpri;
  PRI tskbpri;
  // This, wobjid and lefttmo have a meaning only while tskstat contains TTS_WAI.
  STAT tskwait;
  ID wobjid;
  TMO lefttmo;
  UINT actcnt;
  UINT wupcnt;
  UINT suscnt;
} T_RTSK;

typedef struct t_rtst {
  STAT tskstat;
  STAT tskwait;
} T_RTST;

typedef struct t_dtex {
  ATR texatr;
  TEXRTN texrtn;
} T_DTEX;

typedef struct t_rtex {
  STAT texstat;
  TEXPTN pndptn;
} T_RTEX;

typedef struct t_csem {
  ATR sematr;
  // Must not exceed maxsem; a sig_sem that would pass maxsem answers E_QOVR.
  UINT isemcnt;
  UINT maxsem;
} T_CSEM;

typedef struct t_rsem {
  ID wtskid;
  UINT semcnt;
} T_RSEM;

typedef struct t_cflg {
  ATR flgatr;
  FLGPTN iflgptn;
} T_CFLG;

typedef struct t_rflg {
  ID wtskid;
  FLGPTN flgptn;
} T_RFLG;

typedef struct t_cdtq {
  ATR dtqatr;
  // May be 0: nothing is buffered then, and a sender waits until a receiver takes the word.
  UINT dtqcnt;
  VP dtq;  // the kit keeps its own storage; the area is not used
} T_CDTQ;

typedef struct t_rdtq {
  ID stskid;
  ID rtskid;
  UINT sdtqcnt;
} T_RDTQ;

// The link sits inside the sender's message, which is queued by address. The memory must stay
// valid and untouched, and must not be sent again, until a receiver has it.
typedef struct t_msg {
  struct t_msg* msgque;
} T_MSG;

// For mailboxes with TA_MPRI. The link must stay first, so that a T_MSG pointer also points to the
// whole record.
typedef struct t_msg_pri {
  T_MSG msgque;
  PRI msgpri;
} T_MSG_PRI;

typedef struct t_cmbx {
  ATR mbxatr;
  PRI maxmpri;
  VP mprihd;
} T_CMBX;

typedef struct t_rmbx {
  ID wtskid;
  T_MSG* pk_msg;
} T_RMBX;

typedef struct t_cmtx {
  ATR mtxatr;
  PRI ceilpri;
} T_CMTX;

typedef struct t_rmtx {
  ID htskid;
  ID wtskid;
} T_RMTX;

typedef struct t_cmpf {
  ATR mpfatr;
  UINT blkcnt;
  UINT blksz;
  VP mpf;  // the pool area, or NULL for the kit to provide one
} T_CMPF;

typedef struct t_rmpf {
  ID wtskid;
  UINT fblkcnt;
} T_RMPF;

typedef struct t_cmpl {
  ATR mplatr;
  SIZE mplsz;
  VP mpl;  // the pool area, or NULL for the kit to provide one
} T_CMPL;

// With free blocks of 100 and 60 bytes the total is 160 but the largest is 100, so a request for
// 120 has to wait.
typedef struct t_rmpl {
  ID wtskid;
  SIZE fmplsz;   // total free size
  UINT fblksz;   // largest block that can be taken at once
} T_RMPL;

typedef struct t_ccyc {
  ATR cycatr;
  VP_INT exinf;
  CYCHDR cychdr;
  // With cyctim 10, cycphs 3 and TA_STA the handler is due 3, 13 and 23 ms after creation.
  RELTIM cyctim;
  RELTIM cycphs;
} T_CCYC;

typedef struct t_rcyc {
  STAT cycstat;
  RELTIM lefttim;
} T_RCYC;

// Holds no time: sta_alm gives it at each start, and the handler then runs once.
typedef struct t_calm {
  ATR almatr;
  VP_INT exinf;
  ALMHDR almhdr;
} T_CALM;

typedef struct t_ralm {
  STAT almstat;
  RELTIM lefttim;
} T_RALM;

typedef struct t_dinh {
  ATR inhatr;
  INTHDR inthdr;
} T_DINH;

typedef struct t_dexc {
  ATR excatr;
  EXCHDR exchdr;
} T_DEXC;

// The simulated CPU's registers at the moment of an exception, as the
// exception entry hands them to a handler defined with def_exc.
struct T_EXCINF {
  EXCNO excno;
  // r0 to r12; the remaining registers have fields of their own.
  UW r[13];
  UW sp;
  UW lr;
  UW pc;
  UW cpsr;
};

typedef struct t_rsys {
  ID runtskid;
  BOOL cpu_locked;
  BOOL dsp_disabled;
  BOOL in_handler;
} T_RSYS;

// ------------------------------------------------------------------ services
// Tasks
ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk);
// The acre_ calls choose a free id and answer it, or a negative error such as E_NOID.
ER_ID acre_tsk(const T_CTSK* pk_ctsk);
ER del_tsk(ID tskid);
ER act_tsk(ID tskid);
// The forms with a leading i are for handlers, which cannot use the task forms.
ER iact_tsk(ID tskid);
ER_UINT can_act(ID tskid);
// Queues nothing: a task that is not dormant gives E_OBJ, unlike act_tsk.
ER sta_tsk(ID tskid, VP_INT stacd);
[[noreturn]] void ext_tsk(void);
[[noreturn]] void exd_tsk(void);
ER ter_tsk(ID tskid);
ER chg_pri(ID tskid, PRI tskpri);
ER get_pri(ID tskid, PRI* p_tskpri);
ER ref_tsk(ID tskid, T_RTSK* pk_rtsk);
ER ref_tst(ID tskid, T_RTST* pk_rtst);
// A wup_tsk that came earlier is counted, so this takes one from the count and returns at once.
ER slp_tsk(void);
ER tslp_tsk(TMO tmout);
ER wup_tsk(ID tskid);
ER iwup_tsk(ID tskid);
ER_UINT can_wup(ID tskid);
ER rel_wai(ID tskid);
ER irel_wai(ID tskid);
ER sus_tsk(ID tskid);
ER rsm_tsk(ID tskid);
ER frsm_tsk(ID tskid);
ER dly_tsk(RELTIM dlytim);
ER get_tid(ID* p_tskid);
ER iget_tid(ID* p_tskid);

// Task exceptions
ER def_tex(ID tskid, const T_DTEX* pk_dtex);
ER ras_tex(ID tskid, TEXPTN rasptn);
ER iras_tex(ID tskid, TEXPTN rasptn);
ER dis_tex(void);
ER ena_tex(void);
BOOL sns_tex(void);
ER ref_tex(ID tskid, T_RTEX* pk_rtex);

// Semaphores
ER cre_sem(ID semid, const T_CSEM* pk_csem);
ER_ID acre_sem(const T_CSEM* pk_csem);
ER del_sem(ID semid);
ER sig_sem(ID semid);
ER isig_sem(ID semid);
ER wai_sem(ID semid);
// The polling forms act like the timed ones with TMO_POL: E_TMOUT instead of a wait.
ER pol_sem(ID semid);
ER twai_sem(ID semid, TMO tmout);
ER ref_sem(ID semid, T_RSEM* pk_rsem);

// Event flags
ER cre_flg(ID flgid, const T_CFLG* pk_cflg);
ER_ID acre_flg(const T_CFLG* pk_cflg);
ER del_flg(ID flgid);
ER set_flg(ID flgid, FLGPTN setptn);
ER iset_flg(ID flgid, FLGPTN setptn);
// clrptn is a mask of bits to keep: 0x07 with clrptn 0x05 becomes 0x05. To clear a bit, pass its
// complement.
ER clr_flg(ID flgid, FLGPTN clrptn);
ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout);
ER ref_flg(ID flgid, T_RFLG* pk_rflg);

// Data queues
ER cre_dtq(ID dtqid, const T_CDTQ* pk_cdtq);
ER_ID acre_dtq(const T_CDTQ* pk_cdtq);
ER del_dtq(ID dtqid);
ER snd_dtq(ID dtqid, VP_INT data);
ER psnd_dtq(ID dtqid, VP_INT data);
ER ipsnd_dtq(ID dtqid, VP_INT data);
ER tsnd_dtq(ID dtqid, VP_INT data, TMO tmout);
// Does not wait: a full queue loses its oldest word to make room.
ER fsnd_dtq(ID dtqid, VP_INT data);
ER ifsnd_dtq(ID dtqid, VP_INT data);
ER rcv_dtq(ID dtqid, VP_INT* p_data);
ER prcv_dtq(ID dtqid, VP_INT* p_data);
ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout);
ER ref_dtq(ID dtqid, T_RDTQ* pk_rdtq);

// Mailboxes
ER cre_mbx(ID mbxid, const T_CMBX* pk_cmbx);
ER_ID acre_mbx(const T_CMBX* pk_cmbx);
ER del_mbx(ID mbxid);
ER snd_mbx(ID mbxid, T_MSG* pk_msg);
ER rcv_mbx(ID mbxid, T_MSG** ppk_msg);
ER prcv_mbx(ID mbxid, T_MSG** ppk_msg);
ER trcv_mbx(ID mbxid, T_MSG** ppk_msg, TMO tmout);
ER ref_mbx(ID mbxid, T_RMBX* pk_rmbx);

// Mutexes
ER cre_mtx(ID mtxid, const T_CMTX* pk_cmtx);
ER_ID acre_mtx(const T_CMTX* pk_cmtx);
ER del_mtx(ID mtxid);
// Not recursive: locking a mutex the task already holds answers E_ILUSE.
ER loc_mtx(ID mtxid);
ER ploc_mtx(ID mtxid);
ER tloc_mtx(ID mtxid, TMO tmout);
ER unl_mtx(ID mtxid);
ER ref_mtx(ID mtxid, T_RMTX* pk_rmtx);

// Fixed-size memory pools
ER cre_mpf(ID mpfid, const T_CMPF* pk_cmpf);
ER_ID acre_mpf(const T_CMPF* pk_cmpf);
ER del_mpf(ID mpfid);
ER get_mpf(ID mpfid, VP* p_blk);
ER pget_mpf(ID mpfid, VP* p_blk);
ER tget_mpf(ID mpfid, VP* p_blk, TMO tmout);
ER rel_mpf(ID mpfid, VP blk);
ER ref_mpf(ID mpfid, T_RMPF* pk_rmpf);

// Variable-size memory pools
ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl);
ER_ID acre_mpl(const T_CMPL* pk_cmpl);
ER del_mpl(ID mplid);
ER get_mpl(ID mplid, UINT blksz, VP* p_blk);
ER pget_mpl(ID mplid, UINT blksz, VP* p_blk);
ER tget_mpl(ID mplid, UINT blksz, VP* p_blk, TMO tmout);
ER rel_mpl(ID mplid, VP blk);
ER ref_mpl(ID mplid, T_RMPL* pk_rmpl);

// Time
ER set_tim(const SYSTIM* p_systim);
ER get_tim(SYSTIM* p_systim);
ER isig_tim(void);

// Cyclic and alarm handlers
ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc);
ER_ID acre_cyc(const T_CCYC* pk_ccyc);
ER del_cyc(ID cycid);
ER sta_cyc(ID cycid);
ER stp_cyc(ID cycid);
ER ref_cyc(ID cycid, T_RCYC* pk_rcyc);
ER cre_alm(ID almid, const T_CALM* pk_calm);
ER_ID acre_alm(const T_CALM* pk_calm);
ER del_alm(ID almid);
ER sta_alm(ID almid, RELTIM almtim);
ER ista_alm(ID almid, RELTIM almtim);
ER stp_alm(ID almid);
ER istp_alm(ID almid);
ER ref_alm(ID almid, T_RALM* pk_ralm);

// System state
ER rot_rdq(PRI tskpri);
ER irot_rdq(PRI tskpri);
// Does not nest: a single unl_cpu unlocks, however often this was called.
ER loc_cpu(void);
ER iloc_cpu(void);
ER unl_cpu(void);
ER iunl_cpu(void);
ER dis_dsp(void);
ER ena_dsp(void);
BOOL sns_ctx(void);
BOOL sns_loc(void);
BOOL sns_dsp(void);
// True whenever a waiting call is not allowed: in a handler, with the CPU locked or with
// dispatching disabled.
BOOL sns_dpn(void);
ER ref_sys(T_RSYS* pk_rsys);

// Interrupts and exceptions
ER def_inh(INHNO inhno, const T_DINH* pk_dinh);
ER dis_int(INHNO intno);
ER ena_int(INHNO intno);
ER def_exc(EXCNO excno, const T_DEXC* pk_dexc);
