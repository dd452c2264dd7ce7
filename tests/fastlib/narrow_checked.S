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

        .section .note.GNU-stack, "", @progbits
