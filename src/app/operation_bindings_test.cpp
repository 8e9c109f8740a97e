// Every operation the program reaches by name, and every operation field the cycle engine, the
// session and recovery call through their checked accessors, is bound on the trading window that
// the program builds: the composition root's wiring, then the start-up's own window builder, with
// nothing bound by the test. The names come from the sources themselves, so a new lookup that no
// unit binds fails here instead of in the middle of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "app/application_run.hpp"
#include "app/startup_phases.hpp"
#include "foundation/test_scaffold.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"

namespace varnix::operation_bindings {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// --- reading the sources ---

// The text with comments blanked (string and character literals kept, raw strings included), so
// a lookup in a comment is not one.
std::string code_of(const std::string& text) {
    // The result starts as a copy and only has characters overwritten in place, so it keeps the
    // length of the input. An offset found in it is valid for the original text too, and line_of
    // can count lines on the blanked code.
    std::string out = text;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') out[i++] = ' ';
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? n : end + 2;
            for (; i < stop; ++i) {
                // Newlines survive the blanking so that a call below a long block comment is still
                // reported at its real line.
                if (out[i] != '\n') out[i] = ' ';
            }
        } else if (c == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            // Backslashes and quotes have no special meaning in a raw string, so the end is found
            // by its delimiter. For R"x(a)x" the parenthesis is three characters after the R, the
            // delimiter is x, and the text searched for is )x" with its quote. The test on the
            // preceding character keeps an identifier that merely ends in R from being read as a
            // raw string prefix.
            const std::size_t open = text.find('(', i + 2);
            // Without an opening parenthesis no delimiter can be built, so the scan stops here.
            // Comments before this point are already blanked and the rest stays as it was.
            if (open == std::string::npos) return out;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = text.find(close, open);
            // The scan resumes after the closing quote and leaves the literal's content untouched,
            // comment marks included. A literal that is never closed ends the scan.
            i = end == std::string::npos ? n : end + close.size();
        } else if (c == '"' || c == '\'') {
            // Steps over the opening quote, as the loop below would otherwise take it for the
            // closing one. Within the literal a backslash and the character after it are skipped
            // together, so the escaped quote in "a\"b" does not end it.
            ++i;
            while (i < n && text[i] != c) i += text[i] == '\\' ? 2 : 1;
            // Steps over the closing quote. With an unterminated literal the index can end up
            // beyond the text, which the outer loop's comparison with n also treats as finished.
            ++i;
        } else {
            // Ordinary code needs no write, since the output already holds it from the initial
            // copy.
            ++i;
        }
    }
    return out;
}

// The cast matters because std::isalnum is undefined for negative values other than EOF, and a
// char from a source file can be negative where char is signed, for instance a byte of a UTF-8
// letter.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text that is empty or all blanks leaves here. Past this point at least one other character
    // exists, so the search for the last one must succeed and the length below cannot wrap.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The top-level arguments of the call whose '(' is at `open`, and where the call ends.
std::pair<std::vector<std::string>, std::size_t> arguments_at(const std::string& code, std::size_t open) {
    // One depth counter serves round, curly and square brackets alike, which lets loop_names use
    // this function on a braced list. For (gui, f(a, b), {c}) the result is gui, then f(a, b),
    // then {c}, because the inner comma is met at depth 2.
    std::vector<std::string> arguments;
    std::string current;
    int depth = 0;
    for (std::size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        // A quoted literal is copied in one piece, quotes included, so that a comma or bracket
        // inside it neither splits an argument nor changes the depth. The quotes have to stay
        // because literals_in looks for them later.
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < code.size() && code[j] != c) j += code[j] == '\\' ? 2 : 1;
            if (depth > 0) current += code.substr(i, j - i + 1);
            // Moves to the closing quote, and the loop's own increment then passes it. The copy
            // above has already added the literal, so the append at the bottom must be skipped.
            i = j;
            continue;
        }
        if (c == '(' || c == '{' || c == '[') {
            // The outermost bracket is not part of an argument and is dropped here. Deeper
            // brackets fall through to the append below and stay in the argument's text.
            if (depth++ == 0) continue;
        } else if (c == ')' || c == '}' || c == ']') {
            // The last argument has no comma after it, so it is stored when the outermost bracket
            // closes. An empty list therefore gives one empty string and not an empty vector. The
            // returned position is that of the closing bracket.
            if (--depth == 0) {
                arguments.push_back(trimmed(current));
                return {arguments, i};
            }
        } else if (c == ',' && depth == 1) {
            // Only a comma directly inside the outermost bracket separates arguments. The comma
            // itself is dropped, and the text gathered so far is cleared for the next argument.
            arguments.push_back(trimmed(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // Reached when the code ends before the bracket closes. The arguments completed by a comma are
    // returned, the unfinished one is left out, and the position is the end of the code.
    return {arguments, code.size()};
}

// The string literals in an argument ("a", or p ? "a" : "b").
std::vector<std::string> literals_in(const std::string& argument) {
    // Searches the whole argument text, so literals nested in a larger expression count as well.
    // From p ? "two" : "three" it returns two and three, and both branches of a conditional lookup
    // get checked.
    std::vector<std::string> found;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] != '"') continue;
        const std::size_t end = argument.find('"', i + 1);
        if (end == std::string::npos) break;
        found.push_back(argument.substr(i + 1, end - i - 1));
        // Continues from the closing quote, which the loop increment then passes. Otherwise that
        // quote would be taken as the start of another literal, and the text between two literals
        // would be returned as a name.
        i = end;
    }
    return found;
}

