/*
 * Joins the observation functions, which know only the abstract ObservationWindow, to the concrete
 * TradingGUI. An adapter forwards that interface to the window's own fields, so the functions read
 * and change live window state. A table of named operations unpacks std::any arguments, fetches
 * the window's view where one is needed and wraps the result in std::any again. Guards run the
 * other way, from an observation window back to gates bound by name on the GUI.
 * bind_observation_bridge installs both directions and has to run before the operations are called
 * by name.
 */
#include "window/gui_observation_bridge.hpp"

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/developer_configuration.hpp"
#include "foundation/operational_logger.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_window.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Holds no state beyond a reference, so the TradingGUI must outlive it and several views of one
// window would see the same data. Accessors that return references expose the window's own
// members: assigning through them changes the window. The class takes no lock itself; it hands out
// the window's mutexes for the callers to use.
class GuiObservationWindow final : public ObservationWindow {
public:
    explicit GuiObservationWindow(TradingGUI& gui) : gui(gui) {}

    std::optional<std::string> trade_style() const override { return gui.trade_style; }
    std::optional<std::string> time_period() const override { return gui.time_period; }
    std::optional<std::string> default_time_period() const override { return gui.default_time_period; }
    // The Json getters return by value, so a caller's edits to the result do not reach the window.
    Json time_periods() const override { return gui.time_periods; }
    bool confluence_auto_mode() const override { return gui.confluence_auto_mode; }
    Json confluence_observation_seconds() const override { return gui.confluence_observation_seconds; }
    Json technical_confluence_history() const override { return gui.technical_confluence_history; }
    bool whipsaw_protection_enabled() const override { return gui.whipsaw_protection_enabled; }
    // The reference is to the owning pointer, not to the detector, so a caller can create, replace
    // or reset the detector that the window owns. The other unique_ptr accessors work the same
    // way.
    std::unique_ptr<WhipsawDetector>& whipsaw_detector() override { return gui.whipsaw_detector; }
    Json& _last_reported_whipsaw_state() override { return gui._last_reported_whipsaw_state; }
    Json& confluence_context_samples() override { return gui.confluence_context_samples; }
    // The interface allows for a null pointer, but this window supplies a lock every time. It is
    // recursive, so a thread that already holds it may lock it again.
    std::recursive_mutex* confluence_context_lock() override { return &gui.confluence_context_lock; }
    std::unique_ptr<SessionMarketObservationStream>& session_market_observations() override {
        return gui.session_market_observations;
    }
    std::unique_ptr<SessionMarketObservationController>& session_market_observation_controller() override {
        return gui.session_market_observation_controller;
    }
    double session_market_observation_interval_seconds() const override {
        return gui.session_market_observation_interval_seconds;
    }
    std::optional<double> session_market_observation_freshness_seconds() const override {
        return gui.session_market_observation_freshness_seconds;
    }
    std::unique_ptr<MarketStabilityMonitor>& market_stability_monitor() override { return gui.market_stability_monitor; }
    std::unique_ptr<PriceSourceComparisonStream>& price_source_comparisons() override {
        return gui.price_source_comparisons;
    }
    // Returned as a reference to the optional, so a caller can clear the asset as well as set it.
    std::optional<std::string>& session_market_observation_asset() override {
        return gui.session_market_observation_asset;
    }
    bool& session_market_observation_recovery_pending() override {
        return gui.session_market_observation_recovery_pending;
    }
    std::recursive_mutex& driver_access_lock() override { return gui.driver_access_lock; }
    // Once the browser is marked closed this gives null without asking for the session, so callers
    // need a null check. A returned shared_ptr keeps the session object alive while the caller
    // uses it, but does not keep the browser from being closed.
    std::shared_ptr<BrowserSession> driver() const override {
        return gui._browser_closed.load() ? nullptr : gui.driver_session();
    }
    std::optional<std::string> trade_session_id() const override { return current_trade_session_id(gui); }
    std::int64_t trade_cycle_index() const override { return gui.trade_cycle_index; }
    // This flag and the two below are loaded one by one, so reading all three does not give a
    // single consistent snapshot.
    bool is_running() const override { return gui.is_running.load(); }
    bool is_stopped() const override { return gui.is_stopped.load(); }
    bool is_result_recovery_paused() const override { return gui.is_result_recovery_paused.load(); }
    bool has_active_balance_lifecycle() const override { return gui._active_balance_lifecycle.has_value(); }
    // The qualified call is needed because the plain name would find this member instead of the
    // free function. The argument order differs too: the free function takes the data before the
    // level.
    void log_trade_session_event(std::string_view event_type, std::string_view phase, std::string_view level,
                                 const Json& data) override {
        ::varnix::log_trade_session_event(gui, event_type, std::string(phase), data, level);
    }
    // A string_view need not end in a null character, so the level is copied into a string before
    // c_str() is taken; that copy lives until the call returns.
    void console_log(std::string_view level, const std::string& text) override {
        window_log(std::string(level).c_str(), text);
    }

