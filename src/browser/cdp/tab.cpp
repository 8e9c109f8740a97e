#include "browser/cdp/tab.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "browser/cdp/tab_core.hpp"
#include "resources/page_scripts.hpp"

namespace varnix::cdp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds POLL_INTERVAL{50};
// How long a lookup waits for the page to have a script context at all (a document being replaced).
constexpr milliseconds CONTEXT_WAIT{10000};

milliseconds to_ms(double seconds) {
    if (!(seconds > 0)) return milliseconds{0};
    if (seconds > 1e7) seconds = 1e7;
    return milliseconds{static_cast<long long>(std::ceil(seconds * 1000.0))};
}

// Programs at least this long are installed once per document instead of sent with every call.
constexpr std::size_t INSTALL_FROM = 2048;
constexpr std::size_t MAX_INSTALLED = 32;
// Calls an installed program (the call's `this`) with the call's arguments.
constexpr char CALL_INSTALLED[] = "function (...args) { return this(...args); }";

// The key under which TabCore::call hands over a result that came as JSON text (see
// text_result_program), in place of its deep-serialised form.
constexpr char JSON_TEXT_RESULT[] = "varnixJsonText";

// A long program whose result is read in full is installed inside this wrapper: a result that
// plain JSON carries exactly (plain objects and arrays, text, booleans, null, finite numbers other
// than -0 and safe integers, no object twice) comes back as one JSON text, which the page
// serialises and the client parses far faster than the deep form value by value, and which, being
// text, leaves no object in the page to release; anything else comes back as ['value', result],
// whose result is then read deep-serialised and judged as before. Keys keep their order, a
// property that is undefined reads null, as in the deep form. The program runs exactly once.
constexpr char TEXT_RESULT_BEFORE[] = R"JS((function () {
const program = ()JS";
constexpr char TEXT_RESULT_AFTER[] = R"JS(
);
const plain = (value, seen) => {
  if (value === null || value === undefined) return true;
  switch (typeof value) {
    case 'string': return typeof value.isWellFormed === 'function' ? value.isWellFormed() : !/[\ud800-\udfff]/.test(value);
    case 'boolean': return true;
    case 'number': return Number.isFinite(value) && !Object.is(value, -0) && (!Number.isInteger(value) || Number.isSafeInteger(value));
    case 'object': break;
    default: return false;
  }
  if (seen.has(value)) return false;
  seen.add(value);
  const proto = Object.getPrototypeOf(value);
  if (Array.isArray(value)) {
    if (proto !== Array.prototype) return false;
    for (let i = 0; i < value.length; i++) if (!plain(value[i], seen)) return false;
    return true;
  }
  if ((proto !== Object.prototype && proto !== null) || typeof value.toJSON === 'function') return false;
  for (const key of Object.keys(value)) if (!plain(value[key], seen)) return false;
  return true;
};
const asText = (key, value) => (value === undefined ? null : value);
const encode = (value) => (plain(value, new Set()) ? JSON.stringify(value, asText) : ['value', value]);
return function (...args) {
  const result = program.apply(this, args);
  return result instanceof Promise ? result.then(encode) : encode(result);
};
})())JS";

std::string text_result_program(std::string_view declaration) {
    std::string program = TEXT_RESULT_BEFORE;
    program += declaration;
    program += TEXT_RESULT_AFTER;
    return program;
}

// Reads the result of a kept ['value', result] answer of a text-result program (see
// text_result_program), deep-serialised; the answer itself stays in the page until this call.
constexpr char KEPT_RESULT[] = "function () { return this[1]; }";

Json deep_serialization() {
    return {{"serialization", "deep"}, {"additionalParameters", {{"maxNodeDepth", 0}}}};
}

// The answer of a text-result program that came as text, made to look like the program's own: its
// JSON text under JSON_TEXT_RESULT; false for any other answer.
bool take_text_result(Json& result) {
    const auto value = result.find("value");
    if (result.value("type", std::string()) != "string" || value == result.end() || !value->is_string())
        return false;
    Json text = std::move(*value);
    result.erase(value);
    result[JSON_TEXT_RESULT] = std::move(text);
    return true;
}

bool is_context_error(const ProtocolError& e) {
    const std::string what = e.what();
    return what.find("Cannot find context with specified id") != std::string::npos ||
           what.find("Cannot find default execution context") != std::string::npos;
}

bool is_stale_object_error(const ProtocolError& e) {
    const std::string what = e.what();
    return what.find("Could not find object with given id") != std::string::npos ||
           what.find("Cannot find context with specified id") != std::string::npos;
}

std::string exception_text(const Json& details) {
    if (details.contains("exception")) {
        const Json& ex = details["exception"];
        if (ex.contains("description") && ex["description"].is_string()) return ex["description"];
        if (ex.contains("value") && ex["value"].is_string()) return ex["value"];
    }
    return details.value("text", std::string("an exception was thrown"));
}

