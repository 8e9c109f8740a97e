// The percentage-mode action on the fake platform's fast-trading button.
#include <gtest/gtest.h>

#include "foundation/app_errors.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/tradeworks/panel_actions.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

// `options` sets up the fake platform, `clicks` is the expected number of button clicks, and
// `percentage_after` is the mode the panel must be left in.
struct PercentageCase {
    const char* name;
    json options;
    int clicks;
    bool percentage_after;
};

// Each case resets the platform with its own options, so the cases do not depend on their order.
class PercentageState : public FakePlatformSuite, public ::testing::WithParamInterface<PercentageCase> {};

TEST_P(PercentageState, ClicksOnlyWhenTheButtonShowsPercent) {
    const PercentageCase& c = GetParam();
    json options = c.options;
    // Set here for every case, so the individual cases list only what differs between them.
    options["feed"] = "paused";
    call_platform(*tab_, "reset", json::array({options}));

    ASSERT_NO_THROW(set_percentage_state(ChromiumEnvironment::browser()));

    // The count shows that the action clicked or held back; the panel state below shows the
    // effect. In "PercentShown" one click turns the mode from true to false, while in
    // "ButtonMissing" it stays true because nothing could be clicked.
    EXPECT_EQ(call_platform(*tab_, "clicks", json::array({"fast_trading_button"})), c.clicks);
    EXPECT_EQ(call_platform(*tab_, "state", json::array())["panel"]["percentageMode"], c.percentage_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentageState,
    ::testing::Values(PercentageCase{"PercentShown", {{"percentageMode", true}}, 1, false},
                      PercentageCase{"NoPercent", {{"percentageMode", false}}, 0, false},
                      // Missing for the whole 1 s wait: a quiet end, nothing clicked.
                      PercentageCase{
                          "ButtonMissing",
                          {{"percentageMode", true}, {"missing", json::array({"fast_trading_button"})}},
                          0,
                          true}),
    [](const ::testing::TestParamInfo<PercentageCase>& info) { return std::string(info.param.name); });

TEST_F(FakePlatformSuite, PercentageStateFindsAButtonThatAppearsWithinItsWait) {
    call_platform(*tab_, "reset", json::array({json{{"feed", "paused"}, {"percentageMode", true}}}));
    // The delay must stay below the action's one-second wait; the first looks find no button and a
    // later poll does.
    call_platform(*tab_, "delayControl", json::array({"fast_trading_button", 400}));
    set_percentage_state(ChromiumEnvironment::browser());
    EXPECT_EQ(call_platform(*tab_, "clicks", json::array({"fast_trading_button"})), 1);
}

}  // namespace
}  // namespace varnix::test
