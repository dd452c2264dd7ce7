// The 64-bit call gate (see gate64.h). Built into non-PIE test programs.
#define IN 80
#define OUT 216
#define F_RAX 0
#define F_RBX 8
#define F_RCX 16
#define F_RDX 24
#define F_RSI 32
#define F_RDI 40
#define F_RBP 48
#define F_RSP 56
#define F_R8 64
#define F_R9 72
#define F_R10 80
#define F_R11 88
#define F_R12 96
#define F_R13 104
#define F_R14 112
#define F_R15 120
#define F_FLAGS 128
#define SIGNALS 352

        .section .tbss, "awT", @nobits
        .balign 4
gate64_current:
        .zero 4
        // Signals this thread took while in the 64-bit code segment; the
        // signal storm's handler counts them (testhost/storm.h).
        .globl gate64_signals
        .type gate64_signals, @tls_object
        .size gate64_signals, 4
gate64_signals:
        .zero 4

        .text
        .code32
        .globl gate64_call
        .type gate64_call, @function
gate64_call:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %gs:gate64_current@ntpoff      // nesting: keep the outer call
        movl 24(%esp), %eax
        movl %eax, %gs:gate64_current@ntpoff
        movl %esp, 12(%eax)
        movl %gs:gate64_signals@ntpoff, %ecx
        movl %ecx, SIGNALS(%eax)
        ljmp $0x33, $1f

        .code64
1:      movl IN+F_RSP(%eax), %ecx
        testl %ecx, %ecx
        jnz 2f
        movl 12(%eax), %ecx
        subl $4096, %ecx
        andl $-16, %ecx
        subl $8, %ecx
        // The stack moves first and the frame is written above it: a signal
        // frame is pushed at the current stack pointer, which must not lie
        // above anything still needed.
2:      leal -8(%ecx), %esp
        movl $gate64_returned, 0(%ecx)
        movl $0, 4(%ecx)
        xorl %ebx, %ebx
3:      cmpl 8(%eax), %ebx
        jae 4f
        movl 16(%eax,%ebx,4), %edx
        movl %edx, 8(%ecx,%ebx,4)
        incl %ebx
        jmp 3b
4:      movl 0(%eax), %edx
        movl %edx, -8(%ecx)
        movl $0, -4(%ecx)
        pushq IN+F_FLAGS(%eax)
        andq $0xCD5, (%rsp)
        popfq
        movq IN+F_RBX(%eax), %rbx
        movq IN+F_RCX(%eax), %rcx
        movq IN+F_RDX(%eax), %rdx
        movq IN+F_RSI(%eax), %rsi
        movq IN+F_RDI(%eax), %rdi
        movq IN+F_RBP(%eax), %rbp
        movq IN+F_R8(%eax), %r8
        movq IN+F_R9(%eax), %r9
        movq IN+F_R10(%eax), %r10
        movq IN+F_R11(%eax), %r11
        movq IN+F_R12(%eax), %r12
        movq IN+F_R13(%eax), %r13
        movq IN+F_R14(%eax), %r14
        movq IN+F_R15(%eax), %r15
        movq IN+F_RAX(%eax), %rax
        ret                                  // to the target; [rsp] is our return

gate64_returned:
        pushfq
        pushq %rax
        movl %gs:0, %eax
        movl gate64_current@ntpoff(%eax), %eax
        movl $0, 4(%eax)
        jmp gate64_capture

        .globl gate64_catch
        .type gate64_catch, @function
gate64_catch:
        pushfq
        pushq %rax
        movl %gs:0, %eax
        movl gate64_current@ntpoff(%eax), %eax
        movl $1, 4(%eax)
gate64_capture:
        movq %rbx, OUT+F_RBX(%eax)
        movq %rcx, OUT+F_RCX(%eax)
        movq %rdx, OUT+F_RDX(%eax)
        movq %rsi, OUT+F_RSI(%eax)
        movq %rdi, OUT+F_RDI(%eax)
        movq %rbp, OUT+F_RBP(%eax)
        movq %r8, OUT+F_R8(%eax)
        movq %r9, OUT+F_R9(%eax)
        movq %r10, OUT+F_R10(%eax)
        movq %r11, OUT+F_R11(%eax)
        movq %r12, OUT+F_R12(%eax)
        movq %r13, OUT+F_R13(%eax)
        movq %r14, OUT+F_R14(%eax)
        movq %r15, OUT+F_R15(%eax)
        popq %rbx
        movq %rbx, OUT+F_RAX(%eax)
        popq %rbx
        movq %rbx, OUT+F_FLAGS(%eax)
        movq %rsp, OUT+F_RSP(%eax)
        movl %gs:0, %ecx
        movl gate64_signals@ntpoff(%ecx), %ecx
        subl SIGNALS(%eax), %ecx
        movl %ecx, SIGNALS(%eax)
        cld
        movl 12(%eax), %esp
        pushq $0x23
        movl $5f, %ecx
        pushq %rcx
        lretq

        .code32
5:      movl 0(%esp), %eax
        movl %eax, %gs:gate64_current@ntpoff
        addl $4, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
        .size gate64_call, . - gate64_call

        // Test routine for the gate itself: a WideEntry-style function that
        // returns the sum of its first two argument words in rax and changes
        // every other register in a recognisable way.
        .code64
        .globl gate64_selftest_target
        .type gate64_selftest_target, @function
gate64_selftest_target:
        movl 8(%esp), %eax
        addl 12(%esp), %eax
        notq %rbx
        notq %rcx
        notq %rdx
        notq %rsi
        notq %rdi
        notq %rbp
        notq %r8
        notq %r9
        notq %r10
        notq %r11
        notq %r12
        notq %r13
        notq %r14
        notq %r15
        stc
        ret
        .size gate64_selftest_target, . - gate64_selftest_target
        .code32

        .section .note.GNU-stack, "", @progbits
