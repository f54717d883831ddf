// Resource manager: DSP engines granted in fixed groups per operation code.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/registry.h"

typedef struct mw_res_record {
  std::uint32_t id;  // even; category (id & 0xff) >> 1, at most 11
  std::uint32_t word;
  std::uint32_t status;  // 1 enabled, 0 disabled
} mw_res_record_t;

extern const mw_resource_ops mw_resource_impl;

int mw_resource_init(void);
int mw_resource_impl_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);
int mw_resource_add(const mw_res_record_t* rec);
int mw_resource_get_status(const std::uint32_t* id, std::uint32_t* status);
int mw_resource_set_status(const std::uint32_t* id, std::uint32_t status);
int mw_res_get_owner(const std::uint32_t* id);
int mw_resource_request(const std::uint32_t* id, TMO timeout, std::uint32_t owner);
int mw_resource_liberate(const std::uint32_t* id);
int mw_resource_request_op(std::uint32_t op, TMO timeout);
int mw_resource_liberate_op(std::uint32_t op);
int mw_resource_register(void);
int mw_resource_dsp_boot(int mode);
int mw_resource_dsp_check(void);
// Clears the module's state (tests start each run from power-on).
void mw_resource_reset_for_test(void);
