// Right sidebar and the trades area: the sidebar's Trades and Pending trades items, and the
// Trades section with its Opened and Closed divider tabs. Trade cards, the finance row and the
// pending panel grow here.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  const SIDEBAR_ITEMS = [
    { key: 'trades_item', label: 'Trades', section: 'trades' },
    { key: 'pending_item', label: 'Pending trades', section: 'pending' },
    { key: 'signals_item', label: 'Signals', section: 'signals' },
  ];

  function sidebarItem(state, item) {
    if (!FP.present(item.key)) return null;
    const open = state.trades.section === item.section && state.trades.open;
    return h(
      'li',
      {
        class: open ? 'active' : null,
        onclick: (event) => {
          event.preventDefault();
          FP.record('click', item.key);
          if (!FP.responsive(item.key)) return;
          FP.store.update((draft) => {
            // The sidebar toggles: a second click on the open section closes it.
            const wasOpen = draft.trades.open && draft.trades.section === item.section;
            draft.trades.section = item.section;
            draft.trades.open = !wasOpen;
          });
        },
      },
      h('a', { href: '#', class: 'sidebar__link' }, h('span', { class: 'nlabel' }, item.label))
    );
  }

  function sidebar(state) {
    if (!FP.present('right_sidebar')) return null;
    const list = h('ul', { class: 'sidebar__list' }, SIDEBAR_ITEMS.map((item) => sidebarItem(state, item)));
    if (state.trades.sidebarVariant === 'nav-element') return h('nav', { class: 'right-sidebar js-right-sidebar' }, list);
    return h('div', { class: 'right-sidebar show-text js-right-sidebar' }, h('nav', {}, list));
  }

  function dividerTab(state, tab, label) {
    const key = tab + '_tab';
    if (!FP.present(key)) return null;
    return h(
      'li',
      { class: state.trades.tab === tab ? 'active' : null },
      h(
        'a',
        {
          href: '#',
          class: 'flex-centered',
          id: tab + '-trades-tab',
          onclick: (event) => {
            event.preventDefault();
            FP.record('click', key);
            if (FP.responsive(key)) FP.store.update((draft) => (draft.trades.tab = tab));
          },
        },
        label
      )
    );
  }

  function tradesSection(state) {
    const divider = h(
      'div',
      { class: 'divider' },
      h('ul', { class: 'tab-nav' }, dividerTab(state, 'opened', 'Opened'), dividerTab(state, 'closed', 'Closed'))
    );
    const list = h(
      'div',
      { class: 'deals-list deals-list--' + state.trades.tab },
      h('div', { class: 'deals-list__empty' }, state.trades.tab === 'opened' ? 'No opened trades' : 'No closed trades')
    );
    return h('div', { class: 'trades-panel' }, h('div', { class: 'trades-panel__title' }, 'Trades'), divider, list);
  }

  FP.register({
    name: 'trades',
    defaults(state) {
      state.trades = { open: true, section: 'trades', tab: 'opened', sidebarVariant: 'shown' };
    },
    render(state) {
      const t = state.trades;
      FP.region(
        document.getElementById('fp-sidebar'),
        [t.open, t.section, t.sidebarVariant, FP.faultKey('right_sidebar', ...SIDEBAR_ITEMS.map((item) => item.key))].join('|'),
        () => sidebar(state)
      );
      FP.region(
        document.getElementById('fp-trades'),
        [t.open, t.section, t.tab, FP.faultKey('opened_tab', 'closed_tab')].join('|'),
        () => (t.open && t.section === 'trades' ? tradesSection(state) : null)
      );
    },
  });
})();
