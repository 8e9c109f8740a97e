// Whether the divider tab labelled `label` (lower case) is the active one: the tab itself, or an
// ancestor below the divider, shows an active state. Argument 1: the divider tabs' selector list.
function (label, tabSelector) {
  var tabs = document.querySelectorAll(tabSelector);
  var tab = null;
  for (var i = 0; i < tabs.length; i++) {
    if ((tabs[i].textContent || "").trim().toLowerCase() === label) {
      tab = tabs[i];
      break;
    }
  }
  if (!tab) return false;
  function isActive(element) {
    return element.classList.contains("active") || element.classList.contains("selected") ||
      element.getAttribute("aria-selected") === "true" || element.getAttribute("data-active") === "true";
  }
  for (var node = tab; node && node.classList && !node.classList.contains("divider"); node = node.parentElement) {
    if (isActive(node)) return true;
  }
  return isActive(tab);
}
