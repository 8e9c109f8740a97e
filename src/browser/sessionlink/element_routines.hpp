// The session backend's element routines: the shared lower layer of the session, trade-form and
// trade-history backends. They look elements up by selector name, wait for them, read them and
// click or type into them, handing element handles to their callers (usable as `context` of a
// later lookup and by the interaction object). Absence is a result (nullopt or an empty list);
// every other browser failure leaves translated into the error family, with the failure as cause.
// A selector name that is not in the table throws std::out_of_range, untranslated.
//
// No state, no locks: the routines run on the caller's thread and resolve the current tab anew on
// every call. Waits poll every 50 ms at most and never sleep past their deadline.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"
#include "browser/pageinput/tolka_interaction.hpp"

namespace varnix {

using ElementContext = std::optional<cdp::Element>;

// The family error for a caught browser failure (returned, not raised), `error` kept as its cause.
std::exception_ptr _translate(const std::string& operation, std::exception_ptr error);

std::optional<cdp::Element> _find_one(cdp::Browser& browser, std::string_view name,
                                      const ElementContext& context = std::nullopt, double timeout = 0);
std::vector<cdp::Element> _find_many(cdp::Browser& browser, std::string_view name,
                                     const ElementContext& context = std::nullopt, double timeout = 0);

// Every wait makes at least one immediate look; the time limit has no default.
std::optional<cdp::Element> _wait_for_one(cdp::Browser& browser, std::string_view name, double timeout);
std::optional<cdp::Element> _wait_for_one(cdp::Browser& browser, std::string_view name,
                                          const ElementContext& context, double timeout);
std::vector<cdp::Element> _wait_for_many(cdp::Browser& browser, std::string_view name, double timeout);
std::vector<cdp::Element> _wait_for_many(cdp::Browser& browser, std::string_view name,
                                         const ElementContext& context, double timeout);

// Text trimmed at both ends; "" when the layer gives none.
std::string _element_text(const cdp::Element& element);
// A control's text read in the page, trimmed at both ends as _element_text trims it.
std::string _control_text(std::string_view text);
// The attribute as the page holds it, untrimmed; "" when absent.
std::string _element_attribute(const cdp::Element& element, const std::string& name);

TolkaInteraction _interaction(cdp::Browser& browser);
void _click(cdp::Browser& browser, const cdp::Element& element, const std::string& operation);
void _replace_text(cdp::Browser& browser, const cdp::Element& element, std::string_view value,
                   const std::string& operation);

// Clicks the block's wrapper, buttons or plain buttons control (the first found), else the block.
void _click_panel_control(cdp::Browser& browser, const cdp::Element& block);

// The trading panel's control blocks, or nullopt when there are none or the panel's titles do not
// show both a Time and an Amount control.
std::optional<std::vector<cdp::Element>> _find_trade_control_blocks(cdp::Browser& browser);
std::optional<std::vector<cdp::Element>> _wait_for_trade_control_blocks(cdp::Browser& browser,
                                                                        double timeout = 200);

// The first block whose lower-cased title contains `title_fragment` (given in lower case).
std::optional<cdp::Element> _find_block_by_title(cdp::Browser& browser, const std::vector<cdp::Element>& blocks,
                                                 std::string_view title_fragment);

}  // namespace varnix
