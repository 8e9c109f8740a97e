// The account as the platform's server keeps it (balance, Opened and Closed trades, the order
// ledger, faults for later orders), so a reload or another browser shows the same account. The
// page places an order on a press of call or put, reports the quote it shows at the order's
// expiry (the server settles every order at its expiry, a page open or not), and follows the
// server: every view the server sends is copied into the store, and the page asks
// for a fresh one every POLL_MS, so stakes, credits and Closed cards that the server holds back
// show when their time comes. A placed order that reaches Closed shows the Trade Closed popup.
(function () {
  'use strict';
  const FP = window.FakePlatform;

  const POLL_MS = 100;
  const link = {
    last: null, // the newest view seen
    shownKey: null, // what the store shows of it
    settleTimers: new Map(), // order number -> timer of its settlement
    settling: new Set(), // order numbers whose settlement was sent
    watched: new Set(), // placed orders seen open by this page: their close shows the popup
    polling: false,
    down: false, // the trading room answered 503: the page is being replaced by the error view
  };

  // A call to the server, answered before it returns (the control object's calls are synchronous).
  FP.serverCall = function (method, path, body) {
    const request = new XMLHttpRequest();
    request.open(method, path, false);
    request.setRequestHeader('Content-Type', 'application/json');
    request.send(body === undefined ? null : JSON.stringify(body));
    if (request.status !== 200) throw new Error('fake platform server: ' + path + ' answered ' + request.status + ' ' + request.responseText);
    return JSON.parse(request.responseText);
  };

  function post(path, body) {
    return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), cache: 'no-store' })
      .then((response) => (response.ok ? response.json() : null))
      .then((view) => FP.applyAccount(view))
      .catch(() => null);
  }

  // Views may arrive out of order (a poll answered after a placement): only a newer one counts.
  function newer(view) {
    const last = link.last;
    return !last || view.version > last.version || (view.version === last.version && view.now >= last.now);
  }

  function copyInto(draft, view) {
    draft.balance = view.balance;
    draft.trades.opened = view.opened;
    draft.trades.closed = view.closed;
    draft.trades.nextOrder = view.nextOrder;
  }

  function shownKey(view) {
    return JSON.stringify([view.balance, view.nextOrder, view.opened, view.closed]);
  }

  function quotePrice(symbol) {
    const quote = FP.store && FP.store.getState().quotes.bySymbol[symbol];
    return quote && typeof quote.price === 'number' ? quote.price : null;
  }

  function settle(card) {
    link.settleTimers.delete(card.orderId);
    link.settling.add(card.orderId);
    const price = quotePrice(card.symbol);
    post('/fake/orders/settle', { orderId: card.orderId, closingPrice: price === null ? Number(card.openPrice) : price });
  }

  // Every placed order still open gets one settlement at its expiry (at once when overdue).
  function schedule(view) {
    view.opened.forEach((card) => {
      if (card.expiresAt === undefined || link.settleTimers.has(card.orderId) || link.settling.has(card.orderId)) return;
      link.settleTimers.set(card.orderId, setTimeout(() => settle(card), Math.max(0, card.expiresAt - Date.now())));
    });
  }

  // Takes a view in: remembers it, schedules settlements, shows the popup of every placed order
  // this page saw open that is now in Closed. Gives whether the view was newer.
  function remember(view) {
    if (!view || !newer(view)) return false;
    link.last = view;
    const closed = new Map(view.closed.map((card) => [card.orderId, card]));
    const open = new Set(view.opened.map((card) => card.orderId));
    const popups = [];
    link.watched.forEach((orderId) => {
      if (closed.has(orderId)) popups.push(closed.get(orderId));
      if (!open.has(orderId)) link.watched.delete(orderId);
    });
    view.opened.forEach((card) => {
      if (card.expiresAt !== undefined) link.watched.add(card.orderId);
    });
    schedule(view);
    popups.forEach((card) => FP.showTradeClosedPopup({ payout: card.payout, profit: card.profit }));
    return true;
  }

  // What the server had asked for before this page loaded is not for it: the load's own view is
  // the baseline, so a request made before the first poll still counts as one after the load.
  function takeRequestBaselines(view) {
    if (!view) return;
    if (link.reloads === undefined && view.reloads !== undefined) link.reloads = view.reloads;
    if (link.pathSerial === undefined && view.pathChange) link.pathSerial = view.pathChange.serial;
    if (link.assetSerial === undefined && view.assetChoice) link.assetSerial = view.assetChoice.serial;
    if (link.amountTypePresses === undefined && view.amountTypePresses !== undefined) {
      link.amountTypePresses = view.amountTypePresses;
    }
    if (link.orderButtonSerial === undefined && view.orderButtonPress) link.orderButtonSerial = view.orderButtonPress.serial;
  }

  // A view into the store (a re-render only when what the page shows changed).
  FP.applyAccount = function (view) {
    if (!remember(view)) return false;
    // A refresh the server asked for after this page loaded (its request_page_reload).
    if (view.reloads !== undefined) {
      if (link.reloads === undefined) link.reloads = view.reloads;
      else if (view.reloads !== link.reloads) {
        link.reloads = view.reloads;
        location.reload();
        return true;
      }
    }
    // An address change in place the server asked for (its show_path_in_place).
    if (view.pathChange) {
      if (link.pathSerial === undefined) link.pathSerial = view.pathChange.serial;
      else if (view.pathChange.serial !== link.pathSerial) {
        link.pathSerial = view.pathChange.serial;
        history.pushState({}, '', view.pathChange.path);
      }
    }
    // A pair the server chose for the user (its choose_asset): picked once, as a click on its row.
    if (view.assetChoice) {
      if (link.assetSerial === undefined) link.assetSerial = view.assetChoice.serial;
      else if (view.assetChoice.serial !== link.assetSerial && FP.store && FP.selectAsset) {
        link.assetSerial = view.assetChoice.serial;
        const symbol = view.assetChoice.symbol;
        FP.record('click', 'asset_list_item', symbol);
        FP.store.update((draft) => FP.selectAsset(draft, symbol));
      }
    }
    // A press of the amount-type button the server asked for (its press_amount_type_button): the
    // page's own button clicked once, as the user clicks it.
    if (view.amountTypePresses !== undefined) {
      if (link.amountTypePresses === undefined) link.amountTypePresses = view.amountTypePresses;
      else if (view.amountTypePresses !== link.amountTypePresses) {
        link.amountTypePresses = view.amountTypePresses;
        const button = document.querySelector('.buttons__amount-type');
        if (button) button.click();
      }
    }
    // A press of the call or put button the server asked for (its press_order_button): the page's
    // own button clicked once, as the user clicks it; the order it places is marked as by hand.
    if (view.orderButtonPress) {
      if (link.orderButtonSerial === undefined) link.orderButtonSerial = view.orderButtonPress.serial;
      else if (view.orderButtonPress.serial !== link.orderButtonSerial) {
        link.orderButtonSerial = view.orderButtonPress.serial;
        const button = document.querySelector(view.orderButtonPress.direction === 'put' ? '.btn-put' : '.btn-call');
        if (button) {
          link.pressByHand = true;
          button.click();
          link.pressByHand = false;
        }
      }
    }
    // Payouts the server set (its set_asset_payout), applied once each time they change.
    const payouts = JSON.stringify(view.payouts || {});
    if (payouts !== link.payoutsKey && FP.store && FP.applyAssetPayout) {
      link.payoutsKey = payouts;
      Object.entries(view.payouts || {}).forEach(([symbol, payout]) => FP.applyAssetPayout(symbol, payout));
    }
    const key = shownKey(view);
    if (key !== link.shownKey && FP.store) {
      link.shownKey = key;
      FP.store.update((draft) => copyInto(draft, view));
    }
    return true;
  };

  // For changes made inside a store update: the view goes into the draft directly.
  FP.accountInto = function (draft, view) {
    remember(view);
    link.shownKey = shownKey(view);
    copyInto(draft, view);
    return view;
  };

  FP.configureAccount = function (settings) {
    return FP.serverCall('POST', '/fake/account/configure', settings);
  };

  // The quotes the page shows, {SYMBOL: price}: the server settles at the market's prices.
  function shownQuotes() {
    const quotes = {};
    if (!FP.store) return quotes;
    Object.values(FP.store.getState().quotes.bySymbol).forEach((quote) => {
      if (quote && typeof quote.price === 'number') quotes[quote.symbol] = quote.price;
    });
    return quotes;
  }

  // The platform's error view shown in place of the page's content, without a load: the trading
  // application is gone from the document until the page is loaded again.
  function showErrorViewInPlace() {
    document.title = 'Temporarily unavailable';
    document.body.innerHTML = '<h1>Trading is temporarily unavailable</h1><p>We are reconnecting you.</p>';
  }

  // The stake typed while the server has the trading room go down at the next stake entry: the
  // error view at once, in place, and the server's outage for its duration.
  FP.stakeTyped = function () {
    const faults = link.last ? link.last.faults : null;
    if (link.down || !faults || !(faults.outageAtStakeEntryMs > 0)) return;
    link.down = true;
    FP.serverCall('POST', '/fake/recovery', { stake_entry: true });
    showErrorViewInPlace();
  };

  // The page's regular look at the account, reporting the quotes it shows. A trading room that
  // answers 503 is down: the page gives way to the platform's error view (the page loaded again,
  // or, as the server's answer says, the view shown in place), or keeps its document while its
  // calls fail.
  function poll() {
    if (link.polling || link.down) return;
    link.polling = true;
    fetch('/fake/account', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ quotes: shownQuotes() }), cache: 'no-store' })
      .then((response) => {
        if (response.status === 503) {
          const view = response.headers.get('X-Fake-Outage-View') || 'reload';
          if (view === 'keep_document') return null;
          link.down = true;
          if (view === 'in_place') showErrorViewInPlace();
          else location.reload();
          return null;
        }
        return response.ok ? response.json() : null;
      })
      .then((view) => FP.applyAccount(view))
      .catch(() => null)
      .finally(() => (link.polling = false));
  }

  // A press of call or put: one order with the panel's asset, stake, payout and expiry.
  FP.placeOrder = function (direction) {
    const byHand = link.pressByHand === true;
    // A page whose own script moves it on the press (the server's change_path_at_next_press): the
    // order goes out from the new address.
    const path = link.last && link.last.faults ? link.last.faults.nextPressPath : null;
    if (path) history.pushState({}, '', path);
    const state = FP.store.getState();
    const asset = FP.findAsset(state, state.assets.active);
    const symbol = state.assets.active;
    const catalogued = FP.asset(symbol);
    const digits = catalogued ? catalogued.digits : 5;
    const price = quotePrice(symbol);
    const openPrice = price === null ? 0 : price;
    const seconds = state.panel.durationSeconds;
    const stake = FP.panelStake(state);
    const label = asset ? String(asset.label).replace(/\n/g, ' ') : symbol;
    const openTime = FP.brokerClockText();
    const card = FP.newTrade(
      {
        asset: label,
        stake,
        payoutPercent: state.panel.payoutPercent,
        direction,
        openTime,
        closingTime: FP.clockPlus(openTime, seconds),
        timeframe: FP.durationText(seconds),
        timeLeft: FP.durationText(seconds),
        progress: 0,
        openPrice: openPrice.toFixed(digits),
        currentPrice: openPrice.toFixed(digits),
      },
      null
    );
    card.symbol = symbol;
    card.durationSeconds = seconds;
    return post('/fake/orders', {
      url: location.href,
      asset: label,
      symbol,
      direction,
      stake,
      expiry: FP.panelExpiryText(state),
      expirySeconds: seconds,
      payoutPercent: state.panel.payoutPercent,
      openPrice,
      digits,
      card,
      byHand,
    });
  };

  function clearTimers() {
    link.settleTimers.forEach((timer) => clearTimeout(timer));
    link.settleTimers.clear();
    link.settling.clear();
    link.watched.clear();
  }

  // Fault settings of the reset options, as the server names them.
  const FAULT_OPTIONS = ['deductionDelayMs', 'creditDelayMs', 'closedCardDelayMs', 'nextOutcome', 'ignorePresses'];

  FP.register({
    name: 'account',
    defaults(state) {
      if (link.last) copyInto(state, link.last);
    },
    // A reset makes a fresh account on the server, unless `keepAccount` (what a page load does).
    reset(options) {
      clearTimers();
      link.last = null;
      link.shownKey = null;
      let view;
      if (options.keepAccount) {
        view = FP.serverCall('GET', '/fake/account');
      } else {
        const body = { balance: options.balance === undefined ? 10000 : Number(options.balance) };
        FAULT_OPTIONS.forEach((key) => {
          if (options[key] !== undefined) body[key] = options[key];
        });
        view = FP.serverCall('POST', '/fake/account/reset', body);
      }
      remember(view);
      link.shownKey = shownKey(view);
      takeRequestBaselines(view);
    },
    controls: {
      // The server's account view: {version, now, balance, nextOrder, opened, closed, faults}.
      account() {
        return FP.serverCall('GET', '/fake/account');
      },
      // Every order the server received, oldest first (see README for the record).
      ledger() {
        return FP.serverCall('GET', '/fake/ledger');
      },
      // The next settlement's outcome ("win", "loss", "draw"; null for the price's own).
      forceNextOutcome(outcome) {
        FP.configureAccount({ nextOutcome: outcome === undefined ? null : outcome });
        return true;
      },
      setDeductionDelay(ms) {
        FP.configureAccount({ deductionDelayMs: Number(ms) || 0 });
        return true;
      },
      setCreditDelay(ms) {
        FP.configureAccount({ creditDelayMs: Number(ms) || 0 });
        return true;
      },
      setClosedCardDelay(ms) {
        FP.configureAccount({ closedCardDelayMs: Number(ms) || 0 });
        return true;
      },
      // The next `count` presses of call or put (1 unless given) place nothing.
      ignoreNextPress(count) {
        FP.configureAccount({ ignorePresses: count === undefined ? 1 : Number(count) || 0 });
        return true;
      },
      // Settles an open placed order now, at `closingPrice` or the quote of its asset.
      settleOrder(orderId, closingPrice) {
        const card = FP.store.getState().trades.opened.find((trade) => trade.orderId === Number(orderId));
        const price = closingPrice === undefined || closingPrice === null ? (card ? quotePrice(card.symbol) : null) : Number(closingPrice);
        clearTimeout(link.settleTimers.get(Number(orderId)));
        link.settleTimers.delete(Number(orderId));
        link.settling.add(Number(orderId));
        const view = FP.serverCall('POST', '/fake/orders/settle', { orderId: Number(orderId), closingPrice: price === null ? 0 : price });
        FP.applyAccount(view);
        return view.outcome;
      },
    },
  });

  setInterval(poll, POLL_MS);
})();