// The deep-serialised value (Runtime "deep" serialization) converted to plain JSON. The first
// non-plain part found (an object's keys before its values) is reported in `out`.
bool to_plain(const Json& v, nlohmann::ordered_json& value, ScriptResult& out) {
    const std::string type = v.value("type", std::string());
    if (type == "undefined" || type == "null") {
        value = nullptr;
        return true;
    }
    if (type == "string") {
        value = v.value("value", std::string());
        return true;
    }
    if (type == "boolean") {
        value = v.value("value", false);
        return true;
    }
    if (type == "number") {
        const Json& n = v["value"];
        if (n.is_string()) {
            const std::string s = n;
            if (s == "NaN") value = std::numeric_limits<double>::quiet_NaN();
            else if (s == "Infinity") value = std::numeric_limits<double>::infinity();
            else if (s == "-Infinity") value = -std::numeric_limits<double>::infinity();
            else value = -0.0;  // "-0"
        } else if (n.is_number_unsigned() &&
                   n.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(n.get<std::uint64_t>());
        } else if (n.is_number_integer()) {
            value = n.get<std::int64_t>();
        } else {
            value = n.get<double>();
        }
        return true;
    }
    if (type == "array") {
        if (!v.contains("value")) {
            out.kind = ScriptResult::Kind::browser_object;
            out.browser_type = "array (repeated or nested too deep)";
            return false;
        }
        value = nlohmann::ordered_json::array();
        for (const auto& item : v["value"]) {
            nlohmann::ordered_json converted;
            if (!to_plain(item, converted, out)) return false;
            value.push_back(std::move(converted));
        }
        return true;
    }
    if (type == "object" || type == "map") {
        if (!v.contains("value")) {
            out.kind = ScriptResult::Kind::browser_object;
            out.browser_type = type + " (repeated or nested too deep)";
            return false;
        }
        // Keys first: a map with a key that is not text is refused before any value is looked at.
        for (const auto& pair : v["value"]) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
                out.kind = ScriptResult::Kind::non_text_key;
                return false;
            }
        }
        value = nlohmann::ordered_json::object();
        for (const auto& pair : v["value"]) {
            nlohmann::ordered_json converted;
            if (!to_plain(pair[1], converted, out)) return false;
            value[pair[0].get<std::string>()] = std::move(converted);
        }
        return true;
    }
    out.kind = ScriptResult::Kind::browser_object;
    out.browser_type = type.empty() ? "unknown" : type;
    return false;
}

// Integral numbers of a parsed text as to_plain gives them (signed), so that a result reads the
// same whichever way it travelled.
void signed_integers(nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) {
        value = static_cast<std::int64_t>(value.get<std::uint64_t>());
    } else if (value.is_structured()) {
        for (auto& item : value) signed_integers(item);
    }
}

ScriptResult script_result(const Json& remote) {
    ScriptResult out;
    if (const auto text = remote.find(JSON_TEXT_RESULT); text != remote.end() && text->is_string()) {
        out.value = nlohmann::ordered_json::parse(text->get_ref<const std::string&>());
        signed_integers(out.value);
        return out;
    }
    if (remote.contains("deepSerializedValue")) {
        nlohmann::ordered_json value;
        if (to_plain(remote["deepSerializedValue"], value, out)) out.value = std::move(value);
        return out;
    }
    // Without a deep value: primitives carry `value`, undefined nothing.
    const std::string type = remote.value("type", std::string());
    if (type == "undefined" || remote.value("subtype", std::string()) == "null") return out;
    if (remote.contains("value")) {
        out.value = nlohmann::ordered_json::parse(remote["value"].dump());
        return out;
    }
    out.kind = ScriptResult::Kind::browser_object;
    out.browser_type = remote.value("subtype", type);
    return out;
}

// Text that is not UTF-8 is refused as dump() refuses it (the same error, for the first such text
// in the order dump() writes them); only text with a byte above 0x7F needs the look.
void refuse_invalid_utf8(const nlohmann::ordered_json& value) {
    const auto check = [](const std::string& text) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) > 0x7F) {
                (void)nlohmann::ordered_json(text).dump();
                return;
            }
        }
    };
    if (value.is_string()) {
        check(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            check(key);
            refuse_invalid_utf8(item);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) refuse_invalid_utf8(item);
    }
}

Json call_argument(const CallArgument& a) {
    if (a.is_element()) return Json{{"objectId", a.object_id()}};
    const auto& v = a.value();
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
        const double d = v.get<double>();
        return Json{{"unserializableValue", std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity")}};
    }
    // Converted in place: the message's text is what a round trip through text gave.
    refuse_invalid_utf8(v);
    return Json{{"value", Json(v)}};
}

// The lookup in page: `this` is the element to search inside, or the window for the whole tab.
// The browser answers an XPath that begins with "//*[contains(@class, ...)]" by testing every
// element of the document, which on a trading page grows with its list of closed trades: those
// two shapes are answered the same way by a walk that stops at the wanted element, or by the CSS
// engine's own class match with the rest of the path taken from each element found.
constexpr const char* FIND_FUNCTION = R"JS(function (kind, text, all) {
  const root = (this && this.nodeType) ? this : document;
  if (kind === 'css') {
    return all ? Array.from(root.querySelectorAll(text)) : root.querySelector(text);
  }
  const doc = root.nodeType === 9 ? root : root.ownerDocument;
  // The element nodes of an XPath's answer into `out`, in its order; true once the first is in
  // and only the first is wanted.
  const take = (path, context, out) => {
    const found = doc.evaluate(path, context, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (let i = 0; i < found.snapshotLength; i++) {
      const node = found.snapshotItem(i);
      if (node.nodeType === 1) {
        out.push(node);
        if (!all) return true;
      }
    }
    return false;
  };
  const out = [];
  const nth = /^\(\/\/\*\[contains\(@class, '([A-Za-z0-9_-]+)'\)\]\)\[([1-9][0-9]{0,5})\]$/.exec(text);
  const under = /^\/\/\*\[contains\(@class, '([A-Za-z0-9_-]+)'\)\](\/\/[^|]*)$/.exec(text);
  if (nth) {
    const walker = doc.createTreeWalker(doc, NodeFilter.SHOW_ELEMENT);
    let left = Number(nth[2]);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const names = node.getAttribute('class');
      if (names !== null && names.includes(nth[1]) && --left === 0) {
        out.push(node);
        break;
      }
    }
  } else if (under) {
    // Matches nested in an earlier match are inside its subtree already: each subtree is taken
    // once, in document order, so the answer keeps the path's order without repeats.
    let outer = null;
    for (const match of doc.querySelectorAll('[class*="' + under[1] + '"]')) {
      if (outer && outer.contains(match)) continue;
      outer = match;
      if (take('.' + under[2], match, out)) break;
    }
  } else {
    take(text, root, out);
  }
  return all ? out : (out[0] || null);
})JS";

// The first matching element's rendered text, or null (shared with the page's combined reads).
const std::string& read_text_function() {
    static const std::string function =
        "function () {\n" + std::string(page_script("read_element_text.js")) + "\n}";
    return function;
}

