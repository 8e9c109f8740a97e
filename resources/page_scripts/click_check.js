// Body of a function; arguments[0] is the kind ("css" or "xpath") and arguments[1] the text of a
// selector, arguments[2] true asks for the document's address too. The checks of a native click on
// the first match, by the same tests as the tab's element states and its click: displayed (connected,
// not visibility-hidden, a non-empty box), enabled (not disabled, itself or through a disabled
// fieldset outside its first legend), the centre of its first non-empty box inside the viewport,
// and that centre not covered (the topmost element there, through open shadow roots, is the match
// or inside it).
// It runs right before a press, so it asks the page for its boxes once and hit-tests once, and
// answers in one short text, which the page hands over faster than an object:
// "m" (no match), "n" (a match not ready), "r <x> <y>" (ready, the point to press at), followed,
// when asked, by a line feed and location.href (a serialised address holds no line feed).
const kind = arguments[0];
const text = arguments[1];
const tail = arguments[2] ? '\n' + location.href : '';
let node = null;
if (kind === 'css') {
  node = document.querySelector(text);
} else {
  const found = document.evaluate(text, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  for (let i = 0; i < found.snapshotLength && !node; i++) {
    if (found.snapshotItem(i).nodeType === 1) node = found.snapshotItem(i);
  }
}
if (!node) return 'm' + tail;
if (!node.isConnected) return 'n' + tail;
const visibility = getComputedStyle(node).visibility;
if (visibility === 'hidden' || visibility === 'collapse') return 'n' + tail;
const rects = node.getClientRects();
let box = null;
for (let i = 0; i < rects.length && !box; i++) {
  if (rects[i].width > 0 && rects[i].height > 0) box = rects[i];
}
if (!box) return 'n' + tail;
if (node.disabled === true) return 'n' + tail;
const fieldset = node.closest ? node.closest('fieldset[disabled]') : null;
if (fieldset) {
  const legend = fieldset.querySelector(':scope > legend');
  if (!(legend && legend.contains(node))) return 'n' + tail;
}
const x = box.left + box.width / 2;
const y = box.top + box.height / 2;
if (!(x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight)) return 'n' + tail;
let top = document.elementFromPoint(x, y);
while (top && top.shadowRoot) {
  const inner = top.shadowRoot.elementFromPoint(x, y);
  if (!inner || inner === top) break;
  top = inner;
}
for (let n = top; n; n = n.parentNode || n.host) {
  if (n === node) return 'r ' + x + ' ' + y + tail;
}
return 'n' + tail;