bool plain_identifier(const std::string& text) {
    // std::all_of is true for an empty range, so emptiness is ruled out first, which also makes
    // reading the first character valid. Rejecting a leading digit keeps numbers out.
    return !text.empty() && std::all_of(text.begin(), text.end(), identifier_char) &&
           !std::isdigit(static_cast<unsigned char>(text[0]));
}

// A parameter declaration ("std::string_view name", "const char* operation"): a definition, not a call.
bool declaration(const std::string& argument) {
    // Splits at the last blank, star or ampersand into a type part and a name part. For "const
    // char* operation" the name is operation and the type is const char*. A bare variable such as
    // mystery has no separator and is no declaration, and neither is *name, whose type part is
    // empty. A parenthesis or quote before the name marks an expression.
    const auto last = argument.find_last_of(" *&");
    return last != std::string::npos && plain_identifier(argument.substr(last + 1)) &&
           trimmed(argument.substr(0, last)).find_first_of("(\"") == std::string::npos &&
           !trimmed(argument.substr(0, last)).empty();
}

// One place where a searched function name is followed by an argument list. The line goes into the
// failure messages, while the offset lets loop_names search backwards from the call.
struct Call {
    std::string file;  // path below src/
    std::size_t line = 0;
    std::string function;
    std::vector<std::string> arguments;
    std::size_t at = 0;  // offset in the file's code
};

std::size_t line_of(const std::string& code, std::size_t at) {
    // Counts the newlines before the offset and adds one, so the first line is 1. This holds on
    // blanked code because code_of leaves newlines in place.
    return static_cast<std::size_t>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

// Every call of `function` in the code (a name preceded by no identifier character, then '(' or
// a template argument list and '(').
std::vector<Call> calls_of(const std::string& file, const std::string& code, const std::string& function) {
    std::vector<Call> calls;
    // Resumes one character after each hit, whether or not it was accepted, so a rejected hit does
    // not hide a later one.
    for (std::size_t at = code.find(function); at != std::string::npos; at = code.find(function, at + 1)) {
        // A longer name that ends in the searched one is skipped here: gui_method inside
        // has_gui_method follows an underscore. The check after the name deals with the other
        // side, as gui_method in gui_method_call is followed by an underscore and not a
        // parenthesis. Each lookup is thus counted under its own name, with its own argument
        // position.
        if (at > 0 && identifier_char(code[at - 1])) continue;
        std::size_t open = at + function.size();
        if (open < code.size() && code[open] == '<') {
            const std::size_t close = code.find('>', open);
            if (close == std::string::npos) continue;
            // For call_gui_method_as<bool>(w, "six") the argument list starts right after the
            // closing angle bracket, so the search position moves there.
            open = close + 1;
        }
        if (open >= code.size() || code[open] != '(') continue;
        auto [arguments, end] = arguments_at(code, open);
        // The offset stored is that of the function name, not of its parenthesis, and the line is
        // taken from the same place. A call spread over several lines is reported where it begins.
        calls.push_back(Call{file, line_of(code, at), function, std::move(arguments), at});
    }
    return calls;
}

// A file ready for searching: its path relative to the source root with forward slashes, which is
// the form FORWARDED is written in, and its text after code_of has blanked the comments.
struct Source {
    std::string file;
    std::string code;
};

// The program's own sources: tests, test doubles and test fixtures left out.
std::vector<Source> program_sources() {
    // The root comes from a macro that must be defined when this test is compiled. The sources are
    // read while the test runs, so that tree has to be present on the machine that runs it.
    const fs::path root = fs::path(VARNIX_SOURCE_TREE) / "src";
    std::vector<Source> sources;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp") continue;
        // The generic form uses forward slashes on each platform, so the folder filters below and
        // the paths in FORWARDED compare equal everywhere.
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        // These filters decide what counts as a lookup by the program. A name used only in a test
        // or a double would otherwise have to be bound on the real window, so a new kind of test
        // helper needs its own pattern here.
        if (name.find("_test") != std::string::npos || name.find("fixture") != std::string::npos ||
            name.find("doubles") != std::string::npos || name.find("test_window_host") != std::string::npos ||
            name == "bound_operation.hpp" || relative.find("/testing/") != std::string::npos ||
            relative.find("/screenshot/") != std::string::npos) {
            continue;
        }
        // Binary mode reads the bytes without newline translation, and the whole file is taken at
        // once because comments and calls can span lines.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        sources.push_back(Source{relative, code_of(text.str())});
    }
    // Directory iteration has no specified order. Sorting by path gives the failures a stable
    // order, and it fixes which place checked_field_calls reports when two calls share a key.
    std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.file < b.file; });
    return sources;
}

