// Read-only words and shared tables handed to the host through the record.
#include "kzo/interface_numbers.h"

#define LOCK_ARRAY_BYTES (KZO_MONITOR_ENTRIES * KZO_MONITOR_LOCK_BYTES)
#define MONITOR_TABLE_BYTES (KZO_MONITOR_ENTRIES * KZO_MONITOR_ENTRY_BYTES)

        // Two ARM (A32) instruction words, SVC #10 at the lower address.
        .section .rodata.svc, "a"
        .balign 8
        .globl svc_10_insn, svc_2_insn
        .hidden svc_10_insn, svc_2_insn
svc_10_insn:
        .long 0xEF00000A
svc_2_insn:
        .long 0xEF000002

        // Exclusive monitor tables, zero at load, shared with the host.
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
