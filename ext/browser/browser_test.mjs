// Browser tests of the administration and status pages: the real orvane binary serving a
// copy of the sample home, driven through the system's chromium with playwright-core.
// Skips (exit 77) when chromium or playwright-core is not installed here.
//   node browser_test.mjs ORVANE_BINARY SOURCE_DIR OUTPUT_DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [binary, source, output] = process.argv.slice(2);
const SKIP = 77;

function skip(why) {
    console.log(`SKIPPED: ${why}`);
    process.exit(SKIP);
}

function which(name) {
    for (const dir of (process.env.PATH || '').split(':')) {
        const file = path.join(dir, name);
        try {
            fs.accessSync(file, fs.constants.X_OK);
            return file;
        } catch {}
    }
    return null;
}

const chromium = which('chromium') || which('chromium-browser');
if (!chromium) skip('needs chromium on PATH (apt-get install chromium)');
let playwright;
try {
    playwright = await import('playwright-core');
} catch {
    skip('needs playwright-core (npm install in ext/browser)');
}

function freePort() {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-browser-'));
fs.cpSync(path.join(source, 'site'), home, { recursive: true });
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
fs.writeFileSync(path.join(home, 'ovwin.ini'), `[PORT]\nVALUE=${port}\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n`);
const server = spawn(binary, ['-C', home, '--headless'], { stdio: ['ignore', 'ignore', 'ignore'] });
fs.mkdirSync(output, { recursive: true });

async function answers() {
    for (let i = 0; i < 200; i++) {
        try {
            const r = await fetch(`${base}/server-status?json`);
            if (r.ok) return true;
        } catch {}
        await new Promise((r) => setTimeout(r, 50));
    }
    return false;
}

let failures = 0;
function check(condition, what) {
    console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
    if (!condition) failures++;
}

// A page on another origin that posts to the action page, as a cross-site form would.
const otherPort = await freePort();
const other = http.createServer((request, response) => {
    const token = new URL(request.url, 'http://x').searchParams.get('token') || '';
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(`<form id="f" method="post" action="${base}/admin/action">` +
        `<input name="token" value="${token}"><input name="action" value="cycle"></form>`);
}).listen(otherPort, '127.0.0.1');

let browser;
try {
    if (!(await answers())) throw new Error('the server did not answer');
    browser = await playwright.chromium.launch({ executablePath: chromium, headless: true });

    // Without credentials the realm asks for them.
    const refused = await fetch(`${base}/admin/`);
    check(refused.status === 401 && /Basic realm="Administration"/.test(refused.headers.get('www-authenticate')),
        'without credentials /admin asks for the realm Administration');

    const context = await browser.newContext({ httpCredentials: { username: 'admin', password: 'orchid' } });
    const page = await context.newPage();

    // Signing in through the realm.
    const overview = await page.goto(`${base}/admin/`);
    check(overview.status() === 200, 'admin:orchid opens the overview');
    check((await page.title()).startsWith('Overview'), 'the overview page is shown');
    await page.screenshot({ path: path.join(output, 'admin-overview.png'), fullPage: true });
    for (const name of ['hosts', 'config', 'logs']) {
        const r = await page.goto(`${base}/admin/${name}`);
        check(r.status() === 200, `the ${name} page opens`);
        await page.screenshot({ path: path.join(output, `admin-${name}.png`), fullPage: true });
    }
    const phone = await browser.newContext({
        httpCredentials: { username: 'admin', password: 'orchid' },
        viewport: { width: 390, height: 844 }, isMobile: true,
    });
    const small = await phone.newPage();
    await small.goto(`${base}/admin/`);
    const wide = await small.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= 390, `the overview fits a phone's width (${wide}px)`);
    await small.screenshot({ path: path.join(output, 'admin-phone.png'), fullPage: true });
    await phone.close();

    // The counters refresh by themselves.
    await page.goto(`${base}/admin/`);
    const before = await page.textContent('#counters');
    for (let i = 0; i < 5; i++) await fetch(`${base}/index.htm`);
    await page.waitForFunction((old) => document.querySelector('#counters').textContent !== old, before,
        { timeout: 6000 }).then(() => check(true, 'the overview counters refresh'),
        () => check(false, 'the overview counters refresh'));

    // A GET of the action page does nothing.
    const token = await page.getAttribute('input[name=token]', 'value');
    const get = await page.goto(`${base}/admin/action?action=cycle&token=${token}`);
    check(get.status() === 403, 'a GET of an action is refused with 403');

    // A cross-site form, even one that knows the token, is refused.
    await page.goto(`http://127.0.0.1:${otherPort}/?token=${token}`);
    const [crossSite] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('f').submit())]);
    check(crossSite.status() === 403, 'a cross-site POST is refused with 403');

    // The status page updates every second.
    const status = await context.newPage();
    await status.goto(`${base}/server-status`);
    await status.waitForFunction(() => document.getElementById('total').textContent !== '0', null, { timeout: 5000 });
    const first = Number(await status.textContent('#total'));
    for (let i = 0; i < 10; i++) await fetch(`${base}/index.htm`);
    await status.waitForFunction((n) => Number(document.getElementById('total').textContent) > n + 5, first,
        { timeout: 5000 }).then(() => check(true, 'the status page shows new requests'),
        () => check(false, 'the status page shows new requests'));
    await status.waitForFunction(() => document.getElementById('line-req').getAttribute('points').split(' ').length > 1,
        null, { timeout: 5000 }).then(() => check(true, 'the chart draws a line'), () => check(false, 'the chart draws a line'));
    await status.screenshot({ path: path.join(output, 'status.png'), fullPage: true });

    // Restart from the page; the page comes back to the overview once the server answers.
    await page.goto(`${base}/admin/`);
    await Promise.all([page.waitForNavigation(), page.click('button:has-text("Restart")')]);
    check((await page.title()).startsWith('Restarting'), 'Restart shows its page');
    await page.screenshot({ path: path.join(output, 'admin-restarting.png'), fullPage: true });
    await page.waitForFunction(() => document.title.startsWith('Overview'), null, { timeout: 15000 })
        .then(() => check(true, 'the server came back and the overview is shown again'),
            () => check(false, 'the server came back and the overview is shown again'));
    const log = fs.readFileSync(path.join(home, 'logs', 'orvane.log'), 'utf8');
    check(log.includes('ovadmin: restart asked by admin'), 'the server log names the restart');

    // Shutting down asks first.
    await Promise.all([page.waitForNavigation(), page.click('button:has-text("Shut down")')]);
    check((await page.textContent('h2')).includes('Shut down the server?'), 'shut down asks for confirmation');
    await page.screenshot({ path: path.join(output, 'admin-confirm.png'), fullPage: true });
} catch (error) {
    check(false, `the run ended early: ${error.message}`);
} finally {
    if (browser) await browser.close();
    other.close();
    server.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed; screenshots in ${output}` : `all checks passed; screenshots in ${output}`);
process.exit(failures ? 1 : 0);
