/*
 * Drives clicks, text entry, key presses and wheel scrolls on one browser tab and reports their
 * failures as the program's own errors. Every action aimed at an element goes through prepare
 * first, which checks and scrolls the element before anything is sent to it. A catch-all around
 * each call to the layer sorts the failure with kind_of, then either lets it go on as it came or
 * hands it to raise, which calls the translator and attaches the cause. Only click keeps a failure
 * and goes on, trying up to three ways in turn.
 */
#include "browser/pageinput/tolka_interaction.hpp"

#include <chrono>
#include <thread>

#include "browser/cdp/errors.hpp"

namespace varnix {

namespace {

using Clock = std::chrono::steady_clock;

// These complete "Unable to ". INTO_VIEW_PHRASE ends in a space because prepare appends the
// caller's operation to it.
constexpr const char* INSPECT_PHRASE = "inspect a Varnix control";
constexpr const char* INTO_VIEW_PHRASE = "bring a Varnix control into view for ";
constexpr const char* SCROLL_PHRASE = "scroll a Varnix control";
constexpr const char* VERIFY_SCROLL_PHRASE = "verify a Varnix scroll";

// What the interaction tells apart in a caught failure.
enum class Kind { program, cannot_click, no_box, layer, transport, other };

// Rethrows the pointer only to let the handlers sort it by type. The first matching handler wins
// and a base-class handler also takes derived types, so narrow types must stay above broad ones.
Kind kind_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VarnixtartupError&) {
        return Kind::program;
    } catch (const cdp::CannotClickError&) {
        return Kind::cannot_click;
    } catch (const cdp::NoBoxError&) {
        return Kind::no_box;
    } catch (const cdp::Error&) {
        return Kind::layer;
    } catch (const std::runtime_error&) {
        return Kind::transport;  // connection, operating-system (std::system_error) and generic runtime failures
    } catch (...) {
        return Kind::other;
    }
}

// Errors already in the program's family need no translation, and kinds such as std::logic_error
// or std::bad_alloc must surface unchanged instead of looking like browser trouble.
bool translatable(Kind k) { return k != Kind::program && k != Kind::other; }

}  // namespace

TolkaInteraction::TolkaInteraction(cdp::Tab tab, InteractionTranslator translate)
    : _tab(std::move(tab)), _translate(std::move(translate)) {}

void TolkaInteraction::raise(const std::string& operation, std::exception_ptr translated_from,
                             std::exception_ptr cause) const {
    // The translated error may stem from a different failure than the recorded cause: click
    // translates the pointer failure but names the native one as cause.
    std::exception_ptr translated = _translate(operation, translated_from);
    try {
        std::rethrow_exception(translated);
    } catch (VarnixtartupError& e) {
        // Catching by reference and using a bare throw keeps the error's derived type, so callers
        // can still catch, say, BrowserTimeoutError.
        e.cause = cause;
        throw;
    }
}

std::optional<bool> TolkaInteraction::_state(const cdp::Element& element, std::string_view name) const {
    try {
        if (name == "displayed") return element.is_displayed();
        if (name == "enabled") return element.is_enabled();
        if (name == "in_viewport") return element.is_in_viewport();
        return std::nullopt;
    } catch (...) {
        const auto failure = std::current_exception();
        if (!translatable(kind_of(failure))) throw;
        raise(INSPECT_PHRASE, failure, failure);
    }
}

void TolkaInteraction::prepare(const cdp::Element& element, const std::string& operation) const {
    // The three flags come in one call: round trips, not the tests, are the cost here.
    cdp::ElementStates states;
    try {
        states = element.states();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!translatable(kind_of(failure))) throw;
        raise(INSPECT_PHRASE, failure, failure);
    }
    // Thrown directly and not through raise, so this error carries no cause.
    if (!states.displayed || !states.enabled) {
        throw BrowserAutomationError("Unable to " + operation + "; the Varnix control is not usable.");
    }
    if (states.in_viewport) return;
    try {
        element.scroll_into_view();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!translatable(kind_of(failure))) throw;
        raise(INTO_VIEW_PHRASE + operation, failure, failure);
    }
}

