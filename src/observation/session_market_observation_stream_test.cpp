/*
 * Drives SessionMarketObservationStream through its public calls: Json samples go in through
 * record, and the tests read back held observations, epochs, feed-progress rows and tallies. Two
 * helpers build chart quotes and samples from another source, because the stream applies stricter
 * rules to chart quotes, and a third reduces a result to its sequence numbers. Steps inside a test
 * build on one another, since the current epoch, the sequence counter and the last quote marker
 * carry over from call to call until a reset. The randomised storage and tally tests compare the
 * stream with a simple recomputation instead of fixed values.
 */
#include "observation/session_market_observation_stream.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

namespace varnix {
namespace {

// Null arguments leave their keys out of the sample instead of storing null, because the stream
// treats a missing key and a present null differently.
Json chart(const char* symbol, double price, Json local_time = nullptr, Json marker = nullptr) {
    Json s = {{"price", price}, {"price_source", "chart_quote"}, {"chart_symbol", symbol}, {"usable", true}};
    if (!local_time.is_null())
        s["local_time"] = local_time;
    if (!marker.is_null())
        s["quote_update_identity"] = marker;
    return s;
}

// Names the asset directly and uses a price source other than chart_quote, which takes the sample
// out of the chart rules on asset mismatch, the usable flag and feed progress.
Json plain(Json asset, double price, Json local_time = nullptr) {
    Json s = {{"price", price}, {"price_source", "test_feed"}, {"asset", asset}};
    if (!local_time.is_null())
        s["local_time"] = local_time;
    return s;
}

// Keeps the order of the input, so comparing two results checks which observations came back and
// in what order.
std::vector<std::int64_t> sequences(const std::vector<MarketObservation>& list) {
    std::vector<std::int64_t> out;
    for (const auto& o : list) out.push_back(o.sequence);
    return out;
}

TEST(ObservationStream, ConstructionNormalisesLimits) {
    SessionMarketObservationStream defaults;
    EXPECT_EQ(defaults.max_observations, 20000);
    EXPECT_EQ(defaults.retention_seconds, 86400.0);
    EXPECT_EQ(defaults.max_epochs, 1024);
    EXPECT_EQ(defaults.current_freshness_seconds, 5.0);
    EXPECT_EQ(defaults.current_epoch().epoch, 1);
    EXPECT_FALSE(defaults.current_epoch().reason.has_value());

    // The values are, in order, max_observations, retention_seconds, max_epochs and
    // current_freshness_seconds. The text "0" is read as a number and raised to 1, a negative
    // retention switches it off, 2.7 is cut to 2, and an unreadable freshness becomes unset.
    SessionMarketObservationStream odd({"0", -5.0, 2.7, "x"});
    EXPECT_EQ(odd.max_observations, 1);
    EXPECT_FALSE(odd.retention_seconds.has_value());
    EXPECT_EQ(odd.max_epochs, 2);
    EXPECT_FALSE(odd.current_freshness_seconds.has_value());

    // The counts are stricter than the freshness above: an unreadable max_observations or a null
    // max_epochs throws instead of becoming unset.
    EXPECT_THROW(SessionMarketObservationStream({"abc"}), std::invalid_argument);
    EXPECT_THROW(SessionMarketObservationStream({10, 1.0, nullptr}), std::invalid_argument);
}

TEST(ObservationStream, FirstChartQuoteFillsEpochOne) {
    SessionMarketObservationStream stream;
    // The padded id comes back as "S1" in the observation below, so reset trims it. The 5.0
    // becomes the start of epoch one.
    stream.reset("  S1 ", 5.0, "2026-01-01T00:00:00+00:00");
    // Epoch one has no asset yet, so this quote fills it in and does not open epoch two; the
    // reason and start time given by reset stay. Marker 100 has no predecessor to compare with,
    // which makes it the baseline.
    auto o = stream.record(chart("EUR/USD OTC", 1.1, 10.0, 100));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->asset, "EURUSD_OTC");
    EXPECT_EQ(o->asset_label, "EUR/USD OTC");
    EXPECT_EQ(o->session_id, "S1");
    EXPECT_EQ(o->epoch, 1);
    EXPECT_EQ(o->monotonic_timestamp, 10.0);
    EXPECT_EQ(o->feed_progress_classification, QUOTE_IDENTITY_BASELINE);
    const auto epochs = stream.epochs();
    ASSERT_EQ(epochs.size(), 1u);
    EXPECT_EQ(epochs[0].asset, "EURUSD_OTC");
    EXPECT_EQ(epochs[0].reason, "session_start");
    EXPECT_EQ(epochs[0].began_monotonic, 5.0);
}

TEST(ObservationStream, AssetChangesAndRefusals) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    ASSERT_TRUE(stream.record(chart("EUR/USD", 1.1, 1.0, 1)));

