// sentinel_call(bridge, index): calls bridge(index) from a 16-byte aligned
// stack with known values in the callee-saved registers ebx, esi, edi and
// ebp, and stores what those registers and esp hold afterwards in
// sentinel_after[0..4] (esp as its distance from the value before the call).
        .text
        .globl sentinel_call
        .type sentinel_call, @function
sentinel_call:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %eax
        movl 24(%esp), %ecx
        movl %esp, %gs:sentinel_saved_esp@ntpoff
        andl $-16, %esp
        subl $12, %esp
        pushl %ecx
        movl %esp, %gs:sentinel_esp_at_call@ntpoff
        movl $0x5e000b1f, %ebx
        movl $0x5e0005a1, %esi
        movl $0x5e000d1e, %edi
        movl $0x5e000b9e, %ebp
        call *%eax
        movl %ebx, %gs:sentinel_after@ntpoff
        movl %esi, %gs:sentinel_after@ntpoff+4
        movl %edi, %gs:sentinel_after@ntpoff+8
        movl %ebp, %gs:sentinel_after@ntpoff+12
        movl %esp, %eax
        subl %gs:sentinel_esp_at_call@ntpoff, %eax
        movl %eax, %gs:sentinel_after@ntpoff+16
        movl %gs:sentinel_saved_esp@ntpoff, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
        .size sentinel_call, . - sentinel_call

        .section .tbss, "awT", @nobits
        .balign 4
        .globl sentinel_after
sentinel_after:
        .space 20
sentinel_saved_esp:
        .space 4
sentinel_esp_at_call:
        .space 4
        .section .note.GNU-stack, "", @progbits
