/*
 * Answers HTTP requests on a loopback port from registered handlers, then fixed pages, then files
 * in a folder. One background thread runs the io_context, and on it each accepted connection
 * becomes a session that reads a request, has Impl::answer build the reply, writes it, and reads
 * again while the connection is kept alive. Test threads change the routes and read the counts at
 * any time under one mutex, while the set of sessions belongs to the io thread once it runs.
 * start() must come before port() or url() is useful, and stop() joins the thread.
 */
#include "tests/support/local_http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace varnix::test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The match is case-sensitive and includes the dot, so "a.HTML" falls through to
// application/octet-stream.
std::string content_type_for(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// "%41" -> "A"; a malformed escape is kept as it stands.
std::string percent_decode(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must exist and be hex, so stoi cannot throw here: "%4" at the end of the
        // input is copied as it stands. Decoding is a single pass, so "%2541" becomes "%41" and
        // not "A".
        if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

}  // namespace

// The mutex covers the routes, the root and the counts; the rest relies on start() and stop()
// ordering. The io_context is declared before the acceptor and the sessions, so it is destroyed
// after them.
struct LocalHttpServer::Impl {
    struct Session;

    mutable std::mutex mutex;
    std::filesystem::path root;                      // guarded
    std::map<std::string, HttpResponse> pages;        // guarded
    std::map<std::string, HttpHandler> handlers;      // guarded
    std::map<std::string, int> counts;                // guarded
    std::uint16_t port = 0;

    net::io_context ioc{1};
    std::unique_ptr<tcp::acceptor> acceptor;
    std::set<std::shared_ptr<Session>> sessions;  // io thread only
    std::thread thread;
    bool running = false;

    HttpResponse answer(const HttpRequest& request) {
        HttpHandler handler;
        {
            // Counted before the reply is written, so a client that has its answer is already in
            // the count. Paths that end in 404 count too. A handler wins over a page at the same
            // path, whichever was set last.
            std::lock_guard lock(mutex);
            ++counts[request.path];
            if (auto it = handlers.find(request.path); it != handlers.end()) handler = it->second;
            else if (auto p = pages.find(request.path); p != pages.end()) return p->second;
        }
        // Runs on a copy with the mutex released, so a handler may itself call set_page() or
        // request_count() without deadlock. A slow handler holds up every other connection, as
        // there is one io thread.
        if (handler) {
            try {
                return handler(request);
            } catch (const std::exception& e) {
                // An exception leaving the io thread would end the whole process, so it becomes a
                // 500 with its message as the body.
                return HttpResponse{500, "text/plain; charset=utf-8", e.what(), {}};
            }
        }
        return from_directory(request.path);
    }

    HttpResponse from_directory(const std::string& path) {
        std::filesystem::path base;
        {
            std::lock_guard lock(mutex);
            base = root;
        }
        HttpResponse not_found{404, "text/plain; charset=utf-8", "not found", {}};
        if (base.empty() || path.empty() || path[0] != '/') return not_found;
        std::filesystem::path rel = std::filesystem::path(percent_decode(path.substr(1))).lexically_normal();
        for (const auto& part : rel) {
            if (part == "..") return not_found;  // stays inside the served folder
        }
        std::filesystem::path file = base / rel;
        std::error_code ec;
        // "/" leaves an empty relative path, which names the root folder itself and so serves its
        // index.html.
        if (std::filesystem::is_directory(file, ec)) file /= "index.html";
        if (!std::filesystem::is_regular_file(file, ec)) return not_found;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream body;
        // An empty file inserts nothing and only sets the stream's fail state; the reply is still
        // a 200 with an empty body.
        body << in.rdbuf();
        return HttpResponse{200, content_type_for(file), body.str(), {}};
    }

    void accept() {
        acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;  // closed by stop()
            auto session = std::make_shared<Session>(this, std::move(socket));
            // The set lets stop() find and close open connections; finish() takes the session out
            // again.
            sessions.insert(session);
            session->read();
            accept();
        });
    }

    // One connection. Each pending operation captures a shared pointer to its session, so the
    // session outlives its removal from the owner's set until that callback returns.
    struct Session : std::enable_shared_from_this<Session> {
        Session(Impl* owner, tcp::socket socket) : owner(owner), stream(std::move(socket)) {}

        void read() {
            // The request starts afresh each round, but the buffer is kept: it may already hold
            // the first bytes of the next request.
            request = {};
            http::async_read(stream, buffer, request,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->finish();
                                 self->respond();
                             });
        }

        void respond() {
            HttpRequest req;
            req.method = std::string(request.method_string());
            req.target = std::string(request.target());
            const auto q = req.target.find('?');
            // "/a?x=1" gives path "/a" and query "x=1". Without a '?', q is npos and the path is
            // the whole target. The path stays percent-encoded, so routes and counts are matched
            // in that form.
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            for (const auto& field : request) {
                std::string name(field.name_string());
                // Handlers look headers up in lower case; a repeated header keeps its last value.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                req.headers[name] = std::string(field.value());
            }
            req.body = request.body();
            const HttpResponse r = owner->answer(req);

            // Shared because async_write only refers to the message: the callback's copy keeps it
            // alive until the write ends.
            auto res = std::make_shared<http::response<http::string_body>>(
                static_cast<http::status>(r.status), request.version());
            res->set(http::field::server, "varnix-test");
            res->set(http::field::content_type, r.content_type);
            res->set(http::field::cache_control, "no-store");
            // Set after the defaults, so a handler's own headers can replace them, such as
            // cache-control.
            for (const auto& [name, value] : r.headers) res->set(name, value);
            res->keep_alive(request.keep_alive());
            // HEAD goes through the same lookup and count as GET, but must carry no body or the
            // client would take it for the next reply.
            res->body() = req.method == "HEAD" ? std::string() : r.body;
            res->prepare_payload();
            http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                if (ec || !res->keep_alive()) return self->finish();
                self->read();
            });
        }

        void finish() {
            beast::error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            stream.socket().close(ec);
            owner->sessions.erase(shared_from_this());
        }

        Impl* owner;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
    };
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {}