// Where a click on `this` may land. mode "center": only the centre of its first box; "any": the
// centre, then points inset from the edges of each box. A point counts when the topmost element
// there (through open shadow roots) is this element or inside it.
constexpr const char* CLICK_POINT_FUNCTION = R"JS(function (mode) {
  const rects = Array.from(this.getClientRects()).filter(r => r.width > 0 && r.height > 0);
  if (!rects.length) return {box: false};
  const top = (x, y) => {
    let t = document.elementFromPoint(x, y);
    while (t && t.shadowRoot) {
      const inner = t.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === t) break;
      t = inner;
    }
    return t;
  };
  const inside = (t) => {
    for (let n = t; n; n = n.parentNode || n.host) { if (n === this) return true; }
    return false;
  };
  const points = [];
  const fractions = mode === 'center' ? [0.5] : [0.5, 0.2, 0.8, 0.05, 0.95];
  for (const r of (mode === 'center' ? [rects[0]] : rects)) {
    for (const fy of fractions) for (const fx of fractions) {
      points.push([r.left + r.width * fx, r.top + r.height * fy]);
    }
  }
  for (const [x, y] of points) {
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) continue;
    if (inside(top(x, y))) return {box: true, ok: true, x: x, y: y};
  }
  const r = rects[0];
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  const t = top(cx, cy);
  let what = 'nothing';
  if (t) {
    what = t.tagName.toLowerCase() + (t.id ? '#' + t.id : '') +
      (typeof t.className === 'string' && t.className ? '.' + t.className.trim().split(/\s+/).join('.') : '');
  }
  return {box: true, ok: false, x: cx, y: cy, top: what};
})JS";

constexpr const char* CENTER_FUNCTION = R"JS(function () {
  const rects = Array.from(this.getClientRects()).filter(r => r.width > 0 && r.height > 0);
  if (!rects.length) return null;
  const r = rects[0];
  return {x: r.left + r.width / 2, y: r.top + r.height / 2};
})JS";

struct KeySpec {
    const char* key;
    const char* code;
    int vk;
    const char* text;
};

KeySpec key_spec(Key key) {
    switch (key) {
        case Key::Enter: return {"Enter", "Enter", 13, "\r"};
        case Key::Escape: return {"Escape", "Escape", 27, nullptr};
        case Key::Tab: return {"Tab", "Tab", 9, nullptr};
        case Key::Backspace: return {"Backspace", "Backspace", 8, nullptr};
        case Key::Delete: return {"Delete", "Delete", 46, nullptr};
        case Key::ArrowUp: return {"ArrowUp", "ArrowUp", 38, nullptr};
        case Key::ArrowDown: return {"ArrowDown", "ArrowDown", 40, nullptr};
        case Key::ArrowLeft: return {"ArrowLeft", "ArrowLeft", 37, nullptr};
        case Key::ArrowRight: return {"ArrowRight", "ArrowRight", 39, nullptr};
        case Key::Home: return {"Home", "Home", 36, nullptr};
        case Key::End: return {"End", "End", 35, nullptr};
        case Key::PageUp: return {"PageUp", "PageUp", 33, nullptr};
        case Key::PageDown: return {"PageDown", "PageDown", 34, nullptr};
        case Key::Space: return {" ", "Space", 32, " "};
    }
    return {"Unidentified", "", 0, nullptr};
}

void press(Session& session, const KeySpec& k, std::vector<PendingReply>& replies,
           const std::vector<std::string>& commands = {}, int modifiers = 0) {
    Json down = {{"type", k.text ? "keyDown" : "rawKeyDown"}, {"key", k.key}, {"code", k.code},
                 {"windowsVirtualKeyCode", k.vk}, {"nativeVirtualKeyCode", k.vk}, {"modifiers", modifiers}};
    if (k.text) {
        down["text"] = k.text;
        down["unmodifiedText"] = k.text;
    }
    if (!commands.empty()) down["commands"] = commands;
    replies.push_back(session.send_async("Input.dispatchKeyEvent", std::move(down)));
    replies.push_back(session.send_async(
        "Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", k.key}, {"code", k.code},
                                   {"windowsVirtualKeyCode", k.vk}, {"nativeVirtualKeyCode", k.vk},
                                   {"modifiers", modifiers}}));
}

