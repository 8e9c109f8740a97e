#include "tests/fake_platform/fake_platform_server.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnix::test {

const std::string FakePlatformServer::TRADE_PATH = VARNIX_FAKE_PLATFORM_TRADE_PATH;
const std::string FakePlatformServer::LOGIN_PATH = "/en/login";

namespace {

HttpHandler file_page(std::filesystem::path file) {
    return [file = std::move(file)](const HttpRequest&) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return HttpResponse{404, "text/plain; charset=utf-8", "not found", {}};
        std::ostringstream body;
        body << in.rdbuf();
        return HttpResponse{200, "text/html; charset=utf-8", body.str(), {{"Cache-Control", "no-store"}}};
    };
}

}  // namespace

FakePlatformServer::FakePlatformServer() : FakePlatformServer(std::filesystem::path(VARNIX_FAKE_PLATFORM_SITE)) {}

FakePlatformServer::FakePlatformServer(std::filesystem::path site) : site_(std::move(site)), http_(site_) {
    http_.set_handler(TRADE_PATH, file_page(site_ / "trade.html"));
    http_.set_handler(LOGIN_PATH, file_page(site_ / "login.html"));
}

void FakePlatformServer::start() { http_.start(); }

void FakePlatformServer::stop() { http_.stop(); }

std::string FakePlatformServer::trade_url(std::string_view query) const {
    std::string url = http_.url(TRADE_PATH);
    if (!query.empty()) url.append("?").append(query);
    return url;
}

std::string FakePlatformServer::login_url() const { return http_.url(LOGIN_PATH); }

std::string FakePlatformServer::url(const std::string& path) const { return http_.url(path); }

void load_fake_platform(const cdp::Tab& tab, const std::string& url, double timeout_seconds) {
    if (!tab.get(url)) throw std::runtime_error("fake platform page did not load: " + url);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        const auto ready = tab.evaluate("document.documentElement.dataset.platformReady === 'true'");
        if (ready == true) return;
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("fake platform page did not become ready: " + url);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

nlohmann::ordered_json call_platform(const cdp::Tab& tab, std::string_view method, nlohmann::ordered_json arguments) {
    if (!arguments.is_array()) arguments = nlohmann::ordered_json::array({std::move(arguments)});
    const auto result = tab.call_function(
        "(method, args) => {"
        "  const platform = window.__platform;"
        "  if (!platform || typeof platform[method] !== 'function') throw new Error('no platform call ' + method);"
        "  const value = platform[method](...args);"
        "  return value === undefined ? null : value;"
        "}",
        {std::string(method), std::move(arguments)});
    if (result.kind != cdp::ScriptResult::Kind::plain)
        throw std::runtime_error("platform call " + std::string(method) + " returned a " + result.browser_type);
    return result.value;
}

}  // namespace varnix::test
