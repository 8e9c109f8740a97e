// The broker-clock relationship, the wall-clock discontinuity test, page order ids, the card
// fingerprint and the matcher of expanded Closed cards against an order's expectation.
#include "trading/session/closed_card_matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trading/session/closed_card_fixture.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;

using testing_support::match_card;

// --- Broker clock ---

TEST(BrokerClock, RelationshipWrapsAroundMidnight) {
    // The provenance fields are JSON values that the relationship carries unchanged. They are
    // filled in here, and the full record is compared as dumped text, so a change in key order or
    // in the form of a number (812.5, 2) fails as well as a wrong value.
    BrokerClockObservation observation;
    observation.local_monotonic = 812.5;
    observation.runtime_id = "r1";
    observation.trade_session_id = "s1";
    observation.page_context_generation = 2;
    // The page shows 10 s of its day while the local clock shows 86390 s of its own. The raw
    // difference of -86380 falls below -43200, so a day is added and the offset is 20 s. The
    // adjustment is the same number negated, -20, which is what turns a page time into a local
    // one. The blanks around the page text are trimmed first.
    const Json relationship =
        establish_broker_local_clock_relationship(" 00:00:10 ", "2026-03-01T23:59:50+00:00", observation);
    EXPECT_EQ(relationship.dump(), Json::parse(R"({"status":"usable","usable":true,
        "source":"broker_page_native_current_time","broker_page_time":"00:00:10","broker_page_precision":"second",
        "local_observed_at":"2026-03-01T23:59:50+00:00","local_observed_epoch":1772409590.0,
        "local_observed_monotonic":812.5,"broker_to_local_offset_seconds":20.0,"adjustment_applied_seconds":-20.0,
        "runtime_id":"r1","trade_session_id":"s1","page_context_generation":2,"invalidation_reason":null})").dump());

    // The wrap in the other direction: 86340 s on the page minus 60.5 s locally is 86279.5, and
    // taking off a day gives -120.5. The local clock of day is read in the timestamp's own +01:00
    // offset. Reading it in UTC (23:01:00.5) would give 3479.5 instead.
    const Json behind = establish_broker_local_clock_relationship("23:59:00", "2026-03-02T00:01:00.5+01:00");
    EXPECT_DOUBLE_EQ(behind["broker_to_local_offset_seconds"].get<double>(), -120.5);
    // The observation time is written back in a normal form, with the half second widened to six
    // digits and the offset kept as it was given rather than changed to UTC.
    EXPECT_EQ(behind["local_observed_at"], "2026-03-02T00:01:00.500000+01:00");
    EXPECT_EQ(establish_broker_local_clock_relationship("9:15", "2026-03-02T09:15:00+00:00")["broker_page_precision"],
              "minute");
}

// Either input alone can make the relationship unavailable. The first four cases break the page
// clock by range or form, the next two break the observation time by a missing offset or
// unreadable text, and the last has neither. None of them may throw or yield an offset.
TEST(BrokerClock, UnreadableClockOrObservationIsUnavailable) {
    struct Case {
        Json page_time;
        Json observed_at;
    };
    // The invalidation reason is set on the observation so that the loop can show it survives into
    // the unavailable record, where it still tells a reader why the earlier relationship was
    // dropped.
    BrokerClockObservation observation;
    observation.invalidation_reason = "browser_page_recreated";
    for (const Case& c : {Case{"24:00:00", "2026-03-01T12:00:00+00:00"}, Case{"12:60", "2026-03-01T12:00:00+00:00"},
                          Case{"12:00:61", "2026-03-01T12:00:00+00:00"}, Case{"12h00", "2026-03-01T12:00:00+00:00"},
                          Case{"12:00:00", "2026-03-01T12:00:00"}, Case{"12:00:00", "yesterday"},
                          Case{nullptr, nullptr}}) {
        SCOPED_TRACE(c.page_time.dump() + " " + c.observed_at.dump());
        const Json r = establish_broker_local_clock_relationship(c.page_time, c.observed_at, observation);
        EXPECT_EQ(r["status"], "unavailable");
        EXPECT_EQ(r["usable"], false);
        EXPECT_EQ(r["reason"], "broker_page_clock_unavailable");
        EXPECT_EQ(r["invalidation_reason"], "browser_page_recreated");
        EXPECT_FALSE(broker_clock_relationship_usable(r));
    }
    // An unusable record still keeps what was read, for diagnosis: the page text trimmed although
    // 24:00:00 is no clock, and the local time exactly as given, with no offset invented for it.
    const Json r = establish_broker_local_clock_relationship(" 24:00:00 ", "2026-03-01T12:00:00");
    EXPECT_EQ(r["broker_page_time"], "24:00:00");
    EXPECT_EQ(r["local_observed_at"], "2026-03-01T12:00:00");
    EXPECT_TRUE(establish_broker_local_clock_relationship("", "")["broker_page_time"].is_null());
}

// A relationship counts only under the runtime, session and page generation it was made in. Each
// identifier the caller passes must agree, and a null one is not asked about, so the calls below
// change one identifier at a time to show that a single difference is enough to refuse.
TEST(BrokerClock, UsableOnlyForItsOwnProvenance) {
    BrokerClockObservation observation;
    observation.runtime_id = "r1";
    observation.trade_session_id = "s1";
    observation.page_context_generation = 3;
    const Json relationship =
        establish_broker_local_clock_relationship("12:00:00", "2026-03-01T12:00:00+00:00", observation);
    EXPECT_TRUE(broker_clock_relationship_usable(relationship));
    EXPECT_TRUE(broker_clock_relationship_usable(relationship, "r1", "s1", 3));
    EXPECT_FALSE(broker_clock_relationship_usable(relationship, "r2"));
    EXPECT_FALSE(broker_clock_relationship_usable(relationship, nullptr, "s2"));
    EXPECT_FALSE(broker_clock_relationship_usable(relationship, nullptr, nullptr, 4));
    // Only the page time is altered, so the copy still says status "usable" and usable true. The
    // check must read the clock text again and not rely on those flags alone, since a record may
    // have been changed after it was made.
    Json damaged = relationship;
    damaged["broker_page_time"] = "noon";
    EXPECT_FALSE(broker_clock_relationship_usable(damaged));
    // A bare text is not a record. It has to be answered with false, not with an exception from a
    // key lookup, even though the word itself equals the status value.
    EXPECT_FALSE(broker_clock_relationship_usable("usable"));
}

