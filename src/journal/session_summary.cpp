#include "journal/session_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <string_view>
#include <utility>

#include "foundation/decimal.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "journal/journal_record.hpp"
#include "journal/record_fields.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using journal_detail::field;
using journal_detail::text_is;

bool is_outcome(const Json& value) {
    return text_is(value, "win") || text_is(value, "loss") || text_is(value, "draw");
}

// The ordering text of a record: its timestamp, or the empty text when it holds no text there.
std::string_view sort_text(const Json& record) {
    const Json& timestamp = field(record, "timestamp");
    return timestamp.is_string() ? std::string_view(timestamp.get_ref<const std::string&>()) : std::string_view();
}

// Neumaier's compensated sum, as the summary's net profit adds floats.
class CompensatedSum {
public:
    void add(double value) {
        const double total = sum_ + value;
        if (std::fabs(sum_) >= std::fabs(value)) {
            compensation_ += (sum_ - total) + value;
        } else {
            compensation_ += (value - total) + sum_;
        }
        sum_ = total;
    }
    double value() const {
        const double compensated = sum_ + compensation_;
        return std::isfinite(compensated) ? compensated : sum_;
    }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

}  // namespace

std::optional<TradeEventKey> _trade_event_key(const nlohmann::ordered_json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const Json& trade_id = field(record, "trade_id");
    if (!trade_id.is_null() && !text_is(trade_id, "")) {
        return TradeEventKey{"trade_id", field(record, "run_id"), python_str(trade_id)};
    }
    const Json& cycle_index = field(record, "cycle_index");
    if (cycle_index.is_null()) {
        return std::nullopt;
    }
    return TradeEventKey{"cycle_index", field(record, "run_id"), python_str(cycle_index)};
}

std::optional<double> _timestamp_seconds(const nlohmann::ordered_json& value) {
    if (!truthy(value) || !value.is_string()) {
        return std::nullopt;
    }
    std::string text = value.get<std::string>();
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
        text.replace(at, 1, "+00:00");
    }
    const std::optional<UtcTime> instant = parse_iso_datetime(text);
    if (!instant) {
        return std::nullopt;
    }
    const auto micros = instant->time_since_epoch().count();
    return static_cast<double>(micros / 1000000) + static_cast<double>(micros % 1000000) / 1e6;
}

std::unordered_set<const nlohmann::ordered_json*> _delayed_result_record_ids(
    const std::vector<const nlohmann::ordered_json*>& ordered_records) {
    // Keyed by (kind, value, run_id as JSON text): the latest submission of each key so far.
    std::map<std::tuple<std::string, std::string, std::string>, const Json*> submissions;
    std::unordered_set<const Json*> delayed;
    for (const Json* record : ordered_records) {
        std::optional<TradeEventKey> key = _trade_event_key(*record);
        if (!key) {
            continue;
        }
        auto map_key = std::make_tuple(std::move(key->kind), std::move(key->value), key->run_id.dump());
        if (text_is(field(*record, "journal_event"), "trade_submitted")) {
            submissions[std::move(map_key)] = record;
            continue;
        }
        const auto earlier = submissions.find(map_key);
        if (!is_outcome(field(*record, "outcome")) || earlier == submissions.end()) {
            continue;
        }
        const auto submitted = _timestamp_seconds(field(*earlier->second, "timestamp"));
        const auto completed = _timestamp_seconds(field(*record, "timestamp"));
        if (submitted && completed && *completed - *submitted > MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS) {
            delayed.insert(record);
        }
    }
    return delayed;
}

double _trade_profit(const nlohmann::ordered_json& record) {
    const std::optional<double> amount = _number(field(record, "amount"));
    const Json& outcome = field(record, "outcome");
    if (text_is(outcome, "loss") && amount) {
        return -*amount;
    }
    if (const auto realized = _number(field(record, "realized_trade_profit"))) {
        return *realized;
    }
    if (const auto reported = _number(field(record, "trade_result_profit"))) {
        return *reported;
    }
    if (!amount) {
        return 0.0;
    }
    if (const auto payout = _number(field(record, "payout"))) {
        return *payout - *amount;
    }
    if (text_is(outcome, "draw")) {
        return 0.0;
    }
    return _number(field(record, "profit")).value_or(0.0);
}

