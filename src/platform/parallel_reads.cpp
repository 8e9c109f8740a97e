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
    // Asked once: the count is read from the system each time, and this is asked for every batch.
    static const std::size_t readers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    return readers;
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
