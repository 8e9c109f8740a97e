/*
 * Tests the sampler on a clock that moves only when told to, so whole schedules can be compared to
 * the exact instant. FakeClock supplies time and pauses, and FakeReader moves that same clock by
 * the length of a read before it returns a quote built by the real admission code. Each test sets
 * the options, runs one call and checks the returned trace: its samples, its log of reads and its
 * counts. Both fakes are captured by pointer or reference, so they must stay in place until the
 * call has returned.
 */
#include "trading/tradeworks/price_sampler.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/app_errors.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Time only moves when the sampler sleeps or a read takes its (fixed) duration. Durations and
// pauses below are powers of two so the schedules are exact.
struct FakeClock {
    // Sums of 1000 and small binary fractions have no rounding error in a double, which is why
    // instants such as 1004.328125 can be compared with plain equality.
    double now = 1000.0;
    std::vector<double> sleeps;
    SamplerClock clock() {
        return SamplerClock{[this] { return now; },
                            [this](double s) {
                                // Records the pause as asked for, so a test can also show that no
                                // pause was made at all.
                                sleeps.push_back(s);
                                now += s;
                            },
                            [] { return std::string("2026-12-15T19:00:00.000001+00:00"); }};
    }
};

// A chart read as admission gives it, stamped on the fake clock.
json admitted(double price, json symbol = "EUR/USD OTC", json expected = "EURUSD_OTC", json meter = 50.0) {
    // Only the raw page reading is made up here. It goes through the real admission, so a zero
    // price or a foreign symbol is refused by the production rules and not by the test.
    json raw = {{"activeTabId", "tab"}, {"chartPrice", price},   {"chartSymbol", std::move(symbol)},
                {"marketMeter", std::move(meter)}, {"capturedAt", 1}};
    return normalize_react_chart_quote_sample(raw, expected);
}

// A reader that takes `duration` seconds and returns the admitted quote of `price_of(n)`.
struct FakeReader {
    // Must be the clock whose clock() is handed to the sampler; with another one, reads would take
    // no time in the sampler's eyes.
    FakeClock& clock;
    double duration = 0.015625;
    std::function<json(int)> sample_of = [](int n) { return admitted(1.0 + 0.001 * n); };
    // Counts reads that reached the reader, so it stays at zero when the sampler skips a read or
    // finds the lock busy.
    int calls = 0;
    PriceSampleReader reader() {
        return [this] {
            // Time moves first, so the local_time set below is the moment the read completed, not
            // the moment it started.
            clock.now += duration;
            json sample = sample_of(calls++);
            // Indexing a null JSON value by key would turn it into an object, and an unavailable
            // read would then look like a sample.
            if (sample.is_object()) {
                sample["local_time"] = clock.now;
                // The call number was already raised above, so one is taken off to give the sample
                // the same n that sample_of received.
                sample["n"] = calls - 1;
            }
            std::string result = "readable";
            // The null test has to be first because the next branches index the sample. The
            // identity test precedes the price test, so a quote of another asset is reported as
            // such whatever its price.
            if (sample.is_null()) {
                result = "unavailable";
            } else if (sample["chart_identity_status"] == "mismatch") {
                result = "asset_identity_rejected";
            } else if (sample["price"].is_null()) {
                result = "null_price";
            }
            return std::make_pair(sample, json{{"result", result}, {"error_type", nullptr}, {"error_message", nullptr}});
        };
    }
};

std::vector<std::string> phases_of(const json& trace) {
    std::vector<std::string> phases;
    for (const auto& entry : trace["sampling_diagnostics"]) phases.push_back(entry["phase"]);
    return phases;
}