// Wall time and monotonic time should advance together between two readings. When they drift apart
// by more than 5 s, or the UTC offset changes, the stored page-to-local offset no longer describes
// the present clock, and card times placed with it would land at the wrong instant.
TEST(BrokerClock, WallClockDiscontinuity) {
    BrokerClockObservation observation;
    observation.local_monotonic = 100.0;
    // This is the baseline for the table: wall time 10:00:00+01:00 at monotonic 100. Each case
    // gives a later pair, and only the elapsed amounts are compared. The page clock's own hour of
    // difference plays no part.
    const Json earlier = establish_broker_local_clock_relationship("09:00:00", "2026-03-01T10:00:00+01:00", observation);
    struct Case {
        const char* name;
        Json now;
        Json monotonic;
        bool jumped;
    };
    // With wall time 10 s on, a monotonic value of 103 leaves a gap of 7 s, over the threshold of
    // 5, while 106 leaves 4 s and passes. Input that cannot be read counts as a jump, because
    // continuity cannot be shown without it.
    const std::vector<Case> cases = {
        {"offset changed", "2026-03-01T10:00:10+02:00", 110.0, true},
        {"wall 10 s, monotonic 3 s", "2026-03-01T10:00:10+01:00", 103.0, true},
        {"wall 10 s, monotonic 6 s", "2026-03-01T10:00:10+01:00", 106.0, false},
        {"no current monotonic", "2026-03-01T10:00:10+01:00", nullptr, true},
        {"current time without offset", "2026-03-01T10:00:10", 110.0, true},
        {"unreadable current time", "later", 110.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_wall_clock_discontinuity(earlier, c.now, c.monotonic), c.jumped);
    }
    // The monotonic value may be missing on the earlier side too. Although wall time moved by just
    // one second, nothing can confirm it, so the answer is the cautious one.
    const Json without_monotonic = establish_broker_local_clock_relationship("09:00:00", "2026-03-01T10:00:00+01:00");
    EXPECT_TRUE(local_wall_clock_discontinuity(without_monotonic, "2026-03-01T10:00:01+01:00", 101.0));
    // The opposite default applies to a relationship that was never usable: there is no offset to
    // invalidate, so the answer is false even though the UTC offset differs between the two times.
    // A caller must therefore test usability separately and not take false to mean that the clock
    // is good.
    const Json unavailable = establish_broker_local_clock_relationship("25:00", "2026-03-01T10:00:00+01:00");
    EXPECT_FALSE(local_wall_clock_discontinuity(unavailable, "2026-03-01T10:00:10+02:00", 1.0));
}

// The page's clock texts: hours of one or two digits, minutes, optionally seconds and a fraction
// read as strtod reads it; any other text is no clock.
TEST(PageClockText, AcceptedAndRejectedForms) {
    // An absent seconds_of_day marks a text that must be refused. Second precision is a separate
    // expectation because 9:15 and 9:15:00 are the same instant of the day but are later matched
    // with very different time windows.
    struct Case {
        Json text;
        std::optional<double> seconds_of_day;
        bool second_precision = false;
    };
    // Worked value: 9:15 is 9 x 3600 + 15 x 60 = 33300. The hour may have one digit, but minutes
    // and seconds need two, and text left over after the clock, such as "PM", makes the whole text
    // invalid. A number like 1200 is refused because only texts are read.
    const std::vector<Case> cases = {
        {"9:15", 33300.0, false},
        {" 09:15 ", 33300.0, false},
        {"12:00:45.5", 43245.5, true},
        {"00:00:00", 0.0, true},
        {"23:59:59.999", 86399.0 + std::strtod("0.999", nullptr), true},
        {"11:59:43.1234567890123456789012", 43183.0 + std::strtod("0.1234567890123456789012", nullptr), true},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"12:00:60", std::nullopt},
        {"12:00:", std::nullopt},
        {"12:00:0", std::nullopt},
        {"123:00", std::nullopt},
        {"12:5", std::nullopt},
        {"12:00:00.", std::nullopt},
        {"12:00:00.5x", std::nullopt},
        {"12:00 PM", std::nullopt},
        {"12-00", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {1200, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.dump());
        const auto clock = parse_page_clock(c.text);
        // This must be an assertion that stops the test, since the lines after it dereference both
        // optionals and would be undefined if just one of them held a value.
        ASSERT_EQ(clock.has_value(), c.seconds_of_day.has_value());
        if (!clock)
            continue;
        // The comparison is exact, not approximate. The expected values add a strtod fraction to
        // whole seconds in the same way, so a parser that rounds or cuts off a long fraction shows
        // up here.
        EXPECT_EQ(clock->seconds_of_day, *c.seconds_of_day);
        EXPECT_EQ(clock->second_precision, c.second_precision);
    }
}

