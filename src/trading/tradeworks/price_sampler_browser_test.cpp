// The in-trade sampler on the fake platform in the binary's headless Chromium: real chart reads
// through the page facade, a live price feed, the trade schedule with its dense final window, the
// halving of the kept samples, and the sampler reading the page at the same time as the passive
// observer and a page-client read, with no lock between them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/pageclient/page_client_component.hpp"
#include "browser/pageclient/varnix_page.hpp"
#include "observation/session_market_observation_controller.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/price_sampler.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

// Registers a set of page components in which just the page client is filled in. SetUp runs it for
// each test, ahead of the first platform call.
void register_page_client() {
    PageComponents components;
    components.client = make_page_client_component();
    register_page_components(components);
}

// Reads the bounded log, not the counts, so it shows the whole schedule only while the number of
// reads stays under max_diagnostics.
std::vector<std::string> phases_of(const json& trace) {
    std::vector<std::string> phases;
    for (const json& entry : trace["sampling_diagnostics"]) phases.push_back(entry["phase"]);
    return phases;
}

// The key must be one the sampler writes: operator[] on a const JSON object does not insert a
// missing key, and using one is undefined.
std::int64_t count_of(const json& trace, const char* key) {
    return trace["sampling_diagnostic_counts"][key].get<std::int64_t>();
}

// Puts the fake platform into the same state before each test: reset with the feed paused, then a
// feed with a fixed seed. TearDown stops the feed, and googletest runs it after a failed assertion
// too.
class PriceSamplerOnPage : public FakePlatformSuite {
  protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_page_client();
        // A quote every 20 ms, so the window sees the price move.
        call_platform(*tab_, "reset", json::array({json{{"feed", "paused"}, {"tradesTab", "closed"}}}));
        // The reset has to come first, since it leaves the feed paused; started before it, the
        // feed would be paused again and the price would stand still.
        call_platform(*tab_, "startFeed", json::array({json{{"seed", 7}, {"intervalMs", 20}}}));
    }
    void TearDown() override { call_platform(*tab_, "stopFeed", json::array()); }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
};

