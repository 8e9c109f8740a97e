// Reading files on several threads at once: how many threads may read one open file together, and
// the C library's allocator kept to a few arenas, so memory one reader frees is reused by the next.
#pragma once

#include <cstddef>

namespace varnix {

// The threads that may call ContainedFile::read_at on one open file at once: up to eight where a
// positioned read shares no position (POSIX), one where it moves the handle's one position.
std::size_t parallel_file_readers();

// At most `count` allocator arenas for the whole process (glibc); nothing where the C library has
// no such arenas. A process whose short-lived readers each got an arena of their own keeps what
// they freed beside what its own thread then needs.
void limit_allocator_arenas(int count);

}  // namespace varnix