// Ids come from page text, so placeholder words such as "NULL" or "None" must not pass for one.
// Two cards that both showed a placeholder would otherwise seem to share an order id. The number
// 1001 is refused as well, even though its digits would make a valid text.
TEST(PageOrderId, OpaqueTrimmedTexts) {
    struct Case {
        Json value;
        std::optional<std::string> id;
    };
    for (const Case& c : {Case{" 1001 ", "1001"}, Case{"1001", "1001"}, Case{"", std::nullopt},
                          Case{"   ", std::nullopt}, Case{"NULL", std::nullopt}, Case{"None", std::nullopt},
                          Case{"undefined", std::nullopt}, Case{1001, std::nullopt}, Case{nullptr, std::nullopt},
                          Case{"AbC-7", "AbC-7"}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(normalize_page_order_id(c.value), c.id);
    }
    // Case is ignored only when looking for placeholder words. The id itself keeps its letters,
    // because folding them could make two different orders look like one.
    EXPECT_NE(normalize_page_order_id("abc"), normalize_page_order_id("ABC"));
}

TEST(ClosedCardFingerprint, CanonicalTextHashedWithSha256) {
    // The keys are given out of canonical order and most are missing, to show that the text has a
    // fixed layout: each field appears in its place, and a null value and a missing key both leave
    // nothing after the equals sign.
    const Json card = {{"asset", "EUR/USD"}, {"order_id", "7"}, {"stake", "$1"}, {"displayed_profit", nullptr},
                       {"tab", "closed"}};
    const std::string text = closed_card_canonical_text(card);
    EXPECT_EQ(text,
              "order_id=7|asset=EUR/USD|direction=|stake=$1|payout_percent=|open_time=|closing_time=|timeframe=|"
              "displayed_payout=|displayed_profit=|detail_text=");
    // This is the published SHA-256 test value for "abc". It ties the digest to the standard, so
    // that the comparisons below, which use sha256_hex on both sides, do not merely agree with
    // themselves.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(closed_card_fingerprint(card), sha256_hex(text));
    Json other = card;
    other["tab"] = "opened";  // not part of the card's identity
    EXPECT_EQ(closed_card_fingerprint(other), closed_card_fingerprint(card));
    other["detail_text"] = "Order: 7";
    EXPECT_NE(closed_card_fingerprint(other), closed_card_fingerprint(card));

    // Values that are no texts are written as the records write them, and a matched card's
    // fingerprint is the digest of that same text.
    Json numbers = testing_support::sample_closed_card();
    // The number 7 is no page order id for the matcher, yet it is still written into the canonical
    // text. Fingerprint and id rules are separate: the fingerprint covers whatever the card holds,
    // while the id has to be a usable text.
    numbers["order_id"] = 7;
    numbers["stake"] = 1.5;
    // The matcher fingerprints only a card expanded on the Closed tab. Without that it returns the
    // short record, which has no fingerprint key to compare.
    numbers["expanded"] = true;
    const std::string numbers_text = closed_card_canonical_text(numbers);
    EXPECT_TRUE(numbers_text.starts_with("order_id=7|asset=EUR/USD|direction=Call|stake=1.5|payout_percent=+92%|"))
        << numbers_text;
    EXPECT_EQ(match_card(testing_support::sample_closed_card_expectation(), numbers)["fingerprint"],
              sha256_hex(numbers_text));
}

// A "|" inside a field would read as a separator: two cards that split the same characters
// differently between fields must not share a fingerprint. A card without one keeps its text.
TEST(ClosedCardFingerprint, ABarInsideAFieldIsEscaped) {
    // Joined without escaping, both cards would give
    // order_id=7|asset=EUR/USD|direction=call|direction=put, and the rest of their fields are
    // empty alike, so their fingerprints would be equal although their assets and directions
    // differ.
    const Json split_early = {{"order_id", "7"}, {"asset", "EUR/USD|direction=call"}, {"direction", "put"}};
    const Json split_late = {{"order_id", "7"}, {"asset", "EUR/USD"}, {"direction", "call|direction=put"}};
    EXPECT_NE(closed_card_canonical_text(split_early), closed_card_canonical_text(split_late));
    EXPECT_NE(closed_card_fingerprint(split_early), closed_card_fingerprint(split_late));
    EXPECT_EQ(closed_card_canonical_text(split_early),
              "order_id=7|asset=EUR/USD\\|direction=call|direction=put|stake=|payout_percent=|open_time=|"
              "closing_time=|timeframe=|displayed_payout=|displayed_profit=|detail_text=");
    // A backslash is escaped too once a bar is: the backslash before the separator and an escaped bar differ.
    const Json backslash_then_separator = {{"order_id", "7\\"}, {"asset", "x|y"}};
    // If bars alone were escaped, both texts would open with order_id=7\|asset=x, where the bar
    // ends the field in the first card and belongs to the id in the second. Escaping the backslash
    // as well keeps the two readings apart.
    const Json escaped_bar = {{"order_id", "7|asset=x"}, {"asset", "y"}};
    EXPECT_NE(closed_card_fingerprint(backslash_then_separator), closed_card_fingerprint(escaped_bar));
    // Values that are no texts are escaped as well.
    const Json listed = {{"order_id", "7"}, {"detail_text", Json::array({"a|b"})}};
    // A list is written in brackets with single quotes, and the bar inside its element is escaped
    // after that. Escaping only plain text fields would leave lists open to the same confusion of
    // separators.
    EXPECT_NE(closed_card_canonical_text(listed).find("['a\\|b']"), std::string::npos) << closed_card_canonical_text(listed);
    // Without a bar, the text (and so every stored fingerprint) is what it always was, backslashes as they are.
    const Json plain = {{"order_id", "7\\"}, {"asset", "EUR/USD"}, {"stake", 1.5}};
    // The C++ literal holds one backslash, not two. The field is left alone because no bar occurs
    // in this card. Escaping it regardless would change the fingerprint of an unchanged card and
    // break the comparison with a previous identity that was already stored.
    EXPECT_EQ(closed_card_canonical_text(plain),
              "order_id=7\\|asset=EUR/USD|direction=|stake=1.5|payout_percent=|open_time=|closing_time=|"
              "timeframe=|displayed_payout=|displayed_profit=|detail_text=");
}

// Each thread keeps its own digest context: digests of different lengths, taken in turn on
// several threads at once, come out as the standard ones; and a matcher that writes the canonical
// texts of a long card and then a short one into the same buffer fingerprints each by its own text.
TEST(ClosedCardFingerprint, DigestsStayExactAcrossThreadsAndCards) {
    struct Known {
        std::string text;
        const char* digest;
    };
    // The lengths differ widely on purpose: a digest context that was not fully reset after the
    // million-character text would spoil the short one that follows it in the next round.
    const std::vector<Known> known = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Each thread counts its failures in its own element, so the counters need no lock. They are
    // read only after the joins below, which make the threads' writes visible here.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        // The table and the counters are captured by reference and outlive the threads, which are
        // joined before this scope ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round)
                for (const Known& k : known)
                    if (sha256_hex(k.text) != k.digest)
                        ++wrong[t];
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));

    Json long_card = testing_support::sample_closed_card();
    long_card["detail_text"] = std::string(500, 'x');
    Json short_card = testing_support::sample_closed_card();
    short_card["detail_text"] = "d";
    // Long, short, then long again: if the buffer were not cut back for the short card, the tail
    // of the 500 characters would enter its digest. The third read shows that the short card
    // leaves nothing behind either.
    for (const Json* k : {&long_card, &short_card, &long_card}) {
        const Json r = match_card(testing_support::sample_closed_card_expectation(), *k);
        EXPECT_EQ(r["fingerprint"], sha256_hex(closed_card_canonical_text(*k)));
    }
}

