// Settlement freshness on cycle records, page liveness on the fake platform in the binary's
// headless Chromium (with the session's real observation stream and chart-quote admission), and
// the pre-trade readiness check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "page/page_test_components.hpp"
#include "page/view_ownership.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/recovery_operations.hpp"
#include "recovery/settlement_freshness.hpp"
#include "recovery/testing/killed_browser.hpp"
#include "recovery/testing/recovery_test_window.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A submitted cycle expiring at 100.0 whose freshness section is `freshness`.
SettlementCycle cycle_expiring_at_100(const Json& freshness) {
    // Expiry at 100.0 is the fixed point for the reports in these tests: one stamped 99.0 falls
    // before the expiry and one stamped 101.0 after it. The id "T" is what a saved balance read
    // has to name.
    SettlementCycle cycle(Json{{"trade_id", "T"}, {"expected_expiry_monotonic", 100.0}, {"phase", "settlement"}});
    cycle.set("settlement_freshness", freshness);
    return cycle;
}

// The time goes into the after snapshot and the signals into the initial comparison. With the
// default argument the report describes a check in which no signal changed, so it can prove the
// page live without saying anything about the balance.
Json report(const char* status, double captured, Json changed = Json::array()) {
    return {{"status", status},
            {"after_snapshot", {{"captured_monotonic", captured}}},
            {"initial_comparison", {{"changed_signals", std::move(changed)}}}};
}

// Returns the section by value, so a result taken before an update does not follow it; the tests
// read it again after each step.
Json freshness_of(const SettlementCycle& cycle) { return cycle.get("settlement_freshness"); }

// A post-expiry balance signal read of trade "T" in epoch 3, proven live at 101 after expiry at 100.
Json current_balance_read() {
    // Every field agrees with the others: the read belongs to epoch 3, the current one, and was
    // observed at 102, after the proof at 101 and the expiry at 100. The tests start from this and
    // change one thing, so a refusal can be put down to that change.
    return {{"epoch", 3},
            {"post_expiry_confirmed", true},
            {"current_epoch_stale", false},
            {"latest_proven_live_monotonic", 101.0},
            {"balance_epoch", 3},
            {"balance_trade_id", "T"},
            {"balance_observed_monotonic", 102.0},
            {"balance_freshness_provenance", "post_expiry_balance_signal"},
            {"balance_evidence_invalidated", false}};
}

// The cycle rules read the submitted facts through the dependency table.
class SettlementFreshness : public ::testing::Test {
protected:
    // The window is a member of the fixture, which gtest builds anew for each test, so no event or
    // binding made on it carries over to the next case.
    void SetUp() override { configure_recovery_for(window); }
    RecoveryTestWindow window;
};

TEST_F(SettlementFreshness, AProofStartsAnEpochAndSaysWhetherItCameAfterExpiry) {
    auto cycle = cycle_expiring_at_100({{"epoch", 2}});
    // The braced single string becomes a one-element JSON array, the same shape as the default
    // argument of the helper.
    update_cycle_settlement_freshness(&cycle, report("active", 101.0, {"primary_value"}));
    auto f = freshness_of(cycle);
    EXPECT_EQ(f["epoch"], 3);
    EXPECT_EQ(f["latest_proven_live_monotonic"], 101.0);
    EXPECT_TRUE(f["latest_proven_live_at"].is_string());
    EXPECT_EQ(f["current_epoch_stale"], false);
    EXPECT_EQ(f["post_expiry_confirmed"], true);
    EXPECT_EQ(f["post_expiry_epoch"], 3);
    // The balance signal is tied to epoch 3, which this same report opened, and not to epoch 2, in
    // which the cycle arrived.
    EXPECT_EQ(f["balance_signal_epoch"], 3);
    EXPECT_EQ(f["balance_signal_monotonic"], 101.0);
    EXPECT_EQ(f["balance_evidence_invalidated"], false);

    auto early = cycle_expiring_at_100({{"epoch", 2}});
    update_cycle_settlement_freshness(&early, report("active", 99.0, {"primary_value"}));
    f = freshness_of(early);
    EXPECT_EQ(f["epoch"], 3);
    EXPECT_EQ(f["post_expiry_confirmed"], false);
    EXPECT_EQ(f["post_expiry_epoch"], nullptr);
    // Asked with contains because indexing a non-const JSON object with a missing key inserts a
    // null entry, which would hide the difference between absent and null.
    EXPECT_FALSE(f.contains("balance_signal_epoch"));

    // The balance change seen only in a confirmation check counts too.
    auto confirmed = cycle_expiring_at_100({{"epoch", 0}});
    // The main part of this report has time 0.0 and no changed signal, so both the signal in epoch
    // 1 and the proof time of 105.0 can only come from the confirmation check added below.
    Json late = report("recovered", 0.0);
    late["confirmation_checks"] = Json::array(
        {{{"check", 1}, {"snapshot", {{"captured_monotonic", 105.0}}}, {"comparison", {{"changed_signals", {"primary_value"}}}}}});
    update_cycle_settlement_freshness(&confirmed, late);
    EXPECT_EQ(freshness_of(confirmed)["balance_signal_epoch"], 1);
    EXPECT_EQ(freshness_of(confirmed)["latest_proven_live_monotonic"], 105.0);
}

