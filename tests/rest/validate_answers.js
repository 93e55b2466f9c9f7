// Validates real answers against the schemas a served OpenAPI document declares for
// them, with the format checks of ajv-formats on (ajv and ajv-formats are installed into
// the build folder by scripts/setup).
//
//   node validate_answers.js openapi.json answers.json
//
// answers.json: [{"path": "/Demo/Find", "method": "get", "status": 200, "body": "<text>"}]
// Every answer must be declared (path, method and status) and its body must be JSON that
// meets the declared application/json schema. Prints "valid N" and exits 0, or prints
// each failure and exits 1.
const fs = require('fs');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');

const doc = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const answers = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

// OpenAPI 3.0 schemas carry keywords of their own (nullable without a type, example):
// not strict about those, but a format that the validator does not know is a failure,
// so no format check passes by being skipped.
const unknown = [];
const ajv = new Ajv({
  strict: false,
  allErrors: true,
  logger: {
    log() {},
    warn(m) { if (String(m).includes('unknown format')) unknown.push(String(m)); },
    error(m) { unknown.push(String(m)); },
  },
});
addFormats(ajv);
ajv.addSchema(rebase({ components: doc.components }), 'doc');

// An OpenAPI 3.0 schema as JSON Schema: "#/components/schemas/X" refers into the document
// added above, and "nullable" adds null to the schema's type (without a type any value
// is allowed already).
function rebase(schema) {
  if (Array.isArray(schema)) return schema.map(rebase);
  if (schema && typeof schema === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(schema)) {
      if (k === 'nullable') continue;
      out[k] = k === '$ref' && typeof v === 'string' && v.startsWith('#/') ? 'doc' + v : rebase(v);
    }
    if (schema.nullable === true && typeof schema.type === 'string') out.type = [schema.type, 'null'];
    return out;
  }
  return schema;
}

const failures = [];
for (const a of answers) {
  const where = `${a.method.toUpperCase()} ${a.path} ${a.status}`;
  const op = (doc.paths[a.path] || {})[a.method];
  if (!op) { failures.push(`${where}: no such operation in the document`); continue; }
  const resp = op.responses[String(a.status)];
  if (!resp) { failures.push(`${where}: status not declared`); continue; }
  const media = (resp.content || {})['application/json'];
  if (!media) {
    if (a.body !== '') failures.push(`${where}: a body where the document declares none`);
    continue;
  }
  let body;
  try { body = JSON.parse(a.body); } catch (e) { failures.push(`${where}: not JSON: ${e.message}`); continue; }
  const validate = ajv.compile(rebase(media.schema));
  if (!validate(body))
    failures.push(`${where}: ${ajv.errorsText(validate.errors)} in ${a.body.slice(0, 300)}`);
}
failures.push(...unknown);
if (failures.length) {
  for (const f of failures) console.error(f);
  process.exit(1);
}
console.log(`valid ${answers.length}`);
