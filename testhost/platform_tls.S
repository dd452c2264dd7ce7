// platform_tls_call: runs one 64-bit routine with gs loaded with another
// segment, touching no general register (see translated64.h).
//
// Entered through the gate with the argument words
//   [rsp+8]  target (8 bytes, high word 0)
//   [rsp+16] selector to load (16 bits); the bits above are overwritten
//            with the caller's gs selector
//   [rsp+24] up to six argument words for the target
// The target is near-called with those six words directly above its return
// address and every register as the gate loaded it; its registers and
// flags come back to the gate unchanged.
        .text
        .code64
        .globl platform_tls_call
        .type platform_tls_call, @function
platform_tls_call:
        movw %gs, 18(%rsp)
        movw 16(%rsp), %gs
        pushq 40(%rsp)          // argument words 4, 5
        pushq 40(%rsp)          // 2, 3
        pushq 40(%rsp)          // 0, 1
        callq *32(%rsp)
        movw 42(%rsp), %gs
        leaq 24(%rsp), %rsp     // lea keeps the target's flags
        ret
        .size platform_tls_call, . - platform_tls_call
        .code32

        .section .note.GNU-stack, "", @progbits
