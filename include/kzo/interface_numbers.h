/* Numbers the library shares with the host and with translated code, each
 * written here and nowhere else. Plain #define lines only: C, C++ and the
 * assembler include this file as it is, and tools/interface_numbers.py reads
 * it for the generators (a line is "#define KZO_<NAME> <integer>"). */
#pragma once

/* Entries of the host's HostFunctionTable (s_000014), and so slots of the
 * BridgeTable. */
#define KZO_NATIVE_FUNCTION_COUNT 14283

/* The exclusive monitor: ExclusiveLockArray holds one 4-byte spin-lock word
 * per entry, ExclusiveMonitorTable one MonitorEntry per entry. */
#define KZO_MONITOR_ENTRIES 256
#define KZO_MONITOR_LOCK_BYTES 4
#define KZO_MONITOR_ENTRY_BYTES 24
/* The 64-bit routines use the first 4096 bytes of ExclusiveMonitorTable as
 * KZO_MONITOR_ENTRIES entries of their own size. */
#define KZO_MONITOR_WIDE_ENTRY_BYTES 16

/* Crc32Tables, byte offsets of its parts in address order (8,272 bytes):
 * T0, the five folding vectors (low 64 bits, then high 64 bits), T1..T7.
 * tools/crc32_tables.py lays the block out and checks it against these. */
#define KZO_CRC32_T0 0
#define KZO_CRC32_K512 1024
#define KZO_CRC32_K256 1040
#define KZO_CRC32_K128 1056
#define KZO_CRC32_MASK32 1072
#define KZO_CRC32_K64 1088
#define KZO_CRC32_T1 1104
#define KZO_CRC32_TABLE_BYTES 1024
#define KZO_CRC32_TABLES_BYTES 8272