// Follows one trade from 1000 to its expiry at 1005, with reads of 1/64 s, and pins the start of
// the phases, the border at the expiry and the values carried into the trace.
TEST(PriceSampler, TradeWindowRunsRegularThenDenseFinalWindowThenSkipsTheFinalStep) {
    FakeClock fake;
    FakeReader reads{fake};
    PriceSamplerOptions options;
    options.duration_seconds = 5.0;
    options.final_window_seconds = 0.75;
    options.final_sample_interval = 0.0625;
    options.expected_expiry_monotonic = 1005.0;
    options.trade_id = "T-1";
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());

    // Regular reads at 0, 1.015625, ... until 4.25; final-window reads every 0.078125 until 5.0.
    std::vector<std::string> expected(5, "regular");
    expected.insert(expected.end(), 10, "final_window");
    expected.push_back("final");
    EXPECT_EQ(phases_of(trace), expected);
    const json& log = trace["sampling_diagnostics"];
    EXPECT_EQ(log[0]["read_started_monotonic"], 1000.0);
    EXPECT_EQ(log[4]["read_started_monotonic"], 1004.0625);
    // A full pause after the fifth read would end at 1005.078125, past the expiry. The pause is
    // cut at 1005 - 0.75 instead, so the dense phase starts on time.
    EXPECT_EQ(log[5]["read_started_monotonic"], 1004.25);
    EXPECT_EQ(log[6]["read_started_monotonic"], 1004.328125);
    EXPECT_EQ(log[14]["read_started_monotonic"], 1004.953125);
    const json& last = log[15];
    EXPECT_EQ(last["result"], "skipped_after_expiry");
    EXPECT_EQ(last["discard_reason"], "read_not_started_before_expected_expiry");
    // The last pause is cut to end at the expiry itself. A read that could only start at that
    // instant is already too late, so the final step is logged without a read.
    EXPECT_EQ(last["read_started_monotonic"], 1005.0);
    EXPECT_EQ(last["read_duration_seconds"], 0.0);
    // A skipped step has a shorter entry than the 23 keys of a real read, so code that goes
    // through the log cannot expect the sample fields in each entry.
    EXPECT_EQ(last.size(), 11u);
    EXPECT_EQ(log[3]["trade_id"], "T-1");
    EXPECT_EQ(log[3]["read_duration_seconds"], 0.015625);
    EXPECT_EQ(log[3]["before_expiry"], true);
    EXPECT_EQ(log[3]["retained"], true);
    EXPECT_EQ(log[3]["chart_identity_status"], "aligned");
    EXPECT_EQ(log[3]["read_started_at"], "2026-12-15T19:00:00.000001+00:00");

    EXPECT_EQ(trace["sample_count"], 15);
    EXPECT_EQ(trace["retained_sample_count"], 15);
    EXPECT_EQ(trace["raw_observation_count"], 15);
    EXPECT_EQ(trace["entry_price"], 1.0);
    // Written as the same calculation that the reader does for n = 14, so both sides round alike
    // and exact equality holds.
    EXPECT_EQ(trace["exit_price"], 1.0 + 0.001 * 14);
    EXPECT_EQ(trace["sampling_started_at"], 1000.0);
    EXPECT_EQ(trace["sampling_ended_at"], 1005.0);
    EXPECT_EQ(trace["expected_expiry_monotonic"], 1005.0);
    EXPECT_EQ(trace["first_price_read_attempt_monotonic"], 1000.0);
    // The first attempt is stamped with the start of its read, the first retained observation with
    // its completion, 1/64 s later.
    EXPECT_EQ(trace["first_retained_observation_monotonic"], 1000.015625);
    EXPECT_EQ(trace["configured_sample_interval_seconds"], 1.0);
    EXPECT_EQ(trace["configured_final_sample_interval_seconds"], 0.0625);
    EXPECT_EQ(trace["configured_final_window_seconds"], 0.75);
    EXPECT_EQ(trace["retention_limit"], 720);
    EXPECT_EQ(trace["unusable_reason"], nullptr);
    EXPECT_EQ(trace["statistically_usable"], true);
    EXPECT_EQ(trace["statistical_limit_reason"], nullptr);
    const json& counts = trace["sampling_diagnostic_counts"];
    // Comparing the text also fixes the order of the keys, which ordered_json keeps as inserted.
    // The 16 iterations are the 15 reads and the skipped final step.
    EXPECT_EQ(counts.dump(),
              R"({"iterations":16,"price_read_attempts":15,"readable_reads":15,"null_or_unavailable_reads":0,)"
              R"("browser_errors":0,"other_read_errors":0,"retained_active_observations":15,)"
              R"("asset_identity_rejections":0,"discarded_post_window_observations":0,"skipped_after_expiry":1})");
}

