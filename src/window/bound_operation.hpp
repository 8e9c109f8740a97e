// Test code: binds a double under an operation's name for one scope and puts back what the name
// held before (the real operation, or nothing), so later cases in the same binary see the table
// the program composed.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "window/trading_gui.hpp"

namespace varnix::test {

class BoundOperation {
public:
    BoundOperation(std::string name, GuiOperation operation)
        : name_(std::move(name)), replaced_(TradingGUI::operation(name_)) {
        TradingGUI::bind_operations({{name_, std::move(operation)}});
    }
    ~BoundOperation() {
        if (replaced_) {
            TradingGUI::bind_operations({{name_, std::move(*replaced_)}});
        } else {
            TradingGUI::unbind_operation(name_);
        }
    }
    BoundOperation(const BoundOperation&) = delete;
    BoundOperation& operator=(const BoundOperation&) = delete;

private:
    std::string name_;
    std::optional<GuiOperation> replaced_;
};

}  // namespace varnix::test
