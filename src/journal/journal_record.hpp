// The journal record (TradeJournalEntry): one flat record of exactly 241 keys per journal event
// ("session_started", "trade_submitted", "submission_attempt_finalized", "cycle_completed",
// "session_ended"), built from one cycle record and the trading window. Every key is always
// present, null when its source holds nothing unless the key names another default; nested
// evidence the readers need is lifted into keys of its own. The key set is a file format: the
// session summary, the market analyses, the historical store and the runtime evidence reports read
// these keys by name, so keys are never added, dropped or renamed without them.
//
// Reading rules: a key absent from the cycle reads as null, and a default applies only when the key
// is absent (a present null stays null). A "section" (settlement_controller, history_baseline,
// page_liveness, ...) that tests false reads as an empty record; one that tests true and is not a
// record fails the build.
//
// `timestamp` is the wall-clock moment of the build and `timestamp_monotonic` the same moment in
// monotonic seconds (records before it have none).
//
// The builder does no I/O, never waits and never changes its inputs; it reads each clock once. It
// takes no lock: it reads the cycle and the window as they stand on the caller's thread. A failure
// throws std::invalid_argument and abandons the whole record.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"
#include "journal/journal_store.hpp"

namespace varnix {

inline constexpr std::size_t TRADE_JOURNAL_ENTRY_KEY_COUNT = 241;

// The journal record of `cycle` (a cycle record's JSON form, or a session-boundary record) on
// `gui`. `clock` stamps `timestamp` and `timestamp_monotonic` (a test's whole time); empty means
// the wall clock and the monotonic clock. Throws std::invalid_argument
// when `cycle` is not a record, when a section that tests true is not a record, when
// `submitted_trade_identity` is neither null nor an identity record, and when the trace's samples
// test true without being a list whose first and last items are records.
nlohmann::ordered_json build_trade_journal_entry(const nlohmann::ordered_json& cycle, const LoggedWindow& gui,
                                                 const JournalClock& clock = {});
// The same of a cycle given up to it: its "session_observation_evidence" (at a session's end,
// every price comparison of the session) moves into the record instead of being copied.
nlohmann::ordered_json build_trade_journal_entry(nlohmann::ordered_json&& cycle, const LoggedWindow& gui,
                                                 const JournalClock& clock = {});

// Records written before held some values once, by reference, where the record already held them;
// the readers below take both forms (see README, "Your data folder"). Written then:
// - `closed_card_acquisition`, when it was the newest entry of `closed_card_attempt_history`:
//   {"entry_of": "closed_card_attempt_history", "entry_index": n};
nlohmann::ordered_json closed_card_acquisition_reference(std::size_t index);
// - `market_condition_post_trade`, when it was `market_condition_during_trade`:
//   {"value_of": "market_condition_during_trade"};
nlohmann::ordered_json market_condition_post_trade_reference();
// - an attempt's `attribution_snapshot` and `post_card_balance`, when they were the record's
//   `closed_card_attribution` and `closed_card_post_balance`: {"value_of": "<that key>"}.

// A journal record's post-trade condition: the value as stored, or for the reference form the
// during-trade condition.
nlohmann::ordered_json market_condition_post_trade_of(const nlohmann::ordered_json& record);
// One entry of the record's attempt history with its references replaced by the record's values.
nlohmann::ordered_json closed_card_attempt_of(const nlohmann::ordered_json& record,
                                              const nlohmann::ordered_json& attempt);
// The record's `closed_card_attempt_history`, each entry read so; a history held whole reads as
// it stands. Every reference becomes a copy of its value: what that adds is
// closed_card_attempt_history_reference_bytes.
nlohmann::ordered_json closed_card_attempt_history_of(const nlohmann::ordered_json& record);
// The bytes (of json_line text) that reading the record's attempt history adds for its
// references, counted without making the copies.
std::size_t closed_card_attempt_history_reference_bytes(const nlohmann::ordered_json& record);
// A journal record's closed-card acquisition: the value as stored, or for the reference form the
// history's entry it names (as closed_card_attempt_of reads it); null when that entry is not there.
nlohmann::ordered_json closed_card_acquisition_of(const nlohmann::ordered_json& record);

// The value as a float: numbers as they are (booleans as 0.0 and 1.0), text holding one number
// (surrounding white space allowed); nothing for null, lists, records and other text.
std::optional<double> _number(const nlohmann::ordered_json& value);

// The record at `key` of `cycle` when both are records, else an empty record.
nlohmann::ordered_json _market_condition(const nlohmann::ordered_json& cycle, std::string_view key);

// The condition's `measurements` value at `key`; null when `measurements` is not a record or lacks
// the key.
nlohmann::ordered_json _condition_measurement(const nlohmann::ordered_json& condition, std::string_view key);

// The realised profit of the cycle: minus the stake on a loss, else the reported profit, else the
// payout minus the stake rounded to 0.01 on its binary value (ties to even); null without them.
nlohmann::ordered_json _realized_trade_profit(const nlohmann::ordered_json& cycle);

// The cycle's click evidence as exactly {requested, status, exception}, without the raw value the
// browser returned; null when the cycle or its evidence is not a record.
nlohmann::ordered_json _journal_click_evidence(const nlohmann::ordered_json& cycle);

}  // namespace varnix
