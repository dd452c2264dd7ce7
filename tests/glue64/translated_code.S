// 64-bit code that plays translated code in the glue tests.
        .text
        .code64

        // Lookup targets (the glue tests and the lookup fuzzer): each
        // notes its number in lookup_reached and ends at the gate's catch
        // landing with every register as the lookup left it.
        .data
        .globl lookup_reached
        .balign 4
lookup_reached:
        .long 0
        .text
        .irp n, 1,2,3,4,5,6,7,8
        .globl lookup_target_\n
        .type lookup_target_\n, @function
        .balign 16
lookup_target_\n:
        movl $\n, lookup_reached(%rip)
        jmp gate64_catch
        .size lookup_target_\n, . - lookup_target_\n
        .endr

        // lookup_loop: a guest loop that jumps through a lookup entry and
        // is reached again as the translated code of the pc. r8d = lookups
        // left, r9d = lookups that arrived, r10d = the lookup entry (word
        // 31), r11d, r12d, r13d = the pcs, taken in turn. Returns when r8d
        // is 0. A miss leaves through the host, with the state in the home
        // slots of guest r0..r5.
        .globl lookup_loop, lookup_loop_target
        .type lookup_loop, @function
        .balign 16
lookup_loop:
        testl %r8d, %r8d
        jz 1f
        decl %r8d
        movl %r11d, %ecx
        xchgl %r11d, %r12d
        xchgl %r12d, %r13d
        jmp *%r10
lookup_loop_target:
        incl %r9d
        jmp lookup_loop
1:      ret
        .size lookup_loop, . - lookup_loop

        // wait_for_signal: spins, touching no register, until the word
        // signal_seen is nonzero, then returns.
        .data
        .globl signal_seen
        .balign 4
signal_seen:
        .long 0
        .text
        .globl wait_for_signal
        .type wait_for_signal, @function
        .balign 16
wait_for_signal:
1:      pause
        cmpl $0, signal_seen(%rip)
        je 1b
        ret
        .size wait_for_signal, . - wait_for_signal


        // fused_add_loop: r8d times, the fused add routine at r10d adds 1 to
        // the word at r9d, again until it reports the store done.
        .globl fused_add_loop
        .type fused_add_loop, @function
        .balign 16
fused_add_loop:
        movq $1, %r13
        shlq $32, %r13
        orq %r9, %r13
1:      testl %r8d, %r8d
        jz 9f
2:      pushq %r13
        call *%r10
        cmpl $0, (%rsp)
        leaq 8(%rsp), %rsp
        jne 2b
        decl %r8d
        jmp 1b
9:      ret
        .size fused_add_loop, . - fused_add_loop

        .code32
        .section .note.GNU-stack, "", @progbits
