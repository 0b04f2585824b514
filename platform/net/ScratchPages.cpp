#include "ScratchPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

void releaseScratchPages(void* data, std::size_t size)
{
    static const std::uintptr_t pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t const begin = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t const first = (begin + pageSize - 1) & ~(pageSize - 1);
    std::uintptr_t const end = (begin + size) & ~(pageSize - 1);
    // Advice only: a refusal leaves the pages as they are, which costs memory and nothing else.
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

} // namespace platform
