// Market data: the asset catalogue, the seeded price feed and the quotes in the store.
(function () {
  'use strict';
  const FP = window.FakePlatform;

  // Asset catalogue by category; payouts are whole percents.
  FP.ASSETS = {
    currency: [
      { symbol: 'EURUSD', label: 'EUR/USD', payout: 92, price: 1.08421, digits: 5 },
      { symbol: 'GBPUSD', label: 'GBP/USD', payout: 90, price: 1.26712, digits: 5 },
      { symbol: 'USDJPY', label: 'USD/JPY', payout: 88, price: 151.337, digits: 3 },
      { symbol: 'AUDCAD', label: 'AUD/CAD', payout: 85, price: 0.89654, digits: 5 },
    ],
    crypto: [
      { symbol: 'BTCUSD', label: 'Bitcoin', payout: 80, price: 43250.5, digits: 2 },
      { symbol: 'ETHUSD', label: 'Ethereum', payout: 78, price: 2290.25, digits: 2 },
    ],
    commodities: [{ symbol: 'XAUUSD', label: 'Gold', payout: 82, price: 2031.4, digits: 2 }],
  };

  FP.asset = function (symbol) {
    for (const list of Object.values(FP.ASSETS)) {
      const found = list.find((asset) => asset.symbol === symbol);
      if (found) return found;
    }
    return null;
  };

  const feed = { random: FP.seededRandom(1), timer: null, intervalMs: 500, sequence: 0 };

  function initialQuotes() {
    const bySymbol = {};
    for (const list of Object.values(FP.ASSETS)) {
      for (const asset of list) bySymbol[asset.symbol] = { symbol: asset.symbol, price: asset.price, time: 0 };
    }
    return bySymbol;
  }

  // One step of the random walk for every symbol; the same seed gives the same prices.
  FP.tickFeed = function (steps) {
    const count = Math.max(1, Math.floor(steps || 1));
    FP.store.update((state) => {
      for (let i = 0; i < count; i += 1) {
        feed.sequence += 1;
        for (const quote of Object.values(state.quotes.bySymbol)) {
          const asset = FP.asset(quote.symbol);
          const move = (feed.random() - 0.5) * quote.price * 0.0004;
          quote.price = Number((quote.price + move).toFixed(asset ? asset.digits : 5));
          quote.time = feed.sequence;
        }
      }
    });
  };

  FP.setPrice = function (symbol, price) {
    FP.store.update((state) => {
      feed.sequence += 1;
      const quote = state.quotes.bySymbol[symbol] || (state.quotes.bySymbol[symbol] = { symbol });
      quote.price = price;
      quote.time = feed.sequence;
    });
  };

  FP.configureFeed = function (options) {
    const settings = options || {};
    if (settings.seed !== undefined) feed.random = FP.seededRandom(Number(settings.seed));
    if (settings.intervalMs !== undefined) feed.intervalMs = Math.max(20, Number(settings.intervalMs));
    if (feed.timer !== null) FP.startFeed();
  };

  FP.startFeed = function () {
    FP.stopFeed();
    feed.timer = setInterval(() => FP.tickFeed(1), feed.intervalMs);
  };

  FP.stopFeed = function () {
    if (feed.timer !== null) clearInterval(feed.timer);
    feed.timer = null;
  };

  FP.feedRunning = () => feed.timer !== null;

  FP.register({
    name: 'market',
    defaults(state) {
      state.quotes = { bySymbol: initialQuotes() };
      state.balance = 10000;
      state.marketMeter = 63;
      state.clockZone = 'UTC+0';
    },
    reset(options) {
      feed.random = FP.seededRandom(options.seed === undefined ? 1 : Number(options.seed));
      feed.sequence = 0;
    },
  });
})();