    // Public because window_gate casts an ObservationWindow back to this class and needs the GUI
    // behind it.
    TradingGUI& gui;
};

// ---- Arguments of the by-name calls ----

bool given(const GuiArgs& args, std::size_t index) { return index < args.size() && args[index].has_value(); }

// Turns a loosely typed argument into Json, with an absent or empty one becoming null. any_cast
// matches exact types and does no numeric conversion, so each accepted type needs its own line: an
// int 5 becomes the number 5, while a float 5.0f reaches the throw at the end. Supporting another
// caller type means adding a cast here.
Json json_arg(const GuiArgs& args, std::size_t index) {
    if (!given(args, index)) return nullptr;
    const std::any& value = args[index];
    if (const auto* v = std::any_cast<Json>(&value)) return *v;
    if (const auto* v = std::any_cast<std::string>(&value)) return *v;
    if (const auto* v = std::any_cast<const char*>(&value)) return std::string(*v);
    if (const auto* v = std::any_cast<double>(&value)) return *v;
    if (const auto* v = std::any_cast<int>(&value)) return *v;
    if (const auto* v = std::any_cast<std::int64_t>(&value)) return *v;
    if (const auto* v = std::any_cast<bool>(&value)) return *v;
    // An optional without a value is a legitimate null argument, not a type error.
    if (const auto* v = std::any_cast<std::optional<std::string>>(&value)) return *v ? Json(**v) : Json(nullptr);
    if (const auto* v = std::any_cast<std::optional<double>>(&value)) return *v ? Json(**v) : Json(nullptr);
    if (value.type() == typeid(std::nullptr_t)) return nullptr;
    throw std::invalid_argument("argument " + std::to_string(index) + " has the wrong type");
}

// The fallback stands in only for an argument that is absent or holds no value; one that is
// present goes through any_arg.
std::string text_arg(GuiArgs& args, std::size_t index, std::string fallback = {}) {
    if (!given(args, index)) return fallback;
    return gui_detail::any_arg<std::string>(args[index], index);
}

// Numbers have no default: a missing one throws instead of silently becoming 0.
double number_arg(GuiArgs& args, std::size_t index) {
    if (!given(args, index)) throw std::invalid_argument("too few arguments");
    return gui_detail::any_arg<double>(args[index], index);
}

// Absent arguments and a literal nullptr both give a null pointer, leaving each operation to
// decide whether it can go on without the object. The stored type must be exactly T*; a const T*
// or a T held by value throws std::bad_any_cast. Ownership stays with the caller.
template <class T>
T* pointer_arg(GuiArgs& args, std::size_t index) {
    if (!given(args, index) || args[index].type() == typeid(std::nullptr_t)) return nullptr;
    return std::any_cast<T*>(args[index]);
}

// An absent argument gives a value-initialised T, so callers may leave out the trailing struct. A
// present one must hold exactly T, or std::bad_any_cast is thrown, and it is copied out.
template <class T>
T struct_arg(GuiArgs& args, std::size_t index) {
    if (!given(args, index)) return T{};
    return std::any_cast<T>(args[index]);
}

// An operation of the bridge with the window's view in place of the window.
template <class Body>
GuiOperation bridged(Body body) {
    // The body is captured by value because the returned operation outlives this call. The view is
    // looked up on every invocation, so one table entry serves whichever window it is called for.
    return [body](TradingGUI& gui, GuiArgs& args) -> std::any { return body(observation_window(gui), args); };
}

// Fixes the type stored in the std::any as std::optional<std::string>. Even without a text the any
// itself holds a value, so callers cast to the optional and then test it, instead of testing the
// any.
std::any optional_text_result(const std::optional<std::string>& value) { return value; }