// The lookups by name and which argument holds the name (-1: the only argument when there is one,
// else the second).
const std::map<std::string, int> LOOKUPS = {
    {"call_gui_method", 1}, {"call_gui_method_as", 1}, {"gui_method", 1},  {"gui_method_call", 1},
    {"call_bound", 1},      {"has_gui_method", 0},     {"has_operation", 0}, {"call_if_bound", 1},
    {"bound_flag", 1},      {"window_gate", 0},        {"owned_by", 0},      {"run_if_bound", -1},
};

// Where a lookup takes its name from a variable: a forwarding helper's parameter (its callers'
// names are read at their calls, above) or a loop over a list of names (read from the loop).
const std::set<std::pair<std::string, std::string>> FORWARDED = {
    {"window/trading_gui.hpp", "name"},            // gui_method's own template
    {"window/recovery_view.cpp", "name"},          // recovery's gui_method entry
    {"recovery/recovery_dependencies.hpp", "name"},  // call_gui_method_as
    {"window/trading_cycle_view.cpp", "name"},     // call_bound
    {"window/session_lifecycle.cpp", "name"},      // call_if_bound, bound_flag
    {"window/qt/trading_form.cpp", "operation"},   // run_if_bound
    {"window/qt/trading_window.cpp", "operation"},  // run_if_bound
    {"window/gui_status_controls.cpp", "operation"},  // owned_by
    {"window/gui_observation_bridge.cpp", "name"},  // window_gate
};

// The names of `for (const char* variable : {"a", "b"})` closest before `at`.
std::optional<std::vector<std::string>> loop_names(const std::string& code, std::size_t at, const std::string& variable) {
    // The loop is recognised by its exact spelling. For a variable step the text searched for is
    // const char* step : { with single spaces, so a loop written with another element type or
    // spacing is not found.
    const std::string head = "const char* " + variable + " : {";
    const std::size_t found = code.rfind(head, at);
    // The backward search takes the nearest such loop that starts at or before the call. One that
    // begins more than 400 characters earlier is treated as unrelated, since a later call may use
    // a variable of the same name. An empty result sends the caller on to its other checks.
    if (found == std::string::npos || at - found > 400) return std::nullopt;
    // The searched text ends in the opening brace, so its last character is the bracket that
    // arguments_at has to start from.
    const std::size_t open = found + head.size() - 1;
    const auto [items, end] = arguments_at(code, open);
    std::vector<std::string> names;
    for (const auto& item : items) {
        for (const auto& literal : literals_in(item)) names.push_back(literal);
    }
    return names;
}

// The outcome of reading the lookups. The places are kept as a set of file and line, so two
// lookups of a name on one line, such as a has_gui_method test followed by the gui_method call,
// give one entry.
struct NamedLookups {
    std::map<std::string, std::set<std::string>> names;  // name -> where
    std::vector<std::string> unknown;                     // lookups whose name this test cannot read
};

// Each lookup is tried in a fixed order: literal names, a parameter declaration, a loop over
// names, then a known forwarding helper. What none of these explains goes into the unknown list,
// so that a new style of lookup shows up as a failure and is not silently passed over.
NamedLookups operation_names(const std::vector<Source>& sources) {
    NamedLookups result;
    for (const auto& source : sources) {
        for (const auto& [function, index] : LOOKUPS) {
            for (const Call& call : calls_of(source.file, source.code, function)) {
                if (call.arguments.empty()) continue;
                // An index of -1 means the position depends on the call: run_if_bound with one
                // argument has the name first, and with more it has the name second.
                const std::size_t at = index >= 0 ? static_cast<std::size_t>(index) : (call.arguments.size() == 1 ? 0 : 1);
                // A call with too few arguments to hold a name at the expected position is passed
                // over.
                if (at >= call.arguments.size()) continue;
                const std::string& argument = call.arguments[at];
                const std::string where = source.file + ":" + std::to_string(call.line);
                // Only the argument in the name's position is searched. In gui_method(gui, "one",
                // std::string("arg")) the name is one, and arg is not mistaken for an operation.
                const auto literals = literals_in(argument);
                if (!literals.empty()) {
                    for (const auto& name : literals) result.names[name].insert(where);
                    continue;
                }
                // Matches where a helper is defined, whose parameter list looks like a call to
                // calls_of. It holds a type and a parameter name, so there is no operation to
                // check.
                if (declaration(argument)) continue;
                if (plain_identifier(argument)) {
                    // The loop is tried before the forwarding table, so a variable that runs over
                    // a visible list has each of its names checked even in a file where the table
                    // excuses that variable.
                    if (auto names = loop_names(source.code, call.at, argument)) {
                        for (const auto& name : *names) result.names[name].insert(where);
                        continue;
                    }
                    // Both the path and the variable must match. The same variable name in another
                    // file is still reported, and renaming a listed file or parameter means
                    // changing its entry in FORWARDED.
                    if (FORWARDED.count({source.file, argument})) continue;
                }
                result.unknown.push_back(where + " " + function + "(... " + argument + " ...)");
            }
        }
    }
    return result;
}

