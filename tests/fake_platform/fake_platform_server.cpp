/*
 * Serves a trading site on the local machine for browser tests: pages read from disk, JSON
 * endpoints that pass the page's calls to one account, and levers that break the page, the trading
 * room or the network for a while. A request goes to the plain HTTP server directly or through an
 * HTTPS front that forwards its bytes there. Tests work the levers by method calls or by posting
 * to the recovery endpoint; a mutex guards the levers and page options, while the deadlines and
 * flags are atomics read at each request. The front takes the plain server's port when it is made,
 * so the plain server comes first. Two helpers at the end load a page and call into it from a
 * test.
 */
#include "tests/fake_platform/fake_platform_server.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace varnix::test {

const std::string FakePlatformServer::TRADE_PATH = VARNIX_FAKE_PLATFORM_TRADE_PATH;
const std::string FakePlatformServer::LOGIN_PATH = "/en/login";
const std::string FakePlatformServer::OTHER_TRADE_PATH = "/en/other-trade";

namespace {

// The file is opened anew for each request, so a changed page is served at the next load without a
// restart. A file that cannot be opened answers 404.
HttpHandler file_page(std::filesystem::path file) {
    return [file = std::move(file)](const HttpRequest&) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return HttpResponse{404, "text/plain; charset=utf-8", "not found", {}};
        std::ostringstream body;
        body << in.rdbuf();
        return HttpResponse{200, "text/html; charset=utf-8", body.str(), {{"Cache-Control", "no-store"}}};
    };
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    return body.str();
}

// Added to the sign-in page in sign-in mode: sending the form signs in on the server before the
// page goes on, and a sign-in made from the server side is followed within a fifth of a second.
constexpr const char* SIGN_IN_SCRIPT = R"(<script>
(function () {
  'use strict';
  const target = new URLSearchParams(location.search).get('return');
  const destination = target && target.startsWith('/') && !target.startsWith('//') ? target : '/';
  document.addEventListener('submit', (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    fetch('/fake/sign-in', { method: 'POST' }).then(() => location.assign(destination));
  }, true);
  setInterval(() => {
    fetch('/fake/session', { cache: 'no-store' })
      .then((response) => response.json())
      .then((session) => { if (session.signedIn) location.assign(destination); })
      .catch(() => {});
  }, 200);
})();
</script>
)";

