// 64-bit test driver: runs many WideEntry calls in one visit to the 64-bit
// code segment and checks the calling contract around every call.
//
// wide_batch(target, args, stride, count, results), entered through the gate:
// call i passes the three argument words at args + i * stride (bytes); rax
// after the call goes to results[i] (64 bits). Before each call every
// register the routine must preserve is loaded with a distinct pattern; the
// driver's result is the number of calls after which one of them changed or
// the direction flag was set. A register of rbx, rbp, rsi, rdi whose upper
// half alone was cleared counts as kept when the thread took a signal in
// the 64-bit segment meanwhile (gate64_signals): that is the kernel's doing.
#define L_ARGS 0        // three argument words of the callee
#define L_TARGET 16
#define L_PTR 20
#define L_STRIDE 24
#define L_COUNT 28
#define L_RESULTS 32
#define L_BAD 36
#define L_SIGNALS 40
#define L_REGS 48       // the 13 checked registers after a call
#define FRAME 152
#define IN (FRAME + 48 + 8)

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
        .set k, 0
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        .set \r\()_slot, k
        .set k, k + 8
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
        movl IN+0(%rsp), %eax
        movl %eax, L_TARGET(%rsp)
        movl IN+4(%rsp), %eax
        movl %eax, L_PTR(%rsp)
        movl IN+8(%rsp), %eax
        movl %eax, L_STRIDE(%rsp)
        movl IN+12(%rsp), %eax
        movl %eax, L_COUNT(%rsp)
        movl IN+16(%rsp), %eax
        movl %eax, L_RESULTS(%rsp)
        movl $0, L_BAD(%rsp)
        cmpl $0, L_COUNT(%rsp)
        je 9f
1:      movl L_PTR(%rsp), %eax
        movl 0(%eax), %ecx
        movl %ecx, L_ARGS+0(%rsp)
        movl 4(%eax), %ecx
        movl %ecx, L_ARGS+4(%rsp)
        movl 8(%eax), %ecx
        movl %ecx, L_ARGS+8(%rsp)
        movl %gs:0, %ecx
        movl gate64_signals@ntpoff(%ecx), %ecx
        movl %ecx, L_SIGNALS(%rsp)
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        movabsq $0x5a5a0000a5a50000 + \r\()_id, %\r
        .endr
        movq $-1, %rcx
        movq $-1, %rdx
        movl L_TARGET(%rsp), %eax
        callq *%rax
        // The registers go to memory at once and are checked there: the
        // expected pattern held in a register would be cut by a signal too.
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        movq %\r, L_REGS + \r\()_slot(%rsp)
        .endr
        pushfq
        popq %rcx
        btl $10, %ecx
        jc 3f
        .irp r, rbx, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
        cmpl $0xa5a50000 + \r\()_id, L_REGS + \r\()_slot(%rsp)
        jne 3f
        cmpl $0x5a5a0000, L_REGS + \r\()_slot + 4(%rsp)
        je 5f
        .if \r\()_slot < 32               // rbx rbp rsi rdi: cleared by a signal?
        cmpl $0, L_REGS + \r\()_slot + 4(%rsp)
        jne 3f
        movl %gs:0, %ecx
        movl gate64_signals@ntpoff(%ecx), %ecx
        cmpl L_SIGNALS(%rsp), %ecx
        jne 5f
        .endif
        jmp 3f
5:
        .endr
        jmp 4f
3:      incl L_BAD(%rsp)
        cld
4:      movl L_RESULTS(%rsp), %ecx
        movq %rax, (%ecx)
        addl $8, L_RESULTS(%rsp)
        movl L_STRIDE(%rsp), %ecx
        addl %ecx, L_PTR(%rsp)
        decl L_COUNT(%rsp)
        jnz 1b
9:      movl L_BAD(%rsp), %eax
        addq $FRAME, %rsp
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbp
        popq %rbx
        ret
        .size wide_batch, . - wide_batch
        .code32

        .section .note.GNU-stack, "", @progbits

// narrow_checked(target, a0, a1, a2, &result): calls a 32-bit routine with
// three argument words after loading ebx, esi, edi and ebp with patterns;
// returns 0 when they came back unchanged and DF is clear, else 1.
        .text
        .code32
        .globl narrow_checked
        .type narrow_checked, @function
narrow_checked:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %eax             // target
        pushl 32(%esp)                  // a2
        pushl 32(%esp)                  // a1
        pushl 32(%esp)                  // a0
        movl $0x1b2b3b4b, %ebx
        movl $0x51525354, %esi
        movl $0xd1d2d3d4, %edi
        movl $0xb1b2b3b4, %ebp
        call *%eax
        addl $12, %esp
        movl 36(%esp), %ecx
        movl %eax, (%ecx)
        xorl %eax, %eax
        pushfl
        popl %edx
        btl $10, %edx
        adcl $0, %eax
        cmpl $0x1b2b3b4b, %ebx
        setne %cl
        orb %cl, %al
        cmpl $0x51525354, %esi
        setne %cl
        orb %cl, %al
        cmpl $0xd1d2d3d4, %edi
        setne %cl
        orb %cl, %al
        cmpl $0xb1b2b3b4, %ebp
        setne %cl
        orb %cl, %al
        movzbl %al, %eax
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
        .size narrow_checked, . - narrow_checked
