/*
 * Drives the detector with quotes whose times and prices are chosen so that each candle's
 * direction and end are known beforehand. candle_samples() writes two quotes per candle, and a
 * candle closes only when a quote at or after its end arrives, so the tests add a closing quote to
 * finish the last one. Detector state carries over from call to call, so the order of the calls
 * inside a test is part of what it checks, and independent cases build their own detector.
 */
#include "analysis/chopguard/whipsaw_detector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

json quote(double price, double time) { return json{{"price", price}, {"local_time", time}}; }

// One candle per direction: 1.0 at its start and the second price five seconds in.
json candle_samples(const std::vector<const char*>& directions, double period, double start = 0.0) {
    json out = json::array();
    for (std::size_t i = 0; i < directions.size(); ++i) {
        const double t = start + period * static_cast<double>(i);
        const std::string d = directions[i];
        out.push_back(quote(1.0, t));
        // Any direction other than "call" or "put" repeats the opening price, which gives a flat
        // candle.
        out.push_back(quote(d == "call" ? 1.001 : (d == "put" ? 0.999 : 1.0), t + period / 2));
    }
    return out;
}

TEST(WhipsawDetector, FreshAndResetDetectorsAreWarmingUp) {
    WhipsawDetector detector;
    // A copy is needed, because last_assessment() returns a reference to the member that later
    // calls replace.
    const json fresh = detector.last_assessment();
    // Comparing the text checks the key order along with the values.
    EXPECT_EQ(fresh.dump(),
              R"({"state":"normal","classification":"warming_up","average_efficiency":null,"average_flip_rate":null,)"
              R"("window_agreement":null,"choppy_streak":0,"directional_streak":0,"period_seconds":null,)"
              R"("completed_candle_count":0,"latest_candle":null,"candles":[],"windows":[]})");
    // The third candle has no closing quote, so the reset has to clear both closed candles and an
    // open one.
    detector.record(candle_samples({"call", "put", "call"}, 10), 10);
    detector.reset();
    EXPECT_EQ(detector.last_assessment(), fresh);
}

TEST(WhipsawDetector, WhipsawSequence) {
    WhipsawDetector detector;
    const json samples = candle_samples({"call", "put", "call", "put", "put", "put", "put"}, 10);
    const struct {
        const char* state;
        const char* classification;
        int choppy;
        int directional;
    } after_boundary[] = {
        {"normal", "mixed", 1, 0},     {"guarded", "choppy", 2, 0},   {"guarded", "choppy", 3, 0},
        {"confirmed", "choppy", 4, 0}, {"confirmed", "choppy", 0, 1}, {"confirmed", "choppy", 0, 2},
        {"normal", "directional", 0, 3},
    };
    std::string state = "normal";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Quotes go in singly to show the assessment after each. An even index above 0 is the
        // first quote of a candle and closes the one before: index 8, at 40 s, closes the fourth
        // candle and is compared with row 8 / 2 - 1 = 3.
        const json a = detector.record(json::array({samples[i]}), 10);
        if (i == 0 || i % 2 == 1) {  // off-boundary
            EXPECT_EQ(a["classification"], "warming_up") << i;
            // The state must survive a call that closes nothing, although the classification falls
            // back to "warming_up".
            EXPECT_EQ(a["state"], state) << i;
            continue;
        }
        const auto& e = after_boundary[i / 2 - 1];
        EXPECT_EQ(a["state"], e.state) << i;
        EXPECT_EQ(a["classification"], e.classification) << i;
        EXPECT_EQ(a["choppy_streak"], e.choppy) << i;
        EXPECT_EQ(a["directional_streak"], e.directional) << i;
        state = e.state;
    }
    // The loop leaves the seventh candle open, and this quote closes it. It is the third put after
    // the confirming one, which itself does not count towards the release.
    const json last = detector.record(json::array({quote(1.0, 70.0)}), 10);
    EXPECT_EQ(last["state"], "normal");
    EXPECT_EQ(last["classification"], "directional");
    EXPECT_EQ(last["directional_streak"], 3);
    // Seven candles have closed, but only the last four are kept.
    EXPECT_EQ(last["completed_candle_count"], 4);
    // The count must stay a signed JSON integer, not the unsigned kind a container size would
    // give.
    EXPECT_FALSE(last["completed_candle_count"].is_number_unsigned());
    EXPECT_EQ(last["candles"].size(), 4u);
    EXPECT_EQ(last["latest_candle"]["started_at"], 60.0);
    EXPECT_EQ(last["latest_candle"]["direction"], "put");

    // A repeated batch changes nothing and hands back a copy.
    json again = detector.record(samples, 10);
    EXPECT_EQ(again, last);
    again["state"] = "x";
    // Editing the returned record must not reach the detector's own.
    EXPECT_EQ(detector.last_assessment()["state"], "normal");

    // The following candle, flat, ends the release run.
    const json next = detector.record(json::array({quote(1.0, 75.0), quote(1.0, 80.0)}), 10);
    // The candle from 70 to 80 opens and closes at 1.0, so both streaks end at 0.
    EXPECT_EQ(next["directional_streak"], 0);
    EXPECT_EQ(next["choppy_streak"], 0);
    EXPECT_EQ(next["classification"], "mixed");

    // A new period resets first, so old capture times are admitted again.
    const json other = detector.record(json::array({quote(1.0, 0.0)}), 15);
    EXPECT_EQ(other["classification"], "warming_up");
    EXPECT_EQ(other["period_seconds"], 15.0);
    EXPECT_EQ(other["completed_candle_count"], 0);
}

