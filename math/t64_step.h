/* The T64 step of the SSE2, SSE4.1 and SSSE3 variants, written once and
 * compiled into each with its own instruction set.
 *
 * Given y and kd, the integer nearest to y*32/pi (|y - kd*pi/32| <= pi/64),
 * and the T64 entry j of the angle theta = j*pi/32 whose sine is wanted:
 *   sin(theta + r) = S + C*r + C*(sin r - r) + S*(cos r - 1)
 * with r + r_lo = y - kd*pi/32 (pi/32 in three parts: P1, 33 bits, so that
 * kd*P1 and y - kd*P1 are exact; P2; P3), S = S_hi + S_lo and
 * C = C_head + C_tail (C_head a power of two, so that C_head*r is exact).
 * sin r - r and cos r - 1 are Taylor polynomials in r^2, two lanes of packed
 * arithmetic: r^3*(-1/6 + r^2/120 - r^4/5040 + r^6*0x3EC71DE3A556C734) and
 * r^2*(-1/2 + r^2/24 - r^4/720 + r^6*0x3EFA01A01A01A01A) (the last
 * coefficients 1/362880 and 1/40320 rounded); on |r| <= pi/64 they are good
 * to 2^-53.8 and 2^-55.5 of the functions they stand for (next terms
 * r^11/11! and r^10/10!). The head S_hi + C_head*r + C_tail*r is summed with
 * the rounding errors of both additions caught into the tail. */
#pragma once
#include "math/math_internal.h"

typedef double t64_v2d __attribute__((vector_size(16)));

static const double T64_INV = 0x1.45f306dc9c883p+3; /* 32/pi, 0x40245F306DC9C883 */
static const double T64_P1 = 0x1.921fb54400000p-4;  /* pi/32: 0x3FB921FB54400000 */
static const double T64_P2 = 0x1.0b4611a600000p-38; /*       0x3D90B4611A600000 */
static const double T64_P3 = 0x1.3198a2e037073p-73; /*       0x3B63198A2E037073 */
/* Sine lane, cosine lane. */
static const t64_v2d T64_A1 = {-1.0 / 6, -1.0 / 2};
static const t64_v2d T64_A2 = {1.0 / 120, 1.0 / 24};
static const t64_v2d T64_A3 = {-1.0 / 5040, -1.0 / 720};
static const t64_v2d T64_A4 = {0x1.71de3a556c734p-19, 0x1.a01a01a01a01ap-16};

/* sin(theta_index + r) for y = kd*pi/32 + r + r_lo; y_lo, a tail of y
 * itself, is added to r_lo when with_tail is set. */
static inline __attribute__((always_inline)) double t64_step(double y, double y_lo, int with_tail, double kd,
                                                             uint32_t index) {
  const double* e = trig_t64[index & 63];
  double c_tail = e[0], s_hi = e[1], s_lo = e[2], c_head = e[3];
  double c = c_head + c_tail;
  double x1 = y - kd * T64_P1;
  double kp2 = kd * T64_P2;
  double r = x1 - kp2;
  double r_lo = ((x1 - r) - kp2) - kd * T64_P3;
  if (with_tail) r_lo = r_lo + y_lo;
  double r2 = r * r;
  t64_v2d rr = {r2, r2};
  t64_v2d p = T64_A1 + T64_A2 * rr + (T64_A3 + T64_A4 * rr) * (rr * rr);
  double t_s = c * r * r2 * p[0];
  double t_c = s_hi * r2 * p[1];
  double h1 = c_head * r;
  double h2 = h1 + s_hi;
  double rct = r * c_tail;
  double head = rct + h2;
  double tail = r_lo * (c - s_hi * r) + s_lo + ((s_hi - h2) + h1) + ((h2 - head) + rct) + t_s + t_c;
  return head + tail;
}
