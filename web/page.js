// The page: reads an archive out of pasted or dropped text, and makes one
// from dropped or chosen files, through the interface in jov_api.js.
//
// Every name and title that comes from an archive is the sender's text: it
// is only ever set as text (textContent, attribute values), never parsed as
// markup, and a file is saved under the last component of its name alone.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const ui = {
    version: $('version'),
    readDrop: $('read-drop'), readFile: $('read-file'), readText: $('read-text'), readButton: $('read-button'),
    readMessage: $('read-message'), readResult: $('read-result'), readProblems: $('read-problems'),
    readProblemList: $('read-problem-list'), archiveTemplate: $('archive-template'),
    makeDrop: $('make-drop'), makeFiles: $('make-files'), makeFolder: $('make-folder'), makeList: $('make-list'),
    archiveName: $('archive-name'), makeButton: $('make-button'), makeClear: $('make-clear'),
    makeMessage: $('make-message'), makeResult: $('make-result'), makeText: $('make-text'),
    makeCopy: $('make-copy'), makeSave: $('make-save'),
  };
  // The archive text shown in the page is cut here; Copy and Save always
  // take the whole of it.
  const SHOWN_TEXT_LIMIT = 2 * 1024 * 1024;
  const ascii = new TextDecoder('latin1');
  const encoder = new TextEncoder();

  // Text from an archive as the page shows it: control characters (C0, DEL,
  // C1) and the characters that reorder text (bidirectional overrides and
  // isolates, which could make "txt.exe" look like "exe.txt") become '?'.
  const shown = (text) => text.replace(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g, '?');

  // The name a member is saved under: the last component of its name, as
  // shown; never empty, "." or "..".
  function savedName(name) {
    const last = shown(name).split('/').pop();
    return last === '' || last === '.' || last === '..' ? 'member' : last;
  }

  // The names Save all gives an archive's members, in order: each one's
  // saved name, and for a later member whose name an earlier one took
  // (compared without regard to case, as some file systems compare names)
  // the same name with " (2)", " (3)" ... before its extension, so that no
  // file of the run replaces another.
  function distinctNames(names) {
    const taken = new Set();
    return names.map((name) => {
      const dot = name.lastIndexOf('.');
      const stem = dot > 0 ? name.slice(0, dot) : name;
      const extension = dot > 0 ? name.slice(dot) : '';
      let candidate = name;
      for (let n = 2; taken.has(candidate.toLowerCase()); ++n) candidate = `${stem} (${n})${extension}`;
      taken.add(candidate.toLowerCase());
      return candidate;
    });
  }

  function say(element, text, isError = false) {
    element.textContent = text;
    element.classList.toggle('error', isError);
  }

  // Lets the browser show a message before a long step runs.
  const paint = () => new Promise((resolve) => setTimeout(resolve, 0));

  function save(bytes, fileName) {
    const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  const plural = (n, one, many) => `${n.toLocaleString('en')} ${n === 1 ? one : many}`;
  const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, '0');

  // Reading.

  let readArchives = [];  // the archives shown, as jov.readAll gave them

  const ASK_AGAIN = 'ask for the archive again, pasted into the message as plain text.';

  async function readArchive(bytes, sourceName) {
    ui.readResult.hidden = true;
    showProblems([]);
    say(ui.readMessage, `Reading ${sourceName}…`);
    await paint();
    let read;
    try {
      read = jov.readAll(bytes, sourceName);
    } catch (e) {
      const problems = e.problems || [];
      showProblems(problems);
      say(ui.readMessage, problems.length > 0
        ? `${e.message}: the message's encoding is broken (see below), and no line that begins with ` +
          `",JOV e-mailable archive:" came through whole: ${ASK_AGAIN}`
        : `${e.message}: it holds no line that begins with ",JOV e-mailable archive:".`, true);
      return;
    }
    showProblems(read.problems);
    const [first] = read.archives;
    if (read.archives.length === 1 && first.error !== null && first.members.length === 0) {
      // Nothing of the one archive could be read.
      say(ui.readMessage, `${first.error}. ${damage(read.problems)}`, true);
      return;
    }
    readArchives = read.archives;
    showArchives(read);
  }

  // Whom the damage is to be blamed on: a broken encoding when decoding met
  // one, else the archive.
  const damage = (problems) => (problems.length > 0
    ? `The message's encoding is broken (see below), which damaged the archive: ${ASK_AGAIN}`
    : `The archive is damaged: ${ASK_AGAIN}`);

  // What decoding the message met, a line each, as text.
  function showProblems(problems) {
    ui.readProblemList.replaceChildren(...problems.map((line) => {
      const item = document.createElement('li');
      item.textContent = shown(line);
      return item;
    }));
    ui.readProblems.hidden = problems.length === 0;
  }

  // A section for each archive: its title, a summary, what stopped its
  // reading, and a table of its members.
  function showArchives({ archives, problems }) {
    const sections = archives.map((archive, at) => {
      const section = ui.archiveTemplate.content.firstElementChild.cloneNode(true);
      const heading = section.querySelector('h3');
      heading.id = `archive-${at + 1}-heading`;
      section.setAttribute('aria-labelledby', heading.id);
      section.querySelector('.archive-title').textContent = shown(archive.title);
      const total = archive.members.reduce((sum, m) => sum + m.size, 0);
      section.querySelector('.archive-summary').textContent =
        `${plural(archive.members.length, 'file', 'files')}, ${plural(total, 'byte', 'bytes')}`;
      const saveAll = section.querySelector('.save-all');
      saveAll.dataset.archive = String(at);
      saveAll.setAttribute('aria-label', `Save all files of ${shown(archive.title)}`);
      saveAll.disabled = !archive.members.some((m) => m.data !== null);
      const error = section.querySelector('.archive-error');
      if (archive.error !== null) error.textContent = `${archive.error}: the files after these could not be read.`;
      section.querySelector('tbody').replaceChildren(...archive.members.map((member, index) => {
        const row = document.createElement('tr');
        const cell = (text, className) => {
          const td = document.createElement('td');
          td.textContent = text;
          if (className) td.className = className;
          row.append(td);
          return td;
        };
        cell(shown(member.name), 'name');
        cell(member.size.toLocaleString('en'), 'number');
        cell(hex4(member.crc));
        cell(shown(member.method), 'name');
        cell(member.status, member.status === 'ok' ? '' : 'bad');
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = 'Save';
        button.setAttribute('aria-label', `Save ${savedName(member.name)}`);
        button.dataset.archive = String(at);
        button.dataset.index = String(index);
        button.disabled = member.data === null;
        row.append(document.createElement('td'));
        row.lastChild.append(button);
        return row;
      }));
      return section;
    });
    ui.readResult.replaceChildren(...sections);
    ui.readResult.hidden = false;
    const failed = archives.reduce((n, a) => n + a.members.filter((m) => m.status !== 'ok').length, 0);
    const stopped = archives.find((a) => a.error !== null);
    const holds = archives.length > 1 ? `The message holds ${archives.length} archives. ` : '';
    if (stopped) {
      say(ui.readMessage, `${holds}Archive ${shown(stopped.title)}: ${stopped.error}. ${damage(problems)}`, true);
    } else if (failed > 0) {
      say(ui.readMessage, `${holds}${plural(failed, 'file was', 'files were')} damaged on the way (see Status)` +
        (problems.length > 0 ? ` where the message's encoding is broken (see below): ${ASK_AGAIN}` : `: ${ASK_AGAIN}`), true);
    } else if (problems.length > 0) {
      say(ui.readMessage, `${holds}Every file came through intact, though the message's encoding is broken ` +
        'in places (see below).');
    } else {
      say(ui.readMessage, holds.trim());
    }
  }

  // A member's Save button, and an archive's Save all.
  ui.readResult.addEventListener('click', async (event) => {
    const button = event.target.closest('button');
    if (!button) return;
    const archive = readArchives[Number(button.dataset.archive)];
    if (!archive) return;
    if (button.classList.contains('save-all')) {
      // One file after another: browsers take a quick run of downloads from
      // one click as one request (and may ask once whether to allow them).
      const members = archive.members.filter((member) => member.data);
      const fileNames = distinctNames(members.map((member) => savedName(member.name)));
      for (const [i, member] of members.entries()) {
        save(member.data, fileNames[i]);
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
      return;
    }
    const member = archive.members[Number(button.dataset.index)];
    if (member && member.data) save(member.data, savedName(member.name));
  });

  ui.readButton.addEventListener('click', () => readArchive(encoder.encode(ui.readText.value), 'the pasted text'));
  ui.readText.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) ui.readButton.click();
  });
  ui.readFile.addEventListener('change', async () => {
    const file = ui.readFile.files[0];
    ui.readFile.value = '';
    if (file) await readArchive(new Uint8Array(await file.arrayBuffer()), file.name);
  });

  // Making.

  let entries = [];  // { name, file } in the order they are added

  // Adds a file under name; a name already on the list keeps its place and
  // takes the new file, as jov a adds a file reached twice once.
  function addEntry(name, file) {
    const old = entries.find((entry) => entry.name === name);
    if (old) old.file = file;
    else entries.push({ name, file });
  }

  // Member names of a tree are compared as jov a walks it: component by
  // component, in byte order of each component's UTF-8.
  function compareBytes(a, b) {
    const x = encoder.encode(a);
    const y = encoder.encode(b);
    for (let i = 0; i < x.length && i < y.length; ++i) {
      if (x[i] !== y[i]) return x[i] - y[i];
    }
    return x.length - y.length;
  }
  function comparePaths(a, b) {
    const x = a.split('/');
    const y = b.split('/');
    for (let i = 0; i < x.length && i < y.length; ++i) {
      const c = compareBytes(x[i], y[i]);
      if (c !== 0) return c;
    }
    return x.length - y.length;
  }

  // Every file below a dropped directory entry, walked as jov a walks a
  // directory; each with its path from the dropped name.
  async function walk(entry, path, found) {
    if (entry.isFile) {
      found.push({ name: path, file: await new Promise((resolve, reject) => entry.file(resolve, reject)) });
      return;
    }
    if (!entry.isDirectory) return;
    const reader = entry.createReader();
    const children = [];
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      children.push(...batch);
    }
    children.sort((a, b) => compareBytes(a.name, b.name));
    for (const child of children) await walk(child, `${path}/${child.name}`, found);
  }

  function showList() {
    ui.makeList.replaceChildren(...entries.map((entry) => {
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = entry.name;
      item.append(name, ` (${plural(entry.file.size, 'byte', 'bytes')})`);
      return item;
    }));
    ui.makeButton.disabled = entries.length === 0;
    ui.makeClear.disabled = entries.length === 0;
  }

  ui.makeFiles.addEventListener('change', () => {
    for (const file of ui.makeFiles.files) addEntry(file.name, file);
    ui.makeFiles.value = '';
    showList();
  });
  ui.makeFolder.addEventListener('change', () => {
    const files = [...ui.makeFolder.files].filter((f) => f.webkitRelativePath);
    files.sort((a, b) => comparePaths(a.webkitRelativePath, b.webkitRelativePath));
    for (const file of files) addEntry(file.webkitRelativePath, file);
    ui.makeFolder.value = '';
    showList();
  });
  ui.makeClear.addEventListener('click', () => {
    entries = [];
    showList();
    ui.makeResult.hidden = true;
    say(ui.makeMessage, '');
  });

  let archiveBytes = null;

  ui.makeButton.addEventListener('click', async () => {
    const archiveName = ui.archiveName.value.trim();
    if (archiveName === '') {
      say(ui.makeMessage, 'Give the archive a name.', true);
      return;
    }
    ui.makeResult.hidden = true;
    say(ui.makeMessage, `Making ${archiveName}…`);
    await paint();
    try {
      const files = [];
      for (const entry of entries) files.push({ name: entry.name, data: new Uint8Array(await entry.file.arrayBuffer()) });
      archiveBytes = jov.create(files, archiveName);
    } catch (e) {
      say(ui.makeMessage, e.message, true);
      return;
    }
    const text = archiveBytes.length > SHOWN_TEXT_LIMIT ? archiveBytes.subarray(0, SHOWN_TEXT_LIMIT) : archiveBytes;
    ui.makeText.value = ascii.decode(text);
    ui.makeResult.hidden = false;
    say(ui.makeMessage, `${archiveName}: ${plural(entries.length, 'file', 'files')} in ` +
      `${plural(archiveBytes.length, 'byte', 'bytes')} of text` +
      (text === archiveBytes ? '.' : `, of which the first ${plural(text.length, 'byte', 'bytes')} are shown; ` +
        'Copy and Save take the whole archive.'));
  });

  ui.makeCopy.addEventListener('click', async () => {
    const text = ascii.decode(archiveBytes);
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      ui.makeText.value = text;
      ui.makeText.select();
      document.execCommand('copy');
    }
    say(ui.makeMessage, 'The archive is on the clipboard: paste it into the body of a message.');
  });
  ui.makeSave.addEventListener('click', () => {
    save(archiveBytes, ui.archiveName.value.trim().split('/').pop() || 'files.jov');
  });

  // Dropping: a file onto the reading side is read, text is pasted and
  // read; files and folders dropped onto the making side join the list. A
  // drop anywhere else is ignored, so that a missed drop does not replace
  // the page by the file.
  for (const zone of [ui.readDrop, ui.makeDrop]) {
    zone.addEventListener('dragenter', () => zone.classList.add('over'));
    zone.addEventListener('dragleave', (event) => {
      if (!zone.contains(event.relatedTarget)) zone.classList.remove('over');
    });
    zone.addEventListener('drop', () => zone.classList.remove('over'));
  }
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());

  ui.readDrop.addEventListener('drop', async (event) => {
    const file = event.dataTransfer.files[0];
    if (file) {
      await readArchive(new Uint8Array(await file.arrayBuffer()), file.name);
      return;
    }
    const text = event.dataTransfer.getData('text/plain');
    if (text) {
      ui.readText.value = text;
      await readArchive(encoder.encode(text), 'the dropped text');
    }
  });

  ui.makeDrop.addEventListener('drop', async (event) => {
    // The entries must be taken while the event is being handled.
    const items = [...event.dataTransfer.items].filter((item) => item.kind === 'file');
    const dropped = items.map((item) => ({ entry: item.webkitGetAsEntry ? item.webkitGetAsEntry() : null,
      file: item.getAsFile() }));
    try {
      for (const { entry, file } of dropped) {
        if (entry && entry.isDirectory) {
          const found = [];
          await walk(entry, entry.name, found);
          for (const f of found) addEntry(f.name, f.file);
        } else if (file) {
          addEntry(file.name, file);
        }
      }
    } catch (e) {
      say(ui.makeMessage, `Can't read what was dropped: ${e.message}`, true);
    }
    showList();
  });

  // The buttons that need the module wait for it.
  ui.readButton.disabled = true;
  jov.ready.then(() => {
    ui.version.textContent = jov.version;
    ui.readButton.disabled = false;
    document.documentElement.dataset.ready = 'true';
  }, (e) => {
    say(ui.readMessage, `This browser cannot run the archive code: ${e.message}`, true);
  });
})();