// The matcher finds a card's keys in one pass over the card: cards of other key orders, or lacking
// a key, read in turn are each judged by their own keys.
TEST(ClosedCardFingerprint, EachCardIsReadByItsOwnKeys) {
    // Ordered JSON keeps insertion order, so two cards with the same content can hold their keys
    // at different positions. A matcher that remembered positions from the last card would read
    // the wrong fields, which the sequence of cards below would reveal.
    const Json expected = testing_support::sample_closed_card_expectation();
    const Json card = testing_support::sample_closed_card();
    Json reversed = Json::object();
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& [key, value] : card.items())
        entries.emplace_back(key, value);
    // Assigning a new key to an ordered object appends it, so walking the entries backwards builds
    // the same card with its keys in reverse order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        reversed[it->first] = it->second;
    Json without_stake = card;
    without_stake.erase("stake");

    const Json first = match_card(expected, card);
    // The test stops here if the plain card is not attributed, because the comparisons below use
    // this record as their reference and would prove little if it were a refusal.
    ASSERT_EQ(first["matched"], true);
    EXPECT_EQ(match_card(expected, reversed), first);
    const Json lacking = match_card(expected, without_stake);
    // The missing stake has to come out as null. A value left from the card judged just before
    // would make an incomplete card look complete, and the different fingerprint shows that the
    // text was built anew as well.
    EXPECT_EQ(lacking["parsed_identity"]["stake"], nullptr);
    EXPECT_NE(lacking["fingerprint"], first["fingerprint"]);
    EXPECT_EQ(match_card(expected, card), first);
    EXPECT_EQ(closed_card_canonical_text(reversed), closed_card_canonical_text(card));
    // A key the last card lacked is read when the next card of that layout has it.
    Json with_id = card;
    with_id["order_id"] = "1001";
    EXPECT_EQ(first["order_id"], nullptr);
    EXPECT_EQ(match_card(expected, with_id)["order_id"], "1001");
    // The other direction: an id read from the previous card must not stay in place for one that
    // has none, or this card would be judged on the page-identity route with an id it never
    // showed.
    EXPECT_EQ(match_card(expected, card)["order_id"], nullptr);
}

// --- Card matching ---

std::string local(const char* clock) { return testing_support::sample_local_time(clock); }
// Each call returns a record by value, so a test can alter its expectation or card freely without
// affecting the next case.
Json expectation() { return testing_support::sample_closed_card_expectation(); }
Json card() { return testing_support::sample_closed_card(); }

