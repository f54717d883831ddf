// Media file management front end: the registry of implementations (DCF,
// AVCHD), the instance table (one row per drive letter and vrtype), the
// vrtype map and the dmf_ functions that muxers, editors and the mux
// manager call to name, add and delete files.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/kind_ops.h"

// Storage types (implementation ids): 0 DCF, 1 AVCHD, 2 DCF registered a
// second time, 3 dummy (no implementation), 4 not configured.
constexpr std::int32_t DMF_STYPE_DCF = 0;
constexpr std::int32_t DMF_STYPE_AVCHD = 1;
constexpr std::int32_t DMF_STYPE_DCF2 = 2;
constexpr std::int32_t DMF_STYPE_DUMMY = 3;
constexpr std::int32_t DMF_STYPE_NONE = 4;

constexpr int DMF_VIDEO_ROOT = 2;
constexpr int DMF_MAX_INSTANCES = 20;

// Command ids handled by the front end itself.
constexpr std::uint32_t MW_DMF_REGISTER = 0xbc000001u;
constexpr std::uint32_t MW_DMF_CREATE_INSTANCE = 0xbc000002u;
constexpr std::uint32_t MW_DMF_GET_IMPL_ID = 0xbc000004u;

// Command ids served by the implementations.
constexpr std::uint32_t MW_DMF_SET_CUR_FILE = 0xbc000010u;
constexpr std::uint32_t MW_DMF_GET_CUR_FILE = 0xbc000011u;
constexpr std::uint32_t MW_DMF_GET_NEXT_FILE = 0xbc000012u;
constexpr std::uint32_t MW_DMF_GET_PREV_FILE = 0xbc000013u;
constexpr std::uint32_t MW_DMF_GET_FIRST_FILE = 0xbc000014u;
constexpr std::uint32_t MW_DMF_GET_LAST_FILE = 0xbc000015u;
constexpr std::uint32_t MW_DMF_IS_FIRST_FILE = 0xbc000016u;
constexpr std::uint32_t MW_DMF_IS_LAST_FILE = 0xbc000017u;
constexpr std::uint32_t MW_DMF_SET_FILE_MODE = 0xbc000018u;
constexpr std::uint32_t MW_DMF_GET_FILE_MODE = 0xbc000019u;
constexpr std::uint32_t MW_DMF_GET_FILE_SIZE = 0xbc00001au;
constexpr std::uint32_t MW_DMF_GET_FILE_POS = 0xbc00001bu;
constexpr std::uint32_t MW_DMF_DEL_FILE = 0xbc00001cu;
constexpr std::uint32_t MW_DMF_GET_FILE_AMOUNT = 0xbc00001du;
constexpr std::uint32_t MW_DMF_GET_TOTAL_FSIZE = 0xbc00001eu;
constexpr std::uint32_t MW_DMF_GET_TOTAL_FMODE = 0xbc00001fu;
constexpr std::uint32_t MW_DMF_DEL_ALL_FILES = 0xbc000020u;
constexpr std::uint32_t MW_DMF_CREATE_FILE = 0xbc000021u;
constexpr std::uint32_t MW_DMF_COPY_FILE = 0xbc000022u;
constexpr std::uint32_t MW_DMF_MOV_FILE = 0xbc000023u;
constexpr std::uint32_t MW_DMF_MERGE_FILE = 0xbc000024u;
constexpr std::uint32_t MW_DMF_MODIFY_FILENAME = 0xbc000025u;
constexpr std::uint32_t MW_DMF_GET_COR_FILE = 0xbc000026u;
constexpr std::uint32_t MW_DMF_CHECK_COR_FILE = 0xbc000027u;
constexpr std::uint32_t MW_DMF_GET_TMP_FILE = 0xbc000028u;
constexpr std::uint32_t MW_DMF_CHECK_TMP_FILE = 0xbc000029u;
constexpr std::uint32_t MW_DMF_GET_SPLIT_FILE = 0xbc00002au;
constexpr std::uint32_t MW_DMF_GET_SEGMENT_NUM = 0xbc00002bu;
constexpr std::uint32_t MW_DMF_SET_CUR_ID = 0xbc00002cu;
constexpr std::uint32_t MW_DMF_GET_CUR_ID = 0xbc00002du;
constexpr std::uint32_t MW_DMF_ADD_OBJ = 0xbc00002eu;
constexpr std::uint32_t MW_DMF_DEL_OBJ = 0xbc00002fu;
constexpr std::uint32_t MW_DMF_DEL_ALL_OBJECT = 0xbc000030u;
constexpr std::uint32_t MW_DMF_SET_ACTIVE_DRIVE = 0xbc000031u;
constexpr std::uint32_t MW_DMF_INDEX_TO_FN = 0xbc000032u;
constexpr std::uint32_t MW_DMF_FN_TO_INDEX = 0xbc000033u;
constexpr std::uint32_t MW_DMF_SET_CONFIG = 0xbc000034u;
constexpr std::uint32_t MW_DMF_GET_CONFIG = 0xbc000035u;
constexpr std::uint32_t MW_DMF_SET_ALL_FILE_MODE = 0xbc000036u;
// Date-sorted navigation (DCF only).
constexpr std::uint32_t MW_DMF_SET_DATE_SORT_MODE = 0xbc000040u;
constexpr std::uint32_t MW_DMF_SET_CUR_DATE_SEG = 0xbc000041u;
constexpr std::uint32_t MW_DMF_GET_CUR_DATE_SEG = 0xbc000042u;
constexpr std::uint32_t MW_DMF_GET_NEXT_DATE_SEG = 0xbc000043u;
constexpr std::uint32_t MW_DMF_GET_PREV_DATE_SEG = 0xbc000044u;
constexpr std::uint32_t MW_DMF_GET_FIRST_DATE_SEG = 0xbc000045u;
constexpr std::uint32_t MW_DMF_GET_LAST_DATE_SEG = 0xbc000046u;
constexpr std::uint32_t MW_DMF_GET_DATE_SEG_POS = 0xbc000047u;
constexpr std::uint32_t MW_DMF_GET_DATE_SEG_AMOUNT = 0xbc000048u;
constexpr std::uint32_t MW_DMF_DS_SET_CUR_FILE = 0xbc000049u;
constexpr std::uint32_t MW_DMF_DS_GET_CUR_FILE = 0xbc00004au;
constexpr std::uint32_t MW_DMF_DS_GET_NEXT_FILE = 0xbc00004bu;
constexpr std::uint32_t MW_DMF_DS_GET_PREV_FILE = 0xbc00004cu;
constexpr std::uint32_t MW_DMF_DS_GET_FIRST_FILE = 0xbc00004du;
constexpr std::uint32_t MW_DMF_DS_GET_LAST_FILE = 0xbc00004eu;
constexpr std::uint32_t MW_DMF_DS_IS_FIRST_FILE = 0xbc00004fu;
constexpr std::uint32_t MW_DMF_DS_IS_LAST_FILE = 0xbc000050u;
constexpr std::uint32_t MW_DMF_DS_GET_FILE_POS = 0xbc000051u;
constexpr std::uint32_t MW_DMF_DEL_DIR = 0xbc000052u;
constexpr std::uint32_t MW_DMF_UPDATE_FSIZE = 0xbc00005au;
constexpr std::uint32_t MW_DMF_DEL_DATE_DIR = 0xbc00005bu;
constexpr std::uint32_t MW_DMF_DEL_ALL_DATE_SEG = 0xbc00005cu;
constexpr std::uint32_t MW_DMF_DEL_DATE_SEG = 0xbc00005du;
constexpr std::uint32_t MW_DMF_REFRESH = 0xbc00005eu;
constexpr std::uint32_t MW_DMF_MODIFY_FILE = 0xbc000060u;
constexpr std::uint32_t MW_DMF_SET_INTERNAL_STORAGE = 0xbc000061u;
constexpr std::uint32_t MW_DMF_SET_MAKER_ID = 0xbc000062u;
constexpr std::uint32_t MW_DMF_SET_MAKER_CODE = 0xbc000063u;
constexpr std::uint32_t MW_DMF_GET_MAKER_ID = 0xbc000064u;
constexpr std::uint32_t MW_DMF_GET_MAKER_CODE = 0xbc000065u;
constexpr std::uint32_t MW_DMF_SET_MAKER_DATA = 0xbc000066u;
constexpr std::uint32_t MW_DMF_GET_NAME_FORMAT = 0xbc000067u;
constexpr std::uint32_t MW_DMF_DIVIDE_FILE = 0xbc000068u;
constexpr std::uint32_t MW_DMF_GET_THUMB_BLOCKINFO = 0xbc000069u;
constexpr std::uint32_t MW_DMF_GET_FIRST_DIR = 0xbc000070u;
constexpr std::uint32_t MW_DMF_GET_NEXT_DIR = 0xbc000071u;
constexpr std::uint32_t MW_DMF_GET_PREV_DIR = 0xbc000072u;
constexpr std::uint32_t MW_DMF_GET_LAST_DIR = 0xbc000073u;
constexpr std::uint32_t MW_DMF_GET_CUR_DIR = 0xbc000074u;
constexpr std::uint32_t MW_DMF_SET_CUR_DIR = 0xbc000075u;
constexpr std::uint32_t MW_DMF_GET_DIR_AMOUNT = 0xbc000076u;
constexpr std::uint32_t MW_DMF_GET_SPLIT_FILE2 = 0xbc000080u;
constexpr std::uint32_t MW_DMF_GET_SEGMENT_NUM2 = 0xbc000081u;
constexpr std::uint32_t MW_DMF_SET_VOLUME_LABEL = 0xbc000082u;
constexpr std::uint32_t MW_DMF_GET_DIR_FILE_AMOUNT = 0xbc000083u;
constexpr std::uint32_t MW_DMF_GET_NEXT_FILE_EX = 0xbc000091u;
constexpr std::uint32_t MW_DMF_GET_STATUS = 0xbc000090u;

