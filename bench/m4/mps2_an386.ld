/* Memory map of the emulated benchmark machine (an MPS2 board with a
 * Cortex-M4F). Code and read-only data sit in the 4 MB SSRAM at address 0,
 * where the core fetches its initial stack pointer and reset vector; data,
 * bss, heap and stack sit in the 4 MB SSRAM at 0x20000000. The initialised
 * data is loaded behind the code and copied into RAM by the start-up code,
 * as it would be from the chip's flash.
 */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

ENTRY(hk_reset_handler)

/* Room kept free for the stack at the top of RAM. */
HK_STACK_SIZE = 64K;

SECTIONS
{
  .vectors :
  {
    KEEP(*(.hk_vectors))
  } > CODE

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > CODE
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > CODE

  /* Static constructors, run by the start-up code before main. */
  .init_array :
  {
    . = ALIGN(4);
    __hk_init_array_start = .;
    KEEP(*(.preinit_array))
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __hk_init_array_end = .;
  } > CODE

  .data :
  {
    . = ALIGN(4);
    __hk_data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __hk_data_end = .;
  } > RAM AT > CODE
  __hk_data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __hk_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    *(.main_thread)
    . = ALIGN(8);
    __hk_bss_end = .;
  } > RAM

  /* The runtime library's heap grows up from here. */
  end = .;
  _end = .;

  __hk_stack_top = ORIGIN(RAM) + LENGTH(RAM);
  ASSERT(__hk_bss_end + HK_STACK_SIZE <= __hk_stack_top, "RAM overflow")
}
