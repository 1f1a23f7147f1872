// The renewal plug-in under a small stand-in of OpenCode's plug-in host: the
// host imports it from a file URL, calls its export with the plug-in input
// and, before each model request, its "chat.headers" hook the way OpenCode
// does. The setup app beside it is a stand-in key helper that counts its
// runs and hands out numbered tokens, or fails the way the key modes do.
//
//   node opencode_renewal_test.mjs <OpenCodeRenewal.mjs>
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const plugin = process.argv[2];
assert.ok(plugin && fs.existsSync(plugin), "usage: node opencode_renewal_test.mjs <OpenCodeRenewal.mjs>");

const GRANT = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
const root = fs.mkdtempSync(path.join(os.tmpdir(), "olv renewal "));
const home = path.join(root, "home");
const bundle = path.join(root, "Olvenray Device Agent.app", "Contents");
const state = path.join(root, "helper");
fs.mkdirSync(home);
fs.mkdirSync(state);
fs.mkdirSync(path.join(bundle, "Resources"), { recursive: true });
fs.mkdirSync(path.join(bundle, "MacOS"), { recursive: true });
fs.copyFileSync(plugin, path.join(bundle, "Resources", "OpenCodeRenewal.mjs"));
// The stand-in key helper: each run appends its arguments to calls.log and
// prints the next token; with a "fail" file it writes the failure line.
fs.writeFileSync(
  path.join(bundle, "MacOS", "OlvenraySetup"),
  `#!/bin/sh
dir='${state}'
printf '%s\\n' "$*" >> "$dir/calls.log"
if [ -f "$dir/fail" ]; then echo "OLVENRAY_AUTH_ERROR:renewal_denied" >&2; exit 1; fi
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
echo "ol_client_test_$n"
`,
  { mode: 0o755 },
);
const calls = () => (fs.existsSync(path.join(state, "calls.log")) ? fs.readFileSync(path.join(state, "calls.log"), "utf8").trim().split("\n") : []);

// The host's clock, moved by the test.
let now = 1_000_000;
Date.now = () => now;

// What OpenCode does: import, call every export, keep the hooks.
async function loadPlugin(env) {
  Object.assign(process.env, env);
  const url = pathToFileURL(path.join(bundle, "Resources", "OpenCodeRenewal.mjs")).href;
  assert.ok(url.includes("%20"), url);
  const mod = await import(`${url}?load=${Math.random()}`);
  const logged = [];
  const input = {
    client: { app: { log: async (entry) => logged.push(entry.body) } },
    project: { id: "p" },
    directory: root,
    worktree: root,
    serverUrl: new URL("http://127.0.0.1:4096"),
    $: () => {
      throw new Error("the plug-in runs no shell");
    },
  };
  const hooks = [];
  for (const fn of Object.values(mod)) hooks.push(await fn(input));
  return { hooks, logged };
}

// One model request of a provider; the Authorization header it goes out with.
async function request({ hooks }, providerID, apiKey = "olvenray-keychain") {
  const output = { headers: {} };
  for (const h of hooks) {
    if (h["chat.headers"]) await h["chat.headers"]({ sessionID: "s", agent: "build", model: { providerID, id: "m" }, message: {} }, output);
  }
  return output.headers.Authorization ?? `Bearer ${apiKey}`;
}

const tests = [];
const test = (name, fn) => tests.push([name, fn]);
const reset = () => {
  for (const f of ["calls.log", "count", "fail"]) fs.rmSync(path.join(state, f), { force: true });
};

test("a device grant's requests carry a current token, reused and renewed", async () => {
  const host = await loadPlugin({ OLVENRAY_OPENCODE_PROVIDER: "olvenray-local", OLVENRAY_OPENCODE_GRANT: GRANT });
  assert.equal(await request(host, "olvenray-local"), "Bearer ol_client_test_1");
  assert.deepEqual(calls(), [`--claude-key ${GRANT}`]);
  now += 29_000;
  assert.equal(await request(host, "olvenray-local"), "Bearer ol_client_test_1");
  assert.equal(calls().length, 1);
  now += 2_000;
  assert.equal(await request(host, "olvenray-local"), "Bearer ol_client_test_2");
  assert.equal(calls().length, 2);
  // Other providers' requests are left alone and cost no run.
  assert.equal(await request(host, "anthropic", "sk-own"), "Bearer sk-own");
  assert.equal(calls().length, 2);
});

test("requests at the same moment share one run of the key helper", async () => {
  const host = await loadPlugin({ OLVENRAY_OPENCODE_PROVIDER: "olvenray-local", OLVENRAY_OPENCODE_GRANT: GRANT });
  const got = await Promise.all([1, 2, 3, 4].map(() => request(host, "olvenray-local")));
  assert.deepEqual(got, Array(4).fill("Bearer ol_client_test_1"));
  assert.equal(calls().length, 1);
});

test("a team grant asks the team key mode", async () => {
  const host = await loadPlugin({ OLVENRAY_OPENCODE_PROVIDER: "olvenray", OLVENRAY_OPENCODE_GRANT: GRANT });
  assert.equal(await request(host, "olvenray-local"), "Bearer olvenray-keychain");
  assert.equal(await request(host, "olvenray"), "Bearer ol_client_test_1");
  assert.deepEqual(calls(), [`--team-key ${GRANT}`]);
});

test("a failing key helper leaves the placeholder and is asked again next time", async () => {
  const host = await loadPlugin({ OLVENRAY_OPENCODE_PROVIDER: "olvenray-local", OLVENRAY_OPENCODE_GRANT: GRANT });
  fs.writeFileSync(path.join(state, "fail"), "");
  assert.equal(await request(host, "olvenray-local"), "Bearer olvenray-keychain");
  assert.equal(host.logged.length, 1);
  assert.match(host.logged[0].message, /renewal_denied/);
  fs.rmSync(path.join(state, "fail"));
  assert.equal(await request(host, "olvenray-local"), "Bearer ol_client_test_1");
  assert.equal(calls().length, 2);
});

test("without a usable provider or grant it adds no hook", async () => {
  for (const env of [
    { OLVENRAY_OPENCODE_PROVIDER: "olvenray-local", OLVENRAY_OPENCODE_GRANT: "not-a-grant" },
    { OLVENRAY_OPENCODE_PROVIDER: "other", OLVENRAY_OPENCODE_GRANT: GRANT },
  ]) {
    const host = await loadPlugin(env);
    assert.equal(await request(host, env.OLVENRAY_OPENCODE_PROVIDER), "Bearer olvenray-keychain");
  }
  assert.equal(calls().length, 0);
});

// The plug-in is run with this folder as its home and working folder, so
// anything it wrote would be found here.
process.env.HOME = home;
process.env.TMPDIR = home;
process.chdir(home);
let failed = 0;
for (const [name, fn] of tests) {
  reset();
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}
// No token was written anywhere below the test's folder but by the stand-in.
const written = [];
const walk = (dir) => {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (p !== path.join(state, "calls.log") && /ol_client_test_\d/.test(fs.readFileSync(p, "utf8"))) written.push(p);
  }
};
walk(root);
if (written.length) {
  failed++;
  console.log(`not ok - tokens were written to ${written.join(", ")}`);
} else {
  console.log("ok - no token was written to disk");
}
fs.rmSync(root, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
