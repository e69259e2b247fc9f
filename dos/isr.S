// Interrupt entry points of VELDA.EXE (the program's segment is CS = DS).
        .code16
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
