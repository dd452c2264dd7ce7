// Entries of the math routines: cos (the library's one export), sin_entry,
// set_round_mode and the two in-place routines of the record jump or call
// through the dispatch slots; plus the x87 rounding-field getter and the
// st0-to-int32 truncation the x87 variant uses.

        .text

// Address of the instruction after the call, in ecx (a real call/return
// pair keeps the processor's return prediction in step).
        .globl math_pc_thunk_ecx
        .hidden math_pc_thunk_ecx
        .type math_pc_thunk_ecx, @function
        .balign 16
math_pc_thunk_ecx:
        movl (%esp), %ecx
        ret
        .size math_pc_thunk_ecx, . - math_pc_thunk_ecx

        .macro pic_base reg
        call math_pc_thunk_\reg
        addl $_GLOBAL_OFFSET_TABLE_, %\reg
        .endm

        .macro hidden_function name
        .globl \name
        .hidden \name
        .type \name, @function
        .endm

// double cos(double): a tail jump through the slot keeps the caller's
// argument where the implementation expects it; the result comes back in st0.
        .globl cos
        .type cos, @function
        hidden_function cos_entry
        .balign 16
cos:
cos_entry:
        pic_base ecx
        jmp *cos_dispatch_slot@GOTOFF(%ecx)
        .size cos, . - cos
        .size cos_entry, . - cos_entry

        hidden_function sin_entry
        .balign 16
sin_entry:
        pic_base ecx
        jmp *sin_dispatch_slot@GOTOFF(%ecx)
        .size sin_entry, . - sin_entry

// int32 set_round_mode(int32 mode)
        hidden_function set_round_mode
        .balign 16
set_round_mode:
        pic_base ecx
        jmp *round_mode_slot@GOTOFF(%ecx)
        .size set_round_mode, . - set_round_mode

// void apply_sin_in_place(double* p), void apply_cos_in_place(double* p):
// *p = sin(*p) / cos(*p). The argument is copied as two words so that its
// bits reach the routine unchanged; the call is made with esp 16-aligned.
        .macro in_place name, target
        hidden_function \name
        .balign 16
\name:
        subl $28, %esp
        movl 32(%esp), %eax
        movl %eax, 16(%esp)
        movl (%eax), %edx
        movl %edx, (%esp)
        movl 4(%eax), %edx
        movl %edx, 4(%esp)
        call \target
        movl 16(%esp), %eax
        fstpl (%eax)
        addl $28, %esp
        ret
        .size \name, . - \name
        .endm

        in_place apply_sin_in_place, sin_entry
        in_place apply_cos_in_place, cos_entry

// int32 get_x87_round_mode(void): the rounding field of the x87 control word.
        hidden_function get_x87_round_mode
        .balign 16
get_x87_round_mode:
        subl $4, %esp
        fnstcw (%esp)
        movzwl (%esp), %eax
        andl $0xC00, %eax
        addl $4, %esp
        ret
        .size get_x87_round_mode, . - get_x87_round_mode

// truncate_to_int32: st0 (left on the stack) converted toward zero, in eax.
// Preserves every register but eax. A processor class above bit 8 of
// cpu_indicator converts with SSE2; otherwise the x87 store runs with its
// rounding field set to toward-zero for the one instruction.
        hidden_function truncate_to_int32
        .balign 16
truncate_to_int32:
        pushl %ecx
        pic_base ecx
1:      movl cpu_indicator@GOTOFF(%ecx), %eax
        testl $0xFFFFFE00, %eax
        jnz 3f
        testl %eax, %eax
        jz 4f
        subl $8, %esp
        fnstcw (%esp)
        movzwl (%esp), %eax
        orl $0xC00, %eax
        movw %ax, 2(%esp)
        fldcw 2(%esp)
        fistl 4(%esp)
        fldcw (%esp)
        movl 4(%esp), %eax
        addl $8, %esp
        popl %ecx
        ret
3:      subl $8, %esp
        fstl (%esp)
        cvttsd2si (%esp), %eax
        addl $8, %esp
        popl %ecx
        ret
4:      // First use: compute the indicator. The value is kept in memory
        // across the call so that the callee sees an empty x87 stack.
        pushl %ecx
        pushl %edx
        subl $20, %esp
        fstpt (%esp)
        call math_compute_indicator
        fldt (%esp)
        addl $20, %esp
        popl %edx
        popl %ecx
        jmp 1b
        .size truncate_to_int32, . - truncate_to_int32

        .section .note.GNU-stack, "", @progbits
