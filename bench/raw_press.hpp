// The raw floor of a press on the call button: Input.dispatchMouseEvent press and release at the
// button's centre, sent back to back and awaited together.
#pragma once

#include <nlohmann/json.hpp>

#include "browser/cdp/tab.hpp"

namespace varnix::bench {

class RawCallPress {
public:
    explicit RawCallPress(const cdp::Tab& tab) : tab_(tab) {
        const auto centre = tab.session().send(
            "Runtime.evaluate",
            {{"expression", "(() => { const r = document.querySelector('.btn-call').getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()"},
             {"returnByValue", true}})["result"]["value"];
        press_ = {{"type", "mousePressed"}, {"x", centre[0]}, {"y", centre[1]}, {"button", "left"}, {"clickCount", 1}};
        release_ = press_;
        release_["type"] = "mouseReleased";
    }

    void operator()() const {
        auto pressed = tab_.session().send_async("Input.dispatchMouseEvent", press_);
        auto released = tab_.session().send_async("Input.dispatchMouseEvent", release_);
        pressed.wait();
        released.wait();
    }

private:
    cdp::Tab tab_;
    nlohmann::ordered_json press_;
    nlohmann::ordered_json release_;
};

}  // namespace varnix::bench