// Record of MW_DMF_SET_CONFIG / MW_DMF_GET_CONFIG (the DCF configuration;
// `flags` is the configuration word).
typedef struct dcf_config {
  std::uint32_t flags;
  std::uint16_t max_file_num;
  std::uint16_t dir_slots;
  std::uint16_t max_dir_num;
  std::uint16_t min_dir_num;
  std::uint8_t create_mode;
  std::uint8_t file_pfix_mode;
} dcf_config_t;

// Instance configuration of the DCF, implementation 0 (strict layout):
// the record that AMP_config_dmf hands to every instance it creates.
typedef struct dcf_cfg0 {
  const char16_t* root_name;  // may be null: the customer name is the root
  const char16_t* dcim;       // customer DCIM name, "DCIM" when null
  const char16_t* dir_suffix;
  const char16_t* file_prefix;
} dcf_cfg0_t;

// Instance configuration of implementation 2 (free digit counts).
typedef struct dcf_cfg2 {
  const char16_t* root_name;
  const char16_t* dir_suffix;
  const char16_t* file_prefix;
  const char16_t* alt_prefix;  // "XXX" when null
  VP_INT unused;
  std::int32_t dir_digits;
  std::int32_t file_digits;
} dcf_cfg2_t;

// Instance configuration of the AVCHD implementation, 1: the tree's root
// name (not read), the side-file tag (at most 6 code units, the first five
// ASCII letters or digits) and the creation option (the frame-rate family).
typedef struct avchd_create_cfg {
  const char16_t* root_name;
  const char16_t* side_tag;
  std::uint8_t create_option;
} avchd_create_cfg_t;

