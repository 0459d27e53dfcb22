#include "cmd/vorlap/startup_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/base/errno_text.h"

namespace vorlap {

namespace {

struct Walk {
  uintptr_t page = 0;
  size_t released = 0;
  int error = 0;
};

// The first object dl_iterate_phdr reports is the program itself.
int ReleaseProgramText(dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only: a page it shares with a
    // neighbouring segment may hold written data.
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t first = (begin + walk.page - 1) & ~(walk.page - 1);
    const uintptr_t last = (begin + ph.p_memsz) & ~(walk.page - 1);
    if (last <= first) continue;
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
      walk.error = errno;
      return 1;
    }
    walk.released += last - first;
  }
  return 1;  // the program only
}

}  // namespace

Result<size_t> ReleaseStartupCodePages() {
  Walk walk;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return Error(ErrnoMessage("cannot read the page size", errno));
  walk.page = static_cast<uintptr_t>(page);
  ::dl_iterate_phdr(ReleaseProgramText, &walk);
  if (walk.error != 0) return Error(ErrnoMessage("cannot release the start-up code pages", walk.error));
  return walk.released;
}

}  // namespace vorlap
