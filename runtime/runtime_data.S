// Read-only words handed to the host through the record.

        // Two ARM (A32) instruction words, SVC #10 at the lower address.
        .section .rodata.svc, "a"
        .balign 8
        .globl svc_10_insn, svc_2_insn
        .hidden svc_10_insn, svc_2_insn
svc_10_insn:
        .long 0xEF00000A
svc_2_insn:
        .long 0xEF000002

        .section .note.GNU-stack, "", @progbits
