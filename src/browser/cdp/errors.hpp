// The failure family of Tolka, Varnix's Chrome DevTools Protocol client.
//
// Every failure the client raises is a cdp::Error or one of its kinds below; callers above the
// browser boundary tell them apart by type and translate them into the program's error family.
// A plain cdp::Error (or ProtocolError / ScriptError) is the "other" kind. Messages begin with
// the layer's name, "Tolka: ", and name the protocol method where one is involved.
#pragma once

#include <stdexcept>
#include <string>

namespace varnix::cdp {

// The layer's name as it appears in messages.
inline constexpr const char* LAYER_NAME = "Tolka";

// `text` as a message of this layer: "Tolka: " and the text.
inline std::string tolka(const std::string& text) { return std::string(LAYER_NAME) + ": " + text; }

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The browser could not be started or its debugging endpoint could not be reached.
class ConnectError : public Error {
public:
    using Error::Error;
};

// The connection to the browser was lost (also: every command that was waiting when it dropped).
class PageDisconnectedError : public Error {
public:
    using Error::Error;
};

// The tab or target addressed no longer exists (closed, detached, never there).
class TargetNotFoundError : public Error {
public:
    using Error::Error;
};

// A lookup that had to find an element found none.
class ElementNotFoundError : public Error {
public:
    using Error::Error;
};

// A wait of the layer ran out of time; also a command that got no reply within its time limit.
class WaitTimeoutError : public Error {
public:
    using Error::Error;
};

// The element cannot be clicked: at every point tried, the topmost element is neither the target
// nor inside it (it is covered), or it never became so within the click's time limit.
class CannotClickError : public Error {
public:
    using Error::Error;
};

// The element has no on-screen box to click at (not rendered, zero size, display: contents).
class NoBoxError : public Error {
public:
    using Error::Error;
};

// The browser answered a command with a protocol error ("other" kind).
class ProtocolError : public Error {
public:
    ProtocolError(const std::string& message, int code) : Error(message), code(code) {}
    int code = 0;
};

// An in-page script threw ("other" kind); the message carries the page's exception text.
class ScriptError : public Error {
public:
    using Error::Error;
};

}  // namespace varnix::cdp
