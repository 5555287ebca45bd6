// The record button against a slow start and a recording that reports an error, in Debian's
// chromium with the fake native layer.
import assert from "node:assert/strict";
import { test } from "node:test";
import { settings, signedIn } from "./fixtures.mjs";
import { openApp, screenshot, SIZES, browserPerFile } from "./harness.mjs";

const suite = browserPerFile();

const scenario = (extra = {}) => ({
  initial: { auth: signedIn, settings: settings() },
  ...extra,
});

test("presses during a slow start are ignored; the late recording event shows the stop control", async () => {
  const { page, context, errors } = await openApp(suite.browser, suite.server, {
    scenario: scenario({ startDelayMs: 1500 }),
  });
  const record = page.getByRole("button", { name: "Start recording" });
  await page.waitForFunction(
    () => !document.querySelector("[aria-label='Start recording']").disabled,
  );
  const box = await record.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.click(x, y);
  await page.waitForTimeout(100);
  await page.mouse.click(x, y);
  await page.mouse.click(x, y, { clickCount: 2 });
  assert.equal(await page.getByTestId("status-label").textContent(), "Pronto para gravar");
  await page.getByRole("button", { name: "Stop recording" }).waitFor();
  assert.equal(await page.getByTestId("status-label").textContent(), "Gravando");
  const starts = await page.evaluate(
    () => window.__FAKE__.native.callsOf("start_recording").length,
  );
  assert.equal(starts, 1);

  await page.getByRole("button", { name: "Stop recording" }).click();
  await record.waitFor();
  assert.equal(await page.evaluate(() => window.__FAKE__.state.recordingState), "idle");
  assert.deepEqual(errors, []);
  await context.close();
});

test("an Error event shows a lasting alert and marks the status line until the stop", async () => {
  const { page, context, errors } = await openApp(suite.browser, suite.server, {
    scenario: scenario(),
  });
  const messages = [];
  page.on("console", (m) => m.type() === "error" && messages.push(m.text()));
  await page.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("button", { name: "Stop recording" }).waitFor();
  await page.evaluate(() =>
    window.__FAKE__.recorder.send({
      type: "Error",
      message: "Microphone stream failed: Connection terminated",
    }),
  );
  const alert = page.getByRole("alert");
  await alert.waitFor();
  assert.match(await alert.textContent(), /^Algo deu errado durante a gravação/);
  assert.match(await alert.textContent(), /Microphone stream failed: Connection terminated$/);
  assert.equal(await page.getByTestId("status-problem").textContent(), "— problema detectado");
  // The clock has run (on a loaded machine it may be past 0:01 by now).
  await page.waitForFunction(
    () => document.querySelector("[data-testid=recording-timer]").textContent !== "0:00",
  );
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await screenshot(page, `main-recording-problem-${size.width}x${size.height}`);
  }
  await page.setViewportSize(SIZES[0]);
  assert.ok(
    messages.some((m) => m.startsWith("Recording error:")),
    messages.join("\n"),
  );

  await page.getByRole("button", { name: "Stop recording" }).click();
  await page.getByRole("button", { name: "Start recording" }).waitFor();
  assert.equal(await alert.count(), 0);
  assert.equal(await page.getByTestId("status-label").textContent(), "Pronto para gravar");
  assert.deepEqual(errors, []);
  await context.close();
});