TEST_F(SettlementFreshness, ReportsThatBindNothing) {
    // Each row fails in its own way: a status that is no proof even with a time and a changed
    // balance, a proof without a time, a deferral, and no report at all.
    const std::vector<Json> reports = {
        report("feed_progress_observed", 101.0, {"primary_value"}),
        {{"status", "active"}},  // no observation time
        {{"status", "deferred_closed_view_owned"}, {"reason", "normal_trading_view_not_restored"}},
        nullptr,
    };
    for (const auto& r : reports) {
        SCOPED_TRACE(r.dump());
        auto cycle = cycle_expiring_at_100({{"epoch", 2}});
        // The returned handle shows the cycle's section even when nothing was bound. Comparing the
        // whole snapshot, and not single keys, makes a stray added field fail the case.
        const auto section = update_cycle_settlement_freshness(&cycle, r);
        ASSERT_TRUE(section);
        EXPECT_EQ(section->snapshot(), Json({{"epoch", 2}}));
    }
    // The report alone would count as a proof here, so the empty result comes from the null cycle.
    EXPECT_FALSE(update_cycle_settlement_freshness(nullptr, report("active", 1.0)));
}

// Evidence sits in four places: the freshness section, the settlement controller, the cycle's own
// keys and the historical candidate. A failed check has to reach all of them, or a later step
// could still settle on a view of the page that has been found stale.
TEST_F(SettlementFreshness, AFailedCheckRetiresEveryPieceOfEvidence) {
    auto cycle = cycle_expiring_at_100({{"epoch", 2},
                                        {"latest_proven_live_monotonic", 98.0},
                                        {"balance_source_generation", 4},
                                        {"balance_epoch", 2},
                                        {"balance_freshness_provenance", "post_expiry_balance_signal"},
                                        {"post_expiry_confirmed", true},
                                        {"closed_card_attributed", true},
                                        {"closed_card_validated_monotonic", 101.0},
                                        {"closed_card_fingerprint", "abc"}});
    cycle.set("settlement_controller", Json{{"closed_card_trade_id", "T"}, {"closed_card_reuse_logged", true}});
    // Puts a dummy value under each listed key so that its removal can be seen below; a key that
    // was never set would pass the absence check without proving anything.
    for (const char* key : CLOSED_CARD_EVIDENCE_KEYS) cycle.set(key, "card");
    cycle.set("historical_settlement_candidate", Json{{"outcome", "win"}});

    // This failure was observed at 99.0, before the expiry. It still opens epoch 3 and retires the
    // evidence, but it leaves no stale detection time.
    update_cycle_settlement_freshness(&cycle, report("confirmed_stale", 99.0));
    auto f = freshness_of(cycle);
    EXPECT_EQ(f["epoch"], 3);
    EXPECT_EQ(f["current_epoch_stale"], true);
    EXPECT_EQ(f["balance_evidence_invalidated"], true);
    EXPECT_EQ(f["post_expiry_confirmed"], false);
    EXPECT_EQ(f["context_invalidation_reason"], "confirmed_stale");
    EXPECT_EQ(f["balance_epoch"], nullptr);
    EXPECT_EQ(f["balance_freshness_provenance"], nullptr);
    EXPECT_FALSE(f.contains("stale_detected_at"));  // observed before the expiry
    // The last proof time and the balance source generation survive: they record what was seen
    // earlier and do not claim that the page is current.
    EXPECT_EQ(f["latest_proven_live_monotonic"], 98.0);
    EXPECT_EQ(f["balance_source_generation"], 4);
    for (const char* key : {"closed_card_attributed", "closed_card_validated_monotonic", "closed_card_fingerprint"})
        EXPECT_FALSE(f.contains(key)) << key;
    const Json controller = cycle.get("settlement_controller");
    for (const char* key : CLOSED_CARD_EVIDENCE_KEYS) {
        EXPECT_FALSE(cycle.contains(key)) << key;
        EXPECT_FALSE(controller.contains(key)) << key;
    }
    // The candidate is kept with its outcome and only marked unusable, unlike the closed card
    // keys, which are removed. Equality on ordered_json also compares key order, so the two marks
    // must follow the outcome in this order.
    EXPECT_EQ(cycle.get("historical_settlement_candidate"),
              Json({{"outcome", "win"}, {"current_context_usable", false}, {"context_invalidation_reason", "confirmed_stale"}}));

    // The second failure comes after the expiry, so the detection time appears now. The epoch
    // moves again, from 3 to 4, although the cycle was already stale, and the proof time stays at
    // 98.0.
    update_cycle_settlement_freshness(&cycle, report("confirmed_stale", 101.0));
    f = freshness_of(cycle);
    EXPECT_EQ(f["epoch"], 4);
    EXPECT_TRUE(f["stale_detected_at"].is_string());
    EXPECT_EQ(f["latest_proven_live_monotonic"], 98.0);

    // These statuses are failures as well. A missing time does not stop them, whereas a proof
    // without a time binds nothing: here the epoch still goes from 7 to 8.
    for (const char* status : {"unavailable", "unrecovered", "insufficient_evidence"}) {
        auto other = cycle_expiring_at_100({{"epoch", 7}});
        update_cycle_settlement_freshness(&other, {{"status", status}});  // no time: stamped
        EXPECT_EQ(freshness_of(other)["epoch"], 8) << status;
        EXPECT_TRUE(freshness_of(other)["stale_detected_at"].is_string()) << status;
    }
}

