/*
 * Turns loosely typed readings about one order into records and issue lists that say what is known
 * about it. The stabilisation, snapshot and post-placement rules read numbers through
 * integrity_number, and a value it cannot read is reported as missing or dropped before anything
 * is compared. A snapshot from build_pre_placement_snapshot can go straight to
 * pre_placement_snapshot_issues, which expects the lower-case direction and the payout as a
 * fraction. No rule keeps state between calls; the clock is read through integrity_now for
 * timestamps.
 */
#include "trading/session/trade_integrity.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/decimal.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/session/integrity_values.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// The magnitude of the given tolerance; 0.02 when it is absent, no number or zero.
double balance_tolerance(const Json& tolerance) {
    const auto number = integrity_number(tolerance);
    if (!number || *number == 0.0)
        return 0.02;
    // The sign is dropped, so -0.05 works as 0.05; a negative limit would make every difference
    // count as a change.
    return std::fabs(*number);
}

// Trimmed text, absent when empty.
Json trimmed_value(const Json& value, bool lower) {
    if (!truthy(value))
        return nullptr;
    std::string text = trimmed_text(integrity_text(value));
    if (text.empty())
        return nullptr;
    // Lowers ASCII letters only, so the result does not depend on the locale and other bytes pass
    // unchanged.
    if (lower)
        for (char& c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Only null and "" count as empty here; text made of spaces does not, unlike in trimmed_value.
bool empty_value(const Json& value) { return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()); }

}  // namespace

std::optional<Json> new_trusted_balance_chain_endpoint(const Json& balance, const Json& provenance,
                                                       const Json& cycle_id,
                                                       const std::optional<std::string>& established_at) {
    const auto number = integrity_number(balance);
    if (!number)
        return std::nullopt;
    Json endpoint = Json::object();
    endpoint["balance"] = round_binary(*number, 2);
    endpoint["valid"] = true;
    // The cycle id is stored with the type it came in, while the provenance below is turned into
    // text, so 7 becomes "7".
    endpoint["cycle_id"] = cycle_id;
    endpoint["established_at"] = established_at ? *established_at : integrity_now();
    endpoint["provenance"] = integrity_text(provenance);
    // Present as null from the start, so a later invalidation overwrites them in place and the key
    // order stays the same.
    endpoint["invalidated_at"] = nullptr;
    endpoint["invalidation_reason"] = nullptr;
    return endpoint;
}

Json invalidate_trusted_balance_chain(const Json& endpoint, const std::string& reason) {
    // Works on a copy that keeps the balance, cycle id and provenance for diagnosis. Invalidating
    // a second time replaces the earlier time and reason.
    Json copy = endpoint.is_object() ? endpoint : Json::object();
    copy["valid"] = false;
    copy["invalidated_at"] = integrity_now();
    copy["invalidation_reason"] = reason.empty() ? std::string("trust_broken") : reason;
    return copy;
}

Json assess_balance_stabilization(const Json& readings, const Json& sample_times, const Json& tolerance,
                                  const Json& stable_read_count, const Json& minimum_stable_seconds) {
    std::vector<std::pair<double, double>> samples;  // (balance, time)
    if (readings.is_array() && sample_times.is_array()) {
        const std::size_t count = std::min(readings.size(), sample_times.size());
        samples.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto balance = integrity_number(readings[i]);
            const auto time = integrity_number(sample_times[i]);
            // Dropping a pair closes the gap, so last_change_index counts the kept samples and not
            // the positions in readings.
            if (balance && time)
                samples.emplace_back(*balance, *time);
        }
    }
    // Room for its nine keys first: an ordered record that outgrows its room copies what it holds.
    Json record = object_with_room(9);
    record["stable"] = false;
    if (samples.empty()) {
        record["reason"] = "balance_samples_unavailable";
        record["sample_count"] = 0;
        return record;
    }
    const double tol = balance_tolerance(tolerance);
    const auto whole = to_int(stable_read_count);
    // At least one sample is required, also when the count is unreadable, zero or negative; the
    // window below then holds at least the latest sample.
    const std::int64_t required = std::max<std::int64_t>(1, whole.value_or(1));
    const double quiet_required = std::max(0.0, integrity_number(minimum_stable_seconds).value_or(0.0));

    // Index of the first sample at the current level. It stays 0 when no neighbouring pair differs
    // by more than the tolerance, so the quiet time then runs from the first sample.
    std::size_t last_change = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (std::fabs(samples[i].first - samples[i - 1].first) > tol)
            last_change = i;
    // Measured between sample times, not up to now: a change seen at 0.2 and a last read at 1.0
    // give 0.8. Times that run backwards give 0 instead of a negative value.
    const double quiet = std::max(0.0, samples.back().second - samples[last_change].second);

    // Set here to hold its place as the second key; one of the branches below replaces the null.
    record["reason"] = nullptr;
    record["sample_count"] = samples.size();
    record["required_sample_count"] = required;
    record["minimum_stable_seconds"] = quiet_required;
    record["quiet_seconds"] = quiet;
    record["last_change_index"] = last_change;
    record["last_change_balance"] = samples[last_change].first;
    record["latest_balance"] = samples.back().first;

    // Must come before the window loop: with fewer samples than required, the unsigned start index
    // would wrap around.
    if (static_cast<std::int64_t>(samples.size()) < required) {
        record["reason"] = "insufficient_balance_samples";
        return record;
    }
    double low = samples.back().first;
    double high = low;
    // The spread of the last required samples catches a slow drift that the neighbour check
    // misses: 100.00, 100.01, 100.02, 100.03 has no step above 0.02, yet spans 0.03 and is still
    // moving.
    for (std::size_t i = samples.size() - static_cast<std::size_t>(required); i < samples.size(); ++i) {
        low = std::min(low, samples[i].first);
        high = std::max(high, samples[i].first);
    }
    if (high - low > tol) {
        record["reason"] = "balance_still_moving";
    } else if (quiet < quiet_required) {
        record["reason"] = "balance_stabilizing";
    } else {
        record["stable"] = true;
        record["reason"] = "balance_stable";
    }
    return record;
}

