// Boot and the test-only control object. Tests drive the page through window.__platform over
// CDP (values as JSON arguments); the page itself never calls it.
(function () {
  'use strict';
  const FP = window.FakePlatform;

  function rerender() {
    FP.renderAll();
  }

  function clearFaultTimers() {
    FP.faults.timers.forEach((timer) => clearTimeout(timer));
    FP.faults.timers.clear();
  }

  function setFault(set, key, on) {
    if (on === false) set.delete(key);
    else set.add(key);
    rerender();
  }

  // Options of reset(); every one is optional and the defaults are the page's default trading
  // state (all controls present and ready, Trades open on Closed, no overlays).
  function applyOptions(draft, options) {
    if (options.timeMode !== undefined) draft.panel.timeMode = options.timeMode;
    if (options.amountMode !== undefined) draft.panel.amountMode = options.amountMode;
    if (options.percentageMode !== undefined) draft.panel.percentageMode = Boolean(options.percentageMode);
    if (options.amountText !== undefined) draft.panel.amountText = String(options.amountText);
    if (options.tradesOpen !== undefined) draft.trades.open = Boolean(options.tradesOpen);
    if (options.tradesTab !== undefined) draft.trades.tab = options.tradesTab;
    if (options.sidebarVariant !== undefined) draft.trades.sidebarVariant = options.sidebarVariant;
    if (options.balance !== undefined) FP.accountInto(draft, FP.configureAccount({ balance: Number(options.balance) }));
    if (options.durationSeconds !== undefined) draft.panel.durationSeconds = Math.max(1, Math.round(Number(options.durationSeconds)));
    if (options.decimalComma !== undefined) {
      draft.panel.decimalComma = Boolean(options.decimalComma);
      // The decimal-comma input shows its amount with a comma, as "1,00".
      if (draft.panel.decimalComma && options.amountText === undefined) draft.panel.amountText = '1,00';
    }
    if (options.marketMeter !== undefined) draft.marketMeter = Number(options.marketMeter);
    if (options.balanceText !== undefined) draft.balanceText = options.balanceText === null ? null : String(options.balanceText);
    if (options.marketMeterText !== undefined) draft.marketMeterText = options.marketMeterText === null ? null : String(options.marketMeterText);
    if (options.assetCategory !== undefined) draft.assets.category = options.assetCategory;
    if (options.pair !== undefined) FP.selectAsset(draft, options.pair);
    if (options.assetPanelOpen !== undefined) draft.assets.panelOpen = Boolean(options.assetPanelOpen);
    if (options.chartSquareOpen !== undefined) draft.chart.squareOpen = Boolean(options.chartSquareOpen);
    // {decimal: "," , group: ".", wholeWithoutCents: true}: balance, cards and popups in that notation.
    if (options.moneyFormat !== undefined) FP.setMoneyFormat(options.moneyFormat);
  }

  const platform = {
    // Back to a fresh page with the given options; clears faults, overlays, notifications and
    // the event log, and makes a fresh account on the server unless keepAccount. Options: see
    // applyOptions, plus seed, feed ("running" | "paused"), missing [keys], inert [keys],
    // overlays [kinds], goodJob (true | {close: false}), login, and the account's own (balance,
    // deductionDelayMs, creditDelayMs, closedCardDelayMs, nextOutcome, ignorePresses).
    reset(options) {
      const settings = options || {};
      clearFaultTimers();
      FP.faults.missing = new Set(settings.missing || []);
      FP.faults.inert = new Set(settings.inert || []);
      FP.modules.forEach((module) => module.reset && module.reset(settings));
      FP.events.length = 0;
      const state = FP.defaultState();
      FP.setMoneyFormat(null);
      applyOptions(state, settings);
      if (location.pathname !== FP.TRADE_PATH) history.replaceState({ fakePlatform: 'trade' }, '', FP.TRADE_PATH + FP.tradeSearch);
      // Every region is rebuilt: handles from before a reset are stale, as after a reload.
      document.querySelectorAll('[data-fp-key]').forEach((region) => FP.invalidate(region));
      FP.store.replace(state);
      if (settings.feed === 'running') FP.startFeed();
      else FP.stopFeed();
      (settings.overlays || []).forEach((kind) => FP.showOverlay(kind));
      if (settings.goodJob) FP.showGoodJob(settings.goodJob === true ? {} : settings.goodJob);
      if (settings.login) FP.showLogin();
      return true;
    },
    configure(options) {
      FP.store.update((draft) => applyOptions(draft, options || {}));
      return true;
    },
    state() {
      return structuredClone(FP.store.getState());
    },
    events() {
      return FP.events.map((event) => ({ ...event }));
    },
    clearEvents() {
      FP.events.length = 0;
      return true;
    },
    clicks(control) {
      return FP.events.filter((event) => event.type === 'click' && (control === undefined || event.control === control)).length;
    },

    // Price feed.
    setPrice(symbol, price) {
      FP.setPrice(symbol, price);
      return true;
    },
    // Reads of the store through the chart canvas's component tree since the page loaded.
    chartStoreReads() {
      return FP.chartStoreReads;
    },
    // Steps the feed by hand (paused or not); {market: true} moves the meter and payout too.
    tickFeed(steps, options) {
      FP.tickFeed(steps, options);
      return FP.store.getState().quotes.bySymbol[FP.store.getState().assets.active].price;
    },
    startFeed(options) {
      FP.configureFeed(options || {});
      FP.startFeed();
      return true;
    },
    stopFeed() {
      FP.stopFeed();
      return true;
    },
    configureFeed(options) {
      FP.configureFeed(options || {});
      return FP.feedState();
    },
    scriptFeed(symbol, prices) {
      return FP.scriptFeed(symbol, prices);
    },
    feedState() {
      return FP.feedState();
    },

    // Sign-in view.
    showLogin() {
      FP.showLogin();
      return location.href;
    },
    hideLogin() {
      FP.hideLogin();
      return location.href;
    },

    // Overlays and notifications; each returns what it added.
    overlayKinds() {
      return FP.OVERLAY_KINDS.slice();
    },
    showOverlay(kind) {
      return FP.showOverlay(kind);
    },
    showOverlays(kinds) {
      return (kinds || FP.OVERLAY_KINDS).reduce((count, kind) => count + FP.showOverlay(kind), 0);
    },
    overlayCount() {
      return document.querySelectorAll(FP.DISMISSIBLE).length;
    },
    showGoodJob(options) {
      FP.showGoodJob(options || {});
      return document.querySelectorAll('.notification--good-job').length;
    },
    // Visible good-job notifications (present and not hidden by any style rule).
    visibleGoodJobCount() {
      return Array.from(document.querySelectorAll('.notification--good-job')).filter(
        (element) => getComputedStyle(element).display !== 'none'
      ).length;
    },
    showNotification(text) {
      FP.showNotification(text);
      return true;
    },

    // Control faults, by control key (see README): missing, slow to appear, or unresponsive.
    setMissing(key, missing) {
      setFault(FP.faults.missing, key, missing);
      return true;
    },
    delayControl(key, delayMs) {
      setFault(FP.faults.missing, key, true);
      const previous = FP.faults.timers.get(key);
      if (previous) clearTimeout(previous);
      FP.faults.timers.set(
        key,
        setTimeout(() => {
          FP.faults.timers.delete(key);
          setFault(FP.faults.missing, key, false);
        }, Math.max(0, Number(delayMs) || 0))
      );
      return true;
    },
    setInert(key, inert) {
      setFault(FP.faults.inert, key, inert);
      return true;
    },

    // Modes, directly (without a click).
    setPercentageMode(on) {
      return platform.configure({ percentageMode: on });
    },
    setAmountMode(mode) {
      return platform.configure({ amountMode: mode });
    },
    setTimeMode(mode) {
      return platform.configure({ timeMode: mode });
    },
    // The decimal-comma amount input: shows "1,00" and drops a typed point.
    setDecimalCommaInput(on) {
      const result = platform.configure({ decimalComma: on !== false });
      // The panel keeps its input element across renders, so its shown text follows by hand.
      const input = document.querySelector('.block--bet-amount input');
      if (input) input.value = FP.store.getState().panel.amountText;
      return result;
    },
    setTradesOpen(open) {
      return platform.configure({ tradesOpen: open });
    },
    setTradesTab(tab) {
      return platform.configure({ tradesTab: tab });
    },
    setSidebarVariant(variant) {
      return platform.configure({ sidebarVariant: variant });
    },
    // Moves the store this many component-tree levels above the chart canvas.
    setStoreDepth(depth) {
      FP.fiberDepth = Math.max(0, Number(depth) || 0);
      rerender();
      return true;
    },
  };

  // The faults the server keeps across reloads (its /fake/recovery levers), marked on the page:
  // {panelBlank, missing: [control keys], frozen}.
  function applyServerFaults() {
    const text = document.documentElement.dataset.recovery;
    if (!text) return;
    const faults = JSON.parse(text);
    (faults.missing || []).forEach((key) => FP.faults.missing.add(key));
    if (faults.panelBlank) FP.panelBlank = true;
    if (faults.frozen) {
      FP.stopFeed();
      FP.freezeClock(true);
    }
    rerender();
  }

  function boot() {
    const params = new URLSearchParams(location.search);
    FP.tradeSearch = location.search;
    FP.TRADE_PATH = location.pathname;
    const state = FP.defaultState();
    FP.store = FP.createStore(state);
    FP.store.subscribe(rerender);
    // A page load shows the server's account as it is.
    // The server marks the page when its market should be live from the start (scripts/run).
    const feed = params.get('feed') || document.documentElement.dataset.feed || 'paused';
    // Options the server serves every trading page with (its set_page_options), under the query's.
    const served = JSON.parse(document.documentElement.dataset.pageOptions || '{}');
    platform.reset({ ...served, seed: params.has('seed') ? Number(params.get('seed')) : served.seed || 1, feed, keepAccount: true });
    // Modules add their own calls (`controls` of a registered module).
    FP.modules.forEach((module) => module.controls && Object.assign(platform, module.controls));
    window.__platform = platform;
    applyServerFaults();
    // A served page whose balance fills in late after the load.
    const hiddenMs = Number(served.balanceHiddenMs) || 0;
    if (hiddenMs > 0) {
      platform.setBalanceText('');
      setTimeout(() => platform.setBalanceText(null), hiddenMs);
    }
    document.documentElement.dataset.platformReady = 'true';
  }

  boot();
})();