// The order was submitted at local 12:00:13 and expires at 12:01:13. With the page clock 30 s
// behind, the card opens at 12:00:13.5 and closes at 12:01:15.5, hence deltas of 0.5 and 2.5 and a
// span of 62 s. That span is exactly 2 s over the order's 60, so it lies on the edge of the
// fallback tolerance.
TEST(ClosedCardMatch, TheOrdersCardIsStronglyAttributed) {
    const Json r = match_card(expectation(), card());
    EXPECT_EQ(r["matched"], true);
    EXPECT_EQ(r["reason"], "closed_card_strongly_attributed");
    EXPECT_EQ(r["outcome"], "win");
    EXPECT_EQ(r["identity_source"], "fingerprint_fallback");
    EXPECT_EQ(r["evidence_identity"], Json::array({"fingerprint", closed_card_fingerprint(card())}));
    EXPECT_EQ(r["timing_policy"], Json({{"policy", "conservative_fingerprint_fallback"}}));
    EXPECT_EQ(r["timing_status"], "qualified");
    EXPECT_EQ(r["freshness"], "no_previous_fingerprint");
    EXPECT_EQ(r["core_matches"], Json({"asset", "direction", "stake"}));
    EXPECT_EQ(r["corroborators"], Json({"payout_percent", "timeframe", "open_close_timeframe", "financial_outcome"}));
    EXPECT_EQ(r["timing_matches"], Json({"open_time", "closing_time"}));
    EXPECT_DOUBLE_EQ(r["timing_deltas"]["open_seconds"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(r["timing_deltas"]["close_seconds"].get<double>(), 2.5);
    EXPECT_DOUBLE_EQ(r["timing_deltas"]["observed_duration_seconds"].get<double>(), 62.0);
    EXPECT_EQ(r["field_matches"]["order_id"], "unavailable");
    EXPECT_EQ(r["field_matches"]["stake"], "match");
    EXPECT_EQ(r["parsed_identity"]["direction"], "call");
    EXPECT_EQ(r["second_precision_tolerance_seconds"], 2.0);
    EXPECT_EQ(r["forward_delay_tolerance_seconds"], 3.0);
    EXPECT_EQ(r["closing_forward_delay_tolerance_seconds"], 3.05);
    EXPECT_FALSE(r.contains("contradictions"));

    // With a page order id different from the previous card's, the page-identity route judges it.
    Json with_id = card();
    with_id["order_id"] = "1001";
    // The previous card's id has to differ, otherwise the same card would be vetoed as unchanged.
    // With a new id the fingerprint is no longer the identifying evidence, and the timing windows
    // become wider.
    const Json routed = match_card(expectation(), with_id, Json{{"order_id", "1000"}});
    EXPECT_EQ(routed["matched"], true);
    EXPECT_EQ(routed["identity_source"], "page_order_id");
    EXPECT_EQ(routed["evidence_identity"], Json::array({"page_order_id", "1001"}));
    EXPECT_EQ(routed["timing_policy"]["policy"], "page_identity_logical_period");
    EXPECT_EQ(routed["timing_policy"]["early_seconds"], 2.5);
    // The tolerance keys report the bounds of the route in use. For this 60 s order they come from
    // the 5 s cap: 5 s late and half of that, 2.5 s, early, in place of the fallback's 3 and 2.
    EXPECT_EQ(routed["forward_delay_tolerance_seconds"], 5.0);
    EXPECT_EQ(routed["second_precision_tolerance_seconds"], 2.5);
    EXPECT_EQ(routed["previous_order_id"], "1000");
}

struct ContradictionCase {
    const char* contradiction;
    std::function<void(Json& expectation, Json& card, Json& previous)> change;
};

// One disagreement is enough to refuse a card, however many other details agree. Each change below
// is tuned to trigger a single rule, so a rule that stopped working would let its card through or
// alter the list of contradictions.
TEST(ClosedCardMatch, EachContradictionVetoes) {
    // The time cases break one window while leaving the others intact. Opening at 11:59:46.5 is
    // 3.5 s late but gives a span of 59 s, and closing at 12:00:41.5 is 1.5 s early with a span of
    // 58 s, both within 2 s of 60. Closing at 12:00:46 is 3 s late, inside 3.05, yet its span of
    // 62.5 s is too long.
    const std::vector<ContradictionCase> cases = {
        {"closed_card_order_id_unchanged_since_previous_trade",
         [](Json&, Json& c, Json& p) {
             c["order_id"] = "1001";
             // The blanks are deliberate: the previous id is normalized before it is compared, so
             // the same id in another spacing is still recognized as a repeat.
             p["order_id"] = " 1001 ";
         }},
        {"closed_card_unchanged_since_previous_trade",
         [](Json&, Json& c, Json& p) { p["closed_card_fingerprint"] = closed_card_fingerprint(c); }},
        {"closed_card_history_row_unchanged_since_previous_trade",
         [](Json&, Json& c, Json& p) {
             // This is the history row's own fingerprint, a separate key from the computed
             // closed_card_fingerprint. An equal row value vetoes the card by itself, without the
             // canonical texts being equal.
             c["fingerprint"] = "row-7";
             p["fingerprint"] = "row-7";
         }},
        {"asset_mismatch", [](Json&, Json& c, Json&) { c["asset"] = "GBP/USD"; }},
        {"direction_mismatch", [](Json&, Json& c, Json&) { c["direction"] = "Put"; }},
        {"stake_mismatch", [](Json&, Json& c, Json&) { c["stake"] = "$1.05"; }},
        {"order_id_mismatch",
         [](Json& e, Json& c, Json&) {
             e["order_id"] = "1001";
             c["order_id"] = "1002";
         }},
        {"payout_percent_mismatch", [](Json&, Json& c, Json&) { c["payout_percent"] = "+85%"; }},
        {"timeframe_mismatch", [](Json&, Json& c, Json&) { c["timeframe"] = "00:02:00"; }},
        {"open_time_mismatch", [](Json&, Json& c, Json&) { c["open_time"] = "11:59:46.5"; }},     // 3.5 s late
        {"closing_time_mismatch", [](Json&, Json& c, Json&) { c["closing_time"] = "12:00:41.5"; }},  // 1.5 s early
        {"open_close_timeframe_mismatch", [](Json&, Json& c, Json&) { c["closing_time"] = "12:00:46"; }},  // span 62.5
        // A one-second order whose card closes a second before it opens: each time is within its
        // window and the span within 2 s of the duration, but the order of the times is impossible.
        {"open_close_chronology_invalid",
         [](Json& e, Json& c, Json&) {
             e["timeframe"] = 1.0;
             e["expiry"] = "00:00:01";
             e["expected_expiry_recorded_at"] = local("12:00:14");
             c["timeframe"] = "00:00:01";
             // In local time the card opens at 12:00:15.5, 2.5 s after the submission, and closes
             // at 12:00:14.5, 0.5 s after the expiry. Its span of -1 s is 2 s away from the
             // duration of 1 s, so only the explicit check that closing follows opening can refuse
             // it.
             c["open_time"] = "11:59:45.5";
             c["closing_time"] = "11:59:44.5";
         }},
        {"displayed_payout_mismatch", [](Json&, Json& c, Json&) { c["displayed_payout"] = "$1.50"; }},
        {"displayed_profit_mismatch", [](Json&, Json& c, Json&) { c["displayed_profit"] = "$0.50"; }},
    };
    for (const ContradictionCase& c : cases) {
        SCOPED_TRACE(c.contradiction);
        Json e = expectation();
        Json k = card();
        Json previous = Json::object();
        c.change(e, k, previous);
        const Json r = match_card(e, k, previous);
        EXPECT_EQ(r["matched"], false);
        EXPECT_EQ(r["reason"], c.contradiction);
        // The whole list is compared, not just the reason. The reason is only the first
        // contradiction, so a second one set off by the same change would go unnoticed otherwise.
        EXPECT_EQ(r["contradictions"], Json::array({c.contradiction}));
    }
}

TEST(ClosedCardMatch, FieldMatchesNameTheMismatchedField) {
    Json k = card();
    k["stake"] = "$1.05";
    const Json r = match_card(expectation(), k);
    EXPECT_EQ(r["field_matches"]["stake"], "mismatch");
    EXPECT_EQ(r["field_matches"]["asset"], "match");
    EXPECT_EQ(r["core_matches"], Json({"asset", "direction"}));
    EXPECT_EQ(r["freshness"], "no_previous_fingerprint");
    // The altered card serves as the previous one. Its stake differs, so its fingerprint does too,
    // and the order's real card counts as fresh instead of as a repeat.
    const Json again = match_card(expectation(), card(),
                                                        Json{{"closed_card_fingerprint", closed_card_fingerprint(k)}});
    EXPECT_EQ(again["freshness"], "different_from_previous_card");
    EXPECT_EQ(again["previous_fingerprint"], closed_card_fingerprint(k));
}

// The Part's timing cases: page 12:00:00 seen at local 12:00:30, a card opened at 11:59:45
// (local 12:00:15) and closed at 12:00:45 (local 12:01:15), the order expiring at local 12:01:13.
Json timing_card(const char* open, const char* close) {
    Json k = card();
    k["open_time"] = open;
    k["closing_time"] = close;
    return k;
}

// Moving the submission or the expiry while the card stays put is another way to set a delta. The
// order's stated duration is left as it is, so the span check still measures against the original
// 60 s.
Json submitted_at(const char* submission, const char* expiry = "12:01:13") {
    Json e = expectation();
    e["submission_recorded_at"] = local(submission);
    e["expected_expiry_recorded_at"] = local(expiry);
    return e;
}

TEST(ClosedCardMatch, SecondPrecisionWindows) {
    struct Case {
        const char* name;
        Json expectation;
        Json card;
        bool matched;
        const char* reason;
        bool early_open;
    };
    // The card opens at local 12:00:15, so a submission at 12:00:12 is exactly 3 s before it and
    // 12:00:15.5 exactly 0.5 s after it. Both limits are inclusive. A closing text of 12:00:46.04
    // is local 12:01:16.04, 3.04 s after the expiry and just inside 3.05, while 46.06 is just
    // outside.
    const std::vector<Case> cases = {
        {"open 2 s late", submitted_at("12:00:13"), timing_card("11:59:45", "12:00:45"), true,
         "closed_card_strongly_attributed", false},
        {"open 3 s late", submitted_at("12:00:12"), timing_card("11:59:45", "12:00:45"), true,
         "closed_card_strongly_attributed", false},
        {"open 1 s early", submitted_at("12:00:16"), timing_card("11:59:45", "12:00:45"), false, "open_time_mismatch",
         false},
        {"open 0.5 s early", submitted_at("12:00:15.5"), timing_card("11:59:45", "12:00:45"), true,
         "closed_card_strongly_attributed", true},
        {"close 3.04 s late", submitted_at("12:00:13"), timing_card("11:59:45", "12:00:46.04"), true,
         "closed_card_strongly_attributed", false},
        {"close 3.06 s late", submitted_at("12:00:13"), timing_card("11:59:45", "12:00:46.06"), false,
         "closing_time_mismatch", false},
        {"close 1 s early", submitted_at("12:00:13", "12:01:16"), timing_card("11:59:45", "12:00:45"), true,
         "closed_card_strongly_attributed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = match_card(c.expectation, c.card);
        EXPECT_EQ(r["matched"], c.matched);
        EXPECT_EQ(r["reason"], c.reason);
        // The flag records an early opening that was accepted, not merely one that was seen: the
        // card that opened a full second early is refused and leaves it false.
        EXPECT_EQ(r["early_open_accepted"], c.early_open);
    }
    const Json early_close = match_card(submitted_at("12:00:13", "12:01:16"),
                                                              timing_card("11:59:45", "12:00:45"));
    EXPECT_EQ(early_close["early_close_accepted"], true);
}

TEST(ClosedCardMatch, MinutePrecisionTimes) {
    struct Case {
        const char* name;
        Json expectation;
        Json card;
        bool open_matched;
        std::optional<bool> span_consistent;  // absent: not judged
    };
    // From 11:59 to 12:02 is 180 s, 120 over the order's 60 and still allowed when both times hide
    // their seconds. From 11:59:45 to 12:02 is 135 s, and with one time exact a difference of 75
    // is too much. The expiry moves along with the closing minute so that only the span decides.
    const std::vector<Case> cases = {
        // 11:59 is local 11:59:30 to 12:00:30.
        {"submission inside the minute", submitted_at("12:00:13"), timing_card("11:59", "12:00:45"), true, true},
        {"submission at the minute's end", submitted_at("12:00:29.9"), timing_card("11:59", "12:00:45"), true, true},
        {"submission after the minute", submitted_at("12:00:31"), timing_card("11:59", "12:00:45"), false, true},
        // Both times to the minute: a span up to 120 s off the duration is consistent.
        {"both minutes, 120 s off", submitted_at("12:00:13", "12:03:00"), timing_card("11:59", "12:02"), true, true},
        {"both minutes, 180 s off", submitted_at("12:00:13", "12:04:00"), timing_card("11:59", "12:03"), true, false},
        {"one minute, 75 s off", submitted_at("12:00:13", "12:03:00"), timing_card("11:59:45", "12:02"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = match_card(c.expectation, c.card);
        const Json& timing = r["timing_matches"];
        EXPECT_EQ(std::find(timing.begin(), timing.end(), "open_time") != timing.end(), c.open_matched);
        const Json& corroborators = r["corroborators"];
        // The record has no field for the span verdict itself. Agreement shows as the
        // open_close_timeframe corroborator, so its presence in that list is what is tested.
        const bool consistent =
            std::find(corroborators.begin(), corroborators.end(), "open_close_timeframe") != corroborators.end();
        EXPECT_EQ(consistent, *c.span_consistent);
    }
    const Json inside = match_card(submitted_at("12:00:13"), timing_card("11:59", "12:00:45"));
    EXPECT_EQ(inside["matched"], true);
    // The minute's start is the instant compared: 11:59:30 against a submission at 12:00:13.
    EXPECT_DOUBLE_EQ(inside["timing_deltas"]["open_seconds"].get<double>(), -43.0);
}

// The same card is judged by both routes. It opens 2 s early and closes 1 s early, with a span of
// 6 s for a 5 s order. The route's early bound of 2.5 s accepts that, whereas the fallback allows
// only 0.5 s at the opening.
TEST(ClosedCardMatch, PageIdentityRouteForAFiveSecondOrder) {
    Json e = expectation();
    e["expiry"] = "00:05";
    e["timeframe"] = 5.0;
    e["timeframe_seconds"] = 5.0;
    e["submission_recorded_at"] = local("12:00:13");
    e["expected_expiry_recorded_at"] = local("12:00:18");
    // Opened 2 s before the submission (local 12:00:11), closed 4 s after it (local 12:00:17).
    Json k = card();
    k["timeframe"] = "00:00:05";
    k["open_time"] = "11:59:41";
    k["closing_time"] = "11:59:47";
    k["order_id"] = "2001";
    const Json routed = match_card(e, k);
    EXPECT_EQ(routed["matched"], true);
    EXPECT_EQ(routed["early_open_accepted"], true);
    EXPECT_EQ(routed["early_close_accepted"], true);
    EXPECT_EQ(routed["timing_policy"], Json::parse(R"({"policy":"page_identity_logical_period","early_seconds":2.5,
        "late_seconds":5.0,"duration_variation_seconds":2.5,"audited_period_cap_seconds":5.0})"));
    EXPECT_EQ(routed["early_open_tolerance_seconds"], 2.5);

    // Removing the id is the only change, so the refusal that follows is due to the route alone.
    // The early closing still fits the fallback's limit of 1 s, which is why the opening is the
    // reason given.
    k.erase("order_id");
    const Json fallback = match_card(e, k);
    EXPECT_EQ(fallback["matched"], false);
    EXPECT_EQ(fallback["reason"], "open_time_mismatch");
    EXPECT_EQ(fallback["timing_status"], "contradictory");

    // A three-second order: the route's bounds shrink to 1.5 s early and 3 s late.
    e["timeframe"] = 3.0;
    e["expiry"] = "00:03";
    e["expected_expiry_recorded_at"] = local("12:00:16");
    k["timeframe"] = "00:00:03";
    k["order_id"] = "2002";
    // The card's times are unchanged: it opens 2 s early against a bound of 1.5, and its span of 6
    // s is 3 s over the duration. It closes 1 s late, within the 3 s allowed, so the closing time
    // is not among the contradictions. An id does not rescue a card whose timing is implausible.
    const Json three = match_card(e, k);
    EXPECT_EQ(three["matched"], false);
    EXPECT_EQ(three["contradictions"], Json({"open_time_mismatch", "open_close_timeframe_mismatch"}));
}

TEST(ClosedCardMatch, IdentityRules) {
    // The previous card's order id again: rejected even though every detail agrees.
    Json k = card();
    k["order_id"] = "1001";
    const Json repeated = match_card(expectation(), k, Json{{"order_id", "1001"}});
    EXPECT_EQ(repeated["reason"], "closed_card_order_id_unchanged_since_previous_trade");
    EXPECT_EQ(repeated["freshness"], "unchanged_previous_card");

    // No order id and no payout percent: nothing tells this card apart from another like it.
    Json unreadable = card();
    // An unreadable percentage contradicts nothing, but it also takes away a detail that the
    // fingerprint fallback needs. The card is refused for lack of evidence, which is why the
    // record has no contradictions key.
    unreadable["payout_percent"] = "--";
    const Json insufficient = match_card(expectation(), unreadable);
    EXPECT_EQ(insufficient["matched"], false);
    EXPECT_EQ(insufficient["reason"], "closed_card_timing_identity_insufficient");
    EXPECT_FALSE(insufficient.contains("contradictions"));

    Json no_outcome = card();
    no_outcome["displayed_payout"] = "";
    // Knowing whose card it is does not suffice: without a readable payout there is no outcome to
    // report, so a card that passes the identity checks is still refused.
    EXPECT_EQ(match_card(expectation(), no_outcome)["reason"], "closed_card_outcome_unreadable");

    for (const Json& unavailable :
         {Json{{"tab", "opened"}, {"expanded", true}}, Json{{"tab", "closed"}, {"expanded", false}}, Json(nullptr)}) {
        SCOPED_TRACE(unavailable.dump());
        // The dumped text is compared so that an extra diagnostic key would fail. A card of
        // another tab, one not expanded, or no card at all must give this short form and nothing
        // more.
        EXPECT_EQ(match_card(expectation(), unavailable).dump(),
                  R"({"matched":false,"reason":"closed_card_unavailable"})");
    }
}

// The offer moved between the read and the press: the broker took the order at 89 % where 92 %
// was read. The order's own card, known by its page order id on the page-identity route, shows
// the payout the order settles at; any other card keeps the payout rule.
TEST(ClosedCardMatch, TheOrdersOwnCardByItsPageOrderIdSettlesAtItsPayout) {
    struct Case {
        const char* name;
        std::function<void(Json& expectation, Json& card, Json& previous)> change;
        bool matched;
        const char* outcome_or_reason;
        Texts contradictions;  // of a refused card
    };
    // At a stake of $1 the moved rate pays $1.89 on a win, a profit of $0.89. Each case passes its
    // own amounts, so the rate and the amounts can be made to agree or to conflict.
    const auto at_89 = [](Json& k, const char* payout, const char* profit) {
        k["payout_percent"] = "+89%";
        k["displayed_payout"] = payout;
        k["displayed_profit"] = profit;
    };
    const std::vector<Case> cases = {
        {"a win on its own card", [&](Json&, Json& k, Json&) { at_89(k, "$1.89", "+$0.89"); }, true, "win", {}},
        {"a loss on its own card", [&](Json&, Json& k, Json&) { at_89(k, "$0", "-$1"); }, true, "loss", {}},
        {"the card's id is the expected one", [&](Json& e, Json& k, Json&) {
             e["order_id"] = "1001";
             at_89(k, "$1.89", "+$0.89");
         }, true, "win", {}},
        {"a card without page order id", [&](Json&, Json& k, Json&) {
             k.erase("order_id");
             at_89(k, "$1.89", "+$0.89");
         }, false, "payout_percent_mismatch", {"payout_percent_mismatch", "displayed_payout_mismatch"}},
        {"the previous order's card", [&](Json&, Json& k, Json& p) {
             p["order_id"] = "1001";
             at_89(k, "$1.89", "+$0.89");
         }, false, "closed_card_order_id_unchanged_since_previous_trade",
         {"closed_card_order_id_unchanged_since_previous_trade", "payout_percent_mismatch", "displayed_payout_mismatch"}},
        {"another order's page order id", [&](Json& e, Json& k, Json&) {
             e["order_id"] = "1002";
             at_89(k, "$1.89", "+$0.89");
         }, false, "order_id_mismatch", {"order_id_mismatch", "payout_percent_mismatch", "displayed_payout_mismatch"}},
        {"its own id, opened too late for the route", [&](Json&, Json& k, Json&) {
             // The opening lies beyond the route's 5 s, and the span shrinks to 56 s, 4 s short of
             // the duration. Failing the route also takes away the card's right to set the payout,
             // so the ordinary payout contradictions come back.
             at_89(k, "$1.89", "+$0.89");
             k["open_time"] = "11:59:49.5";  // 6.5 s after the submission
         }, false, "payout_percent_mismatch",
         {"payout_percent_mismatch", "open_time_mismatch", "open_close_timeframe_mismatch", "displayed_payout_mismatch"}},
        {"its own id, paid at the payout read", [&](Json&, Json& k, Json&) { at_89(k, "$1.92", "+$0.92"); },
         false, "displayed_payout_mismatch", {"displayed_payout_mismatch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json e = expectation();
        Json k = card();
        k["order_id"] = "1001";
        // An unrelated previous id is the default, so that the card's 1001 counts as new. The case
        // of a repeated card overwrites it.
        Json previous{{"order_id", "1000"}};
        c.change(e, k, previous);
        const Json r = match_card(e, k, previous);
        EXPECT_EQ(r["matched"], c.matched) << r.dump();
        // The lookup supplies a default because a refused record has no outcome key. Indexing a
        // constant JSON object with a missing key is not allowed.
        EXPECT_EQ(r.value(c.matched ? "outcome" : "reason", Json()), c.outcome_or_reason);
        if (c.matched) {
            EXPECT_EQ(r.value("settlement_payout", Json()), Json::parse(R"({"read_before_press":0.92,"card":0.89,
                "reason":"broker_payout_on_the_orders_own_card"})"));
            EXPECT_EQ(r["field_matches"]["payout_percent"], "card_payout");
            EXPECT_DOUBLE_EQ(card_settlement_payout(r).value_or(0.0), 0.89);
            EXPECT_FALSE(r.contains("contradictions"));
        } else {
            EXPECT_EQ(r.value("contradictions", Json()), Json(c.contradictions));
            // A card can have its rate accepted and still be refused. In the last case 89 % stands
            // as the broker's rate, but the $1.92 shown does not fit the $1.89 it implies. The
            // record then names a settlement payout, and the accessor must still return nothing.
            EXPECT_FALSE(card_settlement_payout(r));
            // A payout still refused is a mismatch; one taken as the broker's is named so.
            const bool refused = std::find(c.contradictions.begin(), c.contradictions.end(),
                                           "payout_percent_mismatch") != c.contradictions.end();
            EXPECT_EQ(r["field_matches"]["payout_percent"], refused ? "mismatch" : "card_payout");
            EXPECT_EQ(r.contains("settlement_payout"), !refused);
        }
    }
    // The payout read before the press on the card: nothing to settle at, the card corroborates it.
    Json same = card();
    same["order_id"] = "1001";
    const Json agreed = match_card(expectation(), same, Json{{"order_id", "1000"}});
    EXPECT_EQ(agreed["matched"], true);
    EXPECT_FALSE(agreed.contains("settlement_payout"));
    EXPECT_FALSE(card_settlement_payout(agreed));
    // A record built by hand with a payout but matched false: the accessor has to look at the
    // verdict first, or an order could settle at the rate of a card that was refused.
    EXPECT_FALSE(card_settlement_payout(Json{{"matched", false}, {"settlement_payout", {{"card", 0.89}}}}));
}

TEST(ClosedCardMatch, TimesWithoutARelationshipAreNotGuessed) {
    Json k = card();
    // Without the relationship the card's clock texts have no zone and no date to hang on. They
    // are treated as unavailable, not as wrong, so the result is insufficient evidence and not a
    // time mismatch.
    k.erase("broker_local_clock_relationship");
    const Json r = match_card(expectation(), k);
    EXPECT_EQ(r["matched"], false);
    EXPECT_EQ(r["reason"], "closed_card_timing_identity_insufficient");
    EXPECT_EQ(r["timing_status"], "unavailable_unqualified");
    EXPECT_EQ(r["timing_unavailable_fields"], Json({"closing_time", "open_time"}));
    EXPECT_EQ(r["field_matches"]["open_time"], "unavailable");

    // The safe identity: the expected order id shown on the card, core details and duration agree.
    Json e = expectation();
    // The expectation has to name the id as well. The card then shows exactly the order that is
    // looked for, which can stand in for the missing times, whereas an id on the card alone would
    // only tell it from the previous one.
    e["order_id"] = "1001";
    k["order_id"] = "1001";
    const Json safe = match_card(e, k);
    EXPECT_EQ(safe["matched"], true);
    EXPECT_EQ(safe["outcome"], "win");

    // Card times written with their offset need no relationship.
    Json absolute = card();
    absolute.erase("broker_local_clock_relationship");
    // These instants are compared directly: 1 s after the submission at 12:00:13 and 1 s after the
    // expiry at 12:01:13, with a span of exactly 60 s.
    absolute["open_time"] = local("12:00:14");
    absolute["closing_time"] = local("12:01:14");
    EXPECT_EQ(match_card(expectation(), absolute)["matched"], true);
}

TEST(ClosedCardMatch, OutcomeShownByTheCard) {
    struct Case {
        const char* payout;
        const char* profit;
        const char* outcome;  // or the contradiction
        bool matched;
    };
    // For a stake of $1 at 92 % a win returns 1.92 with a profit of 0.92, a draw returns 1 with 0,
    // and a loss returns 0. A loss may show its profit as either zero or the stake with a minus
    // sign. The payout selects the outcome first, and a profit that does not fit it is then a
    // contradiction.
    const std::vector<Case> cases = {
        {"$1.92", "$0.92", "win", true},
        {"$1", "$0", "draw", true},
        {"$0", "$0.00", "loss", true},
        {"$0", "-1.00", "loss", true},
        {"$0", "-$1", "loss", true},
        {"$0", "-$0.50", "displayed_profit_mismatch", false},
        {"$1.50", "$0.50", "displayed_payout_mismatch", false},
        {"$1", "$0.50", "displayed_profit_mismatch", false},
        {"$1.92", "$0", "displayed_profit_mismatch", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.payout) + " " + c.profit);
        Json k = card();
        k["displayed_payout"] = c.payout;
        k["displayed_profit"] = c.profit;
        const Json r = match_card(expectation(), k);
        EXPECT_EQ(r["matched"], c.matched);
        EXPECT_EQ(c.matched ? r["outcome"] : r["reason"], c.outcome);
    }
    Json k = card();
    // The profit only confirms what the payout already says, so a card that lacks it still has an
    // outcome. The payout has no such substitute.
    k.erase("displayed_profit");
    EXPECT_EQ(match_card(expectation(), k)["outcome"], "win");
}

TEST(ClosedCardMatch, ToleranceIsAMagnitude) {
    Json k = card();
    k["stake"] = "$1.04";
    // The difference is 0.04. A tolerance of zero refuses it, and -0.05 accepts it because its
    // magnitude counts. Taken as it stands, a negative tolerance would admit no difference at all,
    // not even an equal stake.
    EXPECT_EQ(match_card(expectation(), k, nullptr, 0)["reason"], "stake_mismatch");
    EXPECT_EQ(match_card(expectation(), k, nullptr, -0.05)["matched"], true);
}

}  // namespace
}  // namespace varnix
