// The platform's overlays and notifications: the lightbox and modal layers that the program
// removes, the modal scroll lock they set, and the good-job notification with its close control.
(function () {
  'use strict';
  const FP = window.FakePlatform;
  const h = FP.h;

  // Each kind builds the elements the platform adds for it; the count is what a removal of
  // every dismissible layer takes off the page.
  const OVERLAY_KINDS = {
    // background, wrapper, container and content: four layers, one lightbox.
    lightbox: () => [
      h('div', { class: 'mfp-bg mfp-ready' }),
      h(
        'div',
        { class: 'mfp-wrap mfp-ready' },
        h('div', { class: 'mfp-container' }, h('div', { class: 'mfp-content' }, h('div', { class: 'promo-box' }, 'Deposit bonus +50%')))
      ),
    ],
    ajax: () => [h('div', { class: 'ajax-content' }, h('div', { class: 'ajax-content__body' }, 'Loading offer\u2026'))],
    platform_modal: () => [h('div', { class: 'platform-modal' }, h('div', { class: 'platform-modal__body' }, 'Tournament starts soon'))],
    unlock_location: () => [h('div', { id: 'unlock_new_trading_location_7', class: 'location-modal' }, 'Unlock a new trading location')],
    unlock_banner: () => [h('div', { class: 'unlock-a-new-trading-location' }, 'New trading location available')],
  };
  FP.OVERLAY_KINDS = Object.keys(OVERLAY_KINDS);
  // Every class of layer the platform treats as a dismissible overlay.
  FP.DISMISSIBLE = ".mfp-bg, .mfp-wrap, .mfp-container, .mfp-content, .ajax-content, .platform-modal, " +
    "[id^='unlock_new_trading_location_'], .unlock-a-new-trading-location";

  FP.showOverlay = function (kind) {
    const build = OVERLAY_KINDS[kind];
    if (!build) throw new Error('unknown overlay kind: ' + kind);
    const layers = build();
    document.body.append(...layers);
    // Modal state and scroll lock, as the lightbox library sets them.
    document.documentElement.classList.add('mfp-ready');
    document.body.classList.add('mfp-ready');
    document.body.style.overflow = 'hidden';
    document.body.style.paddingRight = '17px';
    // How many of the new elements are dismissible layers (a lightbox is four).
    let count = 0;
    layers.forEach((layer) => {
      if (layer.matches(FP.DISMISSIBLE)) count += 1;
      count += layer.querySelectorAll(FP.DISMISSIBLE).length;
    });
    return count;
  };

  FP.showGoodJob = function (options) {
    const settings = options || {};
    const container = document.getElementById('fp-notifications');
    const close = settings.close === false
      ? null
      : h('a', {
          href: '#',
          class: 'notification__close js-close-notice',
          onclick: (event) => {
            event.preventDefault();
            FP.record('click', 'notification_close');
            // The page's own close handling.
            event.currentTarget.closest('.notification').remove();
          },
        }, '\u00d7');
    const notification = h(
      'div',
      { class: 'notification notification--good-job' },
      h('div', { class: 'notification__title' }, 'Good job!'),
      h('div', { class: 'notification__text' }, 'You are ready to trade on a real account.'),
      close
    );
    container.append(notification);
    return notification;
  };

  FP.showNotification = function (text) {
    const notification = h('div', { class: 'notification' }, h('div', { class: 'notification__text' }, text || 'Notice'));
    document.getElementById('fp-notifications').append(notification);
    return notification;
  };

  FP.register({
    name: 'overlays',
    reset() {
      document.querySelectorAll(FP.DISMISSIBLE).forEach((element) => element.remove());
      const notifications = document.getElementById('fp-notifications');
      if (notifications) notifications.replaceChildren();
      document.documentElement.classList.remove('mfp-ready');
      document.body.classList.remove('mfp-ready');
      document.body.style.overflow = '';
      document.body.style.paddingRight = '';
    },
  });
})();
