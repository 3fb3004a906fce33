/* Start-up for the DOS stub: a tiny-model program, code, data and stack in
 * the one 64 KiB segment that begins with the PSP.
 *
 * DOS enters at the first byte of the image with CS at the image (PSP +
 * 10h) and DS = ES = the PSP.  The image is linked at offset 100h of the
 * PSP's segment, so the first instructions make CS the PSP as well before
 * anything else runs. */
    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movw    %ds, %ax
    pushw   %ax
    pushw   $in_segment
    lret
in_segment:
    cli
    movw    %ax, %ss
    movl    $__stack_top, %esp      /* the upper half of ESP stays zero */
    sti
    cld

    /* Static storage without an initial value starts zeroed. */
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb

    /* The compiled code is 32-bit code run in real mode: its calls push
     * and its returns pop 32-bit addresses.  It takes its first three
     * arguments in EAX, EDX and ECX (-mregparm=3) and returns in EAX. */
    calll   Dos_Arguments
    movl    %eax, %edx              /* args */
    movl    $1, %eax                /* argc */
    calll   main
    calll   Dos_End                 /* main's status, in EAX already */

    movb    $0x4C, %ah              /* terminate with AL as exit status */
    int     $0x21
    .section .note.GNU-stack, "", @progbits
