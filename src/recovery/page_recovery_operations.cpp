// The by-name forms of the settlement-freshness and page-unavailable operations, each reading its
// arguments in the order the operation declares them (settlement_freshness.hpp,
// page_unavailable_recovery.hpp).
#include "foundation/record_fields.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/recovery_operations.hpp"
#include "recovery/settlement_freshness.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;
using Args = OperationArguments;

// Seconds given as a double, an optional double or nothing.
std::optional<double> seconds_argument(const Args& arguments, std::size_t index) {
    // An index past the end and an empty any both mean "not given", so a caller may leave off
    // trailing seconds.
    if (index >= arguments.size() || !arguments[index].has_value()) return std::nullopt;
    const auto& argument = arguments[index];
    // A nullptr has to be sorted out before the last cast, which would throw std::bad_any_cast on
    // it.
    if (argument.type() == typeid(std::nullptr_t)) return std::nullopt;
    // The pointer form of any_cast gives null on another type instead of throwing; a match is
    // passed on as it is, an empty optional included.
    if (const auto* value = std::any_cast<std::optional<double>>(&argument)) return *value;
    // The cast wants exactly a double: 5.0 is read, while an int 5 throws std::bad_any_cast.
    return std::any_cast<double>(argument);
}

}  // namespace

// Each lambda picks its arguments by position and wraps the operation's result in a std::any. The
// caller must cast that result to the exact type stored, so changing an operation's return type
// also changes what its by-name callers must cast to.
void bind_settlement_freshness_operations(RecoveryOperationTable& table) {
    // The window is not needed here, and the result is an empty any, so a caller must not cast it.
    table.bind("invalidate_settlement_balance_context", [](RecoveryWindow&, Args& a) -> std::any {
        invalidate_settlement_balance_context(cycle_argument(a, 0), text_argument(a, 1, "").value_or(""));
        return {};
    });
    table.bind("_liveness_snapshot_monotonic", [](RecoveryWindow&, Args& a) -> std::any {
        return json_or_null(_liveness_snapshot_monotonic(operation_argument<Json>(a, 0, nullptr)));
    });
    table.bind("update_cycle_settlement_freshness", [](RecoveryWindow&, Args& a) -> std::any {
        const auto section = update_cycle_settlement_freshness(cycle_argument(a, 0), operation_argument<Json>(a, 1, nullptr));
        // A missing section becomes a null Json, not an empty any, so a caller's cast to Json
        // holds either way.
        return section ? section->snapshot() : Json(nullptr);
    });
    table.bind("_admit_quote_feed_progress_snapshot", [](RecoveryWindow& w, Args& a) -> std::any {
        return _admit_quote_feed_progress_snapshot(w, operation_argument<Json>(a, 0, nullptr));
    });
    table.bind("_admitted_quote_feed_progress_evidence", [](RecoveryWindow& w, Args& a) -> std::any {
        return _admitted_quote_feed_progress_evidence(w, operation_argument<Json>(a, 0, nullptr),
                                                      operation_argument<Json>(a, 1, nullptr));
    });
    // The monitor must be given as a non-null PageLivenessMonitor*: `at` throws when the argument
    // is left out, the cast throws on another pointer type, and the pointer is dereferenced at
    // once.
    table.bind("monitor_page_liveness_cycle", [](RecoveryWindow& w, Args& a) -> std::any {
        return monitor_page_liveness_cycle(w, cycle_argument(a, 0), *std::any_cast<PageLivenessMonitor*>(a.at(1)),
                                           operation_argument<Json>(a, 2, nullptr));
    });
    table.bind("establish_post_expiry_freshness", [](RecoveryWindow& w, Args& a) -> std::any {
        return establish_post_expiry_freshness(w, cycle_argument(a, 0));
    });
    table.bind("ensure_varnix_ready_for_new_trade",
               [](RecoveryWindow& w, Args&) -> std::any { return ensure_varnix_ready_for_new_trade(w); });
}

// The by-name calls in page_unavailable_recovery.cpp rely on this argument order and on these
// result types; its probe helper, for one, passes the cycle, the view flag and an optional
// timeout, and casts the result to Json.
void bind_page_unavailable_recovery_operations(RecoveryOperationTable& table) {
    // Left out, the view flag is true, the stricter probe; the timeout stays empty, not zero.
    table.bind("probe_target_application_availability", [](RecoveryWindow& w, Args& a) -> std::any {
        return probe_target_application_availability(w, cycle_argument(a, 0), operation_argument<bool>(a, 1, true),
                                                      seconds_argument(a, 2));
    });
    // Without arguments the trigger is empty, which logs under the recovery phase, the timeout is
    // 5.0 seconds and there is no absolute deadline. An empty clock lets the operation choose one
    // itself.
    table.bind("_stabilize_target_application_after_refresh", [](RecoveryWindow& w, Args& a) -> std::any {
        return _stabilize_target_application_after_refresh(
            w, cycle_argument(a, 0), text_argument(a, 1, "").value_or(""), seconds_argument(a, 2).value_or(5.0),
            seconds_argument(a, 3), operation_argument<std::function<double()>>(a, 4));
    });
    table.bind("_page_recovery_running", [](RecoveryWindow& w, Args&) -> std::any { return _page_recovery_running(w); });
    // With no seconds given nothing is waited for, and the result only tells whether the recovery
    // may still run.
    table.bind("_page_recovery_sleep", [](RecoveryWindow& w, Args& a) -> std::any {
        return _page_recovery_sleep(w, seconds_argument(a, 0).value_or(0.0));
    });
    table.bind("_page_recovery_owner",
               [](RecoveryWindow& w, Args& a) -> std::any { return _page_recovery_owner(w, cycle_argument(a, 0)); });
    table.bind("_record_page_recovery_snapshot", [](RecoveryWindow& w, Args& a) -> std::any {
        return _record_page_recovery_snapshot(w, cycle_argument(a, 0));
    });
    // The earlier probe comes first and the cycle second, unlike the other operations here that
    // take a cycle.
    table.bind("confirm_page_unavailable_after_short_recovery", [](RecoveryWindow& w, Args& a) -> std::any {
        return confirm_page_unavailable_after_short_recovery(w, operation_argument<Json>(a, 0, nullptr),
                                                             cycle_argument(a, 1));
    });
    table.bind("requalify_restored_page",
               [](RecoveryWindow& w, Args& a) -> std::any { return requalify_restored_page(w, cycle_argument(a, 0)); });
    // This call blocks through the whole wait for the page, so it belongs on a thread that may be
    // held that long.
    table.bind("run_extended_page_unavailable_recovery", [](RecoveryWindow& w, Args& a) -> std::any {
        return run_extended_page_unavailable_recovery(w, cycle_argument(a, 0));
    });
    // The request only raises a flag; the operation bound after it consumes the flag and does the
    // work.
    table.bind("request_page_unavailable_resume",
               [](RecoveryWindow& w, Args&) -> std::any { return request_page_unavailable_resume(w); });
    table.bind("resume_page_unavailable_pause",
               [](RecoveryWindow& w, Args&) -> std::any { return resume_page_unavailable_pause(w); });
}

}  // namespace varnix
