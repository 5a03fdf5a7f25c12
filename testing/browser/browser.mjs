// A real browser engine for the tests: Debian's chromium-headless-shell,
// started on its own with a fresh profile and driven over its DevTools
// protocol. Node 20 runs it with --experimental-websocket; nothing comes from
// npm.
//
//   import { launch } from './browser.mjs';
//   const browser = await launch({ ignoreCertificateErrors: true });
//   const page = await browser.newPage();
//   await page.navigate('https://127.0.0.1:8443/');
//   await page.waitFor(() => page.evaluate('document.readyState === "complete"'));
//   await page.click('form button');   // a pointer click at the button's box
//   await browser.close();            // ends the engine and removes its profile
//
// What the engine sends is its own: the page's referrer policy, fetch
// metadata, cookies and redirects are applied by it, not by the test.
// Environment: QB_BROWSER names another engine program (default
// chromium-headless-shell on PATH).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const ENGINE = process.env.QB_BROWSER || 'chromium-headless-shell';

// How long one protocol command may take before the engine counts as hung.
const COMMAND_MS = 30000;

// Runs the engine ("$@") and waits for it, with its exit code; meanwhile a
// watcher reads the standard input (kept on descriptor 3: an asynchronous
// list reads /dev/null otherwise) and kills the process group at its end.
const GUARD = `exec 3<&0
"$@" 3<&- </dev/null &
engine=$!
{ read -r _ <&3; kill -KILL 0; } &
watcher=$!
code=0
wait "$engine" || code=$?
kill "$watcher" 2>/dev/null
exit "$code"`;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The protocol connection: commands by id, events to whoever waits for them.
class Connection {
  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.pending = new Map();
    this.listeners = new Set();
    socket.addEventListener('message', (event) => {
      const message = JSON.parse(event.data);
      if (message.id && this.pending.has(message.id)) {
        const { resolve, reject, timer } = this.pending.get(message.id);
        this.pending.delete(message.id);
        clearTimeout(timer);
        if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    });
    socket.addEventListener('close', () => {
      for (const { reject, timer } of this.pending.values()) {
        clearTimeout(timer);
        reject(new Error('the browser closed its DevTools connection'));
      }
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no answer to ${method} within ${COMMAND_MS / 1000} s`));
      }, COMMAND_MS);
      this.pending.set(id, { resolve, reject, timer });
      this.socket.send(JSON.stringify(message));
    });
  }
}

// One tab of the browser.
class Page {
  constructor(connection, sessionId) {
    this.connection = connection;
    this.sessionId = sessionId;
  }

  send(method, params = {}) {
    return this.connection.send(method, params, this.sessionId);
  }

  async navigate(url) {
    const result = await this.send('Page.navigate', { url });
    if (result.errorText) throw new Error(`cannot open ${url}: ${result.errorText}`);
  }

  // The value of a JavaScript expression in the page; undefined while the
  // page is being replaced by the next one.
  async evaluate(expression) {
    try {
      const result = await this.send('Runtime.evaluate', { expression, returnByValue: true });
      if (result.exceptionDetails) return undefined;
      return result.result.value;
    } catch (error) {
      if (/context|Cannot find|Inspected target navigated/.test(error.message)) return undefined;
      throw error;
    }
  }

  // Waits until check() gives a value that is not false, null or
  // undefined, and returns it; looks every 50 ms until the bound (for an
  // engine that never gets there, not for a slow machine).
  async waitFor(check, boundMs = 120000) {
    const deadline = Date.now() + boundMs;
    for (;;) {
      const value = await check();
      if (value !== undefined && value !== null && value !== false) return value;
      if (Date.now() > deadline) throw new Error('the page never got there');
      await sleep(50);
    }
  }

  // A person's click: the pointer moves onto the middle of the element's
  // box, presses and lets go. The engine takes it as the person's own
  // action (a trusted event that activates the page).
  async click(selector) {
    const box = await this.waitFor(() =>
      this.evaluate(`(() => {
        const element = document.querySelector(${JSON.stringify(selector)});
        if (!element) return null;
        element.scrollIntoView({ block: 'center', inline: 'center' });
        const r = element.getBoundingClientRect();
        return r.width > 0 && r.height > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
      })()`),
    );
    const at = { x: box.x, y: box.y };
    await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', ...at });
    await this.send('Input.dispatchMouseEvent', {
      type: 'mousePressed', ...at, button: 'left', buttons: 1, clickCount: 1,
    });
    await this.send('Input.dispatchMouseEvent', {
      type: 'mouseReleased', ...at, button: 'left', buttons: 0, clickCount: 1,
    });
  }
}

class Browser {
  constructor(child, profile, connection) {
    this.child = child;
    this.profile = profile;
    this.connection = connection;
  }

  async newPage() {
    const { targetId } = await this.connection.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.connection.send('Target.attachToTarget', {
      targetId, flatten: true,
    });
    const page = new Page(this.connection, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    return page;
  }

  // Ends the engine's whole process group and removes its profile.
  async close() {
    try {
      this.connection.socket.close();
    } catch {
      // already closed
    }
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        // the group is gone already
      }
      await ended;
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// Starts the engine with a fresh profile and connects to it. With
// ignoreCertificateErrors it accepts any server certificate (a test's own
// self-signed one).
export async function launch({ ignoreCertificateErrors = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-browser-'));
  const args = [
    '--headless', '--remote-debugging-port=0', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  // The engine's sandbox needs namespaces that root (as in the test
  // containers) is refused.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  if (ignoreCertificateErrors) args.push('--ignore-certificate-errors');
  args.push('about:blank');
  // Its own process group, so that nothing of it outlives close(); a guard
  // in the group ends the whole group when this program has gone without
  // close() (killed), which it sees as the end of the pipe on its standard
  // input, whose other end only this program holds.
  const child = spawn('sh', ['-c', GUARD, 'sh', ENGINE, ...args], {
    detached: true, stdio: ['pipe', 'ignore', 'pipe'],
  });
  child.stdin.on('error', () => {});  // the guard has gone: nothing to tell it
  let output = '';
  const endpoint = await new Promise((resolve, reject) => {
    child.once('error', (error) => reject(new Error(`cannot start ${ENGINE}: ${error.message}`)));
    child.once('exit', (code) =>
      reject(new Error(code === 127 ? `cannot start ${ENGINE}: ${output.trim()}`
        : `${ENGINE} ended (exit ${code}) before it listened:\n${output}`)));
    child.stderr.on('data', (chunk) => {
      output += chunk;
      const found = /DevTools listening on (ws:\/\/\S+)/.exec(output);
      if (found) resolve(found[1]);
    });
  }).catch((error) => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // it never started, or has ended
    }
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  });
  child.stderr.resume();
  const socket = new WebSocket(endpoint);
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve, { once: true });
    socket.addEventListener('error', () => reject(new Error(`cannot connect to ${endpoint}`)), {
      once: true,
    });
  });
  return new Browser(child, profile, new Connection(socket));
}