nlohmann::ordered_json build_session_summary(const std::vector<nlohmann::ordered_json>& records,
                                             const JournalClock& clock) {
    if (records.empty()) {
        return nullptr;
    }
    std::vector<const Json*> ordered;
    ordered.reserve(records.size());
    for (const Json& record : records) ordered.push_back(&record);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Json* a, const Json* b) { return sort_text(*a) < sort_text(*b); });

    const auto delayed = _delayed_result_record_ids(ordered);
    const Json* latest = nullptr;
    const Json* end_record = nullptr;
    const Json* first_started = nullptr;
    std::int64_t completed = 0, wins = 0, losses = 0, draws = 0, skipped = 0;
    CompensatedSum profit;
    for (const Json* record : ordered) {
        const Json& event = field(*record, "journal_event");
        if (text_is(event, "session_ended")) {
            end_record = record;
        } else if (text_is(event, "session_started") && first_started == nullptr) {
            first_started = record;
        }
        if (text_is(field(*record, "action"), "skip")) {
            ++skipped;
        }
        if (delayed.contains(record)) {
            continue;
        }
        latest = record;
        const Json& outcome = field(*record, "outcome");
        if (is_outcome(outcome)) {
            ++completed;
            wins += text_is(outcome, "win");
            losses += text_is(outcome, "loss");
            draws += text_is(outcome, "draw");
            profit.add(_trade_profit(*record));
        }
    }
    const Json& identity = end_record != nullptr ? *end_record : *latest;
    const Json net_profit = completed == 0 ? Json(0) : Json(round_binary(profit.value(), 2));
    const std::optional<double> ending_balance = _number(field(*latest, "balance"));
    const auto first_true = [](const Json& record, std::initializer_list<const char*> keys) -> Json {
        for (const char* key : keys) {
            if (truthy(field(record, key))) return field(record, key);
        }
        return field(record, "timestamp");
    };

    Json summary = Json::object();
    summary["schema_version"] = 1;
    summary["trade_session_id"] = field(identity, "trade_session_id");
    summary["run_id"] = field(identity, "run_id");
    const std::optional<std::string> runtime_id = record_runtime_id(identity);
    summary["runtime_id"] = runtime_id ? Json(*runtime_id) : field(identity, "run_id");
    summary["runtime_started_at"] = field(identity, "runtime_started_at");
    summary["session_started_at"] =
        first_started != nullptr ? first_true(*first_started, {"session_started_at"}) : Json(nullptr);
    summary["session_ended_at"] =
        end_record != nullptr ? first_true(*end_record, {"session_ended_at", "ended_at"}) : Json(nullptr);
    summary["session_state"] = end_record != nullptr ? "ended" : "active";
    const Json& schema = field(identity, "lifecycle_schema_version");
    summary["identity_semantics"] = (schema.is_number() && schema.get<double>() == 2.0)
                                        ? "explicit_runtime_trade_session"
                                        : "legacy_trade_session";
    summary["started_at"] = field(*ordered.front(), "timestamp");
    summary["ended_at"] = first_true(identity, {"ended_at"});
    summary["record_count"] = records.size();
    summary["completed_trades"] = completed;
    summary["wins"] = wins;
    summary["losses"] = losses;
    summary["draws"] = draws;
    summary["delayed_result_count"] = delayed.size();
    summary["skipped_entries"] = skipped;
    summary["opening_balance"] =
        ending_balance ? Json(round_binary(*ending_balance - net_profit.get<double>(), 2)) : Json(nullptr);
    summary["ending_balance"] = ending_balance ? Json(*ending_balance) : Json(nullptr);
    summary["net_profit"] = net_profit;
    summary["target_profit"] = field(identity, "target_profit");
    summary["stop_reason"] = field(identity, "stop_reason");
    summary["is_complete"] = end_record != nullptr || truthy(field(*latest, "should_stop")) ||
                             text_is(field(*latest, "action"), "break");
    summary["app_version"] = field(identity, "app_version");
    summary["bot_plan"] = field(identity, "bot_plan");
    summary["bot_type"] = field(identity, "bot_type");
    summary["updated_at"] = _utc_now_iso(clock);
    return summary;
}

}  // namespace varnix
