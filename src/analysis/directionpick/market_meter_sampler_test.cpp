// The meter reader and the close-window sampler on the fake platform in the binary's one headless
// Chromium, through the page facade with the real page client; a thin wrapper around the client's
// meter read counts the reads, times them, and lets a case change the meter between reads.
#include "analysis/directionpick/market_meter_sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/directionpick/market_meter.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

TEST(MarketMeterText, FirstUnsignedNumberUpToHundred) {
    struct Case {
        std::optional<std::string> text;
        std::optional<double> expected;
    } cases[] = {
        {"65%", 65.0},
        {"Buy 72.5% / Sell 27.5%", 72.5},
        {"150", std::nullopt},
        {"abc", std::nullopt},
        {"-5", 5.0},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"0%", 0.0},
        {"100", 100.0},
        {"100.01", std::nullopt},
        {"7.%", 7.0},
        {".5", 5.0},
        {"1.2.3", 1.2},
        {std::string(400, '9'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<null>"));
        EXPECT_EQ(market_meter_percentage_from_text(c.text), c.expected);
    }
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class MarketMeterSamplerTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        reset(Json{{"feed", "paused"}});
        auto client = make_page_client_component();
        const auto real_read = client->read_market_meter_text;
        client->read_market_meter_text = [this, real_read](BrowserSession& b) -> std::optional<std::string> {
            read_times_.push_back(seconds_now());
            if (fail_with_) fail_with_();
            auto text = real_read(b);
            if (after_read_) after_read_();
            return text;
        };
        PageComponents components;
        components.client = client;
        register_page_components(components);
    }
    void TearDown() override {
        PageComponents components;
        components.client = make_page_client_component();
        register_page_components(components);
    }
    void show(const Json& text) { call("setMarketMeterText", Json::array({text})); }

    std::vector<double> read_times_;
    std::function<void()> fail_with_;
    std::function<void()> after_read_;
};

TEST_F(MarketMeterSamplerTest, ReadsTheTextThePageShows) {
    struct Case {
        Json text;
        std::optional<double> expected;
    } cases[] = {
        {"65%", 65.0}, {"Buy 72.5% / Sell 27.5%", 72.5}, {"150", std::nullopt},
        {"abc", std::nullopt}, {"-5", 5.0}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.dump());
        show(c.text);
        EXPECT_EQ(read_market_meter_percentage(browser()), c.expected);
    }
    // Back to the meter's own number.
    show(nullptr);
    const auto own = read_market_meter_percentage(browser());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, state()["marketMeter"].get<double>());

    // The element gone: no reading.
    set_body("<div>no meter here</div>");
    EXPECT_EQ(read_market_meter_percentage(browser()), std::nullopt);
}

TEST_F(MarketMeterSamplerTest, EveryFailingReadIsNoReading) {
    const std::function<void()> failures[] = {
        [] { throw VarnixtartupError("browser gone"); },
        [] { throw std::runtime_error("connection lost"); },
        [] { throw std::logic_error("anything else"); },
    };
    for (const auto& failure : failures) {
        fail_with_ = failure;
        EXPECT_EQ(read_market_meter_percentage(browser()), std::nullopt);
    }
    // A sampler whose every read fails still ends, with the empty profile.
    const Json profile = sample_market_meter_profile_during_close_window(browser(), 0.1, 0.05);
    EXPECT_EQ(profile["regime"], "no_data");
    EXPECT_EQ(profile["direction"], nullptr);
}

TEST_F(MarketMeterSamplerTest, NoDurationIsExactlyOneRead) {
    show("80%");
    for (double duration : {0.0, -2.0}) {
        read_times_.clear();
        const Json profile = sample_market_meter_profile_during_close_window(browser(), duration);
        EXPECT_EQ(read_times_.size(), 1u);
        EXPECT_EQ(profile["samples"], Json::array({80.0}));
    }
}