// --- the operation fields ---

using Bound = std::function<bool(TradingLoopWindow&)>;

// A row of the table of checked calls. The first three members form the key and must match the
// source text exactly. The last one reads the field when the test asks, not when the table is
// built, so it sees the window after the wiring has run.
struct Field {
    const char* file;        // the caller's file name
    const char* expression;  // the field as the caller writes it
    const char* name;        // the name the caller gives it
    Bound bound;
};

// The path is written in terms of w, the parameter of the lambda made here, so each row names its
// field in real code and stops compiling if the field is renamed or removed. The cast asks whether
// the field is set and does not call it.
#define FIELD(file, expression, name, path) \
    Field { file, expression, name, [](TradingLoopWindow& w) { return static_cast<bool>(path); } }

// Every field the engine and the session call through op(...), required(...) and
// window_operation(...), as the caller names it, and where it lives on the real window.
std::vector<Field> checked_fields() {
    // The third column is the literal the caller passes, which can differ from the field:
    // check_page_liveness is named "monitor_page_liveness_cycle" by its caller. A field called
    // from two files needs two rows, as the file is part of the key. The last column cannot be
    // derived from the expression, because ops. stands for w.direction.operations in
    // next_direction.cpp, w.placement in order_placement.cpp and w.loop in trading_loop.cpp.
    return {
        FIELD("next_direction.cpp", "display", "display_target_profit_reached", w.direction.operations.display_target_profit_reached),
        FIELD("next_direction.cpp", "idle", "trade_status_idle", w.direction.operations.trade_status_idle),
        FIELD("next_direction.cpp", "suppress", "session_run_suppress_terminal_message",
              w.direction.operations.session_run_suppress_terminal_message),
        FIELD("next_direction.cpp", "zero_balance", "zero_balance", w.direction.operations.zero_balance),
        FIELD("next_direction.cpp", "ops._queue_gui_task", "_queue_gui_task", w.direction.operations._queue_gui_task),
        FIELD("next_direction.cpp", "ops.log_warning", "log_warning", w.direction.operations.log_warning),
        FIELD("next_direction.cpp", "ops.refresh_page", "refresh_page", w.direction.operations.refresh_page),
        FIELD("next_direction.cpp", "window.operations.get_oscillate_recent_price_history_trace",
              "get_oscillate_recent_price_history_trace", w.direction.operations.get_oscillate_recent_price_history_trace),
        FIELD("next_direction.cpp", "window.operations.get_starting_trade_capital", "get_starting_trade_capital",
              w.direction.operations.get_starting_trade_capital),
        FIELD("next_direction.cpp", "window.operations.normalize_direction_strategy", "normalize_direction_strategy",
              w.direction.operations.normalize_direction_strategy),
        FIELD("entry_gate_phase.cpp", "ops.apply_whipsaw_assessment_to_cycle", "apply_whipsaw_assessment_to_cycle",
              w.direction.operations.apply_whipsaw_assessment_to_cycle),
        FIELD("entry_gate_phase.cpp", "ops.assess_whipsaw_protection", "assess_whipsaw_protection",
              w.direction.operations.assess_whipsaw_protection),
        FIELD("entry_gate_phase.cpp", "ops.collect_special_market_trace", "collect_special_market_trace",
              w.direction.operations.collect_special_market_trace),
        FIELD("entry_gate_phase.cpp", "ops.get_confluence_context_window", "get_confluence_context_window",
              w.direction.operations.get_confluence_context_window),
        FIELD("entry_gate_phase.cpp", "ops.get_confluence_observation_window", "get_confluence_observation_window",
              w.direction.operations.get_confluence_observation_window),
        FIELD("entry_gate_phase.cpp", "ops.get_whipsaw_trade_seconds", "get_whipsaw_trade_seconds",
              w.direction.operations.get_whipsaw_trade_seconds),
        FIELD("entry_gate_phase.cpp", "ops.update_confluence_context_trace", "update_confluence_context_trace",
              w.direction.operations.update_confluence_context_trace),
        FIELD("entry_gate_phase.cpp", "window.operations.whipsaw_protection_is_enabled", "whipsaw_protection_is_enabled",
              w.direction.operations.whipsaw_protection_is_enabled),

        FIELD("order_placement.cpp", "gate.qualify", "payout_gate.qualify", w.placement.payout_gate.qualify),
        FIELD("order_placement.cpp", "ops.enforce_demo_trade_mode", "enforce_demo_trade_mode", w.placement.enforce_demo_trade_mode),
        FIELD("order_placement.cpp", "ops.ensure_varnix_ready_for_new_trade", "ensure_varnix_ready_for_new_trade",
              w.placement.ensure_varnix_ready_for_new_trade),
        FIELD("order_placement.cpp", "ops.enter_trade_amount", "enter_trade_amount", w.placement.enter_trade_amount),
        FIELD("order_placement.cpp", "ops.enter_trade_on_demo_page", "enter_trade_on_demo_page", w.placement.enter_trade_on_demo_page),
        FIELD("order_placement.cpp", "ops.get_current_trade_amount", "get_current_trade_amount", w.placement.get_current_trade_amount),
        FIELD("order_placement.cpp", "ops.has_unresolved_trade_reconciliation", "has_unresolved_trade_reconciliation",
              w.placement.has_unresolved_trade_reconciliation),
        FIELD("order_placement.cpp", "ops.wait_for_trade_amount_value", "wait_for_trade_amount_value",
              w.placement.wait_for_trade_amount_value),
        FIELD("order_placement.cpp", "window.placement.pause_trade_reconciliation", "pause_trade_reconciliation",
              w.placement.pause_trade_reconciliation),
        FIELD("trade_cycle.cpp", "window.placement.pause_trade_reconciliation", "pause_trade_reconciliation",
              w.placement.pause_trade_reconciliation),
        FIELD("order_placement.cpp", "window.placement.place_trade_phase", "place_trade_phase", w.placement.place_trade_phase),
        FIELD("order_placement.cpp", "window.placement.stop_trading", "stop_trading", w.placement.stop_trading),
        FIELD("configuration_sync_retries.cpp", "window.placement.stop_trading", "stop_trading", w.placement.stop_trading),
        FIELD("configuration_sync_retries.cpp", "window.placement.sync_trade_configuration", "sync_trade_configuration",
              w.placement.sync_trade_configuration),
        FIELD("order_placement.cpp", "window.placement.write_trade_journal", "write_trade_journal", w.placement.write_trade_journal),
        FIELD("reconciliation_pause.cpp", "window.placement.write_trade_journal", "write_trade_journal", w.placement.write_trade_journal),

        FIELD("trading_loop.cpp", "ops.launch_pause_status", "launch_pause_status", w.loop.launch_pause_status),
        FIELD("trading_loop.cpp", "ops.resume_after_broker_balance_reconciliation", "resume_after_broker_balance_reconciliation",
              w.loop.resume_after_broker_balance_reconciliation),
        FIELD("trading_loop.cpp", "ops.resume_page_unavailable_pause", "resume_page_unavailable_pause",
              w.loop.resume_page_unavailable_pause),
        FIELD("trading_loop.cpp", "ops.resume_paused_trade_reconciliation", "resume_paused_trade_reconciliation",
              w.loop.resume_paused_trade_reconciliation),
        FIELD("trading_loop.cpp", "ops.wait_for_connection_stability_before_new_trade",
              "wait_for_connection_stability_before_new_trade", w.loop.wait_for_connection_stability_before_new_trade),
        FIELD("trading_loop.cpp", "window.loop.check_trade_capital", "check_trade_capital", w.loop.check_trade_capital),
        FIELD("trading_loop.cpp", "window.loop.log_trade_cycle_event", "log_trade_cycle_event", w.loop.log_trade_cycle_event),
        FIELD("trade_cycle.cpp", "window.loop.log_trade_cycle_event", "log_trade_cycle_event", w.loop.log_trade_cycle_event),
        FIELD("trading_loop.cpp", "window.loop.print_trade_session_configuration", "print_trade_session_configuration",
              w.loop.print_trade_session_configuration),
        FIELD("trading_loop.cpp", "window.loop.remove_varnix_popups", "remove_varnix_popups", w.loop.remove_varnix_popups),
        FIELD("trading_loop.cpp", "window.loop.write_trade_journal", "write_trade_journal", w.loop.write_trade_journal),
        FIELD("trade_cycle.cpp", "window.loop.log_trade_cycle_timings", "log_trade_cycle_timings", w.loop.log_trade_cycle_timings),
        FIELD("trade_cycle.cpp", "window.loop.wait_for_connection_stability_before_new_trade",
              "wait_for_connection_stability_before_new_trade", w.loop.wait_for_connection_stability_before_new_trade),
        FIELD("trade_cycle.cpp", "window.loop.write_trade_journal_record", "write_trade_journal_record",
              w.loop.write_trade_journal_record),
        FIELD("cycle_phases.cpp", "window.loop.collect_trade_settlement_evidence", "collect_trade_settlement_evidence",
              w.loop.collect_trade_settlement_evidence),
        FIELD("cycle_phases.cpp", "window.loop.monitor_page_liveness_cycle", "monitor_page_liveness_cycle",
              w.loop.monitor_page_liveness_cycle),
        FIELD("cycle_phases.cpp", "window.loop.recover_trade_result_before_state_update",
              "recover_trade_result_before_state_update", w.loop.recover_trade_result_before_state_update),
        FIELD("cycle_phases.cpp", "window.loop.sample_market_meter_profile_during_close_window",
              "sample_market_meter_profile_during_close_window", w.loop.sample_market_meter_profile_during_close_window),
        FIELD("cycle_phases.cpp", "window.loop.sample_price_and_market_meter_during_trade",
              "sample_price_and_market_meter_during_trade", w.loop.sample_price_and_market_meter_during_trade),

        FIELD("balance_evidence.cpp", "window.operations.begin_balance_reconciliation_wait", "begin_balance_reconciliation_wait",
              w.operations.begin_balance_reconciliation_wait),
        FIELD("balance_evidence.cpp", "window.operations.clear_balance_reconciliation_wait", "clear_balance_reconciliation_wait",
              w.operations.clear_balance_reconciliation_wait),
        FIELD("order_placement.cpp", "window.operations.clear_balance_reconciliation_wait", "clear_balance_reconciliation_wait",
              w.operations.clear_balance_reconciliation_wait),
        FIELD("order_placement.cpp", "window.operations.log_trade_session_event", "log_trade_session_event",
              w.operations.log_trade_session_event),
        FIELD("settlement_support.hpp", "window.operations.log_trade_session_event", "log_trade_session_event",
              w.operations.log_trade_session_event),
        FIELD("balance_evidence.cpp", "window.operations.read_account_balance", "read_account_balance", w.operations.read_account_balance),
        FIELD("broker_balance_reconciliation.cpp", "window.operations.read_account_balance", "read_account_balance",
              w.operations.read_account_balance),
        FIELD("balance_evidence.cpp", "window.operations.read_broker_payout_percentage", "read_broker_payout_percentage",
              w.operations.read_broker_payout_percentage),
        FIELD("balance_evidence.cpp", "window.operations.read_trade_configuration_state", "read_trade_configuration_state",
              w.operations.read_trade_configuration_state),
        FIELD("order_placement.cpp", "window.operations.read_trade_configuration_state", "read_trade_configuration_state",
              w.operations.read_trade_configuration_state),
        FIELD("reconciliation_pause.cpp", "window.operations.read_trade_configuration_state", "read_trade_configuration_state",
              w.operations.read_trade_configuration_state),

        FIELD("reconciliation_pause.cpp", "window.outcome._queue_gui_task", "_queue_gui_task", w.outcome._queue_gui_task),
        FIELD("outcome_application.cpp", "window.outcome.pause_trade_reconciliation", "pause_trade_reconciliation",
              w.outcome.pause_trade_reconciliation),

        FIELD("reconciliation_pause.cpp", "target->settlement.show_warning_with_link", "show_warning_with_link",
              w.settlement.show_warning_with_link),
        FIELD("reconciliation_pause.cpp", "target->settlement.trade_status_pause_on_ui", "trade_status_pause",
              w.settlement.trade_status_pause_on_ui),
        FIELD("reconciliation_pause.cpp", "window.settlement.begin_session_market_observation_epoch",
              "begin_session_market_observation_epoch", w.settlement.begin_session_market_observation_epoch),
        FIELD("reconciliation_pause.cpp", "window.settlement.check_page_liveness", "monitor_page_liveness_cycle",
              w.settlement.check_page_liveness),
        FIELD("closed_card_attribution.cpp", "window.settlement.closed_validation_view", "closed_validation_view",
              w.settlement.closed_validation_view),
        FIELD("closed_list_proof.cpp", "window.settlement.closed_validation_view", "closed_validation_view",
              w.settlement.closed_validation_view),
        FIELD("closed_list_proof.cpp", "window.settlement.read_expanded_trade_cards", "read_expanded_trade_cards",
              w.settlement.read_expanded_trade_cards),
        FIELD("reconciliation_pause.cpp", "window.settlement.confirm_page_unavailable_after_short_recovery",
              "confirm_page_unavailable_after_short_recovery", w.settlement.confirm_page_unavailable_after_short_recovery),
        FIELD("reconciliation_pause.cpp", "window.settlement.ensure_closed_trades_view", "ensure_closed_trades_view",
              w.settlement.ensure_closed_trades_view),
        FIELD("broker_balance_reconciliation.cpp", "window.settlement.establish_post_expiry_freshness",
              "establish_post_expiry_freshness", w.settlement.establish_post_expiry_freshness),
        FIELD("closed_card_attribution.cpp", "window.settlement.establish_post_expiry_freshness",
              "establish_post_expiry_freshness", w.settlement.establish_post_expiry_freshness),
        FIELD("reconciliation_pause.cpp", "window.settlement.evaluate_trade_cycle_completion", "evaluate_trade_cycle_completion",
              w.settlement.evaluate_trade_cycle_completion),
        FIELD("closed_card_attribution.cpp", "window.settlement.invalidate_settlement_balance_context",
              "invalidate_settlement_balance_context", w.settlement.invalidate_settlement_balance_context),
        FIELD("reconciliation_pause.cpp", "window.settlement.invalidate_settlement_balance_context",
              "invalidate_settlement_balance_context", w.settlement.invalidate_settlement_balance_context),
        FIELD("reconciliation_pause.cpp", "window.settlement.probe_target_application_availability",
              "probe_target_application_availability", w.settlement.probe_target_application_availability),
        FIELD("closed_card_attribution.cpp", "window.settlement.read_expanded_trade_card_with_diagnostics",
              "read_expanded_trade_card_with_diagnostics", w.settlement.read_expanded_trade_card_with_diagnostics),
        FIELD("reconciliation_pause.cpp", "window.settlement.record_connection_stability_failure",
              "record_connection_stability_failure", w.settlement.record_connection_stability_failure),
        FIELD("settlement_verification.cpp", "window.settlement.record_connection_stability_failure",
              "record_connection_stability_failure", w.settlement.record_connection_stability_failure),
        FIELD("reconciliation_pause.cpp", "window.settlement.refresh_page", "refresh_varnix_after_failed_check",
              w.settlement.refresh_page),
        FIELD("reconciliation_pause.cpp", "window.settlement.resolve_submission_attempts", "resolve_submission_attempts",
              w.settlement.resolve_submission_attempts),
        FIELD("reconciliation_pause.cpp", "window.settlement.resolve_trade_result_phase", "resolve_trade_result_phase",
              w.settlement.resolve_trade_result_phase),
        FIELD("reconciliation_pause.cpp", "window.settlement.run_extended_page_unavailable_recovery",
              "run_extended_page_unavailable_recovery", w.settlement.run_extended_page_unavailable_recovery),
        FIELD("reconciliation_pause.cpp", "window.settlement.set_session_market_observation_asset",
              "set_session_market_observation_asset", w.settlement.set_session_market_observation_asset),
        FIELD("reconciliation_pause.cpp", "window.settlement.sync_broker_configuration_phase", "sync_broker_configuration_phase",
              w.settlement.sync_broker_configuration_phase),
        FIELD("reconciliation_pause.cpp", "window.settlement.update_submission_recovery_evidence",
              "update_submission_recovery_evidence", w.settlement.update_submission_recovery_evidence),
    };
}

