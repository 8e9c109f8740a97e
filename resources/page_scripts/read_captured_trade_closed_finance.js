// Body of a function; arguments[0] is the clear flag. A copy of the last captured Trade Closed
// popup's amount texts, or null; with the flag, empties the capture and stops its observer in the same
// evaluation, so no capture falls between the copy and the clear.
const clear = arguments[0] === true;
const state = window.__varnixClosedTradeCapture;
const result = state && state.last ? Object.assign({}, state.last) : null;
if (state && clear) {
  state.last = null;
  if (state.observer) {
    state.observer.disconnect();
    state.observer = null;
  }
}
return result;
