// The 64-bit batch driver (see wide_batch.h), entered through the gate with
// the address of a WideBatchRun as its one argument word.
//
// Registers a call must preserve are stored to memory right after it and
// checked there: a value held in rax-rdi across instructions would be cut by
// a signal, the driver's own expected patterns included.

// WideBatchRun
#define R_TARGET 0
#define R_ARGS 4
#define R_NARGS 8
#define R_STRIDE 12
#define R_COUNT 16
#define R_RESULTS 20
#define R_CHAIN 24
#define R_CHECK 28
#define R_BAD 32
#define R_FIRST 36
#define R_WHAT 40
#define R_LAST 44

// The frame: the callee's argument words at the stack pointer, then ours.
#define L_ARGS 0
#define L_RUN 32
#define L_I 36
#define L_PTR 40
#define L_SIGNALS 44
#define L_RAX 48
#define L_FLAGS 56
#define L_REGS 64               // rbx rbp rsi rdi r8-r15 after a call
#define L_XMM 160               // xmm8-xmm15 after a call
#define FRAME 296               // the argument words 16-byte aligned, as the gate's frame
#define IN (FRAME + 48 + 8)     // the run's address: above six saved registers and the return

#define WHAT_DF 16
#define WHAT_XMM8 40

        .set rbx_id, 0x1111
        .set rbp_id, 0x2222
        .set rsi_id, 0x3333
        .set rdi_id, 0x4444
        .set r8_id, 0x5555
        .set r9_id, 0x6666
        .set r10_id, 0x7777
        .set r11_id, 0x8888
        .set r12_id, 0x9999
        .set r13_id, 0xaaaa
        .set r14_id, 0xbbbb
        .set r15_id, 0xcccc
        // Gate64Frame index of each checked register, and its slot.
        .set rbx_index, 1
        .set rbp_index, 6
        .set rsi_index, 4
        .set rdi_index, 5
        .set k, 8
        .irp r, r8, r9, r10, r11, r12, r13, r14, r15
        .set \r\()_index, k
        .set k, k + 1
        .endr
        .set k, 0
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        .set \r\()_slot, L_REGS + k
        .set k, k + 8
        .endr

        .section .rodata
        .balign 16
wide_batch_xmm_patterns:
        .set k, 0
        .rept 128
        .byte (k * 37 + 0x5b) & 0xff
        .set k, k + 1
        .endr

        .text
        .code64
        .globl wide_batch
        .type wide_batch, @function
wide_batch:
        pushq %rbx
        pushq %rbp
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        subq $FRAME, %rsp
        movl IN(%rsp), %ebx
        movl %ebx, L_RUN(%rsp)
        movl $0, R_BAD(%ebx)
        movl $0, R_FIRST(%ebx)
        movl $0, R_WHAT(%ebx)
        movl $0, R_LAST(%ebx)
        movl R_COUNT(%ebx), %r13d
        testl %r13d, %r13d
        jz .Ldone
        movl R_ARGS(%ebx), %eax
        movl %eax, L_PTR(%rsp)
        movl $0, L_I(%rsp)
        call .Lcopy_args
        cmpl $0, R_CHECK(%ebx)
        jne .Lgeneral
        cmpl $0, R_STRIDE(%ebx)
        jne .Lgeneral
        cmpl $0, R_RESULTS(%ebx)
        jne .Lgeneral

        // Bare loops: the same words every call.
        movl R_TARGET(%ebx), %r12d
        movl R_CHAIN(%ebx), %r14d
        testl %r14d, %r14d
        jnz 2f
        .p2align 4
1:      callq *%r12
        decl %r13d
        jnz 1b
        jmp .Lfinish
        // One loop per chained word: a store to a fixed offset from rsp is
        // what the callee's load of it is forwarded from fastest.
2:
        .irp w, 0, 1, 2, 3, 4, 5, 6, 7
        cmpl $\w + 1, %r14d
        je .Lchain\w
        .endr
        jmp .Lfinish
        .irp w, 0, 1, 2, 3, 4, 5, 6, 7
        .p2align 4
.Lchain\w:
        movl L_ARGS + 4 * \w(%rsp), %eax
3:      movl %eax, L_ARGS + 4 * \w(%rsp)
        callq *%r12
        decl %r13d
        jnz 3b
        jmp .Lfinish
        .endr
.Lfinish:
        movl L_RUN(%rsp), %ebx
        movl %eax, R_LAST(%ebx)
.Ldone:
        addq $FRAME, %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbp
        popq %rbx
        ret

        // Copies nargs words from L_PTR to the argument area (ebx = run).
.Lcopy_args:
        movl L_PTR+8(%rsp), %esi
        movl R_NARGS(%ebx), %ecx
        xorl %edx, %edx
1:      cmpl %ecx, %edx
        jae 2f
        movl (%esi, %edx, 4), %eax
        movl %eax, L_ARGS+8(%rsp, %rdx, 4)
        incl %edx
        jmp 1b
2:      ret

        // One call after another with checks, results and a moving argument
        // pointer as asked.