// Record of MW_DMF_SET_CONFIG / MW_DMF_GET_CONFIG on the AVCHD side.
typedef struct avchd_cfg {
  std::uint32_t flags;
  std::uint16_t unused;
  std::uint16_t max_plist_number, max_items, max_subitems, max_clip_number, max_thumbs, mark_threshold, max_plists,
      max_fp_titles, max_menu_titles, max_movie_titles, max_mobjs, max_mobj_cmds;
} avchd_cfg_t;

// One row of the instance table.
typedef struct dmf_instance {
  std::uint16_t letter;  // upper-case drive letter
  std::int32_t vrtype;
  std::int32_t impl;  // 0-2
} dmf_instance_t;

// Request of MW_DMF_CREATE_INSTANCE; cfg is the implementation's own
// configuration for this vrtype.
typedef struct dmf_instance_cfg {
  std::uint16_t letter;
  std::int32_t vrtype;
  std::int32_t impl;
  const void* cfg;
} dmf_instance_cfg_t;

// Storage type configured for each vrtype 0-3 (DMF_STYPE_NONE at start).
extern std::int32_t dmf_vrtype_map[4];
// The shared "X:" buffer: passed as the drive of a lookup, it is rewritten
// with the active slot's letter first.
extern char16_t dmf_active_drive[3];

// Read-only view of the instance table (tests, diagnostics).
const dmf_instance_t* dmf_instances(int* count);
// Implementation id serving (drive, vrtype); -1 when none.
int dmf_get_impl_id(const char16_t* drive, int vrtype);
// Register a table with its id word (also class number 1).
int mw_dmf_register(const mw_dmf_ops* ops, std::int32_t* id);
// Power-on state of the front end.
void dmf_front_reset(void);

// Functions of the muxers, editors and mux manager (0 or a count on
// success, -1 on failure). The kind word of dmf_create_file carries the
// caller's container type in its upper 16 bits.
int dmf_create_file(int vrtype, const char16_t* ext, char16_t* out, int size, std::uint32_t kind);
int dmf_merge_file(int vrtype, VP_INT x1, VP_INT x2);
int dmf_add_obj(int vrtype, const char16_t* name);
int dmf_del_obj(int vrtype, const char16_t* name, VP_INT x2, int check);
int dmf_del_all_object(int vrtype, std::uint32_t mask);
int dmf_get_tmp_file(char16_t* out, int size, const char16_t* ref);
int dmf_check_tmp_file(char16_t* out, int size, const char16_t* ref);
int dmf_get_segment_num(int vrtype, const char16_t* name);
// size: of name out, in code units.
int dmf_get_split_file(int vrtype, const char16_t* name, char16_t* out, int index, int size);
int dmf_del_all_date_seg(int vrtype);
int dmf_del_date_seg(int vrtype, std::uint32_t date);
int dmf_divide_file(int vrtype, VP_INT x1, VP_INT x2);
int dmf_modify_file(int vrtype, VP_INT x1, VP_INT x2, VP_INT x3);
int dmf_get_thumb_blockinfo(int vrtype, VP_INT x1, VP_INT x2, VP_INT x3, VP_INT x4);
int dmf_set_active_drive(const char16_t* drive);
