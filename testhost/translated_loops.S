// Guest loops in 64-bit code that tests and benchmarks of the 64-bit glue
// share. Entered through the gate with rbp = the ThreadRecord.
        .text
        .code64

        // excl_increment_loop: r8d times, a guest LDREX/STREX loop that adds
        // 1 to the word at r9d; r10d, r11d = the load and store routines;
        // r12d counts failed stores. The argument words are built in r13,
        // which a signal leaves whole.
        .globl excl_increment_loop
        .type excl_increment_loop, @function
        .balign 16
excl_increment_loop:
        xorl %r12d, %r12d
1:      testl %r8d, %r8d
        jz 9f
2:      pushq %r9
        call *%r10
        leaq 8(%rsp), %rsp
        incl %eax
        movl %eax, %r13d
        shlq $32, %r13
        orq %r9, %r13
        pushq %r13
        call *%r11
        leaq 8(%rsp), %rsp
        testl %eax, %eax
        jz 3f
        incl %r12d
        jmp 2b
3:      decl %r8d
        jmp 1b
9:      ret
        .size excl_increment_loop, . - excl_increment_loop

        .code32
        .section .note.GNU-stack, "", @progbits
