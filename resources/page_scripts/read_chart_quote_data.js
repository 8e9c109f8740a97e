// Body of a function; arguments[0] maps selector names to selector texts. Reads every market fact
// of one sample without changing the page: the chart quote from the page's own store, the pending
// price display, the broker clock, the meter and the facts of the Closed resting view.
const sel = arguments[0] || {};
// selectAll and selectFirst: the shared element lookups, set before this body.
const all = (name) => (sel[name] ? selectAll(sel[name]) : []);
const firstWhere = (name, test) => (sel[name] ? selectFirst(sel[name], test) : null);
const first = (name) => (sel[name] ? document.querySelector(sel[name]) : null);
const norm = (node) => ((node && node.textContent) || '').trim().toLowerCase();
const trimmed = (node) => (node ? (node.textContent || '').trim() : null);
const number = (node) => {
  const match = ((node && node.textContent) || '').match(/-?\d[\d,]*(?:\.\d+)?/);
  if (!match) return null;
  const value = parseFloat(match[0].replace(/,/g, ''));
  return Number.isFinite(value) ? value : null;
};
const isActive = (node) => {
  if (!node || !node.classList) return false;
  if (['active', 'selected', 'open-menu'].some((c) => node.classList.contains(c))) return true;
  return ['aria-selected', 'aria-expanded', 'data-active'].some((a) => node.getAttribute(a) === 'true');
};
const isVisible = (node) => {
  if (!node || !node.isConnected) return false;
  const box = node.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return false;
  const style = window.getComputedStyle ? window.getComputedStyle(node) : null;
  return !style || (style.display !== 'none' && style.visibility !== 'hidden' && style.visibility !== 'collapse');
};
const valueState = (value) => {
  if (value === undefined) return 'undefined';
  if (value === null) return 'null';
  if (typeof value === 'string') return value.trim() ? 'string' : 'empty_string';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return 'non_finite_number';
    return value === 0 ? 'numeric_zero' : 'numeric';
  }
  if (typeof value === 'boolean') return 'boolean';
  return typeof value;
};
const strictNumber = (value) => {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim()) {
    const converted = Number(value);
    return Number.isFinite(converted) ? converted : null;
  }
  return null;
};
const plain = (value) => {
  if (value === undefined || value === null) return null;
  if (typeof value === 'string' || typeof value === 'boolean') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  return null;
};
const missingElement = () => ({ found: false, connected: false, visible: false });
const identity = (node) => {
  if (!node) return missingElement();
  try {
    const box = node.getBoundingClientRect();
    return {
      found: true,
      tag_name: node.tagName ? node.tagName.toLowerCase() : null,
      id: node.id || null,
      class_name: typeof node.className === 'string' ? node.className : null,
      connected: !!node.isConnected,
      visible: isVisible(node),
      rect: box ? { width: box.width, height: box.height, x: box.x, y: box.y } : null,
    };
  } catch (error) {
    return { found: true, connected: false, visible: false, identity_error: true };
  }
};

// 1. Closed-view facts.
const candidate = firstWhere('trade_divider_tabs', (node) => norm(node) === 'closed');
let tabActive = false;
if (candidate) {
  let found = false;
  for (let node = candidate; node && node.classList && !node.classList.contains('divider'); node = node.parentElement) {
    if (isActive(node)) {
      found = true;
      break;
    }
  }
  tabActive = found || isActive(candidate);
}
const tradesItem = sel.navigation_list_item && sel.navigation_label
  ? selectFirstHolding(sel.navigation_list_item, sel.navigation_label, (item) => {
      const label = item.querySelector(sel.navigation_label);
      return label !== null && norm(label) === 'trades';
    })
  : null;
let parentActive = false;
if (tradesItem) {
  const trigger =
    (sel.navigation_link && tradesItem.querySelector(sel.navigation_link)) || tradesItem.querySelector('button') || tradesItem;
  parentActive = isActive(tradesItem) || isActive(trigger);
}
const candidateVisible = isVisible(candidate);
const closedView = {
  candidateFound: !!candidate,
  candidateVisible,
  parentFound: !!tradesItem,
  parentActive,
  tabActive,
  candidateId: (candidate && candidate.id) || null,
  usable: !!candidate && candidateVisible && parentActive && tabActive,
};