    // A chart quote of another asset is refused and changes nothing.
    EXPECT_FALSE(stream.record(chart("GBP/USD", 1.3, 2.0, 2)));
    // The refused quote must leave no trace in the observations, the epochs or the feed-progress
    // rows, so each count still shows just the EUR/USD quote.
    EXPECT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream.epochs().size(), 1u);
    EXPECT_EQ(stream.quote_feed_progress_diagnostics().retained_record_count, 1);

    // A non-chart sample of another asset opens an epoch.
    auto o = stream.record(plain("GBP/USD", 1.3, 3.0),
                           {.phase = "paused", .provenance = "percentage_dialog_monitor"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->epoch, 2);
    // The refused quote used up no sequence number, and a new epoch does not restart the count, so
    // the second accepted sample gets 1.
    EXPECT_EQ(o->sequence, 1);
    EXPECT_EQ(o->phase, ObservationPhase::PAUSED);
    EXPECT_FALSE(o->feed_progress_classification.has_value());
    EXPECT_FALSE(o->feed_progress_baseline_reset);
    const ObservationEpoch current = stream.current_epoch();
    EXPECT_EQ(current.asset, "GBPUSD");
    EXPECT_EQ(current.reason, "asset_change");
    // The new epoch starts at the local_time of the sample that caused it.
    EXPECT_EQ(current.began_monotonic, 3.0);

    // Other refusals.
    EXPECT_FALSE(stream.record("not a record"));
    EXPECT_FALSE(stream.record(Json{{"price", "abc"}}));
    EXPECT_FALSE(stream.record(nullptr));
    // GBP/USD is the current asset by now, so the usable flag is the reason for this refusal and
    // not an asset mismatch.
    Json unusable = chart("GBP/USD", 1.3, 4.0);
    unusable["usable"] = false;
    EXPECT_FALSE(stream.record(unusable));
    // The same flag does not stop a sample from another source, so usable acts as a gate for chart
    // quotes.
    Json other_unusable = plain("GBP/USD", 1.3, 4.0);
    other_unusable["usable"] = false;
    EXPECT_TRUE(stream.record(other_unusable));
    Json no_symbol = chart("", 1.3, 4.0);
    EXPECT_FALSE(stream.record(no_symbol));
}

TEST(ObservationStream, ExpectedAssetInContextGatesChartQuotes) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // The expected asset is checked before the quote can touch the epoch: after the refusal epoch
    // one still has no asset.
    EXPECT_FALSE(stream.record(chart("EUR/USD", 1.1, 1.0), {.asset = "GBP/USD"}));
    EXPECT_FALSE(stream.current_epoch().asset.has_value());
    // Both names are compared in canonical form, where "eur usd" and "EUR/USD" become EURUSD.
    auto o = stream.record(chart("EUR/USD", 1.1, 1.0), {.asset = "eur usd"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->asset, "EURUSD");
    EXPECT_EQ(o->asset_label, "EUR/USD");  // the chart's label, not the expected one
}

TEST(ObservationStream, FieldFallbacksUseMissingKeysOnly) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // Most keys use the camelCase spelling, which is read because the snake_case key is absent.
    // The price is text and must come out as the number 1.5.
    Json s = {{"price", "1.5"},
              {"price_source", "chart_quote"},
              {"chartSymbol", "EUR/USD"},
              {"marketMeter", 55},
              {"brokerZone", "UTC+2"},
              {"activeTabId", "closed-trades-tab"},
              {"capturedAt", 1765000000000},
              {"local_time", 7.0},
              {"brokerTime", nullptr},
              {"broker_time", nullptr}};
    auto o = stream.record(s);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->price, 1.5);
    EXPECT_EQ(o->chart_symbol, "EUR/USD");
    EXPECT_EQ(o->chart_symbol_canonical, "EURUSD");
    EXPECT_EQ(o->market_meter, 55.0);
    EXPECT_EQ(o->broker_timezone, "UTC+2");
    EXPECT_EQ(o->active_tab_id, "closed-trades-tab");
    EXPECT_EQ(o->captured_at, 1765000000000);
    EXPECT_EQ(o->monotonic_timestamp, 7.0);
    EXPECT_FALSE(o->broker_time.has_value());  // present null wins over the fallback

    s["monotonic_timestamp"] = nullptr;  // present, so local_time is not consulted
    // A missing timestamp is no ground for refusal: the sample is recorded and simply has no time.
    auto untimed = stream.record(s);
    ASSERT_TRUE(untimed);
    EXPECT_FALSE(untimed->monotonic_timestamp.has_value());
}

TEST(ObservationStream, RetentionIsAnchoredOnNewestTimestamp) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // Without a time this observation cannot age out, so sequence 0 is still held at the end.
    stream.record(plain("EURUSD", 1.0));  // untimed
    stream.record(plain("EURUSD", 1.0, 0.0));
    // The default window is 86400 seconds, so the cutoff is now 86400.0 - 86400 = 0.0. The sample
    // at exactly 0.0 stays, which makes the limit inclusive.
    stream.record(plain("EURUSD", 1.0, 86400.0));
    EXPECT_EQ(stream.size(), 3u);
    // The cutoff moves to 0.5 and sequence 1 at 0.0 drops out, while the older untimed sequence 0
    // stays in front of the gap.
    stream.record(plain("EURUSD", 1.0, 86400.5));
    EXPECT_EQ(sequences(stream.observations()), (std::vector<std::int64_t>{0, 2, 3}));
    // The cutoff jumps to 413600, past both remaining timed samples, so one call can drop several.
    stream.record(plain("EURUSD", 1.0, 500000.0));
    EXPECT_EQ(sequences(stream.observations()), (std::vector<std::int64_t>{0, 4}));
}

