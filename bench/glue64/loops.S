// Loops the glue benchmark times, each run for r8d iterations in one visit
// to the 64-bit code segment (entered through the gate), and their
// references. rbp holds the ThreadRecord where the glue needs it.
        .text
        .code64

        // Per-thread-cache hit: jump through the lookup of r10d (word 31)
        // with the pc r11d, whose translated code is the loop's next turn.
        .globl lookup_hit_loop, lookup_hit_target
        .balign 32
lookup_hit_loop:
        testl %r8d, %r8d
        jz 1f
        decl %r8d
        movl %r11d, %ecx
        jmp *%r10
lookup_hit_target:
        jmp lookup_hit_loop
1:      ret

        // Reference: the same loop with a bare indirect jump to its next turn.
        .globl indirect_jump_loop
        .balign 32
indirect_jump_loop:
        leal 2f(%rip), %edx
1:      testl %r8d, %r8d
        jz 3f
        decl %r8d
        jmp *%rdx
2:      jmp 1b
3:      ret

        // call_32_from_64 (r10d) of the 32-bit routine r11d.
        .globl call_32_loop
        .balign 32
call_32_loop:
        testl %r8d, %r8d
        jz 1f
        decl %r8d
        movl %r11d, %ecx
        call *%r10
        jmp call_32_loop
1:      ret

        // Reference: a bare lock cmpxchg increment loop of the word at r9d.
        .globl lock_cmpxchg_loop
        .balign 32
lock_cmpxchg_loop:
        testl %r8d, %r8d
        jz 9f
        movl (%r9), %eax
2:      leal 1(%rax), %edx
        lock cmpxchgl %edx, (%r9)
        jne 2b
        decl %r8d
        jmp lock_cmpxchg_loop
9:      ret

        // A lock stub (r10d: the benchmark passes the try-lock one), then the
        // unlock stub (r11d), of the guest mutex at r12d; rcx = the slow-path
        // routine. Runs with gs = the platform's thread segment.
        .globl mutex_stub_loop
        .balign 32
mutex_stub_loop:
        testl %r8d, %r8d
        jz 9f
        pushq %r8
        movl %r12d, %r8d
        call *%r10
        movl %r12d, %r8d
        call *%r11
        popq %r8
        decl %r8d
        jmp mutex_stub_loop
9:      ret

        // A 32-bit routine that does nothing, and the reference loop that
        // calls it directly in 32-bit code: direct_call_loop_32(n, fn).
        .code32
        .globl empty_routine_32, direct_call_loop_32
        .balign 16
empty_routine_32:
        ret
        .balign 16
direct_call_loop_32:
        pushl %esi
        pushl %edi
        movl 12(%esp), %esi
        movl 16(%esp), %edi
        testl %esi, %esi
        jz 2f
1:      call *%edi
        decl %esi
        jnz 1b
2:      popl %edi
        popl %esi
        ret

        .section .note.GNU-stack, "", @progbits
