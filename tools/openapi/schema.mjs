// Shorthands for the JSON Schema fragments of the API description. Every helper
// returns a fresh plain object, so callers may extend the result.

export const uuid = () => ({ type: "string", format: "uuid" });
export const date = () => ({ type: "string", format: "date" });
export const string = () => ({ type: "string" });
export const boolean = () => ({ type: "boolean" });
export const object = () => ({ type: "object" });
export const nil = () => ({ type: "null" });

// string of min..max characters; either bound may be null.
export function str(min, max) {
  const s = { type: "string" };
  if (min != null) s.minLength = min;
  if (max != null) s.maxLength = max;
  return s;
}

export const pattern = (p, min, max) => ({ ...str(min, max), pattern: p });

// integer min..max (either bound may be null), with an optional default.
export function int(min, max, dflt) {
  const s = { type: "integer" };
  if (min != null) s.minimum = min;
  if (max != null) s.maximum = max;
  if (dflt !== undefined) s.default = dflt;
  return s;
}

export function num(min, max) {
  const s = { type: "number" };
  if (min != null) s.minimum = min;
  if (max != null) s.maximum = max;
  return s;
}

export const en = (...values) => ({ enum: values });
export const konst = (value) => ({ const: value });
export const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
export const oneOf = (...alternatives) => ({ oneOf: alternatives });

// array of `items`; `min`/`max` become minItems/maxItems.
export function arr(items, { min, max } = {}) {
  const s = { type: "array", items };
  if (min != null) s.minItems = min;
  if (max != null) s.maxItems = max;
  return s;
}

// "X or null": the type becomes [X, "null"], the other keywords stay.
export function orNull(s) {
  return { ...s, type: [s.type, "null"] };
}

export const described = (s, description) => ({ ...s, description });

// An object schema from {name: schema}; a name ending in "?" is optional, every
// other member is required, in the order written.
export function obj(members) {
  const properties = {};
  const required = [];
  for (const [key, schema] of Object.entries(members)) {
    const optional = key.endsWith("?");
    const name = optional ? key.slice(0, -1) : key;
    properties[name] = schema;
    if (!optional) required.push(name);
  }
  const s = { type: "object" };
  if (required.length > 0) s.required = required;
  s.properties = properties;
  return s;
}

// An object schema that admits no other members.
export const closed = (members) => ({ ...obj(members), additionalProperties: false });

// A closed object whose first member `tag` is the constant `value`: one
// alternative of a tagged union.
export const variant = (tag, value, members = {}) => closed({ [tag]: konst(value), ...members });
