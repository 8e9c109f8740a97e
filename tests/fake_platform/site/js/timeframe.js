// Time-frame picker: the modal that the Time control's value opens, with the standard time frames
// of the active asset and the manual hours, minutes and seconds rows (a number field between a
// minus and a plus button each). A click outside the modal or Escape closes it.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  const DEFAULT_OPTIONS = [
    { label: 'S30', seconds: 30 },
    { label: 'M1', seconds: 60 },
    { label: 'M3', seconds: 180 },
    { label: 'M5', seconds: 300 },
    { label: 'M30', seconds: 1800 },
    { label: 'H1', seconds: 3600 },
  ];
  const ROWS = [
    { name: 'hours', title: 'Hours', max: 23 },
    { name: 'minutes', title: 'Minutes', max: 59 },
    { name: 'seconds', title: 'Seconds', max: 59 },
  ];

  // Options of the last reset that shape the picker (see reset below).
  const pending = { options: DEFAULT_OPTIONS, stepDelayMs: 0 };
  // A manual step the page has taken but not shown yet; clicks meanwhile are ignored.
  let stepTimer = null;

  const pad = (value) => String(value).padStart(2, '0');

  function splitSeconds(total) {
    return [Math.floor(total / 3600), Math.floor((total % 3600) / 60), total % 60];
  }

  function container() {
    let element = document.getElementById('fp-timeframes');
    if (!element) {
      element = h('div', { id: 'fp-timeframes' });
      document.body.append(element);
    }
    return element;
  }

  FP.openTimeframes = function () {
    FP.store.update((draft) => {
      draft.timeframe.open = true;
      draft.timeframe.manual = splitSeconds(draft.panel.durationSeconds);
    });
  };

  FP.closeTimeframes = function () {
    if (FP.store.getState().timeframe.open) FP.store.update((draft) => (draft.timeframe.open = false));
  };

  function applyStep(index, delta) {
    FP.store.update((draft) => {
      const manual = draft.timeframe.manual;
      manual[index] = Math.min(ROWS[index].max, Math.max(0, manual[index] + delta));
      draft.panel.durationSeconds = manual[0] * 3600 + manual[1] * 60 + manual[2];
    });
  }

  function stepButton(index, delta) {
    const key = delta > 0 ? 'manual_time_increment' : 'manual_time_decrement';
    const rowKey = key + '_' + ROWS[index].name;
    if (!FP.present(key) || !FP.present(rowKey)) return null;
    return h(
      'a',
      {
        href: '#',
        class: delta > 0 ? 'btn-plus' : 'btn-minus',
        onclick: (event) => {
          event.preventDefault();
          FP.record('click', rowKey, stepTimer === null ? 'applied' : 'ignored');
          if (!FP.responsive(key) || !FP.responsive(rowKey) || stepTimer !== null) return;
          const delay = FP.store.getState().timeframe.stepDelayMs;
          if (delay <= 0) return applyStep(index, delta);
          stepTimer = setTimeout(() => {
            stepTimer = null;
            applyStep(index, delta);
          }, delay);
        },
      },
      delta > 0 ? '+' : '\u2212'
    );
  }

  function manualRow(index) {
    return h(
      'div',
      { class: 'rw', 'data-row': ROWS[index].name },
      h('span', { class: 'rw__title' }, ROWS[index].title),
      stepButton(index, -1),
      FP.present('manual_time_input')
        ? h('div', { class: 'input-field-wrapper' }, h('input', { type: 'text', inputmode: 'numeric', value: '00' }))
        : null,
      stepButton(index, 1)
    );
  }

  function optionItem(option) {
    return h(
      'div',
      {
        class: 'dops__timeframes-item',
        onclick: () => {
          FP.record('click', 'timeframe_option', option.label);
          FP.store.update((draft) => {
            draft.panel.durationSeconds = option.seconds;
            draft.timeframe.manual = splitSeconds(option.seconds);
          });
        },
      },
      option.label
    );
  }

  // The active asset's own time frames (its row's `timeframes`), else the page's.
  function offeredOptions(state) {
    const asset = FP.findAsset ? FP.findAsset(state, state.assets.active) : null;
    return asset && Array.isArray(asset.timeframes) ? asset.timeframes : state.timeframe.options;
  }

  function buildModal(state) {
    const options = FP.present('timeframe_option') ? offeredOptions(state).map(optionItem) : [];
    const rows = FP.present('manual_time_rows') ? ROWS.map((row, index) => manualRow(index)) : [];
    return h(
      'div',
      { class: 'trading-panel-modal' },
      h(
        'div',
        { class: 'trading-panel-modal__in' },
        h('div', { class: 'dops__timeframes' }, options),
        h('div', { class: 'dops__manual' }, rows)
      )
    );
  }

  // A click anywhere outside the open modal closes it (the Time value's own click stops there).
  document.addEventListener('click', (event) => {
    const modal = document.querySelector('#fp-timeframes .trading-panel-modal');
    if (modal && !modal.contains(event.target)) FP.closeTimeframes();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') FP.closeTimeframes();
  });

  FP.register({
    name: 'timeframe',
    defaults(state) {
      state.timeframe = { open: false, options: pending.options, manual: [0, 1, 0], stepDelayMs: pending.stepDelayMs };
    },
    // Options: timeframes ([{label, seconds}], in page order), manualStepDelayMs (how long the
    // page takes to show one manual step).
    reset(options) {
      if (stepTimer !== null) clearTimeout(stepTimer);
      stepTimer = null;
      pending.options = options.timeframes || DEFAULT_OPTIONS;
      pending.stepDelayMs = Math.max(0, Number(options.manualStepDelayMs) || 0);
    },
    render(state) {
      const tf = state.timeframe;
      const key = [tf.open, JSON.stringify(offeredOptions(state)),
        FP.faultKey('timeframe_option', 'manual_time_rows', 'manual_time_input', 'manual_time_increment',
          'manual_time_decrement', ...ROWS.flatMap((row) => ['manual_time_increment_' + row.name, 'manual_time_decrement_' + row.name]))].join('|');
      const root = container();
      FP.region(root, key, () => (tf.open ? buildModal(state) : []));
      // The fields change in place, so handles on the rows stay valid while the user steps.
      root.querySelectorAll('.rw').forEach((row, index) => {
        const input = row.querySelector('input');
        if (!input) return;
        const text = pad(tf.manual[index]);
        if (input.getAttribute('value') !== text) input.setAttribute('value', text);
        input.value = text;
      });
    },
  });
})();