// An untimed first observation pins the oldest end while retention keeps dropping timed ones behind
// it: the stream must stay right (and bounded) through many such drops.
TEST(ObservationStream, RetentionDropsBehindAnUntimedFirstObservation) {
    ObservationStreamLimits limits;
    // The cap lies well above what a ten second window holds here, so retention does the dropping
    // and the count bound never removes sequence 0.
    limits.max_observations = 50;
    limits.retention_seconds = 10.0;
    SessionMarketObservationStream stream(limits);
    stream.reset("S1");
    stream.record(plain("EURUSD", 1.0));  // sequence 0, untimed
    for (int i = 1; i <= 5000; ++i) {
        // Every third sample arrives late by more than the window and is dropped at once.
        const double t = (i % 3 == 0) ? i - 30.0 : static_cast<double>(i);
        // At i = 9 the time is -21 while the newest is 8, giving a cutoff of -2, so the sample is
        // dropped on arrival. It still uses up a sequence number, which keeps the sequence equal
        // to i.
        stream.record(plain("EURUSD", 1.0, t));
    }
    const auto held = stream.observations();
    std::vector<std::int64_t> expected{0};
    // With 5000 as the newest time the cutoff is 4990, inclusive. The late samples 4992, 4995 and
    // 4998 are gone, which leaves eight timed observations behind sequence 0.
    for (int i = 4990; i <= 5000; ++i) {
        if (i % 3 != 0)
            expected.push_back(i);
    }
    EXPECT_EQ(sequences(held), expected);
    EXPECT_EQ(stream.size(), expected.size());
    // The first expected entry is skipped because an untimed observation belongs to no time
    // window.
    EXPECT_EQ(sequences(stream.within_time_window(4990.0, 5000.0)),
              std::vector<std::int64_t>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(stream.recent(2).back().sequence, 5000);
    EXPECT_EQ(stream.latest()->sequence, 5000);
}

TEST(ObservationStream, CountBoundKeepsNewestUnderLoad) {
    SessionMarketObservationStream small({3});
    for (int i = 0; i < 4; ++i) small.record(plain("EURUSD", 1.0 + i, i));
    EXPECT_EQ(sequences(small.observations()), (std::vector<std::int64_t>{1, 2, 3}));

    SessionMarketObservationStream stream({100});
    stream.reset("S1");
    // The times span 999 seconds, far less than the default retention, so the count bound alone
    // decides what is held.
    for (int i = 0; i < 1000; ++i) stream.record(chart("EUR/USD", 1.0 + i * 1e-4, i, i));
    const auto held = stream.observations();
    ASSERT_EQ(held.size(), 100u);
    EXPECT_EQ(held.front().sequence, 900);
    EXPECT_EQ(held.back().sequence, 999);
    EXPECT_EQ(stream.within_time_window(0, 1e9).size(), 100u);
    const auto progress = stream.quote_feed_progress_diagnostics();
    EXPECT_EQ(progress.retained_record_count, 100);  // min(max_observations, 512)
    // The diagnostics show at most 16 of the 100 retained rows here, and the truncated flag says
    // that there are more.
    EXPECT_EQ(progress.recent_record_tail.size(), 16u);
    EXPECT_TRUE(progress.recent_record_tail_truncated);
    EXPECT_EQ(progress.recent_record_tail.back().sequence, 999);
    // The first of the 1000 quotes is the baseline and the other 999 change marker and price. The
    // counts run since the reset and are not reduced when old rows are dropped.
    EXPECT_EQ(progress.classification_counts.at(NEW_QUOTE_PRICE_CHANGED), 999);
}

TEST(ObservationStream, LatestCurrentFreshness) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // With neither an asset argument nor an asset in the epoch there is nothing to look up, so the
    // result is empty.
    EXPECT_FALSE(stream.latest_current(nullptr, nullptr, 1.0));  // no asset yet
    stream.record(chart("EUR/USD", 1.1, 100.0));
    // The fields follow the argument order of latest_current. A null asset means the one of the
    // current epoch, and a null freshness means the default of five seconds.
    struct Case {
        Json asset;
        Json freshness;
        Json now;
        bool found;
    };
    // The quote was taken at 100, so its age is now - 100: exactly 5 still counts as current, 5.01
    // does not, and a now of 99 lies before the quote and finds nothing. A freshness of 10 accepts
    // age 9. Negative or unreadable values give no result instead of falling back to the default.
    const Case cases[] = {
        {nullptr, nullptr, 105.0, true},  {nullptr, nullptr, 105.01, false}, {nullptr, nullptr, 99.0, false},
        {"EURUSD", nullptr, 100.0, true}, {"GBPUSD", nullptr, 100.0, false}, {nullptr, 10.0, 109.0, true},
        {nullptr, -1.0, 100.0, false},    {nullptr, "abc", 100.0, false},    {nullptr, nullptr, "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream.latest_current(c.asset, c.freshness, c.now).has_value(), c.found)
            << c.asset.dump() << " " << c.freshness.dump() << " " << c.now.dump();
    }
    // A new epoch of the same asset never falls back to the older one.
    stream.begin_epoch("EUR/USD", 101.0, nullptr, "target_page_recovery");
    EXPECT_FALSE(stream.latest_current(nullptr, nullptr, 101.0));
}

TEST(ObservationStream, RecentLimitsAndFilters) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    stream.record(plain("EURUSD", 1.0, 1.0), {.phase = "idle"});
    stream.record(plain("EURUSD", 2.0, 2.0), {.phase = "active_trade", .trade_id = "T1"});
    stream.record(plain("EURUSD", 3.0, 3.0), {.phase = "idle"});
    // Zero, negative and unreadable limits give an empty list, whereas a null or omitted limit
    // below returns everything that matches.
    for (const Json& limit : {Json(0), Json(-1), Json("x")})
        EXPECT_TRUE(stream.recent(limit).empty()) << limit;
    // The limit may be text. It picks the newest two but returns them oldest first.
    EXPECT_EQ(sequences(stream.recent("2")), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(sequences(stream.recent()), (std::vector<std::int64_t>{0, 1, 2}));
    // The phase filter ignores case and surrounding blanks.
    EXPECT_EQ(sequences(stream.recent(nullptr, {{"phase", " IDLE "}})), (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(sequences(stream.recent(1, {{"phase", "idle"}})), (std::vector<std::int64_t>{2}));
    // The asset filter is brought to canonical form before comparing, so the slash and lower case
    // do not matter.
    EXPECT_EQ(sequences(stream.recent(nullptr, {{"asset", "eur/usd"}})),
              (std::vector<std::int64_t>{0, 1, 2}));
    // A null filter value sets no condition: it does not mean "has no trade id", or sequence 1
    // with T1 would be missing.
    EXPECT_EQ(sequences(stream.recent(nullptr, {{"trade_id", nullptr}})),
              (std::vector<std::int64_t>{0, 1, 2}));
    // An unknown field name matches nothing; it is not ignored.
    EXPECT_TRUE(stream.recent(nullptr, {{"no_such_field", 1}}).empty());
    EXPECT_EQ(stream.latest({{"trade_id", "T1"}})->sequence, 1);
    EXPECT_EQ(stream.latest()->sequence, 2);
    EXPECT_FALSE(stream.latest({{"price", 9.0}}));
    EXPECT_EQ(stream.latest({{"price", 2}})->sequence, 1);  // 2 == 2.0
}

TEST(ObservationStream, TimeWindowEdges) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // Out-of-order and untimed observations.
    for (double t : {5.0, 7.5, 6.0, 10.0, 4.999}) stream.record(plain("EURUSD", t, t));
    stream.record(plain("EURUSD", 1.0));
    // Both ends belong to the window, so 5.0 and 10.0 are in and 4.999 is out. Results keep
    // recording order, which puts 7.5 before 6.0.
    EXPECT_EQ(sequences(stream.within_time_window(5, 10)), (std::vector<std::int64_t>{0, 1, 2, 3}));
    // Bounds given in reverse are swapped and select the same window.
    EXPECT_EQ(sequences(stream.within_time_window(10, 5)), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(sequences(stream.within_time_window(6.0, 6.0)), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(sequences(stream.within_time_window("5", 6, {{"price", 6.0}})), (std::vector<std::int64_t>{2}));
    // A null or infinite bound gives an empty result and does not mean an open end.
    EXPECT_TRUE(stream.within_time_window(nullptr, 10).empty());
    EXPECT_TRUE(stream.within_time_window(0, "inf").empty());
    EXPECT_TRUE(stream.within_time_window(10.0001, 20).empty());
}

// The trace readers' chart-quote points answer as the filtered time window does, out-of-order
// times, other sources, assets, epochs and sessions included.
TEST(ObservationStream, ChartQuotePointsMatchTheFilteredTimeWindow) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    stream.ensure_current_asset("EURUSD");
    for (double t : {5.0, 7.5, 6.0, 10.0, 4.999}) stream.record(chart("EURUSD", t, t));
    stream.record(plain("EURUSD", 2.0, 6.5));      // not a chart quote
    stream.record(chart("GBPUSD", 3.0, 6.7));      // another asset: refused or filed elsewhere
    stream.record(chart("EURUSD", 4.0));           // untimed
    // This copy keeps the number of epoch one for the queries below, after begin_epoch has made
    // another epoch current.
    const ObservationEpoch first = stream.current_epoch();
    stream.begin_epoch("EURUSD", 8.0);
    stream.record(chart("EURUSD", 9.0, 9.0));      // the next epoch
    // Turns the chart points into sequence numbers so that they can be compared directly with the
    // filtered window, and checks the symbol of each point on the way.
    const auto points = [&](double a, double b, std::int64_t epoch, const std::optional<std::string>& session) {
        std::vector<std::int64_t> out;
        for (const auto& p : stream.chart_quotes_within(a, b, epoch, "EURUSD", session)) {
            EXPECT_EQ(*p.chart_symbol, "EURUSD");
            out.push_back(p.sequence);
        }
        return out;
    };
    for (const ObservationEpoch& epoch : {first, stream.current_epoch()}) {
        // These filters spell out the conditions that chart_quotes_within takes as arguments or
        // applies by itself, so both calls must select the same observations.
        const ObservationFilters filters{{"epoch", epoch.epoch}, {"asset", "EURUSD"}, {"price_source", "chart_quote"}};
        // The windows cover a normal range, reversed bounds, a single instant, everything, and a
        // range past the last quote.
        for (const auto& [a, b] : std::vector<std::pair<double, double>>{{5, 10}, {10, 5}, {6, 6}, {0, 100}, {10.5, 20}}) {
            EXPECT_EQ(points(a, b, epoch.epoch, std::nullopt), sequences(stream.within_time_window(a, b, filters)))
                << a << " " << b;
        }
    }
    // Five timed quotes were recorded in epoch one; the untimed one falls in no window. Naming
    // another session finds nothing, while an absent session sets no condition.
    EXPECT_EQ(points(0, 100, first.epoch, std::string("S1")).size(), 5u);
    EXPECT_TRUE(points(0, 100, first.epoch, std::string("S2")).empty());
    EXPECT_TRUE(stream.chart_quotes_within(0, std::numeric_limits<double>::infinity(), first.epoch, "EURUSD").empty());
    // Points come in recording order, so index 1 is the quote at 7.5 although 6.0 is earlier in
    // time.
    const auto ordered = stream.chart_quotes_within(0, 100, first.epoch, "EURUSD");
    EXPECT_EQ(ordered[1].monotonic_timestamp, 7.5);
    EXPECT_EQ(ordered[1].price, 7.5);
}

TEST(ObservationStream, EnsureCurrentAssetAndEpochCap) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // A text made up of separators names no asset, so the current epoch comes back unchanged and
    // still without one.
    EXPECT_EQ(stream.ensure_current_asset("/-/").epoch, 1);
    EXPECT_FALSE(stream.current_epoch().asset.has_value());
    // Filling in an asset that was still empty keeps the epoch number and its session_start
    // reason. A different asset further down opens epoch two with the reason passed in.
    ObservationEpoch filled = stream.ensure_current_asset("EUR/USD", 3.0);
    EXPECT_EQ(filled.epoch, 1);
    EXPECT_EQ(filled.asset, "EURUSD");
    EXPECT_EQ(filled.reason, "session_start");
    EXPECT_EQ(stream.ensure_current_asset("eurusd").epoch, 1);
    ObservationEpoch changed = stream.ensure_current_asset("GBP/USD", 4.0, "t", "authoritative_asset_change");
    EXPECT_EQ(changed.epoch, 2);
    EXPECT_EQ(changed.reason, "authoritative_asset_change");
    EXPECT_EQ(changed.began_at, "t");

    SessionMarketObservationStream capped;
    // Construction already makes epoch 1, so 1024 more reach number 1025. That is one above the
    // cap of 1024, and epoch 1 is dropped.
    for (int i = 0; i < 1024; ++i) capped.begin_epoch();
    const auto epochs = capped.epochs();
    ASSERT_EQ(epochs.size(), 1024u);
    EXPECT_EQ(epochs.front().epoch, 2);
    EXPECT_EQ(capped.current_epoch().epoch, 1025);
}

TEST(ObservationStream, FeedProgressEvidenceWithoutObservation) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    // No current asset yet.
    EXPECT_FALSE(stream.record_quote_feed_progress(chart("EUR/USD", 1.0, 1.0, 100)));
    stream.ensure_current_asset("EUR/USD");
    EXPECT_FALSE(stream.record_quote_feed_progress(chart("GBP/USD", 1.0, 1.0, 100)));
    EXPECT_FALSE(stream.record_quote_feed_progress(plain("EURUSD", 1.0, 1.0)));
    auto row = stream.record_quote_feed_progress(chart("EUR/USD", 1.0, 1.0, 100));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["classification"], QUOTE_IDENTITY_BASELINE);
    EXPECT_EQ((*row)["provenance"], "page_liveness_snapshot");
    EXPECT_EQ(stream.size(), 0u);

    // Both calls share one marker history: 101 is compared with the 100 seen above, and the price
    // is the same, hence a new quote with unchanged price. The sequence is still 0 because
    // evidence alone uses no number.
    auto o = stream.record(chart("EUR/USD", 1.0, 2.0, 101));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sequence, 0);
    EXPECT_EQ(o->feed_progress_classification, NEW_QUOTE_PRICE_UNCHANGED);
    EXPECT_EQ(o->previous_quote_update_identity, 100);
}

