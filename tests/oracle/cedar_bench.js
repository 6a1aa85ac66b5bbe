// Times the reference engine on the benchmark's cases: reads
// {"policies": text, "contexts": [objects], "seconds": n} on stdin, calls
// isAuthorized round-robin over the contexts (policies parsed on every
// call, as the service does) for about n seconds after a warm-up, and
// prints {"ns_per_request": x, "requests": k}.
const cedar = require('@cedar-policy/cedar-wasm/nodejs');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));

function once(context) {
  const result = cedar.isAuthorized({
    principal: {type: 'Principal', id: 'authenticated'},
    action: {type: 'Action', id: 'evaluate'},
    resource: {type: 'Resource', id: 'bound'},
    context,
    policies: {staticPolicies: input.policies},
    entities: [],
  });
  if (result.type !== 'success') throw new Error(JSON.stringify(result.errors));
  return result;
}

for (let i = 0; i < 200; ++i) once(input.contexts[i % input.contexts.length]);
const budget = BigInt(Math.round(input.seconds * 1e9));
const start = process.hrtime.bigint();
let requests = 0;
while (process.hrtime.bigint() - start < budget) {
  for (let i = 0; i < 50; ++i) once(input.contexts[(requests + i) % input.contexts.length]);
  requests += 50;
}
const elapsed = Number(process.hrtime.bigint() - start);
process.stdout.write(JSON.stringify({ns_per_request: elapsed / requests, requests}) + '\n');