std::optional<bool> TolkaInteraction::click(const cdp::Element& element, const std::string& operation,
                                            std::optional<double> timeout, bool allow_javascript_fallback,
                                            bool allow_pointer_fallback) const {
    prepare(element, operation);
    std::exception_ptr native_failure;
    try {
        // A false from the layer ends the click at once; the fallbacks run only after an
        // exception.
        if (!element.click(timeout)) return false;
        return std::nullopt;
    } catch (...) {
        native_failure = std::current_exception();
    }
    const Kind native = kind_of(native_failure);
    // Only these two kinds mean that another way of clicking may work; any other native failure
    // ends the attempt here.
    if (native != Kind::cannot_click && native != Kind::no_box) {
        if (!translatable(native)) std::rethrow_exception(native_failure);
        raise(operation, native_failure, native_failure);
    }
    // Turning the pointer click off also rules out the script click, even when
    // allow_javascript_fallback is true.
    if (!allow_pointer_fallback) raise(operation, native_failure, native_failure);

    // Pointer click: an uncovered point of the element's box, reached by moving the pointer.
    std::exception_ptr pointer_failure;
    try {
        _tab.pointer_click(element);
        return std::nullopt;
    } catch (...) {
        pointer_failure = std::current_exception();
    }
    // Here any translatable kind may lead on to the script click, not just cannot_click and
    // no_box.
    if (!translatable(kind_of(pointer_failure))) std::rethrow_exception(pointer_failure);
    if (!allow_javascript_fallback) raise(operation, pointer_failure, native_failure);

    // Script click, the last resort: the element is covered everywhere, so no pointer can reach it.
    try {
        element.click_by_script();
        return std::nullopt;
    } catch (...) {
        const auto script_failure = std::current_exception();
        if (!translatable(kind_of(script_failure))) throw;
        raise(operation, script_failure, script_failure);
    }
}

void TolkaInteraction::replace_text(const cdp::Element& element, std::string_view value,
                                    const std::string& operation) const {
    prepare(element, operation);
    try {
        element.input(value, true);
    } catch (...) {
        const auto failure = std::current_exception();
        if (!translatable(kind_of(failure))) throw;
        raise(operation, failure, failure);
    }
}

// No prepare here: the keys go to the focused element, so there is no element to check.
void TolkaInteraction::press_keys(const std::vector<cdp::KeyInput>& keys, const std::string& operation) const {
    try {
        _tab.type(keys);
    } catch (...) {
        const auto failure = std::current_exception();
        if (!translatable(kind_of(failure))) throw;
        raise(operation, failure, failure);
    }
}

void TolkaInteraction::press_keys(const cdp::KeyInput& key, const std::string& operation) const {
    press_keys(std::vector<cdp::KeyInput>{key}, operation);
}

bool TolkaInteraction::scroll_container(const cdp::Element& element, int delta_y,
                                        const std::function<bool()>& changed, double timeout) const {
    prepare(element, SCROLL_PHRASE);
    try {
        _tab.wheel(element, delta_y);
    } catch (...) {
        const auto failure = std::current_exception();
        if (!translatable(kind_of(failure))) throw;
        raise(SCROLL_PHRASE, failure, failure);
    }
    // The clock starts after the wheel movement, so its duration does not use up the timeout. A
    // zero or negative timeout gives a deadline of now, hence a single check.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout > 0 ? timeout : 0.0));
    while (true) {
        try {
            if (changed()) return true;
        } catch (...) {
            const auto failure = std::current_exception();
            if (!translatable(kind_of(failure))) throw;
            raise(VERIFY_SCROLL_PHRASE, failure, failure);
        }
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // The last sleep is cut to the time left, so one more check follows at the deadline. With
        // 0.25 s and an instant check, changed runs at most six times, at about 0, 50, 100, 150,
        // 200 and 250 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - now));
    }
}

}  // namespace varnix
