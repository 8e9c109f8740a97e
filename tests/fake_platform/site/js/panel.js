// Trading panel: the Time and Amount blocks, percentage mode, payout and estimated profit, and
// the call and put buttons. A mode change rebuilds the panel, as the broker's page does, so
// element handles from before a click are stale afterwards.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  FP.durationText = durationText;

  function durationText(seconds) {
    const pad = (value) => String(value).padStart(2, '0');
    return pad(Math.floor(seconds / 3600)) + ':' + pad(Math.floor((seconds % 3600) / 60)) + ':' + pad(seconds % 60);
  }

  function clockText(seconds) {
    return new Date(Date.now() + seconds * 1000).toISOString().slice(11, 16);
  }

  // The expiry as the Time block shows it.
  FP.panelExpiryText = function (state) {
    const p = state.panel;
    return p.timeMode === 'duration' ? durationText(p.durationSeconds) : clockText(p.durationSeconds);
  };

  // A broker clock text ("HH:MM:SS") moved on by `seconds`, around midnight too.
  FP.clockPlus = function (text, seconds) {
    const parts = String(text).split(':').map(Number);
    if (parts.length !== 3 || parts.some((part) => !Number.isFinite(part))) return text;
    const total = (((parts[0] * 3600 + parts[1] * 60 + parts[2] + Math.round(seconds)) % 86400) + 86400) % 86400;
    return durationText(total);
  };

  // The stake a press places: the amount input's text (a comma alone is the decimal mark, with a
  // point it groups), the committed amount when that text is no amount; in the percent mode that
  // share of the balance.
  FP.panelStake = function (state) {
    const p = state.panel;
    const raw = String(p.amountText).replace(/[^\d.,-]/g, '');
    const text = raw.includes(',') && raw.includes('.') ? raw.replace(/,/g, '') : raw.replace(/,/g, '.');
    let value = Number(text);
    if (!text || !Number.isFinite(value) || value <= 0) value = p.committedAmount;
    if (p.amountMode === 'percent') value = (state.balance * value) / 100;
    return Math.round(value * 100) / 100;
  };

  function control(key, handler) {
    return (event) => {
      event.preventDefault();
      event.stopPropagation();
      FP.record('click', key);
      if (FP.responsive(key)) handler(event);
    };
  }

  function timeBlock(state) {
    const duration = state.panel.timeMode === 'duration';
    return h(
      'div',
      { class: 'block block--expiration-inputs' },
      h('div', { class: 'block__title' }, duration ? 'Time' : 'Expiration time'),
      h(
        'div',
        { class: 'block__control control' },
        h('svg', { class: 'control__mode-icon', 'data-src': duration ? '/img/exp-mode-1.svg' : '/img/exp-mode-2.svg' }),
        h(
          'div',
          { class: 'control__value value' },
          FP.present('trade_time_value')
            ? h(
                'div',
                {
                  class: 'value__val',
                  // In duration mode the value opens the time-frame picker (timeframe.js).
                  onclick: control('trade_time_value', () => {
                    if (FP.store.getState().panel.timeMode === 'duration' && FP.openTimeframes) FP.openTimeframes();
                  }),
                },
                duration ? durationText(state.panel.durationSeconds) : clockText(state.panel.durationSeconds)
              )
            : null
        ),
        h(
          'div',
          {
            class: 'control-buttons__wrapper',
            onclick: control('time_control', () =>
              FP.store.update((draft) => (draft.panel.timeMode = draft.panel.timeMode === 'duration' ? 'clock' : 'duration'))
            ),
          },
          h('a', { href: '#', class: 'control-buttons__mode', title: 'Switch time mode' }, '\u21c4')
        )
      )
    );
  }

  function amountTypeButton(state) {
    if (!FP.present('amount_type_button')) return null;
    const usd = state.panel.amountMode === 'usd';
    return h(
      'div',
      {
        class: 'buttons__amount-type' + (usd ? ' buttons__amount-type--usd' : ' buttons__amount-type--percent'),
        'data-type': usd ? 'money' : 'percent',
        'data-currency': usd ? 'usd' : null,
        'aria-label': usd ? 'USD' : 'Percent of balance',
        onclick: control('amount_type_button', () =>
          FP.store.update((draft) => (draft.panel.amountMode = draft.panel.amountMode === 'usd' ? 'percent' : 'usd'))
        ),
      },
      usd ? h('span', { class: 'currency-icon currency-icon--usd' }, '$') : h('span', { class: 'amount-type__percent' }, 'of balance')
    );
  }

  function fastTradingButton(state) {
    if (!FP.present('fast_trading_button')) return null;
    return h(
      'div',
      {
        class: 'buttons__fast-trading',
        title: 'Fast trading',
        onclick: control('fast_trading_button', () =>
          FP.store.update((draft) => (draft.panel.percentageMode = !draft.panel.percentageMode))
        ),
      },
      h('span', { class: 'fast-trading__value' }, state.panel.percentageMode ? '%' : '\u26a1')
    );
  }

  function amountBlock(state) {
    const usd = state.panel.amountMode === 'usd';
    const input = FP.present('amount_input')
      ? h('input', {
          type: 'text',
          inputmode: 'decimal',
          value: state.panel.amountText,
          oninput: (event) => {
            // Typing keeps the element; only the text is stored. The decimal-comma input drops a point.
            if (FP.store.getState().panel.decimalComma && event.target.value.includes('.')) {
              event.target.value = event.target.value.replace(/\./g, '');
            }
            const text = event.target.value;
            FP.store.update((draft) => (draft.panel.amountText = text));
            FP.stakeTyped();
          },
        })
      : null;
    return h(
      'div',
      { class: 'block block--bet-amount' },
      h('div', { class: 'block__title' }, usd ? 'Amount' : 'Trade'),
      h(
        'div',
        { class: 'block__control control' },
        h('div', { class: 'control__value value' }, h('div', { class: 'value__val' }, input)),
        h('div', { class: 'control__buttons buttons' }, amountTypeButton(state), fastTradingButton(state))
      )
    );
  }

  function payoutBlock() {
    return h(
      'div',
      { class: 'block block--payout' },
      h('div', { class: 'block__title' }, 'Payout'),
      h('div', { class: 'value__val-start' }),
      FP.present('estimated_profit_percent')
        ? h(
            'div',
            { class: 'estimated-profit-block' },
            h('div', {
              class: 'estimated-profit-block__percent',
              onclick: control('estimated_profit_percent', () =>
                FP.store.update((draft) => {
                  const amount = Number(String(draft.panel.amountText).replace(',', '.'));
                  if (Number.isFinite(amount) && amount > 0) draft.panel.committedAmount = amount;
                  FP.events[FP.events.length - 1].detail = draft.panel.amountText;
                })
              ),
            }),
            h('div', { class: 'estimated-profit-block__text' })
          )
        : null
    );
  }

  function orderButtons() {
    const button = (key, cls, label) =>
      FP.present(key) ? h('a', { href: '#', class: 'btn ' + cls, onclick: control(key, () => FP.placeOrder && FP.placeOrder(key === 'call_button' ? 'call' : 'put')) }, label) : null;
    return h('div', { class: 'call-put-buttons' }, button('call_button', 'btn-call', 'Call'), button('put_button', 'btn-put', 'Put'));
  }

  // Blank payout and time texts (a panel that has not come up); a reset shows them again.
  FP.panelBlank = false;

  FP.register({
    name: 'panel',
    reset() {
      FP.panelBlank = false;
    },
    controls: {
      // The trade panel's payout and time texts empty (true) or shown again (false).
      setPanelBlank(on) {
        FP.panelBlank = Boolean(on);
        FP.renderAll();
        return FP.panelBlank;
      },
    },
    defaults(state) {
      state.panel = {
        timeMode: 'duration',
        durationSeconds: 60,
        amountMode: 'usd',
        percentageMode: false,
        amountText: '10',
        committedAmount: 10,
        payoutPercent: 92,
        decimalComma: false,
      };
    },
    render(state) {
      const panel = document.getElementById('fp-panel');
      const p = state.panel;
      const key = [p.timeMode, p.amountMode, p.percentageMode,
        FP.faultKey('trade_controls', 'trade_time_value', 'time_control', 'amount_type_button', 'fast_trading_button',
          'amount_input', 'estimated_profit_percent', 'call_button', 'put_button')].join('|');
      FP.region(panel, key, () => {
        if (!FP.present('trade_controls')) return [h('div', { class: 'trading-panel__loading' }, 'Loading\u2026')];
        return [h('div', { class: 'call-put-block' }, timeBlock(state), amountBlock(state), payoutBlock(), orderButtons())];
      });
      const payout = panel.querySelector('.value__val-start');
      if (payout) payout.textContent = FP.panelBlank ? '' : '+' + p.payoutPercent + '%';
      const percent = panel.querySelector('.estimated-profit-block__percent');
      if (percent) percent.textContent = '+' + p.payoutPercent + '%';
      const profit = panel.querySelector('.estimated-profit-block__text');
      if (profit) profit.textContent = '+$' + FP.money((p.committedAmount * p.payoutPercent) / 100);
      const time = panel.querySelector('.block--expiration-inputs .value__val');
      if (time) {
        time.textContent = FP.panelBlank ? ''
          : p.timeMode === 'duration' ? durationText(p.durationSeconds) : clockText(p.durationSeconds);
      }
    },
  });
})();
