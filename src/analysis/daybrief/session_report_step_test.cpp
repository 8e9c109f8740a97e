/*
 * Runs the report step against a real journal, stability monitor and operational log under a
 * temporary folder, with the console, warnings and conditions store replaced by vectors. The
 * fixture binds the seams in its constructor, and tests break one by replacing a seam or setting a
 * field the seam reads on each call. Each test owns the once-mark as a local variable, so a second
 * call with the same variable stands for a repeated finalisation and a fresh one for a new
 * attempt. The results are judged by what reached the vectors and the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/report_test_fixture.hpp"
#include "analysis/daybrief/session_report_step.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "analysis/steadiness/market_stability.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_store.hpp"
#include "journal/session_files.hpp"

namespace varnix {
namespace {

using namespace daybrief_test;
using testing_support::events_of;

constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// A session's end on real files: the journal of two sessions, a stability monitor fed a minute of
// quotes, and the operational log, all under a fresh storage root.
class SessionReportStep : public ::testing::Test {
public:
    // The environment variable is set in the initialiser list, before the body asks for the
    // journal path, so the journal falls under the temporary folder.
    SessionReportStep() : root_env_("VARNIX_APP_DATA_DIR", folder_.path().string()) {
        journal_ = trade_journal_path();
        append({{"journal_event", "session_started"}, {"trade_session_id", kSession}});
        // A second session with the same trades in the same file: without filtering by session id
        // the report would count 6 trades instead of 3.
        for (const json& record : three_trade_records("other")) {
            append(record);
        }
        for (const json& record : three_trade_records(kSession)) {
            append(record);
        }
        append({{"journal_event", "session_ended"}, {"trade_session_id", kSession}, {"stop_reason", "completed"}});
        // 90 quotes one second apart, moving between 1.0990 and 1.1010. For i = 4 the sign is
        // negative and the size 0.0002 * 5, giving 1.0990; for i = 9 it is positive with the same
        // size, giving 1.1010.
        for (int i = 0; i < 90; ++i) {
            const double wobble = (i % 7 < 3 ? 1.0 : -1.0) * 0.0002 * (1 + i % 5);
            monitor_.record(json{{"price", 1.1 + wobble}, {"local_time", 1000.0 + i}, {"asset", "EURUSD"}});
        }
        seams_.read_session_journal_records = [this](const RecordVisitor& visitor) {
            // Counted before the possible failure, so failed reads count too.
            ++journal_reads_;
            if (journal_failure_) {
                throw std::runtime_error(*journal_failure_);
            }
            visit_session_journal_records(kSession, visitor.wanted, visitor.restart, visitor.visit);
        };
        seams_.get_market_stability_history = [this] { return monitor_.history(); };
        // Keeps a copy of what it was given, so a test can compare it with the monitor's history.
        seams_.persist_historical_session_conditions = [this](const std::string& id, const json& history) {
            persisted_.emplace_back(id, history);
            return persist_result_;
        };
        seams_.console_session_status = [this](const std::string& line) { console_.push_back(line); };
        // Passes the real window record and writes to the real log, so tests read the event back
        // with events_of.
        seams_.log_trade_session_event = [this](std::string_view type, std::string_view phase, const json& data) {
            log_trade_session_event(window_, type, std::string(phase), data);
        };
        seams_.log_warning = [this](const std::string& text) { warnings_.push_back(text); };
    }

    void append(const json& record) { _append_journal_text(journal_, _journal_line(record)); }

    // Builds the expected report another way: all entries are collected into one array for
    // analyze_records, while the step streams them. Equality therefore also shows that both
    // analyzer paths agree.
    json expected_report() const {
        json records = json::array();
        for (auto& record : read_trade_journal_entries(std::string(kSession))) {
            records.push_back(std::move(record));
        }
        return build_market_stability_performance_report(
            monitor_.history(), MarketConditionPerformanceAnalyzer().analyze_records(records));
    }

    // Must stay declared before root_env_, whose initialiser reads this folder's path; members are
    // initialised in declaration order.
    testing_support::TempFolder folder_;
    testing_support::ScopedEnv root_env_;
    std::filesystem::path journal_;
    MarketStabilityMonitor monitor_;
    // The logging seam receives no session id, so the one on the logged event has to come from
    // this window.
    const LoggedWindowRecord window_{json{{"trade_session_id", kSession}, {"session_state", "ended"}}};
    MarketReportStepSeams seams_;
    // When set, the journal seam throws this text instead of reading.
    std::optional<std::string> journal_failure_;
    // What the store seam returns; false plays a store that skipped the write.
    bool persist_result_ = true;
    int journal_reads_ = 0;
    std::vector<std::pair<std::string, json>> persisted_;
    std::vector<std::string> console_;
    std::vector<std::string> warnings_;
};

TEST_F(SessionReportStep, PrintsTheLinesOnceAndLogsTheSections) {
    // Makes sure the quotes produced a real history, so the comparisons below are not made on an
    // almost empty report.
    ASSERT_GT(monitor_.history().size(), 10u);
    bool printed = false;
    const auto report = print_market_stability_performance_report(std::string(kSession), printed, seams_);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(printed);
    EXPECT_EQ(*report, expected_report());
    EXPECT_EQ((*report)["trading_performance"]["total_trades"], 3);
    EXPECT_EQ((*report)["market_conditions"]["observation_count"], monitor_.history().size());
    EXPECT_EQ(console_, format_market_stability_performance_report(*report));
    EXPECT_EQ(console_.size(), 24u);
    ASSERT_EQ(persisted_.size(), 1u);
    EXPECT_EQ(persisted_[0].first, kSession);
    EXPECT_EQ(persisted_[0].second, monitor_.history());
    EXPECT_TRUE(warnings_.empty());

    const auto events = events_of(MARKET_REPORT_EVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "trade_stop");
    EXPECT_EQ(events[0]["trade_session_id"], kSession);
    const json& data = events[0]["data"];
    // The step supplies four of these keys; "snapshot" is added on the logging side.
    for (const char* key : {"market_conditions", "trading_performance", "condition_band_performance",
                            "net_gain_loss_by_stability_range", "snapshot"}) {
        EXPECT_TRUE(data.contains(key)) << key;
    }
    EXPECT_EQ(data["trading_performance"]["net_gain_loss"], -20.8);
    EXPECT_EQ(data["net_gain_loss_by_stability_range"], (json{{"30-49 Unstable", -30.0}, {"70-84 Stable", 9.2}}));
    EXPECT_EQ(data["condition_band_performance"]["unstable"]["trade_count"], 2);

    // Once per trade session.
    EXPECT_FALSE(print_market_stability_performance_report(std::string(kSession), printed, seams_).has_value());
    // All counts stay as they were, including the journal reads: the mark is tested before any
    // seam is called.
    EXPECT_EQ(console_.size(), 24u);
    EXPECT_EQ(persisted_.size(), 1u);
    EXPECT_EQ(journal_reads_, 1);
    EXPECT_EQ(events_of(MARKET_REPORT_EVENT).size(), 1u);
}

// A missing id and an empty one are treated alike: no seam is touched, no warning is given and the
// mark stays unset.
TEST_F(SessionReportStep, NothingWithoutATradeSession) {
    for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
        bool printed = false;
        EXPECT_FALSE(print_market_stability_performance_report(id, printed, seams_).has_value());
        EXPECT_FALSE(printed);
    }
    EXPECT_EQ(journal_reads_, 0);
    EXPECT_TRUE(persisted_.empty());
    EXPECT_TRUE(console_.empty());
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(SessionReportStep, AFailedStepWarnsAndLeavesTheMarkUnset) {
    struct Fault {
        const char* name;
        std::function<void(SessionReportStep&)> apply;
        std::string warning;
    };
    // One fault per stage before the mark is set. An empty warning means that only the prefix is
    // checked: calling an unbound std::function throws std::bad_function_call, whose text depends
    // on the standard library.
    const Fault faults[] = {
        {"journal", [](SessionReportStep& t) { t.journal_failure_ = "journal unreadable"; },
         "Could not build market stability/performance session report: journal unreadable"},
        {"history", [](SessionReportStep& t) {
             t.seams_.get_market_stability_history = [] () -> json { throw std::runtime_error("monitor gone"); };
         },
         "Could not build market stability/performance session report: monitor gone"},
        {"persist", [](SessionReportStep& t) {
             t.seams_.persist_historical_session_conditions = [](const std::string&, const json&) -> bool {
                 throw std::runtime_error("store locked");
             };
         },
         "Could not build market stability/performance session report: store locked"},
        {"build", [](SessionReportStep& t) {
             t.seams_.get_market_stability_history = [] {
                 return json::array({json{{"score", "high"}, {"timestamp", 1.0}}});
             };
         },
         ""},
        {"unbound seam", [](SessionReportStep& t) { t.seams_.persist_historical_session_conditions = nullptr; }, ""},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The copied seams still capture this fixture, so putting them back after each fault
        // restores the original behaviour.
        const MarketReportStepSeams healthy = seams_;
        fault.apply(*this);
        warnings_.clear();
        bool printed = false;
        EXPECT_FALSE(print_market_stability_performance_report(std::string(kSession), printed, seams_).has_value());
        EXPECT_FALSE(printed);
        ASSERT_EQ(warnings_.size(), 1u);
        if (!fault.warning.empty()) {
            EXPECT_EQ(warnings_[0], fault.warning);
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(warnings_[0].rfind("Could not build market stability/performance session report: ", 0), 0u)
                << warnings_[0];
        }
        EXPECT_TRUE(console_.empty());
        // The log is not cleared between faults, so an event written by any earlier one would show
        // up here as well.
        EXPECT_TRUE(events_of(MARKET_REPORT_EVENT).empty());
        seams_ = healthy;
        // The journal fault lives in this field, not in the seams, so restoring seams_ alone would
        // leave it active for the next case.
        journal_failure_.reset();
    }
    // The mark stayed unset, so a later healthy call still reports.
    bool printed = false;
    EXPECT_TRUE(print_market_stability_performance_report(std::string(kSession), printed, seams_).has_value());
    EXPECT_EQ(console_.size(), 24u);
    EXPECT_EQ(events_of(MARKET_REPORT_EVENT).size(), 1u);
}

TEST_F(SessionReportStep, ASkippedConditionsWriteDoesNotStopTheReport) {
    persist_result_ = false;
    bool printed = false;
    EXPECT_TRUE(print_market_stability_performance_report(std::string(kSession), printed, seams_).has_value());
    EXPECT_EQ(console_.size(), 24u);
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(SessionReportStep, AConsoleThatFailsPartWayKeepsTheMark) {
    // Takes five lines and throws on the sixth, so the report is cut off in its conditions
    // section.
    seams_.console_session_status = [this](const std::string& line) {
        if (console_.size() == 5) {
            throw std::runtime_error("console closed");
        }
        console_.push_back(line);
    };
    bool printed = false;
    // The report is still returned, since it was built in full and only its printing failed.
    EXPECT_TRUE(print_market_stability_performance_report(std::string(kSession), printed, seams_).has_value());
    EXPECT_TRUE(printed);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "Could not build market stability/performance session report: console closed");
    // The same mark makes the retry return nothing, so the first five lines are not printed again.
    EXPECT_FALSE(print_market_stability_performance_report(std::string(kSession), printed, seams_).has_value());
}

}  // namespace
}  // namespace varnix
