/*
 * Keeps the calling thread's whole name in a thread-local variable and hands the OS a copy, cut to
 * 15 bytes on POSIX, so that the getter can return what the OS had to shorten.
 */
#include "platform/thread_name.hpp"

#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace varnix {

namespace {

// Each thread has its own copy, so no lock is needed; it is empty until that thread sets a name.
thread_local std::optional<std::string> whole_thread_name;

}  // namespace

const std::string* given_current_thread_name() { return whole_thread_name ? &*whole_thread_name : nullptr; }

void set_current_thread_name(const std::string& name) {
    // Stored before the OS is asked, so the whole name stays even when the system refuses it.
    whole_thread_name = name;
#ifdef _WIN32
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (size <= 0) return;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), size);
    ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
#else
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace varnix
