// The page facade: the one boundary through which the rest of Varnix reads and operates the
// broker's trading page. Callers name page operations and pass the browser session object as a
// handle; each operation reaches its backend through the component table (page_components.hpp),
// filled by the composition root at start-up, so nothing above this folder depends on a
// particular backend. Including this header pulls in every facade operation.
#pragma once

#include "page/availability.hpp"
#include "page/controls.hpp"
#include "page/liveness.hpp"
#include "page/market_data.hpp"
#include "page/navigation.hpp"
#include "page/page_components.hpp"
#include "page/pending_trades.hpp"
#include "page/selectors.hpp"
#include "page/session.hpp"
#include "page/trade_configuration.hpp"
#include "page/trade_history.hpp"
#include "page/trades.hpp"
#include "page/view_ownership.hpp"