// The saved read is accepted only when its epoch, its trade and its standing all fit the cycle.
// Each variant below breaks one of these and leaves the rest as in the accepted read.
TEST_F(SettlementFreshness, ASavedBalanceReadCountsOnlyInItsOwnEpoch) {
    const Json current = current_balance_read();
    auto cycle = cycle_expiring_at_100(current);
    EXPECT_TRUE(post_expiry_balance_freshness_confirmed(&cycle));
    Json older = current;
    // The section is in epoch 3, so a read labelled 2 is refused even though its observation time
    // of 102.0 is later than the expiry.
    older["balance_epoch"] = 2;
    auto old_epoch = cycle_expiring_at_100(older);
    EXPECT_FALSE(post_expiry_balance_freshness_confirmed(&old_epoch));
    Json other = current;
    other["balance_trade_id"] = "U";
    auto other_trade = cycle_expiring_at_100(other);
    EXPECT_FALSE(post_expiry_balance_freshness_confirmed(&other_trade));
    // A new cycle is built for each reason, so one invalidation cannot lend its effect to the
    // next.
    for (const char* reason : {"page_refresh:x", "closed_view_ownership_active", "active_trade_context_reacquired"}) {
        auto retired = cycle_expiring_at_100(current);
        invalidate_settlement_balance_context(&retired, reason);
        EXPECT_FALSE(post_expiry_balance_freshness_confirmed(&retired)) << reason;
    }
    // A later proof makes the read old as well.
    auto proven = cycle_expiring_at_100(current);
    // The proof at 103.0 moves the section past epoch 3, in which the balance was read. The two
    // questions then part: the page is confirmed live after the expiry, but the saved balance is
    // not confirmed and needs a new read.
    update_cycle_settlement_freshness(&proven, report("active", 103.0));
    EXPECT_FALSE(post_expiry_balance_freshness_confirmed(&proven));
    EXPECT_TRUE(post_expiry_freshness_confirmed(&proven));
}

// --- page liveness on the fake platform ----------------------------------------------------------

class PageLivenessTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_page_components(real_components());
        rest_on_closed();
        window = std::make_unique<RecoveryTestWindow>();
        configure_recovery_for(*window);
        ConnectionRecoveryDependencies real;
        // The hook hands over an optional asset while the real function takes JSON, so an unset
        // asset is passed on as JSON null and not as an empty string.
        real.normalize_react_chart_quote_sample = [](const Json& candidate, const std::optional<std::string>& asset) {
            return normalize_react_chart_quote_sample(candidate, asset ? Json(*asset) : Json(nullptr));
        };
        configure_connection_recovery_dependencies(real);
        bind_settlement_freshness_operations(window->operations);  // the real retirement, not the double
        window->stream = std::make_unique<SessionMarketObservationStream>();
        // The stream's session and asset must match what the window reports, because admission
        // refuses a quote when they differ. A test that changes one side gets a refusal such as
        // session_mismatch.
        window->stream->reset("session-1");
        window->stream->ensure_current_asset("EURUSD");
        window->observation_asset = "EURUSD";
    }
    // The feed starts paused, so quotes stand still until a test starts or ticks it. The frozen
    // page test relies on this, and the tests of a live page start the feed themselves.
    void rest_on_closed() { reset({{"tradesTab", "closed"}, {"tradesOpen", true}, {"feed", "paused"}}); }
    // A cycle after its expiry (the process has run longer than 1 s), in the post-expiry phase.
    SettlementCycle post_expiry_cycle() {
        SettlementCycle cycle(Json{{"trade_id", "T"},
                                   {"expected_expiry_monotonic", 1.0},
                                   {"phase", "settlement"},
                                   {"lifecycle_phase", LIFECYCLE_POST_EXPIRY_SETTLEMENT}});
        // One test compares the whole section with exactly these two values to show that nothing
        // was written, so a change here has to be made there too.
        cycle.set("settlement_freshness", Json{{"epoch", 0}, {"balance_source_generation", 0}});
        return cycle;
    }
    // Throws when the section has no numeric epoch, so a cycle that lost its section fails the
    // test and does not read as epoch 0.
    int epoch(const SettlementCycle& cycle) { return cycle.get("settlement_freshness")["epoch"].get<int>(); }

    std::unique_ptr<RecoveryTestWindow> window;
};

TEST_F(PageLivenessTest, ALivePageIsProvenInANewEpoch) {
    // An interval of 50 ms lets quotes move between the two snapshots of the check. In the nested
    // braces the outer pair is the argument list, the next one the options object and the inner
    // one its key and value.
    call("startFeed", Json::array({{{"intervalMs", 50}}}));
    auto cycle = post_expiry_cycle();
    EXPECT_TRUE(establish_post_expiry_freshness(*window, &cycle));
    const Json liveness = cycle.get("page_liveness");
    EXPECT_EQ(liveness["status"], "active") << liveness.dump(1);
    EXPECT_EQ(epoch(cycle), 1);
    EXPECT_EQ(cycle.get("settlement_freshness")["post_expiry_epoch"], 1);
    // Both snapshots' quotes went to the stream as feed-progress evidence, once each.
    EXPECT_EQ(liveness["before_snapshot"]["admitted_quote_feed_progress"]["admitted"], true) << liveness.dump(1);
    EXPECT_EQ(liveness["after_snapshot"]["admitted_quote_feed_progress"]["admitted"], true);
    // Quotes admitted as feed progress do not enter the stream's list of observations; they serve
    // only as evidence that the feed moves.
    EXPECT_TRUE(window->stream->observations().empty());
    const auto checked = window->events_of("page_liveness_cycle_checked");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].level, "INFO");
    EXPECT_EQ(checked[0].phase, "settlement");
    EXPECT_EQ(checked[0].data["trade_id"], "T");
    EXPECT_EQ(checked[0].data["status"], "active");
}

TEST_F(PageLivenessTest, TheSnapshotTakenAtPlacementIsAdmittedBeforeTheInTradeQuotes) {
    call("startFeed", Json::array({{{"intervalMs", 50}}}));
    // Placement: the snapshot kept for the settlement is admitted when it is captured.
    Json before = PageLivenessMonitor(browser()).capture_snapshot();
    // Writes the admission into the snapshot itself, which is why the settlement can reuse it
    // later without sending the same quote again. Admitted only at the settlement, its older
    // marker would reach the stream after the newer in-trade ones.
    keep_quote_feed_progress_admission(*window, before);
    ASSERT_EQ(before["admitted_quote_feed_progress"]["admitted"], true) << before.dump();
    // The trade: the sampler's quotes, with newer markers.
    for (int i = 0; i < 3; ++i) {
        // Three feed intervals pass before each reading, so each sample should carry a newer
        // marker than the one before.
        std::this_thread::sleep_for(150ms);
        const Json sample = read_chart_quote_sample(browser(), "EURUSD");
        ASSERT_TRUE(window->stream->record(sample, {nullptr, "active_trade", "active_trade_sampler", "T"}))
            << sample.dump();
    }
    // The settlement's check against the kept snapshot admits nothing older than those quotes.
    auto cycle = post_expiry_cycle();
    PageLivenessMonitor monitor(browser());
    monitor_page_liveness_cycle(*window, &cycle, monitor, before);
    const QuoteFeedProgressDiagnostics diagnostics = window->stream->quote_feed_progress_diagnostics();
    const Json shown = to_json(diagnostics);
    EXPECT_EQ(diagnostics.classification_counts.count("quote_identity_regressed"), 0u) << shown.dump(1);
    // One record from the placement snapshot, three from the sampler and one from the snapshot the
    // check takes itself: 1 + 3 + 1 = 5. A sixth would mean that the kept snapshot was admitted
    // twice.
    ASSERT_EQ(diagnostics.recent_record_tail.size(), 5u) << shown.dump(1);
    for (const QuoteFeedProgressRecord& row : diagnostics.recent_record_tail) {
        // One type for the marker, whoever read it.
        EXPECT_TRUE(row.quote_update_identity.is_number_integer()) << shown.dump(1);
    }
    EXPECT_EQ(cycle.get("page_liveness")["status"], "active") << cycle.get("page_liveness").dump(1);
}

