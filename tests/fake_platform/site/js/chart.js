// Chart area: the square layout control with its items, the chart canvas tied to the store the
// way a React page ties it (a component-tree node on the canvas), and the market meter.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  FP.CHART_ID = 'chart-1';

  // The canvas carries a component-tree node whose ancestor provides the store, as the broker's
  // React page does: canvas["__reactFiber$..."].return...memoizedProps.value.store.
  // The store as the canvas's tree hands it out: the page's own, counting the reads that come
  // through the chart (the program's market-data reads), so tests can tell how often it read.
  FP.chartStoreReads = 0;
  const chartStore = {
    getState() {
      FP.chartStoreReads += 1;
      return FP.store.getState();
    },
    subscribe(listener) {
      return FP.store.subscribe(listener);
    },
  };

  function attachComponentTree(canvas) {
    const provider = { memoizedProps: { value: { store: chartStore } }, return: null };
    let node = provider;
    for (let depth = 0; depth < FP.fiberDepth; depth += 1) node = { memoizedProps: {}, return: node };
    canvas['__reactFiber$' + FP.fiberSuffix] = node;
  }

  // The price line of the chart's symbol over its recent ticks, with a grid and the last price.
  function draw(canvas, state) {
    const context = canvas.getContext('2d');
    if (!context) return;
    const symbol = state.chartSettings.chartById[FP.CHART_ID].symbol;
    const quote = state.quotes.bySymbol[symbol];
    const history = (FP.priceHistory[symbol] || []).slice();
    if (!history.length && quote && typeof quote.price === 'number') history.push(quote.price);
    const width = canvas.width;
    const height = canvas.height;
    const right = width - 70;
    context.fillStyle = '#10141f';
    context.fillRect(0, 0, width, height);
    context.strokeStyle = '#1f2637';
    context.lineWidth = 1;
    for (let i = 1; i < 6; i += 1) {
      const y = Math.round((i * height) / 6) + 0.5;
      context.beginPath();
      context.moveTo(0, y);
      context.lineTo(right, y);
      context.stroke();
    }
    if (!history.length) return;
    const low = Math.min(...history);
    const high = Math.max(...history);
    const span = high - low || Math.abs(high) * 0.0001 || 1;
    const yOf = (price) => height - 20 - ((price - low) / span) * (height - 40);
    const xOf = (index) => (history.length === 1 ? right : (index / (history.length - 1)) * right);
    context.strokeStyle = '#3fb68b';
    context.lineWidth = 2;
    context.beginPath();
    history.forEach((price, index) => {
      if (index === 0) context.moveTo(xOf(index), yOf(price));
      else context.lineTo(xOf(index), yOf(price));
    });
    context.stroke();
    const last = history[history.length - 1];
    const asset = FP.asset(symbol);
    context.fillStyle = '#3fb68b';
    context.fillRect(right + 4, yOf(last) - 9, 64, 18);
    context.fillStyle = '#10141f';
    context.font = '12px sans-serif';
    context.fillText(last.toFixed(asset ? asset.digits : 5), right + 8, yOf(last) + 4);
  }

  FP.fiberSuffix = 'fp' + Math.random().toString(36).slice(2, 8);
  FP.fiberDepth = 6;
  // Text of the pending-order price display; null follows the active quote.
  FP.pendingPriceText = null;

  FP.register({
    name: 'chart',
    defaults(state) {
      state.chartSettings = { chartById: { [FP.CHART_ID]: { symbol: 'EURUSD' } } };
      state.chart = { squareOpen: false, layout: 1 };
      state.marketMeterText = null;
    },
    reset() {
          FP.fiberDepth = 6;
      FP.pendingPriceText = null;
    },
    controls: {
      // The meter's text, whatever it is ("72%", "Buy 72.5% / Sell 27.5%", ""); null shows the number again.
      setMarketMeterText(text) {
        FP.store.update((draft) => (draft.marketMeterText = text === null || text === undefined ? null : String(text)));
        return true;
      },
    },
    render(state) {
      const area = document.getElementById('fp-chart');
      const key = [state.chart.squareOpen, state.chart.layout, FP.fiberDepth,
        FP.faultKey('chart_square', 'chart_square_item', 'chart_canvas', 'market_price')].join('|');
      FP.region(area, key, () => {
        const toolbar = h('div', { class: 'chart-toolbar' });
        if (FP.present('chart_square')) {
          const square = h(
            'div',
            {
              class: 'square',
              title: 'Chart layout',
              onclick: () => {
                FP.record('click', 'chart_square');
                if (FP.responsive('chart_square')) FP.store.update((draft) => (draft.chart.squareOpen = !draft.chart.squareOpen));
              },
            },
            h('span', { class: 'square__icon' }, '\u25a3')
          );
          toolbar.append(square);
          if (state.chart.squareOpen) {
            const items = FP.present('chart_square_item')
              ? [1, 2, 4].map((layout) =>
                  h(
                    'div',
                    {
                      class: 'sq__item' + (layout === state.chart.layout ? ' active' : ''),
                      onclick: (event) => {
                        event.stopPropagation();
                        FP.record('click', 'chart_square_item', layout);
                        FP.store.update((draft) => {
                          draft.chart.layout = layout;
                          draft.chart.squareOpen = false;
                        });
                      },
                    },
                    String(layout)
                  )
                )
              : [];
            toolbar.append(h('div', { class: 'square-menu' }, items));
          }
        }
        const container = h('div', { class: 'chart-container', id: FP.CHART_ID });
        if (FP.present('chart_canvas')) {
          const canvas = h('canvas', { class: 'layer plot', width: 640, height: 320 });
          attachComponentTree(canvas);
          container.append(canvas);
        }
        const meter = h(
          'div',
          { class: 'pb' },
          h('span', { class: 'pb__label' }, 'Sentiment'),
          h('span', { class: 'pb__number-start' }),
          h('div', { class: 'pb__bar' }, h('div', { class: 'pb__fill' }))
        );
        const pending = h(
          'div',
          { class: 'pending-price' },
          h('span', { class: 'pending-price__label' }, 'Open price'),
          ' ',
          FP.present('market_price') ? h('span', { class: 'open-time-number' }) : null
        );
        return [toolbar, container, meter, pending];
      });
      // The meter shows its number, or the text a test set (any text, empty included).
      const meter = area.querySelector('.pb__number-start');
      const meterText = state.marketMeterText === null || state.marketMeterText === undefined ? state.marketMeter + '%' : state.marketMeterText;
      if (meter.textContent !== meterText) meter.textContent = meterText;
      const shown = parseFloat(String(meterText).replace(/^[^\d]*/, ''));
      area.querySelector('.pb__fill').style.width = (Number.isFinite(shown) ? Math.min(100, Math.max(0, shown)) : 50) + '%';
      // The pending-order price display follows the active chart's quote unless a test set its text.
      const pendingNode = area.querySelector('.open-time-number');
      if (pendingNode) {
        const activeQuote = state.quotes.bySymbol[state.chartSettings.chartById[FP.CHART_ID].symbol];
        const asset = activeQuote ? FP.asset(activeQuote.symbol) : null;
        pendingNode.textContent =
          FP.pendingPriceText !== null
            ? FP.pendingPriceText
            : activeQuote && typeof activeQuote.price === 'number'
              ? activeQuote.price.toFixed(asset ? asset.digits : 5)
              : '';
      }
      const canvas = area.querySelector('canvas.layer.plot');
      if (canvas) draw(canvas, state);
    },
  });
})();
