// The exclusive monitor's two tables (record words 6 and 7), zero at load and
// shared with the host: one spin-lock word per entry, then one MonitorEntry
// per entry (guest_ops/exclusive.h).
#include "kzo/interface_numbers.h"

#define LOCK_ARRAY_BYTES (KZO_MONITOR_ENTRIES * KZO_MONITOR_LOCK_BYTES)
#define MONITOR_TABLE_BYTES (KZO_MONITOR_ENTRIES * KZO_MONITOR_ENTRY_BYTES)

        .section .bss.exclusive, "aw", @nobits
        .balign 64
        .globl ExclusiveLockArray, ExclusiveMonitorTable
        .hidden ExclusiveLockArray, ExclusiveMonitorTable
        .type ExclusiveLockArray, @object
ExclusiveLockArray:
        .zero LOCK_ARRAY_BYTES
        .size ExclusiveLockArray, LOCK_ARRAY_BYTES
        .type ExclusiveMonitorTable, @object
ExclusiveMonitorTable:
        .zero MONITOR_TABLE_BYTES
        .size ExclusiveMonitorTable, MONITOR_TABLE_BYTES

        .section .note.GNU-stack, "", @progbits
