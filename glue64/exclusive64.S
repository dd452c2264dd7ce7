// Exclusive-access routines for 64-bit translated code: load-exclusive and
// store-exclusive of 1, 2, 4 and 8 bytes, and four fused read-modify-write
// routines built on the same monitor.
//
// The monitor is shared with the host and with the 32-bit routines: lock
// word i of ExclusiveLockArray guards reservation entry i, here the first
// 4096 bytes of ExclusiveMonitorTable as 256 entries of 16 bytes (owner
// token, valid, address, unused). Bucket of an address a:
// ((a ^ a >> 8 ^ a >> 16) & 0x3fc) / 4. A lock is taken with one
// compare-and-swap and never waited for: a busy lock turns a load into a
// plain load and a store into a failure.
//
// Every routine stores run_state 0 while it runs and 1 when it is done, and
// serves a pending host event through pending_event_call_64 on its way out.
// It works in esi (the address), edi (4 * bucket), ebx (the lock word),
// ecx (the entry), eax and edx, all 32-bit values; the guest values of rsi
// and rdi are back in place before a pending event is served, so the host
// finds the guest's r11 and lr in their home slots.
#include "glue64/glue64.h"
#include "kzo/interface_numbers.h"

#define SAVED 32                        // rsi, rdi, rbx, rcx
#define ARG(i) (8 + SAVED + 4 * (i))
#define ENTRY_OWNER 0
#define ENTRY_VALID 4
#define ENTRY_ADDRESS 8
// 4 * bucket; the entry is then at 4 * (4 * bucket).
#define BUCKET_MASK ((KZO_MONITOR_ENTRIES - 1) * KZO_MONITOR_LOCK_BYTES)
#if KZO_MONITOR_WIDE_ENTRY_BYTES != 4 * KZO_MONITOR_LOCK_BYTES
#error "the entry address is formed as 4 * the lock word offset"
#endif

        .macro EXCL_BEGIN name
GLUE_FUNC \name
        pushq %rsi
        pushq %rdi
        pushq %rbx
        pushq %rcx
        movl ARG(0)(%rsp), %esi
        movl %esi, %edi
        shrl $8, %edi
        xorl %esi, %edi
        movl %esi, %eax
        shrl $16, %eax
        xorl %eax, %edi
        andl $BUCKET_MASK, %edi
        movl $RUN_STATE_HOST, TR_RUN_STATE(%rbp)
        leal ExclusiveLockArray(%rip), %ebx
        addl %edi, %ebx
        leal ExclusiveMonitorTable(%rip), %ecx
        leal (%rcx,%rdi,4), %ecx
        movl $1, %edx
        xorl %eax, %eax
        lock cmpxchgl %edx, (%rbx)
        jne .Lbusy_\name
        .endm

        // Entry i reserved for this thread and address.
        .macro RESERVE
        movl TR_THREAD_TOKEN(%rbp), %eax
        movl %eax, ENTRY_OWNER(%rcx)
        movl $1, ENTRY_VALID(%rcx)
        movl %esi, ENTRY_ADDRESS(%rcx)
        .endm

        // Flags are kept: the callers test the outcome of a compare-and-swap after it.
        .macro CLEAR_AND_RELEASE
        movl $0, ENTRY_VALID(%rcx)
        movl $0, (%rbx)
        .endm

        // Store-exclusive: on to the store only if entry i is reserved for
        // this thread and address; else to 2f (another thread's entry) or
        // 1f (this thread's, for another address), both in STREX_FAIL.
        .macro RESERVED_CHECK
        movl TR_THREAD_TOKEN(%rbp), %eax
        cmpl %eax, ENTRY_OWNER(%rcx)
        jne 2f
        cmpl $1, ENTRY_VALID(%rcx)
        jne 1f
        cmpl %esi, ENTRY_ADDRESS(%rcx)
        jne 1f
        .endm

        // A store-exclusive that does not store: the entry is cleared if it
        // was this thread's, the lock released, and eax = 1.
        .macro STREX_FAIL name
1:      movl $0, ENTRY_VALID(%rcx)      // reserved, but not for this address
2:      movl $0, (%rbx)                 // another thread's: left as it is
.Lbusy_\name:
        movl $1, %eax
        .endm

        .macro EXCL_END name
.Ldone_\name:
        movl $RUN_STATE_TRANSLATED, TR_RUN_STATE(%rbp)
        popq %rcx
        popq %rbx
        popq %rdi
        popq %rsi
        cmpl $0, TR_PENDING_FLAG(%rbp)
        jne 9f
        ret
9:      pushq %rbx
        pushq %rcx
        pushq %rax
        call pending_event_call_64
        popq %rax
        popq %rcx
        popq %rbx
        ret
GLUE_END \name
GLUE_LABEL \name\()_end
        .endm

        // Load-exclusive of 1, 2 or 4 bytes: ld = the zero-extending load,
        // st = the store of the exclusive value from eax.
        .macro LDREX name, ld, st
        EXCL_BEGIN \name
        RESERVE
        \ld (%rsi), %eax
        \st TR_EXCLUSIVE_VALUE(%rbp)
        movl $0, (%rbx)
        jmp .Ldone_\name
