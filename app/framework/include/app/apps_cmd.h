// The debug shell's "apps" command: sleeps, key events, HMI messages,
// synchronous batch scripts, memory-pool statistics, the DSP frame-rate
// monitor, the output colour-space conversion, the print level and the
// storage throughput test. Its
// pairing with the shell is a build option, off in this configuration;
// tests call the handler.
#pragma once

#include "kernel/itron.h"

// The shell's environment: its output routine (null: the shell is not
// built in and nothing is printed through it).
typedef struct apps_shell_env {
  int (*print)(const char* fmt, ...);
} apps_shell_env_t;

// argv[0] is "apps", argv[1] the sub-command. Fewer than 2 arguments:
// returns at once (0). A sub-command without the arguments it needs prints
// its usage through printk and gives -1.
INT apps_cmd(const apps_shell_env_t* env, INT argc, char** argv);