void wait_all(std::vector<PendingReply>& replies) {
    std::exception_ptr first;
    for (auto& r : replies) {
        try {
            r.wait();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    replies.clear();
    if (first) std::rethrow_exception(first);
}

void mouse_click_at(Session& session, double x, double y, bool move_first) {
    std::vector<PendingReply> replies;
    if (move_first) {
        replies.push_back(session.send_async("Input.dispatchMouseEvent",
                                             {{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
    }
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        replies.push_back(session.send_async(
            "Input.dispatchMouseEvent",
            {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}}));
    }
    wait_all(replies);
}

std::optional<Element> first_element(const std::shared_ptr<detail::TabCore>& tab, const Json& remote) {
    if (remote.value("subtype", std::string()) == "node" && remote.contains("objectId")) {
        return Element(tab, remote["objectId"].get<std::string>());
    }
    if (remote.contains("objectId")) tab->release(remote["objectId"].get<std::string>());
    return std::nullopt;
}

std::vector<Element> all_elements(const std::shared_ptr<detail::TabCore>& tab, const Json& remote) {
    std::vector<Element> out;
    if (!remote.contains("objectId")) return out;
    const std::string array_id = remote["objectId"];
    Json props;
    try {
        props = tab->session->send("Runtime.getProperties", {{"objectId", array_id}, {"ownProperties", true}});
    } catch (...) {
        tab->release(array_id);
        throw;
    }
    tab->release(array_id);
    std::vector<std::pair<long, Element>> indexed;
    for (const auto& p : props.value("result", Json::array())) {
        const std::string name = p.value("name", std::string());
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            if (p.contains("value") && p["value"].contains("objectId")) {
                tab->release(p["value"]["objectId"].get<std::string>());
            }
            continue;
        }
        if (p.contains("value") && p["value"].value("subtype", std::string()) == "node") {
            indexed.emplace_back(std::stol(name), Element(tab, p["value"]["objectId"].get<std::string>()));
        }
    }
    std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [i, e] : indexed) out.push_back(std::move(e));
    return out;
}

bool result_empty(const std::optional<Element>& r) { return !r.has_value(); }
bool result_empty(const std::vector<Element>& r) { return r.empty(); }
bool result_empty(const std::optional<ScriptResult>& r) { return !r.has_value(); }
bool result_empty(const ReadyCheck& r) { return r.kind == ReadyCheck::Kind::missing; }
// A look that ran always has its document's address, found or not.
bool result_empty(const PageClickCheck& r) { return r.page_url.empty(); }

CallArgument locator_kind(const Locator& locator) {
    return CallArgument(std::string(locator.kind == Locator::Kind::css ? "css" : "xpath"));
}

// One in-page look, retried every 50 ms until the deadline while it finds nothing; a page between
// documents counts as no match.
template <class Result, class Look>
Result poll_lookup(const std::string& within, const Locator& locator, double timeout, Look look) {
    const auto deadline = Clock::now() + to_ms(timeout);
    while (true) {
        bool between_documents = false;
        try {
            Result result = look();
            if (!result_empty(result)) return result;
        } catch (const detail::StaleObjectError&) {
            throw ElementNotFoundError(tolka("the element searched in is no longer in the page"));
        } catch (const ProtocolError& e) {
            if (within.empty() && is_context_error(e)) {
                between_documents = true;
            } else {
                throw;
            }
        } catch (const WaitTimeoutError&) {
            if (!within.empty()) throw;
            between_documents = true;  // no script context appeared: the document is still being replaced
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            if (between_documents && timeout <= 0) {
                throw WaitTimeoutError(tolka("the page had no document to search for " + locator.text));
            }
            return Result{};
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(POLL_INTERVAL, deadline - now));
    }
}

template <class Result, class Convert>
Result lookup(const std::shared_ptr<detail::TabCore>& tab, const std::string& within, const Locator& locator,
              double timeout, bool all, Convert convert) {
    const std::vector<CallArgument> args = {locator_kind(locator), CallArgument(locator.text),
                                            CallArgument(nlohmann::ordered_json(all))};
    return poll_lookup<Result>(within, locator, timeout,
                               [&] { return convert(tab, tab->call(FIND_FUNCTION, args, within, false)); });
}

// Clear-first entry into whatever has the focus: select-all through the editing command (it works
// in every kind of field, select() does not), then the text as inserted text, sent back to back.
void type_over(Session& session, std::string_view value, bool clear_first) {
    std::vector<PendingReply> replies;
    if (clear_first) {
        press(session, {"a", "KeyA", 65, nullptr}, replies, {"selectAll"},
#ifdef __APPLE__
              4
#else
              2
#endif
        );
        if (value.empty()) press(session, key_spec(Key::Backspace), replies, {"deleteBackward"});
    }
    if (!value.empty()) replies.push_back(session.send_async("Input.insertText", {{"text", value}}));
    wait_all(replies);
}

}  // namespace

// ---- CallArgument ----

CallArgument::CallArgument(const Element& element) : object_id_(element.object_id()) {}

// ---- TabCore ----

namespace detail {

TabCore::TabCore(std::shared_ptr<Session> s) : session(std::move(s)) {}

TabCore::~TabCore() {
    if (listener_id != 0) session->remove_listener(listener_id);
}

void TabCore::start() {
    std::weak_ptr<TabCore> weak = weak_from_this();
    listener_id = session->add_listener([weak](const std::string& method, const Json& params) {
        if (auto self = weak.lock()) self->on_event(method, params);
    });
    std::vector<PendingReply> replies;
    replies.push_back(session->send_async("Page.enable"));
    replies.push_back(session->send_async("Page.setLifecycleEventsEnabled", {{"enabled", true}}));
    replies.push_back(session->send_async("Runtime.enable"));
    wait_all(replies);
}

void TabCore::on_event(const std::string& method, const Json& params) {
    const std::string& frame = session->target_id();
    if (method == "Runtime.executionContextCreated") {
        const Json& ctx = params.value("context", Json::object());
        const Json& aux = ctx.value("auxData", Json::object());
        if (aux.value("isDefault", false) && aux.value("frameId", std::string()) == frame) {
            std::lock_guard lock(mutex);
            context = ctx.value("id", std::int64_t{0});
            // Context ids start again in each renderer process (an error page runs in one of its
            // own), so a new document's id may be an old one's: what was installed went with it.
            installed.clear();
            changed.notify_all();
        }
    } else if (method == "Runtime.executionContextDestroyed") {
        std::lock_guard lock(mutex);
        if (context && params.value("executionContextId", std::int64_t{-1}) == *context) {
            context.reset();
            installed.clear();
        }
    } else if (method == "Runtime.executionContextsCleared") {
        std::lock_guard lock(mutex);
        context.reset();
        installed.clear();
    } else if (method == "Page.lifecycleEvent") {
        if (params.value("name", std::string()) == "load" && params.value("frameId", std::string()) == frame) {
            std::lock_guard lock(mutex);
            loaded.push_back(params.value("loaderId", std::string()));
            if (loaded.size() > 32) loaded.pop_front();
            changed.notify_all();
        }
    }
}

std::int64_t TabCore::context_id(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    const auto deadline = Clock::now() + wait;
    while (!context) {
        if (!session->is_attached()) {
            throw TargetNotFoundError(tolka("target closed; the tab has no page any more"));
        }
        if (changed.wait_until(lock, std::min(deadline, Clock::now() + milliseconds(200))) ==
                std::cv_status::timeout &&
            Clock::now() >= deadline) {
            if (context) break;
            throw WaitTimeoutError(tolka("the page has no script context (its document is still loading)"));
        }
    }
    return *context;
}

void TabCore::forget_context(std::int64_t id) {
    std::lock_guard lock(mutex);
    if (context && *context == id) context.reset();
}

bool TabCore::wait_loaded(const std::string& loader_id, Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    while (std::find(loaded.begin(), loaded.end(), loader_id) == loaded.end()) {
        if (!session->is_attached()) {
            throw TargetNotFoundError(tolka("target closed while its page was loading"));
        }
        const auto step = std::min(deadline, Clock::now() + milliseconds(200));
        changed.wait_until(lock, step);
        if (Clock::now() >= deadline &&
            std::find(loaded.begin(), loaded.end(), loader_id) == loaded.end()) {
            return false;
        }
    }
    return true;
}

std::string TabCore::installed_function(std::string_view declaration, std::int64_t ctx) {
    {
        std::lock_guard lock(mutex);
        auto it = installed.find(declaration);
        if (it != installed.end() && it->second.context == ctx) return it->second.object_id;
    }
    std::string expression = "(";
    expression += declaration;
    expression += "\n)";
    Json r;
    try {
        r = session->send("Runtime.evaluate", {{"expression", std::move(expression)},
                                               {"contextId", ctx},
                                               {"objectGroup", "tolka-programs"},
                                               {"silent", true}});
    } catch (const ProtocolError&) {
        return {};
    }
    const Json& result = r.value("result", Json::object());
    if (r.contains("exceptionDetails") || result.value("type", std::string()) != "function" ||
        !result.contains("objectId")) {
        return {};
    }
    std::string object_id = result["objectId"].get<std::string>();
    std::lock_guard lock(mutex);
    // Entries of earlier documents point at objects gone with them.
    if (installed.size() >= MAX_INSTALLED) installed.clear();
    installed.insert_or_assign(std::string(declaration), Installed{ctx, object_id});
    return object_id;
}

void TabCore::forget_installed(std::string_view declaration) {
    std::lock_guard lock(mutex);
    if (auto it = installed.find(declaration); it != installed.end()) installed.erase(it);
}

Json TabCore::call_installed(std::string_view function_declaration, const std::vector<CallArgument>& arguments) {
    return call(function_declaration, arguments, std::string(), true, false, DEFAULT_COMMAND_TIMEOUT, true);
}

Json TabCore::call(std::string_view function_declaration, const std::vector<CallArgument>& arguments,
                   const std::string& object_id, bool by_value, bool deep, milliseconds timeout, bool install) {
    const auto converted = [&arguments] {
        Json args = Json::array();
        for (const auto& a : arguments) args.push_back(call_argument(a));
        return args;
    };
    // The first attempt's command takes these; a retry converts them again.
    Json first_arguments = converted();
    const bool installable = object_id.empty() && (install || function_declaration.size() >= INSTALL_FROM);
    // A long program read in full answers as JSON text where it can (see text_result_program).
    const bool text_result = installable && deep;
    const std::string wrapped = text_result ? text_result_program(function_declaration) : std::string();
    const std::string_view program = text_result ? std::string_view(wrapped) : function_declaration;
    bool context_retried = false;
    bool installed_retried = false;
    for (bool first_attempt = true;; first_attempt = false) {
        // Each attempt's command moves into its message.
        Json params = {{"awaitPromise", true}};
        params["arguments"] = first_attempt ? std::move(first_arguments) : converted();
        if (text_result) {
            // Neither deep nor by value: a text answer then comes once, as the value (the deep form
            // carries it twice), and any other answer is kept for the read of its result.
        } else if (deep) {
            params["serializationOptions"] = deep_serialization();
        } else if (by_value) {
            params["returnByValue"] = true;
        }
        std::int64_t ctx = 0;
        bool via_installed = false;
        if (object_id.empty()) {
            ctx = context_id(CONTEXT_WAIT);
            std::string function = installable ? installed_function(program, ctx) : std::string();
            via_installed = !function.empty();
            if (via_installed) {
                params["functionDeclaration"] = CALL_INSTALLED;
                params["objectId"] = std::move(function);
            } else {
                params["functionDeclaration"] = program;
                params["executionContextId"] = ctx;
            }
        } else {
            params["functionDeclaration"] = function_declaration;
            params["objectId"] = object_id;
        }
        Json reply;
        try {
            reply = session->send("Runtime.callFunctionOn", std::move(params), timeout);
        } catch (const ProtocolError& e) {
            // The installed function went with its document: the program never ran, so install
            // it again in the new one.
            if (via_installed && !installed_retried && is_stale_object_error(e)) {
                installed_retried = true;
                forget_installed(program);
                if (is_context_error(e)) forget_context(ctx);
                continue;
            }
            // A context that went away before the call ran: the function never ran, so one retry
            // in the new document is safe.
            if (object_id.empty() && !context_retried && is_context_error(e)) {
                context_retried = true;
                forget_context(ctx);
                continue;
            }
            if (!object_id.empty() && is_stale_object_error(e)) {
                throw StaleObjectError(tolka("the element is no longer in the page (" + std::string(e.what()) + ")"));
            }
            throw;
        }
        const bool failed = reply.contains("exceptionDetails");
        // A deep-serialised result is read from its value alone, yet the page also keeps the
        // object under an id until it is released: unreleased, every read would pin its result
        // in the page for the document's life. The release is not awaited. A text-result
        // program's answer that is no text is released once its result has been read.
        if (deep && (!text_result || failed)) release_result(reply);
        if (failed) {
            throw ScriptError(tolka("page script failed: " + exception_text(reply["exceptionDetails"])));
        }
        const auto found = reply.find("result");
        Json result = found == reply.end() ? Json::object() : std::move(*found);
        if (!text_result || take_text_result(result)) return result;
        const auto kept = result.find("objectId");
        if (kept == result.end() || !kept->is_string()) return result;
        return kept_result(kept->get<std::string>(), timeout);
    }
}

void TabCore::release_result(const Json& reply) {
    if (const auto result = reply.find("result"); result != reply.end() && result->is_object()) {
        if (const auto id = result->find("objectId"); id != result->end() && id->is_string()) {
            release(id->get<std::string>());
        }
    }
}

Json TabCore::kept_result(const std::string& answer_id, milliseconds timeout) {
    Json reply;
    try {
        reply = session->send("Runtime.callFunctionOn",
                              {{"functionDeclaration", KEPT_RESULT},
                               {"objectId", answer_id},
                               {"serializationOptions", deep_serialization()}},
                              timeout);
    } catch (...) {
        release(answer_id);
        throw;
    }
    release(answer_id);
    release_result(reply);
    if (reply.contains("exceptionDetails")) {
        throw ScriptError(tolka("page script failed: " + exception_text(reply["exceptionDetails"])));
    }
    const auto found = reply.find("result");
    return found == reply.end() ? Json::object() : std::move(*found);
}

void TabCore::release(const std::string& object_id) {
    try {
        // Fire and forget: dropping the reply abandons it.
        session->send_async("Runtime.releaseObject", {{"objectId", object_id}});
    } catch (const std::exception&) {
        // The page or the connection is gone; so is the object.
    }
}

}  // namespace detail

// ---- Element ----

Element::Element(std::shared_ptr<detail::TabCore> tab, std::string object_id)
    : handle_(std::make_shared<detail::ElementHandle>(std::move(tab), std::move(object_id))) {}

const std::string& Element::object_id() const { return handle_->object_id; }

std::string Element::text() const {
    Json r = handle_->tab->call(
        "function () { return (this instanceof HTMLElement) ? this.innerText : this.textContent; }", {},
        object_id(), true);
    return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

std::optional<std::string> Element::attribute(const std::string& name) const {
    Json r = handle_->tab->call("function (name) { return this.getAttribute(name); }", {CallArgument(name)},
                                object_id(), true);
    if (r.contains("value") && r["value"].is_string()) return r["value"].get<std::string>();
    return std::nullopt;
}

namespace {

// The three state tests, each the body of a function of the element (`this`); states() runs them
// in one call.
constexpr const char* DISPLAYED_TEST = R"JS(
  if (!this.isConnected) return false;
  const style = getComputedStyle(this);
  if (style.visibility === 'hidden' || style.visibility === 'collapse') return false;
  return Array.from(this.getClientRects()).some(r => r.width > 0 && r.height > 0);
)JS";
constexpr const char* ENABLED_TEST = R"JS(
  if (this.disabled === true) return false;
  const fs = this.closest ? this.closest('fieldset[disabled]') : null;
  if (fs) {
    const legend = fs.querySelector(':scope > legend');
    if (!(legend && legend.contains(this))) return false;
  }
  return true;
)JS";
constexpr const char* IN_VIEWPORT_TEST = R"JS(
  const rects = Array.from(this.getClientRects()).filter(r => r.width > 0 && r.height > 0);
  if (!rects.length) return false;
  const r = rects[0];
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  return x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
)JS";

