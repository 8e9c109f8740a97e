// Body of a function; arguments[0] is the tab's label (lower case), arguments[1] the divider tabs'
// selector list. Whether that divider tab is the active one: the tab itself, or an ancestor below
// the divider, shows an active state. selectFirst: the shared element lookups, set before this body.
const label = arguments[0];
const tab = selectFirst(arguments[1], (node) => (node.textContent || '').trim().toLowerCase() === label);
if (!tab) return false;
const isActive = (element) =>
  element.classList.contains('active') || element.classList.contains('selected') ||
  element.getAttribute('aria-selected') === 'true' || element.getAttribute('data-active') === 'true';
for (let node = tab; node && node.classList && !node.classList.contains('divider'); node = node.parentElement) {
  if (isActive(node)) return true;
}
return isActive(tab);
