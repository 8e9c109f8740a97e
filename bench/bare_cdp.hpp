// A bare CDP route for floors: our transport alone, no connection, registry or reader around it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "browser/cdp/transport.hpp"

namespace varnix::bench {

class BareSession {
public:
    // On the browser endpoint at `browser_path` when `flat`, as a flat session on `target_id` (the
    // client's route); else straight on the page's own endpoint. The session gets the domains the
    // client's tab enables, so the browser does the same work for both.
    BareSession(std::uint16_t port, const std::string& browser_path, const std::string& target_id, bool flat)
        : ws_(varnix::cdp::connect_websocket("127.0.0.1", port,
                                             flat ? browser_path : "/devtools/page/" + target_id,
                                             std::chrono::milliseconds(5000))) {
        if (flat) {
            const auto reply = command("Target.attachToTarget",
                                       R"({"targetId":")" + target_id + R"(","flatten":true})", true);
            session_ = nlohmann::json::parse(reply).at("result").at("sessionId").get<std::string>();
        }
        command("Page.enable");
        command("Runtime.enable");
    }
    ~BareSession() { ws_->close(); }

    // Sends `method` with `params` (JSON text) and reads until its reply; gives the reply when
    // `keep` (else "").
    std::string command(const std::string& method, const std::string& params = "{}", bool keep = false) {
        const long id = ++id_;
        std::string text = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params;
        if (!session_.empty()) text += R"(,"sessionId":")" + session_ + '"';
        text += '}';
        ws_->send(std::move(text));
        const std::string tag = R"("id":)" + std::to_string(id) + ",";
        while (true) {
            auto m = ws_->receive();
            if (!m) throw std::runtime_error("the browser endpoint closed");
            if (m->find(tag) != std::string::npos) return keep ? *m : std::string();
        }
    }

    // The client's Runtime.evaluate of "1".
    void evaluate_one() {
        command("Runtime.evaluate", R"({"expression":"1","returnByValue":true,"awaitPromise":true})");
    }

private:
    std::unique_ptr<varnix::cdp::Transport> ws_;
    std::string session_;
    long id_ = 0;
};

}  // namespace varnix::bench