TEST_F(MarketMeterSamplerTest, CloseWindowProfileFromTheValuesShown) {
    // The page changes its meter after every read; the profile must rest on exactly what was shown.
    const std::vector<Json> texts = {"72%", "Buy 64.5% / Sell 35.5%", "n/a", "81%", "90%", "86%", "77%",
                                     "95%", "",    "88%", "83%",  "91%", "79%", "84%", "92%", "85%"};
    std::size_t shown = 0;
    show(texts[0]);
    after_read_ = [&] {
        ++shown;
        show(texts[shown % texts.size()]);
    };
    const Json history = Json::array({Json{{"direction", "put"}, {"outcome", "loss"}, {"score", -0.4},
                                           {"confidence", 0.9}}});
    const double started = seconds_now();
    const Json profile = sample_market_meter_profile_during_close_window(browser(), 0.7, 0.5, history);
    const double ended = seconds_now();
    after_read_ = nullptr;

    // At once, about 0.5 s later, and once after the deadline.
    ASSERT_EQ(read_times_.size(), 3u);
    EXPECT_LT(read_times_[0] - started, 0.05);
    EXPECT_GE(read_times_[1] - read_times_[0], 0.5);
    EXPECT_GE(read_times_[2] - started, 0.7);
    EXPECT_LT(ended - started, 2.0);

    Json values = Json::array();
    for (std::size_t i = 0; i < read_times_.size(); ++i) {
        if (auto value = market_meter_percentage_from_text(texts[i % texts.size()].get<std::string>()))
            values.push_back(*value);
    }
    Json expected = analyze_market_meter_samples(values);
    expected["direction"] = direction_from_market_meter_profile(expected, history);
    EXPECT_EQ(profile.dump(), expected.dump());
    // The page now shows "81%": the wrapper's single read agrees with the samples' direction.
    EXPECT_EQ(sample_market_meter_direction_during_close_window(browser(), 0.0),
              direction_from_market_meter_samples(Json::array({81.0})));
}

TEST_F(MarketMeterSamplerTest, ShortIntervalsReadAtTheFloorSpacingAndEndWithAFinalRead) {
    show("60%");
    const double started = seconds_now();
    sample_market_meter_profile_during_close_window(browser(), 0.7, 0.01);
    ASSERT_GE(read_times_.size(), 4u);
    // Inside the loop never closer than 0.05 s; the final read may follow the last one at once.
    for (std::size_t i = 1; i + 1 < read_times_.size(); ++i) EXPECT_GE(read_times_[i] - read_times_[i - 1], 0.05);
    EXPECT_GE(read_times_.back() - started, 0.7);
    EXPECT_LE(read_times_.size(), 16u);
}

TEST_F(MarketMeterSamplerTest, InjectedClockSchedulesReadsAndSleepsInPollSlices) {
    show("70%");
    double fake_now = 100.0;
    std::vector<double> sleeps;
    std::vector<double> read_at;
    after_read_ = [&] { read_at.push_back(fake_now); };
    const MeterSamplerClock clock{[&] { return fake_now; },
                                  [&](double seconds) {
                                      sleeps.push_back(seconds);
                                      fake_now += seconds;
                                  }};
    const Json profile = sample_market_meter_profile_during_close_window(browser(), 1.0, 0.5, nullptr, clock);
    ASSERT_EQ(read_at.size(), 3u);
    EXPECT_EQ(read_at[0], 100.0);
    EXPECT_NEAR(read_at[1], 100.5, 0.05 + 1e-9);
    EXPECT_GE(read_at[1], 100.5);
    EXPECT_GE(read_at[2], 101.0);
    for (double slice : sleeps) EXPECT_LE(slice, 0.05);
    EXPECT_EQ(profile["samples"], Json::array({70.0, 70.0, 70.0}));

    // An interval under the floors: 0.01 s poll slices (only the last one shorter, up to the
    // deadline) and reads 0.05 s apart, then the final read.
    sleeps.clear();
    read_at.clear();
    sample_market_meter_profile_during_close_window(browser(), 0.2, 0.001, nullptr, clock);
    ASSERT_FALSE(sleeps.empty());
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_NEAR(sleeps[i], 0.01, 1e-12);
    ASSERT_GE(read_at.size(), 4u);
    ASSERT_LE(read_at.size(), 5u);
    for (std::size_t i = 1; i + 1 < read_at.size(); ++i) EXPECT_GE(read_at[i] - read_at[i - 1], 0.05 - 1e-9);
    after_read_ = nullptr;
}

}  // namespace
}  // namespace varnix::test
