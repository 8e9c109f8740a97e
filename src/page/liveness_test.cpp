// The liveness monitor: its comparison, view and assessment rules on built snapshots, and on the
// fake platform in the binary's headless Chromium a frozen page confirmed stale and a live one not.
#include "page/liveness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "foundation/app_errors.hpp"
#include "page/market_data.hpp"
#include "page/page_components.hpp"
#include "page/page_test_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// Builds just the keys that the comparison, view and assessment rules read. The default tab id is
// one that qualifies the view, so tests about signals need not mention it.
Json snapshot(Json signals, double at = 0, Json tab = "closed-trades-tab") {
    return {{"captured_monotonic", at},
            {"signals", std::move(signals)},
            {"live_data", {{"active_tab_id", std::move(tab)}, {"closed_view", nullptr}}}};
}

Json signals(Json balance, Json price, Json clock) {
    return {{"primary_value", std::move(balance)},
            {"live_price", std::move(price)},
            {"latest_activity", nullptr},
            {"page_update_timestamp", std::move(clock)}};
}

// The status must follow from signals usable on both sides. The cases cover no usable pair, one
// changed signal among unchanged ones, none changed, and a signal lost between the snapshots.
TEST(PageLivenessComparison, StatusFromTheReliableSignals) {
    struct Case {
        const char* name;
        Json before, after;
        const char* status;
        Json changed;
    };
    const Case cases[] = {
        {"nothing usable", signals(nullptr, nullptr, " "), signals(nullptr, nullptr, nullptr), "insufficient_evidence",
         Json::array()},
        {"only the clock moved", signals("1,000.00", 1.1, "10:00:00"), signals("1,000.00", 1.1, "10:00:01"), "active",
         {"page_update_timestamp"}},
        {"all unchanged", signals("1,000.00", 1.1, "10:00:00"), signals("1,000.00", 1.1, "10:00:00"),
         "potentially_stale", Json::array()},
        // A signal that failed to read is unreliable, never unchanged.
        {"balance lost", signals("1,000.00", 1.1, "10:00:00"), signals(nullptr, 1.1, "10:00:00"), "potentially_stale",
         Json::array()},
        {"a price of 0 is a price", signals(nullptr, 0, nullptr), signals(nullptr, 1.2, nullptr), "active",
         {"live_price"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto comparison = compare_page_liveness_snapshots(snapshot(c.before), snapshot(c.after));
        EXPECT_EQ(comparison["status"], c.status);
        EXPECT_EQ(comparison["changed_signals"], c.changed);
    }
    EXPECT_EQ(compare_page_liveness_snapshots(Json("not a snapshot"), Json::object())["status"],
              "insufficient_evidence");
    const auto balance_lost =
        compare_page_liveness_snapshots(snapshot(signals("1", 1.1, "a")), snapshot(signals(nullptr, 1.1, "a")));
    // The lost balance is left out, and the remaining names come in alphabetical order, because
    // the comparison collects them in a set.
    EXPECT_EQ(balance_lost["reliable_signals"], (Json{"live_price", "page_update_timestamp"}));
}

// Each case pairs the tab ids of two snapshots and checks which reason wins. Differing ids count
// as a transition even when one of them is null, and the unavailable reason needs both to be
// missing.
TEST(PageLivenessView, ReasonsForAnUnqualifiedView) {
    struct Case {
        Json first, second;
        const char* status;
        Json reason;
    };
    const Case cases[] = {
        {"closed-trades-tab", "closed-trades-tab", "qualified", nullptr},
        {"closed-trades-tab", "opened-trades-tab", "insufficient_evidence", "trading_view_transition"},
        {"opened-trades-tab", "opened-trades-tab", "insufficient_evidence", "unexpected_trading_view"},
        {nullptr, nullptr, "insufficient_evidence", "normal_trading_view_unavailable"},
        {nullptr, "closed-trades-tab", "insufficient_evidence", "trading_view_transition"},
    };
    for (const auto& c : cases) {
        const auto view = assess_page_liveness_view({snapshot({}, 0, c.first), snapshot({}, 0, c.second)});
        EXPECT_EQ(view["status"], c.status) << c.first << c.second;
        EXPECT_EQ(view["reason"], c.reason) << c.first << c.second;
    }
    // A usable Closed divider stands in for a missing tab id.
    Json divider = snapshot({}, 0, nullptr);
    // With the tab id null, this is all the evidence the view has, and the sources must say so for
    // each of the two snapshots.
    divider["live_data"]["closed_view"] = {{"usable", true}};
    const auto view = assess_page_liveness_view({divider, divider});
    EXPECT_EQ(view["status"], "qualified");
    EXPECT_EQ(view["view_evidence_sources"], (Json{"closed_divider_state", "closed_divider_state"}));
}

// Pins the exact hash, so a change of separators or key order shows up here even if fingerprints
// still agree among themselves.
TEST(PageLivenessFingerprint, Sha256OfTheCompactSortedJson) {
    // row_text comes first here but second in the hashed text, so the expected value holds only if
    // the keys are sorted.
    const Json row = {{"row_text", "EUR/USD $1"}, {"attributes", {{"data-id", "7"}}}};
    // sha256 of {"attributes":{"data-id":"7"},"row_text":"EUR/USD $1"}
    EXPECT_EQ(liveness_fingerprint(row), "2d187d17d5b9fa3c94cb150fcba1fb53ae9767c959aaa361285544732b441d6d");
    EXPECT_EQ(liveness_fingerprint(row), liveness_fingerprint(Json::parse(row.dump())));
    EXPECT_NE(liveness_fingerprint(row), liveness_fingerprint({{"row_text", "EUR/USD $2"}, {"attributes", {{"data-id", "7"}}}}));
    EXPECT_EQ(liveness_fingerprint(nullptr), std::nullopt);
    EXPECT_EQ(liveness_fingerprint("  "), std::nullopt);
    EXPECT_EQ(liveness_fingerprint("\xff"), std::nullopt);  // not serialisable
    // Valid non-ASCII text is hashed in its escaped form, in contrast to the invalid byte above;
    // 64 is the length of 32 bytes in hex.
    EXPECT_EQ(liveness_fingerprint("é")->size(), 64u);
}

// A monitor over scripted snapshots with a clock the sleeps advance.
struct ScriptedMonitor {
    // Matches the 10.0 given to many of the after snapshots below, so the first check with the
    // default delay is stamped 10.25.
    double now = 10.0;
    std::vector<Json> frames;  // the signals of each further snapshot; the last repeats
    std::size_t taken = 0;
    std::vector<double> sleeps;
    alignas(64) char session[64]{};
    PageLivenessMonitor monitor{*reinterpret_cast<BrowserSession*>(session)};

    // Both lambdas hold the this pointer, so a copied ScriptedMonitor would still use the frames
    // and clock of the first object; the tests create each one in place.
    ScriptedMonitor() {
        monitor.snapshot_reader = [this](BrowserSession&) {
            // frames must be filled before the first snapshot: with an empty vector, size() - 1
            // wraps to the largest value and at(0) throws.
            const auto& frame = frames.at(std::min(taken, frames.size() - 1));
            ++taken;
            return snapshot(frame, now);
        };
        // Records the wait and moves the clock instead of waiting, so spans come out as exact
        // numbers and the tests spend no real time on them.
        monitor.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            now += seconds;
        };
    }
};

// Staleness needs both a fresh confirmation and a span of at least 1.25 s from the before
// snapshot. The three blocks reach the span at the first check, reach it at the last one, and get
// no check at all.
TEST(PageLivenessMonitorRules, StaleConfirmedOnlyAfterTheMinimumSpan) {
    const auto frozen = signals("1,000.00", 1.1, "10:00:00");
    {
        ScriptedMonitor m;
        m.frames = {frozen};
        // Before snapshot 3 s older than the first confirmation: confirmed after exactly one check.
        const auto report = m.monitor.assess_cycle(snapshot(frozen, 7.25), snapshot(frozen, 10.0));
        EXPECT_EQ(report["status"], "confirmed_stale");
        EXPECT_EQ(report["confirmation_checks"].size(), 1u);
        EXPECT_DOUBLE_EQ(report["observed_unchanged_seconds"].get<double>(), 3.0);
        EXPECT_FALSE(report.contains("reason"));
    }
    {
        ScriptedMonitor m;
        m.frames = {frozen};
        // No time lies between the given snapshots, so the waits alone must build up the span:
        // 0.25, 0.5, 0.75, 1.0 and then 1.25, which equals the minimum. Quarters are exact in
        // binary, so the equality holds without rounding.
        const auto report = m.monitor.assess_cycle(snapshot(frozen, 10.0), snapshot(frozen, 10.0));
        EXPECT_EQ(report["status"], "confirmed_stale");
        EXPECT_EQ(report["confirmation_checks"].size(), 5u);  // 0.25 s apart, 1.25 s reached at the fifth
        EXPECT_EQ(m.sleeps, (std::vector<double>(5, 0.25)));
    }
    {
        ScriptedMonitor m;
        m.frames = {frozen};
        // The given snapshots are 10 s apart, far above the minimum, yet with 0 checks there is no
        // fresh snapshot to confirm staleness.
        const auto report = m.monitor.assess_cycle(snapshot(frozen, 0.0), snapshot(frozen, 10.0), 0);
        EXPECT_EQ(report["status"], "insufficient_evidence");
        EXPECT_EQ(report["reason"], "minimum_unchanged_span_not_reached");
    }
}

// Each case lets the first confirmation differ from the frozen start in one way. The assessment
// must stop at that check, although four more are allowed.
TEST(PageLivenessMonitorRules, ConfirmationEndsEarlyOnActivityOrLostEvidence) {
    const auto frozen = signals("1,000.00", 1.1, "10:00:00");
    struct Case {
        const char* name;
        Json confirmation;
        Json confirmation_tab;
        const char* status;
        Json reason;
    };
    const Case cases[] = {
        {"price moved", signals("1,000.00", 1.2, "10:00:00"), "closed-trades-tab", "active", nullptr},
        {"signals gone", signals(nullptr, nullptr, nullptr), "closed-trades-tab", "insufficient_evidence",
         "authoritative_signals_unavailable"},
        {"view moved", frozen, "opened-trades-tab", "insufficient_evidence", "trading_view_transition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMonitor m;
        // Replaces the scripted reader, because the view case needs a different tab id, which
        // frames cannot carry. The sleep hook still advances m.now.
        m.monitor.snapshot_reader = [&](BrowserSession&) { return snapshot(c.confirmation, m.now, c.confirmation_tab); };
        const auto report = m.monitor.assess_cycle(snapshot(frozen, 10.0), snapshot(frozen, 10.0));
        EXPECT_EQ(report["status"], c.status);
        EXPECT_EQ(report.value("reason", Json()), c.reason);
        EXPECT_EQ(report["confirmation_checks"].size(), 1u);
    }
    // A view that is not qualified at the start ends the assessment before any check.
    ScriptedMonitor m;
    m.frames = {frozen};
    const auto report =
        m.monitor.assess_cycle(snapshot(frozen, 0, "opened-trades-tab"), snapshot(frozen, 1, "opened-trades-tab"));
    EXPECT_EQ(report["reason"], "unexpected_trading_view");
    EXPECT_EQ(m.taken, 0u);
}

// Goes through the monitor's two optional hooks: first with a provider that reports progress, then
// with both hooks throwing, and last with an admitter that returns a record.
TEST(PageLivenessMonitorRules, SupportingFeedProgressAndAdmitter) {
    const auto frozen = signals("1,000.00", 1.1, "10:00:00");
    ScriptedMonitor m;
    m.frames = {frozen};
    m.monitor.supporting_activity_provider = [](const Json&, const Json&) { return Json{{"feed_progressed", true}}; };
    // The signals are all unchanged, so feed progress alone raises the status, and the assessment
    // ends without a check.
    auto report = m.monitor.assess_cycle(snapshot(frozen, 10.0), snapshot(frozen, 10.0));
    EXPECT_EQ(report["status"], "feed_progress_observed");
    EXPECT_EQ(report["initial_comparison"]["supporting_activity_only"], true);
    EXPECT_EQ(report["initial_comparison"]["supporting_changed_signals"], (Json{"react_quote_feed_progress"}));
    // The price change from 1.1 to 1.3 already makes the comparison active, so the feed's progress
    // is recorded but is not the only sign.
    report = m.monitor.assess_cycle(snapshot(frozen, 10.0), snapshot(signals("1,000.00", 1.3, "10:00:00"), 10.0));
    EXPECT_EQ(report["status"], "active");
    EXPECT_EQ(report["initial_comparison"]["supporting_activity_only"], false);

    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit the hook.
    m.monitor.supporting_activity_provider = [](const Json&, const Json&) -> Json {
        throw BrowserSessionError("gone");
    };
    m.monitor.supporting_quote_sample_admitter = [](const Json&) -> Json { throw BrowserAutomationError("no"); };
    // A failing hook must neither pass for activity nor stop the cycle. The earlier assessments
    // ended before sleeping, so the clock is still at 10.0 and the first check at 10.25 gives a
    // span of 10.25 s.
    report = m.monitor.assess_cycle(snapshot(frozen, 0.0), snapshot(frozen, 10.0));
    EXPECT_EQ(report["status"], "confirmed_stale");
    EXPECT_EQ(report["initial_comparison"]["supporting_activity_error"], "BrowserSessionError");
    EXPECT_EQ(report["confirmation_checks"][0]["snapshot"]["admitted_quote_feed_progress_error"],
              "BrowserAutomationError");
    m.monitor.supporting_quote_sample_admitter = [](const Json&) { return Json{{"progressed", 1}}; };
    EXPECT_EQ(m.monitor.capture_snapshot()["admitted_quote_feed_progress"], (Json{{"progressed", 1}}));
}

TEST(PageLivenessMonitorRules, RecoveryNeedsTheOwnersCallback) {
    const auto frozen = signals("1,000.00", 1.1, "10:00:00");
    ScriptedMonitor m;
    m.frames = {frozen};
    auto report = m.monitor.recover(snapshot(frozen));
    EXPECT_EQ(report["status"], "recovery_deferred");
    EXPECT_EQ(m.taken, 0u);

    report = m.monitor.recover(snapshot(frozen), 2, 0.25, [](int) { return false; });
    EXPECT_EQ(report["status"], "unrecovered");
    EXPECT_EQ(report["retry_count"], 2);
    // Two attempts with two snapshots each: the one after the refresh and the confirmation after
    // the wait.
    EXPECT_EQ(m.taken, 4u);
    EXPECT_EQ(report["recovery_attempts"][1]["refresh_result"], "failed");
    EXPECT_EQ(report["recovery_attempts"][1]["recovery_status"], "still_stale");

    // The counter also selects the next frame, so it goes back to 0 for the new script: the first
    // attempt uses both frozen frames, and the second sees the clock at 10:00:05 in its first
    // snapshot.
    m.taken = 0;
    m.frames = {frozen, frozen, signals("1,000.00", 1.1, "10:00:05")};
    int calls = 0;
    report = m.monitor.recover(snapshot(frozen), 2, 0.25, [&](int attempt) -> bool {
        ++calls;
        if (attempt == 1)
            throw BrowserAutomationError("Unable to refresh.");
        return true;
    });
    EXPECT_EQ(report["status"], "recovered");
    EXPECT_EQ(report["retry_count"], 2);
    EXPECT_EQ(report["recovery_attempts"][0]["error_type"], "BrowserAutomationError");
    EXPECT_EQ(report["recovery_attempts"][1]["recovery_status"], "recovered");
    EXPECT_EQ(report["recovery_attempts"][1]["refresh_result"], "requested");
    EXPECT_FALSE(report["recovery_attempts"][1].contains("confirmation_snapshot"));
}

class LivenessPageTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_page_components(real_components());
    }
    // Puts the page into the view that qualifies, with the closed trades shown, and lets the
    // caller choose whether the feed runs.
    void reset(bool feed_running) {
        call_platform(*tab_, "reset",
                      Json::array({{{"tradesTab", "closed"}, {"tradesOpen", true},
                                    {"feed", feed_running ? "running" : "paused"}}}));
    }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
};

