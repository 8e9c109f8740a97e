// The trading window's side of the journal bridge and of the session console: the bridge's view of
// the window, the start and end lines, the end-of-session market report, and the binding of the
// session lifecycle's operations onto the window's table.
#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "analysis/daybrief/session_report_step.hpp"
#include "analysis/marketarchive/historical_store.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/record_fields.hpp"
#include "journal/journal_append.hpp"
#include "foundation/values.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "trading/session/cycle_journal.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/session_run.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// Builds the window's side of one journal write. The session id and cycle index are read here, at
// the moment of the call, so each write makes a new view instead of keeping one. The view holds
// gui by reference through its failure callback, so it must not outlive the window.
CycleJournalWindow journal_view(TradingGUI& gui) {
    CycleJournalWindow view{gui,
                            gui.journal_entries_written,
                            gui.journal_entries_failed,
                            gui.completed_trade_count,
                            gui._completed_trade_ids,
                            gui._completed_trade_ids_lock};
    view.session_market_observations = gui.session_market_observations.get();
    view.session_market_observation_controller = gui.session_market_observation_controller.get();
    view.price_source_comparisons = gui.price_source_comparisons.get();
    view.trade_session_id = current_trade_session_id(gui);
    view.trade_cycle_index = gui.trade_cycle_index;
    // Runs for each failed write that the bridge reports. The order in a held record is noted
    // before the halt. The halt itself acts just once per set flag, so the noting has to stay
    // outside it or later held orders would go unnoted.
    view.on_write_failed = [&gui](const Json& failure) {
        // A held record reaches the journal later: its order is known now.
        if (const auto held = failure.find("held_record"); held != failure.end()) note_journalled_order(gui, *held);
        halt_trading_for_journal(gui, failure);
    };
    return view;
}

double round2(double value) { return python_round(value, 2); }

}  // namespace

// Wraps the bridge's overload that takes a view. An entry that comes back means the order can be
// noted at once; an empty result leaves the noting to the view's failure callback. The record is
// passed by non-const reference, so the bridge can work on the caller's own object.
std::optional<Json> write_trade_journal(TradingGUI& gui, Json& record, bool critical_submission) {
    auto view = journal_view(gui);
    auto entry = write_trade_journal(view, record, critical_submission);
    if (entry) note_journalled_order(gui, *entry);
    return entry;
}

// The same path for a settlement cycle. The order is noted from the returned JSON entry, not from
// the cycle, so both overloads feed note_journalled_order the same kind of value.
std::optional<Json> write_trade_journal(TradingGUI& gui, SettlementCycle& cycle, bool critical_submission) {
    auto view = journal_view(gui);
    auto entry = write_trade_journal(view, cycle, critical_submission);
    if (entry) note_journalled_order(gui, *entry);
    return entry;
}

void _record_completed_trade_journal_entry(TradingGUI& gui, const Json& entry) {
    auto view = journal_view(gui);
    _record_completed_trade_journal_entry(view, entry);
}

// --- a journal that takes no writes ---

namespace {

// Used while a failure is being reported, so a path lookup that throws must not replace the first
// error. The fixed text stands in for the folder and the report goes on.
std::string data_folder_text() {
    try {
        return trade_journal_path().parent_path().string();
    } catch (...) {
        return JOURNAL_PATH_UNAVAILABLE;
    }
}

// Swallows a logging failure into the window log. The callers report journal trouble on several
// channels in turn, and an exception here would keep them from reaching the console line and the
// notice.
void log_journal_event(TradingGUI& gui, std::string_view type, const Json& data, std::string_view level) {
    try {
        log_trade_session_event(gui, type, "trade_journal", data, level);
    } catch (...) {
        window_log_error("Could not write the session event " + std::string(type) + ".", std::current_exception());
    }
}

}  // namespace

