// A page that went stale while still showing numbers: the broker clock stops where it is (the feed
// is stopped with stopFeed()). FakePlatform.freezeClock(true) holds the clock's text,
// freezeClock(true, "12:34:07") holds it at that text; false, or a reset, lets it tick again. The
// held text is the broker clock of everything the page times (card open and closing times).
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const frozen = { text: null, observer: null };

  function hold() {
    const time = document.querySelector('.current-time__time');
    if (time && frozen.text !== null && time.textContent !== frozen.text) time.textContent = frozen.text;
  }

  FP.freezeClock = function (on, text) {
    if (frozen.observer) frozen.observer.disconnect();
    frozen.observer = null;
    frozen.text = null;
    FP.heldClock = null;
    if (!on) return false;
    const time = document.querySelector('.current-time__time');
    frozen.text = typeof text === 'string' ? text : time ? time.textContent : null;
    FP.heldClock = frozen.text;
    hold();
    frozen.observer = new MutationObserver(hold);
    frozen.observer.observe(document.body, { childList: true, characterData: true, subtree: true });
    return true;
  };

  FP.register({
    name: 'page_freeze',
    reset() {
      FP.freezeClock(false);
    },
    controls: {
      // Holds the broker clock at `text` ("12:34:07"); null lets it tick again.
      holdClock(text) {
        if (text === null || text === undefined) return FP.freezeClock(false);
        return FP.freezeClock(true, String(text));
      },
    },
  });
})();
