/* An .EXE laid out like a .COM: a 32-byte header without relocations, then
   the image that DOS loads at PSP:0100h. CS and SS are set to the PSP
   (header value FFF0h: load segment - 10h), IP to 0100h. .bss and the stack
   follow the image and are covered by the header's minimum allocation. */
ENTRY(_start)

STACK_SIZE = 0x2000;
ISR_STACK_SIZE = 0x800;

SECTIONS
{
  .header 0xE0 : {
    SHORT(0x5A4D)                                   /* "MZ" */
    SHORT((__image_end - 0xE0) % 512)               /* bytes in the last page */
    SHORT((__image_end - 0xE0 + 511) / 512)         /* pages */
    SHORT(0)                                        /* relocations */
    SHORT(2)                                        /* header paragraphs */
    SHORT((__stack_top - __image_end + 15) / 16)    /* minimum allocation */
    SHORT(0xFFFF)                                   /* maximum allocation */
    SHORT(0xFFF0)                                   /* SS */
    SHORT(__stack_top)                              /* SP */
    SHORT(0)                                        /* checksum */
    SHORT(0x0100)                                   /* IP */
    SHORT(0xFFF0)                                   /* CS */
    SHORT(0x1C)                                     /* relocation table */
    SHORT(0)                                        /* overlay */
    LONG(0)
  }

  .text 0x100 : {
    KEEP(*(.startup))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .data : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    *(.data .data.*)
  }
  __image_end = .;

  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    . += ISR_STACK_SIZE;
    dos_isr_stack_top = .;
    . += STACK_SIZE;
    __stack_top = .;
    __bss_end = .;
  }
  __paragraphs = (__stack_top + 15) / 16;

  ASSERT(__stack_top <= 0xFFF0, "program does not fit in one 64 KiB segment")

  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.ctors) *(.dtors)
  }
}
