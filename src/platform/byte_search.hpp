// The first place where one byte string stands in another, by the fastest search the system's C
// library has. Stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnix {

// The offset of the first `word` in `text`, or std::string_view::npos (also for an empty word).
std::size_t find_bytes(std::string_view text, std::string_view word);

}  // namespace varnix
