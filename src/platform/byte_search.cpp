/*
 * Both branches compare by length rather than up to a terminator, so zero bytes count as ordinary
 * bytes, and both turn a hit into its distance from the start of `text`.
 */
#include "platform/byte_search.hpp"

#ifdef _WIN32
#include <algorithm>
#include <functional>
#else
#include <string.h>
#endif

namespace varnix {

std::size_t find_bytes(std::string_view text, std::string_view word) {
    // Without this test an empty word would count as found at offset 0.
    if (word.empty() || word.size() > text.size()) return std::string_view::npos;
#ifdef _WIN32
    const auto found = std::search(text.begin(), text.end(),
                                   std::boyer_moore_horspool_searcher(word.begin(), word.end()));
    return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
#else
    const void* found = ::memmem(text.data(), text.size(), word.data(), word.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
#endif
}

}  // namespace varnix