// Pins names and order of the keys, both in the trace and in a log entry, so a key that is added,
// renamed or moved has to be changed here too.
TEST(PriceSampler, TraceKeysFollowTheStatisticsInOrder) {
    FakeClock fake;
    FakeReader reads{fake};
    PriceSamplerOptions options;
    options.duration_seconds = 0.5;
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    std::vector<std::string> keys;
    for (const auto& item : trace.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "samples", "sample_count", "entry_price", "exit_price", "price_delta", "late_delta", "slope",
        "consistency", "volatility", "draw_tolerance", "observed_seconds", "independent_sample_count",
        "timing_reliable", "statistically_usable", "usable", "quality", "raw_observation_count",
        "retained_sample_count", "sampling_source", "sampling_started_at", "sampling_ended_at",
        "expected_expiry_monotonic", "first_price_read_attempt_monotonic", "first_retained_observation_monotonic",
        "configured_sample_interval_seconds", "configured_final_sample_interval_seconds",
        "configured_final_window_seconds", "retention_limit", "decimation_count", "discarded_sample_count",
        "post_window_observation_count", "decimated", "truncated", "sampling_diagnostics",
        "sampling_diagnostic_counts", "unusable_reason", "statistical_limit_reason", "market_meter_samples"};
    EXPECT_EQ(keys, expected);
    std::vector<std::string> entry_keys;
    // The first entry must come from a real read, since the entry of a skipped step lacks most of
    // these keys.
    for (const auto& item : trace["sampling_diagnostics"][0].items()) entry_keys.push_back(item.key());
    const std::vector<std::string> expected_entry = {
        "trade_id", "iteration", "phase", "read_started_monotonic", "read_completed_monotonic", "read_started_at",
        "read_completed_at", "read_duration_seconds", "expected_expiry_monotonic", "before_expiry", "result",
        "active_tab_id", "price_source", "chart_symbol", "chart_symbol_canonical", "chart_identity_status",
        "retained", "discard_reason", "callback_duration_seconds", "callback_error_type",
        "comparison_callback_error_type", "incremental_balance_read_duration_seconds", "error_type"};
    EXPECT_EQ(entry_keys, expected_entry);
    EXPECT_EQ(trace["sampling_source"], "react_chart_quote");
    EXPECT_EQ(trace["truncated"], false);
}

// The first read ends at 1000.3125 and is kept. After a pause of 0.05 s the second starts at
// 1000.3625, still before the expiry, but ends at 1000.675 and is dropped.
TEST(PriceSampler, AReadCompletingAfterExpiryIsDroppedAndNotObserved) {
    FakeClock fake;
    FakeReader reads{fake};
    reads.duration = 0.3125;
    int observed = 0;
    PriceSamplerOptions options;
    options.duration_seconds = 0.5;
    options.final_window_seconds = 0.5;
    options.expected_expiry_monotonic = 1000.5;
    options.sample_callback = [&](json&) { ++observed; };
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(trace["sample_count"], 1);
    // The late quote was readable, so it counts as a raw observation although it is not kept and
    // the callback never sees it.
    EXPECT_EQ(trace["raw_observation_count"], 2);
    EXPECT_EQ(trace["post_window_observation_count"], 1);
    EXPECT_EQ(trace["sampling_diagnostic_counts"]["discarded_post_window_observations"], 1);
    const json& late = trace["sampling_diagnostics"][1];
    EXPECT_EQ(late["retained"], false);
    EXPECT_EQ(late["discard_reason"], "read_completed_after_expected_expiry");
    EXPECT_EQ(late["before_expiry"], false);
    // Null says that the callback did not run, which a duration of zero would not tell.
    EXPECT_EQ(late["callback_duration_seconds"], nullptr);
    EXPECT_EQ(trace["unusable_reason"], "only_one_readable_price_observation");
    EXPECT_EQ(trace["usable"], false);
    EXPECT_EQ(trace["quality"], "single_price");
}

// With no expiry and a duration of zero the window is over at once, so one final read is made, and
// it may complete a little after the end.
TEST(PriceSampler, WithoutExpiryAndDurationOnlyTheFinalStepRunsWithinItsGrace) {
    // The two read times lie on either side of the 0.05 s grace: 0.03125 is kept and 0.0625 is
    // dropped.
    for (const double read : {0.03125, 0.0625}) {
        FakeClock fake;
        FakeReader reads{fake};
        reads.duration = read;
        PriceSamplerOptions options;
        const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
        ASSERT_EQ(trace["sampling_diagnostics"].size(), 1u) << read;
        EXPECT_EQ(trace["sampling_diagnostics"][0]["phase"], "final");
        const bool kept = read <= 0.05;
        EXPECT_EQ(trace["sample_count"], kept ? 1 : 0) << read;
        EXPECT_EQ(trace["post_window_observation_count"], kept ? 0 : 1) << read;
        // True for the dropped read as well: with no expiry given there is nothing it could be
        // late for, and it is the end of the window that refuses it.
        EXPECT_EQ(trace["sampling_diagnostics"][0]["before_expiry"], true);
    }
}

