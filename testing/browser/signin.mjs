// A person's organisation sign-in in a real browser engine (browser.mjs):
// from the server's sign-in start, through the provider's login and consent
// pages, to the server's confirmation page, where the person clicks "Sign
// in" with the pointer, until the browser lands on the client's loopback
// address.
//
//   node --experimental-websocket signin.mjs <start-url> <login> <land-prefix>
//        [--ignore-certificate-errors] [--confirm-from=<page-url>]
//
// <start-url>    the server's /api/sso/start?port=... address
// <login>        what the person types into the provider's login page (the
//                test provider's development pages take any password)
// <land-prefix>  where the walk ends: the first page whose address begins
//                with it ("http://127.0.0.1:<port>/")
// --confirm-from=<page-url>
//                the person does not click on the confirmation page: the
//                browser opens <page-url>?confirmation=<the page's
//                confirmation> instead (a page of another site that got hold
//                of it), and the person clicks that page's button
//
// Prints one line of JSON on standard output: {"ok": true, "landed": <the
// address landed on>, "title": ..., "text": ..., "pages": [<the kinds of
// page passed>]} and exits 0;
// or {"ok": false, "error": ..., "url": ..., "title": ..., "text": ...} for
// the page the walk stopped on and exits 1. A usage error exits 2. The
// browser engine is ended in every case.
import { launch } from './browser.mjs';

const USAGE =
  'usage: node --experimental-websocket signin.mjs <start-url> <login> <land-prefix> ' +
  '[--ignore-certificate-errors] [--confirm-from=<page-url>]';

// What a page is to the walk, once it has loaded: the server's confirmation,
// the provider's login or consent page, the page it lands on, or any other
// page (the end of the walk, a failure).
const LOOK = `(() => {
  if (document.readyState !== 'complete' || location.href === 'about:blank') return null;
  if (window.__qbActed) return null;  // the page clicked on, not replaced yet
  const has = (selector) => document.querySelector(selector) !== null;
  const kind = has('form[action="/api/sso/confirm"] button') ? 'confirm'
    : has('form input[name="login"]') ? 'login'
    : has('form button[type="submit"]') ? 'consent'
    : 'other';
  return {
    url: location.href, kind, title: document.title,
    text: document.body ? document.body.innerText.slice(0, 1000) : '',
  };
})()`;

const STEPS = 20;

// Takes the confirmation off the server's page to the page of another site
// and clicks that page's button, which sends it to the server.
async function confirmFrom(page, otherPage) {
  const code = await page.evaluate(
    `document.querySelector('form[action="/api/sso/confirm"] input[name="confirmation"]').value`);
  const url = new URL(otherPage);
  url.searchParams.set('confirmation', code);
  await page.navigate(url.href);
  await page.waitFor(() => page.evaluate(`(() => location.href === ${JSON.stringify(url.href)} &&
    document.readyState === 'complete' && !window.__qbActed)()`));
  await page.evaluate('window.__qbActed = true');
  await page.click('form button');
}

async function walk(page, start, login, landPrefix, otherPage) {
  const pages = [];
  await page.navigate(start);
  for (let step = 0; step < STEPS; ++step) {
    const seen = await page.waitFor(() => page.evaluate(LOOK));
    if (seen.url.startsWith(landPrefix)) {
      return { ok: true, landed: seen.url, title: seen.title, text: seen.text, pages };
    }
    pages.push(seen.kind);
    if (seen.kind === 'other') {
      return { ok: false, error: 'the walk stopped on this page', ...seen, pages };
    }
    // The next look waits for the page that follows this one.
    await page.evaluate('window.__qbActed = true');
    if (seen.kind === 'login') {
      await page.evaluate(`(() => {
        document.querySelector('form input[name="login"]').value = ${JSON.stringify(login)};
        const password = document.querySelector('form input[name="password"]');
        if (password) password.value = 'any';
      })()`);
      await page.click('form button[type="submit"]');
    } else if (seen.kind === 'consent') {
      await page.click('form button[type="submit"]');
    } else if (otherPage) {
      pages.push('another site');
      await confirmFrom(page, otherPage);
    } else {
      await page.click('form[action="/api/sso/confirm"] button');
    }
  }
  return { ok: false, error: `more than ${STEPS} pages`, pages };
}

async function main() {
  const words = process.argv.slice(2).filter((w) => !w.startsWith('--'));
  const flags = process.argv.slice(2).filter((w) => w.startsWith('--'));
  const known = ['--ignore-certificate-errors'];
  const confirmFlag = '--confirm-from=';
  const otherPages = flags.filter((f) => f.startsWith(confirmFlag))
    .map((f) => f.slice(confirmFlag.length));
  if (words.length !== 3 || otherPages.length > 1 || !otherPages.every((p) => URL.canParse(p)) ||
      flags.some((f) => !known.includes(f) && !f.startsWith(confirmFlag))) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  const [start, login, landPrefix] = words;
  if (typeof WebSocket === 'undefined') {
    process.stderr.write('signin.mjs needs node --experimental-websocket\n');
    return 2;
  }
  // Told to stop (a test that gives up on the walk), it ends the engine
  // first, also one that is still starting.
  let browser = null;
  let stopping = false;
  const stop = () => {
    stopping = true;
    if (browser) browser.close().finally(() => process.exit(1));
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  browser = await launch({ ignoreCertificateErrors: flags.includes(known[0]) });
  if (stopping) {
    await browser.close();
    return 1;
  }
  let result;
  try {
    result = await walk(await browser.newPage(), start, login, landPrefix, otherPages[0]);
  } catch (error) {
    result = { ok: false, error: error.message };
  } finally {
    await browser.close();
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
  return result.ok ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    process.stdout.write(`${JSON.stringify({ ok: false, error: error.message })}\n`);
    process.exit(1);
  },
);
