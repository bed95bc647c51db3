// The platform layer on Linux and other POSIX systems: memory taken straight from the system.
#include "platform/platform.h"

#include <sys/mman.h>

namespace platform {

void* allocate_pages(std::size_t size)
{
    void* pages = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void free_pages(void* pages, std::size_t size)
{
    if (pages != nullptr) ::munmap(pages, size == 0 ? 1 : size);
}

}  // namespace platform