// Percent-encodes every byte that is not a letter, a digit or one of - _ . ~ so the text can stand
// as one query value: "/en/login" becomes "%2Fen%2Flogin".
std::string url_component(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: a negative char would be out of range for isalnum and would
    // index before the start of the hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The upper four bits give the first digit and the lower four the second: '/' is 0x2F,
            // so 2 and F.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Put on answers whose content changes from one request to the next, so the browser asks again
// instead of showing a stored one.
const std::vector<std::pair<std::string, std::string>> NO_STORE = {{"Cache-Control", "no-store"}};

// A JSON endpoint of the account: the request body (an empty one is {}) in, the record out.
HttpHandler account_endpoint(const char* method, std::function<nlohmann::ordered_json(const nlohmann::ordered_json&,
                                                                                      const HttpRequest&)> answer) {
    // Only the pointer to the method name is kept, not its text, so callers have to pass a string
    // literal or something else that outlives the handler.
    return [method, answer = std::move(answer)](const HttpRequest& request) {
        if (request.method != method)
            return HttpResponse{405, "text/plain; charset=utf-8", std::string(method) + " only", NO_STORE};
        try {
            const auto body = request.body.empty() ? nlohmann::ordered_json::object()
                                                   : nlohmann::ordered_json::parse(request.body);
            // The account's functions look values up by key, so an array or a bare number is
            // turned away before it reaches them.
            if (!body.is_object()) return HttpResponse{400, "text/plain; charset=utf-8", "a JSON object only", NO_STORE};
            // Text that came in from a page may hold broken UTF-8. With the replace handler such
            // bytes become the replacement character; the default would throw while the answer is
            // written.
            return HttpResponse{200, "application/json",
                                answer(body, request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                NO_STORE};
        } catch (const nlohmann::json::exception& error) {
            // The answer function runs inside the try as well, so a key of the wrong type in the
            // body ends as a 400 with the library's message, just like a body that does not parse.
            return HttpResponse{400, "text/plain; charset=utf-8", error.what(), NO_STORE};
        }
    };
}

// What the trading path serves while the trading room is down: the platform's own error view at
// the target address, which tries the room again every two seconds, as the broker's does.
constexpr const char* UNAVAILABLE_PAGE =
    "<!doctype html><html><head><title>Temporarily unavailable</title></head>"
    "<body><h1>Trading is temporarily unavailable</h1><p>We are reconnecting you.</p>"
    "<script>setTimeout(function () { location.reload(); }, 2000);</script></body></html>";

// The page's own calls also tell the page how to meet the outage (account.js).
HttpResponse unavailable_response(const char* view = "reload") {
    // The Retry-After of 2 seconds agrees with the 2000 ms after which the page's script reloads.
    return HttpResponse{503, "text/html; charset=utf-8", UNAVAILABLE_PAGE,
                        {{"Cache-Control", "no-store"}, {"Retry-After", "2"}, {"X-Fake-Outage-View", view}}};
}

const char* outage_view_name(int view) {
    // The view is kept as a plain int in the server and turned back here; a number that is none of
    // the named ones counts as reload.
    switch (static_cast<FakePlatformServer::OutageView>(view)) {
        case FakePlatformServer::OutageView::in_place: return "in_place";
        case FakePlatformServer::OutageView::keep_document: return "keep_document";
        default: return "reload";
    }
}

// What the browser shows instead of the trading page when the other_page lever is on.
constexpr const char* OTHER_PAGE =
    "<!doctype html><html><head><title>Service notice</title></head>"
    "<body><h1>We'll be back soon</h1><p>The trading room is closed for maintenance.</p></body></html>";

// Escapes text for an attribute in double quotes, which is where callers put it; single quotes are
// left alone. Each character is looked at once, so the & of an inserted entity is not escaped
// again: {"a":1} becomes {&quot;a&quot;:1}.
std::string html_attribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The page's mark of the levers (control.js applyServerFaults); empty when none is on.
std::string page_faults(const FakePlatformServer::RecoveryLevers& levers) {
    // The levers other_page and reload_restores_panel act on the server, so they are not told to
    // the page and do not by themselves cause a mark.
    if (!levers.blank_trade_panel && levers.missing.empty() && !levers.frozen) return {};
    return nlohmann::ordered_json{
        {"panelBlank", levers.blank_trade_panel}, {"missing", levers.missing}, {"frozen", levers.frozen}}
        .dump();
}

// Uses the same key names that the recovery endpoint reads, so an answer can be changed and posted
// back; page_loads is a count and is not read there.
nlohmann::ordered_json levers_json(const FakePlatformServer::RecoveryLevers& levers, int page_loads) {
    return {{"blank_trade_panel", levers.blank_trade_panel},
            {"reload_restores_panel", levers.reload_restores_panel},
            {"other_page", levers.other_page},
            {"missing", levers.missing},
            {"frozen", levers.frozen},
            {"page_loads", page_loads}};
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// levers.
FakePlatformServer::RecoveryLevers FakePlatformServer::recovery_levers() const {
    std::lock_guard lock(recovery_mutex_);
    return recovery_levers_;
}

// Replaces the whole set, so a lever left at its default is switched off. A POST to the recovery
// endpoint changes only the keys it names.
void FakePlatformServer::set_recovery_levers(const RecoveryLevers& levers) {
    std::lock_guard lock(recovery_mutex_);
    recovery_levers_ = levers;
}

// Takes no lock, because the recovery endpoint calls it while holding recovery_mutex_. The outage
// ends by itself when the clock passes the deadline; a duration of zero or less sets the deadline
// to 0 and ends a running outage at once.
void FakePlatformServer::make_trade_page_unavailable(std::chrono::milliseconds duration, OutageView view) {
    // Stored before the deadline, so a request that already sees the new outage also finds the
    // view that belongs to it.
    outage_view_ = static_cast<int>(view);
    unavailable_until_ms_ = duration.count() > 0 ? FakePlatformAccount::now_ms() + duration.count() : 0;
}

// The deadline is shared with the HTTPS front, which drops new connections and closes open ones
// when their next bytes arrive. The plain port does not look at it, so a test can still reach the
// server there. Like the outage, it takes no lock.
void FakePlatformServer::cut_network(std::chrono::milliseconds duration) {
    *cut_until_ms_ = duration.count() > 0 ? FakePlatformAccount::now_ms() + duration.count() : 0;
}

bool FakePlatformServer::network_cut() const { return FakePlatformAccount::now_ms() < cut_until_ms_->load(); }

bool FakePlatformServer::trade_page_unavailable() const {
    return FakePlatformAccount::now_ms() < unavailable_until_ms_.load();
}

// A handler of the page's own calls that answers 503 while the trading room is down.
HttpHandler FakePlatformServer::while_available(HttpHandler handler) {
    // The outage is checked at each request, not when the handler is installed. While it lasts the
    // inner handler does not run at all, so an order pressed then never reaches the account. The
    // result holds this, so it must not outlive the server.
    return [this, handler = std::move(handler)](const HttpRequest& request) {
        if (trade_page_unavailable()) return unavailable_response(outage_view_name(outage_view_.load()));
        return handler(request);
    };
}

void FakePlatformServer::set_page_options(const nlohmann::ordered_json& options) {
    std::lock_guard lock(recovery_mutex_);
    // Kept as text, ready for the page's attribute. An empty object or something that is no object
    // clears the options, and the page then gets no mark.
    page_options_ = options.is_object() && !options.empty() ? options.dump() : std::string();
}

std::string FakePlatformServer::page_options() const {
    std::lock_guard lock(recovery_mutex_);
    return page_options_;
}

// Counts one load of the trading page and answers the levers that hold for it. Counting, clearing
// and copying happen under one lock, so two loads at once cannot both act on the same state.
FakePlatformServer::RecoveryLevers FakePlatformServer::take_page_load_levers() {
    std::lock_guard lock(recovery_mutex_);
    ++trade_page_loads_;
    // Cleared before the levers are copied out, so the load that clears the lever already gets its
    // panel back. Without reload_restores_panel the panel stays blank on every load.
    if (recovery_levers_.blank_trade_panel && recovery_levers_.reload_restores_panel) {
        recovery_levers_.blank_trade_panel = false;
    }
    return recovery_levers_;
}

// POST merges the keys given (as in levers_json, page_loads aside); both answer the levers.
void FakePlatformServer::install_recovery_endpoint() {
    using Json = nlohmann::ordered_json;
    // Installed without while_available, so a test can look at an outage, or end it, while it
    // lasts.
    http_.set_handler("/fake/recovery", [this](const HttpRequest& request) {
        if (request.method != "GET" && request.method != "POST")
            return HttpResponse{405, "text/plain; charset=utf-8", "GET or POST only", NO_STORE};
        try {
            // Held until the answer is built, so the merge and the levers it reports belong
            // together. Code in this block must not call recovery_levers() or
            // take_page_load_levers(), which lock the same mutex; it works on the members
            // directly.
            std::lock_guard lock(recovery_mutex_);
            if (request.method == "POST" && !request.body.empty()) {
                const auto body = Json::parse(request.body);
                if (!body.is_object()) return HttpResponse{400, "text/plain; charset=utf-8", "a JSON object only", NO_STORE};
                auto& levers = recovery_levers_;
                // Each lever's present value is the default for a key that is not in the body, so
                // {"frozen": true} leaves the other levers as they are.
                levers.blank_trade_panel = body.value("blank_trade_panel", levers.blank_trade_panel);
                levers.reload_restores_panel = body.value("reload_restores_panel", levers.reload_restores_panel);
                levers.other_page = body.value("other_page", levers.other_page);
                levers.missing = body.value("missing", levers.missing);
                levers.frozen = body.value("frozen", levers.frozen);
                // A value that is no number is passed over, and 0 ends an outage that is running.
                if (body.contains("unavailable_for_ms") && body["unavailable_for_ms"].is_number()) {
                    const auto duration = body["unavailable_for_ms"].get<std::int64_t>();
                    // A view name that is not known falls back to reload, the same as none.
                    const std::string view = body.value("unavailable_view", "reload");
                    make_trade_page_unavailable(std::chrono::milliseconds(duration),
                                                view == "in_place"        ? OutageView::in_place
                                                : view == "keep_document" ? OutageView::keep_document
                                                                          : OutageView::reload);
                }
                // A page whose stake is being typed (the account's outage at the next stake entry).
                if (body.value("stake_entry", false)) {
                    // The page reports that a stake is being typed; this becomes an outage only if
                    // the account has a duration above zero for it. The outage is then shown in
                    // place.
                    if (const int duration = account_.take_stake_entry_outage_ms(); duration > 0) {
                        make_trade_page_unavailable(std::chrono::milliseconds(duration), OutageView::in_place);
                    }
                }
                if (body.contains("network_cut_for_ms") && body["network_cut_for_ms"].is_number()) {
                    cut_network(std::chrono::milliseconds(body["network_cut_for_ms"].get<std::int64_t>()));
                }
            }
            // Read after the changes, so the answer to a POST already shows an outage or a cut it
            // has just started.
            auto answer = levers_json(recovery_levers_, trade_page_loads_.load());
            answer["unavailable"] = trade_page_unavailable();
            answer["network_cut"] = network_cut();
            return HttpResponse{200, "application/json", answer.dump(), NO_STORE};
        } catch (const nlohmann::json::exception& error) {
            return HttpResponse{400, "text/plain; charset=utf-8", error.what(), NO_STORE};
        }
    });
}

FakePlatformServer::FakePlatformServer() : FakePlatformServer(std::filesystem::path(VARNIX_FAKE_PLATFORM_SITE)) {}

// http_ is built from site_, and members are built in the order the class declares them, so site_
// has to stay declared before http_.
FakePlatformServer::FakePlatformServer(std::filesystem::path site) : site_(std::move(site)), http_(site_) {
    auto trade_page = file_page(site_ / "trade.html");
    // The other path serves the same page without marks and without the checks below, so it loads
    // even while sign-in is required or the trading room is down.
    http_.set_handler(OTHER_TRADE_PATH, trade_page);
    http_.set_handler(TRADE_PATH, [this, trade_page](const HttpRequest& request) {
        // The order of the checks decides what the browser meets: first the redirect to the other
        // path, then the sign-in, then the outage. The levers are taken last, so a request turned
        // away earlier is not counted as a page load.
        if (trade_page_unreachable_.load()) {
            return HttpResponse{302, "text/plain; charset=utf-8", "moved",
                                {{"Location", OTHER_TRADE_PATH}, {"Cache-Control", "no-store"}}};
        }
        // The path to come back to is encoded into the return parameter, which the script added to
        // the sign-in page follows once the session is signed in.
        if (sign_in_required_.load() && !signed_in_.load()) {
            return HttpResponse{302, "text/plain; charset=utf-8", "sign in first",
                                {{"Location", LOGIN_PATH + "?return=" + url_component(TRADE_PATH)},
                                 {"Cache-Control", "no-store"}}};
        }
        if (trade_page_unavailable()) return unavailable_response();
        // Taken once and used for the rest of the request. A second call would count another load.
        const auto levers = take_page_load_levers();
        if (levers.other_page) {
            return HttpResponse{200, "text/html; charset=utf-8", OTHER_PAGE, {{"Cache-Control", "no-store"}}};
        }
        auto page = trade_page(request);
        // The marks are attributes of the html element. They go in 5 characters after the match,
        // right behind "<html", so <html lang="en"> becomes <html data-feed="running" lang="en">.
        // A page without that tag, or an error answer, is passed on unchanged.
        const auto html = page.status == 200 ? page.body.find("<html") : std::string::npos;
        if (html != std::string::npos) {
            std::string marks;
            if (live_market_.load()) marks += " data-feed=\"running\"";
            if (const auto options = page_options(); !options.empty())
                marks += " data-page-options=\"" + html_attribute(options) + "\"";
            // Built from the levers taken for this load, not from the present ones, which another
            // request may have changed since.
            const auto faults = page_faults(levers);
            if (!faults.empty()) marks += " data-recovery=\"" + html_attribute(faults) + "\"";
            page.body.insert(html + 5, marks);
        }
        return page;
    });
    auto login_page = file_page(site_ / "login.html");
    http_.set_handler(LOGIN_PATH, [this, login_page](const HttpRequest& request) {
        // Without sign-in mode the page is served as it is on disk, without the script.
        if (!sign_in_required_.load()) return login_page(request);
        std::string page = read_file(site_ / "login.html");
        // The last closing tag is looked for, so the script lands at the end of the body. A page
        // without one gets the script appended.
        const auto end = page.rfind("</body>");
        page.insert(end == std::string::npos ? page.size() : end, SIGN_IN_SCRIPT);
        return HttpResponse{200, "text/html; charset=utf-8", page, {{"Cache-Control", "no-store"}}};
    });
    http_.set_handler("/fake/sign-in", [this](const HttpRequest& request) {
        if (request.method != "POST") return HttpResponse{405, "text/plain; charset=utf-8", "POST only", {}};
        signed_in_ = true;
        return HttpResponse{200, "application/json", R"({"signedIn":true})", {{"Cache-Control", "no-store"}}};
    });
    // The sign-in page's script asks this every 200 ms, which is how a call of sign_in() from a
    // test moves the browser on.
    http_.set_handler("/fake/session", [this](const HttpRequest&) {
        return HttpResponse{200, "application/json", signed_in_.load() ? R"({"signedIn":true})" : R"({"signedIn":false})",
                            {{"Cache-Control", "no-store"}}};
    });
    install_account_endpoints();
    install_recovery_endpoint();
}

// The page's account calls (site/js/account.js).
void FakePlatformServer::install_account_endpoints() {
    using Json = nlohmann::ordered_json;
    // GET for the control object; the page's poll POSTs the quotes it shows, so the server knows
    // the market's prices and settles at them when no page settles an order.
    const auto view = account_endpoint("GET", [this](const Json&, const HttpRequest&) { return account_.view(); });
    // The outage check lies outside the endpoint, so during an outage a poll gets 503 before its
    // body is even parsed. The GET view above is not wrapped and keeps answering.
    const auto poll = while_available(account_endpoint("POST", [this](const Json& body, const HttpRequest&) {
        return account_.poll(body);
    }));
    http_.set_handler("/fake/account", [view, poll](const HttpRequest& request) {
        // Methods other than POST go to the view, which answers 405 to those that are not GET.
        return request.method == "POST" ? poll(request) : view(request);
    });
    // The ledger, reset and configure endpoints serve the test, not the page, so they too answer
    // during an outage.
    http_.set_handler("/fake/ledger", account_endpoint("GET", [this](const Json&, const HttpRequest&) {
        return account_.ledger_json();
    }));
    http_.set_handler("/fake/account/reset", account_endpoint("POST", [this](const Json& body, const HttpRequest&) {
        return account_.reset_request(body);
    }));
    http_.set_handler("/fake/account/configure", account_endpoint("POST", [this](const Json& body, const HttpRequest&) {
        return account_.configure(body);
    }));
    // The page's own calls, unanswered while the trading room is down.
    const auto page_call = [this](const char* path, std::function<Json(const Json&, const HttpRequest&)> answer) {
        http_.set_handler(path, while_available(account_endpoint("POST", std::move(answer))));
    };
    page_call("/fake/orders", [this](const Json& body, const HttpRequest& request) {
        // The body is const and the address may have to be added, so the order is a copy.
        Json order = body;
        // An order without an address of its own takes the one from the Referer header, or an
        // empty string if there is none. The account records it as the page the order came from.
        if (!order.contains("url") || !order["url"].is_string()) {
            const auto referer = request.headers.find("referer");
            order["url"] = referer == request.headers.end() ? "" : referer->second;
        }
        return account_.place(order);
    });
    page_call("/fake/orders/settle", [this](const Json& body, const HttpRequest&) { return account_.settle_request(body); });
    page_call("/fake/trades", [this](const Json& body, const HttpRequest&) { return account_.add_trade(body); });
    page_call("/fake/trades/close", [this](const Json& body, const HttpRequest&) { return account_.close_trade(body); });
}

// Changes only whether a sign-in is asked for. A session that is already signed in stays so when
// this is turned on.
void FakePlatformServer::require_sign_in(bool on) { sign_in_required_ = on; }

// Sets the same flag as the sign-in page's own POST, so both ways of signing in open the trading
// path alike.
void FakePlatformServer::sign_in() { signed_in_ = true; }

void FakePlatformServer::start() { http_.start(); }

// The HTTPS front goes first, because it forwards to the plain server. Dropping it ends its
// thread, and a later start_tls() can make a new one.
void FakePlatformServer::stop() {
    tls_.reset();
    http_.stop();
}

// The query is appended as given: without its question mark and already encoded by the caller.
std::string FakePlatformServer::trade_url(std::string_view query) const {
    std::string url = http_.url(TRADE_PATH);
    if (!query.empty()) url.append("?").append(query);
    return url;
}

std::string FakePlatformServer::login_url() const { return http_.url(LOGIN_PATH); }

std::string FakePlatformServer::url(const std::string& path) const { return http_.url(path); }

// The HTTPS front: TLS is ended here and the bytes pass unchanged to the plain server, so every
// page, handler and request count of the plain server serves HTTPS too. One I/O thread.
struct FakePlatformServer::TlsFront {
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket>;

    // One browser connection and its partner at the plain server. No list holds it: each pending
    // operation carries a shared pointer to it, so it lives as long as one direction still waits
    // for something and is freed when both have ended.
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(tcp::socket socket, boost::asio::ssl::context& context, std::uint16_t backend_port,
                   std::shared_ptr<const std::atomic<std::int64_t>> cut_until)
            : client(std::move(socket), context), backend(client.get_executor()), port(backend_port),
              cut_until_ms(std::move(cut_until)) {}

        bool cut() const { return FakePlatformAccount::now_ms() < cut_until_ms->load(); }

        // Needs an object already owned by a shared pointer, because of shared_from_this(). The
        // plain server is contacted only after the TLS handshake succeeds, and then both
        // directions start.
        void begin() {
            auto self = shared_from_this();
            client.async_handshake(boost::asio::ssl::stream_base::server, [self](boost::system::error_code error) {
                if (error) return self->close();
                const tcp::endpoint target(boost::asio::ip::address_v4::loopback(), self->port);
                self->backend.async_connect(target, [self](boost::system::error_code connect_error) {
                    if (connect_error) return self->close();
                    self->client_to_backend();
                    self->backend_to_client();
                });
            });
        }

        // Reads what has come, writes all of it, and only then reads again. The buffer thus has
        // one user at a time, and a slow receiver holds back the reading.
        void client_to_backend() {
            auto self = shared_from_this();
            client.async_read_some(boost::asio::buffer(upstream), [self](boost::system::error_code error, std::size_t n) {
                // The cut is noticed when bytes arrive, so an idle connection stays open until one
                // side sends. The end of the stream comes as an error too and closes both
                // directions.
                if (error || self->cut()) return self->close();
                boost::asio::async_write(self->backend, boost::asio::buffer(self->upstream, n),
                                         [self](boost::system::error_code write_error, std::size_t) {
                                             if (write_error) return self->close();
                                             self->client_to_backend();
                                         });
            });
        }

        // The same loop the other way, with a buffer of its own. A read and a write can be pending
        // on the TLS stream together, which it allows only if their handlers do not run at the
        // same time; the single I/O thread sees to that.
        void backend_to_client() {
            auto self = shared_from_this();
            backend.async_read_some(boost::asio::buffer(downstream), [self](boost::system::error_code error, std::size_t n) {
                if (error || self->cut()) return self->close();
                boost::asio::async_write(self->client, boost::asio::buffer(self->downstream, n),
                                         [self](boost::system::error_code write_error, std::size_t) {
                                             if (write_error) return self->close();
                                             self->backend_to_client();
                                         });
            });
        }

        // Runs once for each direction as a rule, since closing the sockets makes the other
        // direction's operation fail and call this again. The error_code forms of close do not
        // throw on a socket that is already closed.
        void close() {
            boost::system::error_code ignored;
            client.lowest_layer().close(ignored);
            backend.close(ignored);
        }

        // Has to stay declared before backend, which the constructor builds from this stream's
        // executor.
        TlsStream client;
        tcp::socket backend;
        std::uint16_t port;
        // Shared with the server object and only read here, so the deadline stays valid for as
        // long as a connection lasts.
        std::shared_ptr<const std::atomic<std::int64_t>> cut_until_ms;
        std::array<char, 16384> upstream{};
        std::array<char, 16384> downstream{};
    };

    TlsFront(const std::string& host, std::uint16_t backend, std::shared_ptr<const std::atomic<std::int64_t>> cut_until)
        : backend_port(backend), cut_until_ms(std::move(cut_until)) {
        // Comes before the first accept, so no handshake can start without a certificate.
        install_self_signed_certificate(host);
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Port 0 lets the system pick a free port, which is read back below. Bound to loopback,
        // the front is not reachable from other machines.
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // An accept has to be pending before the thread starts, because run() returns at once when
        // there is nothing to do.
        accept();
        thread = std::thread([this] { ioc.run(); });
    }

    ~TlsFront() {
        // Stopping makes run() return even with connections still open. The thread has to be
        // joined before the members it uses are destroyed.
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    // Asks for one connection and renews itself after each, so the front goes on accepting during
    // a cut. An error ends the loop.
    void accept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) return;
            // With the network cut, a new connection is dropped before its handshake.
            if (FakePlatformAccount::now_ms() < cut_until_ms->load()) {
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                // The shared pointer made here is gone at the end of the line; begin() has by then
                // handed a copy to the handshake.
                std::make_shared<Connection>(std::move(socket), context, backend_port, cut_until_ms)->begin();
            }
            accept();
        });
    }

    // A P-256 key and a certificate for `host`, valid from an hour ago for a week.
    void install_self_signed_certificate(const std::string& host) {
        // Both objects free themselves if one of the throws below is reached.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
        if (!key || !cert) throw std::runtime_error("fake platform: cannot make a test certificate");
        // The version field counts from zero, so 2 means X.509 version 3, the one that can carry
        // extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        // This points into the certificate, so the entry is added in place and nothing has to be
        // freed.
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                                   -1, 0);
        // Issuer and subject are the same name, and the certificate is signed with its own key
        // below, which makes it self-signed.
        X509_set_issuer_name(cert.get(), name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
        // Browsers match the host against the subject alternative name, not the common name, so
        // the host has to appear here too.
        const std::string san = "DNS:" + host;
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
        if (extension != nullptr) {
            // The certificate takes its own copy, so the extension is freed here.
            X509_add_ext(cert.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes after all fields are set, because the signature covers them. X509_sign
        // gives 0 on failure, the two context calls 1 on success. The context keeps its own
        // references, so the key and certificate held here can go.
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
            SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
            throw std::runtime_error("fake platform: cannot install the test certificate");
        }
    }

    // Declared first, so it is built before the acceptor that needs it and destroyed after it. The
    // 1 tells the library that one thread runs it.
    boost::asio::io_context ioc{1};
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::uint16_t backend_port = 0;
    std::shared_ptr<const std::atomic<std::int64_t>> cut_until_ms;
    std::uint16_t port = 0;
    std::thread thread;
};

