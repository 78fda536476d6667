// Validates the compiled-in API description as an OpenAPI 3.1 document with an
// independent validator, checks that every $ref resolves, and checks that the
// committed file is exactly what tools/openapi/generate.mjs produces.
//
//   node tests/openapi/validate.mjs path/to/openapi.json
//
// Run from tests/browser (where npm installed the validator).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const file = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "../../embedded/openapi.json"));
const require = createRequire(join(process.cwd(), "package.json"));
const { Validator } = await import(require.resolve("@seriousme/openapi-schema-validator"));
const { default: Ajv2020 } = await import(require.resolve("ajv/dist/2020.js"));
const { default: addFormats } = await import(require.resolve("ajv-formats"));

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed++;
    console.log(`ok - ${name}`);
  } else {
    failed++;
    console.log(`not ok - ${name}`);
    if (detail) console.log(detail);
  }
}

const bytes = readFileSync(file, "latin1");
const document = JSON.parse(bytes);

// 1. The OpenAPI 3.1 schema (with the JSON Schema dialect of 3.1).
const validator = new Validator();
const result = await validator.validate(structuredClone(document));
check("valid OpenAPI document", result.valid, JSON.stringify(result.errors, null, 2));
check("document version is 3.1", validator.version === "3.1", `version ${validator.version}`);

// 2. Every local reference names an existing node.
function pointer(root, ref) {
  if (!ref.startsWith("#/")) return undefined;
  let node = root;
  for (const raw of ref.slice(2).split("/")) {
    const key = raw.replaceAll("~1", "/").replaceAll("~0", "~");
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, key)) return undefined;
    node = node[key];
  }
  return node;
}
const dangling = [];
let refs = 0;
(function walk(node) {
  if (Array.isArray(node)) return node.forEach(walk);
  if (node === null || typeof node !== "object") return;
  for (const [key, value] of Object.entries(node)) {
    if (key === "$ref") {
      refs++;
      if (typeof value !== "string" || pointer(document, value) === undefined) dangling.push(value);
    } else walk(value);
  }
})(document);
check(`all ${refs} references resolve`, refs > 0 && dangling.length === 0, `dangling: ${dangling.join(", ")}`);
let resolved = true;
try {
  validator.resolveRefs();
} catch (error) {
  resolved = String(error);
}
check("validator resolves references", resolved === true, resolved);

// 3. Every schema of the document is a valid JSON Schema 2020-12 schema that
// compiles in strict mode (no unknown keywords, no misplaced ones). Component
// references are rewritten to the ids the components are registered under.
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, validateFormats: true });
addFormats(ajv);
const COMPONENT = "#/components/schemas/";
const rewrite = (node) => {
  if (Array.isArray(node)) return node.map(rewrite);
  if (node === null || typeof node !== "object") return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    out[key] = key === "$ref" && value.startsWith(COMPONENT)
      ? `urn:qel:schema:${value.slice(COMPONENT.length)}` : rewrite(value);
  }
  return out;
};
const schemaErrors = [];
const components = Object.entries(document.components.schemas);
for (const [name, schema] of components) {
  try {
    ajv.addSchema({ ...rewrite(schema), $id: `urn:qel:schema:${name}` });
  } catch (error) {
    schemaErrors.push(`${name}: ${error.message}`);
  }
}
const inline = [];
for (const [path, item] of Object.entries(document.paths)) {
  for (const [method, op] of Object.entries(item)) {
    const at = `${method} ${path}`;
    for (const p of op.parameters ?? []) inline.push([`${at} parameter ${p.name}`, p.schema]);
    for (const [type, media] of Object.entries(op.requestBody?.content ?? {})) inline.push([`${at} body ${type}`, media.schema]);
    for (const [status, response] of Object.entries(op.responses)) {
      for (const [type, media] of Object.entries(response.content ?? {})) inline.push([`${at} ${status} ${type}`, media.schema]);
      for (const [header, h] of Object.entries(response.headers ?? {})) inline.push([`${at} ${status} ${header}`, h.schema]);
    }
  }
}
for (const [name] of components) {
  try {
    ajv.getSchema(`urn:qel:schema:${name}`);
  } catch (error) {
    schemaErrors.push(`${name}: ${error.message}`);
  }
}
for (const [where, schema] of inline) {
  try {
    if (!ajv.validateSchema(schema)) throw new Error(ajv.errorsText(ajv.errors));
    ajv.compile(rewrite(schema));
  } catch (error) {
    schemaErrors.push(`${where}: ${error.message}`);
  }
}
check(`${components.length} component and ${inline.length} inline schemas compile as JSON Schema 2020-12`,
  components.length > 0 && schemaErrors.length === 0, schemaErrors.join("\n"));

// 4. The committed bytes are the generator's output.
const { render } = await import(join(dirname(fileURLToPath(import.meta.url)), "../../tools/openapi/generate.mjs"));
check("file matches tools/openapi/generate.mjs output", render() === bytes,
  "regenerate with: node tools/openapi/generate.mjs");

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
