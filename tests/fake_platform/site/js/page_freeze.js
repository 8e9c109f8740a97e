// A page that went stale while still showing numbers: the broker clock stops where it is (the feed
// is stopped with stopFeed()). FakePlatform.freezeClock(true) holds the clock's text; false, or a
// reset, lets it tick again.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const frozen = { text: null, observer: null };

  function hold() {
    const time = document.querySelector('.current-time__time');
    if (time && frozen.text !== null && time.textContent !== frozen.text) time.textContent = frozen.text;
  }

  FP.freezeClock = function (on) {
    if (frozen.observer) frozen.observer.disconnect();
    frozen.observer = null;
    frozen.text = null;
    if (!on) return false;
    const time = document.querySelector('.current-time__time');
    frozen.text = time ? time.textContent : null;
    frozen.observer = new MutationObserver(hold);
    frozen.observer.observe(document.body, { childList: true, characterData: true, subtree: true });
    return true;
  };

  FP.register({
    name: 'page_freeze',
    reset() {
      FP.freezeClock(false);
    },
  });
})();
