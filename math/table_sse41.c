/* The SSE4.1 variant (levels 7-9), built with -msse4.1 -mfpmath=sse. */
#define TABLE_SSE41 1
#define TABLE_NAME(f) f##_sse41
#include "math/table_sse.inc"
