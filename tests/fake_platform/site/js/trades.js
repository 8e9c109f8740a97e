// Right sidebar and the trades area: the sidebar's Trades and Pending trades items, and the
// Trades section with its Opened and Closed divider tabs, each listing its trades as cards
// (site/js/trade_cards.js builds them). Only the list of the active tab is in the page, as on the
// broker's page, so the finance row (the second `.item-row` of the page) is the newest trade of
// the list on show.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  const SIDEBAR_ITEMS = [
    { key: 'trades_item', label: 'Trades', section: 'trades' },
    { key: 'pending_item', label: 'Pending trades', section: 'pending' },
    { key: 'signals_item', label: 'Signals', section: 'signals' },
  ];

  // Trade closings scheduled by closeTrade({afterMs}); cleared by reset.
  const closeTimers = new Set();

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

  function tradesList(state) {
    const tab = state.trades.tab;
    const trades = tab === 'opened' ? state.trades.opened : tab === 'closed' ? state.trades.closed : [];
    const children = trades.length
      ? trades.map((trade) => FP.tradeCard(trade))
      : [h('div', { class: 'deals-list__empty' }, tab === 'opened' ? 'No opened trades' : 'No closed trades')];
    return h('div', { class: 'deals-list deals-list--' + tab }, children);
  }

  function tradesSection(state) {
    const divider = h(
      'div',
      { class: 'divider' },
      h('ul', { class: 'tab-nav' }, dividerTab(state, 'opened', 'Opened'), dividerTab(state, 'closed', 'Closed'))
    );
    return h('div', { class: 'trades-panel' }, h('div', { class: 'trades-panel__title' }, 'Trades'), divider, tradesList(state));
  }

  // Trades shown by hand live in the server's account too (outside its order ledger), newest first.
  function addOpenTrade(options) {
    const trade = FP.newTrade(options || {}, null);
    const view = FP.serverCall('POST', '/fake/trades', { card: trade });
    FP.applyAccount(view);
    return view.orderId;
  }

  function closeTrade(orderId, options) {
    const open = FP.store.getState().trades.opened.find((trade) => trade.orderId === Number(orderId));
    if (!open) return null;
    const view = FP.serverCall('POST', '/fake/trades/close', { orderId: Number(orderId), card: FP.closedTrade(open, options || {}) });
    FP.applyAccount(view);
    const closed = view.closedTrade;
    if (closed && options && options.popup) FP.showTradeClosedPopup({ payout: closed.payout, profit: closed.profit });
    return closed;
  }

  FP.register({
    name: 'trades',
    defaults(state) {
      // The Trades section rests on Closed, as the broker's page does while the program trades.
      state.trades = {
        open: true,
        section: 'trades',
        tab: 'closed',
        sidebarVariant: 'shown',
        opened: [],
        closed: [],
        nextOrder: 1001,
      };
    },
    reset() {
      closeTimers.forEach((timer) => clearTimeout(timer));
      closeTimers.clear();
    },
    render(state) {
      const t = state.trades;
      FP.region(
        document.getElementById('fp-sidebar'),
        [t.open, t.section, t.sidebarVariant, FP.faultKey('right_sidebar', ...SIDEBAR_ITEMS.map((item) => item.key))].join('|'),
        () => sidebar(state)
      );
      const shown = t.tab === 'opened' ? t.opened : t.tab === 'closed' ? t.closed : [];
      FP.region(
        document.getElementById('fp-trades'),
        [t.open, t.section, t.tab, FP.faultKey('opened_tab', 'closed_tab'), JSON.stringify(shown)].join('|'),
        () => (t.open && t.section === 'trades' ? tradesSection(state) : null)
      );
    },
    controls: {
      // A new open trade at the top of the Opened list; gives its order number.
      addOpenTrade(options) {
        return addOpenTrade(options);
      },
      // Moves the open trade to the top of the Closed list with its result ("win", "loss" or
      // "draw"); `popup` also shows the Trade Closed popup, `afterMs` closes it later instead.
      closeTrade(orderId, options) {
        const settings = options || {};
        if (settings.afterMs > 0) {
          const timer = setTimeout(() => {
            closeTimers.delete(timer);
            closeTrade(orderId, settings);
          }, Number(settings.afterMs));
          closeTimers.add(timer);
          return true;
        }
        return closeTrade(orderId, settings);
      },
      // An open trade closed at once; gives the closed trade.
      addClosedTrade(options) {
        return closeTrade(addOpenTrade(options), options || {});
      },
    },
  });
})();
