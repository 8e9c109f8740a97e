// Shared element lookups, set before the body of a page program that calls them. A long session's
// page holds trade lists that grow all session, and a whole-page search by a selector tests every
// element against it: these start from the browser's own class lookup instead, and give what the
// whole-page search gives.
//   selectAll(text): the elements the CSS selector list `text` matches, in document order (an array).
//   selectFirst(text, test): the first of them for which `test` holds, or null.
//   selectFirstHolding(text, labelText, test): selectFirst(text, test) for a test that holds only
//     for an element with a match of the selector `labelText` inside: the elements looked at are
//     those around the matches of `labelText` when that is a class (".X") or a list of the kind
//     below, and the first of them in document order for which `test` holds is the answer.
// A list whose every alternative is ".X <descendants>" is looked for inside the elements of class X
// (nested X elements are inside an earlier one already). (A tag's own collection, walked only as far
// as the answer, is slower than the whole-page search when the answer lies past the trade list.)
const selectScoped = (text) => {
  const alternatives = text.split(',').map((part) => /^\s*\.([A-Za-z0-9_-]+)\s+([A-Za-z0-9_.#\s>+~-]+?)\s*$/.exec(part));
  if (!alternatives.every((m) => m && m[1] === alternatives[0][1] && !/^[>+~]/.test(m[2]))) return null;
  const inner = alternatives.map((m) => ':scope ' + m[2]).join(', ');
  const out = [];
  let outer = null;
  for (const scope of document.getElementsByClassName(alternatives[0][1])) {
    if (outer && outer.contains(scope)) continue;
    outer = scope;
    out.push(...scope.querySelectorAll(inner));
  }
  return out;
};
const selectAll = (text) => selectScoped(text) || Array.from(document.querySelectorAll(text));
const selectFirst = (text, test) => {
  const nodes = selectAll(text);
  for (let i = 0; i < nodes.length; i++) if (test(nodes[i])) return nodes[i];
  return null;
};
const selectFirstHolding = (text, labelText, test) => {
  const bareClass = /^\s*\.([A-Za-z0-9_-]+)\s*$/.exec(labelText);
  const labels = bareClass ? document.getElementsByClassName(bareClass[1]) : selectScoped(labelText);
  if (!labels) return selectFirst(text, test);
  const above = (node) => (node.parentElement ? node.parentElement.closest(text) : null);
  const seen = new Set();
  let best = null;
  for (const label of labels) {
    for (let item = above(label); item && !seen.has(item); item = above(item)) {
      seen.add(item);
      const earlier = best === null || (item.compareDocumentPosition(best) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
      if (earlier && test(item)) best = item;
    }
  }
  return best;
};
