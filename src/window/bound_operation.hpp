// Test code: binds a double under an operation's name for one scope and removes it after, so a
// case reaches "a later unit's" operation without that unit.
#pragma once

#include <string>
#include <utility>

#include "window/trading_gui.hpp"

namespace varnix::test {

class BoundOperation {
public:
    BoundOperation(std::string name, GuiOperation operation) : name_(std::move(name)) {
        TradingGUI::bind_operations({{name_, std::move(operation)}});
    }
    ~BoundOperation() { TradingGUI::unbind_operation(name_); }
    BoundOperation(const BoundOperation&) = delete;
    BoundOperation& operator=(const BoundOperation&) = delete;

private:
    std::string name_;
};

}  // namespace varnix::test