TEST(ObservationStream, FeedProgressLivenessEvidence) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    struct Refusal {
        Json start, end, session, asset;
        const char* reason;
    };
    // No asset is known at this point, so the last reason would fit the other rows too. That they
    // report their own reason shows that window and session are checked before the asset.
    const Refusal refusals[] = {
        {nullptr, 10, nullptr, nullptr, "monotonic_window_unavailable"},
        {10, 5, nullptr, nullptr, "monotonic_window_invalid"},
        {0, 10, "S2", nullptr, "session_mismatch"},
        {0, 10, nullptr, nullptr, "asset_unavailable"},
    };
    for (const auto& r : refusals) {
        auto e = stream.feed_progress_liveness_evidence(r.start, r.end, r.session, r.asset);
        EXPECT_FALSE(e.feed_progressed);
        EXPECT_EQ(e.reason, r.reason);
        EXPECT_EQ(to_json(e).size(), 2u);
    }
    stream.record(chart("EUR/USD", 1.0, 1.0, 100));
    EXPECT_EQ(stream.feed_progress_liveness_evidence(0, 10, nullptr, "GBP/USD").reason, "asset_mismatch");

    // The baseline quote has no predecessor and so proves no progress. An empty reason separates
    // "looked and found none" from the refusals above.
    auto none = stream.feed_progress_liveness_evidence(0, 10, "S1", "EURUSD");
    EXPECT_FALSE(none.feed_progressed);
    EXPECT_FALSE(none.reason.has_value());
    EXPECT_EQ(none.observation_epoch, 1);

    stream.record(chart("EUR/USD", 1.0, 2.0, 101));
    stream.record(chart("EUR/USD", 1.1, 3.0, 102));
    // Repeating marker 102 is not a new quote and adds no progress.
    stream.record(chart("EUR/USD", 1.1, 4.0, 102));
    // Markers 101 and 102 lie in the window and count as two steps; the details describe the
    // latest one. The window from 3.5 to 4.0 holds just the repeated 102, so it shows no progress.
    auto e = stream.feed_progress_liveness_evidence(0, 3.0);
    EXPECT_TRUE(e.feed_progressed);
    EXPECT_EQ(e.positive_observation_count, 2);
    EXPECT_EQ(e.feed_progress_classification, NEW_QUOTE_PRICE_CHANGED);
    EXPECT_EQ(e.quote_update_identity, 102);
    EXPECT_EQ(e.previous_quote_update_identity, 101);
    EXPECT_EQ(e.provenance, "market_observation");
    EXPECT_FALSE(stream.feed_progress_liveness_evidence(3.5, 4.0).feed_progressed);
}

