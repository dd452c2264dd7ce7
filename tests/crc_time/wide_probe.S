// 64-bit helper for the CRC tests, entered through the call gate with the
// words (target, buf, len, crc, table, xmm_area) above its return address.
// It loads xmm8-xmm15 from xmm_area[0..127], calls the WideEntry routine
// `target` with (buf, len, crc, table), stores xmm8-xmm15 to
// xmm_area[128..255] and returns the routine's eax.
        .text
        .code64
        .globl crc_wide_probe
        .type crc_wide_probe, @function
crc_wide_probe:
        movl 8(%rsp), %r12d
        movl 28(%rsp), %r13d
        movdqu 0(%r13), %xmm8
        movdqu 16(%r13), %xmm9
        movdqu 32(%r13), %xmm10
        movdqu 48(%r13), %xmm11
        movdqu 64(%r13), %xmm12
        movdqu 80(%r13), %xmm13
        movdqu 96(%r13), %xmm14
        movdqu 112(%r13), %xmm15
        subq $24, %rsp
        movl 36(%rsp), %eax
        movl %eax, 0(%rsp)
        movl 40(%rsp), %eax
        movl %eax, 4(%rsp)
        movl 44(%rsp), %eax
        movl %eax, 8(%rsp)
        movl 48(%rsp), %eax
        movl %eax, 12(%rsp)
        call *%r12
        addq $24, %rsp
        movdqu %xmm8, 128(%r13)
        movdqu %xmm9, 144(%r13)
        movdqu %xmm10, 160(%r13)
        movdqu %xmm11, 176(%r13)
        movdqu %xmm12, 192(%r13)
        movdqu %xmm13, 208(%r13)
        movdqu %xmm14, 224(%r13)
        movdqu %xmm15, 240(%r13)
        ret
        .size crc_wide_probe, . - crc_wide_probe
        .code32
        .section .note.GNU-stack, "", @progbits
