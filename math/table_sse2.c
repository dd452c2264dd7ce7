/* The SSE2 variant (levels 4-5), built with -msse2 -mfpmath=sse. */
#define TABLE_SSE41 0
#define TABLE_NAME(f) f##_sse2
#include "math/table_sse.inc"
