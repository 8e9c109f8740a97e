// Removes the platform's dismissible overlays and lifts its modal state and scroll lock.
// Argument 0: a comma-separated list of CSS selectors. Returns how many elements were removed.
function (selectorList) {
  var pieces = String(selectorList).split(",").map(function (piece) { return piece.trim(); });
  var collected = new Set();
  pieces.forEach(function (piece) {
    document.querySelectorAll(piece).forEach(function (element) { collected.add(element); });
  });
  var removed = 0;
  collected.forEach(function (element) {
    if (element.parentNode) {
      element.parentNode.removeChild(element);
      removed += 1;
    }
  });
  var root = document.documentElement;
  if (root) root.classList.remove("mfp-ready", "mfp-removing");
  // A page without a body keeps the count: the overlays are gone all the same.
  var body = document.body;
  if (body) {
    body.classList.remove("mfp-ready", "mfp-removing");
    body.style.overflow = "";
    body.style.paddingRight = "";
  }
  return removed;
}
