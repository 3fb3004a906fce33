/* The DOS stub's image: linked at offset 100h of the PSP's segment, code
 * first with the start-up code at its head, then the data.  Static storage
 * without an initial value and the stack follow in memory but not in the
 * file; the start-up code zeroes the one, and the stack grows down from the
 * top of the segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 0x1000;

SECTIONS
{
    . = 0x100;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    __image_end = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    __stack_top = 0xFFFC;
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}

ASSERT(__bss_end + STACK_SIZE <= __stack_top, "the DOS stub does not fit one 64 KiB segment")
/* The executable, its 32-byte MZ header included, is held to 12 KiB. */
ASSERT(__image_end - 0x100 + 32 <= 12288, "the DOS stub is over 12 KiB")
