/* The AVX-512 variant (level 11), built with -mavx512f -mfma -mfpmath=sse. */
#define TABLE_AVX512 1
#define TABLE_NAME(f) f##_avx512
#include "math/table_fma.inc"