void bind_operations() {
    using W = ObservationWindow;
    // Each result is stored under the exact type its function returns, and a caller must any_cast
    // to that same type. Changing a function's return type therefore breaks by-name callers at run
    // time, not at compile time. Operations without a result return an empty any.
    TradingGUI::bind_operations({
        // Guards, Confluence context and whipsaw glue (three of them take no window).
        {"_confluence_number", [](TradingGUI&, GuiArgs& a) -> std::any {
             // The first argument may be absent and arrives as null, but the three numbers are
             // required.
             return _confluence_number(json_arg(a, 0), number_arg(a, 1), number_arg(a, 2), number_arg(a, 3));
         }},
        {"get_confluence_context_window",
         [](TradingGUI&, GuiArgs& a) -> std::any { return get_confluence_context_window(json_arg(a, 0)); }},
        {"apply_whipsaw_assessment_to_cycle", [](TradingGUI&, GuiArgs& a) -> std::any {
             // The assessment is written into the caller's own record, which is why the cycle
             // comes as a pointer. Passing Json by value fails in pointer_arg, and a missing or
             // null pointer is refused before the dereference.
             Json* cycle = pointer_arg<Json>(a, 0);
             if (cycle == nullptr) throw std::invalid_argument("argument 0 must be a cycle record");
             apply_whipsaw_assessment_to_cycle(*cycle, json_arg(a, 1));
             return {};
         }},
        {"get_confluence_observation_window",
         bridged([](W& w, GuiArgs&) -> std::any { return get_confluence_observation_window(w); })},
        {"get_whipsaw_trade_seconds", bridged([](W& w, GuiArgs&) -> std::any { return get_whipsaw_trade_seconds(w); })},
        {"whipsaw_protection_is_enabled",
         bridged([](W& w, GuiArgs&) -> std::any { return whipsaw_protection_is_enabled(w); })},
        {"assess_whipsaw_protection",
         bridged([](W& w, GuiArgs& a) -> std::any { return assess_whipsaw_protection(w, json_arg(a, 0)); })},
        {"report_whipsaw_protection_transition", bridged([](W& w, GuiArgs& a) -> std::any {
             report_whipsaw_protection_transition(w, json_arg(a, 0));
             return {};
         })},
        {"update_confluence_context_trace", bridged([](W& w, GuiArgs& a) -> std::any {
             return update_confluence_context_trace(w, json_arg(a, 0), json_arg(a, 1));
         })},
        {"_update_confluence_context_trace", bridged([](W& w, GuiArgs& a) -> std::any {
             return _update_confluence_context_trace(w, json_arg(a, 0), json_arg(a, 1));
         })},
        // Session market observation control and evidence.
        {"record_market_stability_sample",
         bridged([](W& w, GuiArgs& a) -> std::any { return record_market_stability_sample(w, json_arg(a, 0)); })},
        {"record_price_source_comparison", bridged([](W& w, GuiArgs& a) -> std::any {
             return record_price_source_comparison(w, json_arg(a, 0), struct_arg<PriceSourceComparisonValues>(a, 1));
         })},
        {"record_price_source_read_prevented", bridged([](W& w, GuiArgs& a) -> std::any {
             return record_price_source_read_prevented(w, text_arg(a, 0), struct_arg<ReadPreventedValues>(a, 1));
         })},
        {"record_active_trade_session_observation", bridged([](W& w, GuiArgs& a) -> std::any {
             // Unlike the oscillate trace operation further down, this one passes a null cycle on,
             // so the argument may be left out.
             return record_active_trade_session_observation(w, pointer_arg<SettlementCycle>(a, 0), json_arg(a, 1));
         })},
        {"start_session_market_observation",
         bridged([](W& w, GuiArgs&) -> std::any { return start_session_market_observation(w); })},
        {"suspend_session_market_observation",
         bridged([](W& w, GuiArgs& a) -> std::any { return suspend_session_market_observation(w, text_arg(a, 0)); })},
        {"resume_session_market_observation",
         bridged([](W& w, GuiArgs&) -> std::any { return resume_session_market_observation(w); })},
        {"observe_session_market_if_due",
         bridged([](W& w, GuiArgs&) -> std::any { return observe_session_market_if_due(w); })},
        {"get_special_session_observation_trace", bridged([](W& w, GuiArgs& a) -> std::any {
             return get_special_session_observation_trace(w, json_arg(a, 0), json_arg(a, 1));
         })},
        {"record_special_session_observation", bridged([](W& w, GuiArgs& a) -> std::any {
             return record_special_session_observation(w, json_arg(a, 0), text_arg(a, 1), text_arg(a, 2));
         })},
        {"collect_special_market_trace", bridged([](W& w, GuiArgs& a) -> std::any {
             return collect_special_market_trace(w, number_arg(a, 0), number_arg(a, 1), text_arg(a, 2), text_arg(a, 3));
         })},
        {"session_market_observation_suspension_reason", bridged([](W& w, GuiArgs&) -> std::any {
             return optional_text_result(session_market_observation_suspension_reason(w));
         })},
        {"update_session_market_observation_state", bridged([](W& w, GuiArgs& a) -> std::any {
             // Calling without an argument means true. A present argument must be a real bool; an
             // int 1 throws std::bad_any_cast.
             return update_session_market_observation_state(w, given(a, 0) ? std::any_cast<bool>(a[0]) : true);
         })},
        {"stop_session_market_observation", bridged([](W& w, GuiArgs& a) -> std::any {
             // The default reason applies when a caller stops the observation without giving one.
             return stop_session_market_observation(w, text_arg(a, 0, "session_stopped"));
         })},
        {"get_session_market_observation_diagnostics",
         bridged([](W& w, GuiArgs&) -> std::any { return get_session_market_observation_diagnostics(w); })},
        {"set_session_market_observation_asset", bridged([](W& w, GuiArgs& a) -> std::any {
             return set_session_market_observation_asset(w, json_arg(a, 0), text_arg(a, 1, "authoritative_asset_change"));
         })},
        {"begin_session_market_observation_epoch", bridged([](W& w, GuiArgs& a) -> std::any {
             return begin_session_market_observation_epoch(w, text_arg(a, 0), json_arg(a, 1));
         })},
        // Oscillate recent price-history windows.
        {"get_oscillate_recent_price_history_trace", bridged([](W& w, GuiArgs& a) -> std::any {
             // The function takes the cycle by reference, so a null pointer has to be rejected
             // before it is dereferenced.
             SettlementCycle* cycle = pointer_arg<SettlementCycle>(a, 0);
             if (cycle == nullptr) throw std::invalid_argument("argument 0 must be a cycle record");
             return get_oscillate_recent_price_history_trace(w, *cycle);
         })},
        // Percentage-pause samples and market-condition queries.
        {"get_percentage_pause_session_sample",
         bridged([](W& w, GuiArgs&) -> std::any { return get_percentage_pause_session_sample(w); })},
        {"record_percentage_pause_market_sample", bridged([](W& w, GuiArgs& a) -> std::any {
             record_percentage_pause_market_sample(w, json_arg(a, 0));
             return {};
         })},
        {"_record_percentage_pause_market_sample", bridged([](W& w, GuiArgs& a) -> std::any {
             _record_percentage_pause_market_sample(w, json_arg(a, 0));
             return {};
         })},
        {"get_market_stability_snapshot",
         bridged([](W& w, GuiArgs&) -> std::any { return get_market_stability_snapshot(w); })},
        {"get_current_market_condition",
         bridged([](W& w, GuiArgs& a) -> std::any { return get_current_market_condition(w, json_arg(a, 0)); })},
        {"get_market_stability_history",
         bridged([](W& w, GuiArgs&) -> std::any { return get_market_stability_history(w); })},
        {"get_market_condition_at", bridged([](W& w, GuiArgs& a) -> std::any {
             return get_market_condition_at(w, json_arg(a, 0), json_arg(a, 1));
         })},
        {"summarize_market_stability_window", bridged([](W& w, GuiArgs& a) -> std::any {
             return summarize_market_stability_window(w, json_arg(a, 0), json_arg(a, 1));
         })},
    });
}

