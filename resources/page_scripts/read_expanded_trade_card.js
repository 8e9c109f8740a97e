// Body of a function; arguments[0] maps the selector names trade_card, trade_card_header,
// trade_card_details, trade_card_progress, current_time and current_time_zone to selector texts;
// arguments[1] allows a click on the header of a card whose details are hidden. A header click
// toggles the card, so the caller allows it once and again only after a grace period: a card that
// opens slower than one poll would otherwise be closed again by the next poll.
// arguments[2] (milliseconds, optional): after a header click, how long this evaluation itself
// waits for the details to show before it reads, so that a card opening within the click's grace
// period costs no second evaluation. A read that waited so carries the milliseconds it waited as
// `settle_waited_ms` (the caller counts that wait as the polls it stands in for, and drops the key).
// The wait ends early when the card at its place in the list is no longer the one clicked.
// arguments[3] (optional): the `browser_zone_memo` of an earlier read, {key, zone}. Resolving the
// time-zone name builds an Intl formatter, the dearest part of a read; the memo's name is reused
// only while the zone key (the host zone identifier and the local zone text of the Date, both
// read afresh on every call) is unchanged, so a zone change is seen by the very next read. Every
// read returns the memo it used or made as `browser_zone_memo`, for the caller to keep and drop
// from the card.
// arguments[4] (optional): the place of the card to read in the list, 0 (the first) unless given.
// Reads that card of the list, its details and the broker clock in one evaluation.
const sel = arguments[0] || {};
const allowClick = arguments[1] === true;
const settleMs = typeof arguments[2] === 'number' ? arguments[2] : 0;
const zoneMemo = arguments[3] && typeof arguments[3] === 'object' ? arguments[3] : null;
const cardIndex = Number.isInteger(arguments[4]) && arguments[4] > 0 ? arguments[4] : 0;
const isXpath = (text) => text.startsWith('(') || text.startsWith('/') || text.startsWith('./');
const first = (key, root) => {
  const text = sel[key];
  if (!text) return null;
  const base = root || document;
  if (!isXpath(text)) return base.querySelector(text);
  return document.evaluate(text, base, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
};
// The card at `cardIndex` in document order, or null.
const cardAt = () => {
  if (cardIndex === 0) return first('trade_card');
  const text = sel.trade_card;
  if (!text) return null;
  if (!isXpath(text)) return document.querySelectorAll(text)[cardIndex] || null;
  return document.evaluate(text, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotItem(cardIndex);
};
const textOf = (node) => (node ? (node.textContent || '').trim() : null);
const nonEmpty = (value) => (value ? value : null);
const visible = (node) => {
  if (!node || node.getClientRects().length === 0) return false;
  const style = window.getComputedStyle(node);
  return style.visibility !== 'hidden' && style.display !== 'none';
};
// The rest of the line after the label `pattern` matches (case-insensitive), past optional blanks
// and an optional ":"; literal patterns, so no expression is built per read.
const OPEN_TIME = /open time\s*:?\s*(.+)/i;
const CLOSING_TIME = /closing time\s*:?\s*(.+)/i;
const TIME_LEFT = /time left\s*:?\s*(.+)/i;
const afterLabel = (node, pattern) => {
  if (!node) return null;
  const match = (node.textContent || '').match(pattern);
  return match ? match[1].trim() : null;
};

const card = cardAt();
if (!card) return { card_present: false, expanded: false };
const header = first('trade_card_header', card);
const shownDetails = first('trade_card_details', card);
const shown = visible(shownDetails);
let clicked = false;
if (!shown && header && allowClick) {
  header.click();
  clicked = true;
}

// `known`: the details node and whether it shows, as seen in this same turn with nothing clicked
// since; reading only changes nothing, so they are still what a fresh look would find.
const readCard = (known) => {
  const details = known ? known.details : first('trade_card_details', card);
  const rows = card.querySelectorAll('.item-row');
  const summary = rows[0] || null;
  // The first link with a non-blank text (trim removes exactly what \S does not match).
  let asset = null;
  if (summary) {
    const links = summary.querySelectorAll('a');
    for (let i = 0; i < links.length; i++) {
      const text = (links[i].textContent || '').trim();
      if (text !== '') {
        asset = text;
        break;
      }
    }
  }
  const money = rows[1] || null;
  const cells = money ? money.children : null;
  const moneyCell = (index) => {
    const cell = cells ? cells[index] : null;
    return cell ? nonEmpty(textOf(cell)) : null;
  };
  const inDetails = (css) => (details ? details.querySelector(css) : null);
  const forecast = inDetails('.forecast');
  const act = forecast ? forecast.querySelector('.act') : null;
  const timers = details ? details.querySelectorAll('.time-info .timer') : [];
  const progressBar = details ? first('trade_card_progress', details) : null;
  const orderNode = inDetails('.price-info__order');
  let orderId = null;
  if (orderNode) {
    const match = (orderNode.textContent || '').match(/order\s*:\s*(\S+)/i);
    orderId = match ? match[1] : null;
  }
  const prices = {};
  if (details) {
    const items = details.querySelectorAll('.price-info__prices-item');
    for (let i = 0; i < items.length; i++) {
      const text = items[i].textContent || '';
      const colon = text.indexOf(':');
      if (colon < 0) continue;
      const key = text.slice(0, colon).trim().toLowerCase().replace(/\s+/g, '_');
      prices[key] = text.slice(colon + 1).trim();
    }
  }
  const price = (key) => nonEmpty(prices[key]);
  const openTime = afterLabel(timers[0] || null, OPEN_TIME);
  const closingTime = afterLabel(timers[1] || null, CLOSING_TIME);

  const now = new Date();
  const shownTimes = (openTime || '') + ' ' + (closingTime || '');
  const localText = now.toString();
  let zoneKey = null;
  try {
    if (typeof Temporal === 'object' && Temporal && Temporal.Now && typeof Temporal.Now.timeZoneId === 'function') {
      // The identifier alone folds some zones together (GMT and UTC) that the resolved name keeps
      // apart; the Date's own zone text separates them.
      const gmt = localText.indexOf(' GMT');
      const zoneText = gmt >= 0 ? localText.slice(gmt) : localText;
      zoneKey = String(Temporal.Now.timeZoneId()) + '|' + zoneText;
    }
  } catch (error) {
    zoneKey = null;
  }
  let zone = null;
  if (zoneKey !== null && zoneMemo && zoneMemo.key === zoneKey && (typeof zoneMemo.zone === 'string' || zoneMemo.zone === null)) {
    zone = zoneMemo.zone;
  } else {
    try {
      zone = Intl.DateTimeFormat().resolvedOptions().timeZone || null;
    } catch (error) {
      zone = null;
    }
  }
  const clockNode = first('current_time');
  const clockText = textOf(clockNode);
  let clockStatus = 'readable';
  if (!sel.current_time) clockStatus = 'selector_not_supplied';
  else if (!clockNode) clockStatus = 'element_not_present';
  else if (!clockText) clockStatus = 'element_text_empty';

  const detailText = textOf(details);
  const expanded = (known ? known.shown : visible(details)) && detailText !== '';
  return {
    card_present: true,
    expanded: expanded,
    card_text: textOf(card),
    asset: asset,
    payout_percent: summary ? textOf(summary.querySelector('.price-up')) : null,
    stake: moneyCell(0),
    displayed_payout: moneyCell(1),
    displayed_profit: moneyCell(2),
    direction: textOf(act),
    direction_class: act ? act.getAttribute('class') || '' : null,
    open_time: openTime,
    closing_time: closingTime,
    timeframe: textOf(inDetails('.timeframe')),
    time_left: afterLabel(inDetails('.progress-info'), TIME_LEFT),
    progress_width: progressBar ? (progressBar.style.width || '').trim() : null,
    order_id: orderId,
    card_clock_context: {
      observed_at_epoch_ms: now.getTime(),
      observed_at_utc: now.toISOString(),
      observed_at_local: localText,
      browser_timezone: zone,
      // An integer: negating a zero offset would give -0, which is none.
      browser_utc_offset_minutes: 0 - now.getTimezoneOffset(),
      document_language: nonEmpty(document.documentElement.getAttribute('lang')),
      displayed_clock_has_explicit_offset: /(z|[+-]\d{2}:?\d{2})$/i.test(shownTimes),
    },
    broker_page_clock: clockText,
    broker_page_clock_zone: textOf(first('current_time_zone')),
    broker_page_clock_diagnostics: {
      status: clockStatus,
      selector_supplied: Boolean(sel.current_time),
      element_present: clockNode !== null,
    },
    open_price: price('open_price'),
    current_price: price('current_price'),
    closing_price: price('closing_price'),
    difference: price('difference'),
    detail_text: detailText,
    browser_zone_memo: { key: zoneKey, zone: zone },
  };
};

if (!clicked) return readCard({ details: shownDetails, shown: shown });
if (settleMs <= 0 || visible(first('trade_card_details', card))) return readCard();
return new Promise((resolve) => {
  const waitStarted = Date.now();
  const until = waitStarted + settleMs;
  const look = () => {
    if (visible(first('trade_card_details', card)) || cardAt() !== card || Date.now() >= until) {
      const read = readCard();
      if (read && typeof read === 'object') read.settle_waited_ms = Date.now() - waitStarted;
      resolve(read);
    } else {
      setTimeout(look, 5);
    }
  };
  setTimeout(look, 5);
});
