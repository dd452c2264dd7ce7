// Read-only words and shared tables handed to the host through the record.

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
        .zero 1024
        .size ExclusiveLockArray, 1024
        .type ExclusiveMonitorTable, @object
ExclusiveMonitorTable:
        .zero 6144
        .size ExclusiveMonitorTable, 6144

        .section .note.GNU-stack, "", @progbits
