// The Trade Closed popup: a short-lived notification with the closed trade's Payout and Profit,
// each a label followed by its value (`.deals-noty__label`, `.deals-noty__value`). Popups stack in
// their own container so re-renders of other areas leave them alone; each goes after
// `lifetimeMs` (0 keeps it; unless given, the reset's `popupLifetimeMs`, 5000 without it).
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  const DEFAULT_LIFETIME_MS = 5000;
  const timers = new Set();
  let lifetimeMs = DEFAULT_LIFETIME_MS;

  function container() {
    let element = document.getElementById('fp-deal-notices');
    if (!element) {
      element = h('div', { id: 'fp-deal-notices', class: 'deal-notices' });
      document.body.append(element);
    }
    return element;
  }

  function row(label, value) {
    return h('div', { class: 'deals-noty__row' }, h('span', { class: 'deals-noty__label' }, label), h('span', { class: 'deals-noty__value' }, value));
  }

  function profitText(value) {
    return Number(value) > 0 ? '+' + FP.dealMoney(value) : FP.dealMoney(value);
  }

  // Options: payout, profit (numbers; null leaves the row out), payoutText and profitText (the
  // value texts as given), title ("Trade closed"), lifetimeMs.
  FP.showTradeClosedPopup = function (options) {
    const settings = options || {};
    const rows = [];
    if (settings.payoutText !== undefined) rows.push(row('Payout', settings.payoutText));
    else if (settings.payout !== undefined && settings.payout !== null) rows.push(row('Payout', FP.dealMoney(settings.payout)));
    if (settings.profitText !== undefined) rows.push(row('Profit', settings.profitText));
    else if (settings.profit !== undefined && settings.profit !== null) rows.push(row('Profit', profitText(settings.profit)));
    const popup = h('div', { class: 'deals-noty' }, h('div', { class: 'deals-noty__title' }, settings.title || 'Trade closed'), rows);
    container().append(popup);
    const lifetime = settings.lifetimeMs === undefined ? lifetimeMs : Number(settings.lifetimeMs);
    if (lifetime > 0) {
      const timer = setTimeout(() => {
        timers.delete(timer);
        popup.remove();
      }, lifetime);
      timers.add(timer);
    }
    return document.querySelectorAll('.deals-noty').length;
  };

  FP.register({
    name: 'trade_closed_popup',
    reset(options) {
      lifetimeMs = options.popupLifetimeMs === undefined ? DEFAULT_LIFETIME_MS : Number(options.popupLifetimeMs);
      timers.forEach((timer) => clearTimeout(timer));
      timers.clear();
      container().replaceChildren();
    },
    controls: {
      showTradeClosedPopup(options) {
        return FP.showTradeClosedPopup(options);
      },
      clearTradeClosedPopups() {
        container().replaceChildren();
        return true;
      },
    },
  });
})();