TEST(ObservationStream, ResetStartsAnEmptyContext) {
    SessionMarketObservationStream stream;
    stream.reset("S1");
    stream.record(chart("EUR/USD", 1.0, 1.0, 100));
    // Moves the stream to epoch two so that the reset can be seen to go back to number one.
    stream.begin_epoch("GBP/USD");
    ObservationEpoch e = stream.reset("S2", 9.0);
    EXPECT_EQ(e.epoch, 1);
    EXPECT_EQ(e.session_id, "S2");
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.epochs().size(), 1u);
    EXPECT_TRUE(stream.quote_feed_progress_diagnostics().classification_counts.empty());
    // Marker 100 was already seen before the reset. Getting the baseline again shows that the
    // marker history was cleared as well.
    EXPECT_EQ(stream.record(chart("EUR/USD", 1.0, 2.0, 100))->feed_progress_classification,
              QUOTE_IDENTITY_BASELINE);
    stream.reset();
    EXPECT_FALSE(stream.session_id().has_value());
}

TEST(ObservationStream, ConcurrentRecordersGetDistinctSequences) {
    // Four threads record 250 samples each, twice the cap, so dropping also happens under
    // contention. The times stay below 3250 seconds and retention plays no part.
    SessionMarketObservationStream stream({500});
    stream.reset("S1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The window queries of one thread can overlap with the recording of another.
        threads.emplace_back([&stream, t] {
            for (int i = 0; i < 250; ++i) stream.record(plain("EURUSD", 1.0, t * 1000 + i));
            for (int i = 0; i < 50; ++i) stream.within_time_window(0, 1e6);
        });
    }
    for (auto& th : threads) th.join();
    const auto held = stream.observations();
    ASSERT_EQ(held.size(), 500u);
    // A thousand accepted samples take the numbers 0 to 999, so the newest 500 start at 500. A
    // number handed out twice would leave the last one below 999.
    EXPECT_EQ(held.front().sequence, 500);
    EXPECT_EQ(held.back().sequence, 999);
}

