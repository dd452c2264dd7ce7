/* The FMA variant (levels 10 and 12), built with -mavx2 -mfma -mfpmath=sse. */
#define TABLE_AVX512 0
#define TABLE_NAME(f) f##_fma
#include "math/table_fma.inc"