#undef FIELD

// Both sides of the comparison build their keys here, so the format can change without the two
// drifting apart. One example is next_direction.cpp: idle as "trade_status_idle".
std::string key_of(const std::string& file, const std::string& expression, const std::string& name) {
    return file + ": " + expression + " as \"" + name + "\"";
}

// The checked field calls of the sources, keyed as checked_fields() keys them.
std::map<std::string, std::string> checked_field_calls(const std::vector<Source>& sources) {
    std::map<std::string, std::string> calls;
    for (const auto& source : sources) {
        // The table holds bare file names, so the folder is dropped for the key. The full relative
        // path is still used for the reported place, and moving a file to another folder leaves
        // its rows valid.
        const std::string file = fs::path(source.file).filename().string();
        for (const char* function : {"op", "required", "window_operation"}) {
            // A name as short as op relies on the boundary check in calls_of, which keeps the end
            // of loop( or stop( from matching.
            for (const Call& call : calls_of(source.file, source.code, function)) {
                if (call.arguments.size() < 2) continue;
                const auto literal = literals_in(call.arguments[1]);
                // A checked call has exactly one literal as its second argument. Calls with a
                // variable or several literals there are left out, and so are parameter lists,
                // whose first argument is a type and a name.
                if (literal.size() != 1 || declaration(call.arguments[0])) continue;
                // When a file makes the same checked call more than once, the key is the same and
                // the last place read is the one reported.
                calls[key_of(file, call.arguments[0], literal.front())] = source.file + ":" + std::to_string(call.line);
            }
        }
    }
    return calls;
}

