/* The firmware image on the STM32F405: flash from 0x08010000 (the first
   64 KB hold the start sector and the two storage sectors), main RAM
   128 KB, core-coupled RAM 64 KB.

   Main RAM, from its start: the interrupt stack (1536 bytes), the main
   thread's process stack (7168 bytes) and its thread record, then data
   and bss; everything above is the default heap. Core-coupled RAM holds
   no static data: the board's core-coupled heap takes all of it. */
ENTRY(Reset_Handler)

MEMORY
{
    flash (rx)  : ORIGIN = 0x08010000, LENGTH = 960K
    ram   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
    ccm   (rw)  : ORIGIN = 0x10000000, LENGTH = 64K
}

SECTIONS
{
    .vectors : ALIGN(512)
    {
        KEEP(*(.vectors))
    } > flash

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > flash

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > flash
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > flash

    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > flash

    .stacks (NOLOAD) :
    {
        __ram_base = .;
        __isr_stack_base = .;
        . += 1536;
        __isr_stack_end = .;
        __process_stack_base = .;
        . += 7168;
        __process_stack_end = .;
        KEEP(*(.main_thread))
        . = ALIGN(8);
    } > ram

    .data :
    {
        . = ALIGN(8);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(8);
        __data_end = .;
    } > ram AT > flash
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(8);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > ram

    __heap_base = .;
    __heap_end = ORIGIN(ram) + LENGTH(ram);
    __ram_end = ORIGIN(ram) + LENGTH(ram);
    __ccm_base = ORIGIN(ccm);
    __ccm_end = ORIGIN(ccm) + LENGTH(ccm);

    /DISCARD/ : { *(.ARM.attributes) }
}