Json build_pre_placement_snapshot(const PrePlacementSnapshotInput& input) {
    const Json& baseline = input.history_baseline;
    const bool has_baseline = baseline.is_object();
    // The contains check is needed because operator[] on a const record must not be given an
    // absent key.
    auto baseline_value = [&](const char* key) {
        return has_baseline && baseline.contains(key) ? baseline[key] : Json(nullptr);
    };
    Json snapshot = Json::object();
    snapshot["schema_version"] = 1;
    snapshot["captured_at"] = input.captured_at ? *input.captured_at : integrity_now();
    snapshot["asset"] = trimmed_value(input.asset, false);
    // Only case and outer spaces are normalised: " Call" becomes "call", but "up" stays "up" and
    // is later reported as invalid.
    snapshot["direction"] = trimmed_value(input.direction, true);
    snapshot["stake"] = json_or_null(integrity_number(input.stake));
    snapshot["expiry"] = trimmed_value(input.expiry, false);
    snapshot["timeframe_seconds"] = json_or_null(integrity_duration_seconds(input.expiry));
    snapshot["payout_percentage"] = json_or_null(integrity_number(input.payout_percentage));
    snapshot["broker_balance"] = json_or_null(integrity_number(input.broker_balance));
    snapshot["history_baseline_fingerprint"] = baseline_value("fingerprint");
    // Reduced to a boolean, so it is false without a baseline, while the fingerprint and source
    // stay null.
    snapshot["history_baseline_available"] = truthy(baseline_value("available"));
    snapshot["history_baseline_source"] = baseline_value("source");
    return snapshot;
}

std::vector<std::string> pre_placement_snapshot_issues(const Json& snapshot) {
    if (!snapshot.is_object())
        return {"pre_placement_snapshot_missing"};
    auto value = [&](const char* key) { return record_value(snapshot, key); };
    std::vector<std::string> issues;
    if (!truthy(value("asset")) || !trimmed_value(value("asset"), false).is_string())
        issues.emplace_back("asset_missing");
    const Json direction = value("direction");
    // Compared exactly, so a snapshot that was not built here must already hold the lower-case
    // word.
    if (!(direction == "put" || direction == "call"))
        issues.emplace_back("direction_invalid");
    const auto stake = integrity_number(value("stake"));
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // rejected along with zero and negative stakes.
    if (!stake || !(*stake > 0))
        issues.emplace_back("stake_invalid");
    if (!truthy(value("expiry")) || !trimmed_value(value("expiry"), false).is_string())
        issues.emplace_back("expiry_missing");
    const auto payout = integrity_number(value("payout_percentage"));
    // The payout is a fraction: 0.92 and 1 pass, while 0 and 92 do not.
    if (!payout || !(*payout > 0 && *payout <= 1))
        issues.emplace_back("payout_invalid");
    if (!integrity_number(value("broker_balance")))
        issues.emplace_back("broker_balance_missing");
    return issues;
}