// --- the window as the program builds it ---

class ProgramWindow : public ::testing::Test {
protected:
    // The wiring runs before the services are fetched and the window is built. A failed ASSERT
    // here ends the set-up and GoogleTest then skips the test body, so the tests can use gui_
    // without a null check of their own.
    void SetUp() override {
        wire_application();
        master_ = std::make_unique<QWidget>();
        // Both widgets are children of master_ and are deleted with it, so the raw pointers need
        // no delete. The Qt::Window flag keeps them top-level windows although they have a parent.
        auto* window = new QWidget(master_.get(), Qt::Window);
        auto* launcher = new QWidget(master_.get(), Qt::Window);
        const StartupServices services = startup_services();
        ASSERT_TRUE(services.build_trading_gui);
        services.build_trading_gui(window, nullptr, "kelda", launcher);
        // The builder's result is not used. The object is looked up from the window it was built
        // on, and a null here means that no trading window was set up there.
        gui_ = trading_gui_of(window);
        ASSERT_NE(gui_, nullptr);
    }

    // The order of these members matters. The folder must exist before the environment entry takes
    // its path, and both are constructed before SetUp runs the wiring. Destruction goes the other
    // way, so the widgets are gone before the entry and the folder are released.
    TempFolder data_;
    ScopedEnv data_root_{"VARNIX_APP_DATA_DIR", data_.path().string()};
    std::unique_ptr<QWidget> master_;
    // Not owned here, and valid only while master_ and its child windows live.
    TradingGUI* gui_ = nullptr;
};

