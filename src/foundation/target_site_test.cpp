#include "foundation/target_site.hpp"

#include <gtest/gtest.h>

#include "foundation/developer_switches.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kTarget = "https://trade.varnix.test/en/trading/demo/";

const TargetSite& site() {
    static const TargetSite s(json(kTarget), kTarget);
    return s;
}

struct UrlCase {
    json value;
    bool on_site;
    bool is_page;
};

TEST(TargetSite, SiteAndPageRules) {
    const UrlCase cases[] = {
        {"https://trade.varnix.test/en/trading/demo/", true, true},
        {"https://trade.varnix.test/en/trading/demo/?a=1&b=2", true, true},
        {"https://trade.varnix.test/en/trading/demo/#chart", true, true},
        {"https://trade.varnix.test/en/trading/demo?x#y", true, true},
        {"https://trade.varnix.test/en/trading/demo", true, true},
        {"https://trade.varnix.test/en/trading/demo//", true, true},
        {"https://TRADE.Varnix.TEST/en/trading/demo/", true, true},
        {"HTTPS://trade.varnix.test/en/trading/demo/", true, true},
        {"https://user:secret@trade.varnix.test/en/trading/demo/", true, true},
        {"https://trade.varnix.test:/en/trading/demo/", true, true},  // an empty port is no port
        {"http://trade.varnix.test/en/trading/demo/", true, false},
        {"https://trade.varnix.test:443/en/trading/demo/", true, false},
        {"https://trade.varnix.test:8443/en/trading/demo/", true, false},
        {"https://trade.varnix.test:abc/en/trading/demo/", true, false},
        {"https://trade.varnix.test:99999/en/trading/demo/", true, false},
        {"https://trade.varnix.test:-1/en/trading/demo/", true, false},
        {"https://trade.varnix.test/EN/Trading/Demo/", true, false},
        {"https://trade.varnix.test/en/trading/", true, false},
        {"https://trade.varnix.test/en/trading/demo/live", true, false},
        {"https://trade.varnix.test", true, false},
        {"wss://trade.varnix.test/en/trading/demo/", true, false},
        {"  https://trade.varnix.test/en/trading/demo/", true, true},  // leading blanks are dropped
        {"https://trade.varnix.test/en/trading/demo/ ", true, false},  // a trailing blank is in the path
        {"https://other.test/en/trading/demo/", false, false},
        {"https://trade.varnix.test.evil.test/en/trading/demo/", false, false},
        {"https://evil.test/?u=https://trade.varnix.test/en/trading/demo/", false, false},
        {"https://trade.varnix.test@evil.test/en/trading/demo/", false, false},
        {"trade.varnix.test/en/trading/demo/", false, false},  // no scheme, no host
        {"//trade.varnix.test/en/trading/demo/", true, false},   // a host but no scheme
        {"https://[trade.varnix.test/en/trading/demo/", false, false},
        {"about:blank", false, false},
        {"", false, false},
        {nullptr, false, false},
        {42, false, false},
        {true, false, false},
        {json::array({kTarget}), false, false},
        {json{{"url", kTarget}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(site().is_site_url(c.value), c.on_site) << c.value.dump();
        EXPECT_EQ(site().is_page_url(c.value), c.is_page) << c.value.dump();
        if (c.value.is_string()) {
            const std::string& text = c.value.get_ref<const std::string&>();
            EXPECT_EQ(site().is_site_url(text), c.on_site) << text;
            EXPECT_EQ(site().is_page_url(text), c.is_page) << text;
        }
    }
}

TEST(TargetSite, TargetValidationFallsBackToTheSwitchValue) {
    const char* fallback = kTarget;
    const std::pair<json, std::string> cases[] = {
        {"  https://demo.varnix.test/en/trading/demo/  ", "https://demo.varnix.test/en/trading/demo/"},
        {"http://demo.varnix.test:8080/x", "http://demo.varnix.test:8080/x"},
        {"ftp://demo.varnix.test/en/trading/demo/", fallback},
        {"demo.varnix.test/en/trading/demo/", fallback},
        {"https:///en/trading/demo/", fallback},
        {"https://demo.varnix.test:http/", fallback},
        {"https://demo.varnix.test:70000/", fallback},
        {"", fallback},
        {nullptr, fallback},
        {12, fallback},
    };
    for (const auto& [candidate, expected] : cases) {
        EXPECT_EQ(TargetSite(candidate, fallback).url(), expected) << candidate.dump();
    }
    const TargetSite with_port(json("https://Demo.Varnix.Test:8443/app"), fallback);
    EXPECT_EQ(with_port.hostname(), "demo.varnix.test");
    EXPECT_TRUE(with_port.is_page_url("https://demo.varnix.test:8443/app/"));
    EXPECT_FALSE(with_port.is_page_url("https://demo.varnix.test/app"));
    const TargetSite root(json("https://demo.varnix.test"), fallback);
    EXPECT_TRUE(root.is_page_url("https://demo.varnix.test/"));
    EXPECT_TRUE(root.is_page_url("https://demo.varnix.test"));
}

TEST(TargetSite, ProcessTargetIsTheSwitchValue) {
    EXPECT_EQ(target_url(), DEVELOPER_SWITCHES.DEFAULT_DUMMY_TARGET_URL);
    EXPECT_EQ(target_url().rfind("https://", 0), 0u);
    EXPECT_EQ(target_hostname(), VARNIX_TARGET_HOST);
    EXPECT_TRUE(is_target_page_url(target_url()));
    EXPECT_TRUE(is_target_site_url(target_url()));
    EXPECT_TRUE(is_target_page_url(target_url() + "?lang=en"));
    EXPECT_FALSE(is_target_page_url("http" + target_url().substr(5)));
    EXPECT_TRUE(is_target_site_url("http" + target_url().substr(5)));
    EXPECT_FALSE(is_target_site_url(json(nullptr)));
    EXPECT_FALSE(is_target_page_url(json(3.5)));
    EXPECT_FALSE(is_target_site_url(""));
}

}  // namespace
}  // namespace varnix