// The ring storage against a plain model of the rules (count bound, then retention anchored on the
// newest timestamp held): growth, wrap-around, emptied slots in the middle and their compaction,
// out-of-order and untimed samples, and a reset that keeps the storage.
TEST(ObservationStream, StorageMatchesAPlainModel) {
    struct Held {
        std::int64_t sequence;
        std::optional<double> t;
    };
    ObservationStreamLimits limits;
    limits.max_observations = 37;
    limits.retention_seconds = 20.0;
    SessionMarketObservationStream stream(limits);
    std::vector<Held> model;
    std::int64_t next = 0;
    // The fixed seed makes a failing step repeatable with the same standard library.
    std::mt19937 random(12);
    std::uniform_int_distribution<int> kind(0, 9);
    // Lateness reaches 30 seconds against a retention of 20, so a late sample may expire on
    // arrival or later, between observations that stay.
    std::uniform_real_distribution<double> jitter(0.0, 30.0);
    double clock = 0;
    for (int step = 0; step < 6000; ++step) {
        if (step == 3000) {
            stream.reset("S2");
            model.clear();
            next = 0;
        }
        std::optional<double> t;
        // One sample in ten is untimed, two are late and seven move the clock on by half a second.
        const int k = kind(random);
        if (k == 0) {
            // untimed
        } else if (k <= 2) {
            t = clock - jitter(random);  // late, sometimes past the window
        } else {
            clock += 0.5;
            t = clock;
        }
        ASSERT_TRUE(stream.record(plain("EURUSD", 1.0, t ? Json(*t) : Json(nullptr))));
        model.push_back({next++, t});
        if (static_cast<std::int64_t>(model.size()) > limits.max_observations.get<std::int64_t>())
            model.erase(model.begin());
        // The newest time is looked for after the count bound has removed the oldest entry, so a
        // dropped observation no longer sets the cutoff. Reversing the two steps could change what
        // is kept.
        std::optional<double> newest;
        for (const Held& h : model) {
            if (h.t && (!newest || *h.t > *newest))
                newest = h.t;
        }
        if (newest) {
            // The comparison is strict, so an observation exactly 20 seconds behind the newest
            // stays. Untimed ones are never removed here.
            std::erase_if(model, [&](const Held& h) { return h.t && *h.t < *newest - 20.0; });
        }

        // The model is updated on every step but compared on every seventh, so several changes can
        // build up between two checks.
        if (step % 7 != 0)
            continue;
        std::vector<std::int64_t> all;
        for (const Held& h : model) all.push_back(h.sequence);
        ASSERT_EQ(sequences(stream.observations()), all) << "step " << step;
        ASSERT_EQ(stream.size(), all.size());
        // The model cannot be empty here: either the sample of this step is held, or the newer one
        // that made it expire is.
        ASSERT_EQ(stream.latest()->sequence, all.back());
        const std::vector<std::int64_t> tail(all.end() - std::min<std::ptrdiff_t>(5, all.size()), all.end());
        ASSERT_EQ(sequences(stream.recent(5)), tail);
        const double a = clock - jitter(random);
        const double b = a + jitter(random) / 3;
        std::vector<std::int64_t> window;
        for (const Held& h : model) {
            if (h.t && *h.t >= a && *h.t <= b)
                window.push_back(h.sequence);
        }
        // The bounds are passed in reverse on purpose, since b is never below a; the stream has to
        // swap them.
        ASSERT_EQ(sequences(stream.within_time_window(b, a)), window) << "step " << step;
    }
}