LocalHttpServer::LocalHttpServer(std::filesystem::path root) : LocalHttpServer() {
    serve_directory(std::move(root));
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::serve_directory(std::filesystem::path root) {
    std::lock_guard lock(impl_->mutex);
    impl_->root = std::move(root);
}

void LocalHttpServer::set_page(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages[path] = HttpResponse{200, std::move(content_type), std::move(body), {}};
}

void LocalHttpServer::set_handler(const std::string& path, HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

// Drops both kinds of route, so the path falls back to the folder. Its request count stays.
void LocalHttpServer::remove(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages.erase(path);
    impl_->handlers.erase(path);
}

void LocalHttpServer::start() {
    if (impl_->running) return;
    // A previous stop() leaves the io_context stopped, and run() would return at once without
    // this.
    impl_->ioc.restart();
    impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->ioc);
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor->open(endpoint.protocol());
    impl_->acceptor->set_option(net::socket_base::reuse_address(true));
    impl_->acceptor->bind(endpoint);
    impl_->acceptor->listen();
    // Binding to port 0 lets the system choose a free port, so the real number is known only now
    // and may differ after a restart.
    impl_->port = impl_->acceptor->local_endpoint().port();
    // Queued before the thread starts, since run() returns as soon as it has no work.
    impl_->accept();
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Must not be called from a handler: that runs on the io thread, which cannot join itself. A
// second call does nothing.
void LocalHttpServer::stop() {
    if (!impl_->running) return;
    // Posted because the acceptor and the sessions are in use on the io thread; closing them from
    // here would race with it.
    net::post(impl_->ioc, [this] {
        beast::error_code ec;
        impl_->acceptor->close(ec);
        for (const auto& s : std::set<std::shared_ptr<Impl::Session>>(impl_->sessions)) {
            s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            s->stream.socket().close(ec);
        }
        impl_->sessions.clear();
        impl_->ioc.stop();
    });
    impl_->thread.join();
    impl_->acceptor.reset();
    impl_->running = false;
}

std::uint16_t LocalHttpServer::port() const { return impl_->port; }

std::string LocalHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int LocalHttpServer::request_count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace varnix::test
