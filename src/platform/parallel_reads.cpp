#include "platform/parallel_reads.hpp"

#include <algorithm>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnix {

std::size_t parallel_file_readers() {
#ifdef _WIN32
    return 1;
#else
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
#endif
}

void limit_allocator_arenas(int count) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

}  // namespace varnix
