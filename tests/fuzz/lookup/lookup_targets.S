// Eight 64-bit landing points for the lookup fuzzer: target n notes n in
// lookup_fuzz_reached and ends at the gate's catch landing with the
// registers as the lookup left them.
        .data
        .globl lookup_fuzz_reached
        .balign 4
lookup_fuzz_reached:
        .long 0
        .text
        .code64
        .irp n, 1,2,3,4,5,6,7,8
        .globl lookup_fuzz_target_\n
        .type lookup_fuzz_target_\n, @function
        .balign 16
lookup_fuzz_target_\n:
        movl $\n, lookup_fuzz_reached(%rip)
        jmp gate64_catch
        .size lookup_fuzz_target_\n, . - lookup_fuzz_target_\n
        .endr
        .code32
        .section .note.GNU-stack, "", @progbits
