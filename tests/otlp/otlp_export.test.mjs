// The OTLP findings export checked by OpenTelemetry's own generated protobufjs
// root (@opentelemetry/otlp-transformer, pinned in the tests' npm project):
// the documents the export writes load as ExportMetricsServiceRequest, verify,
// survive a binary round trip unchanged and carry integer gauge points; their
// text writes both 64-bit values as strings and every object's keys in order.
//
//   QEL_OTLP_TOOL=path/to/otlp_export_tool node --test tests/otlp/otlp_export.test.mjs
//
// Run from tests/browser, where npm installed the package.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { test } from "node:test";

const require = createRequire(join(process.cwd(), "package.json"));
const root = require("@opentelemetry/otlp-transformer/build/src/generated/root.js");
const Request = root?.opentelemetry?.proto?.collector?.metrics?.v1?.ExportMetricsServiceRequest;

const tool = process.env.QEL_OTLP_TOOL;

function exportPages(pages) {
  const run = spawnSync(tool, [], { input: pages.map((p) => JSON.stringify(p)).join("\n") + "\n", encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trimEnd().split("\n");
}

const finding = (id, asset_id, signal, severity, observed_at_unix_ms) => ({
  asset_id,
  detected_at: "2026-01-02T03:04:05.678+00:00",
  id,
  observed_at_unix_ms,
  severity,
  signal,
});
const page = (items, next_cursor = null) => ({
  api_version: "1",
  items,
  next_cursor,
  tenant_id: "7c6b2a0e-5d1f-4b8e-9a3c-2f1e0d9c8b7a",
});

const twoFindings = page(
  [
    finding("0b7e3c1a-0000-4000-8000-000000000001", "5f0e6a4c-1b2d-4c3e-8f9a-0b1c2d3e4f50", "cpu.load", "warn",
      1767323045678),
    finding("0b7e3c1a-0000-4000-8000-000000000002", "", "disk é", "critical", 1),
  ],
  "0b7e3c1a-0000-4000-8000-000000000002",
);
const boundaries = page([
  finding("i".repeat(128), "a", "s", "info", 9223372036854),
  finding("f", "", "\u00a0", "warn", 1),
]);

// Every object's keys, at every depth, in byte order.
function assertSortedKeys(value, path = "$") {
  if (Array.isArray(value)) {
    value.forEach((v, i) => assertSortedKeys(v, `${path}[${i}]`));
  } else if (value !== null && typeof value === "object") {
    const keys = Object.keys(value);
    const sorted = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    assert.deepEqual(keys, sorted, `keys of ${path}`);
    for (const k of keys) assertSortedKeys(value[k], `${path}.${k}`);
  }
}

test("the generated root holds ExportMetricsServiceRequest", () => {
  assert.ok(tool, "QEL_OTLP_TOOL names the export tool");
  assert.equal(typeof Request, "function", "ExportMetricsServiceRequest is missing from the generated root");
  for (const name of ["fromObject", "verify", "encode", "decode", "toObject"])
    assert.equal(typeof Request[name], "function", name);
});

test("the documents load, verify and survive a binary round trip", () => {
  const [first, second, empty] = exportPages([twoFindings, boundaries, page([])]);
  for (const text of [first, second]) {
    const document = JSON.parse(text);
    const message = Request.fromObject(document);
    assert.equal(Request.verify(message), null);
    const bytes = Request.encode(message).finish();
    const decoded = Request.decode(bytes);
    assert.equal(Request.verify(decoded), null);
    assert.deepEqual(Request.toObject(decoded, { longs: String }), document);
    const points = decoded.resourceMetrics[0].scopeMetrics[0].metrics[0].gauge.dataPoints;
    assert.equal(points.length, 2);
    for (const point of points) assert.equal(point.value, "asInt", "every gauge point carries asInt");
  }
  const firstPoints = JSON.parse(first).resourceMetrics[0].scopeMetrics[0].metrics[0].gauge.dataPoints;
  assert.deepEqual(firstPoints.map((p) => p.asInt), ["1", "2"]);
  assert.deepEqual(firstPoints.map((p) => p.timeUnixNano), ["1767323045678000000", "1000000"]);
  const secondPoints = JSON.parse(second).resourceMetrics[0].scopeMetrics[0].metrics[0].gauge.dataPoints;
  assert.equal(secondPoints[0].timeUnixNano, "9223372036854000000");
  assert.equal(BigInt(secondPoints[0].timeUnixNano), 9223372036854n * 1000000n);

  // An empty page: no points, resource and scope still there.
  const none = JSON.parse(empty);
  const message = Request.fromObject(none);
  assert.equal(Request.verify(message), null);
  const decoded = Request.decode(Request.encode(message).finish());
  assert.equal(decoded.resourceMetrics[0].scopeMetrics[0].metrics[0].gauge.dataPoints.length, 0);
  assert.equal(decoded.resourceMetrics[0].scopeMetrics[0].scope.name, "qel.integrations");
  assert.equal(decoded.resourceMetrics[0].resource.attributes[1].value.stringValue, twoFindings.tenant_id);
  assert.deepEqual(none.resourceMetrics[0].scopeMetrics[0].metrics[0].gauge, { dataPoints: [] });
});

test("the text writes 64-bit values as strings and keys in order", () => {
  const [text] = exportPages([twoFindings]);
  assert.match(text, /"asInt":"1"/);
  assert.match(text, /"asInt":"2"/);
  assert.match(text, /"timeUnixNano":"1767323045678000000"/);
  assert.match(text, /"timeUnixNano":"1000000"/);
  assert.doesNotMatch(text, /"asInt":\d/);
  assert.doesNotMatch(text, /"timeUnixNano":\d/);
  assert.doesNotMatch(text, /\s(?=[{}\[\]":,])/, "compact");
  assertSortedKeys(JSON.parse(text));
  assert.ok(text.startsWith('{"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name",'));
});

test("pages outside the rules are refused whole", () => {
  const refused = exportPages([
    page([finding("f", "a", "s", "Info", 5)]),
    page([finding("f", "a", "s", "warn", 0)]),
    page([finding("f", "a", "s", "warn", 9223372036855)]),
    page([finding("i".repeat(129), "a", "s", "warn", 5)]),
    page([finding("f", "a", "line\nfeed", "warn", 5)]),
    page([finding("f", "a", "s", "warn", 5), finding("f", "a", "\u0085", "warn", 5)]),
    { items: [] },
  ]);
  assert.deepEqual(refused, ["503", "503", "503", "503", "503", "503", "503"]);
});
