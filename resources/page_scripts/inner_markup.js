// Body of a function; arguments[0] is a locator text (XPath when it begins with "(", "/" or "./",
// else CSS). The first match's inner markup, or null when nothing matches. innerHTML is a
// property, not a DOM attribute, so it is read here rather than through getAttribute.
const locator = arguments[0];
const xpath = locator.startsWith('(') || locator.startsWith('/') || locator.startsWith('./');
const node = xpath
  ? document.evaluate(locator, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
  : document.querySelector(locator);
if (!node) return null;
return typeof node.innerHTML === 'string' ? node.innerHTML : '';
