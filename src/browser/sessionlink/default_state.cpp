// The default trading state of a new session: nine steps in a fixed order. Required steps end the
// operation with BrowserAutomationError (the caught error kept as cause); the Trades sidebar and
// the asset panel are optional and only warn. A lost session ends the operation from every step.
#include <cstdio>
#include <exception>
#include <string>

#include "browser/sessionlink/control_readiness.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "browser/sessionlink/panel_chores.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

// The unit's diagnostic logger: warnings reach the standard error stream.
void log_warning(const std::string& text) { std::fprintf(stderr, "sessionlink WARNING: %s\n", text.c_str()); }

// Log spelling of a flag, capitalised as in has_time_value=False.
const char* flag(bool value) { return value ? "True" : "False"; }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The step failure rule: a lost session is raised again unchanged, anything else becomes
// BrowserAutomationError with the message and the caught error as its cause.
[[noreturn]] void fail(const std::string& message, std::exception_ptr error = nullptr) {
    if (error) {
        // Rethrowing is how the type behind an exception_ptr is tested: a lost session escapes
        // from here, and the empty catch-all lets other errors go on to be wrapped below. The null
        // check is needed because rethrow_exception must not be given a null pointer.
        try {
            std::rethrow_exception(error);
        } catch (const BrowserSessionError&) {
            throw;
        } catch (...) {
        }
    }
    throw with_cause(BrowserAutomationError(message), error);
}

// Guard of the required steps 2, 4, 5 and 6: session and automation errors pass unchanged, other
// errors of the family fail with `message`.
template <class Step>
void required_step(const char* message, Step&& step) {
    // BrowserAutomationError passes by so that the precise text a step gave to fail survives;
    // "Unable to reset Time block!" is not replaced by the general `message`. Exceptions outside
    // the families named here are not caught at all.
    try {
        step();
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const BrowserAutomationError&) {
        throw;
    } catch (const VarnixtartupError&) {
        fail(message, std::current_exception());
    }
}

void chart_square(cdp::Browser& browser) {
    const auto squares = _find_many(browser, "chart_square");
    // A page without a chart square counts as done. Once the square has been clicked, though, its
    // item must appear within the timeout or the required step fails.
    if (squares.empty()) return;
    _click(browser, squares.front(), "initialize the Varnix chart square");
    const auto item = _wait_for_one(browser, "chart_square_item", 5.0);
    if (!item) fail("Error handling square and sq__item elements.");
    _click(browser, *item, "initialize the Varnix chart square item");
}

void trades_sidebar(cdp::Browser& browser) {
    std::optional<cdp::Element> sidebar;
    for (const char* name : {"right_sidebar_shown", "right_sidebar_navigation", "javascript_right_sidebar_navigation",
                             "right_sidebar_navigation_element", "right_sidebar"}) {
        // The first container found wins. Each miss may use up its own timeout of 1.0, so a page
        // with no sidebar can cost five of them before the step ends without a warning.
        sidebar = _find_one(browser, name, std::nullopt, 1.0);
        if (sidebar) break;
    }
    if (!sidebar) return;
    std::optional<cdp::Element> trades;
    for (const cdp::Element& item : _find_many(browser, "sidebar_interactive_item", sidebar)) {
        if (_casefold(_element_text(item)).find("trades") != std::string::npos) {
            trades = item;
            break;
        }
    }
    if (!trades) return;
    // The class attribute can hold several names, so it is searched for fragments, while
    // aria-current has to equal "page" after folding. Either sign means the item needs no click.
    const std::string class_text = _casefold(_element_attribute(*trades, "class"));
    const std::string current = _casefold(_element_attribute(*trades, "aria-current"));
    if (class_text.find("active") != std::string::npos || class_text.find("open-menu") != std::string::npos ||
        current == "page") {
        return;
    }
    const std::string phrase = "activate the Varnix Trades sidebar";
    try {
        _click(browser, *trades, phrase);
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError&) {
        // The item itself could not be clicked, so a target nested in it is tried. If there is
        // none the first failure is dropped; if the second click fails too, its error goes on to
        // optional_step.
        const auto target = _find_one(browser, "sidebar_click_target", trades);
        if (target) _click(browser, *target, phrase);
    }
}

void time_control(cdp::Browser& browser) {
    // The wait comes before the read because _time_control_snapshot looks only once: taken while
    // the panel is still being built, it would be empty and be reported as an unavailable control.
    if (!_wait_for_trade_control_blocks(browser)) {
        fail("Unable to initialize Time state: Varnix trade controls are unavailable.");
    }
    const TimeControlSnapshot snapshot = _time_control_snapshot(browser);
    if (!snapshot.block) fail("Unable to initialize Time state: Time control is unavailable.");
    // A ready control gets no click, so repeating the step on a settled panel changes nothing.
    if (_time_control_is_ready(snapshot)) return;
    _click_panel_control(browser, *snapshot.block);
    // The outcome is judged by a new snapshot, since the click may have rebuilt the panel and the
    // handles in `snapshot` belong to the old one.
    const TimeControlSnapshot after = _wait_for_time_control_ready(browser, 5.0);
    if (_time_control_is_ready(after)) return;
    // The title and flag are logged before failing because the exception carries only a fixed
    // text.
    log_warning("Unable to reset Varnix Time control: title=" + quoted(after.title) +
                " has_time_value=" + flag(after.has_time_value));
    fail("Unable to reset Time block!");
}

