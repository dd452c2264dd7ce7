// 64-bit driver for timing the wide CRC form without leaving 64-bit mode.
// Entered through the call gate with the words (target, buf, len, crc,
// table, count) above its return address: calls the WideEntry routine
// `target` count times (count >= 1) over the same buffer, feeding each
// result back in as the register, and returns the last result in eax.
        .text
        .code64
        .globl crc_wide_loop
        .type crc_wide_loop, @function
crc_wide_loop:
        movl 8(%rsp), %r12d
        movl 12(%rsp), %r14d
        movl 16(%rsp), %r15d
        movl 20(%rsp), %eax
        movl 24(%rsp), %ebx
        movl 28(%rsp), %r13d
        subq $24, %rsp
        movl %r14d, 0(%rsp)
        movl %r15d, 4(%rsp)
        movl %ebx, 12(%rsp)
1:      movl %eax, 8(%rsp)
        call *%r12
        decl %r13d
        jnz 1b
        addq $24, %rsp
        ret
        .size crc_wide_loop, . - crc_wide_loop
        .code32
        .section .note.GNU-stack, "", @progbits
