// Host entries s_000020..s_000041 of the stand-in host. They are entered by a
// jump from the exit landings (no return address), with ebp holding the
// ThreadRecord and esp the host stack; each reports itself and unwinds.
        .macro host_entry n
        .globl s_0000\n
        .type s_0000\n, @function
s_0000\n:
        movl %esp, %eax
        andl $-16, %esp
        subl $4, %esp
        pushl %ebp
        pushl %eax
        pushl $\n
        call testhost_host_entry
        ud2
        .size s_0000\n, . - s_0000\n
        .endm

        .text
        .irp n, 20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41
        host_entry \n
        .endr

        .section .note.GNU-stack, "", @progbits
