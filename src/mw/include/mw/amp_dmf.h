// AMP_dmf: the applications' and muxers' door to media file management. Each
// function hides which DMF instance serves a recording type, whether a root
// drive exists and which storage type the recording type is configured for.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// vrtype: 0 photo, 2 video, 3 date-sorted / all.
int AMP_config_dmf(int stype, int vrtype, VP_INT p3);
// The storage type comes first and the recording type second, as in AMP_config_dmf, while the file
// functions below lead with the recording type. Both are plain ints, so swapped arguments still
// compile.
int AMP_dmf_create_instances(int stype, int vrtype, VP_INT p3);
// The result is unsigned, so a test for a negative answer never fires: compare with 4 before using
// it as a storage type.
std::uint32_t AMP_dmf_storage_type(int vrtype);  // 4 = not configured
void AMP_dmf_reset_for_test(void);

// The int is only the result; the UTF-16 name goes to the caller's own buffer, so there is no
// returned string to free.
int AMP_dmf_get_first_file(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_get_next_file(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_get_prev_file(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_get_cur_file(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_get_last_file(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_cmd_91(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_set_cur_file(int vrtype, const char16_t* name);
int AMP_dmf_del_file(int vrtype, const char16_t* name);
// The sizes go to the out words; the result is 0 or -1.
int AMP_dmf_get_total_fsize(int vrtype, std::uint64_t* total_out);
// One file's size comes back in 32 bits, the total above in 64. Add sizes up in a 64-bit variable:
// two of 0x80000000 already sum to 0 in 32 bits.
int AMP_dmf_get_file_size(int vrtype, const char16_t* name, std::uint32_t* size_out);
int AMP_dmf_get_total_fmode(int vrtype, VP_INT mode);
// Source before destination, and a single vrtype covers both names; both are const char16_t
// pointers, so a swapped pair compiles.
int AMP_dmf_copy_file(int vrtype, const char16_t* src, const char16_t* dst);
int AMP_dmf_mov_file(int vrtype, const char16_t* src, const char16_t* dst);
int AMP_dmf_del_all_files(int vrtype, VP_INT mode);
int AMP_dmf_cmd_1d(int vrtype);
int AMP_dmf_get_file_pos(int vrtype, const char16_t* name);
int AMP_dmf_is_first_file(int vrtype, const char16_t* name);
int AMP_dmf_is_last_file(int vrtype, const char16_t* name);
int AMP_dmf_get_cur_id(int vrtype);
int AMP_dmf_set_cur_id(int vrtype, VP_INT id);
int AMP_dmf_get_cor_file(int vrtype, const char16_t* name, VP_INT kind, char16_t* out, VP_INT a, VP_INT b);
// No size goes with `out`, so the callee cannot learn the buffer's length from the call; the
// caller must make it large enough beforehand.
int AMP_dmf_check_cor_file(int vrtype, const char16_t* name, VP_INT kind, char16_t* out);
int AMP_dmf_del_dir(int vrtype, const char16_t* dir);
int AMP_dmf_set_file_mode(int vrtype, const char16_t* name, VP_INT mode);
// `mode_out` must point at a whole VP_INT. Where that type is 8 bytes wide, a store through the
// address of a 4-byte variable would run over its neighbour.
int AMP_dmf_get_file_mode(int vrtype, const char16_t* name, VP_INT* mode_out);
int AMP_dmf_modify_filename(int vrtype, const char16_t* old_name, const char16_t* new_name);
int AMP_dmf_set_all_file_mode(int vrtype, VP_INT mode);
int AMP_dmf_get_chapter_file(int vrtype, VP_INT a, char16_t* out, std::uint32_t size, VP_INT c);
int AMP_dmf_check_chapter(int vrtype, VP_INT a, VP_INT b);
// The mode is the first argument here, in the place where the surrounding functions take vrtype.
int AMP_dmf_set_date_sort_mode(VP_INT mode, int letter);

int AMP_clear_saved_movie_file(void);
// Unlike AMP_dmf_get_file_mode this has no out word, so the int is all the caller gets back.
int AMP_dmf_get_movie_file_mode(const char16_t* name);
int AMP_get_saved_movie_file(char16_t* out);
int AMP_get_cur_recording_file(char16_t* out);

// Variants and date segments.
int AMP_dmf_cmd_4d(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_cmd_4b(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_cmd_4c(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_cmd_4a(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_cmd_4e(int vrtype, char16_t* out, std::uint32_t size);
int AMP_dmf_cmd_49(int vrtype, const char16_t* name);
int AMP_dmf_cmd_4f(int vrtype, const char16_t* name);
int AMP_dmf_cmd_50(int vrtype, const char16_t* name);
int AMP_dmf_cmd_51(int vrtype, const char16_t* name);
int AMP_dmf_cmd_5a(int vrtype);
int AMP_dmf_cmd_5b(int vrtype, const char16_t* dir);
int AMP_dmf_cmd_83(int vrtype, VP_INT value);
int AMP_dmf_cmd_76(int vrtype);
// VP_INT can carry an integer or an address, so the types of year, month and day do not tell a
// caller of the date-segment functions which one is expected.
int AMP_dmf_set_cur_date_seg(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_cur_date_seg(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_next_date_seg(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_prev_date_seg(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_first_date_seg(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_last_date_seg(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_date_seg_pos(int vrtype, VP_INT year, VP_INT month, VP_INT day);
int AMP_dmf_get_date_seg_amount(int vrtype, VP_INT year, VP_INT month, VP_INT day);
// The directory functions take `out` without a size as well, so its capacity is the caller's
// responsibility.
int AMP_dmf_get_first_dir(int vrtype, char16_t* out);
int AMP_dmf_cmd_73(int vrtype, char16_t* out);
int AMP_dmf_cmd_71(int vrtype, char16_t* out);
int AMP_dmf_cmd_72(int vrtype, char16_t* out);
int AMP_dmf_cmd_74(int vrtype, char16_t* out);
int AMP_dmf_cmd_75(int vrtype, char16_t* out);
int AMP_dmf_set_internal_storage(int vrtype, VP_INT value);
int AMP_dmf_set_maker_id(int vrtype, VP_INT value);
int AMP_dmf_set_maker_code(int vrtype, VP_INT value);
int AMP_dmf_get_maker_id(int vrtype, VP_INT value);
int AMP_dmf_get_maker_code(int vrtype, VP_INT value);
int AMP_dmf_cmd_82(int vrtype, VP_INT value);
int AMP_dmf_cmd_84(int vrtype, VP_INT value);
// Reason bits of the last create failure (0xbc000090): bit 2 maximum file
// index, bit 1 file amount limit.
int AMP_dmf_cmd_90(void);
// Both paths are char strings, not char16_t as in the functions above, so a name obtained from
// those must be converted first.
int AMP_dmf_nand_sd_copy(const char* src, const char* dst);
