// Speed of the web page's library against the command line (a benchmark,
// not a test):
//
//   cmake --workflow --preset web && node web/bench.js [BUILD_DIR] [RUNS]
//
// BUILD_DIR is the web build (build/web), which holds the site and the
// jov binary; RUNS (5) is how often each step is timed, of which the
// median is shown. It makes 10 MB of sample files (text, tables of
// numbers, and bytes that do not pack), then times
//   making an archive of them: jov a, and jov.create in headless Chromium
//     and in Node;
//   reading an archive of about 10 MB of text: jov p to /dev/null, and
//     jov.read in Chromium and in Node (every member decoded, checked and
//     copied out);
// and prints the times, the ratios to the command line, and the size of
// the site.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const puppeteer = require('puppeteer-core');

const build = path.resolve(process.argv[2] || path.join(__dirname, '..', 'build', 'web'));
const runs = Number(process.argv[3] || 5);
const binary = path.join(build, 'jov');
const site = path.join(build, 'site');

// Sample data, the same on every run.
function random(seed) {
  let x = seed >>> 0;
  return () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0) / 2 ** 32;
}
function prose(size, seed) {
  const next = random(seed);
  const words = 'the of and to in a is that for it as was with be by on not he this are or his from at which but have an they you were her she there been one all we their has would when if so no will more out up into do any your what has man could other than then some these may'.split(' ');
  const parts = [];
  let length = 0;
  while (length < size) {
    const sentence = Array.from({ length: 5 + Math.floor(next() * 15) }, () => words[Math.floor(next() * words.length)]).join(' ');
    parts.push(sentence[0].toUpperCase() + sentence.slice(1) + (next() < 0.1 ? '.\n\n' : '. '));
    length += parts[parts.length - 1].length;
  }
  return Buffer.from(parts.join('')).subarray(0, size);
}
function table(size, seed) {
  const next = random(seed);
  const rows = [];
  let length = 0;
  for (let i = 0; length < size; ++i) {
    rows.push(`${i},${(next() * 1e6).toFixed(2)},${Math.floor(next() * 5000)},item-${Math.floor(next() * 300)}\n`);
    length += rows[rows.length - 1].length;
  }
  return Buffer.from(rows.join('')).subarray(0, size);
}
function noise(size, seed) {
  const next = random(seed);
  return Buffer.from(Array.from({ length: size }, () => Math.floor(next() * 256)));
}

const MB = 1000 * 1000;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function timeNative(args, cwd) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    if (args[0] === 'a') fs.rmSync(path.join(cwd, args[1]), { force: true });  // a new archive each time
    const start = process.hrtime.bigint();
    const run = spawnSync(binary, args, { cwd, stdio: ['ignore', 'ignore', 'ignore'] });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (run.status !== 0) throw new Error(`jov ${args.join(' ')} ended with status ${run.status}`);
  }
  return median(times);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jov-web-bench-'));
  try {
    const files = [
      ['prose.txt', prose(5 * MB, 1)], ['table.csv', table(4 * MB, 2)], ['noise.bin', noise(1 * MB, 3)],
    ];
    for (const [name, data] of files) fs.writeFileSync(path.join(dir, name), data);
    const names = files.map(([name]) => name);
    const inputs = files.map(([name, data]) => ({ name, data: new Uint8Array(data) }));

    // The archive to read: the sample files and as many bytes of noise
    // more (about 5/3 of their size as text: a stored byte often takes a
    // shift character before its code) as it takes for about
    // 10 MB of text.
    spawnSync(binary, ['a', 'once.jov', ...names], { cwd: dir, stdio: 'ignore' });
    const once = fs.statSync(path.join(dir, 'once.jov')).size;
    fs.writeFileSync(path.join(dir, 'more.bin'), noise(Math.max(0, Math.round(((10 * MB - once) * 3) / 5)), 4));
    const readNames = [...names, 'more.bin'];
    spawnSync(binary, ['a', 'read.jov', ...readNames], { cwd: dir, stdio: 'ignore' });
    const readText = fs.readFileSync(path.join(dir, 'read.jov'));

    const native = {
      create: timeNative(['a', 'made.jov', ...names], dir),
      read: timeNative(['p', 'read.jov'], dir),
    };

    // Node.
    const jov = require(path.join(site, 'jov.js'));
    await jov.ready;
    const timeNode = (step) => {
      const times = [];
      for (let i = 0; i < runs; ++i) {
        const start = process.hrtime.bigint();
        step();
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
      }
      return median(times);
    };
    const made = jov.create(inputs, 'made.jov');
    const node = {
      create: timeNode(() => jov.create(inputs, 'made.jov')),
      read: timeNode(() => jov.read(readText)),
    };
    const expected = fs.readFileSync(path.join(dir, 'made.jov'));
    if (!Buffer.from(made).equals(expected)) throw new Error('jov.create did not make what jov a made');

    // Chromium: the data goes into the page once, as base64; only the
    // library's steps are timed there.
    const args = ['--disable-gpu', '--disable-dev-shm-usage'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args,
      env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' } });
    let browserTimes;
    try {
      const page = await browser.newPage();
      await page.goto(pathToFileURL(path.join(site, 'index.html')).href);
      await page.waitForSelector('html[data-ready="true"]');
      browserTimes = await page.evaluate((packed, text, count) => {
        const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const files = packed.map(([name, b64]) => ({ name, data: bytes(b64) }));
        const archive = bytes(text);
        const time = (step) => {
          const times = [];
          for (let i = 0; i < count; ++i) {
            const start = performance.now();
            step();
            times.push(performance.now() - start);
          }
          return times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
        };
        return { create: time(() => jov.create(files, 'made.jov')), read: time(() => jov.read(archive)) };
      }, files.map(([name, data]) => [name, data.toString('base64')]), readText.toString('base64'), runs);
    } finally {
      await browser.close();
    }

    const size = (bytes) => `${(bytes / MB).toFixed(2)} MB`;
    const row = (what, ms, base) => `  ${what.padEnd(34)} ${ms.toFixed(0).padStart(7)} ms  ${(ms / base).toFixed(2).padStart(6)} x jov`;
    const total = files.reduce((sum, [, data]) => sum + data.length, 0);
    console.log(`Median of ${runs} runs.`);
    console.log(`Making an archive of ${size(total)} in ${files.length} files (${size(expected.length)} of text):`);
    console.log(row('jov a', native.create, native.create));
    console.log(row('jov.create, Chromium', browserTimes.create, native.create));
    console.log(row('jov.create, Node', node.create, native.create));
    const readTotal = readNames.reduce((sum, name) => sum + fs.statSync(path.join(dir, name)).size, 0);
    console.log(`Reading an archive of ${size(readText.length)} (${readNames.length} members, ${size(readTotal)} of data):`);
    console.log(row('jov p > /dev/null', native.read, native.read));
    console.log(row('jov.read, Chromium', browserTimes.read, native.read));
    console.log(row('jov.read, Node', node.read, native.read));
    const siteFiles = fs.readdirSync(site);
    const siteSize = siteFiles.reduce((sum, f) => sum + fs.statSync(path.join(site, f)).size, 0);
    console.log(`The site: ${siteFiles.map((f) => `${f} ${fs.statSync(path.join(site, f)).size} bytes`).join(', ')}; ` +
      `${siteSize} bytes in all.`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
