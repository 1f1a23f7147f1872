// OpenCode plug-in of Olvenray Device Agent: while OpenCode runs, it puts a
// current access token of the grant in OLVENRAY_OPENCODE_GRANT in place of
// the placeholder key of the provider in OLVENRAY_OPENCODE_PROVIDER. The
// tokens come from the setup app of the same bundle ("--claude-key" for a
// device grant, "--team-key" for a team grant), which renews them under its
// lock; this plug-in keeps one only in memory and never writes it anywhere.
//
// It never throws into OpenCode (a hook that throws makes OpenCode retry for
// ever): when the setup app fails, the request keeps the placeholder and the
// service refuses it with its own message.
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";

// The setup app renews a token once less than 60 s of it are left, so one it
// hands out is good for at least that long; half of it is reused.
const REUSE_MS = 30_000;
const HELPER_LIMIT_MS = 150_000; // the setup app waits up to 135 s for its lock
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const TOKEN = /^[\x21-\x7e]{1,4096}$/;

export const OlvenrayRenewal = async ({ client } = {}) => {
  const provider = process.env.OLVENRAY_OPENCODE_PROVIDER;
  const grant = process.env.OLVENRAY_OPENCODE_GRANT;
  const mode = provider === "olvenray" ? "--team-key" : provider === "olvenray-local" ? "--claude-key" : null;
  const setupApp = fileURLToPath(new URL("../MacOS/OlvenraySetup", import.meta.url));

  let current = null; // {token, at}
  let pending = null; // the helper run under way, shared by concurrent requests

  const report = (message) => {
    try {
      const logged = client?.app?.log?.({ body: { service: "olvenray-renewal", level: "warn", message } });
      logged?.catch?.(() => {});
    } catch {
      // Logging is a courtesy; it must not fail a request.
    }
  };

  const askSetupApp = () =>
    new Promise((resolve) => {
      execFile(
        setupApp,
        [mode, grant],
        { timeout: HELPER_LIMIT_MS, maxBuffer: 65536, windowsHide: true },
        (error, stdout, stderr) => {
          const token = String(stdout ?? "").trim();
          if (!error && TOKEN.test(token)) return resolve(token);
          const line = String(stderr ?? "").split("\n").find((l) => l.startsWith("OLVENRAY_AUTH_ERROR:"));
          report(`Olvenray access could not be renewed (${line ? line.slice(20) : "setup app unavailable"}).`);
          resolve(null);
        },
      );
    });

  const currentToken = async () => {
    if (current && Date.now() - current.at < REUSE_MS) return current.token;
    if (!pending) {
      pending = askSetupApp().then((token) => {
        pending = null;
        current = token ? { token, at: Date.now() } : null;
        return token;
      });
    }
    return pending;
  };

  if (!mode || !UUID.test(grant ?? "")) return {};
  return {
    "chat.headers": async (input, output) => {
      try {
        if (input?.model?.providerID !== provider || !output) return;
        const token = await currentToken();
        if (!token) return;
        output.headers = output.headers ?? {};
        output.headers.Authorization = `Bearer ${token}`;
      } catch {
        // The placeholder stays; the service answers the request.
      }
    },
  };
};
