#!/usr/bin/env node
// Writes the API description served at GET /openapi.json to
// embedded/openapi.json, which the build compiles into the server as bytes.
//
//   node tools/openapi/generate.mjs           regenerate embedded/openapi.json
//   node tools/openapi/generate.mjs --check   exit 1 when the committed file differs
//   node tools/openapi/generate.mjs --stdout  print the document
//
// Layout of the output: two-space indentation, every member and element on a
// line of its own, ": " after names, [] and {} for empty containers, ASCII only
// (anything else escaped), CRLF line ends and a CRLF after the final brace.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { operations, responseSets } from "./operations.mjs";
import { schemas } from "./schemas.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const OUTPUT = join(ROOT, "embedded", "openapi.json");
const TAGS_HEADER = join(ROOT, "src", "signing", "tags.hpp");

// The credential prefix of the integration read API ("qeli_" and 64 hex digits).
const INTEGRATION_CREDENTIAL_PREFIX = "qeli_";

// Reads `NAME = "text\0"sv;` definitions from the signing tags header and
// returns {NAME: "text"} (without the NUL).
export function readTags(file = TAGS_HEADER) {
  const tags = {};
  const re = /\b([A-Z][A-Z0-9_]*)\s*=\s*"([\x20-\x21\x23-\x5b\x5d-\x7e]*)\\0"sv\s*;/g;
  for (const m of readFileSync(file, "utf8").matchAll(re)) tags[m[1]] = m[2];
  for (const name of ["AGENT_ENROLL_CONFIRM_TAG", "AGENT_SYNC_TAG"]) {
    if (!tags[name]) throw new Error(`${file}: no definition of ${name}`);
  }
  return tags;
}

function responses(setName, ok) {
  const set = responseSets[setName];
  if (!set) throw new Error(`unknown response set ${setName}`);
  const out = new Map();
  for (const [status, description] of set) {
    const response = { description };
    if (status === 200 && ok) {
      if (ok.headers) response.headers = ok.headers;
      response.content = { "application/json": { schema: ok.schema } };
    }
    out.set(String(status), response);
  }
  if (ok && !set.some(([status]) => status === 200)) throw new Error(`${setName} has no 200 response`);
  return out;
}

export function buildDocument(tags = readTags()) {
  const paths = new Map();
  const ops = operations({ enrollConfirm: tags.AGENT_ENROLL_CONFIRM_TAG, sync: tags.AGENT_SYNC_TAG });
  for (const op of ops) {
    const operation = { summary: op.summary };
    if (op.description !== undefined) operation.description = op.description;
    if (op.security !== undefined) operation.security = op.security;
    if (op.parameters !== undefined) operation.parameters = op.parameters;
    if (op.body !== undefined) {
      operation.requestBody = { required: true, content: { "application/json": { schema: op.body } } };
    }
    operation.responses = responses(op.responses, op.ok);
    if (!paths.has(op.path)) paths.set(op.path, {});
    const item = paths.get(op.path);
    if (item[op.method]) throw new Error(`duplicate ${op.method} ${op.path}`);
    if (op.method === "get" && item.post) throw new Error(`get after post on ${op.path}`);
    item[op.method] = operation;
  }

  return {
    openapi: "3.1.0",
    info: {
      title: "QEL local control plane (engineering preview)",
      version: "0.2.0-preview",
      description: "PostgreSQL-backed operator/ticket API, native TLS peer-bound confirmation and durable signed "
        + "agent sync. Optional AWS KMS job signing; no private signing keys in application storage. Loopback "
        + "engineering admission only: production identity, enrollment/CA lifecycle and external acceptance are "
        + "pending.",
    },
    servers: [{ url: "http://127.0.0.1:8788", description: "Local engineering listener" }],
    security: [{ operatorBearer: [] }],
    components: {
      securitySchemes: {
        operatorBearer: { type: "http", scheme: "bearer" },
        agentMTLS: {
          type: "mutualTLS",
          description: "Verified TLS client certificate must match the enrolled asset fingerprint; HTTP identity "
            + "headers are ignored.",
        },
        companySession: {
          type: "http",
          scheme: "bearer",
          description: "Verified global-principal session; fresh MFA; engineering provider admission only",
        },
        integrationBearer: {
          type: "http",
          scheme: "bearer",
          description: `Dedicated ${INTEGRATION_CREDENTIAL_PREFIX} integration credential. Five-minute lifetime; `
            + "operator, human and endpoint credentials are not accepted.",
        },
      },
      schemas,
    },
    paths,
  };
}

function quote(text) {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\r") out += "\\r";
    else if (ch === "\t") out += "\\t";
    else if (code < 0x20 || code > 0x7e) {
      // Outside printable ASCII: \u escapes (a surrogate pair above U+FFFF).
      for (let i = 0; i < ch.length; i++) out += "\\u" + ch.charCodeAt(i).toString(16).padStart(4, "0");
    } else out += ch;
  }
  return out + '"';
}

// Member lists of a Map or a plain object. Plain objects must not hold
// integer-like names: JavaScript would move those to the front.
function members(value) {
  if (value instanceof Map) return [...value.entries()];
  const keys = Object.keys(value);
  if (keys.some((k) => /^(0|[1-9][0-9]*)$/.test(k))) {
    throw new Error(`object with integer-like names ${keys}: use a Map to keep their order`);
  }
  return keys.map((k) => [k, value[k]]);
}

function write(value, indent) {
  if (value === null) return "null";
  switch (typeof value) {
    case "string": return quote(value);
    case "boolean": return String(value);
    case "bigint": return value.toString();
    case "number":
      if (!Number.isFinite(value) || (Number.isInteger(value) && !Number.isSafeInteger(value))) {
        throw new Error(`number ${value} cannot be written exactly; use a BigInt`);
      }
      return String(value);
    case "object": break;
    default: throw new Error(`cannot write ${typeof value}`);
  }
  const inner = indent + "  ";
  if (Array.isArray(value)) {
    if (value.length === 0) return "[]";
    return "[\r\n" + value.map((v) => inner + write(v, inner)).join(",\r\n") + "\r\n" + indent + "]";
  }
  const list = members(value);
  if (list.length === 0) return "{}";
  return "{\r\n" + list.map(([k, v]) => inner + quote(k) + ": " + write(v, inner)).join(",\r\n")
    + "\r\n" + indent + "}";
}

export function render(document = buildDocument()) {
  return write(document, "") + "\r\n";
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const text = render();
  const mode = process.argv[2];
  if (mode === "--stdout") {
    process.stdout.write(text);
  } else if (mode === "--check") {
    let current = null;
    try { current = readFileSync(OUTPUT, "latin1"); } catch { /* missing */ }
    if (current !== text) {
      console.error(`${OUTPUT} is out of date: run node tools/openapi/generate.mjs`);
      process.exit(1);
    }
  } else if (mode === undefined) {
    writeFileSync(OUTPUT, text, "latin1");
  } else {
    console.error("usage: generate.mjs [--check|--stdout]");
    process.exit(2);
  }
}
