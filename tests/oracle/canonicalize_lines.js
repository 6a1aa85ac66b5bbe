// Reads one JSON value per line on stdin and prints its RFC 8785 canonical
// form per line (the npm package `canonicalize`).
const canonicalize = require('canonicalize');
const input = require('fs').readFileSync(0, 'utf8');
const out = [];
for (const line of input.split('\n')) {
  if (line.length === 0) continue;
  out.push(canonicalize(JSON.parse(line)));
}
process.stdout.write(out.join('\n') + '\n');
