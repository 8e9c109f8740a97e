/*
 * Answers questions about the running process from system calls and compiler macros, with a branch
 * per platform where the systems differ. Nothing is kept here between calls; the thread name draws
 * first on the per-thread name stored by thread_name.cpp. The exception helpers take either an
 * exception or a pointer to one: the pointer forms rethrow it and catch it by reference. The type
 * name then passes through demangling and three trimming steps whose order matters. A failed
 * system call turns into a fallback value or an empty optional.
 */
#include "platform/runtime_info.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <version>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "platform/thread_name.hpp"

namespace varnix {

long current_process_id() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

long highest_process_id() {
#ifdef _WIN32
    return 0xFFFFFFFFL;
#else
    // Linux's own limit on 64-bit systems when the configured one cannot be read.
    constexpr long kLimit = 4194304;
    std::ifstream in("/proc/sys/kernel/pid_max");
    long configured = 0;
    // Extraction fails both when the file cannot be opened and when it holds no number, so either
    // case falls through to kLimit.
    if (in >> configured && configured > 0) return configured;
    return kLimit;
#endif
}

bool process_is_alive(long pid) {
    // On POSIX, kill takes 0 and negative ids as process groups, so they must not reach it.
    if (pid <= 0) return false;
#ifdef _WIN32
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Access denied means the id belongs to a process that this one may not open, so it counts as
    // alive.
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
#else
    // pid_t has 32 bits while long may have 64: without this check 4294967297 would be cut to 1
    // and the answer would be about another process.
    if (pid > 0x7FFFFFFFL) return false;
    // Signal 0 delivers nothing and only runs the existence and permission checks, so EPERM proves
    // that the process exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

std::optional<std::string> current_thread_name() {
    // The OS may hold the name cut short; the whole name the thread was given comes first.
    if (const std::string* given = given_current_thread_name(); given != nullptr && !given->empty()) return *given;
#ifdef _WIN32
    PWSTR wide = nullptr;
    if (FAILED(::GetThreadDescription(::GetCurrentThread(), &wide)) || wide == nullptr) {
        return std::nullopt;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // With -1 as the length, the size counts the terminating null, which the string must not: a
    // 10-byte name gives size 11 and a string of 10.
    std::string name(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), size, nullptr, nullptr);
    ::LocalFree(wide);
#else
    char buffer[64] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) {
        return std::nullopt;
    }
    std::string name(buffer);
#endif
    // An unnamed thread reads as an empty string, which is reported as no name.
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::string operating_system_description() {
#ifdef _WIN32
    // GetVersionEx lies without a manifest; RtlGetVersion reports the real numbers.
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    RTL_OSVERSIONINFOW info{};
    // The structure's size has to be filled in before the call, which uses it to tell the layout.
    info.dwOSVersionInfoSize = sizeof info;
    // ntdll.dll is loaded in every Windows process, so the handle is only borrowed and must not be
    // freed.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get_version =
        ntdll ? reinterpret_cast<RtlGetVersionFn>(::GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    if (get_version == nullptr || get_version(&info) != 0) {
        return "Windows";
    }
    return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
#else
    utsname names{};
    if (::uname(&names) != 0) {
        return "unknown";
    }
    return std::string(names.sysname) + " " + names.release + " " + names.version;
#endif
}

std::string language_runtime_version() {
    std::string text;
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested first or it would be reported as GCC.
    text = "Clang " __clang_version__;
#elif defined(__GNUC__)
    text = "GCC " __VERSION__;
#elif defined(_MSC_VER)
    text = "MSVC " + std::to_string(_MSC_FULL_VER);
#else
    text = "unknown compiler";
#endif
#if defined(__GLIBCXX__)
    text += ", libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
    text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#endif
    text += ", C++" + std::to_string(__cplusplus);
    return text;
}

std::string exception_type_name(const std::exception& error) {
    // std::exception is polymorphic, so typeid on the reference gives the type that was thrown,
    // not the base.
    std::string name = typeid(error).name();
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it has to be released with free.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled) {
        name = demangled.get();
    }
#endif
    for (std::string_view prefix : {"class ", "struct "}) {  // MSVC's spelling
        if (name.starts_with(prefix)) {
            name.erase(0, prefix.size());
        }
    }
    // std::throw_with_nested wraps the thrown type; the wrapped one is what was raised.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // The extra 1 drops the closing bracket:
    // "std::_Nested_exception<varnix::RuntimeInfoProbeError>" becomes
    // "varnix::RuntimeInfoProbeError".
    if (name.starts_with(wrapper) && name.ends_with(">")) {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    constexpr std::string_view own = "varnix::";
    // Runs after the unwrapping, because only then does the namespace of a wrapped type stand at
    // the front.
    if (name.starts_with(own)) {
        name.erase(0, own.size());
    }
    return name;
}

std::string exception_type_name(const std::exception_ptr& error) {
    if (!error) return "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, so the dynamic type survives for the other overload to read.
        return exception_type_name(e);
    } catch (...) {
        return "unknown";
    }
}

std::string exception_text(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The text is copied into the returned string before the handler ends, so it does not
        // depend on the exception's lifetime.
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace varnix