.Lbusy_\name:
        \ld (%rsi), %eax
        EXCL_END \name
        .endm

        // Store-exclusive of 1, 2 or 4 bytes: ld loads the exclusive value
        // into eax, cas is the compare-and-swap with the new value in edx.
        .macro STREX name, ld, cas
        EXCL_BEGIN \name
        RESERVED_CHECK
        \ld TR_EXCLUSIVE_VALUE(%rbp), %eax
        movl ARG(1)(%rsp), %edx
        lock \cas (%rsi)
        CLEAR_AND_RELEASE
        setne %al
        movzbl %al, %eax
        jmp .Ldone_\name
        STREX_FAIL \name
        EXCL_END \name
        .endm

        .text
        .code64
        .balign 64
        // In the order of record words 40..55; each routine ends where the
        // next begins.
        LDREX ldrex_64, movl, "movl %eax,"
        STREX strex_64, movl, "cmpxchgl %edx,"
        LDREX ldrexb_64, movzbl, "movb %al,"
        STREX strexb_64, movzbl, "cmpxchgb %dl,"
        LDREX ldrexh_64, movzwl, "movw %ax,"
        STREX strexh_64, movzwl, "cmpxchgw %dx,"

        // Doubleword: one 8-byte load through xmm0 (a signal keeps vector
        // registers whole), halves in edx:eax.
        EXCL_BEGIN ldrexd_64
        RESERVE
        movq (%rsi), %xmm0
        movq %xmm0, TR_EXCLUSIVE_VALUE(%rbp)
        movl $0, (%rbx)
        movl TR_EXCLUSIVE_VALUE(%rbp), %eax
        movl TR_EXCLUSIVE_VALUE+4(%rbp), %edx
        jmp .Ldone_ldrexd_64
.Lbusy_ldrexd_64:
        movq (%rsi), %xmm0
        movd %xmm0, %eax
        psrlq $32, %xmm0
        movd %xmm0, %edx
        EXCL_END ldrexd_64

        // cmpxchg8b takes the new value in ecx:ebx, so the lock word and the
        // entry are found again from edi afterwards.
        EXCL_BEGIN strexd_64
        RESERVED_CHECK
        movl TR_EXCLUSIVE_VALUE(%rbp), %eax
        movl TR_EXCLUSIVE_VALUE+4(%rbp), %edx
        movl ARG(1)(%rsp), %ebx
        movl ARG(2)(%rsp), %ecx
        lock cmpxchg8b (%rsi)
        leal ExclusiveLockArray(%rip), %ebx     // lea: the flags stay
        leal (%rbx,%rdi), %ebx
        leal ExclusiveMonitorTable(%rip), %ecx
        leal (%rcx,%rdi,4), %ecx
        CLEAR_AND_RELEASE
        setne %al
        movzbl %al, %eax
        jmp .Ldone_strexd_64
        STREX_FAIL strexd_64
        EXCL_END strexd_64

        // Fused add and subtract: eax = old, edx = old op operand, argument
        // word 0 = 0 stored, 1 not (then eax and edx from a fresh read).
        .macro FUSED_ARITH name, op
        .balign 16
        EXCL_BEGIN \name
        RESERVE
        movl (%rsi), %eax
        movl %eax, TR_EXCLUSIVE_VALUE(%rbp)
        movl %eax, %edx
        \op ARG(1)(%rsp), %edx
        lock cmpxchgl %edx, (%rsi)
        CLEAR_AND_RELEASE
        jne .Lbusy_\name
        movl $0, ARG(0)(%rsp)
        jmp .Ldone_\name
.Lbusy_\name:
        movl (%rsi), %eax
        movl %eax, %edx
        \op ARG(1)(%rsp), %edx
        movl $1, ARG(0)(%rsp)
        EXCL_END \name
        .endm

        FUSED_ARITH atomic_add_64, addl
        FUSED_ARITH atomic_sub_64, subl

        // Swap: eax = old, edx = 0 stored; eax = a fresh read, edx = 1 not.
        .balign 16
        EXCL_BEGIN atomic_swap_64
        RESERVE
        movl (%rsi), %eax
        movl %eax, TR_EXCLUSIVE_VALUE(%rbp)
        movl ARG(1)(%rsp), %edx
        lock cmpxchgl %edx, (%rsi)
        CLEAR_AND_RELEASE
        jne .Lbusy_atomic_swap_64
        xorl %edx, %edx
        jmp .Ldone_atomic_swap_64
.Lbusy_atomic_swap_64:
        movl (%rsi), %eax
        movl $1, %edx
        EXCL_END atomic_swap_64

        // Compare-and-swap: eax = old; edx = 0 stored, 1 not. A mismatch
        // leaves the reservation in place, as a plain load-exclusive would.
        .balign 16
        EXCL_BEGIN atomic_cas_64
        RESERVE
        movl (%rsi), %eax
        movl %eax, TR_EXCLUSIVE_VALUE(%rbp)
        cmpl ARG(1)(%rsp), %eax
        jne 1f
        movl ARG(2)(%rsp), %edx
        lock cmpxchgl %edx, (%rsi)
        CLEAR_AND_RELEASE
        setne %dl
        movzbl %dl, %edx
        jmp .Ldone_atomic_cas_64
1:      movl $0, (%rbx)
        movl $1, %edx
        jmp .Ldone_atomic_cas_64
.Lbusy_atomic_cas_64:
        movl (%rsi), %eax
        movl $1, %edx
        EXCL_END atomic_cas_64
        .code32

        .section .note.GNU-stack, "", @progbits
