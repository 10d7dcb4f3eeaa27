// Puts the site together:
//
//   node build_page.js MODULE OUTPUT_DIR
//
// MODULE is Emscripten's output (the module factory with the WebAssembly
// inside it). OUTPUT_DIR gets
//   jov.js      the factory and the interface (jov_api.js) in one function
//   index.html  the page (index.html) with its style sheet, jov.js and
//               page.js written into it, so that the page is one file that
//               works from file:// and can be sent as an attachment
// The page's Content-Security-Policy allows exactly its own inline script
// and style (by their SHA-256) and the compiling of WebAssembly: nothing
// may be loaded or sent from anywhere, whatever a name in an archive holds.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [moduleFile, outputDir] = process.argv.slice(2);
if (!moduleFile || !outputDir) {
  console.error('usage: node build_page.js MODULE OUTPUT_DIR');
  process.exit(2);
}
const source = (name) => fs.readFileSync(path.join(__dirname, name), 'utf8');

const jovScript = `// jov ${'\u2014'} the archive library in WebAssembly and its interface (see README.md).\n` +
  `(function () {\n${fs.readFileSync(moduleFile, 'utf8')}\n${source('jov_api.js')}\n})();\n`;

// Text inside <script> or <style> may not hold "</" followed by the
// element's name; the sources are checked rather than rewritten.
function inline(text, element) {
  if (new RegExp(`</${element}`, 'i').test(text)) {
    throw new Error(`the text for <${element}> holds </${element}`);
  }
  return text;
}
const sha256 = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;

const style = inline(`\n${source('page.css')}`, 'style');
const script = inline(`\n${jovScript}\n${source('page.js')}`, 'script');
const policy = [
  "default-src 'none'",
  `script-src ${sha256(script)} 'wasm-unsafe-eval'`,
  `style-src ${sha256(style)}`,
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

// The template's own references to the three files, each replaced once.
let page = source('index.html');
for (const [tag, text] of [
  ['<meta http-equiv="Content-Security-Policy" content="">',
    `<meta http-equiv="Content-Security-Policy" content="${policy}">`],
  ['<link rel="stylesheet" href="page.css">', `<style>${style}</style>`],
  ['<script src="jov.js"></script>\n<script src="page.js"></script>', `<script>${script}</script>`],
]) {
  const at = page.indexOf(tag);
  if (at < 0 || page.indexOf(tag, at + 1) >= 0) throw new Error(`index.html must hold ${tag} once`);
  page = page.slice(0, at) + text + page.slice(at + tag.length);
}

fs.mkdirSync(outputDir, { recursive: true });
fs.writeFileSync(path.join(outputDir, 'jov.js'), jovScript);
fs.writeFileSync(path.join(outputDir, 'index.html'), page);
