// Chart-quote admission: one raw chart read becomes a PriceSample, admitted as a usable price only
// when the chart shows a symbol that is the expected asset and a real price, and otherwise refused
// with the reason named in `chart_identity_status`.
//
// Stateless; any thread. The Pending-trades price is never used as a price here: it only travels
// inside the price-source comparison record.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/monotonic_clock.hpp"
#include "page/browser_session.hpp"

namespace varnix {

// The sample of a raw record the caller already holds (no page read), or null when `sample` is no
// record. Its comparison record is built without read diagnostics.
nlohmann::ordered_json normalize_react_chart_quote_sample(const nlohmann::ordered_json& sample,
                                                          const nlohmann::ordered_json& expected_asset = nullptr);

// The pair (sample or null, read diagnostics) of one chart read as the reader gave it: `raw` the
// reader's record or null, `reader_diagnostics` its diagnostics record. The diagnostics given back
// is a new record whose "result" names the read's outcome: the reader's own result when there is
// no sample, "asset_identity_rejected", "null_price" or "readable".
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> admit_chart_quote_read(
    const nlohmann::ordered_json& raw, const nlohmann::ordered_json& reader_diagnostics,
    const nlohmann::ordered_json& expected_asset = nullptr);

// One run of the page facade's chart reader on `driver`, admitted: the pair (sample or null, read
// diagnostics) as admit_chart_quote_read gives it. Browser failures arrive as the result
// "browser_error"; takes no lock and no trade-view access.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> read_chart_quote_sample_with_diagnostics(
    BrowserSession& driver, const nlohmann::ordered_json& expected_asset = nullptr);

// The plain read: the admitted sample, or null when the reader gave no record.
nlohmann::ordered_json read_chart_quote_sample(BrowserSession& driver,
                                               const nlohmann::ordered_json& expected_asset = nullptr);

// The same reads under their Pending-trades name; the chart quote is still the only price.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> read_pending_asset_price_sample_with_diagnostics(
    BrowserSession& driver, const nlohmann::ordered_json& expected_asset = nullptr);
nlohmann::ordered_json read_pending_asset_price_sample(BrowserSession& driver,
                                                       const nlohmann::ordered_json& expected_asset = nullptr);

// The quote's opaque update marker: `chartQuoteUpdateIdentity` when the key is present (null
// included), else reactCandidate.quoteUpdateIdentity, else reactCandidate.quoteUpdateMetadata.time.value.
nlohmann::ordered_json chart_quote_update_identity(const nlohmann::ordered_json& raw);

// The chart price a raw `chartPrice` admits: a finite number above 0, or numeric text reading as
// one. A missing store price, which the page turns into 0, is no price.
std::optional<double> admitted_chart_price(const nlohmann::ordered_json& chart_price);


}  // namespace varnix
