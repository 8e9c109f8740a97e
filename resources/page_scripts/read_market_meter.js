// Body of a function; arguments[0] is the meter's CSS selector. The full text content, untrimmed,
// or null when the meter is absent.
const node = document.querySelector(arguments[0]);
return node ? node.textContent : null;
