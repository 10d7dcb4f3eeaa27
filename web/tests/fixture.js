// What the web tests share: a scratch directory of sample files, archives
// of them made by the jov binary of the build (JOV_BINARY), and the ways a
// mail message carries an archive.
'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const binary = process.env.JOV_BINARY;
const site = process.env.JOV_SITE;
assert.ok(binary && site, 'JOV_BINARY and JOV_SITE name the jov binary and the site (ctest sets them)');

// Bytes that packing cannot shrink, the same on every run.
function noise(size, seed) {
  const bytes = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// Sample files: text that packs over several blocks, noise that is stored,
// an empty file, a file two directories down, and a name in UTF-8.
const FILES = [
  ['notes.txt', Buffer.from(Array.from({ length: 4000 }, (_, i) => `line ${i}: the quick brown fox ${i % 7}\n`).join(''))],
  ['data.bin', Buffer.from(noise(20000, 7))],
  ['empty', Buffer.alloc(0)],
  ['dir/sub/deep.txt', Buffer.from('deep\r\ninside\n')],
  ['caf\u00e9 \u00fcn\u00ef.txt', Buffer.from('\u00e9t\u00e9\n')],
];

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'jov-web-'));
  for (const [name, data] of FILES) {
    fs.mkdirSync(path.join(dir, path.dirname(name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), data);
  }
  return dir;
}

// Runs the jov binary in dir: { status, stdout, stderr }.
function jov(dir, ...args) {
  const run = spawnSync(binary, args, { cwd: dir, input: '', encoding: 'latin1' });
  assert.equal(run.error, undefined);
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// The archive that jov a archiveName names... writes in dir.
function archiveOf(dir, archiveName, names) {
  const run = jov(dir, 'a', archiveName, ...names);
  assert.equal(run.status, 0, run.stderr);
  return fs.readFileSync(path.join(dir, archiveName));
}

// What jov t reports for text: its stderr, and its message: the last line
// before the count of files processed (a fatal error ends the run with
// its message, "No archive found in NAME" comes before the count).
function messageOf(dir, text) {
  fs.writeFileSync(path.join(dir, 'damaged.txt'), text);
  const run = jov(dir, 't', 'damaged.txt');
  assert.notEqual(run.status, 0, 'jov t finds the damage');
  const lines = run.stderr.trim().split('\n').filter((line) => !/^ *\d+ file\(s\) processed\.$/.test(line));
  return { stderr: run.stderr, message: lines.pop() };
}

// The ways an archive arrives: name, and the text around it.
const crlf = (text) => text.replace(/\r?\n/g, '\r\n');
const prefixed = (prefix) => (text) => text.replace(/^/gm, prefix);
const MAIL = (text) => 'From: someone@example.org\nTo: you@example.org\nSubject: the files\n' +
  'Content-Type: text/plain; charset=us-ascii\n\nHere are the files.\n\n' + text + '\n-- \nsomeone\n';
const WRAPPINGS = [
  ['as it is', (t) => t],
  ['in a mail message with CR LF line ends', (t) => crlf(MAIL(t))],
  ['quoted in a reply', (t) => 'On Monday someone wrote:\n' + prefixed('> ')(MAIL(t))],
  ['quoted twice and after a byte-order mark', (t) => '\ufeff' + prefixed('> > ')(t)],
  ['indented by a tab', (t) => 'see below\n' + prefixed('\t')(t)],
];

// The CRC-16 that jov records: reflected polynomial 0xA001, starting at 0.
function crc16(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; ++k) crc = crc & 1 ? (crc >>> 1) ^ 0xA001 : crc >>> 1;
  }
  return crc;
}

// The saved-message fixtures of the command line's tests (made by real mail
// software: tests/data/mail/make_fixtures.sh), and the files their archives
// hold.
const MAIL_FIXTURES = path.join(__dirname, '..', '..', 'tests', 'data', 'mail');
const mailFixture = (name) => fs.readFileSync(path.join(MAIL_FIXTURES, name));
const MAIL_MEMBERS = {
  'note.txt': mailFixture('members/note.txt'),
  'data.bin': mailFixture('members/data.bin'),
  'second.txt': mailFixture('other/second.txt'),
};

// What jov t reports for a fixture: its status and stderr.
function testedFixture(dir, name) {
  fs.copyFileSync(path.join(MAIL_FIXTURES, name), path.join(dir, name));
  return jov(dir, 't', name);
}

module.exports = {
  FILES, WRAPPINGS, site, scratch, jov, archiveOf, messageOf, noise, crc16, mailFixture, MAIL_MEMBERS, testedFixture,
};
