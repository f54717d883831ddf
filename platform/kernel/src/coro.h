// Coroutines that carry the simulated CPU's contexts (tasks, the idle loop).
#pragma once

#include <cstddef>

namespace kit {

struct Coro {
  void* sp = nullptr;             // saved stack pointer while switched out
  char* map = nullptr;            // mapping including the guard page
  std::size_t map_size = 0;
  char* stack = nullptr;          // usable stack (lowest address)
  std::size_t stack_size = 0;
  // AddressSanitizer's view of the stack and fake frames.
  const void* asan_bottom = nullptr;
  std::size_t asan_size = 0;
  void* asan_fake = nullptr;
  bool dying = false;  // switching away for the last time in this life
};

// Allocates the stack once (kept for reuse) and prepares a fresh start at
// entry(arg). Must not be called for the running coroutine.
bool coro_prepare(Coro* c, std::size_t stack_size, void (*entry)(void*), void* arg);
void coro_free(Coro* c);
// Switches from `from` (the running coroutine) to `to`.
void coro_switch(Coro* from, Coro* to);
// First thing a new coroutine calls.
void coro_started();

}  // namespace kit
