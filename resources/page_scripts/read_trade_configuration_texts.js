// The trading panel's configuration in one look, in the order of the stepwise read: the active
// pair's text, then the payout and time controls located, the active pair located again and its
// text, then the payout and time texts. Argument 0: the locators of active_pair, the payout and the
// time control, each {kind: "css" | "xpath", text}. Each control is the first element its locator
// matches and its text is read as the element routines read a control (innerText of an HTML
// element, else textContent). Returns [pair, pair again, payout, time], null for a control that
// matches nothing.
function (locators) {
  function first(locator) {
    if (locator.kind === "css") return document.querySelector(locator.text);
    var found = document.evaluate(locator.text, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (var i = 0; i < found.snapshotLength; i++) {
      if (found.snapshotItem(i).nodeType === 1) return found.snapshotItem(i);
    }
    return null;
  }
  function text(node) {
    if (!node) return null;
    return (node instanceof HTMLElement) ? node.innerText : node.textContent;
  }
  var pair = text(first(locators[0]));
  var payout = first(locators[1]);
  var time = first(locators[2]);
  var pairAgain = text(first(locators[0]));
  return [pair, pairAgain, text(payout), text(time)];
}