// The source reading itself: a name behind a ternary, a loop's list, a comment, a declaration.
TEST(OperationNameReading, ReadsEveryFormTheProgramUses) {
    // One small source with each form in it. The address literal and the lookup of six share a
    // line on purpose: if the slashes in the literal were read as a comment, six would be missing
    // from the result.
    const std::vector<Source> sources = {
        {"x/a.cpp", code_of("void f(TradingGUI& gui, std::string_view name) { gui_method(gui, \"one\", std::string(\"arg\"));\n"
                            "  call_gui_method(w, p ? \"two\" : \"three\", {c});\n"
                            "  // gui_method(gui, \"commented\");\n"
                            "  for (const char* step : {\"four\", \"five\"}) { if (has_gui_method(step)) gui_method(gui, step); }\n"
                            "  const char* url = \"http://x\"; call_gui_method_as<bool>(w, \"six\");\n"
                            "  gui_method(gui, mystery);\n}\n")},
    };
    const NamedLookups found = operation_names(sources);
    std::set<std::string> names;
    for (const auto& [name, where] : found.names) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two", "three", "four", "five", "six"}));
    // The variable mystery has no literal, no loop and no entry in FORWARDED, so it must be
    // reported. The entry reads x/a.cpp:6 gui_method(... mystery ...), as the blanked comment
    // still counts as a line.
    ASSERT_EQ(found.unknown.size(), 1u);
    EXPECT_NE(found.unknown.front().find("mystery"), std::string::npos);
}

