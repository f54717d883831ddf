// The calling task's path mode (0: 8-bit names, 1: UTF-16) for a scope;
// the task's own mode again when it ends, however it ends.
#pragma once

#include "storage/ff.h"

class ImgPathMode {
 public:
  explicit ImgPathMode(int mode) : saved_(ff_get_task_mode()) { ff_set_own_task_mode(mode); }
  ~ImgPathMode() { ff_set_own_task_mode(saved_); }
  ImgPathMode(const ImgPathMode&) = delete;
  ImgPathMode& operator=(const ImgPathMode&) = delete;

 private:
  int saved_;
};
