// Site header: balance, broker clock and the active pair with its asset panel.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  function clockText() {
    return new Date().toISOString().slice(11, 19);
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
    const rows = FP.present('asset_list_item')
      ? FP.ASSETS[state.assets.category].map((asset) =>
          h(
            'div',
            {
              class: 'alist__item' + (asset.symbol === state.assets.active ? ' alist__item--active' : ''),
              'data-symbol': asset.symbol,
              onclick: () => {
                FP.record('click', 'asset_list_item', asset.symbol);
                FP.store.update((draft) => FP.selectAsset(draft, asset.symbol));
              },
            },
            h('span', { class: 'alist__label' }, asset.label),
            h('span', { class: 'alist__payout' }, '+' + asset.payout + '%')
          )
        )
      : [];
    return h('div', { class: 'assets-block' }, nav, h('div', { class: 'alist' }, rows));
  }

  FP.selectAsset = function (draft, symbol) {
    const asset = FP.asset(symbol);
    if (!asset) return;
    draft.assets.active = symbol;
    draft.chartSettings.chartById[FP.CHART_ID].symbol = symbol;
    draft.panel.payoutPercent = asset.payout;
  };

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    FP.record('key', 'Escape');
    if (FP.store.getState().assets.panelOpen) FP.store.update((draft) => (draft.assets.panelOpen = false));
  });

  FP.register({
    name: 'header',
    defaults(state) {
      state.assets = { active: 'EURUSD', category: 'crypto', panelOpen: false };
    },
    render(state) {
      const header = document.getElementById('fp-header');
      const asset = FP.asset(state.assets.active);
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
      header.querySelector('.balance-info-block__balance span').textContent = FP.money(state.balance);
      header.querySelector('.current-time__time').textContent = clockText();
      header.querySelector('.current-time__zone').textContent = state.clockZone;

      const slot = document.getElementById('fp-pair');
      const key = [state.assets.active, state.assets.category, state.assets.panelOpen,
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
          h('span', { class: 'pair__label' }, asset ? asset.label : state.assets.active)
        );
        return [pair, state.assets.panelOpen ? buildAssetPanel(state) : null];
      });
    },
  });

  setInterval(() => {
    const time = document.querySelector('.current-time__time');
    if (time) time.textContent = clockText();
  }, 1000);
})();
