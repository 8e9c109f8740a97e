/*
 * Puts the shared element lookups ahead of a named program, separated by a newline.
 */
#include "resources/page_scripts.hpp"

#include <string>

namespace varnix {

std::string page_script_with_selection(std::string_view name) {
    return std::string(page_script("element_selection.js")) + "\n" + std::string(page_script(name));
}

}  // namespace varnix
