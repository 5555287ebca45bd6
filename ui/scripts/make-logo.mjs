// Renders assets/logo-dark.svg to public/logo-dark.png (988 x 267) with Debian's chromium.
// Run by hand when the SVG changes: node scripts/make-logo.mjs
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = fileURLToPath(new URL("..", import.meta.url));
const svg = await readFile(`${root}assets/logo-dark.svg`, "utf8");
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
});
const page = await browser.newPage({ viewport: { width: 988, height: 267 } });
await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
await page.locator("svg").screenshot({ path: `${root}public/logo-dark.png`, omitBackground: true });
await browser.close();
