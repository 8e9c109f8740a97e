// The one page of the broker's site the program works against (the demo trading page), and the
// two questions asked of a URL: is it on the target site, is it exactly the target page. No other
// code parses the broker's URLs or compares host names.
//
// The process-wide target comes from the DEFAULT_DUMMY_TARGET_URL switch, validated once on first
// use and fixed for the rest of the process. URLs are split the way Python's urlsplit splits them
// (scheme before the first ":", authority after "//"), so a bare "host/path" has no host.
//
// Immutable after construction; any thread may call these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// The refusal of an order when the browser does not show the demo target page.
inline constexpr const char* DEMO_REFUSAL_MESSAGE =
    "Varnix did not reach the Varnix demo account. No order was submitted.";

class TargetSite {
public:
    // The effective target: `candidate` stripped of surrounding white space when it is an http or
    // https URL with a host and, if present, a decimal port of 0..65535; otherwise `fallback`
    // unchanged. A candidate that is not text counts as invalid.
    TargetSite(const nlohmann::ordered_json& candidate, std::string_view fallback);

    const std::string& url() const { return url_; }
    // Lower-case host name, empty when the URL has none.
    const std::string& hostname() const { return hostname_; }

    // The value's host name, lower-cased, equals the target's; scheme, port, path, query and
    // fragment do not matter. False for anything that is not text.
    bool is_site_url(const nlohmann::ordered_json& value) const;
    bool is_site_url(std::string_view url) const;
    bool is_site_url(const char* url) const { return is_site_url(std::string_view(url ? url : "")); }
    bool is_site_url(const std::string& url) const { return is_site_url(std::string_view(url)); }

    // Same scheme and host (letter case aside), the same port (none unless the target names one; an
    // explicit 443 differs, an invalid port is false), and the same path once every trailing "/" is
    // dropped (case-sensitive). Query, fragment and user information are ignored.
    bool is_page_url(const nlohmann::ordered_json& value) const;
    bool is_page_url(std::string_view url) const;
    bool is_page_url(const char* url) const { return is_page_url(std::string_view(url ? url : "")); }
    bool is_page_url(const std::string& url) const { return is_page_url(std::string_view(url)); }

private:
    std::string url_;
    std::string scheme_;
    std::string hostname_;
    std::optional<long> port_;
    std::string path_;  // normalised
};

// The process-wide target, built from the developer switch on first use.
const TargetSite& target_site();

std::string target_url();
std::string target_hostname();

bool is_target_site_url(const nlohmann::ordered_json& value);
bool is_target_site_url(std::string_view url);
inline bool is_target_site_url(const char* url) { return is_target_site_url(std::string_view(url ? url : "")); }
inline bool is_target_site_url(const std::string& url) { return is_target_site_url(std::string_view(url)); }

bool is_target_page_url(const nlohmann::ordered_json& value);
bool is_target_page_url(std::string_view url);
inline bool is_target_page_url(const char* url) { return is_target_page_url(std::string_view(url ? url : "")); }
inline bool is_target_page_url(const std::string& url) { return is_target_page_url(std::string_view(url)); }

}  // namespace varnix