// A window gate reached by name; false while its unit is not bound (or for a window that is no
// trading window).
ObservationGuardTest window_gate(const char* name) {
    // The gate is looked up at each call, so it may be bound after the guards are configured. Only
    // the name's pointer is captured, so the text must outlive the guard, as the string literals
    // used below do.
    return [name](ObservationWindow& window) {
        auto* view = dynamic_cast<GuiObservationWindow*>(&window);
        if (view == nullptr || !has_gui_method(name)) return false;
        // The bound gate must return exactly bool; any other type throws std::bad_any_cast through
        // the guard.
        return std::any_cast<bool>(gui_method(view->gui, name));
    };
}

}  // namespace

// The caller owns the view and must destroy or stop using it before the TradingGUI goes away,
// since it keeps a plain reference.
std::unique_ptr<ObservationWindow> make_observation_window(TradingGUI& gui) {
    return std::make_unique<GuiObservationWindow>(gui);
}

// Dereferenced without a check, so the window's view must be in place before any bridged operation
// runs on it.
ObservationWindow& observation_window(TradingGUI& gui) { return *gui._observation_window; }

void bind_observation_bridge() {
    bind_operations();
    // The protection settings are passed as callables, so they are asked when a guard needs them
    // and are not frozen at their values during binding.
    configure_observation_guards(
        window_gate("has_unresolved_trade_reconciliation"), window_gate("connection_stability_blocks_new_trades"),
        [](BrowserSession& driver, const PriceSamplerOptions& options) {
            return sample_price_and_market_meter_during_trade(driver, options);
        },
        [] { return whipsaw_protection_enabled(); }, [] { return slide_whipsaw_protection_enabled(); });
}

}  // namespace varnix
