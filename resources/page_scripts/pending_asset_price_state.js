// Body of a function; arguments[0] maps selector names to selector texts. Reads, without changing
// the page, whether the sidebar's Pending trades item and its By price tab are there and active.
const sel = arguments[0] || {};
const norm = (node) => ((node && node.textContent) || '').trim().toLowerCase();
const hasClass = (node, name) => Boolean(node && node.classList && node.classList.contains(name));
const pending = Array.from(document.querySelectorAll(sel.navigation_list_item)).find(
  (item) => norm(item.querySelector(sel.navigation_label)) === 'pending trades'
);
const tab = document.querySelector(sel.pending_by_price_tab);
const tabItem = tab ? tab.closest(sel.navigation_list_item) : null;
const active = document.querySelector(sel.pending_active_tab);
return {
  pendingFound: Boolean(pending),
  pendingActive: Boolean(pending) && (hasClass(pending, 'active') || hasClass(pending, 'open-menu')),
  byPriceTabFound: Boolean(tab),
  byPriceTabActive: hasClass(tabItem, 'active'),
  activeTabId: active && active.id ? active.id : null,
};