TEST(WhipsawDetector, ReleasesAfterConfirmation) {
    const struct {
        std::vector<const char*> after_confirmation;
        std::size_t releases_on;
    } cases[] = {
        {{"put", "put", "put"}, 3},
        {{"put", "put", "call", "call", "call"}, 5},
        {{"put", "flat", "put", "put", "put"}, 5},
    };
    for (const auto& c : cases) {
        WhipsawDetector detector;
        // These four alternate and confirm on the fourth, so each case starts its release count
        // from the "confirmed" state.
        std::vector<const char*> directions{"call", "put", "call", "put"};
        directions.insert(directions.end(), c.after_confirmation.begin(), c.after_confirmation.end());
        const json samples = candle_samples(directions, 10);
        std::size_t released = 0;
        for (std::size_t k = 1; k < directions.size() + 1 && released == 0; ++k) {
            // Candle k completes when the first sample of candle k + 1 (or the closing one) arrives.
            json batch = json::array({samples[2 * (k - 1)], samples[2 * (k - 1) + 1]});
            // This closing quote has the same time and price as the next candle's first quote,
            // which is then dropped as already seen without changing that candle.
            batch.push_back(quote(1.0, 10.0 * static_cast<double>(k)));
            const json a = detector.record(batch, 10);
            // The state is also "normal" after the first candle, so a release is looked for only
            // after the fourth.
            if (k > 4 && a["state"] == "normal") released = k - 4;
        }
        EXPECT_EQ(released, c.releases_on) << c.after_confirmation.size();
    }
}

TEST(WhipsawDetector, CandleBoundaries) {
    WhipsawDetector detector;
    // The end is exclusive, so 14.9 still belongs to the candle from 0 to 15.
    EXPECT_EQ(detector.record(json::array({quote(1.0, 0), quote(1.2, 5), quote(1.1, 14.9)}), 15)["classification"],
              "warming_up");
    json a = detector.record(json::array({quote(2.0, 15.0)}), 15);
    EXPECT_EQ(a["latest_candle"].dump(),
              R"({"started_at":0.0,"ended_at":15.0,"open":1.0,"high":1.2,"low":1.0,"close":1.1,"direction":"call",)"
              R"("sample_count":3})");
    // A quote 47 s after the start closes the candle at 30 and skips the empty period.
    a = detector.record(json::array({quote(3.0, 47.0), quote(3.0, 61.0)}), 15);
    // The quote at 47 closes the candle from 15 to 30, and the one at 61 closes the candle from 45
    // to 60; with the first candle that makes three.
    EXPECT_EQ(a["completed_candle_count"], 3);
    EXPECT_EQ(a["candles"][1]["started_at"], 15.0);
    EXPECT_EQ(a["candles"][1]["direction"], nullptr);  // one sample
    EXPECT_EQ(a["candles"][2]["started_at"], 45.0);
    EXPECT_EQ(a["state"], "normal");
    EXPECT_EQ(a["choppy_streak"], 0);

    // Boundaries advance by repeated addition: the third ends at 1.1 + 1.1 + 1.1 = 3.3000000000000003,
    // so a quote at 3.3 still falls inside it.
    WhipsawDetector added;
    const json last = added.record(json::array({quote(1, 0), quote(2, 1.0), quote(3, 2.0), quote(4, 3.3), quote(5, 3.4)}), 1.1);
    // The quotes at 2.0, 3.3 and 3.4 each close one candle, and the last of these holds only the
    // quote of 4 at 3.3.
    EXPECT_EQ(last["completed_candle_count"], 3);
    EXPECT_EQ(last["latest_candle"]["ended_at"], 1.1 + 1.1 + 1.1);
    EXPECT_EQ(last["latest_candle"]["open"], 4.0);
    EXPECT_EQ(last["latest_candle"]["sample_count"], 1);
}

TEST(WhipsawDetector, InputsThatAreSkippedAndPeriods) {
    WhipsawDetector detector;
    const json junk = json::array({json{{"price", 1.0}}, json{{"local_time", 1.0}}, json{{"price", nullptr}, {"local_time", 2}},
                                   json{{"price", "x"}, {"local_time", 3}}, 5, "text", nullptr});
    // Nothing is admitted, so the assessment from construction comes back and its period_seconds
    // is still null, although a period was passed.
    EXPECT_EQ(detector.record(junk, 10), WhipsawDetector::_empty_assessment("warming_up"));
    EXPECT_EQ(detector.record(nullptr, 10)["completed_candle_count"], 0);
    const json text = detector.record(json::array({json{{"price", "1.5"}, {"local_time", "4"}}}), 10);
    // The period appears in an assessment only once a sample is admitted, so this shows that
    // numeric text was read as a price and a time.
    EXPECT_EQ(text["period_seconds"], 10.0);

    // Covers a period below the minimum, values that are no number, numeric text, NaN and a plain
    // number that is kept.
    const std::pair<json, double> periods[] = {{0.5, 1.0}, {nullptr, 3.0}, {"soon", 3.0}, {"20", 20.0},
                                               {json::array(), 3.0}, {std::nan(""), 1.0}, {45, 45.0}};
    for (const auto& [value, expected] : periods) {
        EXPECT_EQ(WhipsawDetector::_normalise_period(value), expected) << value.dump();
    }
}

}  // namespace
}  // namespace varnix