TEST_F(PageLivenessTest, AFrozenPageIsConfirmedStaleAndLeftToTheSettlement) {
    // An earlier check admitted a quote; the feed moved once more and then the page froze. The
    // progress up to the first snapshot of the check is no progress inside it.
    _admit_quote_feed_progress_snapshot(*window, PageLivenessMonitor(browser()).capture_snapshot());
    call("tickFeed", Json::array({1}));
    tab_->evaluate("window.FakePlatform.freezeClock(true)");
    auto cycle = post_expiry_cycle();
    // Counted before the check so that the end of the test can show that the page was not loaded
    // again.
    const int loads = server_->trade_page_loads();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(establish_post_expiry_freshness(*window, &cycle));
    // A stale verdict takes time: a first comparison without movement is not enough, and the
    // confirmation checks have to run before it is given.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1250ms);
    const Json liveness = cycle.get("page_liveness");
    EXPECT_EQ(liveness["status"], "confirmed_stale") << liveness.dump(1);
    EXPECT_EQ(liveness["recovery"], Json({{"status", "deferred_to_settlement_controller"}}));
    // A stale verdict opens an epoch just as a proof does, so a raised number alone does not say
    // that the page is live; the stale flag next to it has to be read as well.
    EXPECT_EQ(epoch(cycle), 1);
    EXPECT_EQ(cycle.get("settlement_freshness")["current_epoch_stale"], true);
    const auto failures = window->events_of("connection_stability_failure_detected");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].data["cause"], "broker_page_stale");
    EXPECT_EQ(failures[0].data["trade_id"], "T");
    ASSERT_EQ(window->events_of("page_liveness_cycle_checked").size(), 1u);
    EXPECT_EQ(window->events_of("page_liveness_cycle_checked")[0].level, "WARNING");
    const auto stale = window->events_of("page_liveness_stale_confirmed");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].level, "WARNING");
    EXPECT_TRUE(stale[0].data["confirmation_checks"].is_array());
    EXPECT_EQ(server_->trade_page_loads(), loads);
    EXPECT_TRUE(window->events_of("varnix_refresh_started").empty());
    tab_->evaluate("window.FakePlatform.freezeClock(false)");
}

TEST_F(PageLivenessTest, AQuoteFeedThatMovesWithoutThePriceIsNoStaleness) {
    // Clock held, price unchanged, quote identities advancing.
    tab_->evaluate("window.FakePlatform.freezeClock(true)");
    call("configureFeed", Json::array({{{"volatility", 0}, {"drift", 0}, {"market", false}, {"intervalMs", 50}}}));
    call("startFeed", Json::array({{{"intervalMs", 50}}}));
    auto cycle = post_expiry_cycle();
    // False here means only that there is no proof. The status tells this case from a stale page,
    // and no failure is recorded.
    EXPECT_FALSE(establish_post_expiry_freshness(*window, &cycle));
    const Json liveness = cycle.get("page_liveness");
    EXPECT_EQ(liveness["status"], "feed_progress_observed") << liveness.dump(1);
    // Moving quotes rule out staleness but do not prove the page live, so the section stays
    // exactly as it began, still in epoch 0.
    EXPECT_EQ(cycle.get("settlement_freshness"), Json({{"epoch", 0}, {"balance_source_generation", 0}}));
    EXPECT_TRUE(window->events_of("connection_stability_failure_detected").empty());
    tab_->evaluate("window.FakePlatform.freezeClock(false)");
}

