// Core of the fake trading platform: seeded randomness, the in-page store, element helpers,
// control faults and the registry of page modules. Every other script registers a module here.
(function () {
  'use strict';

  const FP = (window.FakePlatform = {});

  // mulberry32: small, fast and identical in every browser for a given seed.
  FP.seededRandom = function (seed) {
    let a = seed >>> 0;
    return function () {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  };

  // The page's store, shaped like the broker's own (getState, subscribe), so market-data reads
  // can reach it from the chart canvas the way they reach the real one.
  FP.createStore = function (initial) {
    let state = initial;
    const listeners = new Set();
    return {
      getState: () => state,
      // `change` mutates a draft copy; listeners run once per update.
      update(change) {
        const draft = structuredClone(state);
        change(draft);
        state = draft;
        listeners.forEach((listener) => listener(state));
      },
      replace(next) {
        state = next;
        listeners.forEach((listener) => listener(state));
      },
      subscribe(listener) {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    };
  };

  // h('div', {class: 'a b', id: 'x', onclick: fn}, child, 'text', ...)
  FP.h = function (tag, attrs, ...children) {
    const element = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith('on') && typeof value === 'function') element.addEventListener(key.slice(2), value);
      else if (key === 'html') element.innerHTML = value;
      else element.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      element.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return element;
  };

  // What the user did, as the page saw it; tests read it to tell whether a control was used.
  FP.events = [];
  FP.record = function (type, control, detail) {
    FP.events.push({ type, control, detail: detail === undefined ? null : detail, at: Date.now() });
  };

  // Control faults, keyed by the control's name: missing (not rendered), inert (clicks ignored).
  FP.faults = { missing: new Set(), inert: new Set(), timers: new Map() };
  FP.present = (key) => !FP.faults.missing.has(key);
  FP.responsive = (key) => !FP.faults.inert.has(key);

  // Page modules: {name, defaults(state), render(state), reset?()}; render runs on every update.
  FP.modules = [];
  FP.register = function (module) {
    FP.modules.push(module);
  };

  FP.defaultState = function () {
    const state = {};
    FP.modules.forEach((module) => module.defaults && module.defaults(state));
    return state;
  };

  FP.renderAll = function () {
    const state = FP.store.getState();
    FP.modules.forEach((module) => module.render && module.render(state));
  };

  // Rebuilds a region only when its key changes, so elements keep their identity while nothing
  // structural changed (element handles held by a test stay valid), and are replaced when it did.
  FP.region = function (container, key, build) {
    if (container.dataset.fpKey === key) return false;
    container.dataset.fpKey = key;
    container.replaceChildren(...[].concat(build()).filter(Boolean));
    return true;
  };

  FP.invalidate = function (container) {
    delete container.dataset.fpKey;
  };

  FP.faultKey = function (...keys) {
    return keys.map((key) => (FP.present(key) ? '1' : '0') + (FP.responsive(key) ? '1' : '0')).join('');
  };

  // The page's money notation (the option moneyFormat of reset and configure): its decimal mark,
  // its grouping mark, and whether a whole amount shows without cents. Unset: "10,000.00".
  FP.moneyFormat = null;
  FP.setMoneyFormat = function (format) {
    if (!format) {
      FP.moneyFormat = null;
      return;
    }
    const decimal = format.decimal === ',' ? ',' : '.';
    const group = format.group === undefined ? (decimal === ',' ? '.' : ',') : String(format.group);
    FP.moneyFormat = { decimal, group, wholeWithoutCents: Boolean(format.wholeWithoutCents) };
  };

  // An en-US amount text ("10,000.00") in the page's notation ("10.000,00"; "10.000" without cents).
  function noted(text, whole) {
    const format = FP.moneyFormat;
    const shown = format.wholeWithoutCents && whole ? text.replace(/\.\d+$/, '') : text;
    return shown.replace(/[.,]/g, (mark) => (mark === '.' ? format.decimal : format.group));
  }
  FP.notedMoney = function (text, value) {
    return FP.moneyFormat ? noted(text, Math.round(Math.abs(Number(value)) * 100) % 100 === 0) : text;
  };

  FP.money = function (value) {
    return FP.notedMoney(Number(value).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 }), value);
  };
})();
