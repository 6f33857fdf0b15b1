// Gives back the pages of the dynamic loader's data in every loaded object.
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host/app.h"

namespace host {

namespace {

// Whether the object was linked to resolve every symbol at load and has no relocations in read-only
// segments: then its first read-only segment (symbol and string tables, hashes, relocations) is never
// read again after the load, except by dlsym and dladdr, and was never written.
bool loadedOnce(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    bool now = false;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; d++) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return false;
      if (d->d_tag == DT_BIND_NOW || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_BIND_NOW)) ||
          (d->d_tag == DT_FLAGS_1 && (d->d_un.d_val & DF_1_NOW)))
        now = true;
    }
    return now;
  }
  return false;
}

int releaseObject(dl_phdr_info* info, size_t, void*) {
  if (!loadedOnce(info)) return 0;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Only the read-only segment ahead of the code; later ones hold constants the code reads.
    if (ph.p_flags != PF_R) break;
    uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    // A private, never written file mapping: its pages come back from the file when touched.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    break;
  }
  return 0;
}

}  // namespace

void ReleaseLoaderPages() { dl_iterate_phdr(releaseObject, nullptr); }

}  // namespace host