// The tallies are the counts a pass over every held observation gives, with the first, the latest
// and the tail of the held ones: at every step, also after the count bound and retention have
// dropped some, out of recording order included, and after the texts of dropped observations have
// left and others took their place.
TEST(ObservationStream, TalliesMatchAPassOverTheHeldObservations) {
    SessionMarketObservationStream stream({50, 30.0});
    stream.reset("S1");
    std::mt19937 random(7);
    // The null entries give some samples no phase or provenance, so the tallies must handle
    // missing values too.
    const char* phases[] = {"active_trade", "idle", nullptr, "paused"};
    const char* provenances[] = {"active_trade_sampler", "session_market_observer", nullptr, "special_trace"};
    // Recounts the held observations one by one and expects the tallies to agree. The step number
    // appears only in failure messages.
    const auto check = [&stream](int step) {
        const auto held = stream.observations();
        ObservationTallies expected;
        for (const auto& o : held) {
            ++expected.by_phase[o.phase];
            // An absent text becomes an empty optional, so observations without a provenance are
            // counted under a key of their own.
            ++expected.by_provenance[o.provenance.to_optional()];
            ++expected.by_asset[o.asset.to_optional()];
            ++expected.by_epoch[o.epoch];
            // Trade ids are tallied for the active_trade phase alone; an id on a sample of another
            // phase is not counted.
            if (o.phase == ObservationPhase::ACTIVE_TRADE) ++expected.active_trade_by_trade_id[o.trade_id.to_optional()];
        }
        // A limit of 0 asks for no tail, 3 for a short one, and held.size() + 5 for more than
        // there is, which must give everything held.
        for (const std::size_t limit : {std::size_t{0}, std::size_t{3}, held.size() + 5}) {
            const ObservationTallies got = stream.observation_tallies(limit);
            ASSERT_EQ(got.count, held.size()) << "step " << step;
            ASSERT_EQ(got.by_phase, expected.by_phase) << "step " << step;
            ASSERT_EQ(got.by_provenance, expected.by_provenance) << "step " << step;
            ASSERT_EQ(got.by_asset, expected.by_asset) << "step " << step;
            ASSERT_EQ(got.by_epoch, expected.by_epoch) << "step " << step;
            ASSERT_EQ(got.active_trade_by_trade_id, expected.active_trade_by_trade_id) << "step " << step;
            ASSERT_EQ(got.first.has_value(), !held.empty());
            ASSERT_EQ(got.latest.has_value(), !held.empty());
            if (!held.empty()) {
                EXPECT_EQ(got.first->sequence, held.front().sequence);
                EXPECT_EQ(got.latest->sequence, held.back().sequence);
            }
            // The limit is clamped to the number held, as stepping back past the beginning would
            // be undefined.
            const std::vector<MarketObservation> tail(
                held.end() - static_cast<std::ptrdiff_t>(std::min(limit, held.size())), held.end());
            ASSERT_EQ(sequences(got.tail), sequences(tail)) << "step " << step << ", limit " << limit;
        }
    };
    for (int i = 0; i < 400; ++i) {
        // Every ninth sample is untimed. The others advance by 0.7 less a random 0 to 4 seconds,
        // so many arrive out of time order.
        const Json time = i % 9 == 0 ? Json(nullptr) : Json(i * 0.7 - static_cast<double>(random() % 5));
        // Every seventeenth sample switches the asset and the next one switches back. Each switch
        // opens an epoch, which spreads the counts over several assets and epochs.
        Json sample = plain(i % 17 == 0 ? "GBP/USD" : "EUR/USD", 1.0 + i, time);
        const auto pick = [&random](const auto& texts) {
            const char* text = texts[random() % std::size(texts)];
            return text ? Json(text) : Json(nullptr);
        };
        // A trade id per few observations, as orders follow one another; some have none.
        const Json trade = random() % 4 == 0 ? Json(nullptr) : Json("T" + std::to_string(i / 6));
        if (i == 200) stream.begin_epoch("EUR/USD", nullptr, nullptr, "asset_change");
        stream.record(sample, {.phase = pick(phases), .provenance = pick(provenances), .trade_id = trade});
        if (i % 7 == 0 || i > 390) check(i);
        // A failed ASSERT inside the lambda leaves just the lambda, so the loop has to stop here
        // itself.
        if (testing::Test::HasFatalFailure()) return;
    }
    stream.reset("S2");
    // Nothing is held after the reset, so this run checks that first and latest are absent. The -1
    // marks it in failure messages.
    check(-1);
    const ObservationTallies empty = stream.observation_tallies(25);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_TRUE(empty.tail.empty() && empty.by_phase.empty());
}

