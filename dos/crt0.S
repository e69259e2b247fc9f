// Start-up code and interrupt entry points of the DOS programs.
//
// The program is an .EXE laid out like a .COM: DOS loads the image at
// PSP:0100h and the header points CS and SS at the PSP, so CS = DS = ES = SS
// for the whole run and every near pointer is an offset into that one
// segment. The code is 32-bit code with 16-bit addressing (clang -m16), so
// the high word of ESP must stay 0 and the direction flag clear.

        .code16
        .section .startup, "ax"
        .globl  _start
_start:
        cli
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $__stack_top, %esp
        sti
        cld
        movw    %ax, dos_psp_segment

        // Zero .bss.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb

        // Keep only the program's own 64 KiB (or less) so that the heap
        // (INT 21h AH=48h) has the rest.
        movw    $__paragraphs, %bx
        movb    $0x4A, %ah
        int     $0x21

        // Global constructors.
        movw    $__init_array_start, %si
1:      cmpw    $__init_array_end, %si
        jae     2f
        pushw   %si
        calll   *(%si)
        popw    %si
        addw    $4, %si
        jmp     1b
2:
        calll   dos_start
        // dos_start returns the exit status in EAX.
        movb    $0x4C, %ah
        int     $0x21
        hlt

// INT 08h. Saves every register, switches to a stack of its own with DS/ES
// set to the program and FS to the module block, and runs dos_timer_tick.
// Then either returns from the interrupt (the tick sent the end of interrupt
// itself) or, when the tick asked for it, restores everything and jumps to
// the handler it names with the interrupt's frame untouched.
        .text
        .globl  dos_timer_stub
dos_timer_stub:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ss, isr_saved_ss
        movl    %esp, isr_saved_esp
        movw    %ax, %ss
        movl    $dos_isr_stack_top, %esp
        movw    dos_block_segment, %fs
        cld
        calll   dos_timer_tick
        movw    isr_saved_ss, %ss
        movl    isr_saved_esp, %esp
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        cmpb    $0, %cs:dos_hand_on_pending
        jne     1f
        iret
1:      ljmpw   *%cs:dos_hand_on_target

// INT 23h (Ctrl-C) and INT 1Bh (Ctrl-Break): note the request and carry on.
// The key loop sees it as Esc, so a break runs the ordinary shutdown.
        .globl  dos_break_stub
dos_break_stub:
        movb    $1, %cs:dos_break_requested
        iret

        .bss
        .p2align 2
isr_saved_esp:
        .long   0
isr_saved_ss:
        .word   0
        .globl  dos_psp_segment
dos_psp_segment:
        .word   0
