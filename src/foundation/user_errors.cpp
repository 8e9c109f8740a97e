/*
 * Maps an exception to one row of the fixed error table and lays out that row's text. Both public
 * overloads lower-case the phase and start an empty visited set, then hand over to classify or
 * classify_ptr. classify applies its rules to one error in a fixed order, first match wins, and
 * when none matches it passes the linked failures to classify_ptr, which calls back into classify.
 * The visited set is shared along the whole walk, and this is what ends it when causes form a
 * loop.
 */
#include "foundation/user_errors.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

// The fallback relies on "technical" staying the last row of the table.
const UserErrorMessage& row(std::string_view key) {
    // Every key used below is a row; the fallback keeps this total.
    const UserErrorMessage* found = find_error_message(key);
    return found ? *found : ERROR_MESSAGES.back();
}

std::string locale_lower(std::string_view text) {
    std::string out(text);
    // The conversion to unsigned char matters: std::tolower is undefined for negative values,
    // which the non-ASCII bytes of a message can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What the walk takes from one error; an empty member means the error has no such link or key.
struct Linked {
    std::optional<std::string> user_error_code;
    std::exception_ptr cause;
    std::exception_ptr context;
};

Linked linked_of(const std::exception& error) {
    Linked linked;
    if (const auto* startup = dynamic_cast<const VarnixtartupError*>(&error)) {
        linked.user_error_code = startup->user_error_code;
        linked.cause = startup->cause;
    } else if (const auto* runtime = dynamic_cast<const VarnixRuntimeError*>(&error)) {
        linked.user_error_code = runtime->user_error_code;
        linked.cause = runtime->cause;
    }
    // Tested apart from the types above, because std::throw_with_nested creates an object that is
    // both the thrown type and a std::nested_exception. Such an error can have a cause and a
    // context at once.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
        linked.context = nested->nested_ptr();
    }
    return linked;
}

using Visited = std::unordered_set<const void*>;

// Declared early because classify and classify_ptr call each other.
UserErrorMessage classify(const std::exception* error, const std::string& phase, Visited& visited);

// Classifies a linked failure; an object already on the walk (a cycle) counts as technical.
UserErrorMessage classify_ptr(const std::exception_ptr& error, const std::string& phase, Visited& visited) {
    // An empty link yields the technical row, which the loop over the links treats as no answer,
    // so callers need not test for null.
    if (!error) {
        return row("technical");
    }
    // The object behind an exception_ptr can only be reached by rethrowing it and catching it
    // again.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Objects are recognised by address, so two separate errors with the same type and text
        // are both examined.
        if (visited.count(&e)) {
            return row("technical");
        }
        return classify(&e, phase, visited);
    } catch (...) {
        // Not of the std::exception family: no type, no text, no links.
    }
    return row("technical");
}

