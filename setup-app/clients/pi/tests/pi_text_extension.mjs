// The Pi extension under node, called the way Pi calls it: the module's
// default export gets an interface whose `on` registers handlers, and
// "before_provider_request" handlers get {type, payload} and a context whose
// model names the provider; a returned value replaces the payload.
//   node pi_text_extension.mjs <path of olvenray-text.js>
import { readFileSync } from "node:fs";
import { deepStrictEqual, strictEqual } from "node:assert/strict";

const text = readFileSync(process.argv[2], "utf8");
// Pi loads the file as a module whatever its folder says; so does this.
const extension = (await import("data:text/javascript," + encodeURIComponent(text))).default;

const handlers = [];
extension({ on: (name, handler) => handlers.push({ name, handler }) });
strictEqual(handlers.length, 1);
strictEqual(handlers[0].name, "before_provider_request");
const send = (provider, payload) =>
  handlers[0].handler({ type: "before_provider_request", payload }, { model: { provider, id: "m" } });

const a = { type: "text", text: "a" };
const b = { type: "text", text: "b" };
const image = { type: "image_url", image_url: { url: "data:image/png;base64,AA==" } };
const cases = [
  // [name, provider, messages, wanted messages (undefined: no replacement)]
  ["two text parts joined", "olvenray-local", [{ role: "user", content: [a, b] }], [{ role: "user", content: "ab" }]],
  ["team provider too", "olvenray", [{ role: "user", content: [a, b] }], [{ role: "user", content: "ab" }]],
  ["an image keeps the message", "olvenray", [{ role: "user", content: [a, image] }], [{ role: "user", content: [a, image] }]],
  ["empty content becomes empty text", "olvenray-local", [{ role: "user", content: [] }], [{ role: "user", content: "" }]],
  ["string content kept", "olvenray-local", [{ role: "system", content: "s" }], [{ role: "system", content: "s" }]],
  ["a text part without a string kept", "olvenray-local", [{ role: "user", content: [{ type: "text", text: 1 }] }],
    [{ role: "user", content: [{ type: "text", text: 1 }] }]],
  ["a part that is not an object kept", "olvenray-local", [{ role: "user", content: ["a", null] }],
    [{ role: "user", content: ["a", null] }]],
  ["other members of a message kept", "olvenray-local",
    [{ role: "tool", tool_call_id: "t1", content: [a] }, null, { role: "assistant", tool_calls: [{ id: "t1" }] }],
    [{ role: "tool", tool_call_id: "t1", content: "a" }, null, { role: "assistant", tool_calls: [{ id: "t1" }] }]],
  ["another provider untouched", "openai", [{ role: "user", content: [a, b] }], undefined],
  ["no provider untouched", undefined, [{ role: "user", content: [a, b] }], undefined],
];
let failed = 0;
for (const [name, provider, messages, want] of cases) {
  const payload = { model: "m", stream: true, tools: [{ type: "function" }], messages };
  const before = structuredClone(payload);
  try {
    const got = send(provider, payload);
    if (want === undefined) {
      strictEqual(got, undefined);
    } else {
      deepStrictEqual(got, { ...before, messages: want });
    }
    deepStrictEqual(payload, before, "the payload Pi holds is not changed in place");
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}
// Payloads without a messages array are left alone.
for (const payload of [{ model: "m" }, { messages: "x" }, undefined]) {
  if (send("olvenray", payload) !== undefined) {
    failed++;
    console.log(`FAIL payload ${JSON.stringify(payload)} was replaced`);
  }
}
if (handlers[0].handler({ type: "before_provider_request", payload: { messages: [] } }, {}) !== undefined) {
  failed++;
  console.log("FAIL a context without a model was served");
}
console.log(failed ? `${failed} failed` : "ok");
process.exit(failed ? 1 : 0);