.Lgeneral:
.Lcall:
        movl R_CHAIN(%ebx), %ecx
        testl %ecx, %ecx
        jz 1f
        cmpl $0, L_I(%rsp)
        je 1f
        movl R_LAST(%ebx), %eax
        movl %eax, L_ARGS-4(%rsp, %rcx, 4)
1:      movl %gs:0, %ecx
        movl gate64_signals@ntpoff(%ecx), %ecx
        movl %ecx, L_SIGNALS(%rsp)
        cmpl $0, R_CHECK(%ebx)
        je 2f
        leal wide_batch_xmm_patterns(%rip), %eax
        .irp n, 8, 9, 10, 11, 12, 13, 14, 15
        movdqa 16 * (\n - 8)(%eax), %xmm\n
        .endr
        movl R_TARGET(%ebx), %eax
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        movabsq $0x5a5a0000a5a50000 + \r\()_id, %\r
        .endr
        jmp 3f
2:      movl R_TARGET(%ebx), %eax
3:      movq $-1, %rcx
        movq $-1, %rdx
        callq *%rax
        movq %rax, L_RAX(%rsp)
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        movq %\r, \r\()_slot(%rsp)
        .endr
        .irp n, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu %xmm\n, L_XMM + 16 * (\n - 8)(%rsp)
        .endr
        pushfq
        popq %rax
        movl %eax, L_FLAGS(%rsp)

        movl L_RUN(%rsp), %ebx
        movl L_RAX(%rsp), %eax
        movl %eax, R_LAST(%ebx)
        movl R_RESULTS(%ebx), %ecx
        testl %ecx, %ecx
        jz 1f
        movl L_I(%rsp), %edx
        movl L_RAX(%rsp), %eax
        movl %eax, (%ecx, %edx, 8)
        movl L_RAX+4(%rsp), %eax
        movl %eax, 4(%ecx, %edx, 8)
1:      cmpl $0, R_CHECK(%ebx)
        je .Lnext

        movl $WHAT_DF, %edx
        btl $10, L_FLAGS(%rsp)
        jc .Lbroken
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        movl $\r\()_index, %edx
        cmpl $0xa5a50000 + \r\()_id, \r\()_slot(%rsp)
        jne .Lbroken
        cmpl $0x5a5a0000, \r\()_slot + 4(%rsp)
        je 5f
        .if \r\()_index < 8             // rbx rbp rsi rdi: cut by a signal?
        cmpl $0, \r\()_slot + 4(%rsp)
        jne .Lbroken
        movl %gs:0, %ecx
        movl gate64_signals@ntpoff(%ecx), %ecx
        cmpl L_SIGNALS(%rsp), %ecx
        jne 5f
        .endif
        jmp .Lbroken
5:
        .endr
        leal wide_batch_xmm_patterns(%rip), %esi
        xorl %ecx, %ecx
6:      movl L_XMM(%rsp, %rcx, 4), %eax
        cmpl (%esi, %ecx, 4), %eax
        jne 7f
        incl %ecx
        cmpl $32, %ecx
        jb 6b
        jmp .Lnext
7:      shrl $2, %ecx
        leal WHAT_XMM8(%ecx), %edx
.Lbroken:
        cld
        cmpl $0, R_BAD(%ebx)
        jne 8f
        movl L_I(%rsp), %eax
        movl %eax, R_FIRST(%ebx)
        movl %edx, R_WHAT(%ebx)
8:      incl R_BAD(%ebx)

.Lnext:
        incl L_I(%rsp)
        movl L_I(%rsp), %eax
        cmpl R_COUNT(%ebx), %eax
        jae .Ldone
        movl R_STRIDE(%ebx), %eax
        addl %eax, L_PTR(%rsp)
        call .Lcopy_args
        jmp .Lcall
        .size wide_batch, . - wide_batch

        // Test routine for the driver itself, WideEntry (a, b, what): returns
        // a + b after breaking what the driver should report: 1 rbx, 6 the
        // upper half of rbp alone, 15 r15, 16 DF, 40 xmm8, 47 xmm15; else
        // nothing.
        .globl wide_batch_selftest_target
        .type wide_batch_selftest_target, @function
wide_batch_selftest_target:
        movl 16(%rsp), %ecx
        cmpl $1, %ecx
        jne 1f
        incq %rbx
1:      cmpl $6, %ecx
        jne 1f
        movl %ebp, %ebp
1:      cmpl $15, %ecx
        jne 1f
        incq %r15
1:      cmpl $16, %ecx
        jne 1f
        std
1:      pcmpeqb %xmm0, %xmm0
        cmpl $40, %ecx
        jne 1f
        pxor %xmm0, %xmm8
1:      cmpl $47, %ecx
        jne 1f
        pxor %xmm0, %xmm15
1:      movl 8(%rsp), %eax
        addl 12(%rsp), %eax
        ret
        .size wide_batch_selftest_target, . - wide_batch_selftest_target
        .code32

        .section .note.GNU-stack, "", @progbits
