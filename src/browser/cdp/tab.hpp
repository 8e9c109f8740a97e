// Tabs and elements of Tolka: what the browser core does with a page over one flat session.
//
// Element handles are remote object ids of the page's main world; they stay valid until the
// document they belong to goes away. Lookups take a CSS or XPath locator, in the tab or inside an
// element, with a time limit in seconds (0: look once). In-page functions get their values only as
// JSON arguments of Runtime.callFunctionOn, never spliced into their source; their results come
// back as plain JSON, and a browser object anywhere in a result is reported, not passed on.
//
// Thread-safety contract: a Tab and its Elements may be used from several threads at once; each
// operation is one or a few protocol commands and blocks the calling thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/cdp/connection.hpp"

namespace varnix::cdp {

namespace detail {
struct TabCore;
struct ElementHandle;
}

// The language travels with the text; the text is used exactly as given.
struct Locator {
    enum class Kind { css, xpath };
    Kind kind = Kind::css;
    std::string text;

    static Locator css(std::string text) { return {Kind::css, std::move(text)}; }
    static Locator xpath(std::string text) { return {Kind::xpath, std::move(text)}; }
    bool operator==(const Locator&) const = default;
};

// What an in-page function returned. `value` holds the result converted to plain JSON (objects
// keep their key order; integral numbers are integers) when kind is plain. A node, window,
// function or any other non-plain object found while walking the result (depth first, an object's
// keys before its values) sets kind and names the object's type in `browser_type`.
struct ScriptResult {
    enum class Kind { plain, browser_object, non_text_key };
    Kind kind = Kind::plain;
    nlohmann::ordered_json value;
    std::string browser_type;
};

class Element;

// One argument of an in-page function: a JSON value or an element of the same tab.
class CallArgument {
public:
    CallArgument(nlohmann::ordered_json value) : value_(std::move(value)) {}  // NOLINT: implicit
    CallArgument(const Element& element);                                       // NOLINT: implicit
    CallArgument(const char* text) : value_(text) {}                            // NOLINT: implicit
    CallArgument(std::string text) : value_(std::move(text)) {}                 // NOLINT: implicit

    const nlohmann::ordered_json& value() const { return value_; }
    const std::string& object_id() const { return object_id_; }
    bool is_element() const { return !object_id_.empty(); }

private:
    nlohmann::ordered_json value_;
    std::string object_id_;
};

// Keys the program types besides text.
enum class Key { Enter, Escape, Tab, Backspace, Delete, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
                 Home, End, PageUp, PageDown, Space };
using KeyInput = std::variant<std::string, Key>;

// An element's state flags, read together.
struct ElementStates {
    bool displayed = false;
    bool enabled = true;
    bool in_viewport = false;
};

// What one in-page look at the first match of a locator found, for the checks before a click or
// before typing: no match; a match not plainly ready (hidden, disabled, outside the viewport, its
// centre covered, or refusing the focus), on which nothing was done; or a ready one. A click check
// gives the point to press at.
struct ReadyCheck {
    enum class Kind { missing, not_ready, ready };
    Kind kind = Kind::missing;
    double x = 0;
    double y = 0;
};

// A click check and the address (location.href) of the document it looked in, read in the same
// in-page call; the address is there also when nothing matched.
struct PageClickCheck {
    std::string page_url;
    ReadyCheck check;
};

class Element {
public:
    const std::string& object_id() const;

    // The element's rendered text (innerText; textContent for non-HTML elements).
    std::string text() const;
    // The attribute's value, or nullopt when the element has no such attribute.
    std::optional<std::string> attribute(const std::string& name) const;

    // State flags. displayed: rendered with a non-empty box and not visibility-hidden;
    // enabled: not disabled (itself or through a disabled fieldset);
    // in_viewport: its box's centre lies inside the viewport.
    bool is_displayed() const;
    bool is_enabled() const;
    bool is_in_viewport() const;
    // The three flags in one call, each by the same test as above.
    ElementStates states() const;

    // DOM.scrollIntoViewIfNeeded; falls back to element.scrollIntoView because the former refuses
    // some nodes (e.g. inside a closed shadow root's host).
    void scroll_into_view() const;

