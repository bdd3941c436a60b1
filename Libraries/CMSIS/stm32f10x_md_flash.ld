/* Memory layout of the STM32F10x medium-density part: 64 KiB of flash, 20 KiB of SRAM.
 * Flash holds the vector table, the code, the read-only data and the initial values of .data;
 * RAM holds .data, .bss and, from its end downwards, the stack. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);  /* 0x20005000: the stack grows down from the end of RAM */
_Min_Heap_Size = 0;                   /* nothing allocates */
_Min_Stack_Size = 0x100;              /* what must stay free above the static data */

SECTIONS
{
  /* The core fetches its initial SP and reset vector from the first two words of flash. */
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    /* Sorted by the alignment each section needs, so that those that start on a word lie
     * together and leave no padding between them. */
    *(SORT_BY_ALIGNMENT(.text) SORT_BY_ALIGNMENT(.text.*))
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata .rodata.*)
    /* The initial values of .data follow; Reset_Handler reads them a word at a time. */
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  /* Static initialisers, run by Reset_Handler in this order before main. */
  .init_array : ALIGN(4)
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  /* Reset_Handler copies and clears these word by word: both start and end on a word. */
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  ASSERT(_sidata % 4 == 0 && _sdata % 4 == 0,
         "Reset_Handler copies .data a word at a time: its initial values and its place in RAM must start on a word")
  ASSERT(_ebss + _Min_Heap_Size + _Min_Stack_Size <= _estack,
         "RAM overflow: .data + .bss plus the stack reserve _Min_Stack_Size (0x100) do not fit in the 20 KiB of RAM; shrink the static data")

  /DISCARD/ :
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
