/*
 * Decides whether a URL lies on one configured site, or is that site's exact page. split_url takes
 * a URL apart; the TargetSite constructor keeps the parts of the chosen address, and the two
 * checks split their argument the same way and compare. The free functions at the end put the
 * question to one shared instance built on first use.
 */
#include "foundation/target_site.hpp"

#include "foundation/developer_switches.hpp"
#include "foundation/text_chars.hpp"

namespace varnix {
namespace {

// The port stays text so that callers can tell an absent port from one that is not a number.
// Query, fragment and user info are not kept.
struct UrlParts {
    std::string scheme;            // lower case, empty when none
    std::string hostname;          // lower case, empty when none
    std::optional<std::string> port_text;
    std::string path;
};

// Changes only A to Z and ignores the locale; other bytes, such as those of UTF-8 letters, pass
// unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits like urlsplit: leading control characters and blanks dropped, tabs and line breaks
// removed, scheme before the first ':' when it is a valid scheme name, authority after "//".
// Nothing when the authority has an unbalanced bracket.
std::optional<UrlParts> split_url(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
    std::string url;
    for (char c : text.substr(start)) {
        if (c != '\t' && c != '\r' && c != '\n') url += c;
    }
    UrlParts parts;
    std::string_view rest = url;
    const std::size_t colon = rest.find(':');
    // Without "//" a host with a port reads as a scheme: "host:8080/x" gives scheme "host", path
    // "8080/x" and no hostname, so it matches no site.
    if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
        bool valid = true;
        for (char c : rest.substr(0, colon)) {
            if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
                valid = false;
                break;
            }
        }
        if (valid) {
            parts.scheme = ascii_lower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        netloc = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const bool open = netloc.find('[') != std::string_view::npos;
        const bool close = netloc.find(']') != std::string_view::npos;
        if (open != close) {
            return std::nullopt;
        }
    }
    parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));

    // The last '@' ends the user info, so "a@b@host" has the host "host".
    const std::size_t at = netloc.rfind('@');
    std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    std::string_view host;
    std::string_view port;
    // Brackets are handled first because an IPv6 address contains colons: "[::1]:8080" gives host
    // "::1" and port "8080", where a plain search for ':' would cut inside the address.
    const std::size_t bracket = hostinfo.find('[');
    if (bracket != std::string_view::npos) {
        const std::string_view bracketed = hostinfo.substr(bracket + 1);
        const std::size_t close = bracketed.find(']');
        host = bracketed.substr(0, close);
        const std::string_view after = close == std::string_view::npos ? std::string_view() : bracketed.substr(close + 1);
        const std::size_t c = after.find(':');
        port = c == std::string_view::npos ? std::string_view() : after.substr(c + 1);
    } else {
        const std::size_t c = hostinfo.find(':');
        host = hostinfo.substr(0, c);
        port = c == std::string_view::npos ? std::string_view() : hostinfo.substr(c + 1);
    }
    parts.hostname = ascii_lower(host);
    // An empty port counts as none, so "host:" reads like "host".
    if (!port.empty()) {
        parts.port_text = std::string(port);
    }
    return parts;
}

// A decimal port of 0..65535, or nothing when the text is not one.
std::optional<long> port_number(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

// Makes paths comparable: "/trade//" becomes "/trade", and both an empty path and "/" become "/".
std::string normalise_path(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path.empty() ? "/" : path;
}

bool valid_target(std::string_view candidate) {
    const auto parts = split_url(candidate);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->hostname.empty()) {
        return false;
    }
    return !parts->port_text || port_number(*parts->port_text).has_value();
}

}  // namespace

// The candidate is used only when it is a string that, once stripped, is an http or https URL with
// a host and a usable port. Otherwise the fallback stands, without being put through valid_target.
// url_ keeps the chosen text as written; only the separate parts are normalised.
TargetSite::TargetSite(const nlohmann::ordered_json& candidate, std::string_view fallback) {
    url_ = std::string(fallback);
    if (candidate.is_string()) {
        const std::string_view stripped = python_strip(candidate.get_ref<const std::string&>());
        if (valid_target(stripped)) {
            url_ = std::string(stripped);
        }
    }
    // An unsplittable fallback leaves an empty host, which no URL matches.
    const auto parts = split_url(url_);
    UrlParts fields = parts.value_or(UrlParts{});
    scheme_ = std::move(fields.scheme);
    hostname_ = std::move(fields.hostname);
    if (fields.port_text) port_ = port_number(*fields.port_text);
    path_ = normalise_path(std::move(fields.path));
}

// Scheme, port and path play no part here, but the hostname must be equal as a whole, so a
// subdomain does not match.
bool TargetSite::is_site_url(std::string_view url) const {
    const auto parts = split_url(url);
    return parts && !parts->hostname.empty() && parts->hostname == hostname_;
}

bool TargetSite::is_site_url(const nlohmann::ordered_json& value) const {
    return value.is_string() && is_site_url(std::string_view(value.get_ref<const std::string&>()));
}

bool TargetSite::is_page_url(std::string_view url) const {
    const auto parts = split_url(url);
    if (!parts || parts->hostname.empty() || parts->scheme != scheme_ || parts->hostname != hostname_) {
        return false;
    }
    // Ports are compared as given, with no default filled in: an https URL without a port and the
    // same one with ":443" are different pages. A port that is no number ends the check, since
    // treating it as absent could give a false match. Query and fragment have no effect, because
    // split_url leaves them out of the path.
    std::optional<long> port;
    if (parts->port_text) {
        port = port_number(*parts->port_text);
        if (!port) return false;
    }
    return port == port_ && normalise_path(parts->path) == path_;
}

bool TargetSite::is_page_url(const nlohmann::ordered_json& value) const {
    // The type test comes first because get_ref throws on a value that is not a string; such a
    // value is simply not the page.
    return value.is_string() && is_page_url(std::string_view(value.get_ref<const std::string&>()));
}

const TargetSite& target_site() {
    // Built once, on the first call, and C++ makes other threads wait for that. The same address
    // serves as candidate and fallback, so it is used whether or not it passes valid_target.
    static const TargetSite site(std::string(DEVELOPER_SWITCHES.DEFAULT_DUMMY_TARGET_URL),
                                 DEVELOPER_SWITCHES.DEFAULT_DUMMY_TARGET_URL);
    return site;
}

std::string target_url() { return target_site().url(); }
std::string target_hostname() { return target_site().hostname(); }

bool is_target_site_url(const nlohmann::ordered_json& value) { return target_site().is_site_url(value); }
bool is_target_site_url(std::string_view url) { return target_site().is_site_url(url); }
bool is_target_page_url(const nlohmann::ordered_json& value) { return target_site().is_page_url(value); }
bool is_target_page_url(std::string_view url) { return target_site().is_page_url(url); }

}  // namespace varnix
