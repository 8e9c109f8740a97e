// Body of a function; arguments[0] is the kind ("css" or "xpath") and arguments[1] the text of a
// selector. The first matching element's rendered text (its innerText, its textContent when it is
// no HTML element), or null when no element matches. The tab's text read and the page's combined
// reads share it, so they read an element alike.
const kind = arguments[0];
const text = arguments[1];
let node = null;
if (kind === 'css') {
  node = document.querySelector(text);
} else {
  const found = document.evaluate(text, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  for (let i = 0; i < found.snapshotLength && !node; i++) {
    if (found.snapshotItem(i).nodeType === 1) node = found.snapshotItem(i);
  }
}
if (!node) return null;
return (node instanceof HTMLElement) ? node.innerText : node.textContent;
