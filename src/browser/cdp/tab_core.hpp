// Internal to the CDP client: the state of one attached page behind Tab and Element.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "browser/cdp/connection.hpp"
#include "browser/cdp/errors.hpp"
#include "browser/cdp/tab.hpp"

namespace varnix::cdp::detail {

// A handle whose object the page no longer has (its document went away).
class StaleObjectError : public Error {
public:
    using Error::Error;
};

struct TabCore : std::enable_shared_from_this<TabCore> {
    explicit TabCore(std::shared_ptr<Session> session);
    ~TabCore();
    // Subscribes to the page's events and enables the domains the tab relies on.
    void start();

    // The main frame's default script context, waiting up to `wait` for one to exist.
    std::int64_t context_id(std::chrono::milliseconds wait);
    void forget_context(std::int64_t id);
    // Waits until the main frame's load event for `loader_id` has been seen, up to `deadline`.
    bool wait_loaded(const std::string& loader_id, std::chrono::steady_clock::time_point deadline);

    // Runtime.callFunctionOn on the page (object_id empty) or on an object; `by_value` asks for a
    // plain JSON result (for the layer's own small scripts), else the raw RemoteObject is returned.
    // Long programs are installed once per document (see installed_function); `install` installs
    // a shorter one too.
    Json call(std::string_view function_declaration, const std::vector<CallArgument>& arguments,
              const std::string& object_id, bool by_value, bool deep = false,
              std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT, bool install = false);
    // A program of the layer's own on the page, installed whatever its length, result by value.
    Json call_installed(std::string_view function_declaration, const std::vector<CallArgument>& arguments);
    // Releases a remote object without waiting (a handle going out of use).
    void release(const std::string& object_id);
    // Releases the object of a call's result, if it is one.
    void release_result(const Json& reply);
    // The result of a text-result program's kept answer `answer_id`, deep-serialised; releases
    // the answer and the result's own object.
    Json kept_result(const std::string& answer_id, std::chrono::milliseconds timeout);

    void on_event(const std::string& method, const Json& params);

    // The remote function a long program was installed as in `context`, installing it on first
    // use; "" when it cannot be installed (the caller then sends the program itself).
    std::string installed_function(std::string_view declaration, std::int64_t context);
    void forget_installed(std::string_view declaration);

    std::shared_ptr<Session> session;
    std::uint64_t listener_id = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int64_t> context;  // guarded by mutex
    std::deque<std::string> loaded;       // guarded by mutex: recent loader ids that reached "load"
    double page_load_timeout = 30.0;      // guarded by mutex
    // Long page programs compiled once per document and held by the inspector, not by a page
    // global, so a repeated read neither resends nor recompiles them. Guarded by mutex.
    struct Installed {
        std::int64_t context = 0;
        std::string object_id;
    };
    std::map<std::string, Installed, std::less<>> installed;
};

}  // namespace varnix::cdp::detail

namespace varnix::cdp::detail {

struct ElementHandle {
    ElementHandle(std::shared_ptr<TabCore> tab, std::string object_id)
        : tab(std::move(tab)), object_id(std::move(object_id)) {}
    ~ElementHandle() { tab->release(object_id); }
    ElementHandle(const ElementHandle&) = delete;
    ElementHandle& operator=(const ElementHandle&) = delete;

    std::shared_ptr<TabCore> tab;
    std::string object_id;
};

}  // namespace varnix::cdp::detail
