// Reads one case per line on stdin, {"policies": text, "context": object},
// and prints the reference engine's answer per line:
// {"decision":"Allow"|"Deny","reasons":[sorted ids],"errors":[texts]}.
// The request is the fixed one of the policy boundary; a case the reference
// refuses before evaluation answers Deny with ["invalid_cedar_input"].
const cedar = require('@cedar-policy/cedar-wasm/nodejs');
const input = require('fs').readFileSync(0, 'utf8');

function answer(policies, context) {
  const result = cedar.isAuthorized({
    principal: {type: 'Principal', id: 'authenticated'},
    action: {type: 'Action', id: 'evaluate'},
    resource: {type: 'Resource', id: 'bound'},
    context,
    policies: {staticPolicies: policies},
    entities: [],
  });
  if (result.type !== 'success') {
    return {decision: 'Deny', reasons: [], errors: ['invalid_cedar_input'],
            detail: result.errors.map((e) => e.message)};
  }
  const diagnostics = result.response.diagnostics;
  const bytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  return {
    decision: result.response.decision === 'allow' ? 'Allow' : 'Deny',
    reasons: [...diagnostics.reason].sort(bytes),
    errors: diagnostics.errors.map((e) => `${e.policyId}: ${e.error.message}`).sort(bytes),
  };
}

const out = [];
for (const line of input.split('\n')) {
  if (line.length === 0) continue;
  const c = JSON.parse(line);
  out.push(JSON.stringify(answer(c.policies, c.context)));
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