void FakePlatformServer::start_tls(const std::string& host) {
    // A second call does nothing, even with another host, until stop() has dropped the front. The
    // plain server's port is read here, so start() belongs before this.
    if (!tls_) tls_ = std::make_shared<TlsFront>(host, http_.port(), cut_until_ms_);
}

std::uint16_t FakePlatformServer::tls_port() const { return tls_ ? tls_->port : 0; }

// The first switch sends the host to the front's port on this machine, so pages can be opened
// under their host name without a port. The second accepts the self-signed certificate. Call it
// after start_tls(), since the port is 0 before.
std::vector<std::string> FakePlatformServer::browser_switches(const std::string& host) const {
    return {"--host-resolver-rules=MAP " + host + " 127.0.0.1:" + std::to_string(tls_port()),
            "--ignore-certificate-errors"};
}

// A finished navigation is not enough: the page's script sets data-platform-ready on the root
// element when it is set up, and calls made earlier might find nothing to call.
void load_fake_platform(const cdp::Tab& tab, const std::string& url, double timeout_seconds) {
    if (!tab.get(url)) throw std::runtime_error("fake platform page did not load: " + url);
    // The timeout covers the wait for readiness only, not the navigation above. The page is asked
    // before the deadline is checked, so even a timeout of 0 gives it one chance.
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
    // An array is spread into separate arguments and anything else becomes the only one: 5 is
    // passed as [5]. To pass one array as a single argument, wrap it again, as in [[1, 2]].
    if (!arguments.is_array()) arguments = nlohmann::ordered_json::array({std::move(arguments)});
    // A missing function throws an error naming the method, and an undefined result is turned into
    // null so that it can come back as JSON.
    const auto result = tab.call_function(
        "(method, args) => {"
        "  const platform = window.__platform;"
        "  if (!platform || typeof platform[method] !== 'function') throw new Error('no platform call ' + method);"
        "  const value = platform[method](...args);"
        "  return value === undefined ? null : value;"
        "}",
        {std::string(method), std::move(arguments)});
    // A result that did not come back as plain data, and so has no JSON value to give the test, is
    // reported with the browser's name for its type.
    if (result.kind != cdp::ScriptResult::Kind::plain)
        throw std::runtime_error("platform call " + std::string(method) + " returned a " + result.browser_type);
    return result.value;
}

}  // namespace varnix::test
