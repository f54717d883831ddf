// Operation tables of the middleware kinds that other subsystems implement:
// media file management, recorder, player and playlists. Their class entries
// call the slots below; the owning subsystems fill them.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// DMF implementation, six slots: init receives the caller's DMF id word
// (below 3, or 0xff for "give me one") and fills it; create takes a
// dmf_instance_cfg_t; three reserved slots; every other DMF command goes to
// cmd with its argument.
struct dmf_instance_cfg;
struct mw_dmf_ops {
  int (*init)(std::int32_t* id);
  int (*create)(const dmf_instance_cfg* cfg);
  int (*op3)(void);
  int (*op4)(VP_INT a, VP_INT b);
  int (*op5)(VP_INT a, VP_INT b);
  int (*cmd)(std::uint32_t cmd, VP_INT arg);
};

// Recorder core and kinds: ten operations, init first. The class entry's
// number 3 creates a recorder through the core's create slot, numbers 4 to 6
// go to set_param, get_param and slot 6, the rest to func.
struct mw_recorder_ops {
  int (*init)(void);
  int (*create)(VP_INT kind, VP_INT out_id);
  int (*release)(VP_INT p1, VP_INT p2);
  int (*set_param)(std::uint32_t id, VP_INT value);
  int (*get_param)(std::uint32_t id, VP_INT out);
  int (*mux_handler)(VP_INT p1, VP_INT p2);
  int (*state_handler)(VP_INT p1, VP_INT p2);
  int (*flag_wait)(VP_INT p1, VP_INT p2);
  int (*op8)(VP_INT p1, VP_INT p2);
  int (*func)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
};

// Player core and pipe types: init, six fixed slots reached by the numbers
// 1 to 6 (1 create a player, 2 release it, 6 register a pipe type) and the
// command slot 7 for every other number.
struct mw_player_ops {
  int (*init)(void);
  int (*slot[6])(VP_INT p1, VP_INT p2);
  int (*func)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
};

// Playlist: six slots as the one-slot kinds.
struct mw_playlist_ops {
  int (*init)(void);
  int (*op1)(VP_INT p1);
  int (*op2)(VP_INT p1);
  int (*set_param)(VP_INT p1, VP_INT p2);
  int (*get_param)(VP_INT p1, VP_INT p2);
  int (*func)(std::uint32_t cmd, VP_INT p1, VP_INT p2);
};
