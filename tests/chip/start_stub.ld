/* The start stub: one 16 KB flash sector at 0x08000000. */
ENTRY(stub_reset)
MEMORY { sector (rx) : ORIGIN = 0x08000000, LENGTH = 16K }
SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > sector
    .text : { *(.text*) } > sector
}
