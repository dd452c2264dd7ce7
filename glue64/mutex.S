// Guest mutex fast paths for 64-bit translated code, and the stubs that fall
// back to a 32-bit slow-path routine through call_32_from_64.
//
// The guest mutex word: bits 0..1 state (0 unlocked, 1 locked, 2 locked
// with possible waiters), bits 2..12 recursion count in steps of 4, bit 13
// process-shared, bits 14..15 kind, bits 16..31 owner thread id. The thread
// id is the platform C library's: gs:0 is the thread's storage block, its
// word 1 the thread's record, whose word 2 is the kernel thread id.
//
// The fast paths work in eax, ecx and r11d only (all 32-bit values, which a
// signal leaves intact); the futex wake saves what the system call takes.
#include "glue64/glue64.h"

#define MUTEX_STATE 0x3
#define MUTEX_COUNT 0x1ffc
#define MUTEX_COUNT_STEP 4
#define MUTEX_SHARED 0x2000
#define MUTEX_KIND 0xc000
#define MUTEX_ERRORCHECK_BIT 0x8000     // set in the error-checking and invalid kinds
#define MUTEX_INVALID 0xc000
#define MUTEX_OWNER 0xffff0000
#define MUTEX_LOCKED_WAITERS 2

#define EPERM 1
#define EAGAIN 11
#define EBUSY 16
#define EINVAL 22
#define EDEADLK 35

#define SYS_FUTEX_64 202
#define FUTEX_WAKE 1
#define FUTEX_WAKE_PRIVATE 0x81

        // r11d = the calling thread's id << 16 (the owner field's place).
        .macro THREAD_ID_FIELD
        movl %gs:0, %r11d
        movl 4(%r11), %r11d
        movl 8(%r11), %r11d
        shll $16, %r11d
        .endm

        // ecx = the mutex argument (EINVAL if null), eax = its word v read
        // once, r11d = v's kind bits, with the flags of that.
        .macro MUTEX_WORD
        movl 8(%rsp), %ecx
        testl %ecx, %ecx
        jz .Leinval
        movl (%rcx), %eax                       // v, read once
        movl %eax, %r11d
        andl $MUTEX_KIND, %r11d
        .endm

        .text
        .code64
        .balign 32
        // guest_mutex_trylock_64(m): 0, or EINVAL, EBUSY, EAGAIN, EDEADLK.
GLUE_FUNC guest_mutex_trylock_64
        MUTEX_WORD
        jnz 1f
        andl $MUTEX_SHARED, %eax                // normal: shared -> shared | 1
        leal 1(%rax), %r11d
        lock cmpxchgl %r11d, (%rcx)
        jne .Lebusy
        xorl %eax, %eax
        ret
1:      cmpl $MUTEX_INVALID, %r11d
        je .Lebusy
        THREAD_ID_FIELD
        xorl %eax, %r11d                        // owner field of v ^ id
        testl $MUTEX_OWNER, %r11d
        jnz 3f
        testl $MUTEX_ERRORCHECK_BIT, %eax       // owned by this thread
        jnz .Ledeadlk
        movl %eax, %r11d
        andl $MUTEX_COUNT, %r11d
        cmpl $MUTEX_COUNT, %r11d
        je .Leagain
2:      leal MUTEX_COUNT_STEP(%rax), %r11d      // recursive: count + 1
        lock cmpxchgl %r11d, (%rcx)
        jne 2b
        xorl %eax, %eax
        ret
3:      xorl %eax, %r11d                        // id << 16 again
        andl $(MUTEX_KIND | MUTEX_SHARED), %eax
        orl %eax, %r11d
        orl $1, %r11d
        lock cmpxchgl %r11d, (%rcx)
        jne .Lebusy
        xorl %eax, %eax
        ret
GLUE_END guest_mutex_trylock_64

.Leinval:
        movl $EINVAL, %eax
        ret
.Lebusy:
        movl $EBUSY, %eax
        ret
.Leagain:
        movl $EAGAIN, %eax
        ret
.Ledeadlk:
        movl $EDEADLK, %eax
        ret
