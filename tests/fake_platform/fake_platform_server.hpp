// The fake trading platform's server and the calls tests use to drive its page.
//
// FakePlatformServer serves site/ on 127.0.0.1 and an ephemeral port: the trading page at the
// target page's path (TRADE_PATH), the sign-in page at LOGIN_PATH, scripts and styles by file.
// The page files are read on every request. Test code only; the program never refers to it.
//
// Thread-safety contract: as LocalHttpServer's; the drive helpers are as thread-safe as the Tab.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp/tab.hpp"
#include "tests/fake_platform/fake_platform_account.hpp"
#include "tests/support/local_http_server.hpp"

namespace varnix::test {

class FakePlatformServer {
public:
    static const std::string TRADE_PATH;  // the build's target page path, "/en/demo-trade" by default
    static const std::string LOGIN_PATH;  // "/en/login"
    // A trading page on the same host that is not the target: the same page (balance, order
    // buttons), its orders recorded with their page URL.
    static const std::string OTHER_TRADE_PATH;  // "/en/other-trade"

    // Serves the site folder of the source tree.
    FakePlatformServer();
    explicit FakePlatformServer(std::filesystem::path site);
    // Ends the serving threads first: their handlers use the account, which goes after them.
    ~FakePlatformServer() { stop(); }
    FakePlatformServer(const FakePlatformServer&) = delete;
    FakePlatformServer& operator=(const FakePlatformServer&) = delete;

    void start();
    void stop();

    // "http://127.0.0.1:<port>/en/demo-trade", with "?<query>" when a query is given.
    std::string trade_url(std::string_view query = {}) const;
    std::string login_url() const;
    std::string url(const std::string& path) const;

    const std::filesystem::path& site() const { return site_; }
    LocalHttpServer& http() { return http_; }

    // A live market: the trading page starts with its quote feed running (a ?feed= query still
    // decides). Off by default, so tests start from still prices.
    void set_live_market(bool on) { live_market_ = on; }
    // Options every trading page served from now on starts with, as the page's reset() takes
    // them (e.g. {"assetRows": [...]}), so a program that loads the page itself meets them.
    void set_page_options(const nlohmann::ordered_json& options);

    // Faults that outlive a reload, for connection recovery: the server marks every trading page
    // it serves with them. Switched here or through POST /fake/recovery (GET gives them with
    // `page_loads`).
    struct RecoveryLevers {
        bool blank_trade_panel = false;      // the panel's payout and time texts empty
        bool reload_restores_panel = false;  // the next page load clears blank_trade_panel
        bool other_page = false;             // another page is served instead of the trading page
        std::vector<std::string> missing;    // control keys left out (a core group removed)
        bool frozen = false;                 // feed stopped and broker clock held: no signal moves
    };
    RecoveryLevers recovery_levers() const;
    void set_recovery_levers(const RecoveryLevers& levers);
    // Trading-page loads served since start (each reload counts one).
    int trade_page_loads() const { return trade_page_loads_.load(); }
    // The target page out of reach: while on, its path answers with a redirect to the other
    // trading page, so no load ever ends on the target.
    void set_trade_page_unreachable(bool on) { trade_page_unreachable_ = on; }
    // The trading room down for `duration` from now, then back by itself: the trading path answers
    // 503 with the platform's error view (which tries again every two seconds) and the page's
    // account, order and trade calls answer 503, so a page already open shows the error view at
    // its next poll. Orders still settle on the server at their expiry. A zero duration ends it.
    // How a page already open meets that outage: it loads again and shows the error view (the
    // default); its error view replaces its content in place, without a load, and stays until the
    // page is loaded again; or its document stays as it was while its own calls fail (presses
    // place nothing, the balance and the trades stand still).
    enum class OutageView { reload, in_place, keep_document };
    void make_trade_page_unavailable(std::chrono::milliseconds duration, OutageView view = OutageView::reload);
    bool trade_page_unavailable() const;
    // The network gone for `duration` from now, as for a browser gone offline: the HTTPS front
    // drops every connection, open or new, without an answer, so the page's calls fail and a
    // reload ends on the browser's own error page. (Tests that reach the plain server directly
    // are not cut.) Orders still settle on the server at their expiry. A zero duration ends it.
    void cut_network(std::chrono::milliseconds duration);
    bool network_cut() const;

    // The account every page of this server shows (balance, trades, order ledger, faults). It
    // outlives page loads; FakePlatformSuite resets it before each case, the page's reset() too.
    FakePlatformAccount& account() { return account_; }

    // Sign-in mode, for runs of the whole program: while nobody is signed in, the trading page
    // answers with a redirect to the sign-in page, which signs in through POST /fake/sign-in when
    // its form is sent and follows sign_in() from the server side (it polls GET /fake/session).
    void require_sign_in(bool on);
    void sign_in();
    bool signed_in() const { return signed_in_.load(); }

    // An HTTPS front on 127.0.0.1 (a fresh self-signed certificate for `host`) that hands every
    // connection to the plain server. Start after start(); stop() ends it too.
    void start_tls(const std::string& host);
    std::uint16_t tls_port() const;
    // The browser switches that send `host` to the HTTPS front and accept its certificate.
    std::vector<std::string> browser_switches(const std::string& host) const;

private:
    struct TlsFront;
    void install_account_endpoints();
    void install_recovery_endpoint();
    HttpHandler while_available(HttpHandler handler);
    // The levers for one page load (reload_restores_panel applied), counted as a load.
    RecoveryLevers take_page_load_levers();
    std::string page_options() const;
    std::filesystem::path site_;
    LocalHttpServer http_;
    std::atomic<bool> sign_in_required_{false};
    std::atomic<bool> signed_in_{false};
    std::atomic<bool> live_market_{false};
    std::string page_options_;  // guarded by recovery_mutex_; the JSON text, empty for none
    mutable std::mutex recovery_mutex_;
    RecoveryLevers recovery_levers_;  // guarded by recovery_mutex_
    std::atomic<int> trade_page_loads_{0};
    std::atomic<bool> trade_page_unreachable_{false};
    std::atomic<std::int64_t> unavailable_until_ms_{0};  // system-clock ms, the account's time base
    std::atomic<int> outage_view_{0};                     // an OutageView
    std::shared_ptr<std::atomic<std::int64_t>> cut_until_ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<TlsFront> tls_;
    FakePlatformAccount account_;
};

// Loads `url` in the tab and waits up to `timeout_seconds` for the page's control object.
// Throws std::runtime_error when the page does not load or does not become ready.
void load_fake_platform(const cdp::Tab& tab, const std::string& url, double timeout_seconds = 10);

// window.__platform[method](...arguments) in the page; the arguments travel as JSON. Returns the
// plain result; throws std::runtime_error when the call throws or returns a browser object.
nlohmann::ordered_json call_platform(const cdp::Tab& tab, std::string_view method,
                                     nlohmann::ordered_json arguments = nlohmann::ordered_json::array());

}  // namespace varnix::test
