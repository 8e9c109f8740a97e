// Body of a function; arguments[0] is the requested divider tab name (trimmed, lower case),
// arguments[1] maps selector names to selector texts (CSS, or XPath when they begin with "(", "/"
// or "./"). Reports the navigation facts of the Trades section without changing the page; an
// element counts as active under the wide rule (class active, selected or open-menu, or
// aria-selected, aria-expanded or data-active "true").
const name = arguments[0];
const sel = arguments[1] || {};
const isXpath = (text) => text.startsWith('(') || text.startsWith('/') || text.startsWith('./');
const all = (key, root) => {
  const text = sel[key];
  if (!text) return [];
  const base = root || document;
  if (!isXpath(text)) return base.querySelectorAll(text);
  const found = document.evaluate(text, base, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const nodes = [];
  for (let i = 0; i < found.snapshotLength; i++) nodes.push(found.snapshotItem(i));
  return nodes;
};
// The first of `nodes` (a list, not copied) for which `test` holds, or null.
const find = (nodes, test) => {
  for (let i = 0; i < nodes.length; i++) if (test(nodes[i])) return nodes[i];
  return null;
};
// The first of the document's matches for which `test` holds; a CSS selector through the shared
// element lookups set before this body (selectFirst).
const firstWhere = (key, test) => {
  const text = sel[key];
  if (!text) return null;
  return isXpath(text) ? find(all(key), test) : selectFirst(text, test);
};
// The first match alone: a CSS selector stops at it instead of listing every match.
const first = (key, root) => {
  const text = sel[key];
  if (text && !isXpath(text)) return (root || document).querySelector(text);
  return all(key, root)[0] || null;
};
const norm = (node) => ((node && node.textContent) || '').trim().toLowerCase();
const marked = (node) => {
  if (!node || !node.classList) return false;
  if (['active', 'selected', 'open-menu'].some((c) => node.classList.contains(c))) return true;
  return ['aria-selected', 'aria-expanded', 'data-active'].some((a) => node.getAttribute(a) === 'true');
};
// Active when the tab or an ancestor below the divider bar is marked.
const tabActive = (tab) => {
  if (!tab) return false;
  for (let node = tab; node && node.classList && !node.classList.contains('divider'); node = node.parentElement) {
    if (marked(node)) return true;
  }
  return marked(tab);
};
const textOrNull = (value) => (value ? value : null);

const holdsTradesLabel = (item) => {
  const label = first('navigation_label', item);
  return label !== null && norm(label) === 'trades';
};
// Only an item with a label inside can hold the Trades label: the items are looked for around the
// labels when both are CSS.
const itemText = sel.navigation_list_item;
const labelText = sel.navigation_label;
const parent = itemText && labelText && !isXpath(itemText) && !isXpath(labelText)
  ? selectFirstHolding(itemText, labelText, holdsTradesLabel)
  : firstWhere('navigation_list_item', holdsTradesLabel);
let trigger = null;
if (parent) trigger = first('navigation_link', parent) || parent.querySelector('button') || parent;
let candidateLabel = null;
const candidate = firstWhere('trade_divider_tabs', (tab) => {
  candidateLabel = norm(tab);
  return candidateLabel === name;
});
const pending = first('pending_active_tab');
const exists = candidate !== null;
return {
  active_trade_tab_id: pending ? pending.id || '' : null,
  expected_parent_trade_container_exists: parent !== null,
  parent_trade_section_active: parent !== null && (marked(parent) || marked(trigger)),
  parent_navigation_trigger_exists: trigger !== null,
  requested_tab_candidate_exists: exists,
  closed_tab_candidate_exists: name === 'closed' ? exists : null,
  candidate_label: exists ? candidateLabel : null,
  candidate_id: exists ? textOrNull(candidate.id) : null,
  candidate_data_tab: exists ? textOrNull(candidate.getAttribute('data-tab')) || textOrNull(candidate.getAttribute('data-target')) : null,
  tab_active: tabActive(candidate),
};