// A 90-minute order whose window closes after three reads: the sampling ends there, at once,
// with what it sampled, instead of holding the worker to the expiry.
TEST(PriceSampler, AClosingWindowEndsALongSamplingAtOnce) {
    FakeClock fake;
    FakeReader reads{fake};
    PriceSamplerOptions options;
    options.duration_seconds = 5400.0;
    // Turns false once three reads are done. The sampler asks before each read, so the third still
    // completes and a fourth never starts.
    options.keep_sampling = [&reads] { return reads.calls < 3; };
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    EXPECT_EQ(reads.calls, 3) << "no read after the window closed, the final one neither";
    EXPECT_EQ(trace["sample_count"], 3);
    // Three reads and their pauses of 1 s bring the clock to about 1003, so the limit leaves some
    // room but is far from the 5400 s asked for.
    EXPECT_LT(fake.now, 1010.0) << "the sampling waited on";
}

// The given expiry outranks the duration: 3 s are asked for, but the expiry lies 1 s before the
// start, so nothing is read.
TEST(PriceSampler, AnExpiryAlreadyPastGivesOneSkipAndNoPriceData) {
    FakeClock fake;
    FakeReader reads{fake};
    PriceSamplerOptions options;
    options.duration_seconds = 3.0;
    options.expected_expiry_monotonic = 999.0;
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    EXPECT_EQ(reads.calls, 0);
    EXPECT_EQ(trace["sample_count"], 0);
    EXPECT_EQ(trace["quality"], "no_price_data");
    EXPECT_EQ(trace["unusable_reason"], "no_readable_price_observation");
    EXPECT_EQ(trace["statistical_limit_reason"], "insufficient_temporal_coverage");
    ASSERT_EQ(trace["sampling_diagnostics"].size(), 1u);
    EXPECT_EQ(trace["sampling_diagnostics"][0]["result"], "skipped_after_expiry");
    // A skipped step is no attempt, so there is no first attempt to stamp, although the log has an
    // entry.
    EXPECT_EQ(trace["first_price_read_attempt_monotonic"], nullptr);
    // The call has to return without a single pause, not even one of length zero.
    EXPECT_TRUE(fake.sleeps.empty());
}

// The reader never runs here, so only the pauses move the clock, and the schedule stays on exact
// quarters of a second.
TEST(PriceSampler, ABusyLockCostsTheReadButNeverTime) {
    FakeClock fake;
    FakeReader reads{fake};
    int tries = 0;
    PriceSamplerOptions options;
    options.duration_seconds = 1.0;
    options.sample_interval = 0.25;
    options.final_window_seconds = 0.0;
    options.driver_access_lock = TryLock{[&] {
                                             ++tries;
                                             return false;
                                         },
                                         [] { FAIL() << "released a lock it never took"; }};
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    EXPECT_EQ(reads.calls, 0);
    const json& counts = trace["sampling_diagnostic_counts"];
    // A refused try still counts as a read attempt, in the final step too.
    EXPECT_EQ(counts["price_read_attempts"], tries);
    // A busy lock is counted with the unavailable reads and not with the errors, because nothing
    // went wrong on the page.
    EXPECT_EQ(counts["null_or_unavailable_reads"], counts["price_read_attempts"]);
    EXPECT_EQ(counts["iterations"], 5);  // 0, 0.25, 0.5, 0.75 and the final step
    for (const auto& entry : trace["sampling_diagnostics"]) {
        EXPECT_EQ(entry["result"], "driver_access_unavailable");
        EXPECT_EQ(entry["read_duration_seconds"], 0.0);
    }
    EXPECT_EQ(trace["sample_count"], 0);
}

