/* The frame's writable data, laid out for a cheap load.  An import maps the
   frame and writes its writable pages as it relocates them: each page written
   costs a copy-on-write fault.  The relocated read-only part (RELRO: the
   GOT, the dynamic section and the relocated tables, about 1.3 KiB) starts
   on a page of its own, so that it never straddles two pages whatever the
   size of the code before it; the data after it then fits in one more page.

   The page is given as the section's address, the first page boundary after
   the code, not as an alignment: the linker then does not also move the
   segment on by a page of its own, and the segments follow each other with
   no unmapped page between them.  A gap would cost the loader one more
   system call (it fences off the gap) at every import.

   Everything else is the linker's own layout. */
SECTIONS {
  .data.rel.ro ALIGN(CONSTANT(MAXPAGESIZE)) : { *(.data.rel.ro .data.rel.ro.*) }
} INSERT BEFORE .init_array;
