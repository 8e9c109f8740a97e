#include "platform/file_sync.hpp"

#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace varnix {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    const std::string narrow(mode);
    const std::wstring wide_mode(narrow.begin(), narrow.end());
    return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
    // Close-on-exec, so no started program inherits a file of ours.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

bool sync_file_to_disk(std::FILE* file) {
    if (file == nullptr || std::fflush(file) != 0) {
        return false;
    }
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

void sync_directory(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;  // NTFS journals the rename itself; there is no folder handle to sync.
#else
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)::fsync(fd);
    ::close(fd);
#endif
}

}  // namespace varnix
