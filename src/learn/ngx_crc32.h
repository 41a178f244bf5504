// CRC-32 of IEEE 802.3 (as in zlib): reflected polynomial 0xEDB88320.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern const uint32_t ngx_crc32_table256[256];
extern const uint32_t ngx_crc32_table16[16];
// The half-byte table, 64-byte aligned after ngx_crc32_table_init.
extern const uint32_t *ngx_crc32_table_short;

// 0, or -1 when the aligned copy cannot be allocated.
int ngx_crc32_table_init(void);
uint32_t ngx_crc32_long(const unsigned char *p, size_t len);
// Same value with the half-byte table (for short inputs).
uint32_t ngx_crc32_short(const unsigned char *p, size_t len);