// Reports a journal failure once, in three places: session event, console, then a notice on the UI
// thread. The failure must be a JSON object, and its folder and reason must be strings when
// present, because value() throws on another type.
void halt_trading_for_journal(TradingGUI& gui, const Json& failure) {
    // The exchange sets the flag and tests the old value in one step, so of several threads
    // failing together just one reports. It comes before the logging, so a further failure raised
    // while reporting returns here instead of recursing.
    if (gui.journal_write_halted.exchange(true)) return;
    const std::string folder = failure.value("data_folder", data_folder_text());
    // The most specific text wins: "reason", then "error", then "unknown error". With only
    // {"error": "disk full"} the reason shown is "disk full".
    const std::string reason = failure.value("reason", failure.value("error", std::string("unknown error")));
    log_journal_event(gui, "trade_journal_halt",
                      {{"data_folder", folder},
                       {"reason", reason},
                       {"journal_event", failure.value("journal_event", Json(nullptr))},
                       {"held_records", failure.value("held_records", Json(0))},
                       {"cycle_index", failure.value("cycle_index", Json(nullptr))}},
                      "ERROR");
    console_session_status("Trade records could not be saved in " + folder + " (" + reason +
                           "): no new order is placed.");
    const std::string cause = "Varnix could not save its trade records in its data folder:\n" + folder +
                              "\nReason: " + reason + ".";
    // The finished text is captured by copy, so the UI task does not depend on this function's
    // local strings.
    gui._run_on_ui([&gui, cause] {
        gui.root.show_coded_notice(JOURNAL_WRITE_FAILED_TITLE, JOURNAL_WRITE_FAILED_CODE, cause,
                                   JOURNAL_WRITE_FAILED_ACTION);
    });
}

// Asks the journal for proof that it can be written, and turns a failed proof into the same halt
// as a failed write. One failure is enough: the halt flag is then set, and later calls return
// false without trying again while it stays set.
bool trade_journal_takes_writes(TradingGUI& gui) {
    if (gui.journal_write_halted) return false;
    JournalAppendOptions options;
    options.held = &held_trade_journal_records();
    try {
        prove_trade_journal_writable(options);
        // Success leaves from inside the try; both handlers fall through to the single false at
        // the end.
        return true;
    } catch (const JournalWriteFailed& failed) {
        // This exception type carries the path and reason of the trouble, so the report names the
        // folder that failed. The general handler below has just what() and must look the data
        // folder up.
        halt_trading_for_journal(gui, {{"data_folder", failed.trouble().path.parent_path().string()},
                                       {"reason", failed.trouble().reason},
                                       {"error", failed.what()},
                                       {"journal_event", "trade_journal_probe"},
                                       {"held_records", held_trade_journal_records().size()},
                                       {"cycle_index", gui.trade_cycle_index}});
    } catch (const std::exception& error) {
        halt_trading_for_journal(gui, {{"data_folder", data_folder_text()},
                                       {"reason", error.what()},
                                       {"journal_event", "trade_journal_probe"},
                                       {"cycle_index", gui.trade_cycle_index}});
    }
    return false;
}