TEST_F(PageLivenessTest, AClosedValidationInProgressDefersTheProof) {
    auto cycle = post_expiry_cycle();
    Json diagnostics = Json::object();
    // The check runs inside the callback, while the closed view is still owned by the validation,
    // and its answer is handed back through the wrapper.
    const bool answer = closed_validation_view(browser(), diagnostics,
                                               [&] { return establish_post_expiry_freshness(*window, &cycle); });
    EXPECT_FALSE(answer);
    EXPECT_EQ(cycle.get("page_liveness"),
              Json({{"status", "deferred_closed_view_owned"}, {"reason", "normal_trading_view_not_restored"}}));
    // A deferral is neither proof nor failure, so the epoch stays at 0 and the evidence gathered
    // so far is not retired.
    EXPECT_EQ(epoch(cycle), 0);
    EXPECT_EQ(window->event_types(), std::vector<std::string>{"page_liveness_deferred_closed_view_owned"});
    EXPECT_EQ(window->events_of("page_liveness_deferred_closed_view_owned")[0].level, "INFO");
    EXPECT_EQ(window->events_of("page_liveness_deferred_closed_view_owned")[0].data, Json({{"trade_id", "T"}}));

    // Outside the post-expiry phase nothing happens at all.
    SettlementCycle waiting(Json{{"lifecycle_phase", "WAIT_FOR_EXPIRY"}});
    EXPECT_FALSE(establish_post_expiry_freshness(*window, &waiting));
    EXPECT_FALSE(waiting.contains("page_liveness"));
    // Still the one event from the deferral above, so the early return writes neither to the log
    // nor to the cycle.
    EXPECT_EQ(window->event_types().size(), 1u);
}

TEST_F(PageLivenessTest, AGoneBrowserRetiresTheEvidenceWithoutRaising) {
    auto cycle = post_expiry_cycle();
    window->browser = nullptr;
    EXPECT_FALSE(establish_post_expiry_freshness(*window, &cycle));
    EXPECT_EQ(cycle.get("page_liveness"), Json({{"status", "unavailable"}}));
    // An unavailable page is handled like a failed check: the epoch moves from 0 to 1 and the
    // section is marked as stale from then on.
    EXPECT_EQ(epoch(cycle), 1);
    EXPECT_TRUE(cycle.get("settlement_freshness")["stale_detected_at"].is_string());

    // A browser whose process was killed.
    KilledBrowser killed;
    window->browser = killed.session();
    // The same cycle is used again, so this second failure takes the epoch from 1 to 2. The dead
    // process must show up as a status and not as an exception.
    EXPECT_NO_THROW(EXPECT_FALSE(establish_post_expiry_freshness(*window, &cycle)));
    EXPECT_EQ(cycle.get("page_liveness"), Json({{"status", "unavailable"}}));
    EXPECT_EQ(epoch(cycle), 2);
    EXPECT_EQ(cycle.get("settlement_freshness")["current_epoch_stale"], true);
    EXPECT_EQ(cycle.get("settlement_freshness")["balance_evidence_invalidated"], true);
    // The killed browser is local to this test and goes before the fixture's window does, so the
    // window lets go of the session here.
    window->browser = nullptr;
}

TEST_F(PageLivenessTest, TheHooksAreBackAfterTheAssessmentAlsoWhenItRaised) {
    PageLivenessMonitor monitor(browser());
    int earlier_provider = 0;
    // One hook starts out set and the other empty, so the test covers both kinds of earlier state
    // that have to be put back.
    monitor.supporting_activity_provider = [&](const Json&, const Json&) {
        ++earlier_provider;
        return Json::object();
    };
    monitor.supporting_quote_sample_admitter = nullptr;
    auto cycle = post_expiry_cycle();
    call("startFeed", Json::array({{{"intervalMs", 50}}}));
    monitor_page_liveness_cycle(*window, &cycle, monitor, monitor.capture_snapshot());
    ASSERT_TRUE(monitor.supporting_activity_provider);
    monitor.supporting_activity_provider(Json(), Json());
    // The count of 1 comes from the direct call just above. It shows that the test's own hook is
    // back and also that it was not called during the assessment, when another one stood in its
    // place.
    EXPECT_EQ(earlier_provider, 1);
    EXPECT_FALSE(monitor.supporting_quote_sample_admitter);

    const auto reader = monitor.snapshot_reader;
    // Makes the next snapshot fail in the middle of the assessment, after the hooks have been
    // exchanged, so that their return on the exception path can be checked.
    monitor.snapshot_reader = [](BrowserSession&) -> Json { throw BrowserSessionError("gone"); };
    auto second = post_expiry_cycle();
    EXPECT_THROW(monitor_page_liveness_cycle(*window, &second, monitor, Json::object()), BrowserSessionError);
    EXPECT_FALSE(second.contains("page_liveness"));  // nothing stored
    monitor.supporting_activity_provider(Json(), Json());
    EXPECT_EQ(earlier_provider, 2);
    EXPECT_FALSE(monitor.supporting_quote_sample_admitter);
}