UserErrorMessage classify(const std::exception* error, const std::string& phase, Visited& visited) {
    // Marked before its links are followed, so a link leading back here is recognised.
    if (error) {
        visited.insert(error);
    }
    // With a null error the message is empty and every dynamic_cast below gives null, so no rule
    // matches and the result is the technical row.
    const Linked linked = error ? linked_of(*error) : Linked{};

    // 1. An explicit key that names a row wins over everything.
    if (linked.user_error_code) {
        // A key the table does not know is ignored and the remaining rules decide.
        if (const UserErrorMessage* explicit_row = find_error_message(*linked.user_error_code)) {
            return *explicit_row;
        }
    }

    // 2. The message and the lower-cased phase.
    const std::string message = error ? error->what() : "";
    auto has = [&message](std::initializer_list<std::string_view> markers) {
        return _message_contains(message, markers);
    };

    // 3. Type rules (subclasses included).
    if (dynamic_cast<const BrowserCompatibilityError*>(error)) {
        return row("browser_update");
    }
    if (dynamic_cast<const BrowserSessionError*>(error)) {
        return row("browser_session");
    }
    if (dynamic_cast<const NavigationError*>(error)) {
        return row("varnix_navigation");
    }
    if (dynamic_cast<const AuthenticationTimeoutError*>(error)) {
        return row("login_timeout");
    }

    // 4. The program's own failures are judged by their wording first.
    if (dynamic_cast<const VarnixRuntimeError*>(error)) {
        if (has({"internet connection", "poor connection", "connection unavailable"})) {
            return row("internet_connection");
        }
        if (has({"browser automation session", "session ended", "/session/"})) {
            return row("browser_session");
        }
        // Markers match inside words: "time" is also found in "timeout" and "timed out", so a
        // VarnixRuntimeError about a timeout ends here and not at varnix_navigation. "trading"
        // does not contain "trade" and passes on.
        if (has({"percentage", "time", "amount", "pair", "asset", "trade"})) {
            return row("trade_configuration");
        }
        if (has({"click", "intercepted", "not reachable", "blocked"})) {
            return row("user_interaction");
        }
        if (has({"sidebar", "element", "locate", "not found", "varnix"})) {
            return row("varnix_layout");
        }
    }

    // 5. A browser-ish failure during start-up is a failed launch.
    if ((phase.find("startup") != std::string::npos || phase.find("browser_launch") != std::string::npos) &&
        has({"chrome", "edge", "browser", "debugging session", "driver"})) {
        return row("browser_launch");
    }

    // 6-10. Text rules for every error.
    if (has({"max retries exceeded", "connection refused", "actively refused", "/session/"})) {
        return row("browser_session");
    }
    // Comes before the element rule, so "Timed out: no such element" is a navigation problem.
    if (has({"timeout", "timed out"})) {
        return row("varnix_navigation");
    }
    if (has({"no such element", "unable to locate", "element not", "not found"})) {
        return row("varnix_layout");
    }
    if (has({"click intercepted", "element click"})) {
        return row("user_interaction");
    }
    // Whole phrases, unlike the single words tested for VarnixRuntimeError: for other types the
    // word "amount" alone decides nothing.
    if (has({"base amount", "trade amount", "requested amount", "time setting", "payout percentage"})) {
        return row("trade_configuration");
    }

    // 11. Linked failures: the explicit cause, then the implicit context.
    for (const std::exception_ptr* link : {&linked.cause, &linked.context}) {
        // The phase travels along, so the start-up rule can also match the text of a linked
        // failure.
        const UserErrorMessage linked_row = classify_ptr(*link, phase, visited);
        // A technical result counts as undecided: the context still gets its turn after a cause
        // that says nothing.
        if (linked_row.key != "technical") {
            return linked_row;
        }
    }

    // 12. Nothing matched.
    return row("technical");
}

}  // namespace

// Exact, case-sensitive comparison with the key, not the code. The pointer refers to the static
// table and stays valid for the whole run.
const UserErrorMessage* find_error_message(std::string_view key) {
    for (const UserErrorMessage& record : ERROR_MESSAGES) {
        if (record.key == key) {
            return &record;
        }
    }
    return nullptr;
}

// Only the message is lowered, so a marker with a capital letter can never match. An empty marker
// list gives false.
bool _message_contains(std::string_view message, std::initializer_list<std::string_view> markers) {
    const std::string lowered = locale_lower(message);
    return std::any_of(markers.begin(), markers.end(), [&lowered](std::string_view marker) {
        return lowered.find(marker) != std::string::npos;
    });
}

UserErrorMessage classify_user_error(std::exception_ptr error, std::optional<std::string_view> phase) {
    Visited visited;
    const std::string lowered_phase = locale_lower(phase.value_or(""));
    if (!error) {
        return classify(nullptr, lowered_phase, visited);
    }
    return classify_ptr(error, lowered_phase, visited);
}

UserErrorMessage classify_user_error(const std::exception& error, std::optional<std::string_view> phase) {
    Visited visited;
    return classify(&error, locale_lower(phase.value_or("")), visited);
}

// Each optional sentence brings its own leading empty line, so the text never ends in a line break
// whichever of them are present.
std::string format_user_error_message(const UserErrorMessage& record) {
    std::string text;
    text.append("Error code:\n").append(record.code);
    text.append("\n\nLikely cause:\n").append(record.likely_cause);
    text.append("\n\nWhat to do:\n").append(record.action);
    // Only the presence of an address counts; the address itself is not written into the text.
    if (record.help_url) {
        text.append("\n\nYou can also open the Varnix error help page for more solutions.");
    }
    if (record.support_recommended) {
        text.append("\n\nIf this does not look like something you can fix, please contact Varnix customer care.");
    }
    return text;
}

}  // namespace varnix
