// Body of a function; arguments[0] is the finance row element, arguments[1] maps "trade_card" to
// its selector text. The row's identifying attributes (present and not blank, trimmed) and the
// number of trade cards on show: what tells a new trade from an older one with the same amounts.
const row = arguments[0];
const sel = arguments[1] || {};
const attributes = {};
['id', 'data-id', 'data-deal-id', 'data-trade-id', 'data-order-id', 'data-time'].forEach((name) => {
  const value = row && row.getAttribute ? row.getAttribute(name) : null;
  if (typeof value === 'string' && value.trim()) attributes[name] = value.trim();
});
const text = sel.trade_card;
let count = 0;
if (text && /^(\(|\/|\.\/)/.test(text)) {
  count = document.evaluate(text, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength;
} else if (text) {
  count = document.querySelectorAll(text).length;
}
return { attributes: attributes, row_count: count };