// Focuses `this`; true when it, or an element inside it, then has the focus.
constexpr const char* FOCUS_TEST = R"JS(
  this.focus();
  const active = document.activeElement;
  return active === this || this.contains(active);
)JS";

std::string test_function(const char* body) { return std::string("function () {") + body + "}"; }

// A function of the locator's kind and text that runs `body` on the first match (`node`) and
// returns what it returns; null when nothing matched.
std::string on_first_match(std::string_view parameters, std::string_view body) {
    std::string function = "function (kind, text";
    if (!parameters.empty()) (function += ", ") += parameters;
    function += ") {\n  const node = (";
    function += FIND_FUNCTION;
    function += ").call(null, kind, text, false);\n  if (!node) return null;\n";
    function += body;
    function += "\n}";
    return function;
}

// The checks of prepare() on `node` (states(), by the same tests), then `rest` when they pass.
std::string after_state_checks(const std::string& rest) {
    return on_first_match("", std::string("  const test = (body) => body.call(node);\n  if (!test(function () {") +
                                  DISPLAYED_TEST + "}) || !test(function () {" + ENABLED_TEST +
                                  "}) || !test(function () {" + IN_VIEWPORT_TEST +
                                  "})) return {ready: false};\n" + rest);
}

// Before typing: then the focus, as Element::input takes it, and the field's content selected by
// the editing command that Ctrl+A runs, in the same call: the text typed next replaces it without
// the two key round trips (each waits for the renderer's input acknowledgement).
const std::string& typing_check_function() {
    static const std::string function = after_state_checks(
        std::string("  const focused = test(function () {") + FOCUS_TEST +
        "});\n  if (focused) document.execCommand('selectAll');\n  return {ready: focused};");
    return function;
}

