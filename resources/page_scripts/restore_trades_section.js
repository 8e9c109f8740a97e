// Body of a function; arguments[0] maps selector names to selector texts. Reads, without changing
// the page, whether the sidebar's Trades item is there and open.
const sel = arguments[0] || {};
const norm = (node) => ((node && node.textContent) || '').trim().toLowerCase();
const hasClass = (node, name) => Boolean(node && node.classList && node.classList.contains(name));
const item = Array.from(document.querySelectorAll(sel.navigation_list_item)).find(
  (candidate) => norm(candidate.querySelector(sel.navigation_label)) === 'trades'
);
if (!item) return { tradesFound: false, tradesActive: false };
const trigger = item.querySelector(sel.navigation_link) || item;
const tradesActive =
  hasClass(item, 'active') ||
  hasClass(item, 'open-menu') ||
  hasClass(trigger, 'active') ||
  trigger.getAttribute('aria-expanded') === 'true' ||
  trigger.getAttribute('aria-selected') === 'true';
return { tradesFound: true, tradesActive };
