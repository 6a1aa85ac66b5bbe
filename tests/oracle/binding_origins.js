// Regenerates tests/fixtures/binding_origin/origins.json: for every API
// origin text a session reference might carry, node's built-in URL (the
// WHATWG parser of the reference engine) gives its origin serialisation, or
// a parse failure. A reference is accepted exactly when the text is its own
// origin.
//   node tests/oracle/binding_origins.js
'use strict';
const fs = require('fs');
const path = require('path');
const inputs = [
  'http://127.0.0.1:8787', 'http://127.0.0.1:8787/', 'http://localhost:8787',
  'https://api.example.test', 'https://api.example.test/', 'https://api.example.test:443',
  'https://api.example.test:8443', 'http://api.example.test:80', 'http://api.example.test:8080',
  'https://API.example.test', 'HTTPS://api.example.test', 'https://api.example.test/v1',
  'https://api.example.test?x=1', 'https://api.example.test#top', 'https://user@api.example.test',
  'https://user:pw@api.example.test', 'https://api.example.test.', 'https://[::1]:8443',
  'https://[0:0:0:0:0:0:0:1]', 'https://0x7f.0.0.1', 'https://127.1', 'ws://api.example.test',
  'wss://api.example.test:443', 'ftp://files.example.test', 'file:///etc/passwd', 'data:,x',
  'mailto:ops@example.test', 'javascript:alert(1)', 'blob:https://api.example.test/uuid',
  'null', '', ' https://api.example.test', 'https://api.example.test ', 'https//api.example.test',
  'https:api.example.test', 'https://', 'https://api.exa mple.test', 'https://api.example.test:99999',
  'https://api.example.test:0', 'https://api.%65xample.test', 'custom://host:1',
  'https://münchen.example', 'https://api.example.test\\', 'http://1.2.3.4:80',
];
const results = inputs.map((input) => {
  try {
    return { input, origin: new URL(input).origin };
  } catch (e) {
    return { input, failure: true };
  }
});
const out = path.join(__dirname, '..', 'fixtures', 'binding_origin', 'origins.json');
fs.writeFileSync(out, JSON.stringify(results, null, 1) + '\n');
console.log(`binding origins: ${results.length} entries (node ${process.version})`);
