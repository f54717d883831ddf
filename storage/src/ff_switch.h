// The seam between the file API and the FAT kit: the request exchange with
// the kit's server, one stub per request code, and the switch entries that
// pick the 8-bit or the UTF-16 request by the calling task's path mode.
#pragma once

#include <cstdint>

#include "fatkit/prfile2.h"
#include "kernel/itron.h"

// 0 when the answer is back in the record, -1 when it cannot be delivered.
INT pf_request(pf_req_t* req);

// Stubs: the record's result, or -1 when the request was not delivered (0
// for open, read, write, insert and delete clusters).
pf_file_t* pf_fopen(const char* path, const char* mode);
pf_file_t* pf_w_fopen(const UH* path, const UH* mode);
INT pf_fclose(pf_file_t* f);
UW pf_fread(void* buf, UW size, UW count, pf_file_t* f);
UW pf_fwrite(const void* buf, UW size, UW count, pf_file_t* f);
INT pf_mount(UB drive);
INT pf_format(UB drive, const char* options);
INT pf_drive_setting(UB drive, INT value);
INT pf_feof(pf_file_t* f);
INT pf_getdev(UB drive, pf_devinf_t* info);
INT pf_devquery(UB drive, pf_drvquery_t* q);
INT pf_getvol(UB drive, pf_volinfo_t* info);
INT pf_attach(pf_drive_rec* const* table);
INT pf_detach(UB drive);
INT pf_setupfsi(UB drive, INT mode);
INT pf_drive_flush(UB drive, INT value);
INT pf_fsync(pf_file_t* f);
INT pf_unmount(UB drive, INT mode);
INT pf_fseek(pf_file_t* f, const UW* position);
INT pf_set_fsicache(UB drive, pf_fsicache_t* rec);
INT pf_get_fsicache(UB drive, pf_fsicache_t* rec);
INT pf_chdir(const char* path);
INT pf_errnum_req(void);
// Any request code (tests, and codes without a stub).
INT pf_raw_request(INT code, UB drive, VP_INT p1, VP_INT p2, VP p3, VP p4, VP p5, INT* delivered);

// Switch entries: UTF-16 request in mode 1, else the 8-bit one.
pf_file_t* pf_sw_fopen(const void* path, const void* mode);
INT pf_sw_remove(const void* path);
INT pf_sw_rename(const void* from, const void* to);
INT pf_sw_move(const void* from, const void* to);
INT pf_sw_chmod(pf_dta_t* dta, INT mode, INT value);
INT pf_sw_findfirst(const void* pattern, UW attr, pf_dta_t* dta);
INT pf_sw_findnext(pf_dta_t* dta);
INT pf_sw_mkdir(const void* path);
INT pf_sw_rmdir(const void* path);
INT pf_sw_stat(const void* path, pf_stat_t* st);
INT pf_sw_setattr(const void* path, UW attr);
INT pf_sw_setattr_dir(const void* path, UW attr);
INT pf_sw_cleandir(const void* dir, const void* pattern, UW filter, UW* count);
INT pf_sw_mkdir_path(const void* path);
INT pf_sw_chmoddir(const void* dir, const void* pattern, UW filter, UW mode, UW* count);
INT pf_sw_cinsert(const void* path, UW offset, UW size);
INT pf_sw_cdelete(const void* path, UW offset, UW size);
INT pf_sw_divide(const void* path, UW offset, const void* second);
INT pf_sw_combine(const void* path, const void* second);
INT pf_sw_chdir(const void* path);