Json classify_post_placement_balance(const Json& pre_trade_balance, const Json& stake,
                                     const Json& post_placement_balance, bool stable, const Json& tolerance) {
    const double tol = balance_tolerance(tolerance);
    const auto pre = integrity_number(pre_trade_balance);
    const auto amount = integrity_number(stake);
    const auto post = integrity_number(post_placement_balance);
    auto result = [](const char* status, const char* reason) {
        Json record = Json::object();
        record["status"] = status;
        record["reason"] = reason;
        return record;
    };
    // Evidence is checked before amounts: first the values from before the order, then the later
    // read, then its stability. An unstable read is called transient even when it equals the
    // expected balance.
    if (!pre || !amount || !(*amount > 0))
        return result(POST_PLACEMENT_UNAVAILABLE, "pre_placement_evidence_incomplete");
    if (!post)
        return result(POST_PLACEMENT_UNAVAILABLE, "post_placement_balance_unavailable");
    if (!stable)
        return result(POST_PLACEMENT_TRANSIENT, "post_placement_balance_transient");
    const double expected = round_binary(*pre - *amount, 2);
    // A stake within the tolerance fits both this test and the next, and this one wins: 50.00
    // before, stake 0.01 and 50.00 after lie 0.01 from the expected 49.99.
    if (std::fabs(*post - expected) <= tol)
        return result(POST_PLACEMENT_STAKE_DEDUCTED, "stake_deducted");
    if (std::fabs(*post - *pre) <= tol)
        return result(POST_PLACEMENT_UNCHANGED, "balance_not_yet_reflected");
    Json record = result(POST_PLACEMENT_UNEXPECTED, "post_placement_balance_incompatible_with_trade");
    record["expected_deducted_balance"] = expected;
    record["observed_balance"] = round_binary(*post, 2);
    return record;
}

std::vector<std::string> configuration_snapshot_issues(const Json& before, const Json& after) {
    if (!before.is_object() || !after.is_object())
        return {"configuration_snapshot_missing"};
    std::vector<std::string> issues;
    for (const char* key : {"asset", "expiry"}) {
        const Json after_value = after.contains(key) ? after[key] : Json(nullptr);
        const Json before_value = before.contains(key) ? before[key] : Json(nullptr);
        // Missing is tested before changed, so an empty value after the click is reported as
        // missing even when it was empty before too. The comparison is exact, without trimming.
        if (empty_value(after_value))
            issues.push_back(std::string("post_click_") + key + "_missing");
        else if (after_value != before_value)
            issues.push_back(std::string("post_click_") + key + "_changed");
    }
    return issues;
}

std::vector<std::string> matching_balance_outcomes(const Json& expected, double observed, double tolerance) {
    std::vector<std::string> outcomes;
    if (!expected.is_object())
        return outcomes;
    for (const auto& [outcome, balance] : expected.items()) {
        // An outcome whose balance is null or not a number can never match.
        if (!balance.is_number())
            continue;
        // Several outcomes may match when their balances lie close together; all are returned and
        // the choice is left to the caller.
        if (std::fabs(balance.get<double>() - observed) <= tolerance + 0.000000001)
            outcomes.push_back(outcome);
    }
    return outcomes;
}

std::optional<std::string> classify_closed_validation_purpose(const Json& decision, bool evidence_recovery) {
    // A static record, so that d can refer to either operand without a copy and stays valid for
    // the whole call.
    static const Json empty = Json::object();
    const Json& d = decision.is_object() ? decision : empty;
    auto flag = [&](const char* key) { return d.contains(key) && truthy(d[key]); };
    const Json candidate = d.contains("candidate_outcome") ? d["candidate_outcome"] : Json(nullptr);
    // An absent flag counts as false, so a decision without "contradictions" has none, but one
    // without "unique_match" does not qualify.
    const bool qualified_unique = flag("balance_qualified") && flag("unique_match") && !flag("contradictions");
    if (candidate == "loss" && qualified_unique)
        return std::string(CLOSED_VALIDATION_LOSS_CONFIRMATION);
    if (candidate == "draw" && qualified_unique && !flag("deduction_valid"))
        return std::string(CLOSED_VALIDATION_DRAW_CONFIRMATION);
    // Reached only when neither confirmation applies, so a qualified loss asks for loss
    // confirmation even during recovery.
    if (evidence_recovery)
        return std::string(CLOSED_VALIDATION_EVIDENCE_RECOVERY);
    return std::nullopt;
}

}  // namespace varnix