TEST_F(ProgramWindow, BindsEveryOperationTheProgramLooksUpByName) {
    const NamedLookups lookups = operation_names(program_sources());
    // The five that page-unavailable recovery hands a trade in flight to are among them.
    for (const char* name : {"suspend_closed_validation_episode", "pause_trade_reconciliation",
                             "reacquire_active_trade_recovery_context", "resume_paused_trade_reconciliation",
                             "resume_closed_validation_episode"}) {
        // A non-fatal check, so each missing name of the five is listed in one run.
        EXPECT_TRUE(lookups.names.count(name)) << name << " is no longer looked up by name";
    }
    // With no sources read, the loops below would have nothing to check and the test would pass.
    // The lower bound turns a wrong root or an overly broad filter into a failure.
    EXPECT_GT(lookups.names.size(), 50u) << "the sources were not read";
    for (const auto& where : lookups.unknown) {
        ADD_FAILURE() << "a lookup whose name this test cannot read (teach it the new path): " << where;
    }
    // One expectation for each distinct name, with the places that use it joined into the message,
    // so an unbound operation gives a single failure that lists its callers.
    for (const auto& [name, where] : lookups.names) {
        std::string places;
        for (const auto& place : where) places += " " + place;
        EXPECT_TRUE(TradingGUI::has_operation(name)) << "no operation named \"" << name << "\" on the program's window;"
                                                     << " looked up at" << places;
    }
}

TEST_F(ProgramWindow, SetsEveryOperationFieldTheEngineCallsThroughItsCheck) {
    TradingCycleView& view = trading_cycle_view(*gui_);
    const std::vector<Field> fields = checked_fields();
    // The table points into the vector above, which must outlive it and must not grow or be
    // reordered while it is in use. Making that vector const guards against both.
    std::map<std::string, const Field*> table;
    for (const Field& field : fields) {
        table[key_of(field.file, field.expression, field.name)] = &field;
    }
    const auto calls = checked_field_calls(program_sources());
    EXPECT_GT(calls.size(), 60u) << "the sources were not read";
    // The walk goes over the calls found in the sources and not over the table, so a call added to
    // the program without a row fails here.
    for (const auto& [key, where] : calls) {
        const auto found = table.find(key);
        if (found == table.end()) {
            ADD_FAILURE() << "a checked operation call this test does not know (add it to checked_fields): " << key
                          << " at " << where;
            // Without a row there is no accessor to run, and the iterator must not be dereferenced
            // below. Moving on also lets one run report the remaining calls.
            continue;
        }
        EXPECT_TRUE(found->second->bound(view.window)) << "unset on the program's window: " << key << " at " << where;
    }
}

}  // namespace
}  // namespace varnix::operation_bindings