// A paused feed still leaves three reliable signals: reliable means readable, not changing. The
// activity signal is missing because history is off by default.
TEST_F(LivenessPageTest, SnapshotReadsTheSignalsOfThePage) {
    reset(false);
    const auto s = capture_page_liveness_snapshot(browser());
    EXPECT_EQ(s["reliable_signals"], (Json{"primary_value", "live_price", "page_update_timestamp"})) << s.dump(1);
    EXPECT_EQ(s["live_data"]["active_tab_id"], "closed-trades-tab");
    EXPECT_TRUE(s["live_data"]["react_quote_candidate"]["chartSymbol"].is_string());
    EXPECT_EQ(s["read_errors"], (Json{{"primary_value", nullptr}, {"latest_activity", nullptr}}));
}

// The balance display and the chart are read in one in-page call; the snapshot holds what the
// separate reads give, and a display that is not there is waited for and reported as before.
TEST_F(LivenessPageTest, SnapshotSignalsMatchTheSeparateReads) {
    struct Case {
        const char* name;
        const char* page_change;  // evaluated before the snapshot
        bool display_present;
    };
    const Case cases[] = {
        {"display shown with blanks around", "(() => { const n = document.querySelector('.balance-info-block__balance span');"
                                             " n.textContent = '  $1,234.50 \\n'; return true; })()", true},
        {"display gone", "(() => { document.querySelector('.balance-info-block__balance span').remove(); return true; })()",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the feed paused, the separate chart read and the snapshot can be compared although
        // they happen at different moments.
        reset(false);
        tab_->evaluate(c.page_change);
        std::optional<std::string> separate;
        // A missing display leaves the optional empty instead of failing the test, so both cases
        // share the steps below.
        try {
            separate = client_component().text(browser(), "balance_value", 0.5);
        } catch (const BrowserAutomationError&) {
        }
        const auto chart = read_chart_quote_data(browser());
        // The timing starts after the separate reads, whose own wait for a missing display must
        // not count.
        const auto started = std::chrono::steady_clock::now();
        const auto s = capture_page_liveness_snapshot(browser());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(separate.has_value(), c.display_present);
        if (c.display_present) {
            EXPECT_EQ(s["signals"]["primary_value"], "$1,234.50");
            EXPECT_TRUE(s["read_errors"]["primary_value"].is_null());
        } else {
            EXPECT_TRUE(s["signals"]["primary_value"].is_null());
            EXPECT_TRUE(s["read_errors"]["primary_value"].is_string()) << s["read_errors"].dump();
            // The fallback waits up to 0.5 s for the display; the lower bound leaves a little room
            // for timing.
            EXPECT_GE(took, 0.45) << "the missing display was not waited for";
        }
        ASSERT_TRUE(chart.has_value());
        EXPECT_EQ(s["live_data"]["react_quote_candidate"]["chartSymbol"], to_json(*chart)["chartSymbol"]);
        EXPECT_EQ(s["signals"]["live_price"], to_json(*chart)["chartPrice"]);
    }
}

TEST_F(LivenessPageTest, FrozenPageIsConfirmedStaleAndALiveOneIsNot) {
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live feed" : "frozen feed");
        reset(live);
        // One changed signal is enough for active, so the frozen round stops the page clock as
        // well as the feed, while the live round uses an interval of 100 ms, well inside the 300
        // ms gap between the snapshots.
        if (live)
            call_platform(*tab_, "startFeed", Json::array({{{"intervalMs", 100}}}));
        else
            tab_->evaluate("window.FakePlatform.freezeClock(true)");
        PageLivenessMonitor monitor(browser());
        const auto before = monitor.capture_snapshot();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto after = monitor.capture_snapshot();
        // The gap counts toward the span: 0.3 s plus four waits of 0.25 s make 1.3 s, above the
        // 1.25 s minimum, so the default five checks are enough.
        const auto report = monitor.assess_cycle(before, after);
        if (live) {
            EXPECT_EQ(report["status"], "active") << report["initial_comparison"].dump();
        } else {
            EXPECT_EQ(report["status"], "confirmed_stale") << report.dump(1);
            EXPECT_GE(report["observed_unchanged_seconds"].get<double>(), DEFAULT_MINIMUM_STALE_SECONDS);
            EXPECT_GE(report["confirmation_checks"].size(), 1u);
        }
    }
    // Leaves the page with a running clock. The checks above are EXPECTs, which do not end the
    // test, so a failed one still gets here.
    tab_->evaluate("window.FakePlatform.freezeClock(false)");
}

}  // namespace
}  // namespace varnix::test
