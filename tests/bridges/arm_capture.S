@ ARM side of the reference frames: arm_capture stands in for every native
@ function a guest calls. It stores r0-r3 and the 12 words at the caller's
@ sp into arm_frame, exactly as the caller's compiler laid them out.
@ arm_result(fn, out) calls fn() and stores the r0 and r1 it returns.
@ The program runs without a C library: _start calls main and exits with
@ its result; arm_write(text, length) writes to standard output.
        .syntax unified
        .arm
        .text
        .globl _start
        .type _start, %function
_start:
        bic sp, sp, #7
        bl main
        mov r7, #1              @ exit
        svc #0
        .size _start, . - _start

        .globl arm_write
        .type arm_write, %function
arm_write:
        push {r7, lr}
        mov r2, r1
        mov r1, r0
        mov r0, #1              @ standard output
        mov r7, #4              @ write
        svc #0
        pop {r7, pc}
        .size arm_write, . - arm_write

        .globl arm_capture
        .type arm_capture, %function
arm_capture:
        push {r4, r5, r6, lr}
        ldr r4, =arm_frame
        stmia r4!, {r0-r3}
        add r5, sp, #16
        ldmia r5!, {r0-r3}
        stmia r4!, {r0-r3}
        ldmia r5!, {r0-r3}
        stmia r4!, {r0-r3}
        ldmia r5!, {r0-r3}
        stmia r4!, {r0-r3}
        mov r0, #0
        mov r1, #0
        pop {r4, r5, r6, pc}
        .size arm_capture, . - arm_capture

        .globl arm_result
        .type arm_result, %function
arm_result:
        push {r4, lr}
        mov r4, r1
        blx r0
        str r0, [r4]
        str r1, [r4, #4]
        pop {r4, pc}
        .size arm_result, . - arm_result

        .bss
        .globl arm_frame
        .balign 4
arm_frame:
        .space 64
        .section .note.GNU-stack, "", %progbits
