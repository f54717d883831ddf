// Asynchronous operation manager: long file operations run one at a time in
// the task "Async Operation Manager"; results reach the application as
// 0x40060000 (done), 0x40060001 (failed) and 0x40060014 (copy finished).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

constexpr std::uint32_t MW_ASYNC_COPY = 0x07000001u;
constexpr std::uint32_t MW_ASYNC_MOVE = 0x07000002u;
constexpr std::uint32_t MW_ASYNC_DELETE = 0x07000003u;
constexpr std::uint32_t MW_ASYNC_DELETE_FILES = 0x07000004u;
constexpr std::uint32_t MW_ASYNC_DELETE_ALL = 0x07000005u;
constexpr std::uint32_t MW_ASYNC_FORMAT = 0x07000006u;
constexpr std::uint32_t MW_ASYNC_DPOF_JOB = 0x07000007u;
constexpr std::uint32_t MW_ASYNC_DPOF_FILE = 0x07000008u;
constexpr std::uint32_t MW_ASYNC_SET_FILE_MODE = 0x07000009u;
constexpr std::uint32_t MW_ASYNC_PLIST_COPY = 0x0700000au;
constexpr std::uint32_t MW_ASYNC_DBOS_B = 0x0700000bu;
constexpr std::uint32_t MW_ASYNC_DBOS_C = 0x0700000cu;
constexpr std::uint32_t MW_ASYNC_DBOS_D = 0x0700000du;
constexpr std::uint32_t MW_ASYNC_FW_UPDATE = 0x0700000eu;
constexpr std::uint32_t MW_ASYNC_SYNC = 0x0700000fu;
constexpr std::uint32_t MW_ASYNC_RMDIR = 0x07000010u;
constexpr std::uint32_t MW_ASYNC_DEL_DATE_SEG = 0x07000011u;
constexpr std::uint32_t MW_ASYNC_CLEAN_DIR = 0x07000012u;
constexpr std::uint32_t MW_ASYNC_DELETE_DONE = 0x07000013u;
constexpr std::uint32_t MW_ASYNC_MOVE_DONE = 0x07000014u;
constexpr std::uint32_t MW_ASYNC_COPY_CANCEL = 0x07000015u;
constexpr std::uint32_t MW_ASYNC_FORMAT_DONE = 0x07000016u;
constexpr std::uint32_t MW_ASYNC_COPY_DONE = 0x07000017u;

constexpr std::uint32_t MW_MSG_OP_DONE = 0x40060000u;
constexpr std::uint32_t MW_MSG_OP_FAILED = 0x40060001u;
constexpr std::uint32_t MW_MSG_COPY_FINISHED = 0x40060014u;

// Record of the DPOF and file-mode jobs.
typedef struct mw_async_name_rec {
  char16_t name[200];
  std::uint32_t a, b, c;
} mw_async_name_rec_t;

int mw_async_op_start(void);
int mw_async_op_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
// As mw_async_op_cmd, and `*number` (when not null) gets the operation's
// number, to ask for its answer.
int mw_async_op_cmd_numbered(std::uint32_t cmd, VP_INT p1, VP_INT p2, std::uint32_t* number);
// The results carry no operation, and an earlier operation's result may
// still wait in the application's queue. 1 while operation `number` has not
// answered yet; else 0 and `*answer` = its first result (0x40060000 or
// 0x40060001), or 0 when it ended without one or long ago (the latest 32
// operations' answers are kept).
int mw_async_op_answer(std::uint32_t number, std::uint32_t* answer);
// Posts a result; from the manager's task it is also noted as the running
// operation's answer. The operations' bodies elsewhere post through this.
void mw_async_op_post_result(std::uint32_t msg);
// Operations queued, and operations the task has taken up, since start-up
// (both wrap at 2^32). The results carry no operation, so these tell them
// apart: while the taken-up count is below an operation's number in the
// queue (the queued count just after it was queued), a result is an earlier
// operation's. The task runs them one at a time in queue order.
std::uint32_t mw_async_op_queued(void);
std::uint32_t mw_async_op_begun(void);
// 1 when no operation waits in the queue or runs, else 0: a clip's files
// may be between two of its operations (moved, its sentence file not yet).
int mw_async_op_idle(void);
void mw_async_op_reset_for_test(void);
ID mw_async_op_mutex_for_test(void);