// Tries again to save the records kept in memory. True means there was nothing to save or the
// write ended without an exception; false means it threw. This function does not halt trading and
// gives no message on failure, so the caller has to act on the result.
bool write_held_trade_journal_records(TradingGUI& gui) {
    HeldJournalRecords& held = held_trade_journal_records();
    if (held.empty()) return true;
    JournalAppendOptions options;
    options.held = &held;
    try {
        const std::size_t written = write_held_journal_records(options);
        // A call that wrote nothing still counts as success but stays silent, so no line claims
        // that records were saved.
        if (written > 0) {
            log_journal_event(gui, "trade_journal_held_records_written",
                              {{"written", written}, {"data_folder", data_folder_text()}}, "WARNING");
            console_session_status("The trade records kept in memory are saved now (" + std::to_string(written) + ").");
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Says which records are still held, and does nothing when there are none. It changes no record
// and does not attempt a write; write_held_trade_journal_records does that.
void report_unwritten_journal_records(TradingGUI& gui) {
    const HeldJournalRecords& held = held_trade_journal_records();
    if (held.empty()) return;
    // The cause may be absent even though records are held, so folder and reason each have their
    // own fallback.
    const auto trouble = held.trouble();
    const std::string folder = trouble ? trouble->path.parent_path().string() : data_folder_text();
    const std::string reason = trouble ? trouble->reason : std::string("unknown error");
    log_journal_event(gui, "trade_journal_records_unwritten",
                      {{"data_folder", folder}, {"reason", reason}, {"held_records", held.size()},
                       {"records", held.describe()}},
                      "ERROR");
    console_session_status(std::to_string(held.size()) + " trade records are not saved in " + folder + " (" +
                           reason + "); Varnix keeps them and writes them once the folder takes writes again.");
}

// --- console ---

std::string format_trade_duration(TradingGUI& gui) {
    const std::string key = gui.time_period.value_or(gui.default_time_period);
    if (key.empty()) return "Not set";
    const auto found = gui.time_periods.find(key);
    if (found != gui.time_periods.end()) {
        if (const auto period = time_period_row(*found)) {
            return key + " (" + format_duration_seconds(period->seconds) + ")";
        }
    }
    return key;
}

void print_trade_session_configuration(TradingGUI& gui) {
    gui._session_started_printed = true;
    // An unset amount prints as "None", which keeps it apart from a real zero.
    const auto number = [](const std::optional<double>& value) { return value ? float_text(*value) : "None"; };
    // The switch is a form value: the worker's set-up reads it through the UI thread.
    auto disabled = std::make_shared<bool>(false);
    // The flag is shared by pointer so that the task owns it too and cannot write to a dead local.
    // It is read straight after this call, so the task must have run by then; with the starting
    // value false the line says ON.
    gui._run_on_ui([&gui, disabled] { *disabled = gui.disable_martingale.get(); });
    std::string martingale = "Martingale: OFF";
    if (!*disabled) {
        martingale = "Martingale: ON (" + gui.stack_method.value_or("None") + ", limit " +
                     martingale_limit_text(gui.martingale_limit.value_or(0)) + ", " +
                     gui.martingale_action.value_or("None") + ")";
    }
    console_session_status("SESSION STARTED | Style: " + gui.trade_style.value_or("None") +
                           " | Duration: " + format_trade_duration(gui) + " | Target: " + number(gui.target_profit) +
                           " | Balance: " + number(gui.starting_balance) + " | Capital: " + number(gui.trade_capital) +
                           " | Base: " + float_text(gui.base_amount) + " | " + martingale);
}

// The first cause wins. If "martingale_limit" is stored and "stop_pressed" arrives later, the
// stored one stays, because later causes are usually effects of a session already stopping. The
// lock makes the test and the store one step.
void set_session_stop_cause(TradingGUI& gui, const std::string& cause) {
    std::lock_guard guard(gui.lock);
    if (!gui._stop_cause) gui._stop_cause = cause;
}

// Looks in order of certainty: the cause of an aborted set-up, then the cause stored by
// set_session_stop_cause, then a guess from the stop flag. The inner braces release the lock
// before that last step.
std::optional<std::string> session_stop_cause(TradingGUI& gui) {
    if (gui._setup_abort.is_object() && gui._setup_abort.contains("cause") && gui._setup_abort["cause"].is_string()) {
        return gui._setup_abort["cause"].get<std::string>();
    }
    {
        std::lock_guard guard(gui.lock);
        if (gui._stop_cause) return gui._stop_cause;
    }
    // Reached when no cause was stored. An "interrupted" session counts as stopped by the user
    // just when the stop request is also set; otherwise the cause stays unknown and the title
    // stands alone.
    if (gui.session_stop_reason == "interrupted" && gui._stop_trading_requested.load()) return "stop_pressed";
    return std::nullopt;
}

namespace {

// The stop reason's title, and what stopped the session when the reason alone does not say it.
std::string stop_title(TradingGUI& gui) {
    std::string title = reason_title(gui.session_stop_reason.value_or("None"));
    const auto cause = session_stop_cause(gui);
    if (!cause) return title;
    static const std::pair<const char*, const char*> named[] = {
        {"stop_pressed", " (Stop pressed)"},
        {"payout_stop_answered", " (Stop Trading answered)"},
        {"payout_question_cancelled", " (payout question closed)"},
        {"payout_wait_cancelled", " (payout wait cancelled)"},
        {"martingale_limit", " (martingale limit)"},
        {"no_qualifying_pair", " (no qualifying pair)"},
        {"start_balance_unreadable", " (start balance unreadable)"},
    };
    for (const auto& [key, words] : named) {
        if (*cause == key) return title + words;
    }
    // The closing text serves every cause that is not in the table, such as
    // "configuration_sync_failed". A new cause with another meaning therefore needs its own row
    // above, or the end line will blame the page settings.
    return title + " (trade settings not set on the page)";
}

std::string money_or_none(const std::optional<double>& value) { return value ? float_text(round2(*value)) : "None"; }

}  // namespace

// Turns the set-up abort record into one sentence for the user. An empty result means no abort or
// an unknown cause, and report_session_ended_before_first_order then leaves out its NO ORDER line.
// For an unreadable balance it tries the differing readings first, then the page's text, then a
// general sentence.
std::optional<std::string> session_setup_abort_text(const nlohmann::ordered_json& abort) {
    if (!abort.is_object()) return std::nullopt;
    const std::string cause = abort.value("cause", "");
    if (cause == "start_balance_unreadable") {
        const Json evidence = abort.value("evidence", Json::object());
        // The evidence can be present without being an object, and value() would throw on it, so
        // the type is tested before the readings are taken.
        const Json readings = evidence.is_object() ? evidence.value("readings", Json::array()) : Json::array();
        if (readings.is_array() && !readings.empty()) {
            std::string read;
            for (const Json& reading : readings) {
                if (!read.empty()) read += ", ";
                // A reading that is not a number is shown as raw JSON, so a failed reading stored
                // as null appears as "null" in the list instead of throwing.
                read += reading.is_number() ? float_text(reading.get<double>()) : reading.dump();
            }
            return "The account balance on the page kept changing while Varnix read it (" + read +
                   "), so the session had no starting balance to trust. No order was placed.";
        }
        const Json text = abort.value("balance_text", Json(nullptr));
        if (text.is_string() && !text.get<std::string>().empty()) {
            const std::string shown = text.get<std::string>();
            std::string meaning = "Varnix does not guess an amount it cannot be sure of";
            // One mark with three digits after it: a decimal mark or a thousands mark.
            static const std::regex ambiguous(R"(^[^0-9]*([0-9]{1,3})([.,])([0-9]{3})[^0-9]*$)");
            std::smatch parts;
            // For "$1.234" the parts are "1", "." and "234", so the sentence offers 1 or 1234.
            // "1,234.56" does not match, since more digits follow the group of three, and keeps
            // the general wording. At most three digits reach stoi, so it cannot overflow.
            if (std::regex_match(shown, parts, ambiguous)) {
                meaning = "it could mean " + std::to_string(std::stoi(parts[1].str())) + " or " + parts[1].str() +
                          parts[3].str() + ": Varnix cannot tell whether \"" + parts[2].str() +
                          "\" is the decimal mark, and does not guess";
            }
            return "The account balance on the page reads \"" + shown +
                   "\", which Varnix cannot read as one amount (" + meaning +
                   "). No order was placed. Start again once the page shows the balance with its cents.";
        }
        return "Varnix could not read the account balance on the page, so the session had no starting balance. No "
               "order was placed.";
    }
    if (cause == "no_qualifying_pair") {
        return "None of the first 10 currency pairs pays your payout threshold. No order was placed.";
    }
    if (cause == "configuration_sync_failed") {
        return "The payout and the expiry could not be set on the page. No order was placed.";
    }
    if (cause == "payout_stop_answered") {
        return "The payout question was answered with \"Stop Trading\". No order was placed.";
    }
    if (cause == "payout_question_cancelled") {
        return "The payout question was closed (or the asset change declined) without a choice to trade on. No "
               "order was placed.";
    }
    if (cause == "payout_wait_cancelled") {
        return "The wait for the payout to return to your threshold was cancelled (Cancel in \"Waiting\"). No "
               "order was placed.";
    }
    if (cause == "stop_pressed") return "Stop was pressed before the first order. No order was placed.";
    return std::nullopt;
}

// Covers sessions that end before trading, where print_trade_session_summary may lack the figures
// it needs. It prints an end line, then the reason, then opens a status window.
void report_session_ended_before_first_order(TradingGUI& gui) {
    const auto why = session_setup_abort_text(gui._setup_abort);
    // All three counts are needed: an order that is still open has not yet raised the completed
    // count, and a session with one must not be reported as having placed none.
    const bool no_order = gui.completed_trade_count.load() == 0 && gui.trade_cycle_index == 0 && open_order_count(gui) == 0;
    // The flag is shared with print_trade_session_summary, so whichever of the two prints first
    // keeps the other from adding a second end line.
    if (!gui._session_summary_printed && no_order) {
        // No balance was read: the line says what is known and no figure it does not have.
        gui._session_summary_printed = true;
        std::string line = "SESSION ENDED | ";
        if (gui.trade_session_started_at) {
            // Whole seconds, never below zero: a difference of -3 gives 0, and so does a value
            // that cannot be rounded.
            const auto length = std::max<std::int64_t>(
                0, python_round_to_int(gui.clock.monotonic() - *gui.trade_session_started_at).value_or(0));
            line += "Session Length: " + format_duration_seconds(static_cast<double>(length)) + " | ";
        }
        line += "Cycles: " + std::to_string(gui.trade_cycle_index) +
                " | Completed trades: " + std::to_string(gui.completed_trade_count.load()) +
                " | Style: " + gui.trade_style.value_or("None") + " | Stop: " + stop_title(gui) +
                " | Result: " + float_text(0.0) + " | Final Balance: " + money_or_none(gui.broker_balance);
        console_session_status(line);
    }
    // This stands outside the block above, so the reason is still given when the end line was
    // already printed.
    if (!why) return;
    console_session_status("NO ORDER | " + *why);
    // Sova's own notice is on screen; a Stop the user pressed needs none.
    const std::string cause = gui._setup_abort.value("cause", "");
    if (cause == "no_qualifying_pair" || cause == "stop_pressed") return;
    // The task is queued and may run after this function has returned, so it takes its own copy of
    // the text.
    const std::string body = *why;
    _queue_gui_task(gui, GuiTask([&gui, body] { gui.root.show_status_window("Session status", "Session Ended", body, "", false); },
                                 "session_reports", "show_session_ended_before_first_order"));
}

// Prints the end line and logs the same figures as an event, once per session.
void print_trade_session_summary(TradingGUI& gui) {
    if (gui._session_summary_printed) return;
    const auto starting_capital = lifecycle_dependencies().get_starting_trade_capital
                                      ? lifecycle_dependencies().get_starting_trade_capital(gui)
                                      : std::nullopt;
    // Leaves before the flag is set when a figure is missing, so a later call, or
    // report_session_ended_before_first_order, can still print the end line.
    if (!gui.starting_balance || !starting_capital || !gui.current_balance) return;
    gui._session_summary_printed = true;
    const double capital = round2(*starting_capital);
    // A peak that is unset or zero is treated as not recorded, and the starting capital takes its
    // place.
    const double peak = round2(gui.peak_internal_trade_balance && *gui.peak_internal_trade_balance != 0
                                   ? *gui.peak_internal_trade_balance
                                   : *starting_capital);
    const double remaining = round2(*gui.current_balance);
    const double loss_streak = round2(gui.total_loss);
    const double internal = round2(*gui.current_balance - *starting_capital);
    double final_balance = 0;
    double result = 0;
    // The broker's balance decides when it is known: a start of 1000 and a balance of 1012.50 give
    // a result of 12.50. Without it the window's own ledger is used: capital going from 100 to
    // 112.50 also gives 12.50, and the final balance is worked out as 1000 + 12.50.
    if (gui.broker_balance) {
        final_balance = round2(*gui.broker_balance);
        result = round2(final_balance - *gui.starting_balance);
    } else {
        result = internal;
        final_balance = round2(*gui.starting_balance + result);
    }
    std::optional<std::int64_t> length;
    if (gui.trade_session_started_at) {
        length = std::max<std::int64_t>(
            0, python_round_to_int(gui.clock.monotonic() - *gui.trade_session_started_at).value_or(0));
    }
    std::string line = "SESSION ENDED | ";
    if (length) line += "Session Length: " + format_duration_seconds(static_cast<double>(*length)) + " | ";
    line += "Cycles: " + std::to_string(gui.trade_cycle_index) +
            " | Completed trades: " + std::to_string(gui.completed_trade_count.load()) +
            " | Style: " + gui.trade_style.value_or("None") +
            " | Stop: " + stop_title(gui) +
            " | Result: " + float_text(result) + " | Final Balance: " + float_text(final_balance);
    console_session_status(line);
    Json data = Json::object();
    data["target_profit"] = json_or_null(gui.target_profit);
    data["stop_reason"] = gui.session_stop_reason ? Json(*gui.session_stop_reason) : Json(nullptr);
    const auto cause = session_stop_cause(gui);
    data["stop_cause"] = cause ? Json(*cause) : Json(nullptr);
    data["starting_trade_capital"] = capital;
    data["active_trade_capital"] = json_or_null(gui.trade_capital);
    data["peak_internal_trade_balance"] = peak;
    data["final_loss_streak"] = loss_streak;
    data["remaining_trade_capital"] = remaining;
    data["net_session_result"] = result;
    data["total_gained_or_lost"] = result;
    // Kept beside the net result so that a gap between the window's ledger and the broker's
    // balance can be seen. Without a broker balance the two are equal.
    data["internal_ledger_result"] = internal;
    data["broker_balance"] = json_or_null(gui.broker_balance);
    data["broker_balance_delta"] = json_or_null(gui.broker_balance_delta);
    data["final_balance"] = final_balance;
    data["cycles_completed"] = gui.trade_cycle_index;
    data["completed_trades"] = gui.completed_trade_count.load();
    data["session_duration_seconds"] = length ? Json(*length) : Json(nullptr);
    // Called without a presence test, unlike the starting capital lookup above, so this dependency
    // must be set before a summary is printed.
    lifecycle_dependencies().event_logger(gui, "trade_session_summary", "trade_stop", data, "INFO", nullptr);
}

// Hands the report step its inputs and outputs as callables, so the step itself needs no window.
// The callables hold gui and the dependencies by reference and are meant for use during this call;
// the session id is copied. The printed flag is passed along with them.
std::optional<Json> print_market_stability_performance_report(TradingGUI& gui) {
    const auto& d = lifecycle_dependencies();
    MarketReportStepSeams seams;
    const auto session_id = gui.trade_session_id;
    seams.read_session_journal_records = [&d, session_id](const RecordVisitor& visitor) {
        d.read_trade_journal_entries(session_id, visitor);
    };
    seams.get_market_stability_history = [&d, &gui] {
        // With no history source bound the step receives an empty array instead of a failed call.
        return d.get_market_stability_history ? d.get_market_stability_history(gui) : Json::array();
    };
    seams.persist_historical_session_conditions = [](const std::string& id, const Json& history) {
        return persist_historical_session_conditions(Json(id), history);
    };
    seams.console_session_status = [](const std::string& line) { console_session_status(line); };
    seams.log_trade_session_event = [&d, &gui](std::string_view type, std::string_view phase, const Json& data) {
        d.event_logger(gui, type, phase, data, "INFO", nullptr);
    };
    seams.log_warning = [](const std::string& text) { window_log("WARNING", text); };
    return print_market_stability_performance_report(session_id, gui._market_stability_performance_report_printed,
                                                     seams);
}

// --- binding ---

namespace {

// Accepts a ready GuiTask or a std::function<void()>, which it wraps. The match is on the exact
// stored type, so a bare lambda put into the argument is refused; callers must convert it first.
GuiTask task_argument(GuiArgs& args) {
    if (args.empty()) throw std::invalid_argument("too few arguments");
    if (auto* task = std::any_cast<GuiTask>(&args[0])) return *task;
    if (auto* call = std::any_cast<std::function<void()>>(&args[0])) return GuiTask(*call);
    throw std::invalid_argument("argument 0 has the wrong type");
}

// Picks the overload from the stored type. Pointers come through to the caller's own cycle or
// record, so changes made during the write reach it; they must not be null. A JSON record passed
// by value is copied, and changes to it end with this call.
std::any journal_operation(TradingGUI& gui, GuiArgs& args) {
    if (args.empty()) throw std::invalid_argument("too few arguments");
    // A missing second argument means not critical. One that is present must hold a bool, or the
    // cast throws.
    const bool critical = args.size() > 1 && std::any_cast<bool>(args[1]);
    if (auto* cycle = std::any_cast<SettlementCycle*>(&args[0])) return write_trade_journal(gui, **cycle, critical);
    if (auto* cycle = std::any_cast<SettlementCycle>(&args[0])) return write_trade_journal(gui, *cycle, critical);
    if (auto* record = std::any_cast<Json*>(&args[0])) return write_trade_journal(gui, **record, critical);
    auto record = gui_detail::any_arg<Json>(args[0], 0);
    return write_trade_journal(gui, record, critical);
}

// Sends a cycle, by pointer or by value, to one function and everything else to the JSON one,
// where a wrong type is rejected. Taking two typed function pointers lets the binding pass the
// same overloaded name twice.
std::any cycle_argument_call(GuiArgs& args, void (*json_call)(const Json&), void (*cycle_call)(const SettlementCycle&)) {
    if (args.empty()) throw std::invalid_argument("too few arguments");
    if (auto* cycle = std::any_cast<SettlementCycle*>(&args[0])) {
        cycle_call(**cycle);
    } else if (auto* plain = std::any_cast<SettlementCycle>(&args[0])) {
        cycle_call(*plain);
    } else {
        json_call(gui_detail::any_arg<Json>(args[0], 0));
    }
    return {};
}

}  // namespace

// Fills the window's table of named operations. Plain functions go through gui_operation; lambdas
// are used where arguments have defaults, need conversion or choose an overload. The names are
// strings, so the compiler does not notice when one no longer matches its callers.
void bind_session_lifecycle() {
    TradingGUI::bind_operations({
        {"start_call", gui_operation(&start_call)},
        {"start_put", gui_operation(&start_put)},
        {"start_trading", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             const int option = args.empty() ? gui.selected_option.load() : std::any_cast<int>(args[0]);
             const bool continuation = args.size() > 1 && std::any_cast<bool>(args[1]);
             // The argument must be stored as std::optional<std::string>; a plain string would
             // make the cast throw.
             const auto previous = args.size() > 2 ? std::any_cast<std::optional<std::string>>(args[2]) : std::nullopt;
             start_trading(gui, option, continuation, previous);
             return {};
         }},
        {"initialize_first_trade_direction", gui_operation(&initialize_first_trade_direction)},
        {"trading_loop", gui_operation(&trading_loop)},
        {"stop_trading", gui_operation(&stop_trading)},
        {"finish_trading_session", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             const std::string reason = args.empty() ? "completed" : gui_detail::any_arg<std::string>(args[0], 0);
             // The interface is updated unless the caller says otherwise. The size test comes
             // first, so args[1] is not touched when it is absent.
             const bool update_ui = args.size() < 2 || std::any_cast<bool>(args[1]);
             return finish_trading_session(gui, reason, update_ui);
         }},
        {"reset_trading_session_values", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             const std::string reason = args.empty() ? "completed" : gui_detail::any_arg<std::string>(args[0], 0);
             return reset_trading_session_values(gui, reason);
         }},
        {"_queue_gui_task", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             return _queue_gui_task(gui, task_argument(args));
         }},
        {"_gui_task_identity", [](TradingGUI&, GuiArgs& args) -> std::any {
             return _gui_task_identity(task_argument(args));
         }},
        {"_restore_inputs_after_trading_session", gui_operation(&_restore_inputs_after_trading_session)},
        {"_sync_stop_requested_controls", gui_operation(&_sync_stop_requested_controls)},
        {"_recover_session_run_continuation_after_gui_task_failure", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             // Here the argument is required: at() throws on an empty list, where the operations
             // above with defaults carry on.
             return _recover_session_run_continuation_after_gui_task_failure(gui, gui_detail::any_arg<Json>(args.at(0), 0));
         }},
        {"session_run_configuration_from_gui", gui_operation(&session_run_configuration_from_gui)},
        {"session_run_suppress_terminal_message", gui_operation(&session_run_suppress_terminal_message)},
        {"percentage_change_enabled", gui_operation(&percentage_change_enabled)},
        {"write_trade_journal", &journal_operation},
        {"_record_completed_trade_journal_entry", [](TradingGUI& gui, GuiArgs& args) -> std::any {
             _record_completed_trade_journal_entry(gui, gui_detail::any_arg<Json>(args.at(0), 0));
             return {};
         }},
        {"log_trade_cycle_timings", [](TradingGUI&, GuiArgs& args) -> std::any {
             // The two parameters have different pointer types, and each selects its own overload
             // of the name.
             return cycle_argument_call(args, &log_trade_cycle_timings, &log_trade_cycle_timings);
         }},
        {"log_trade_result_recovery_reason", [](TradingGUI&, GuiArgs& args) -> std::any {
             return cycle_argument_call(args, &log_trade_result_recovery_reason, &log_trade_result_recovery_reason);
         }},
        {"console_session_status", [](TradingGUI&, GuiArgs& args) -> std::any {
             console_session_status(gui_detail::any_arg<std::string>(args.at(0), 0));
             return {};
         }},
        {"format_duration_seconds", [](TradingGUI&, GuiArgs& args) -> std::any {
             return format_duration_seconds(gui_detail::any_arg<double>(args.at(0), 0));
         }},
        {"format_trade_duration", gui_operation(&format_trade_duration)},
        {"print_trade_session_configuration", gui_operation(&print_trade_session_configuration)},
        {"print_trade_session_summary", gui_operation(&print_trade_session_summary)},
        {"print_market_stability_performance_report", gui_operation(&print_market_stability_performance_report)},
    });
}

}  // namespace varnix
