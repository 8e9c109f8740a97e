// Site header: balance, broker clock and the active pair with its asset panel.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  // The broker clock (UTC on this platform), unless page_freeze.js holds it.
  FP.heldClock = null;
  FP.brokerClockText = function () {
    return FP.heldClock !== null ? FP.heldClock : new Date().toISOString().slice(11, 19);
  };
  const clockText = () => FP.brokerClockText();

  // Rows of a category: the catalogue's, or the test's own currency rows ({symbol, label, payout,
  // payoutText, disabled, bare}; a label may hold "\n" between lines).
  function categoryRows(state, category) {
    if (category === 'currency' && state.assets.rows) return state.assets.rows;
    return FP.ASSETS[category] || [];
  }

  function findAsset(state, symbol) {
    const custom = (state.assets.rows || []).find((asset) => asset.symbol === symbol);
    return custom || FP.asset(symbol);
  }
  FP.findAsset = findAsset;

  function labelNodes(label) {
    const lines = String(label).split('\n');
    return lines.length === 1 ? lines[0] : lines.map((line) => h('div', {}, line));
  }

  // The active pair's row moves with its payout on a live market (payoutShift, market.js).
  function payoutText(state, asset) {
    if (asset.payoutText !== undefined) return asset.payoutText;
    if (asset.payout === null || asset.payout === undefined) return '';
    return '+' + (asset.payout + (asset.symbol === state.assets.active ? state.assets.payoutShift : 0)) + '%';
  }

  function assetRow(state, asset) {
    const classes = ['alist__item'];
    if (asset.symbol === state.assets.active) classes.push('alist__item--active');
    if (asset.disabled) classes.push('alist__item--no-active');
    const content = asset.bare
      ? [labelNodes(asset.label), ' ', payoutText(state, asset)]
      : [h('span', { class: 'alist__label' }, labelNodes(asset.label)), h('span', { class: 'alist__payout' }, payoutText(state, asset))];
    return h(
      'div',
      {
        class: classes.join(' '),
        'data-symbol': asset.symbol,
        onclick: () => {
          FP.record('click', 'asset_list_item', asset.symbol);
          // An unavailable asset cannot be chosen.
          if (!asset.disabled) FP.store.update((draft) => FP.selectAsset(draft, asset.symbol));
        },
      },
      content
    );
  }

  function buildAssetPanel(state) {
    const categories = Object.keys(FP.ASSETS);
    const nav = h(
      'div',
      { class: 'assets-block__nav' },
      categories.map((category) => {
        const key = 'asset_category_' + category;
        if (category === 'currency' && !FP.present('currency_asset_tab')) return null;
        const active = state.assets.category === category ? ' active' : '';
        return h(
          'a',
          {
            href: '#',
            class: 'assets-block__nav-item assets-block__nav-item--' + category + active,
            onclick: (event) => {
              event.preventDefault();
              FP.record('click', category === 'currency' ? 'currency_asset_tab' : key);
              FP.store.update((draft) => (draft.assets.category = category));
            },
          },
          category[0].toUpperCase() + category.slice(1)
        );
      })
    );
    const all = categoryRows(state, state.assets.category);
    const offset = state.assets.category === 'currency' ? state.assets.offset : 0;
    const visible = FP.present('asset_list_item') ? all.slice(offset, offset + state.assets.window) : [];
    const rows = visible.map((asset) => assetRow(state, asset));
    // Only a window of the list is in the page; the wheel moves the window, as on the broker's
    // page, so a scroll shows as other rows rather than as a scroll offset.
    const list = h('div', { class: 'alist', onwheel: (event) => {
      event.preventDefault();
      FP.record('wheel', 'asset_list', event.deltaY);
      const step = Math.sign(event.deltaY) * Math.max(1, Math.round(Math.abs(event.deltaY) / 40));
      FP.store.update((draft) => {
        const last = Math.max(0, categoryRows(draft, 'currency').length - draft.assets.window);
        draft.assets.offset = Math.min(last, Math.max(0, draft.assets.offset + step));
      });
    } }, rows);
    return h('div', { class: 'assets-block' }, nav, list);
  }

  // Options of the last reset that shape the asset list (see reset below).
  const pending = { rows: null, window: 12 };
  // Payout changes a test scheduled (setAssetPayout's restoreAfterMs); a reset drops them.
  let payoutTimers = [];

  // A payout change of one currency row (the catalogue's rows become the page's own first); the
  // panel follows when the asset is the active one.
  function applyAssetPayout(symbol, payout) {
    FP.store.update((draft) => {
      if (!draft.assets.rows) draft.assets.rows = (FP.ASSETS.currency || []).map((asset) => ({ ...asset }));
      draft.assets.rows = draft.assets.rows.map((asset) => (asset.symbol === symbol ? { ...asset, payout } : asset));
      if (draft.assets.active === symbol) {
        draft.assets.payoutShift = 0;
        draft.panel.payoutPercent = payout;
      }
    });
  }

  FP.applyAssetPayout = applyAssetPayout;

  FP.selectAsset = function (draft, symbol) {
    const asset = findAsset(draft, symbol);
    if (!asset) return;
    draft.assets.active = symbol;
    draft.assets.payoutShift = 0;
    draft.chartSettings.chartById[FP.CHART_ID].symbol = symbol;
    if (asset.payout !== null && asset.payout !== undefined) draft.panel.payoutPercent = asset.payout;
  };

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    FP.record('key', 'Escape');
    if (FP.store.getState().assets.panelOpen) FP.store.update((draft) => (draft.assets.panelOpen = false));
  });

  FP.register({
    name: 'header',
    controls: {
      // The balance display's text, whatever it is ("$10,234.567", ""); null shows the amount again.
      setBalanceText(text) {
        FP.store.update((draft) => (draft.balanceText = text === null || text === undefined ? null : String(text)));
        return true;
      },
      // The currency row's payout (a percent, 92.04 allowed) from now on; with restoreAfterMs the
      // row goes to restorePayout that much later (a payout that falls and comes back).
      setAssetPayout(symbol, payout, options) {
        applyAssetPayout(symbol, payout);
        const later = options || {};
        if (later.restoreAfterMs !== undefined && later.restorePayout !== undefined) {
          payoutTimers.push(setTimeout(() => applyAssetPayout(symbol, later.restorePayout), Number(later.restoreAfterMs)));
        }
        return true;
      },
    },
    defaults(state) {
      state.balanceText = null;
      state.assets = { active: 'EURUSD', category: 'crypto', panelOpen: false, rows: pending.rows, offset: 0, window: pending.window, payoutShift: 0 };
    },
    reset(options) {
      payoutTimers.forEach((timer) => clearTimeout(timer));
      payoutTimers = [];
      pending.rows = options.assetRows || null;
      pending.window = options.assetWindow === undefined ? 12 : Math.max(1, Number(options.assetWindow));
    },
    render(state) {
      const header = document.getElementById('fp-header');
      const asset = findAsset(state, state.assets.active);
      header.classList.toggle('site-header', FP.present('page_header'));
      FP.region(header, 'static', () => [
        h('div', { class: 'site-header__logo' }, 'Demo trading'),
        h('div', { class: 'pair-slot', id: 'fp-pair' }),
        h('div', { class: 'current-time' }, h('span', { class: 'current-time__time' }), ' ', h('span', { class: 'current-time__zone' })),
        h(
          'div',
          { class: 'balance-info-block' },
          h('div', { class: 'balance-info-block__label' }, 'QT Demo'),
          h('div', { class: 'balance-info-block__balance' }, h('span', {}))
        ),
      ]);
      // The balance shows its amount, or the text a test set (empty included).
      const balanceText = state.balanceText === null || state.balanceText === undefined ? FP.money(state.balance) : state.balanceText;
      const balanceNode = header.querySelector('.balance-info-block__balance span');
      if (balanceNode.textContent !== balanceText) balanceNode.textContent = balanceText;
      header.querySelector('.current-time__time').textContent = clockText();
      header.querySelector('.current-time__zone').textContent = state.clockZone;

      const slot = document.getElementById('fp-pair');
      const key = [state.assets.active, state.assets.payoutShift, state.assets.category, state.assets.panelOpen, state.assets.offset,
        state.assets.window, JSON.stringify(state.assets.rows),
        FP.faultKey('active_pair', 'currency_asset_tab', 'asset_list_item')].join('|');
      FP.region(slot, key, () => {
        if (!FP.present('active_pair')) return [];
        const pair = h(
          'div',
          {
            class: 'pair',
            onclick: () => {
              FP.record('click', 'active_pair');
              FP.store.update((draft) => (draft.assets.panelOpen = !draft.assets.panelOpen));
            },
          },
          h('span', { class: 'pair__label' }, asset ? labelNodes(asset.label) : state.assets.active)
        );
        return [pair, state.assets.panelOpen ? buildAssetPanel(state) : null];
      });
    },
  });

  setInterval(() => {
    const time = document.querySelector('.current-time__time');
    if (time && time.textContent !== clockText()) time.textContent = clockText();
  }, 250);
})();