// Each read takes the lock, fails and must give it back, or the next user would find it busy for
// good. The same run checks what the comparison callback receives for a failed read and what
// happens when that callback throws.
TEST(PriceSampler, ATakenLockIsReleasedAlsoWhenTheReadFails) {
    FakeClock fake;
    int held = 0;
    int acquisitions = 0;
    PriceSamplerOptions options;
    options.duration_seconds = 0.5;
    options.sample_interval = 0.25;
    options.final_window_seconds = 0.0;
    options.driver_access_lock = TryLock{[&] {
                                             ++held;
                                             ++acquisitions;
                                             return true;
                                         },
                                         [&] { --held; }};
    std::vector<SamplerComparisonContext> contexts;
    std::vector<json> comparisons;
    options.comparison_callback = [&](const json& comparison, const SamplerComparisonContext& context) {
        comparisons.push_back(comparison);
        contexts.push_back(context);
        // Throws after the record is stored. A third context below proves that sampling went on,
        // and the error must appear in the second log entry alone, not in the first.
        if (contexts.size() == 2) throw std::logic_error("recorder broke");
    };
    options.trade_id = "T-2";
    options.cycle_index = 4;
    options.expected_asset = "EUR/USD OTC";
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void.
    const PriceSampleReader failing = [&]() -> std::pair<json, json> {
        // Checked inside the read: the lock has to be held while the page is read, not just taken
        // and freed around it.
        EXPECT_EQ(held, 1);
        fake.now += 0.0078125;
        throw BrowserAutomationError("page went away");
    };
    const json trace = sample_price_and_market_meter_during_trade(failing, options, fake.clock());
    EXPECT_EQ(held, 0);
    // Reads start at 1000 and 1000.2578125. The next pause is cut at the end of the window,
    // 1000.5, where the final step makes the third read.
    EXPECT_EQ(acquisitions, 3);
    const json& entry = trace["sampling_diagnostics"][0];
    EXPECT_EQ(entry["result"], "other_read_error");
    // The log names the exception by its own type, while the result above files it as an other
    // read error and not as a browser error.
    EXPECT_EQ(entry["error_type"], "BrowserAutomationError");
    EXPECT_EQ(trace["sampling_diagnostic_counts"]["other_read_errors"], 3);
    EXPECT_EQ(trace["sampling_diagnostics"][1]["comparison_callback_error_type"], "std::logic_error");
    EXPECT_EQ(trace["sampling_diagnostics"][0]["comparison_callback_error_type"], nullptr);

    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(contexts[0].provenance, "active_trade_sampler");
    EXPECT_EQ(contexts[0].phase, "regular");
    EXPECT_EQ(contexts[2].phase, "final");
    EXPECT_EQ(contexts[0].trade_id, "T-2");
    EXPECT_EQ(contexts[0].cycle_index, 4);
    // The asset is handed on as the caller wrote it, with slash and space, not in its canonical
    // form.
    EXPECT_EQ(contexts[0].expected_asset, "EUR/USD OTC");
    EXPECT_EQ(contexts[0].read_started_monotonic, 1000.0);
    // A failed read is given a completion time too, here 1/128 s after its start.
    EXPECT_EQ(contexts[0].read_completed_monotonic, 1000.0078125);
    // No sample: the recorder gets a truthful gap record of the failed read.
    EXPECT_EQ(comparisons[0]["errors"]["read_result"], "other_read_error");
    EXPECT_EQ(comparisons[0]["reader"]["execution_state"], "reader_error");
}