// The checks before a native click in one pass over the match (see click_check.js), called as an
// installed program: short as it is, sending and compiling it with every press costs more than
// the call itself.
const std::string& click_check_program() {
    static const std::string function = "function () {\n" + std::string(page_script("click_check.js")) + "\n}";
    return function;
}

ReadyCheck ready_check_value(const Json& v) {
    if (!v.is_object()) return {};
    if (!v.value("ready", false)) return {ReadyCheck::Kind::not_ready};
    return {ReadyCheck::Kind::ready, v.value("x", 0.0), v.value("y", 0.0)};
}

ReadyCheck ready_check(const Json& remote) { return ready_check_value(remote.value("value", Json())); }

double answer_number(std::string_view text, bool& ok) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    ok = ok && error == std::errc() && end == text.data() + text.size();
    return value;
}

// The click check's text answer: "m", "n" or "r <x> <y>", then, with the page asked for, a line
// feed and the document's address. An answer of any other shape counts as no match on no page.
PageClickCheck click_check_answer(const Json& remote, bool page) {
    const auto value = remote.find("value");
    if (value == remote.end() || !value->is_string()) return {};
    std::string_view text = value->get_ref<const std::string&>();
    PageClickCheck out;
    if (page) {
        const auto feed = text.find('\n');
        if (feed == std::string_view::npos || feed + 1 == text.size()) return {};
        out.page_url = std::string(text.substr(feed + 1));
        text = text.substr(0, feed);
    }
    if (text == "m") return out;
    if (text == "n") {
        out.check.kind = ReadyCheck::Kind::not_ready;
        return out;
    }
    const auto gap = text.find(' ', 2);
    if (text.size() < 5 || text.substr(0, 2) != "r " || gap == std::string_view::npos) return {};
    bool ok = true;
    const double x = answer_number(text.substr(2, gap - 2), ok);
    const double y = answer_number(text.substr(gap + 1), ok);
    if (!ok) return {};
    out.check = {ReadyCheck::Kind::ready, x, y};
    return out;
}