.Leperm:
        movl $EPERM, %eax
        ret

        // guest_mutex_unlock_64(m): 0, or EINVAL, EPERM.
        .balign 32
GLUE_FUNC guest_mutex_unlock_64
        MUTEX_WORD
        jnz 1f
        movl $-1, %r11d                         // normal: decrement
        lock xaddl %r11d, (%rcx)
        andl $MUTEX_SHARED, %eax
        decl %r11d
        cmpl %eax, %r11d                        // previous was shared | 1: no waiters
        je 9f
        movl %eax, (%rcx)
        jmp .Lwake
1:      cmpl $MUTEX_INVALID, %r11d
        je .Leinval
        THREAD_ID_FIELD
        xorl %eax, %r11d
        testl $MUTEX_OWNER, %r11d
        jnz .Leperm
        testl $MUTEX_COUNT, %eax
        jz 3f
2:      leal -MUTEX_COUNT_STEP(%rax), %r11d     // count - 1
        lock cmpxchgl %r11d, (%rcx)
        jne 2b
        jmp 9f
3:      andl $(MUTEX_KIND | MUTEX_SHARED), %eax
        movl %eax, %r11d
        xchgl %r11d, (%rcx)
        andl $MUTEX_STATE, %r11d
        cmpl $MUTEX_LOCKED_WAITERS, %r11d
        jne 9f

        // Wake one waiter on the word at ecx; eax holds its shared bit.
.Lwake:
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %r10
        pushq %r8
        pushq %r9
        movl %ecx, %edi
        movl $FUTEX_WAKE_PRIVATE, %esi
        testl $MUTEX_SHARED, %eax
        jz 4f
        movl $FUTEX_WAKE, %esi
4:      movl $1, %edx
        xorl %r10d, %r10d
        xorl %r8d, %r8d
        xorl %r9d, %r9d
        movl $SYS_FUTEX_64, %eax
        syscall
        popq %r9
        popq %r8
        popq %r10
        popq %rdx
        popq %rsi
        popq %rdi
9:      xorl %eax, %eax
        ret
GLUE_END guest_mutex_unlock_64

        // Stubs called from translated code: mutex address in r8d (guest r0),
        // slow-path routine in rcx; the result ends in guest r0. A fast path
        // that fails goes on into call_32_from_64 as if translated code had
        // called it with the slow-path routine, which does the whole
        // operation. The fast paths may change r11, which holds guest r3, so
        // r11d is reloaded from its home slot before that.
        .macro MUTEX_STUB name, fast
        .balign 32
GLUE_FUNC \name
        movl %r9d, TR_HOME_SLOT(1)(%rbp)
        movl %r10d, TR_HOME_SLOT(2)(%rbp)
        movl %r11d, TR_HOME_SLOT(3)(%rbp)
        movl %r15d, TR_HOME_SLOT(7)(%rbp)
        movl %esi, TR_HOME_SLOT(11)(%rbp)
        movl %edi, TR_HOME_LR(%rbp)
        pushq %rbp
        pushq %rcx
        pushq %r8                               // the fast path's argument word
        call \fast
        leaq 8(%rsp), %rsp
        popq %rcx
        popq %rbp
        testl %eax, %eax
        jnz 1f
        movl TR_HOME_SLOT(1)(%rbp), %r9d
        movl TR_HOME_SLOT(2)(%rbp), %r10d
        movl TR_HOME_SLOT(3)(%rbp), %r11d
        movl TR_HOME_SLOT(7)(%rbp), %r15d
        movl TR_HOME_SLOT(11)(%rbp), %esi
        movl TR_HOME_LR(%rbp), %edi
        xorl %r8d, %r8d
        movl $0, TR_HOME_SLOT(0)(%rbp)
        ret
1:      movl TR_HOME_SLOT(3)(%rbp), %r11d
        jmp call_32_from_64
GLUE_END \name
        .endm

        MUTEX_STUB mutex_lock_stub_64, guest_mutex_trylock_64
        MUTEX_STUB mutex_unlock_stub_64, guest_mutex_unlock_64
        MUTEX_STUB mutex_trylock_stub_64, guest_mutex_trylock_64
        .code32

        .section .note.GNU-stack, "", @progbits
