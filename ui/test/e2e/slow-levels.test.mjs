// 100 level events a second for 60 s during a recording: no App re-render. Long tasks over 50 ms
// are printed as a figure, not asserted: they depend on the machine's load.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { settings, signedIn } from "./fixtures.mjs";
import { launchBrowser, openApp, startServer } from "./harness.mjs";

const PER_SECOND = 100;
const SECONDS = Number(process.env.RAVLIN_UI_LEVEL_SECONDS ?? 60);

let browser;
let server;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test(
  `${PER_SECOND} level events a second for ${SECONDS} s`,
  { timeout: (SECONDS + 60) * 1000 },
  async () => {
    const scenario = { initial: { auth: signedIn, settings: settings() } };
    const { page, context } = await openApp(browser, server, { scenario });
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("button", { name: "Pause recording" }).waitFor();
    // Let the start-up answers (campaigns, post-set-up check) settle before counting: three quiet
    // seconds in a row, since a loaded machine answers them late.
    await page.evaluate(async () => {
      let last = window.__RAVLIN_RENDERS__.app;
      for (let quiet = 0; quiet < 3;) {
        await new Promise((r) => setTimeout(r, 1000));
        const now = window.__RAVLIN_RENDERS__.app;
        quiet = now === last ? quiet + 1 : 0;
        last = now;
      }
    });
    const figures = await page.evaluate(
      async ({ perSecond, seconds }) => {
        const longTasks = [];
        const observer = new PerformanceObserver((list) =>
          longTasks.push(...list.getEntries().map((e) => e.duration)),
        );
        observer.observe({ type: "longtask", buffered: false });
        const meter = document.querySelector("[data-testid=level-percent]");
        let meterChanges = 0;
        const mutations = new MutationObserver(() => (meterChanges += 1));
        mutations.observe(meter, { characterData: true, subtree: true, childList: true });
        // The clock's own tick re-renders the timer only; App renders are what must not move.
        const appBefore = window.__RAVLIN_RENDERS__.app;
        const { sent, ms } = await window.__FAKE__.sendLevels(perSecond * seconds, perSecond);
        await new Promise((r) => setTimeout(r, 200));
        observer.disconnect();
        mutations.disconnect();
        return {
          sent,
          ms,
          appRenders: window.__RAVLIN_RENDERS__.app - appBefore,
          longTasks: longTasks.length,
          longestTaskMs: longTasks.length ? Math.max(...longTasks) : 0,
          meterChanges,
          timer: document.querySelector("[data-testid=recording-timer]").textContent,
        };
      },
      { perSecond: PER_SECOND, seconds: SECONDS },
    );
    console.log(
      `level events: ${figures.sent} in ${(figures.ms / 1000).toFixed(1)} s; App re-renders: ${figures.appRenders}; ` +
        `long tasks (> 50 ms): ${figures.longTasks}, longest ${figures.longestTaskMs.toFixed(0)} ms; ` +
        `meter text changes: ${figures.meterChanges}; timer ${figures.timer}`,
    );
    assert.equal(figures.sent, PER_SECOND * SECONDS);
    assert.equal(figures.appRenders, 0);
    assert.ok(figures.meterChanges > SECONDS * 10, "the meters followed the events");
    await context.close();
  },
);
