// Body of a function; arguments[0] is the CSS selector of the trading page's shell.
// Gateway texts count only as whole words, so prices and balances holding 502/503/504
// ("1.08503", "10,502.35") never read as a gateway page; the body text is judged only when the
// shell is absent, because a loaded trading page is full of numbers.
if (document.readyState === 'loading' || !document.body) {
  return false;
}
const gateway = /\b(?:http\s*)?5(?:02|03|04)\b|\bbad\s+gateway\b|\bservice\s+unavailable\b|\bgateway\s+timeout\b/;
const title = (document.title || '').toLowerCase();
if (gateway.test(title)) {
  return false;
}
const shell = arguments[0] ? document.querySelector(arguments[0]) : null;
if (!shell && gateway.test((document.body.innerText || '').toLowerCase())) {
  return false;
}
return true;
