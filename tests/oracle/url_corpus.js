// Regenerates tests/fixtures/url/corpus_expected.json: node's built-in URL
// (the WHATWG parser of the reference engine) applied to every input of
// tests/fixtures/url/corpus_inputs.json, with no base URL.
//   node tests/oracle/url_corpus.js
'use strict';
const fs = require('fs');
const path = require('path');
const dir = path.join(__dirname, '..', 'fixtures', 'url');
const inputs = JSON.parse(fs.readFileSync(path.join(dir, 'corpus_inputs.json'), 'utf8'));
const results = inputs.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch (e) {
    return { input, failure: true };
  }
  return {
    input, href: u.href, origin: u.origin, protocol: u.protocol, username: u.username,
    password: u.password, host: u.host, hostname: u.hostname, port: u.port,
    pathname: u.pathname, search: u.search, hash: u.hash,
  };
});
fs.writeFileSync(path.join(dir, 'corpus_expected.json'), JSON.stringify(results, null, 1) + '\n');
console.log(`url corpus: ${results.length} entries (node ${process.version})`);
