// The page (site/index.html) opened from file:// in headless Chromium,
// driven as a person would: pasting messages, choosing files, saving.
// Every request the page makes is intercepted, and any that is not for the
// page's own file fails the run; so does any dialog or script error.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { after, before, test } = require('node:test');
const puppeteer = require('puppeteer-core');
const {
  FILES, WRAPPINGS, site, scratch, archiveOf, messageOf, noise, mailFixture, MAIL_MEMBERS, testedFixture,
} = require('./fixture.js');

const pageUrl = pathToFileURL(path.join(site, 'index.html')).href;
const names = FILES.map(([name]) => name);
const contents = new Map(FILES);
let browser;
let page;
let dir;
let downloads;
const suggested = [];  // the file name of every download the page began
const requested = [];  // every URL the page asked for
const refused = [];    // those that were not the page's own file
const incidents = [];  // dialogs and script errors

// Chromium of Debian's archive, headless; without its sandbox when run as
// root (CI), where the sandbox cannot start; in a UTF-8 locale, without
// which it cannot open a file whose name is not ASCII.
function launch() {
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
  });
}

before(async () => {
  dir = scratch();
  downloads = fs.mkdtempSync(path.join(dir, 'downloads-'));
  browser = await launch();
  page = await browser.newPage();
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = request.url();
    requested.push(url);
    if (url === pageUrl || url.startsWith('blob:')) {
      request.continue();
    } else {
      refused.push(url);
      request.abort();
    }
  });
  page.on('dialog', async (dialog) => {
    incidents.push(`dialog: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.on('pageerror', (error) => incidents.push(`script error: ${error.message}`));
  const session = await browser.target().createCDPSession();
  session.on('Browser.downloadWillBegin', (event) => suggested.push(event.suggestedFilename));
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  await page.goto(pageUrl);
  await page.waitForSelector('html[data-ready="true"]', { timeout: 20000 });
});

after(async () => {
  if (browser) await browser.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Pastes text into the reading side and presses Read.
async function paste(text) {
  await page.$eval('#read-text', (area, value) => { area.value = value; }, text);
  await page.$eval('#read-message', (m) => { m.textContent = ''; });
  await page.click('#read-button');
  await page.waitForFunction(() => !document.querySelector('#read-result').hidden ||
    document.querySelector('#read-message').classList.contains('error'));
}

// The first archive's table: its rows as text, cell by cell.
const table = () => page.$$eval('#read-result .archive:first-child tbody tr', (rows) =>
  rows.map((row) => [...row.cells].slice(0, 5).map((cell) => cell.textContent)));
const firstTitle = () => page.$eval('#read-result .archive:first-child .archive-title', (t) => t.textContent);

// Every archive shown: its heading, its members' names and statuses, and
// the message that stopped its reading.
const archivesShown = () => page.$$eval('#read-result .archive', (sections) => sections.map((section) => ({
  heading: section.querySelector('h3').textContent,
  labelled: document.getElementById(section.getAttribute('aria-labelledby')) === section.querySelector('h3'),
  members: [...section.querySelectorAll('tbody tr')].map((row) => [row.cells[0].textContent, row.cells[4].textContent]),
  error: section.querySelector('.archive-error').textContent,
})));
const problemsShown = () => page.$eval('#read-problems', (block) =>
  (block.hidden ? [] : [...block.querySelectorAll('li')].map((item) => item.textContent)));
const messageShown = () => page.$eval('#read-message', (m) => ({ error: m.classList.contains('error'), text: m.textContent }));

// Waits for a saved file of that name and returns its bytes.
async function saved(name) {
  const file = path.join(downloads, name);
  for (let i = 0; i < 200 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
  return fs.readFileSync(file);
}

test('reads mail-wrapped and quoted archives, each member byte for byte', async () => {
  const archive = archiveOf(dir, 'files.jov', names).toString('latin1');
  for (const [how, wrap] of WRAPPINGS) {
    const text = wrap(archive);
    await paste(text);
    const rows = await table();
    assert.deepEqual(rows.map((r) => [r[0], r[4]]), names.map((n) => [n, 'ok']), how);
    assert.equal(await firstTitle(), 'files.jov', how);
    // The bytes the page holds for each member.
    const data = await page.evaluate((value) => jov.read(new TextEncoder().encode(value)).members.map((m) => {
      let binary = '';
      for (const b of m.data) binary += String.fromCharCode(b);
      return btoa(binary);
    }), text);
    for (const [i, name] of names.entries()) {
      assert.ok(Buffer.from(data[i], 'base64').equals(contents.get(name)), `${name} ${how}`);
    }
  }
  // A member's Save button saves it under the last component of its name.
  const deep = names.indexOf('dir/sub/deep.txt');
  await page.click(`#read-result button[data-archive="0"][data-index="${deep}"]`);
  assert.ok((await saved('deep.txt')).equals(contents.get('dir/sub/deep.txt')));
});

test('makes byte for byte the archive jov a makes of the chosen files', async () => {
  const chosen = ['notes.txt', 'data.bin', 'empty', 'caf\u00e9 \u00fcn\u00ef.txt'];
  const expected = archiveOf(dir, 'sent.jov', chosen);
  const input = await page.$('#make-files');
  await input.uploadFile(...chosen.map((name) => path.join(dir, name)));
  assert.deepEqual(await page.$$eval('#make-list .name', (items) => items.map((i) => i.textContent)), chosen);
  await page.$eval('#archive-name', (field) => { field.value = 'sent.jov'; });
  await page.click('#make-button');
  await page.waitForSelector('#make-result:not([hidden])');
  assert.equal(await page.$eval('#make-text', (area) => area.value), expected.toString('latin1'));
  await page.click('#make-save');
  assert.ok((await saved('sent.jov')).equals(expected));
});

// Drops files (name, bytes) onto the element as a person's drag would.
async function drop(selector, files) {
  await page.evaluate((target, dropped) => {
    const transfer = new DataTransfer();
    for (const [name, b64] of dropped) {
      transfer.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name));
    }
    document.querySelector(target).dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, selector, files.map(([name, data]) => [name, Buffer.from(data).toString('base64')]));
}