void amount_control(cdp::Browser& browser) {
    if (!_wait_for_trade_control_blocks(browser)) {
        fail("Unable to initialize Amount state: Varnix trade controls are unavailable.");
    }
    const AmountControlSnapshot snapshot = _amount_control_snapshot(browser);
    if (!snapshot.block) fail("Unable to initialize Amount state: Amount control is unavailable.");
    if (_amount_control_is_ready(snapshot)) return;
    // Checked only after readiness: a control already titled Amount passes even when no mode
    // button was found.
    if (!snapshot.mode_control) fail("Unable to initialize Amount state: amount mode control is unavailable.");
    // For a block titled "Trade", this click is expected to turn the title into "Amount", which is
    // the only thing the wait below tests.
    _click(browser, *snapshot.mode_control, "switch Varnix Amount control to dollar mode");
    const AmountControlSnapshot after = _wait_for_amount_control_ready(browser, 5.0);
    if (_amount_control_is_ready(after)) return;
    // Both records describe `after`, the last snapshot of the wait, and so show the state at the
    // time of giving up.
    _log_amount_control_diagnostics(&after);
    log_warning("Unable to reset Varnix Amount control: title=" + quoted(after.title) +
                " has_amount_input=" + flag(after.has_amount_input) +
                " has_dollar_indicator=" + flag(after.has_dollar_indicator));
    fail("Unable to initialize Amount state: dollar mode did not become active.");
}

void percentage_mode(cdp::Browser& browser) {
    const PercentageModeReading reading = _percentage_mode_is_active(browser);
    // A missing button and an inactive mode are both accepted; only an active mode with a button
    // to click leads to a change.
    if (!reading.button || !reading.active) return;
    _click(browser, *reading.button, "disable Varnix percentage mode");
    if (!_wait_for_percentage_mode_disabled(browser, 5.0)) fail("Unable to disable Varnix percentage mode.");
}

void default_amount(cdp::Browser& browser) {
    const char* message = "Unable to locate amount input field.";
    try {
        // This wait is given 200.0, where the other explicit waits of these steps get 5.0, so a
        // page slow to show its amount input can hold initialisation here the longest.
        const auto input = _wait_for_one(browser, "amount_input", 200.0);
        if (!input) fail(message);
        _replace_text(browser, *input, "1.00", "reset the default Varnix amount");
        // The commit target is looked up after the text was replaced, so its handle is not one
        // from before a redraw caused by the edit. Without the click, the new value would be typed
        // but not committed.
        const auto commit = _find_one(browser, "estimated_profit_percent");
        if (!commit) fail(message);
        _click(browser, *commit, "commit the default Varnix amount");
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError&) {
        fail(message, std::current_exception());
    } catch (...) {
        const auto failure = std::current_exception();
        if (!sessionlink_detail::is_browser_failure(failure)) throw;
        // Translation comes first so that fail can recognise a lost session: if _translate yields
        // BrowserSessionError, fail raises it unchanged, and any other result becomes the cause of
        // the amount error.
        fail(message, _translate("reset the default Varnix amount", failure));
    }
}

void opened_tab(cdp::Browser& browser) {
    try {
        _activate_opened_tab(browser);
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError&) {
        // There is no separate pass for BrowserAutomationError as in required_step, so an error of
        // the start-up family ends under this one message, with the original text kept in the
        // cause.
        fail("Unable to locate Opened tab.", std::current_exception());
    }
}

template <class Step>
void optional_step(const char* warning, Step&& step) {
    try {
        step();
    } catch (const BrowserSessionError&) {
        throw;
    } catch (const VarnixtartupError& error) {
        // Only the start-up family is reduced to a warning. An exception of another type still
        // leaves initialize_default_state, even from an optional step.
        log_warning(std::string(warning) + error.what());
    }
}

}  // namespace

// Popup removal runs before the first click and has no guard here: its result is dropped, but an
// exception from it ends the operation as thrown.
void sessionlink::initialize_default_state(cdp::Browser& browser) {
    (void)sessionlink::remove_varnix_popups(&browser);
    required_step("Error handling square and sq__item elements.", [&] { chart_square(browser); });
    optional_step("Skipping optional Varnix sidebar setup: ", [&] { trades_sidebar(browser); });
    required_step("Unable to initialize Time state.", [&] { time_control(browser); });
    required_step("Unable to initialize Amount state.", [&] { amount_control(browser); });
    required_step("Unable to initialize percentage mode.", [&] { percentage_mode(browser); });
    // Comes after the Amount and percentage steps, so that "1.00" is entered with dollar mode on
    // and percentage mode off. It and the next step carry their own error handling and need no
    // required_step.
    default_amount(browser);
    opened_tab(browser);
    optional_step("Skipping optional Varnix asset-panel cleanup: ", [&] { _normalize_asset_panel(browser); });
}

// Reads once, without waiting or clicking. "found" separates a missing control from one in another
// mode: a block titled "Trade" gives found true and dollar_mode false, no block gives false for
// both.
nlohmann::ordered_json sessionlink::read_amount_control_state(cdp::Browser& browser) {
    const AmountControlSnapshot snapshot = _amount_control_snapshot(browser);
    nlohmann::ordered_json state{{"found", snapshot.block.has_value()},
                                 {"dollar_mode", _amount_control_is_ready(snapshot)}};
    state.update(_amount_control_diagnostics(&snapshot));
    return state;
}

void sessionlink::reset_amount_control(cdp::Browser& browser) {
    // Repeats the Amount step alone under the same failure rule. The amount text is not touched,
    // so a caller that needs the default value has to set it separately.
    required_step("Unable to initialize Amount state.", [&] { amount_control(browser); });
}

}  // namespace varnix
