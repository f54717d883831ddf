// MQUEUE: up to 16 queues of three-word messages (words pointer-sized) in
// ring buffers from pool "HEAP", guarded by the CPU lock; senders of a full
// queue and receivers of an empty one wait on the queue's event flag.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define MQUEUE_MAX 16
#define MQUEUE_WORDS 3

typedef struct mqueue_cb {
  std::uint16_t id;      // 0 = free
  std::uint16_t flag;
  std::uint32_t capacity;
  std::uint32_t count;
  std::uint32_t high_water;
  std::uint32_t total;
  VP_INT* start;
  VP_INT* end;
  VP_INT* rd;
  VP_INT* wr;
  std::uint32_t wait_snd;
  std::uint32_t wait_rcv;
  std::uint32_t gen;     // bumped by every create and delete of the entry
} mqueue_cb_t;

extern mqueue_cb_t mqueue_cb[MQUEUE_MAX];

void mqueue_init(void);
// Queue id 1..16, 0 when none is free or the queue cannot be made.
int cre_mqueue(int capacity);
int del_mqueue(int id);
// Sends and receives answer 0; -1 for a bad id, a full queue (polling and
// interrupt sends), an empty queue (prcv) or a queue deleted while waiting.
int snd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2);
int psnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2);
int fsnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2);
int isnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2);
int ipsnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2);
int ifsnd_mqueue(int id, VP_INT w0, VP_INT w1, VP_INT w2);
int rcv_mqueue(int id, VP_INT* w0, VP_INT* w1, VP_INT* w2);
int prcv_mqueue(int id, VP_INT* w0, VP_INT* w1, VP_INT* w2);
