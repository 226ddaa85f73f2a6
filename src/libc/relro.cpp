// Linked into the static stub only: full RELRO for a static program. The C library maps
// the relocated data read-only only in dynamically linked programs; a static one does it
// here, after its relocations and before any other constructor.
#include <cstddef>
#include <cstdint>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

// The program's own ELF header, where the linker loaded it (both GNU ld and lld define
// the name when the header is in a loaded segment, as it is in every executable).
extern "C" const ElfW(Ehdr) __ehdr_start;

__attribute__((constructor(101))) static void protect_relocations() {
    const unsigned char* image = (const unsigned char*)&__ehdr_start;
    const ElfW(Phdr)* ph = (const ElfW(Phdr)*)(image + __ehdr_start.e_phoff);
    // The header lies at the start of the segment loaded from the file's first byte: that
    // segment's address gives the distance between the addresses the program was linked
    // for and those it runs at (none for a position-dependent program).
    uintptr_t base = 0;
    for (size_t i = 0; i < __ehdr_start.e_phnum; ++i)
        if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) base = (uintptr_t)image - ph[i].p_vaddr;
    uintptr_t page = (uintptr_t)getauxval(AT_PAGESZ);
    for (size_t i = 0; i < __ehdr_start.e_phnum; ++i) {
        if (ph[i].p_type != PT_GNU_RELRO) continue;
        // The linker starts the relocated data on a page of its own; the part of a page
        // after its end is not protected, since ordinary data may share it.
        uintptr_t start = (base + ph[i].p_vaddr) & ~(page - 1);
        uintptr_t end = (base + ph[i].p_vaddr + ph[i].p_memsz) & ~(page - 1);
        if (end > start) mprotect((void*)start, end - start, PROT_READ);
    }
}
