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
