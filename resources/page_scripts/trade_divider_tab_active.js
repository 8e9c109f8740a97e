// Body of a function; arguments[0] is the requested divider tab name (trimmed, lower case),
// arguments[1] maps "trade_divider_tabs" to its selector text. Whether that tab is active under
// the narrow rule (class active or selected, or aria-selected or data-active "true"), judged on the
// tab and its ancestors below the divider bar.
const name = arguments[0];
const sel = arguments[1] || {};
const text = sel.trade_divider_tabs;
if (!text) return false;
const labelled = (node) => (node.textContent || '').trim().toLowerCase() === name;
let tab = null;
if (/^(\(|\/|\.\/)/.test(text)) {
  const found = document.evaluate(text, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  for (let i = 0; i < found.snapshotLength && !tab; i++) {
    if (labelled(found.snapshotItem(i))) tab = found.snapshotItem(i);
  }
} else {
  // selectFirst: the shared element lookups, set before this body.
  tab = selectFirst(text, labelled);
}
if (!tab) return false;
const marked = (node) => {
  if (!node || !node.classList) return false;
  if (node.classList.contains('active') || node.classList.contains('selected')) return true;
  return node.getAttribute('aria-selected') === 'true' || node.getAttribute('data-active') === 'true';
};
for (let node = tab; node && node.classList && !node.classList.contains('divider'); node = node.parentElement) {
  if (marked(node)) return true;
}
return marked(tab);
