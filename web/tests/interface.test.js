// The JavaScript interface (site/jov.js) in Node, against archives and
// messages of the jov binary: reading in every wrapping, creating byte for
// byte what jov a writes, and the command line's messages for damage.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const {
  FILES, WRAPPINGS, site, scratch, jov: run, archiveOf, messageOf, crc16, mailFixture, MAIL_MEMBERS, testedFixture,
} = require('./fixture.js');

const jov = require(path.join(site, 'jov.js'));
const names = FILES.map(([name]) => name);
let dir;
let archive;  // jov a files.jov with every sample file, as text

before(async () => {
  await jov.ready;
  dir = scratch();
  archive = archiveOf(dir, 'files.jov', names).toString('latin1');
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('version is the one jov --version shows', () => {
  const shown = run(dir, '--version');
  assert.equal(shown.status, 0);
  assert.equal(shown.stdout, `jov ${jov.version}\n`);
});

for (const [how, wrap] of WRAPPINGS) {
  test(`reads every member of an archive ${how}`, () => {
    const { title, members } = jov.read(Buffer.from(wrap(archive), 'utf8'));
    assert.equal(title, 'files.jov');
    assert.deepEqual(members.map((m) => m.name), names);
    for (const [i, [name, data]] of FILES.entries()) {
      const m = members[i];
      assert.deepEqual(Buffer.from(m.nameBytes), Buffer.from(name, 'utf8'));
      assert.equal(m.status, 'ok', name);
      assert.equal(m.size, data.length, name);
      assert.equal(m.crc, crc16(data), name);
      assert.ok(Buffer.from(m.data).equals(data), name);
    }
    assert.equal(members[0].method, '-lh5-');
    assert.equal(members[1].method, '-lh0-');
  });
}

test('creates byte for byte what jov a writes', () => {
  fs.mkdirSync(path.join(dir, 'out'), { recursive: true });
  const cases = [
    ['every sample file', 'all.jov', names],
    ['an empty file alone', 'empty.jov', ['empty']],
    ['stored data first, then text', 'out/mixed.txt', ['data.bin', 'notes.txt', 'dir/sub/deep.txt']],
  ];
  const contents = new Map(FILES);
  for (const [what, archiveName, members] of cases) {
    const expected = archiveOf(dir, archiveName, members);
    const made = jov.create(members.map((name) => ({ name, data: contents.get(name) })), archiveName);
    assert.ok(made instanceof Uint8Array);
    assert.ok(Buffer.from(made).equals(expected), what);
  }
});

test('a name the command line refuses is refused with its message', () => {
  const long = 'n'.repeat(230);
  assert.throws(() => jov.create([{ name: long, data: new Uint8Array(1) }], 'x.jov'),
    { message: `Name too long: ${long}` });
});

// Text with the one character at index at replaced by the code character
// after it (so that it stays a code character of the transport).
function changed(text, at) {
  const c = text.charCodeAt(at);
  return text.slice(0, at) + String.fromCharCode(c === 126 ? 36 : c + 1) + text.slice(at + 1);
}

test('fatal damage throws the message jov t gives', () => {
  const data = archive.indexOf('\n') + 1;  // the first line after the title
  const cases = [
    ['a header byte', changed(archive, data + 21), 'Header sum error'],
    ['the first table of packed data', changed(archive, data + 60 + 1 + 17), 'Bad table'],
    ['no archive at all', 'Hello,\nno archive here.\n', 'No archive found in damaged.txt'],
  ];
  for (const [what, text, message] of cases) {
    const expected = messageOf(dir, text).message;
    assert.equal(expected, message, `jov t on ${what}`);
    assert.throws(() => jov.read(Buffer.from(text, 'latin1'), 'damaged.txt'), { message: expected }, what);
  }
});

test('damaged data comes back as a CRC error, an unknown method without data', () => {
  const small = archiveOf(dir, 'small.jov', ['data.bin', 'empty']).toString('latin1');
  const data = small.indexOf('\n') + 1;
  // A code character of the stored data, well after the header.
  const crcError = jov.read(Buffer.from(changed(small, data + 61 * 10 + 31), 'latin1'));
  assert.deepEqual(crcError.members.map((m) => m.status), ['crc error', 'ok']);
  assert.equal(crcError.members[0].data.length, 20000);
  assert.match(messageOf(dir, changed(small, data + 61 * 10 + 31)).stderr, /CRC error/);

  // The method "-lh0-" made "-lh9-", with the header's checksum to match:
  // every header byte takes a shift and a code character.
  const header = (i) => data + 2 * i;
  const byteAt = (i) => small.charCodeAt(header(i) + 1) - [36, -38, -129][small.charCodeAt(header(i)) - 33];
  const encoded = (b) => { const s = b <= 73 ? 0 : b <= 164 ? 1 : 2; return String.fromCharCode(33 + s, b + [36, -38, -129][s]); };
  const at = (text, i, b) => text.slice(0, header(i)) + encoded(b) + text.slice(header(i) + 2);
  assert.equal(byteAt(5), '0'.charCodeAt(0));
  const unknown = at(at(small, 5, '9'.charCodeAt(0)), 1, (byteAt(1) + 9) & 0xFF);
  const read = jov.read(Buffer.from(unknown, 'latin1'));
  assert.deepEqual(read.members.map((m) => [m.method, m.status, m.data]),
    [['-lh9-', 'unknown method', null], ['-lh0-', 'ok', read.members[1].data]]);
  assert.equal(read.members[1].data.length, 0);

  // The same member claiming 4 GiB less a byte, more than the module's
  // memory holds: a header's size is the sender's claim, and the member
  // still comes back as an unknown method without data.
  let claims = at(small, 5, '9'.charCodeAt(0));
  for (let i = 11; i < 15; ++i) claims = at(claims, i, 0xFF);
  let raised = 9;
  for (let i = 11; i < 15; ++i) raised += 0xFF - byteAt(i);
  claims = at(claims, 1, (byteAt(1) + raised) & 0xFF);
  const large = jov.read(Buffer.from(claims, 'latin1'));
  assert.deepEqual(large.members.map((m) => [m.size, m.status, m.data]),
    [[0xFFFFFFFF, 'unknown method', null], [0, 'ok', large.members[1].data]]);
});

test('readAll reads every archive of a saved message and its decoding\'s problems, as jov t does', () => {
  const cases = [
    ['two_attachments.eml', [['one.jov', ['note.txt', 'data.bin']], ['two.jov', ['second.txt']]], []],
    ['qp_snail.eml', [['one.jov', ['note.txt', 'data.bin']]], []],
    ['qp_bad_escape.eml', [['one.jov', ['note.txt', 'data.bin']]],
      ['Bad quoted-printable escape in part 1 (text/plain); kept as it stands']],
  ];
  for (const [fixture, archives, problems] of cases) {
    const tested = testedFixture(dir, fixture);
    assert.equal(tested.status, problems.length > 0 ? 2 : 0, tested.stderr);
    const read = jov.readAll(mailFixture(fixture), fixture);
    assert.deepEqual(read.archives.map((a) => [a.title, a.members.map((m) => m.name)]), archives, fixture);
    for (const archive of read.archives) {
      assert.equal(archive.error, null, fixture);
      for (const m of archive.members) {
        assert.equal(m.status, 'ok', `${fixture} ${m.name}`);
        assert.ok(Buffer.from(m.data).equals(MAIL_MEMBERS[m.name]), `${fixture} ${m.name}`);
        assert.ok(tested.stderr.includes(`Testing ${m.name} . OK\n`), `${fixture} ${m.name}`);
      }
    }
    assert.deepEqual(read.problems, problems, fixture);
    for (const line of problems) assert.ok(tested.stderr.includes(`${line}\n`), fixture);
    // read takes the first archive alone.
    assert.deepEqual(jov.read(mailFixture(fixture)).members.map((m) => m.name), archives[0][1]);
  }
  // No archive left after a broken base64 body: the error carries the problems.
  const broken = mailFixture('base64_mimetext.eml').toString('latin1').replace(/\n\n([A-Za-z0-9+/])/, '\n\n!$1');
  assert.ok(messageOf(dir, broken).stderr.includes('No archive found in damaged.txt\n'));
  for (const reader of [jov.read, jov.readAll]) {
    assert.throws(() => reader(Buffer.from(broken, 'latin1'), 'broken.eml'), (e) =>
      e.message === 'No archive found in broken.eml' &&
      e.problems.join('|') === 'Bad base64 character in part 1 (text/plain); read up to it');
  }
});