std::vector<CallArgument> click_check_arguments(const Locator& locator, bool page) {
    return {locator_kind(locator), CallArgument(locator.text), CallArgument(nlohmann::ordered_json(page))};
}

}  // namespace

bool Element::is_displayed() const {
    static const std::string function = test_function(DISPLAYED_TEST);
    Json r = handle_->tab->call(function, {}, object_id(), true);
    return r.value("value", false);
}

bool Element::is_enabled() const {
    static const std::string function = test_function(ENABLED_TEST);
    Json r = handle_->tab->call(function, {}, object_id(), true);
    return r.value("value", true);
}

bool Element::is_in_viewport() const {
    static const std::string function = test_function(IN_VIEWPORT_TEST);
    Json r = handle_->tab->call(function, {}, object_id(), true);
    return r.value("value", false);
}

ElementStates Element::states() const {
    static const std::string function = std::string("function () { const test = (body) => body.call(this); return {") +
                                        "displayed: test(function () {" + DISPLAYED_TEST + "})," +
                                        "enabled: test(function () {" + ENABLED_TEST + "})," +
                                        "in_viewport: test(function () {" + IN_VIEWPORT_TEST + "})}; }";
    Json r = handle_->tab->call(function, {}, object_id(), true);
    const Json v = r.value("value", Json::object());
    return {v.value("displayed", false), v.value("enabled", true), v.value("in_viewport", false)};
}

void Element::scroll_into_view() const {
    try {
        handle_->tab->session->send("DOM.scrollIntoViewIfNeeded", {{"objectId", object_id()}});
        return;
    } catch (const ProtocolError&) {
        // Refused for some nodes (not an element the DOM agent can lay out); the page's own
        // scrollIntoView still works for those.
    }
    handle_->tab->call("function () { this.scrollIntoView({block: 'center', inline: 'center'}); }", {},
                       object_id(), true);
}

bool Element::click(std::optional<double> timeout) const {
    const auto deadline = Clock::now() + to_ms(timeout.value_or(0.0));
    while (true) {
        Json r = handle_->tab->call(CLICK_POINT_FUNCTION, {CallArgument("center")}, object_id(), true);
        const Json v = r.value("value", Json::object());
        const auto now = Clock::now();
        if (v.value("box", false) && v.value("ok", false)) {
            mouse_click_at(*handle_->tab->session, v["x"].get<double>(), v["y"].get<double>(), false);
            return true;
        }
        if (now >= deadline) {
            if (!v.value("box", false)) throw NoBoxError(tolka("the element has no box to click at"));
            char where[64];
            std::snprintf(where, sizeof where, "(%.0f, %.0f)", v.value("x", 0.0), v.value("y", 0.0));
            throw CannotClickError(tolka("the element cannot be clicked: " +
                                         v.value("top", std::string("another element")) +
                                         " is on top at its centre " + where));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(POLL_INTERVAL, deadline - now));
    }
}

void Element::click_by_script() const {
    handle_->tab->call("function () { this.click(); }", {}, object_id(), true);
}

void Element::input(std::string_view value, bool clear_first) const {
    auto& tab = *handle_->tab;
    static const std::string function = test_function(FOCUS_TEST);
    Json r = tab.call(function, {}, object_id(), true);
    if (!r.value("value", false)) throw Error(tolka("the element does not take the focus for typing"));
    type_over(*tab.session, value, clear_first);
}

std::optional<Element> Element::find_first(const Locator& locator, double timeout) const {
    return lookup<std::optional<Element>>(handle_->tab, object_id(), locator, timeout, false, first_element);
}

std::vector<Element> Element::find_all(const Locator& locator, double timeout) const {
    return lookup<std::vector<Element>>(handle_->tab, object_id(), locator, timeout, true, all_elements);
}

ScriptResult Element::call_function(std::string_view function_declaration,
                                    const std::vector<CallArgument>& arguments) const {
    return script_result(handle_->tab->call(function_declaration, arguments, object_id(), false, true));
}

// ---- Tab ----

const std::string& Tab::target_id() const { return core_->session->target_id(); }
Session& Tab::session() const { return *core_->session; }
bool Tab::is_attached() const { return core_->session->is_attached(); }

bool Tab::get(const std::string& url) const {
    const auto limit = to_ms(page_load_timeout());
    const auto deadline = Clock::now() + limit;
    Json r;
    try {
        r = core_->session->send("Page.navigate", {{"url", url}}, std::max(limit, milliseconds(1000)));
    } catch (const WaitTimeoutError&) {
        return false;
    }
    if (r.contains("errorText") && r["errorText"].is_string() && !r["errorText"].get<std::string>().empty()) {
        return false;
    }
    if (!r.contains("loaderId")) return true;  // same-document navigation: nothing to load
    return core_->wait_loaded(r["loaderId"].get<std::string>(), deadline);
}

std::string Tab::url() const {
    // The target's own record: it answers also while the document is being replaced.
    Json r = core_->session->send("Target.getTargetInfo");
    const Json& info = r.value("targetInfo", Json::object());
    if (info.contains("url") && info["url"].is_string()) return info["url"];
    return {};
}

