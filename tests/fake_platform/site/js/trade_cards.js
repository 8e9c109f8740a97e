// Trade cards of the Opened and Closed lists: a header with two summary rows (asset and payout
// percentage; stake, payout and profit, the finance row) and a details section with direction,
// open and closing times, time frame, progress bar, prices and the order number. A click on the
// header toggles the details with an animation: they show only `expandMs` after the click, and a
// click while they are still opening closes the card again, as the broker's cards do.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  const DEFAULT_EXPAND_MS = 300;
  FP.cards = { expandMs: DEFAULT_EXPAND_MS, timers: new Set() };

  // $1, $1.92, -$1 (the broker's display of whole and fractional amounts).
  FP.dealMoney = function (value) {
    const amount = Math.round(Math.abs(Number(value)) * 100) / 100;
    const text = Number.isInteger(amount) ? String(amount) : amount.toFixed(2);
    return (Number(value) < 0 ? '-$' : '$') + FP.notedMoney(text, amount);
  };

  const round2 = (value) => Math.round(Number(value) * 100) / 100;

  FP.newTrade = function (options, nextOrder) {
    const stake = options.stake === undefined ? 1 : Number(options.stake);
    const percent = options.payoutPercent === undefined ? 92 : Number(options.payoutPercent);
    return {
      orderId: options.orderId === undefined ? nextOrder : Number(options.orderId),
      // false: the card's details leave its order number out, as some of the broker's cards do.
      orderShown: options.orderShown !== false,
      asset: options.asset || 'EUR/USD',
      payoutPercent: percent,
      stake,
      payout: round2(stake * (1 + percent / 100)),
      profit: round2((stake * percent) / 100),
      direction: options.direction === 'put' ? 'put' : 'call',
      openTime: options.openTime || '14:30:00',
      closingTime: options.closingTime || '14:31:00',
      timeframe: options.timeframe || '00:01:00',
      timeLeft: options.timeLeft || '00:00:45',
      progress: options.progress === undefined ? 25 : Number(options.progress),
      openPrice: options.openPrice || '1.08512',
      currentPrice: options.currentPrice || '1.08530',
      closingPrice: null,
      status: 'opened',
    };
  };

  // The trade as the Closed list shows it: a win pays stake plus profit, a draw returns the stake.
  FP.closedTrade = function (trade, options) {
    const result = options.result || 'win';
    const closed = Object.assign({}, trade, { status: 'closed', progress: 100, timeLeft: null });
    closed.closingPrice = options.closingPrice || trade.currentPrice;
    if (result === 'loss') {
      closed.payout = 0;
      closed.profit = -trade.stake;
    } else if (result === 'draw') {
      closed.payout = trade.stake;
      closed.profit = 0;
    }
    if (options.payout !== undefined) closed.payout = Number(options.payout);
    if (options.profit !== undefined) closed.profit = Number(options.profit);
    return closed;
  };

  function toggle(card, details) {
    FP.record('click', 'trade_card_header', card.dataset.id);
    if (!FP.responsive('trade_card_header')) return;
    if (card.dataset.state === 'collapsed') {
      card.dataset.state = 'opening';
      const timer = setTimeout(() => {
        FP.cards.timers.delete(timer);
        if (card.dataset.state !== 'opening') return;
        card.dataset.state = 'open';
        details.style.display = '';
      }, FP.cards.expandMs);
      FP.cards.timers.add(timer);
      card.fpTimer = timer;
      return;
    }
    // Opening or open: the click closes the card.
    clearTimeout(card.fpTimer);
    card.dataset.state = 'collapsed';
    details.style.display = 'none';
  }

  // A placed order's time left, progress and current price follow the clock and its quote.
  function live(trade) {
    if (trade.status === 'closed' || trade.expiresAt === undefined) return trade;
    const total = Math.max(1, Number(trade.durationSeconds) || 1) * 1000;
    const left = Math.max(0, trade.expiresAt - Date.now());
    const quote = FP.store && FP.store.getState().quotes.bySymbol[trade.symbol];
    const asset = FP.asset(trade.symbol);
    return Object.assign({}, trade, {
      timeLeft: FP.durationText(Math.ceil(left / 1000)),
      progress: Math.round(((total - Math.min(total, left)) / total) * 100),
      currentPrice: quote && typeof quote.price === 'number' ? quote.price.toFixed(asset ? asset.digits : 5) : trade.currentPrice,
    });
  }

  function refreshLive(card) {
    const trade = live(card.fpTrade);
    const left = card.querySelector('.progress-info');
    if (left) left.textContent = 'Time left: ' + trade.timeLeft;
    const bar = card.querySelector('.progress-bar');
    if (bar) bar.style.width = trade.progress + '%';
    card.querySelectorAll('.price-info__prices-item').forEach((item) => {
      if (item.textContent.startsWith('Current price:')) item.textContent = 'Current price: ' + trade.currentPrice;
    });
  }

  function details(trade) {
    const closed = trade.status === 'closed';
    const direction = trade.direction === 'put' ? 'Put' : 'Call';
    const prices = [h('div', { class: 'price-info__prices-item' }, 'Open price: ' + trade.openPrice)];
    if (closed) {
      prices.push(h('div', { class: 'price-info__prices-item' }, 'Closing price: ' + trade.closingPrice));
    } else {
      prices.push(h('div', { class: 'price-info__prices-item' }, 'Current price: ' + trade.currentPrice));
    }
    return h(
      'div',
      { class: 'deals-list__item-full', style: 'display: none' },
      h('div', { class: 'forecast' }, 'Forecast ', h('span', { class: 'act act--' + trade.direction }, direction)),
      h(
        'div',
        { class: 'time-info' },
        h('div', { class: 'timer' }, 'Open time: ' + trade.openTime),
        h('div', { class: 'timer' }, 'Closing time: ' + trade.closingTime)
      ),
      h('div', { class: 'timeframe' }, trade.timeframe),
      closed ? null : h('div', { class: 'progress-info' }, 'Time left: ' + trade.timeLeft),
      h('div', { class: 'progress' }, h('div', { class: 'progress-bar', style: 'width: ' + trade.progress + '%' })),
      h(
        'div',
        { class: 'price-info' },
        prices,
        trade.orderShown === false ? null : h('div', { class: 'price-info__order' }, 'Order: ' + trade.orderId)
      )
    );
  }

  FP.tradeCard = function (shown) {
    const trade = live(shown);
    const full = details(trade);
    const card = h('div', { class: 'deals-list__item', 'data-id': trade.orderId, 'data-state': 'collapsed' });
    if (trade.status !== 'closed' && trade.expiresAt !== undefined) card.fpTrade = shown;
    const header = h(
      'div',
      {
        class: 'deals-list__item-first',
        onclick: (event) => {
          event.preventDefault();
          toggle(card, full);
        },
      },
      h(
        'div',
        { class: 'item-row' },
        h('a', { href: '#', class: 'deal-asset' }, trade.asset),
        h('span', { class: 'price-up' }, '+' + trade.payoutPercent + '%')
      ),
      h(
        'div',
        { class: 'item-row' },
        h('div', {}, FP.dealMoney(trade.stake)),
        h('div', {}, FP.dealMoney(trade.payout)),
        h('div', {}, FP.dealMoney(trade.profit))
      )
    );
    card.append(header, full);
    return card;
  };

  FP.register({
    name: 'trade_cards',
    reset(options) {
      FP.cards.timers.forEach((timer) => clearTimeout(timer));
      FP.cards.timers.clear();
      const expand = options && options.cardExpandMs;
      FP.cards.expandMs = expand === undefined ? DEFAULT_EXPAND_MS : Math.max(0, Number(expand) || 0);
    },
    controls: {
      // How long a card takes to show its details after a header click.
      setCardExpandMs(ms) {
        FP.cards.expandMs = Math.max(0, Number(ms) || 0);
        return true;
      },
    },
  });
  setInterval(() => {
    document.querySelectorAll('.deals-list__item').forEach((card) => {
      if (card.fpTrade) refreshLive(card);
    });
  }, 250);
})();