// Repeated texts are shared through a pool that starts over when full; what was handed out before
// stays right, equal by content to what is handed out after, and outlives a reset.
TEST(ObservationStream, SharedTextsSurviveThePoolStartingOver) {
    // The cap has to exceed the number of samples recorded here, or sequence 0 would be dropped
    // and the check on the front of the held list would fail.
    SessionMarketObservationStream stream({5000});
    stream.reset("3f1c8e5a-2b7d-4c19-9a0e-6d5b4f3a2c1e");
    const ObservationContext context{nullptr, "active_trade", "active_trade_sampler",
                                     "trade-0000-long-enough-id"};
    const auto first = stream.record(chart("EUR/USD OTC", 1.5, 1.0, 1), context);
    ASSERT_TRUE(first);
    // Taken before the pool starts over, as the reference for the same observation read back
    // later.
    const Json first_dict = observation_as_dict(*first);
    // Each round brings a new trade id, three times as many as the pool takes, so it must start
    // over more than once while the first observation is still held.
    for (std::size_t i = 1; i <= 3 * TextPool::MAX_TEXTS; ++i) {
        const std::string trade = "trade-" + std::to_string(i) + "-long-enough-id";
        ASSERT_TRUE(stream.record(chart("EUR/USD OTC", 1.5, 1.0 + i, 1 + i),
                                  {nullptr, "active_trade", "active_trade_sampler", trade}));
    }
    const auto again = stream.record(chart("EUR/USD OTC", 1.5, 9999.0, 9999), context);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->trade_id, first->trade_id);
    EXPECT_EQ(again->session_id, first->session_id);
    EXPECT_EQ(again->provenance, "active_trade_sampler");

    const auto held = stream.observations();
    ASSERT_EQ(held.front().sequence, 0);
    EXPECT_EQ(observation_as_dict(held.front()), first_dict);
    EXPECT_EQ(first_dict["trade_id"], "trade-0000-long-enough-id");
    EXPECT_EQ(first_dict["session_id"], "3f1c8e5a-2b7d-4c19-9a0e-6d5b4f3a2c1e");
    EXPECT_EQ(first_dict["provenance"], "active_trade_sampler");
    EXPECT_EQ(first_dict["feed_progress_classification"], QUOTE_IDENTITY_BASELINE);

    // Filters compare by content, whichever pool generation a text came from.
    const ObservationFilters by_trade{{"trade_id", "trade-0000-long-enough-id"}};
    // The ids in the loop start at "trade-1-", so none equals the first one, and exactly the first
    // and the last observation match.
    EXPECT_EQ(sequences(stream.recent(nullptr, by_trade)), (std::vector<std::int64_t>{0, again->sequence}));
    EXPECT_EQ(stream.recent(nullptr, {{"provenance", "active_trade_sampler"}}).size(), held.size());

    stream.reset("S2");
    EXPECT_EQ(observation_as_dict(held.front()), first_dict);
    EXPECT_EQ(*first->asset, "EURUSD_OTC");
    const auto after = stream.record(chart("EUR/USD OTC", 1.5, 1.0, 1), context);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->trade_id, first->trade_id);
    EXPECT_EQ(after->asset, first->asset);
    EXPECT_EQ(after->session_id, "S2");
}

}  // namespace
}  // namespace varnix