// Checks one halving exactly, with a limit above the floor of 32 samples and with one below it.
TEST(PriceSampler, RetentionHalvesKeepingTheFirstAndTheNewest) {
    struct Case {
        long limit;
        int reads;
        int kept;
        int discarded;
    };
    // With a limit of 40, read 41 finds 40 samples, leaves 20 and adds itself: 21 kept, 20
    // discarded. A limit of 10 is raised to 32, so halving waits for read 33 and leaves 16 + 1 =
    // 17.
    for (const Case& c : {Case{40, 41, 21, 20}, Case{10, 33, 17, 16}}) {
        FakeClock fake;
        FakeReader reads{fake};
        reads.duration = 0.0;
        PriceSamplerOptions options;
        // Reads take no time, so c.reads - 1 of them fit before the end of the window and the
        // final step, exactly at the end, makes the last one.
        options.duration_seconds = 0.0625 * (c.reads - 1);
        options.sample_interval = 0.0625;
        options.final_window_seconds = 0.0;
        options.max_retained_samples = c.limit;
        const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
        ASSERT_EQ(reads.calls, c.reads) << c.limit;
        EXPECT_EQ(trace["sample_count"], c.kept) << c.limit;
        EXPECT_EQ(trace["retained_sample_count"], c.kept) << c.limit;
        EXPECT_EQ(trace["decimation_count"], 1) << c.limit;
        EXPECT_EQ(trace["discarded_sample_count"], c.discarded) << c.limit;
        EXPECT_EQ(trace["decimated"], true) << c.limit;
        // The trace reports the limit as configured, so the second case shows 10 although the
        // sampler let the list grow to 32.
        EXPECT_EQ(trace["retention_limit"], c.limit) << c.limit;
        EXPECT_EQ(trace["sampling_diagnostic_counts"]["retained_active_observations"], c.reads) << c.limit;
        const json& samples = trace["samples"];
        // Even positions survive, so the older samples are 0, 2, 4 and so on. The newest is added
        // after the halving and is therefore checked apart, on the next line.
        for (int i = 0; i + 1 < c.kept; ++i) EXPECT_EQ(samples[i]["n"], 2 * i) << c.limit;
        EXPECT_EQ(samples[c.kept - 1]["n"], c.reads - 1) << c.limit;
        EXPECT_EQ(trace["entry_price"], 1.0) << c.limit;
    }
}

TEST(PriceSampler, UnboundedRetentionKeepsEverything) {
    FakeClock fake;
    FakeReader reads{fake};
    reads.duration = 0.0;
    PriceSamplerOptions options;
    // 799 regular reads and the final one make 800, enough to pass the default limit of 720 that
    // the empty option switches off.
    options.duration_seconds = 0.0625 * 799;
    options.sample_interval = 0.0625;
    options.final_window_seconds = 0.0;
    options.max_retained_samples = std::nullopt;
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    EXPECT_EQ(trace["sample_count"], 800);
    EXPECT_EQ(trace["retention_limit"], nullptr);
    EXPECT_EQ(trace["decimated"], false);
}

// 300 reads against the default log size of 256: the log keeps the earliest entries and drops the
// later ones, while the counts cover all reads.
TEST(PriceSampler, TheLogStopsAtItsCapacityWhileCountsGoOn) {
    FakeClock fake;
    FakeReader reads{fake};
    reads.duration = 0.0;
    PriceSamplerOptions options;
    options.duration_seconds = 0.0625 * 299;
    options.sample_interval = 0.0625;
    options.final_window_seconds = 0.0;
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    EXPECT_EQ(trace["sampling_diagnostic_counts"]["iterations"], 300);
    ASSERT_EQ(trace["sampling_diagnostics"].size(), 256u);
    // Iterations are numbered from 1, so index 255 holds iteration 256.
    EXPECT_EQ(trace["sampling_diagnostics"][255]["iteration"], 256);
}

