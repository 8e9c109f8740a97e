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

  // The quote feed: every tick moves each symbol one step of a seeded random walk (a relative
  // move of drift plus volatility times a uniform draw in [-1, 1]), or to the next price of the
  // symbol's script when a test gave one. The running feed ticks every intervalMs and moves the
  // market meter and the active pair's payout too (`market`); a step made by hand (tickFeed) moves
  // only prices unless asked.
  const DEFAULTS = { intervalMs: 500, drift: 0, volatility: 0.0002 };
  const HISTORY_LENGTH = 240;
  const feed = {
    random: FP.seededRandom(1),
    timer: null,
    sequence: 0,
    intervalMs: DEFAULTS.intervalMs,
    drift: DEFAULTS.drift,
    volatility: DEFAULTS.volatility,
    symbols: {}, // symbol -> {drift, volatility}
    scripts: {}, // symbol -> prices still to come
    market: true,
  };
  // Prices the chart draws, per symbol, oldest first.
  FP.priceHistory = {};

  function initialQuotes() {
    const bySymbol = {};
    for (const list of Object.values(FP.ASSETS)) {
      for (const asset of list) bySymbol[asset.symbol] = { symbol: asset.symbol, price: asset.price, time: 0 };
    }
    return bySymbol;
  }

  function remember(symbol, price) {
    if (typeof price !== 'number' || !Number.isFinite(price)) return;
    const history = FP.priceHistory[symbol] || (FP.priceHistory[symbol] = []);
    history.push(price);
    if (history.length > HISTORY_LENGTH) history.shift();
  }

  function nextPrice(quote) {
    const script = feed.scripts[quote.symbol];
    if (script && script.length) return Number(script.shift());
    const asset = FP.asset(quote.symbol);
    const own = feed.symbols[quote.symbol] || {};
    const drift = own.drift === undefined ? feed.drift : own.drift;
    const volatility = own.volatility === undefined ? feed.volatility : own.volatility;
    const move = quote.price * (drift + volatility * (feed.random() * 2 - 1));
    return Number((quote.price + move).toFixed(asset ? asset.digits : 5));
  }

  // The meter wanders between 5 and 95; the active pair's payout between its own and 4 below.
  function moveMarket(state) {
    const step = Math.round((feed.random() - 0.5) * 6);
    state.marketMeter = Math.min(95, Math.max(5, Math.round(Number(state.marketMeter) || 50) + step));
    if (feed.sequence % 10 !== 0) return;
    const asset = FP.findAsset ? FP.findAsset(state, state.assets.active) : FP.asset(state.assets.active);
    if (!asset || typeof asset.payout !== 'number') return;
    const shift = feed.random() < 0.5 ? -1 : 1;
    state.panel.payoutPercent = Math.min(asset.payout, Math.max(asset.payout - 4, state.panel.payoutPercent + shift));
  }

  FP.tickFeed = function (steps, options) {
    const count = Math.max(1, Math.floor(steps || 1));
    const market = Boolean(options && options.market);
    FP.store.update((state) => {
      for (let i = 0; i < count; i += 1) {
        feed.sequence += 1;
        for (const quote of Object.values(state.quotes.bySymbol)) {
          if (typeof quote.price !== 'number') continue;
          quote.price = nextPrice(quote);
          quote.time = feed.sequence;
          remember(quote.symbol, quote.price);
        }
        if (market) moveMarket(state);
      }
    });
  };

  FP.setPrice = function (symbol, price) {
    FP.store.update((state) => {
      feed.sequence += 1;
      const quote = state.quotes.bySymbol[symbol] || (state.quotes.bySymbol[symbol] = { symbol });
      quote.price = price;
      quote.time = feed.sequence;
      remember(symbol, price);
    });
  };

  // Settings: seed, intervalMs, drift, volatility, market, symbols {SYMBOL: {drift, volatility}}.
  FP.configureFeed = function (options) {
    const settings = options || {};
    if (settings.seed !== undefined) feed.random = FP.seededRandom(Number(settings.seed));
    if (settings.intervalMs !== undefined) feed.intervalMs = Math.max(20, Number(settings.intervalMs));
    if (settings.drift !== undefined) feed.drift = Number(settings.drift);
    if (settings.volatility !== undefined) feed.volatility = Math.max(0, Number(settings.volatility));
    if (settings.market !== undefined) feed.market = Boolean(settings.market);
    Object.entries(settings.symbols || {}).forEach(([symbol, own]) => {
      feed.symbols[symbol] = Object.assign({}, feed.symbols[symbol], own);
    });
    if (feed.timer !== null) FP.startFeed();
  };

  // The next ticks take these prices for the symbol, one a tick, then the walk goes on from there.
  FP.scriptFeed = function (symbol, prices) {
    feed.scripts[symbol] = (feed.scripts[symbol] || []).concat((prices || []).map(Number));
    return feed.scripts[symbol].length;
  };

  FP.startFeed = function () {
    FP.stopFeed();
    feed.timer = setInterval(() => FP.tickFeed(1, { market: feed.market }), feed.intervalMs);
  };

  FP.stopFeed = function () {
    if (feed.timer !== null) clearInterval(feed.timer);
    feed.timer = null;
  };

  FP.feedRunning = () => feed.timer !== null;

  FP.feedState = function () {
    const scripted = {};
    Object.entries(feed.scripts).forEach(([symbol, prices]) => {
      if (prices.length) scripted[symbol] = prices.length;
    });
    return {
      running: FP.feedRunning(),
      intervalMs: feed.intervalMs,
      sequence: feed.sequence,
      drift: feed.drift,
      volatility: feed.volatility,
      market: feed.market,
      symbols: structuredClone(feed.symbols),
      scripted,
    };
  };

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
      feed.intervalMs = DEFAULTS.intervalMs;
      feed.drift = DEFAULTS.drift;
      feed.volatility = DEFAULTS.volatility;
      feed.market = true;
      feed.symbols = {};
      feed.scripts = {};
      FP.priceHistory = {};
      if (options.feedSettings) FP.configureFeed(options.feedSettings);
    },
  });
})();
