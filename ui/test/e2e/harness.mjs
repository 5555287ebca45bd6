// Browser test harness: the built page on a loopback static server, Debian's chromium through
// playwright-core, and the fake native layer injected before the page's script.
import { mkdirSync, writeFileSync } from "node:fs";
import { readFile, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { chromium } from "playwright-core";

const uiDir = fileURLToPath(new URL("../..", import.meta.url));
export const distDir = process.env.RAVLIN_UI_DIST_DIR ?? join(uiDir, "dist");
export const artifactsDir =
  process.env.RAVLIN_UI_ARTIFACTS ?? join(tmpdir(), "ravlin-ui-artifacts");
const chromiumPath = process.env.RAVLIN_CHROMIUM ?? "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".wav": "audio/wav",
};

/** Serves the built page on 127.0.0.1 at a random port. */
export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    let file = join(distDir, path);
    if (!file.startsWith(distDir)) return void res.writeHead(404).end();
    try {
      if (!(await stat(file)).isFile()) file = join(distDir, "index.html");
    } catch {
      file = join(distDir, "index.html");
    }
    const body = await readFile(file);
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

let fakeBundle;
async function fakeScript() {
  fakeBundle ??= (
    await build({
      entryPoints: [join(uiDir, "test/e2e/fake-entry.ts")],
      bundle: true,
      write: false,
      format: "iife",
      target: "es2022",
    })
  ).outputFiles[0].text;
  return fakeBundle;
}

/** One second of a 440 Hz tone at half scale, 48 kHz mono 16-bit: the fake microphone's input. */
export function makeToneWav() {
  const rate = 48000;
  const samples = rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 16000), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  const dir = join(tmpdir(), `ravlin-ui-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  const path = join(dir, "tone.wav");
  writeFileSync(path, Buffer.concat([header, data]));
  return path;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      `--use-file-for-fake-audio-capture=${makeToneWav()}`,
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

/** The page server and the browser, started before a file's tests and stopped after them. */
export function browserPerFile() {
  const suite = { server: null, browser: null };
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

/**
 * A page of the app with the fake native layer set up from `scenario`. Requests that leave
 * loopback are never sent: the campaign list is answered from `campaigns`, everything else aborted.
 */
export async function openApp(
  browser,
  server,
  { scenario = {}, viewport = { width: 400, height: 600 }, campaigns } = {},
) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript({
    content: `${await fakeScript()}\nwindow.__FAKE_SETUP__(${JSON.stringify(scenario)});`,
  });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
    if (campaigns && route.request().url().endsWith("/api/campaigns")) {
      return route.fulfill({
        status: campaigns.status ?? 200,
        contentType: "application/json",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: typeof campaigns.body === "string" ? campaigns.body : JSON.stringify(campaigns.body),
      });
    }
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url);
  return { context, page, errors };
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const file = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

export const SIZES = [
  { width: 400, height: 600 },
  { width: 350, height: 500 },
];
