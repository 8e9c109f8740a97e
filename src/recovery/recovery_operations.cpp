/*
 * Registers the window operations of connection recovery by name, so that a caller holding only a
 * name and a list of std::any values reaches typed functions. The lambdas take arguments by
 * position, supply what was left out, and wrap the result in a std::any. Argument positions and
 * result types are therefore a contract with callers that the compiler does not check.
 */
#include "recovery/recovery_operations.hpp"

#include "recovery/connection_stability.hpp"
#include "recovery/controlled_refresh.hpp"

namespace varnix {

void bind_connection_recovery_operations(RecoveryOperationTable& table) {
    using Json = nlohmann::ordered_json;
    using Args = OperationArguments;
    // The std::any holds exactly the type the function returns. A caller using call_gui_method_as
    // must name that same type, as std::any_cast does no conversions: a stored bool read as int
    // throws std::bad_any_cast.
    table.bind("wait_for_trade_configuration_ready", [](RecoveryWindow& w, Args& a) -> std::any {
        return wait_for_trade_configuration_ready(w, operation_argument<double>(a, 0, 1.0));
    });
    // The fallback covers a missing or empty slot, while value_or covers an optional that was
    // passed but holds nothing. The cycle may be left out and then arrives as a null pointer.
    table.bind("refresh_varnix_after_failed_check", [](RecoveryWindow& w, Args& a) -> std::any {
        return refresh_varnix_after_failed_check(w, text_argument(a, 0, "").value_or(""),
                                                 text_argument(a, 1, "").value_or(""),
                                                 operation_argument<double>(a, 2, 5.0), cycle_argument(a, 3));
    });
    table.bind("connection_stability_blocks_new_trades",
               [](RecoveryWindow& w, Args&) -> std::any { return connection_stability_blocks_new_trades(w); });
    // The text at index 1 is handed on as an optional, whereas those at 0 and 2 are reduced to
    // plain strings.
    table.bind("_connection_stability_log", [](RecoveryWindow& w, Args& a) -> std::any {
        return _connection_stability_log(w, text_argument(a, 0, "").value_or(""), text_argument(a, 1),
                                         text_argument(a, 2, "INFO").value_or("INFO"),
                                         operation_argument<Json>(a, 3, nullptr));
    });
    // The function's result is not used, so an empty std::any goes back; asking call_gui_method_as
    // for any type but void would throw.
    table.bind("_announce_connection_stability_pause", [](RecoveryWindow& w, Args& a) -> std::any {
        _announce_connection_stability_pause(w, operation_argument<Json>(a, 0, nullptr));
        return {};
    });
    table.bind("record_connection_stability_failure", [](RecoveryWindow& w, Args& a) -> std::any {
        return record_connection_stability_failure(w, text_argument(a, 0), cycle_argument(a, 1),
                                                   operation_argument<int>(a, 2, 0));
    });
    table.bind("record_connection_stability_recovery", [](RecoveryWindow& w, Args& a) -> std::any {
        return record_connection_stability_recovery(w, cycle_argument(a, 0), operation_argument<int>(a, 1, 0));
    });
    table.bind("attempt_connection_stability_recovery", [](RecoveryWindow& w, Args& a) -> std::any {
        return attempt_connection_stability_recovery(w, operation_argument<bool>(a, 0, false));
    });
    table.bind("request_connection_stability_resume",
               [](RecoveryWindow& w, Args&) -> std::any { return request_connection_stability_resume(w); });
    table.bind("observe_connection_stability_health",
               [](RecoveryWindow& w, Args&) -> std::any { return observe_connection_stability_health(w); });
    table.bind("wait_for_connection_stability_before_new_trade", [](RecoveryWindow& w, Args&) -> std::any {
        return wait_for_connection_stability_before_new_trade(w);
    });
    // These add their operations to the same table, so one call to this function covers all three
    // groups.
    bind_settlement_freshness_operations(table);
    bind_page_unavailable_recovery_operations(table);
}

}  // namespace varnix
