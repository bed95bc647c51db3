// The platform layer on Windows: memory taken straight from the system.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

void* allocate_pages(std::size_t size)
{
    return VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t)
{
    if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace platform