// Runs a three-second trade in real time. Read times vary with the machine, so the test checks
// order, limits and agreement between counts rather than exact instants.
TEST_F(PriceSamplerOnPage, TradeWindowSamplesRegularlyThenDenselyUntilExpiry) {
    PriceSamplerOptions options;
    options.duration_seconds = 3.0;
    options.sample_interval = 0.5;
    options.final_window_seconds = 0.7;
    options.final_sample_interval = 0.05;
    // The expiry is fixed before the call, so whatever passes before the first read comes off the
    // window instead of moving its end.
    options.expected_expiry_monotonic = monotonic_seconds() + 3.0;
    options.trade_id = "T-page";
    options.expected_asset = "EURUSD";
    int observed = 0;
    // The callback numbers the kept samples from 1. Because it extends the record that the trace
    // holds, the numbers can be compared with the positions in the trace below.
    options.sample_callback = [&](json& sample) { sample["observed_as"] = ++observed; };

    const json trace = sample_price_and_market_meter_during_trade(browser(), options);

    const double expiry = *options.expected_expiry_monotonic;
    // Must use the same 0.7 as final_window_seconds above, or the limits checked on both phases no
    // longer match the schedule.
    const double regular_deadline = expiry - 0.7;
    const json& log = trace["sampling_diagnostics"];
    ASSERT_GE(log.size(), 3u);
    // Phases in order: regular reads, then final-window reads, then the skipped final step.
    const auto phases = phases_of(trace);
    std::size_t regular = 0;
    while (regular < phases.size() && phases[regular] == "regular") ++regular;
    std::size_t final_window = 0;
    while (regular + final_window < phases.size() && phases[regular + final_window] == "final_window") {
        ++final_window;
    }
    // The one entry beyond the two runs is the final step. A regular read after a final-window
    // read would end the second run early and break this sum. The loops below index the log by
    // these two lengths, hence the assertion.
    ASSERT_EQ(regular + final_window + 1, phases.size());
    EXPECT_EQ(phases.back(), "final");
    // Each read follows the previous one by at least its pause, so these are the most there can be.
    EXPECT_GE(regular, 1u);
    // The regular phase lasts 3.0 - 0.7 = 2.3 s. With pauses of 0.5 s and reads that take no time
    // it could start at 0, 0.5, 1.0, 1.5 and 2.0, which makes five.
    EXPECT_LE(regular, 5u);
    EXPECT_GE(final_window, 2u);
    // 0.7 s at 0.05 s a pause gives 14 starts from the deadline up to the expiry; the fifteenth
    // leaves room for rounding and pauses that end on the border.
    EXPECT_LE(final_window, 15u);
    for (std::size_t i = 0; i < regular; ++i)
        EXPECT_LT(log[i]["read_started_monotonic"].get<double>(), regular_deadline);
    // Final-window reads start in a half-open range: the deadline itself belongs to it, the expiry
    // does not.
    for (std::size_t i = regular; i < regular + final_window; ++i) {
        const double started = log[i]["read_started_monotonic"].get<double>();
        EXPECT_GE(started, regular_deadline);
        EXPECT_LT(started, expiry);
    }
    const json& last = log.back();
    EXPECT_EQ(last["result"], "skipped_after_expiry");
    EXPECT_EQ(last["discard_reason"], "read_not_started_before_expected_expiry");
    EXPECT_GE(last["read_started_monotonic"].get<double>(), expiry);

    // The counts agree with the log and with the kept samples.
    const auto kept = trace["sample_count"].get<std::int64_t>();
    // The skipped final step counts as an iteration but not as a read attempt, hence the one less
    // on the next line. Both equalities need a log that did not fill up, and some twenty reads
    // stay well under its default of 256.
    EXPECT_EQ(count_of(trace, "iterations"), static_cast<std::int64_t>(log.size()));
    EXPECT_EQ(count_of(trace, "price_read_attempts"), static_cast<std::int64_t>(log.size()) - 1);
    EXPECT_EQ(count_of(trace, "skipped_after_expiry"), 1);
    EXPECT_EQ(count_of(trace, "readable_reads"), count_of(trace, "price_read_attempts"));
    EXPECT_EQ(count_of(trace, "browser_errors") + count_of(trace, "other_read_errors"), 0);
    EXPECT_EQ(trace["raw_observation_count"].get<std::int64_t>(), count_of(trace, "readable_reads"));
    // Each readable read ends up in one of two places: kept, or counted as completed after the
    // window.
    EXPECT_EQ(kept + trace["post_window_observation_count"].get<std::int64_t>(),
              count_of(trace, "readable_reads"));
    EXPECT_EQ(trace["retained_sample_count"].get<std::int64_t>(), kept);
    // These two agree only while nothing is halved: halving lowers the number of samples held, but
    // not the count of those once kept.
    EXPECT_EQ(count_of(trace, "retained_active_observations"), kept);
    EXPECT_EQ(observed, kept);
    EXPECT_FALSE(trace["decimated"].get<bool>());
    EXPECT_EQ(trace["configured_final_window_seconds"].get<double>(), 0.7);

    // Every kept sample is an aligned chart quote, in reading order, and the feed moved the price.
    std::set<double> prices;
    double previous_time = 0.0;
    int position = 0;
    for (const json& sample : trace["samples"]) {
        EXPECT_EQ(sample["price_source"], "chart_quote");
        EXPECT_EQ(sample["chart_identity_status"], "aligned");
        EXPECT_EQ(sample["observed_as"], ++position);
        // Strictly rising times show that no quote was stored twice or out of order.
        EXPECT_GT(sample["local_time"].get<double>(), previous_time);
        EXPECT_LE(sample["local_time"].get<double>(), expiry);
        previous_time = sample["local_time"].get<double>();
        prices.insert(sample["price"].get<double>());
    }
    // The feed changes the price every 20 ms and reads are at least 50 ms apart, so a single
    // distinct price would mean that the sampler kept reading one stale quote.
    EXPECT_GT(prices.size(), 1u);
    EXPECT_EQ(trace["entry_price"], trace["samples"][0]["price"]);
    EXPECT_EQ(trace["exit_price"], trace["samples"].back()["price"]);
    // Meter readings are listed without their sample, so equal lengths mean that each kept sample
    // brought a usable one.
    EXPECT_EQ(trace["market_meter_samples"].size(), static_cast<std::size_t>(kept));
}

// How many reads fit the window depends on the machine, so the expected list is worked out
// afterwards from the number of callbacks and not written down beforehand.
TEST_F(PriceSamplerOnPage, KeptSamplesAreHalvedWhenTheyReachTheCap) {
    PriceSamplerOptions options;
    // Long enough to pass the cap (the sampler keeps at least 32) even when a loaded machine
    // makes each read take 100 ms or more.
    options.duration_seconds = 8.0;
    // At 100 ms a read plus this pause a cycle takes 0.12 s, so 8 s still give about 66 reads,
    // twice the cap.
    options.sample_interval = 0.02;
    options.final_window_seconds = 0.0;
    options.max_retained_samples = 32;
    options.max_diagnostics = 1000;
    options.expected_asset = "EURUSD";
    int read = 0;
    // Numbers each sample at the moment it is kept, from 0, so the numbers still found in the
    // trace tell which samples the halvings removed.
    options.sample_callback = [&](json& sample) { sample["read_number"] = read++; };

    const json trace = sample_price_and_market_meter_during_trade(browser(), options);

    // Replay the halving over the read numbers: keep even positions once the list holds 32.
    std::vector<int> expected;
    std::int64_t halvings = 0;
    std::int64_t removed = 0;
    for (int n = 0; n < read; ++n) {
        // The check comes before the append, so the newest sample is never in the list being
        // halved. Read 32 finds 32 entries, leaves 16 and makes 17; the list is full again after
        // read 47, and read 48 halves it a second time.
        if (expected.size() >= 32) {
            std::vector<int> halved;
            for (std::size_t i = 0; i < expected.size(); i += 2) halved.push_back(expected[i]);
            removed += static_cast<std::int64_t>(expected.size() - halved.size());
            ++halvings;
            expected = halved;
        }
        expected.push_back(n);
    }
    ASSERT_GT(read, 32) << "the window gave too few reads to reach the cap";
    std::vector<int> actual;
    for (const json& sample : trace["samples"]) actual.push_back(sample["read_number"].get<int>());
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(trace["decimation_count"].get<std::int64_t>(), halvings);
    EXPECT_EQ(trace["discarded_sample_count"].get<std::int64_t>(), removed);
    EXPECT_TRUE(trace["decimated"].get<bool>());
    EXPECT_EQ(trace["retention_limit"], 32);
    EXPECT_EQ(trace["retained_sample_count"].get<std::size_t>(), expected.size());
    // Counts each sample that was ever kept, including those removed later, so it equals the
    // number of callbacks and not the length of the list.
    EXPECT_EQ(count_of(trace, "retained_active_observations"), read);
    EXPECT_EQ(actual.front(), 0);  // the entry price survives every halving
    EXPECT_EQ(actual.back(), read - 1);
    EXPECT_EQ(trace["entry_price"], trace["samples"][0]["price"]);
}

