// Timing drivers and machine bounds for the memory routine benchmark.
//
// narrow_repeat(target, a0, a1, a2, count): calls a 32-bit routine count
// times with the same three argument words.
// bound_copy16(dst, src, n, count): aligned 16-byte load/store loop over n
// bytes (n a multiple of 64), count times: the vector copy bound.
// bound_stream(dst, src, n, count): the same with non-temporal stores and a
// store fence: the streaming copy bound.
// bound_read2(a, b, n, count): reads two streams of 16-byte blocks and
// compares them, as a comparison must: the two-stream read bound.
        .text
        .code32
        .globl narrow_repeat
        .type narrow_repeat, @function
narrow_repeat:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %ebp             // target
        movl 36(%esp), %ebx             // count
        subl $12, %esp
        movl 36(%esp), %eax
        movl %eax, 0(%esp)
        movl 40(%esp), %eax
        movl %eax, 4(%esp)
        movl 44(%esp), %eax
        movl %eax, 8(%esp)
        testl %ebx, %ebx
        jz 2f
1:      call *%ebp
        decl %ebx
        jnz 1b
2:      addl $12, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
        .size narrow_repeat, . - narrow_repeat

        .macro BOUND name, store, fence
        .globl \name
        .type \name, @function
\name:
        pushl %esi
        pushl %edi
        pushl %ebx
1:      movl 16(%esp), %edi
        movl 20(%esp), %esi
        movl 24(%esp), %ecx
2:      movdqa (%esi), %xmm0
        movdqa 16(%esi), %xmm1
        movdqa 32(%esi), %xmm2
        movdqa 48(%esi), %xmm3
        \store %xmm0, (%edi)
        \store %xmm1, 16(%edi)
        \store %xmm2, 32(%edi)
        \store %xmm3, 48(%edi)
        addl $64, %esi
        addl $64, %edi
        subl $64, %ecx
        ja 2b
        .if \fence
        sfence
        .endif
        decl 28(%esp)
        jnz 1b
        popl %ebx
        popl %edi
        popl %esi
        ret
        .size \name, . - \name
        .endm
        BOUND bound_copy16, movdqa, 0
        BOUND bound_stream, movntdq, 1

        .globl bound_read2
        .type bound_read2, @function
bound_read2:
        pushl %esi
        pushl %edi
1:      movl 12(%esp), %edi
        movl 16(%esp), %esi
        movl 20(%esp), %ecx
        pcmpeqb %xmm6, %xmm6
2:      movdqa (%esi), %xmm0
        movdqa 16(%esi), %xmm1
        movdqa 32(%esi), %xmm2
        movdqa 48(%esi), %xmm3
        pcmpeqb (%edi), %xmm0
        pcmpeqb 16(%edi), %xmm1
        pcmpeqb 32(%edi), %xmm2
        pcmpeqb 48(%edi), %xmm3
        pand %xmm1, %xmm0
        pand %xmm3, %xmm2
        pand %xmm2, %xmm0
        pand %xmm0, %xmm6
        addl $64, %esi
        addl $64, %edi
        subl $64, %ecx
        ja 2b
        decl 24(%esp)
        jnz 1b
        pmovmskb %xmm6, %eax
        popl %edi
        popl %esi
        ret
        .size bound_read2, . - bound_read2


        .section .note.GNU-stack, "", @progbits