// Sends one kind of refusal per read, between two good quotes, to show that each is logged with
// its own reason and that none ends the sampling.
TEST(PriceSampler, RefusedSamplesAreNotKeptAndNameTheirReason) {
    FakeClock fake;
    FakeReader reads{fake};
    reads.sample_of = [](int n) -> json {
        switch (n) {
            case 0: return admitted(1.1);
            case 1: return admitted(1.2, "GBP/USD");  // another asset
            case 2: return admitted(0.0);             // no store price
            case 3: {
                json other = admitted(1.3);
                // Changed after admission, so the quote is sound in all but its source and that
                // alone must refuse it.
                other["price_source"] = "pending_trades";
                return other;
            }
            case 4: return nullptr;
            case 5: {
                json flagged = admitted(1.35);
                flagged["usable"] = false;
                return flagged;
            }
            default: return admitted(1.4);
        }
    };
    PriceSamplerOptions options;
    // A cycle takes 0.0625 + 0.015625 = 0.078125 s, so exactly six reads, 0 to 5, start before the
    // end and the final step makes read 6, the default case above.
    options.duration_seconds = 0.46875;
    options.sample_interval = 0.0625;
    options.final_window_seconds = 0.0;
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    const json& log = trace["sampling_diagnostics"];
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[1]["result"], "asset_identity_rejected");
    EXPECT_EQ(log[1]["discard_reason"], "asset_identity_rejected");
    EXPECT_EQ(log[1]["chart_identity_status"], "mismatch");
    EXPECT_EQ(log[2]["result"], "null_price");
    EXPECT_EQ(log[2]["discard_reason"], "non_react_price_observation");  // a refused quote has no source
    EXPECT_EQ(log[3]["discard_reason"], "non_react_price_observation");
    EXPECT_EQ(log[4]["result"], "unavailable");
    // No sample came back, so there was nothing to discard; the result alone tells what happened.
    EXPECT_EQ(log[4]["discard_reason"], nullptr);
    EXPECT_EQ(log[4]["chart_symbol"], nullptr);
    EXPECT_EQ(log[5]["discard_reason"], "unusable_price_observation");
    EXPECT_EQ(trace["sampling_diagnostic_counts"]["asset_identity_rejections"], 1);
    // Three reads gave a result other than readable: the foreign asset, the missing price and the
    // null sample. The asset rejection is thus counted here as well as on its own line above.
    EXPECT_EQ(trace["sampling_diagnostic_counts"]["null_or_unavailable_reads"], 3);
    EXPECT_EQ(trace["raw_observation_count"], 2);  // 1.1 and 1.4; the Pending price is no chart quote
    EXPECT_EQ(trace["sample_count"], 2);
    for (const auto& sample : trace["samples"]) EXPECT_EQ(sample["price_source"], "chart_quote");
}

TEST(PriceSampler, ObserverSeesTheKeptRecordAndItsFailureIsRecorded) {
    FakeClock fake;
    FakeReader reads{fake};
    int calls = 0;
    PriceSamplerOptions options;
    options.duration_seconds = 0.125;
    options.sample_interval = 0.0625;
    options.final_window_seconds = 0.0;
    // Extends the sample before it throws on the second call, so the test can tell a failing
    // callback from a lost sample.
    options.sample_callback = [&](json& sample) {
        fake.now += 0.001953125;
        sample["incremental_balance_read_duration_seconds"] = 0.5;
        if (++calls == 2) throw std::runtime_error("balance read failed");
    };
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    ASSERT_EQ(trace["sample_count"], 3);
    EXPECT_EQ(trace["samples"][0]["incremental_balance_read_duration_seconds"], 0.5);
    const json& log = trace["sampling_diagnostics"];
    // The callback moves the clock by 1/512 s, and the log must show that time alone, without the
    // 1/64 s of the read.
    EXPECT_EQ(log[0]["callback_duration_seconds"], 0.001953125);
    // This value is not measured by the sampler: it is taken over from the field that the callback
    // wrote into the sample.
    EXPECT_EQ(log[0]["incremental_balance_read_duration_seconds"], 0.5);
    EXPECT_EQ(log[0]["callback_error_type"], nullptr);
    // The sample was kept before its callback failed, and the failure does not take it back.
    EXPECT_EQ(log[1]["retained"], true);
    EXPECT_EQ(log[1]["callback_error_type"], "std::runtime_error");
}

TEST(PriceSampler, MarketMeterSamplesKeepOnlyReadingsFromZeroToHundred) {
    FakeClock fake;
    FakeReader reads{fake};
    // One value per read: missing, too high, both ends of the range, one inside it and too low.
    const std::vector<json> meters = {nullptr, 101.0, 0.0, 100.0, 42.5, -1.0};
    reads.sample_of = [&](int n) { return admitted(1.0 + n, "EUR/USD OTC", "EURUSD_OTC", meters[n % meters.size()]); };
    reads.duration = 0.0;
    PriceSamplerOptions options;
    // Five pauses of 0.0625 s give five regular reads and the final one, so each meter value is
    // used once.
    options.duration_seconds = 0.3125;
    options.sample_interval = 0.0625;
    options.final_window_seconds = 0.0;
    const json trace = sample_price_and_market_meter_during_trade(reads.reader(), options, fake.clock());
    // A bad meter reading does not cost the price: all six samples stay, and only the meter list
    // gets shorter.
    EXPECT_EQ(trace["sample_count"], 6);
    // Both ends of the range count as valid, and the readings keep the order in which they were
    // read.
    EXPECT_EQ(trace["market_meter_samples"], json::array({0.0, 100.0, 42.5}));
}

}  // namespace
}  // namespace varnix