test('reads a dropped message, and makes an archive of dropped files', async () => {
  const message = `Subject: files\r\n\r\n${archiveOf(dir, 'dropped.jov', ['notes.txt', 'empty']).toString('latin1')}`;
  await page.$eval('#read-result', (r) => { r.hidden = true; });
  await drop('#read-drop', [['message.eml', Buffer.from(message, 'latin1')]]);
  await page.waitForSelector('#read-result:not([hidden])');
  assert.deepEqual((await table()).map((r) => [r[0], r[4]]), [['notes.txt', 'ok'], ['empty', 'ok']]);
  assert.equal(await firstTitle(), 'dropped.jov');
  await page.click('#read-result .save-all');
  assert.ok((await saved('notes.txt')).equals(contents.get('notes.txt')));
  assert.equal((await saved('empty')).length, 0);

  await page.click('#make-clear');
  const chosen = ['dir/sub/deep.txt', 'data.bin'];
  await drop('#make-drop', chosen.map((name) => [path.basename(name), contents.get(name)]));
  await page.waitForFunction(() => document.querySelectorAll('#make-list li').length === 2);
  await page.$eval('#archive-name', (field) => { field.value = 'two.jov'; });
  await page.click('#make-button');
  await page.waitForSelector('#make-result:not([hidden])');
  fs.copyFileSync(path.join(dir, 'dir/sub/deep.txt'), path.join(dir, 'deep.txt'));
  assert.equal(await page.$eval('#make-text', (area) => area.value),
    archiveOf(dir, 'two.jov', ['deep.txt', 'data.bin']).toString('latin1'));
});

test('a damaged archive shows the command line\'s message', async () => {
  const archive = archiveOf(dir, 'one.jov', ['data.bin']).toString('latin1');
  const at = archive.indexOf('\n') + 1 + 21;  // a code character of the header
  const damaged = archive.slice(0, at) + String.fromCharCode(archive.charCodeAt(at) + 1) + archive.slice(at + 1);
  for (const text of [damaged, 'Dear all,\nthe archive is attached.\n']) {
    const { message } = messageOf(dir, text);
    await paste(text);
    const shown = await page.$eval('#read-message', (m) => [m.classList.contains('error'), m.textContent]);
    assert.equal(shown[0], true);
    assert.ok(shown[1].startsWith(message.replace('damaged.txt', 'the pasted text')), shown[1]);
    assert.equal(await page.$eval('#read-result', (r) => r.hidden), true);
  }
  // Stored data changed on the way: listed as a CRC error, and said so.
  const line = archive.indexOf('\n') + 1 + 61 * 10 + 31;
  await paste(archive.slice(0, line) + String.fromCharCode(archive.charCodeAt(line) + 1) + archive.slice(line + 1));
  assert.deepEqual((await table()).map((r) => [r[0], r[4]]), [['data.bin', 'crc error']]);
  assert.match(await page.$eval('#read-message.error', (m) => m.textContent), /damaged on the way/);
});