void Tab::reload() const { core_->session->send("Page.reload"); }
void Tab::stop_loading() const {
    // While the tab changes documents the page domain briefly has no frame to act on and refuses;
    // that is a moment to wait out, not a failure of the stop.
    // On a busy machine the change of renderer process can take seconds.
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (true) {
        try {
            core_->session->send("Page.stopLoading");
            return;
        } catch (const ProtocolError& error) {
            if (Clock::now() >= give_up ||
                std::string_view(error.what()).find("Not attached to an active page") == std::string_view::npos)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Tab::set_page_load_timeout(double seconds) const {
    std::lock_guard lock(core_->mutex);
    core_->page_load_timeout = seconds;
}

double Tab::page_load_timeout() const {
    std::lock_guard lock(core_->mutex);
    return core_->page_load_timeout;
}

std::optional<Element> Tab::find_first(const Locator& locator, double timeout) const {
    return lookup<std::optional<Element>>(core_, std::string(), locator, timeout, false, first_element);
}

std::vector<Element> Tab::find_all(const Locator& locator, double timeout) const {
    return lookup<std::vector<Element>>(core_, std::string(), locator, timeout, true, all_elements);
}

std::optional<std::string> Tab::read_text(const Locator& locator, double timeout) const {
    const auto deadline = Clock::now() + to_ms(timeout);
    const std::vector<CallArgument> args = {
        CallArgument(std::string(locator.kind == Locator::Kind::css ? "css" : "xpath")), CallArgument(locator.text)};
    while (true) {
        try {
            Json r = core_->call(read_text_function(), args, std::string(), true);
            if (r.contains("value") && r["value"].is_string()) return r["value"].get<std::string>();
        } catch (const ProtocolError& e) {
            if (!is_context_error(e)) throw;
        } catch (const WaitTimeoutError&) {
            if (timeout <= 0) throw;
        }
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(POLL_INTERVAL, deadline - now));
    }
}

std::optional<ScriptResult> Tab::call_on_first(const Locator& locator, std::string_view function_declaration,
                                               const std::vector<CallArgument>& arguments,
                                               double timeout) const {
    std::string body = "  return [(";
    body += function_declaration;
    body += ").apply(node, rest)];";
    const std::string function = on_first_match("...rest", body);
    std::vector<CallArgument> args = {locator_kind(locator), CallArgument(locator.text)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return poll_lookup<std::optional<ScriptResult>>(
        std::string(), locator, timeout, [&]() -> std::optional<ScriptResult> {
            ScriptResult r = script_result(core_->call(function, args, std::string(), false, true));
            if (r.kind != ScriptResult::Kind::plain) return r;  // found: the browser object is its result
            if (!r.value.is_array()) return std::nullopt;
            nlohmann::ordered_json value = std::move(r.value[0]);
            r.value = std::move(value);
            return r;
        });
}

ReadyCheck Tab::check_for_click(const Locator& locator) const {
    const std::vector<CallArgument> args = click_check_arguments(locator, false);
    return poll_lookup<ReadyCheck>(std::string(), locator, 0, [&] {
        return click_check_answer(core_->call_installed(click_check_program(), args), false).check;
    });
}

PageClickCheck Tab::check_for_click_on_page(const Locator& locator) const {
    const std::vector<CallArgument> args = click_check_arguments(locator, true);
    return poll_lookup<PageClickCheck>(std::string(), locator, 0, [&] {
        return click_check_answer(core_->call_installed(click_check_program(), args), true);
    });
}

ReadyCheck Tab::focus_for_typing(const Locator& locator, double timeout) const {
    const std::vector<CallArgument> args = {locator_kind(locator), CallArgument(locator.text)};
    return poll_lookup<ReadyCheck>(std::string(), locator, timeout, [&] {
        return ready_check(core_->call(typing_check_function(), args, std::string(), true));
    });
}

ScriptResult Tab::run_script(std::string_view body, const std::vector<CallArgument>& arguments) const {
    std::string declaration = "function () {\n";
    declaration += body;
    declaration += "\n}";
    return call_function(declaration, arguments);
}

ScriptResult Tab::call_function(std::string_view function_declaration,
                                const std::vector<CallArgument>& arguments) const {
    return script_result(core_->call(function_declaration, arguments, std::string(), false, true));
}

Json Tab::evaluate(std::string_view expression) const {
    Json r = core_->session->send("Runtime.evaluate",
                                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails")) {
        throw ScriptError(tolka("page script failed: " + exception_text(r["exceptionDetails"])));
    }
    const Json& result = r.value("result", Json::object());
    return result.contains("value") ? result["value"] : Json();
}

void Tab::type(const std::vector<KeyInput>& keys) const {
    std::vector<PendingReply> replies;
    for (const auto& k : keys) {
        if (const auto* text = std::get_if<std::string>(&k)) {
            if (!text->empty()) replies.push_back(core_->session->send_async("Input.insertText", {{"text", *text}}));
        } else {
            press(*core_->session, key_spec(std::get<Key>(k)), replies);
        }
    }
    wait_all(replies);
}

void Tab::type_over_focus(std::string_view value) const {
    // focus_for_typing has selected the content already: the text (or, for an empty value, one
    // Backspace) replaces it.
    std::vector<PendingReply> replies;
    if (value.empty()) {
        press(*core_->session, key_spec(Key::Backspace), replies, {"deleteBackward"});
    } else {
        replies.push_back(core_->session->send_async("Input.insertText", {{"text", value}}));
    }
    wait_all(replies);
}

void Tab::click_at(double x, double y) const { mouse_click_at(*core_->session, x, y, false); }

void Tab::pointer_click(const Element& element) const {
    Json r = core_->call(CLICK_POINT_FUNCTION, {CallArgument("any")}, element.object_id(), true);
    const Json v = r.value("value", Json::object());
    if (!v.value("box", false)) throw NoBoxError(tolka("the element has no box for the pointer"));
    if (!v.value("ok", false)) {
        throw CannotClickError(tolka("the element cannot be clicked: it is covered everywhere by " +
                                     v.value("top", std::string("another element"))));
    }
    mouse_click_at(*core_->session, v["x"].get<double>(), v["y"].get<double>(), true);
}

void Tab::wheel(const Element& element, int delta_y) const {
    Json r = core_->call(CENTER_FUNCTION, {}, element.object_id(), true);
    const Json v = r.value("value", Json());
    if (!v.is_object()) throw NoBoxError(tolka("the element has no box to scroll over"));
    std::vector<PendingReply> replies;
    const double x = v["x"].get<double>(), y = v["y"].get<double>();
    replies.push_back(core_->session->send_async("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
    replies.push_back(core_->session->send_async(
        "Input.dispatchMouseEvent",
        {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", delta_y}}));
    wait_all(replies);
}

}  // namespace varnix::cdp