// Three threads use one browser: this one samples, one drives the observer and one reads the
// balance text. A reply handed to the wrong command would show as a failed read, a misaligned
// quote or a different balance.
TEST_F(PriceSamplerOnPage, SamplerObserverAndPageClientReadTheSamePageAtOnce) {
    // No driver-access lock anywhere: the CDP client must keep every reply with its own command.
    SessionMarketObservationStream stream;
    SessionMarketObservationControllerOptions observer_options;
    observer_options.sample_reader = [this](const json& expected_asset) {
        auto [sample, diagnostics] = read_chart_quote_sample_with_diagnostics(browser(), expected_asset);
        return ObservationRead{std::move(sample), std::move(diagnostics)};
    };
    observer_options.interval_seconds = 0.05;
    SessionMarketObservationController observer(stream, observer_options);
    ASSERT_TRUE(observer.start("session-at-once"));

    // Taken before the threads start, so no other read of this test can disturb the reference. The
    // balance has to stay put while the feed runs, because any other text is counted as wrong.
    const std::string balance = VarnixPage(browser()).text("balance_value");
    ASSERT_FALSE(balance.empty());

    std::atomic<bool> sampling{true};
    std::atomic<int> observations{0};
    std::atomic<int> balance_reads{0};
    std::atomic<int> wrong_balances{0};
    std::thread observing([&] {
        while (sampling) {
            // Polled every 5 ms against an interval of 50 ms, so many calls find nothing due; only
            // a true result is counted, to be compared with the observer's own count.
            if (observer.observe_if_due("idle", "EURUSD"))
                ++observations;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Has no pause between reads, to overlap as often as possible with the other two.
    std::thread reading_text([&] {
        while (sampling) {
            ++balance_reads;
            if (VarnixPage(browser()).text("balance_value") != balance)
                ++wrong_balances;
        }
    });

    PriceSamplerOptions options;
    options.duration_seconds = 2.0;
    options.sample_interval = 0.05;
    options.final_window_seconds = 0.0;
    options.max_diagnostics = 1000;
    options.expected_asset = "EURUSD";
    json trace;
    // Destroying a std::thread that is still joinable ends the process, so an exception must not
    // leave the test before both threads are joined.
    try {
        trace = sample_price_and_market_meter_during_trade(browser(), options);
    } catch (...) {
        // The flag has to drop before the joins, since both loops run until they see it.
        sampling = false;
        observing.join();
        reading_text.join();
        throw;
    }
    sampling = false;
    observing.join();
    reading_text.join();

    EXPECT_EQ(count_of(trace, "readable_reads"), count_of(trace, "price_read_attempts"));
    EXPECT_EQ(count_of(trace, "null_or_unavailable_reads") + count_of(trace, "browser_errors") +
                  count_of(trace, "other_read_errors"),
              0);
    EXPECT_GT(trace["sample_count"].get<std::int64_t>(), 5);
    for (const json& sample : trace["samples"]) EXPECT_EQ(sample["chart_identity_status"], "aligned");

    // Taken after the joins, so the observer's counts can no longer move while they are compared.
    const SessionMarketObserverDiagnostics seen = observer.diagnostics();
    EXPECT_GT(observations.load(), 5);
    EXPECT_EQ(seen.successful_sample_count, observations.load());
    EXPECT_EQ(seen.read_error_count, 0);
    for (const MarketObservation& observation : stream.observations()) {
        EXPECT_GT(observation.price, 0.0);
    }
    // Shows that the balance was really read during the sampling; without it, zero wrong balances
    // could also mean zero reads.
    EXPECT_GT(balance_reads.load(), 5);
    EXPECT_EQ(wrong_balances.load(), 0);
}

}  // namespace
}  // namespace varnix::test