test('names from an archive are shown as text and run nothing', async () => {
  const name = '<img src=x onerror=alert(1)>';
  const title = '<svg onload=alert(2)>.jov';
  fs.writeFileSync(path.join(dir, name), noise(100, 3));
  const archive = archiveOf(dir, title, [name]).toString('latin1');
  await paste(archive);
  assert.deepEqual((await table()).map((r) => r[0]), [name]);
  assert.equal(await firstTitle(), title);
  assert.equal(await page.$$eval('img, svg', (found) => found.length), 0);
  // Saved under its name, which Chromium makes a file name of by turning
  // '<' and '>' into '_'.
  await page.click('#read-result button[data-archive="0"][data-index="0"]');
  assert.ok((await saved(name.replace(/[<>]/g, '_'))).equals(fs.readFileSync(path.join(dir, name))));
});

// Saved messages as mail software writes them (the command line's
// fixtures): each archive in a section of its own, and what the decoding
// met shown in place of blaming the archive.
test('a saved message reads as on the command line: every archive, and the encoding\'s problems', async () => {
  const first = [['note.txt', 'ok'], ['data.bin', 'ok']];
  const cases = [
    // fixture, archives (heading, members), problems, message (a pattern), an error
    ['qp_python.eml', [['Archive one.jov', first]], [], /^$/, false],
    ['two_messages.mbox', [['Archive one.jov', first], ['Archive two.jov', [['second.txt', 'ok']]]], [],
      /^The message holds 2 archives\.$/, false],
    ['base64_cut_short.eml', [['Archive one.jov', first]], ['Base64 text cut short in part 1 (text/plain)'],
      /intact, though the message's encoding is broken/, false],
    ['base64_bad_character.eml', [['Archive one.jov', [['note.txt', 'ok'], ['data.bin', 'crc error']]]],
      ['Bad base64 character in part 1 (text/plain); read up to it'],
      /^1 file was damaged on the way \(see Status\) where the message's encoding is broken/, true],
  ];
  for (const [fixture, archives, problems, message, isError] of cases) {
    const tested = testedFixture(dir, fixture);
    for (const line of problems) assert.ok(tested.stderr.includes(`${line}\n`), `${fixture}: jov t says ${line}`);
    await page.$eval('#read-result', (r) => { r.hidden = true; });
    await drop('#read-drop', [[fixture, mailFixture(fixture)]]);
    await page.waitForSelector('#read-result:not([hidden])');
    const shown = await archivesShown();
    assert.deepEqual(shown.map((a) => [a.heading, a.members]), archives, fixture);
    assert.ok(shown.every((a) => a.labelled && a.error === ''), fixture);
    assert.deepEqual(await problemsShown(), problems, fixture);
    const said = await messageShown();
    assert.match(said.text, message, fixture);
    assert.equal(said.error, isError, fixture);
    assert.ok(!said.text.includes('The archive is damaged'), fixture);
  }
  // The second archive's own buttons save its own files.
  await drop('#read-drop', [['two_messages.mbox', mailFixture('two_messages.mbox')]]);
  await page.waitForFunction(() => document.querySelectorAll('#read-result .archive').length === 2);
  assert.equal(await page.$eval('#read-result .archive:nth-child(2) .save-all', (b) => b.getAttribute('aria-label')),
    'Save all files of two.jov');
  await page.click('#read-result .archive:nth-child(2) .save-all');
  assert.ok((await saved('second.txt')).equals(MAIL_MEMBERS['second.txt']));
  await page.click('#read-result button[data-archive="0"][data-index="1"]');
  assert.ok((await saved('data.bin')).equals(MAIL_MEMBERS['data.bin']));
});

test('a message whose only archive did not decode says why, not that the archive is damaged', async () => {
  // The base64 body broken at its first character: no title line is left.
  const broken = mailFixture('base64_mimetext.eml').toString('latin1').replace(/\n\n([A-Za-z0-9+/])/, '\n\n!$1');
  const { stderr } = messageOf(dir, broken);
  assert.ok(stderr.includes('No archive found in damaged.txt\n'), stderr);
  await paste(broken);
  const said = await messageShown();
  assert.equal(said.error, true);
  assert.ok(said.text.startsWith('No archive found in the pasted text: '), said.text);
  assert.match(said.text, /the message's encoding is broken \(see below\)/);
  assert.deepEqual(await problemsShown(), ['Bad base64 character in part 1 (text/plain); read up to it']);
  assert.equal(await page.$eval('#read-result', (r) => r.hidden), true);
});

test('Save all gives files of the same name distinct names, and each keeps its own bytes', async () => {
  // Later members whose saved name an earlier one took, by the last
  // component or only by case, get " (2)", " (3)" before the extension;
  // a member already named so pushes the next one on.
  const members = [
    ['one/same.txt', 'first\n'], ['two/same.txt', 'second\n'], ['three/Same.txt', 'third\n'],
    ['same (2).txt', 'fourth\n'], ['four/README', 'fifth\n'], ['five/README', 'sixth\n'],
  ];
  for (const [name, text] of members) {
    fs.mkdirSync(path.join(dir, path.dirname(name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  const expected = ['same.txt', 'same (2).txt', 'Same (3).txt', 'same (2) (2).txt', 'README', 'README (2)'];
  await paste(archiveOf(dir, 'same.jov', members.map(([name]) => name)).toString('latin1'));
  const before = suggested.length;
  await page.click('#read-result .archive:first-child .save-all');
  for (const [i, name] of expected.entries()) {
    assert.equal((await saved(name)).toString(), members[i][1], name);
  }
  assert.deepEqual(suggested.slice(before), expected);
});

// WCAG's contrast ratio of two colours given as CSS rgb() text.
function contrast(one, other) {
  const luminance = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

test('error text and the focus ring keep WCAG AA contrast in the light and the dark scheme', async () => {
  await paste('Dear all,\nno archive here.\n');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    // A button reached by the keyboard shows the focus ring.
    await page.focus('#read-text');
    await page.keyboard.press('Tab');
    const colours = await page.evaluate(() => {
      // What an element is seen against: the first ancestor that paints a
      // background, or the page's canvas.
      const probe = document.createElement('div');
      probe.style.background = 'Canvas';
      document.body.append(probe);
      const canvas = getComputedStyle(probe).backgroundColor;
      probe.remove();
      const behind = (element) => {
        for (let at = element.parentElement; at; at = at.parentElement) {
          const colour = getComputedStyle(at).backgroundColor;
          if (!/^rgba\(.*, 0\)$|^transparent$/.test(colour)) return colour;
        }
        return canvas;
      };
      const error = document.querySelector('#read-message.error');
      const focused = document.activeElement;
      return {
        error: getComputedStyle(error).color, errorBehind: behind(error),
        focused: focused.tagName, ring: getComputedStyle(focused).outlineColor,
        ringStyle: getComputedStyle(focused).outlineStyle, ringBehind: behind(focused),
      };
    });
    assert.equal(colours.focused, 'BUTTON', scheme);
    assert.equal(colours.ringStyle, 'solid', scheme);
    const errorRatio = contrast(colours.error, colours.errorBehind);
    const ringRatio = contrast(colours.ring, colours.ringBehind);
    assert.ok(errorRatio >= 4.5, `${scheme}: error text ${colours.error} on ${colours.errorBehind} is ${errorRatio.toFixed(2)}:1`);
    assert.ok(ringRatio >= 3, `${scheme}: focus ring ${colours.ring} on ${colours.ringBehind} is ${ringRatio.toFixed(2)}:1`);
  }
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: '' }]);
});

// Last, after everything above has run in the page.
test('the page asked for nothing but its own file, and no dialog or error came up', () => {
  assert.ok(requested.includes(pageUrl), 'the interception saw the page load');
  assert.deepEqual(refused, []);
  assert.deepEqual(incidents, []);
});
