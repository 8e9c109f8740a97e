// Keeps the platform's good-job notification hidden for the page's life: a style rule hides it
// from the moment it is added, and one mutation observer closes and removes it. Argument 0 holds
// the selectors good_job_notification and notification_close.
function (selectors) {
  var stateKey = "__varnixGoodJobNotificationGuard";
  var state = window[stateKey];
  if (!state) {
    state = {};
    window[stateKey] = state;
  }
  var notificationSelector = selectors.good_job_notification;
  var closeSelector = selectors.notification_close;
  function hidePass() {
    var found = document.querySelectorAll(notificationSelector);
    for (var i = 0; i < found.length; i++) {
      var notification = found[i];
      var close = notification.querySelector(closeSelector);
      if (close) close.click();
      if (notification.isConnected) notification.remove();
    }
  }
  if (!state.style || !state.style.isConnected) {
    var style = document.createElement("style");
    style.id = "varnix-good-job-notification-guard";
    style.textContent = notificationSelector + " { display: none !important; }";
    (document.head || document.documentElement).appendChild(style);
    state.style = style;
  }
  hidePass();
  if (!state.observer) {
    var observer = new MutationObserver(hidePass);
    observer.observe(document.documentElement, { childList: true, subtree: true });
    state.observer = observer;
  }
  return true;
}
