/*
 * Reads variables under the shared lock and copies the value before letting go of it, since
 * getenv's pointer leads into storage that a later change may free. The trimmed form is built on
 * the plain one.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/environment_lock.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnix {

std::mutex& environment_mutex() {
    // Built on the first call, which the language makes thread-safe, so code running during static
    // initialisation can use it too.
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> environment_variable(const char* name) {
    const std::lock_guard lock(environment_mutex());
#ifdef _WIN32
    const int wide_name_size = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    std::wstring wide_name(static_cast<std::size_t>(wide_name_size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name.data(), wide_name_size);
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    // `size` counts the terminator: "abc" gives 4, hence a string of 3.
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), size, nullptr, nullptr);
    return text;
#else
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

std::optional<std::string> environment_text(const char* name) {
    // The lock is taken and released inside this call; holding it here as well would deadlock, as
    // std::mutex is not recursive.
    const std::optional<std::string> value = environment_variable(name);
    if (!value) {
        return std::nullopt;
    }
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t first = value->find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t last = value->find_last_not_of(blanks);
    // For " value " `first` is 1 and `last` is 5, which gives 5 characters.
    return value->substr(first, last - first + 1);
}

}  // namespace varnix