// 2. Active tab.
const activeTab = first('active_trade_tab');
const activeTabId = activeTab && activeTab.id ? activeTab.id : null;

// 3. Pending price display.
const priceNode = first('market_price');
const price = number(priceNode);
const originalText = priceNode ? priceNode.textContent || '' : null;
let pendingState = 'numeric';
if (!priceNode) pendingState = 'missing_pending_node';
else if (!originalText.trim()) pendingState = 'empty_string';
else if (price === null) pendingState = 'conversion_failed';
else if (price === 0) pendingState = 'numeric_zero';
const pendingCandidate = {
  nodeFound: !!priceNode,
  originalText,
  numericPrice: price,
  valueState: pendingState,
  readable: price !== null,
  unavailableReason: price !== null ? null : pendingState,
};

// 4. Clock, zone, meter.
const brokerTime = trimmed(first('current_time'));
const brokerZone = trimmed(first('current_time_zone'));
const marketMeter = first('market_meter_value') ? number(first('market_meter_value')) : null;

// 5. The chart quote from the page's store.
const chartIdentity = {
  canvas_count: null,
  selected_canvas_index: null,
  canvas: missingElement(),
  container: missingElement(),
  document_visibility_state: null,
};
const storeMetadata = {
  canvas_found: false,
  fiber_found: false,
  store_found: false,
  state_found: false,
  chart_found: false,
  quote_found: false,
  error_stage: null,
  error_type: null,
  chart_id: null,
  quote_own_property_names: [],
};
let chartPrice = null;
let chartSymbol = null;
let reactCandidate;
try {
  const canvas = first('chart_canvas');
  const container = canvas && sel.chart_container ? canvas.closest(sel.chart_container) : null;
  try {
    chartIdentity.canvas_count = all('chart_canvas').length;
  } catch (error) {
    chartIdentity.canvas_count = canvas ? 1 : 0;
  }
  chartIdentity.selected_canvas_index = canvas ? 0 : null;
  chartIdentity.canvas = identity(canvas);
  chartIdentity.container = identity(container);
  try {
    chartIdentity.document_visibility_state = document.visibilityState || null;
  } catch (error) {
    chartIdentity.document_visibility_state = null;
  }
  storeMetadata.canvas_found = !!canvas;
  let fiber = null;
  if (canvas) {
    const key = Object.keys(canvas).find((name) => name.startsWith('__reactFiber$'));
    fiber = key ? canvas[key] : null;
  }
  storeMetadata.fiber_found = !!fiber;
  let store = null;
  for (let node = fiber, seen = 0; node && seen < 40; node = node.return, seen += 1) {
    const candidateStore = node.memoizedProps && node.memoizedProps.value && node.memoizedProps.value.store;
    if (candidateStore && typeof candidateStore.getState === 'function') {
      store = candidateStore;
      break;
    }
  }
  storeMetadata.store_found = !!store;
  const state = store ? store.getState() : null;
  storeMetadata.state_found = !!state;
  const chartId = container && container.id ? container.id : null;
  storeMetadata.chart_id = chartId;
  const charts = state && state.chartSettings && state.chartSettings.chartById;
  const chart = charts && chartId !== null ? charts[chartId] : undefined;
  storeMetadata.chart_found = !!chart;
  const bySymbol = state && state.quotes && state.quotes.bySymbol;
  const quote = chart && bySymbol ? bySymbol[chart.symbol] : undefined;
  const isQuoteObject = quote !== null && typeof quote === 'object';
  storeMetadata.quote_found = !!quote;
  if (isQuoteObject) storeMetadata.quote_own_property_names = Object.getOwnPropertyNames(quote).slice(0, 32);
  const raw = quote ? quote.price : undefined;
  const hasPrice = isQuoteObject && Object.prototype.hasOwnProperty.call(quote, 'price');
  const strict = quote ? strictNumber(raw) : null;
  // Only a finite number (or numeric text) is a price; a null or blank store price stays null.
  chartPrice = strict;
  let reason = null;
  let rawState = valueState(raw);
  const stages = [
    [!canvas, 'missing_chart_canvas'],
    [!fiber, 'missing_react_fiber'],
    [!store, 'missing_react_store'],
    [!state, 'missing_react_state'],
    [!chart, 'missing_chart'],
    [!quote, 'missing_quote'],
    [!hasPrice && raw === undefined, 'missing_quote_price'],
  ];
  const stage = stages.find(([missing]) => missing);
  if (stage) {
    rawState = stage[1];
    reason = stage[1];
  } else if (raw === null) reason = 'null';
  else if (raw === undefined) reason = 'undefined';
  else if (typeof raw === 'string' && !raw.trim()) reason = 'empty_string';
  else if (strict === null) reason = 'conversion_failed';
  const symbol = chart ? chart.symbol : undefined;
  chartSymbol = symbol === undefined ? null : symbol;
  let symbolState = 'missing_chart';
  let symbolReason = 'missing_chart';
  if (chart) {
    symbolState = symbol === undefined ? 'undefined' : valueState(symbol);
    symbolReason =
      symbol === undefined || symbol === null || (typeof symbol === 'string' && !symbol.trim()) ? 'missing_symbol' : null;
  }
  const updateMetadata = {};
  if (isQuoteObject) {
    for (const name of ['updatedAt', 'updated_at', 'updateTime', 'timestamp', 'time', 'version', 'revision',
      'sequence', 'seq', 'lastUpdate', 'lastUpdated']) {
      if (Object.prototype.hasOwnProperty.call(quote, name)) {
        updateMetadata[name] = { value: plain(quote[name]), valueState: valueState(quote[name]), valueType: typeof quote[name] };
      }
    }
  }
  const hasTime = isQuoteObject && Object.prototype.hasOwnProperty.call(quote, 'time');
  reactCandidate = {
    rawQuoteValue: quote ? plain(raw) : null,
    rawQuoteValueType: quote ? typeof raw : null,
    rawQuotePropertyPresent: hasPrice,
    rawValueState: rawState,
    normalizedNumericPrice: strict,
    readable: strict !== null,
    unavailableReason: strict !== null ? null : reason,
    chartSymbol,
    symbolState,
    symbolUnavailableReason: symbolReason,
    chartIdentity,
    storeMetadata,
    quoteUpdateMetadata: updateMetadata,
    quoteUpdateMetadataReason: quote ? null : 'quote_unavailable',
    quoteUpdateIdentity: hasTime ? plain(quote.time) : null,
    quoteUpdateIdentityState: hasTime ? valueState(quote.time) : 'unavailable',
  };
} catch (error) {
  chartPrice = null;
  chartSymbol = null;
  storeMetadata.error_stage = storeMetadata.state_found ? 'quote_lookup' : storeMetadata.store_found ? 'store_state' : 'fiber_store_lookup';
  storeMetadata.error_type = (error && error.name) || 'Error';
  reactCandidate = {
    rawQuoteValue: null,
    rawQuoteValueType: null,
    rawValueState: 'react_read_error',
    normalizedNumericPrice: null,
    readable: false,
    unavailableReason: 'react_read_error',
    chartSymbol: null,
    symbolState: 'not_available',
    symbolUnavailableReason: 'react_read_error',
    chartIdentity,
    storeMetadata,
    quoteUpdateMetadata: {},
    quoteUpdateMetadataReason: 'react_read_error',
    quoteUpdateIdentity: null,
    quoteUpdateIdentityState: 'unavailable',
  };
}

// 6. Capture times last. The record travels as one JSON text: a string crosses the protocol far
// more cheaply than a deep-serialised object tree.
return JSON.stringify({
  activeTabId,
  viewState: activeTabId,
  closedView,
  price,
  priceText: trimmed(priceNode),
  pendingCandidate,
  brokerTime,
  brokerZone,
  marketMeter,
  chartPrice,
  chartSymbol,
  reactCandidate,
  chartQuoteUpdateIdentity: reactCandidate.quoteUpdateIdentity,
  chartQuoteUpdateIdentityState: reactCandidate.quoteUpdateIdentityState,
  capturedAt: Date.now(),
  capturedPerformanceNow: window.performance && typeof performance.now === 'function' ? performance.now() : null,
});
