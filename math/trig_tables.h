/* Read-only tables of the sine and cosine routines (generated into
 * trig_tables.c by tools/gen_trig_tables.c). */
#pragma once

/* Everything declared here is inside the library: reach it without the GOT. */
#pragma GCC visibility push(hidden)

#define TRIG_X87_ENTRIES 52
#define TRIG_PIECES 52

/* Angle j*pi/32: cos - head, sin, sin tail, head (signed power of two near cos). */
extern const double trig_t64[64][4];
/* Angle j*pi/64: cos, sin, sin tail, cos tail. */
extern const double trig_t128[128][4];
/* sin(n/32), cos(n/32) in x87 extended precision. */
extern const long double trig_x87_sincos32[TRIG_X87_ENTRIES][2];
/* 4/pi * 2^217 as 32-bit chunks: entry i = chunk_i * 2^(218 - 32 i), entry 0 = 0. */
extern const long double trig_four_over_pi_x87[260];
/* 4/pi = sum of piece_i * 2^(-23 - 24 i), 24-bit integer pieces. */
extern const double trig_four_over_pi_pieces[TRIG_PIECES];
/* pi/2 as three doubles (head, then rounded remainders). */
extern const double trig_pi_over_2_parts[3];

#pragma GCC visibility pop