    // Native click: a mouse press and release at the centre of the element's box, made only when
    // the topmost element there is this one or inside it. Retries the box and the hit test every
    // 50 ms until `timeout` seconds pass (nullopt or 0: one try). Throws NoBoxError or
    // CannotClickError. Returns true once the click was made.
    bool click(std::optional<double> timeout = std::nullopt) const;
    // A click dispatched from page script (element.click()).
    void click_by_script() const;
    // Clear-first text entry: focuses the field, selects its content and replaces it with `value`
    // through Input.insertText, so the page's input events fire as for typing.
    void input(std::string_view value, bool clear_first = true) const;

    std::optional<Element> find_first(const Locator& locator, double timeout = 0) const;
    std::vector<Element> find_all(const Locator& locator, double timeout = 0) const;

    // Runs `function_declaration` with `this` bound to the element.
    ScriptResult call_function(std::string_view function_declaration,
                               const std::vector<CallArgument>& arguments = {}) const;

    // The remote object is released when the last copy of the handle goes.
    Element(std::shared_ptr<detail::TabCore> tab, std::string object_id);

private:
    friend class Tab;
    std::shared_ptr<detail::ElementHandle> handle_;
};

class Tab {
public:
    const std::string& target_id() const;
    Session& session() const;
    bool is_attached() const;

    // Loads `url` and waits for its load event up to the page-load time limit. False when the
    // navigation failed (a network error) or did not finish loading in time.
    bool get(const std::string& url) const;
    std::string url() const;
    void reload() const;
    void stop_loading() const;
    void set_page_load_timeout(double seconds) const;
    double page_load_timeout() const;

    std::optional<Element> find_first(const Locator& locator, double timeout = 0) const;
    std::vector<Element> find_all(const Locator& locator, double timeout = 0) const;
    // The text of the first match, found and read in one in-page call (round trips are the cost);
    // nullopt when nothing matched within `timeout`.
    std::optional<std::string> read_text(const Locator& locator, double timeout = 0) const;
    // Runs `function_declaration` with `this` bound to the first match, found and called in one
    // in-page call; nullopt when nothing matched within `timeout`.
    std::optional<ScriptResult> call_on_first(const Locator& locator, std::string_view function_declaration,
                                              const std::vector<CallArgument>& arguments = {},
                                              double timeout = 0) const;
    // The checks of a native click on the first match, in one in-page call (one look): displayed,
    // enabled, its box's centre inside the viewport and that centre not covered, each by the same
    // test as Element::states() and Element::click().
    ReadyCheck check_for_click(const Locator& locator) const;
    // check_for_click and the address of the document it looked in, in the same call: a press
    // that may land on one page only is decided without a round trip of its own.
    PageClickCheck check_for_click_on_page(const Locator& locator) const;
    // The checks before typing into the first match (displayed, enabled, inside the viewport) and,
    // when they pass, its focus and its content selected (the editing command of Ctrl+A), in one
    // in-page call; waits up to `timeout` for a match. Ready means the match (or an element inside
    // it) has the focus.
    ReadyCheck focus_for_typing(const Locator& locator, double timeout = 0) const;

    // Runs `body` as the body of a function whose arguments are `arguments` in order
    // (arguments[0] ...); the script ends with return.
    ScriptResult run_script(std::string_view body, const std::vector<CallArgument>& arguments = {}) const;
    // Runs a whole function declaration, e.g. "(selector) => document.querySelector(selector)".
    ScriptResult call_function(std::string_view function_declaration,
                               const std::vector<CallArgument>& arguments = {}) const;
    // A plain Runtime.evaluate of `expression`, result by value.
    Json evaluate(std::string_view expression) const;

    // Input actions of the tab.
    // Types the keys into whatever has the focus: text as inserted text, keys as key presses.
    void type(const std::vector<KeyInput>& keys) const;
    // The entry that follows a ready focus_for_typing: the text replaces the selected content (an
    // empty value deletes it), so the field holds exactly `value`, as with Element::input.
    void type_over_focus(std::string_view value) const;
    // A press and release of the left button at a viewport point, sent back to back (a native
    // click once its checks are made).
    void click_at(double x, double y) const;
    // Pointer click: moves the pointer to the first point of the element's box (centre, then points
    // inset from its edges) whose topmost element is this one or inside it, then presses and
    // releases there. Throws NoBoxError, or CannotClickError when every point is covered.
    void pointer_click(const Element& element) const;
    // One mouse-wheel movement over the element's centre; positive delta_y scrolls down.
    void wheel(const Element& element, int delta_y) const;

    explicit Tab(std::shared_ptr<detail::TabCore> core) : core_(std::move(core)) {}
    const std::shared_ptr<detail::TabCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::TabCore> core_;
};

}  // namespace varnix::cdp
