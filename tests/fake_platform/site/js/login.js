// The sign-in view. The trading page can switch to it in place (the URL changes to one holding
// "login", as when the platform's session expires); login.html is the same view as its own page.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  FP.TRADE_PATH = '/en/demo-trade';
  FP.LOGIN_PATH = '/en/login';

  FP.buildLoginForm = function (onSignIn) {
    return h(
      'form',
      {
        class: 'login-form',
        onsubmit: (event) => {
          event.preventDefault();
          FP.record && FP.record('submit', 'login_form');
          onSignIn();
        },
      },
      h('h1', { class: 'login-form__title' }, 'Sign in'),
      h('label', {}, 'Email', h('input', { type: 'email', name: 'email', autocomplete: 'off' })),
      h('label', {}, 'Password', h('input', { type: 'password', name: 'password', autocomplete: 'off' })),
      h('button', { type: 'submit', class: 'login-form__submit' }, 'Sign in')
    );
  };

  FP.showLogin = function () {
    if (FP.store.getState().session.loginShown) return;
    history.pushState({ fakePlatform: 'login' }, '', FP.LOGIN_PATH + '?return=' + encodeURIComponent(FP.TRADE_PATH));
    FP.store.update((draft) => (draft.session.loginShown = true));
  };

  FP.hideLogin = function () {
    if (!FP.store.getState().session.loginShown) return;
    history.pushState({ fakePlatform: 'trade' }, '', FP.TRADE_PATH + (FP.tradeSearch || ''));
    FP.store.update((draft) => (draft.session.loginShown = false));
  };

  FP.register({
    name: 'login',
    defaults(state) {
      state.session = { loginShown: false };
    },
    render(state) {
      const view = document.getElementById('fp-login');
      document.getElementById('fp-app').hidden = state.session.loginShown;
      view.hidden = !state.session.loginShown;
      FP.region(view, String(state.session.loginShown), () =>
        state.session.loginShown ? FP.buildLoginForm(() => FP.hideLogin()) : null
      );
    },
  });
})();