TEST_F(PageLivenessTest, AdmissionRefusesWhatIsNotTheSessionsQuote) {
    const Json snapshot = PageLivenessMonitor(browser()).capture_snapshot();
    // A missing reason becomes JSON null, so an unexpected admission fails the comparison and does
    // not throw.
    auto reason = [&](const Json& s) { return _admit_quote_feed_progress_snapshot(*window, s).value("reason", Json()); };
    EXPECT_EQ(reason(nullptr), "snapshot_unavailable");
    Json candidate_less = snapshot;
    candidate_less["live_data"].erase("react_quote_candidate");
    EXPECT_EQ(reason(candidate_less), "react_quote_candidate_unavailable");
    Json timeless = snapshot;
    // Infinity is still a number, so this shows that the capture time must be finite and not
    // merely present.
    timeless["captured_monotonic"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(reason(timeless), "monotonic_capture_unavailable");
    Json kept = snapshot;
    kept["admitted_quote_feed_progress"] = {{"admitted", false}, {"reason", "kept"}};
    EXPECT_EQ(reason(kept), "kept");  // a snapshot is admitted once

    // The snapshot is passed as const and does not take up the mark, so the same one can be
    // offered again below and is judged afresh each time.
    const Json admitted = _admit_quote_feed_progress_snapshot(*window, snapshot);
    EXPECT_EQ(admitted["admitted"], true) << admitted.dump();
    EXPECT_EQ(admitted["provenance"], "page_liveness_snapshot");
    EXPECT_EQ(admitted["asset"], "EURUSD");

    // The page's update identity: a number as the in-trade sampler keeps it, a text bounded.
    for (const auto& [identity, kept_as] : std::vector<std::pair<Json, Json>>{
             {Json(std::string(5000, '7')), Json(std::string(128, '7'))}, {Json{{"nested", 1}}, nullptr}, {Json(42), 42}}) {
        Json odd = PageLivenessMonitor(browser()).capture_snapshot();
        odd["live_data"]["react_quote_candidate"]["chartQuoteUpdateIdentity"] = identity;
        const Json admission = _admit_quote_feed_progress_snapshot(*window, odd);
        ASSERT_EQ(admission["admitted"], true) << admission.dump();
        EXPECT_EQ(admission["quote_update_identity"], kept_as);
    }

    window->observation_asset = std::nullopt;
    EXPECT_EQ(reason(snapshot), "authoritative_context_unavailable");
    EXPECT_EQ(_admitted_quote_feed_progress_evidence(*window, snapshot, snapshot)["reason"],
              "authoritative_asset_unavailable");
    window->observation_asset = "EURUSD";
    window->stream->reset("session-2");
    EXPECT_EQ(reason(snapshot), "session_mismatch");
    window->set_session("runtime-1", "", "active");
    EXPECT_EQ(_admitted_quote_feed_progress_evidence(*window, snapshot, snapshot)["reason"], "trading_session_unavailable");
    // With a dot, reset destroys the stream; with an arrow, as above, it restarts it for a
    // session. The window's session id is still empty here, yet the missing stream is reported, so
    // the stream is looked at before the session.
    window->stream.reset();
    EXPECT_EQ(reason(snapshot), "observation_stream_unavailable");
    EXPECT_EQ(_admitted_quote_feed_progress_evidence(*window, snapshot, snapshot)["reason"],
              "observation_stream_unavailable");

    // Restores a stream, asset and session that fit together, so that the refusals below come from
    // the normaliser alone.
    window->stream = std::make_unique<SessionMarketObservationStream>();
    window->stream->reset("session-1");
    window->stream->ensure_current_asset("EURUSD");
    window->set_session("runtime-1", "session-1", "active");
    ConnectionRecoveryDependencies failing;
    // An exception from the normaliser must not leave the admission; it turns into a refusal. A
    // null result, tried next, is a different refusal with its own reason.
    failing.normalize_react_chart_quote_sample = [](const Json&, const std::optional<std::string>&) -> Json {
        throw std::invalid_argument("bad");
    };
    configure_connection_recovery_dependencies(failing);
    EXPECT_EQ(reason(snapshot), "std::invalid_argument");  // the failure's type name
    failing.normalize_react_chart_quote_sample = [](const Json&, const std::optional<std::string>&) { return Json(); };
    configure_connection_recovery_dependencies(failing);
    EXPECT_EQ(reason(snapshot), "react_quote_unavailable");
}

TEST_F(PageLivenessTest, ABalanceReadFromBeforeAControlledRefreshNeverCountsAfterIt) {
    SettlementCycle cycle = cycle_expiring_at_100(current_balance_read());
    ASSERT_TRUE(post_expiry_balance_freshness_confirmed(&cycle));
    EXPECT_TRUE(refresh_varnix_after_failed_check(*window, "result_recovery", "closed_card_evidence_refresh", 30.0, &cycle));
    const Json f = cycle.get("settlement_freshness");
    // The refresh moves the section from epoch 3 to 4. The invalidation flag ends up false again,
    // so it is not what refuses the old read at the end of this test; that read was made in epoch
    // 3.
    EXPECT_EQ(f["epoch"], 4);
    EXPECT_EQ(f["context_invalidation_reason"], "page_refresh:closed_card_evidence_refresh");
    EXPECT_EQ(f["balance_evidence_invalidated"], false);  // a read after the reacquisition may count
    EXPECT_FALSE(post_expiry_balance_freshness_confirmed(&cycle));
}

// --- pre-trade readiness ----------------------------------------------------------------------

TEST_F(PageLivenessTest, AReadyPanelNeedsNothingElse) {
    int probes = 0;
    window->operations.bind("probe_target_application_availability", [&](RecoveryWindow&, OperationArguments&) -> std::any {
        ++probes;
        return Json::object();
    });
    const int loads = server_->trade_page_loads();
    EXPECT_TRUE(ensure_varnix_ready_for_new_trade(*window));
    // A usable panel is enough of an answer by itself: no probe, no event and no page load.
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(window->event_types().empty());
    EXPECT_EQ(server_->trade_page_loads(), loads);
}

TEST_F(PageLivenessTest, TheThirdFailureBlocksNewOrdersEvenWhenTheRefreshHelps) {
    int probes = 0;
    window->operations.bind("probe_target_application_availability", [&](RecoveryWindow&, OperationArguments&) -> std::any {
        ++probes;
        return Json{{"status", "temporarily_loading"}};
    });
    FakePlatformServer::RecoveryLevers levers;
    // The levers change what the server delivers, while the page already open is blanked by the
    // separate call below. One reload is then enough to bring the panel back.
    levers.blank_trade_panel = true;
    levers.reload_restores_panel = true;
    server_->set_recovery_levers(levers);
    call("setPanelBlank", Json::array({true}));
    // Two failures are recorded in advance, so the one found by the readiness check is the third.
    for (int i = 0; i < 2; ++i) record_connection_stability_failure(*window, std::string("broker_page_readiness"));
    const int loads = server_->trade_page_loads();
    // The answer is no although the refresh works, because the third failure in itself blocks new
    // orders.
    EXPECT_FALSE(trade_placement_ready(*window));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(server_->trade_page_loads(), loads + 1);
    const auto failures = window->events_of("connection_stability_failure_detected");
    ASSERT_EQ(failures.size(), 3u);
    // The first two entries were recorded by the test itself; the entry at index 2 is the one the
    // readiness check added.
    EXPECT_EQ(failures[2].data["cause"], "broker_page_readiness");
    const auto started = window->events_of("varnix_refresh_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].phase, "place_trade");
    EXPECT_EQ(started[0].data["reason"], "pre_trade_readiness_check_failed");
    const auto recovered = window->events_of("connection_stability_recovery_observed");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].data["recovery_attempts"], 1);
    // The recovery was observed just before, yet the block remains: a page that responds again
    // does not lift it here.
    EXPECT_TRUE(connection_stability_blocks_new_trades(*window));
    const auto rejected = window->events_of("trade_placement_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].phase, "place_trade");
    EXPECT_EQ(rejected[0].data, Json({{"reason", "varnix_not_responding"}}));
}

}  // namespace
}  // namespace varnix::test
