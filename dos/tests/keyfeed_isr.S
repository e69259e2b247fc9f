// INT 1Ch entry point of KEYFEED: runs keyfeed_tick on a stack of its own,
// then goes on to the handler that was there before.
        .code16
        .text
        .globl  keyfeed_stub
keyfeed_stub:
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ss, saved_ss
        movl    %esp, saved_esp
        movw    %ax, %ss
        movl    $dos_isr_stack_top, %esp
        cld
        calll   keyfeed_tick
        movw    saved_ss, %ss
        movl    saved_esp, %esp
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        ljmpw   *%cs:keyfeed_previous

        .bss
        .p2align 2
saved_esp:
        .long   0
saved_ss:
        .word   0
