/* The start sector's stand-in for the emulated board (a test fixture, not
   a bootloader): the processor starts from the table at 0x08000000; this
   one takes the image's stack pointer and reset address from the image's
   own table at 0x08010000 and jumps there. */
    .syntax unified
    .cpu cortex-m4
    .thumb

    .section .vectors, "a"
    .word 0x20000600
    .word stub_reset

    .text
    .global stub_reset
    .thumb_func
stub_reset:
    ldr r0, =0x08010000
    ldr r1, [r0]
    msr msp, r1
    ldr r1, [r0, #4]
    bx r1
