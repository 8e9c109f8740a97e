// A loopback HTTP server for tests: serves a directory and/or in-memory pages by path on
// 127.0.0.1 and an ephemeral port. Test code only; program code never links it.
//
// Thread-safety contract: pages and handlers may be set from any thread while the server runs;
// requests are answered on the server's own thread, one at a time, in arrival order per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnix::test {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // after '?', without it
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class LocalHttpServer {
public:
    LocalHttpServer();
    // Serves files below `root` (in-memory pages and handlers take precedence).
    explicit LocalHttpServer(std::filesystem::path root);
    ~LocalHttpServer();  // stops
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    void serve_directory(std::filesystem::path root);
    // An in-memory page at exactly `path` (e.g. "/trade.html").
    void set_page(const std::string& path, std::string body,
                  std::string content_type = "text/html; charset=utf-8");
    // A handler for every request whose path is exactly `path`.
    void set_handler(const std::string& path, HttpHandler handler);
    void remove(const std::string& path);

    // Binds 127.0.0.1 on a port the OS chooses and starts answering. Idempotent.
    void start();
    // Stops answering and closes every connection. Idempotent.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;
    // How many requests for exactly `path` were answered so far.
    int request_count(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnix::test
