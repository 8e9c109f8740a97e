// Body of a function; arguments[0] maps closed_trade_popup and closed_trade_popup_label to their
// selector texts. Arms the in-page capture of Trade Closed popups: a mutation observer records the
// payout and profit texts of every new or changed popup the moment the page shows it, so a popup
// that is gone before the program looks is not lost; the program reads them with its own money
// reader. Popups shown at arming are fingerprinted and ignored until their text changes.
const sel = arguments[0] || {};
const isXpath = (text) => /^(\(|\/|\.\/)/.test(text);
const all = (key, root) => {
  const text = sel[key];
  if (!text) return [];
  const base = root || document;
  if (!isXpath(text)) return Array.from(base.querySelectorAll(text));
  const found = document.evaluate(text, base, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const nodes = [];
  for (let i = 0; i < found.snapshotLength; i++) nodes.push(found.snapshotItem(i));
  return nodes;
};
const fingerprint = (popup) => (popup.textContent || '').trim();
// An amount's text as the page shows it; null when it holds no digit.
const amount = (text) => (/\d/.test(text || '') ? String(text) : null);
const labelled = (popup, label) => {
  const node = all('closed_trade_popup_label', popup).find((candidate) => (candidate.textContent || '').trim().toLowerCase() === label);
  if (!node) return null;
  for (let value = node.nextElementSibling; value; value = value.nextElementSibling) {
    if (value.classList.contains('deals-noty__value')) return amount(value.textContent);
  }
  return null;
};

let state = window.__varnixClosedTradeCapture;
if (!state) {
  state = { last: null, observer: null };
  window.__varnixClosedTradeCapture = state;
}
if (state.observer) state.observer.disconnect();
state.last = null;
state.popupFingerprints = new WeakMap();
all('closed_trade_popup').forEach((popup) => state.popupFingerprints.set(popup, fingerprint(popup)));

const capture = () => {
  all('closed_trade_popup').forEach((popup) => {
    if (!(popup.textContent || '').toLowerCase().includes('trade closed')) return;
    const print = fingerprint(popup);
    if (state.popupFingerprints.get(popup) === print) return;
    state.popupFingerprints.set(popup, print);
    const payout = labelled(popup, 'payout');
    const profit = labelled(popup, 'profit');
    if (payout !== null || profit !== null) state.last = { payoutText: payout, profitText: profit, capturedAt: Date.now() };
  });
};
state.observer = new MutationObserver(capture);
state.observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
return null;
