// TolkaInteraction: the person-like input of the browser core. It clicks an element, replaces the
// text of a field, presses keys and wheel-scrolls a list, each a bounded operation (one attempt per
// step, or a short time limit). It never hands a layer object back, and every failure of the
// browser-control layer leaves it translated into the program's error family by the translator its
// creator gives; errors of the family raised inside pass unchanged.
//
// Short-lived: built per operation on one tab. No locks, no threads; methods block the caller.
//
// Cannot-click, concretely: the topmost element at the click point is neither the element nor
// inside it. The native click tries only the centre of the element's box (after scrolling it into
// view when it is outside the viewport); the pointer click looks for any uncovered point of the box
// and moves the pointer there first; the script click dispatches element.click() in the page.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp/tab.hpp"
#include "foundation/app_errors.hpp"

namespace varnix {

// Turns a caught failure into the error to raise, for an operation phrase that completes
// "Unable to ". Returns an error of the VarnixtartupError family (as an exception_ptr, so its type
// is kept) and does not raise; the interaction raises it with the failure as its cause.
using InteractionTranslator =
    std::function<std::exception_ptr(const std::string& operation, std::exception_ptr failure)>;

class TolkaInteraction {
public:
    TolkaInteraction(cdp::Tab tab, InteractionTranslator translate);

    // The state flag `name` ("displayed", "enabled" or "in_viewport"); nullopt for another name.
    std::optional<bool> _state(const cdp::Element& element, std::string_view name) const;

    // Raises BrowserAutomationError "Unable to {operation}; the Varnix control is not usable." for
    // an element that is not displayed or not enabled; scrolls one outside the viewport into view.
    void prepare(const cdp::Element& element, const std::string& operation) const;

    // Native click, then (on cannot-click or no-box) a pointer click, then a script click; false
    // when the layer reported the click not made, else nullopt (null). `timeout` is the native
    // click's time limit in seconds; nullopt: one try.
    std::optional<bool> click(const cdp::Element& element, const std::string& operation,
                              std::optional<double> timeout = std::nullopt,
                              bool allow_javascript_fallback = false,
                              bool allow_pointer_fallback = true) const;

    // The field holds exactly `value` afterwards (clear-first entry).
    void replace_text(const cdp::Element& element, std::string_view value, const std::string& operation) const;

    // Types the keys into whatever has the focus, as one typing action.
    void press_keys(const std::vector<cdp::KeyInput>& keys, const std::string& operation) const;
    void press_keys(const cdp::KeyInput& key, const std::string& operation) const;

    // One wheel movement of `delta_y` pixels over the element (positive scrolls down), then polls
    // `changed` every 50 ms at most until it gives true (true) or `timeout` seconds pass (false).
    // `changed` always runs at least once.
    bool scroll_container(const cdp::Element& element, int delta_y, const std::function<bool()>& changed,
                          double timeout = 0.25) const;

private:
    [[noreturn]] void raise(const std::string& operation, std::exception_ptr translated_from,
                            std::exception_ptr cause) const;

    cdp::Tab _tab;
    InteractionTranslator _translate;
};

}  // namespace varnix
