// The JavaScript interface of jov: reading and making archives with the
// library compiled to WebAssembly (web/jov_web.cpp), in a page or in Node.
//
//   await jov.ready;                       // the module is compiled once
//   const { title, members } = jov.read(bytes[, name]);
//   const { archives, problems } = jov.readAll(bytes[, name]);
//   const text = jov.create([{ name, data }, ...], archiveName);
//   jov.version                            // "1.00", once ready
//
// build_page.js puts this file after Emscripten's module factory,
// createJovModule, inside one function: the page gets the global jov, Node
// gets it as module.exports.
const jov = (() => {
  'use strict';

  const STATUS = ['ok', 'crc error', 'unknown method'];
  const utf8 = new TextDecoder('utf-8');
  const encoder = new TextEncoder();
  let wasm = null;     // the module, once compiled
  let session = 0;     // its one session (jov_session_new)

  const api = {
    version: undefined,
    ready: null,
    read,
    readAll,
    create,
  };

  api.ready = createJovModule().then((module) => {
    wasm = module;
    session = wasm._jov_session_new();
    if (!session) throw new Error('Out of memory');
    api.version = copyText(wasm._jov_version());
    return api;
  });

  function need() {
    if (!wasm) throw new Error('jov is not ready yet: await jov.ready first');
    return wasm;
  }

  // The bytes of b as a Uint8Array: a Uint8Array as it is, an ArrayBuffer
  // or another typed array viewed as bytes, a string in UTF-8.
  function bytesOf(b, what) {
    if (b instanceof Uint8Array) return b;
    if (b instanceof ArrayBuffer) return new Uint8Array(b);
    if (ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
    if (typeof b === 'string') return encoder.encode(b);
    throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or a string`);
  }

  // A copy of size bytes of the module's memory at pointer. (The memory may
  // grow, and its buffer with it, on any call: it is looked up each time.)
  function copyBytes(pointer, size) {
    return wasm.HEAPU8.slice(pointer, pointer + size);
  }

  function copyText(pointer) {
    const heap = wasm.HEAPU8;
    let end = pointer;
    while (heap[end] !== 0) ++end;
    return utf8.decode(heap.subarray(pointer, end));
  }

  // Runs use(pointers) with each of parts copied into the module's memory,
  // and frees them again.
  function withCopies(parts, use) {
    const total = parts.reduce((sum, p) => sum + p.length, 0);
    const block = wasm._malloc(Math.max(total, 1));
    if (!block) throw new Error('Out of memory');
    try {
      const pointers = [];
      let at = block;
      for (const p of parts) {
        wasm.HEAPU8.set(p, at);
        pointers.push(at);
        at += p.length;
      }
      return use(pointers);
    } finally {
      wasm._free(block);
    }
  }

  // The result of a call that returns -1 on failure: an Error whose message
  // is the library's.
  function check(result) {
    if (result < 0) throw new Error(copyText(wasm._jov_error(session)) || 'Unknown error');
    return result;
  }

  // What decoding a saved message met so far: a line each.
  function problemsOf(m) {
    const size = m._jov_read_problems(session) >>> 0;
    const text = utf8.decode(copyBytes(m._jov_read_problems_text(session), size));
    return text === '' ? [] : text.slice(0, -1).split('\n');
  }

  // Opens the reader on text; a text without an archive throws the
  // library's message, with the problems of its decoding as problems.
  function open(m, text, name) {
    const bytes = bytesOf(text, 'the text');
    const nameBytes = encoder.encode(String(name));
    withCopies([bytes, nameBytes], ([t, n]) => {
      if (m._jov_read_open(session, t, bytes.length, n, nameBytes.length) >= 0) return;
      const error = new Error(copyText(m._jov_error(session)) || 'Unknown error');
      error.problems = problemsOf(m);
      throw error;
    });
  }

  // Reads the first archive in text (a Uint8Array: a whole mail message,
  // quoted or not). name is what "No archive found in NAME" calls it.
  function read(text, name = 'memory') {
    const m = need();
    try {
      open(m, text, name);
      return readArchive(m);
    } catch (e) {
      if (wasm && !e.problems) e.problems = problemsOf(m);
      throw e;
    } finally {
      m._jov_end(session);
    }
  }

  // Reads every archive in text, in order: { archives, problems }, each
  // archive { title, members, error }, error null or the message of the
  // fatal condition that stopped the reading in it (it is then the last
  // one). problems: what decoding a saved message met, a line each, as the
  // command line reports it. Throws as read does when the text holds no
  // archive at all.
  function readAll(text, name = 'memory') {
    const m = need();
    try {
      open(m, text, name);
      const archives = [];
      for (;;) {
        const archive = { title: titleOf(m), members: [], error: null };
        archives.push(archive);
        try {
          readMembers(m, archive.members);
          if (check(m._jov_read_next_archive(session)) === 0) break;
        } catch (e) {
          archive.error = e.message;
          break;
        }
      }
      return { archives, problems: problemsOf(m) };
    } finally {
      m._jov_end(session);
    }
  }

  function titleOf(m) {
    return utf8.decode(copyBytes(m._jov_read_title(session), m._jov_read_title_size(session)));
  }

  // The current archive of the open reader: { title, members }.
  function readArchive(m) {
    const title = titleOf(m);
    const members = [];
    readMembers(m, members);
    return { title, members };
  }

  // Reads the members of the current archive onto members, each as it is
  // read, so that those before a fatal condition are kept.
  function readMembers(m, members) {
    while (check(m._jov_read_next(session)) === 1) {
      const stored = copyBytes(m._jov_member_name(session), m._jov_member_name_size(session));
      const method = copyBytes(m._jov_member_method(session), m._jov_member_method_size(session));
      const member = {
        name: utf8.decode(stored),
        nameBytes: stored,
        method: String.fromCharCode(...method),
        size: m._jov_member_size(session) >>> 0,
        packedSize: m._jov_member_packed_size(session) >>> 0,
        crc: m._jov_member_crc(session) & 0xFFFF,
        status: '',
        data: null,
      };
      member.status = STATUS[check(m._jov_member_read(session))];
      if (member.status !== 'unknown method') {
        member.data = copyBytes(m._jov_bytes(session), m._jov_bytes_size(session) >>> 0);
      }
      members.push(member);
    }
  }

  // The text of a new archive of files ([{ name, data }], in that order),
  // byte for byte what jov a archiveName name1 name2 ... writes.
  function create(files, archiveName) {
    const m = need();
    const archive = bytesOf(String(archiveName), 'the archive name');
    try {
      withCopies([archive], ([a]) => check(m._jov_write_open(session, a, archive.length)));
      for (const file of files) {
        const name = bytesOf(file.name, 'a name');
        const data = bytesOf(file.data, 'the data');
        withCopies([name, data], ([n, d]) =>
          check(m._jov_write_add(session, n, name.length, d, data.length)));
      }
      check(m._jov_write_finish(session));
      return copyBytes(m._jov_bytes(session), m._jov_bytes_size(session) >>> 0);
    } finally {
      m._jov_end(session);
    }
  }

  return api;
})();

if (typeof module === 'object' && module.exports) module.exports = jov;
else globalThis.jov = jov;
