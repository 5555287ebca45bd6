// Sign-in, language and update banner in Debian's chromium against the built page.
import assert from "node:assert/strict";
import { test } from "node:test";
import { settings, signedIn } from "./fixtures.mjs";
import { browserPerFile, openApp, screenshot, SIZES } from "./harness.mjs";

const suite = browserPerFile();
const completedSettings = settings({ noiseSuppression: false });

test("a deep-link event signs the user in, once", async () => {
  const { page, context, errors } = await openApp(suite.browser, suite.server);
  await page.getByTestId("connect-button").waitFor();
  assert.equal(
    await page.evaluate(() => document.documentElement.classList.contains("dark")),
    true,
  );
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await screenshot(page, `login-${size.width}x${size.height}`);
  }
  // A link nobody here asked for signs nobody in; the screen says so.
  await page.evaluate(() =>
    window.__FAKE__.native.emit("deep-link://new-url", [
      "ravlin-recorder://auth?code=stranger&email=attacker%40evil.example",
    ]),
  );
  await page.getByTestId("sign-in-notice").waitFor();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await screenshot(page, `login-unsolicited-${size.width}x${size.height}`);
  }
  // The button starts the sign-in (and takes the notice away); the link the browser brings back
  // signs in.
  await page.getByTestId("connect-button").click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=sign-in-notice]"));
  await page.evaluate(() =>
    window.__FAKE__.native.emit("deep-link://new-url", [
      "ravlin-recorder://auth?session=msid_abc&email=gm%40example.com",
    ]),
  );
  await page.getByTestId("setup-wizard").waitFor();
  const calls = await page.evaluate(() =>
    window.__FAKE__.native.callsOf("handle_auth_session").map((c) => c.args),
  );
  assert.deepEqual(calls, [{ session: "abc", email: "gm@example.com" }]);
  assert.equal(
    await page.evaluate(() => window.__FAKE__.native.callsOf("handle_auth_code").length),
    0,
  );
  assert.deepEqual(errors, []);
  await context.close();
});

test("a sign-in link while signed in: a notice over the screen names the account", async () => {
  const scenario = { initial: { auth: signedIn, settings: completedSettings } };
  const { page, context, errors } = await openApp(suite.browser, suite.server, { scenario });
  await page.getByTestId("main-screen").waitFor();
  await page.evaluate(() =>
    window.__FAKE__.native.emit("deep-link://new-url", [
      "ravlin-recorder://auth?code=stranger&email=attacker%40evil.example",
    ]),
  );
  const notice = page.getByTestId("sign-in-notice");
  await notice.getByText(`enquanto ${signedIn.email} está conectado`, { exact: false }).waitFor();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await screenshot(page, `main-signed-in-link-${size.width}x${size.height}`);
  }
  assert.equal(
    await page.evaluate(() => window.__FAKE__.native.callsOf("handle_auth_code").length),
    0,
  );
  await notice.getByRole("button").click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=sign-in-notice]"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("the language choice persists across a reload", async () => {
  const { page, context } = await openApp(suite.browser, suite.server);
  await page.getByText("Conectar com Ravlin").waitFor();
  await page.getByTestId("language-switcher").click();
  await page.getByRole("menuitem", { name: /English/ }).click();
  await page.getByText("Connect with Ravlin").waitFor();
  await page.reload();
  await page.getByText("Connect with Ravlin").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("ravlin-recorder-locale")), "en");
  await page.getByTestId("language-switcher").click();
  await page.getByRole("menuitem", { name: /English/ }).waitFor();
  await screenshot(page, "login-language-menu-400x600");
  await context.close();
});

test("the update banner: ready, while recording, installing, failed install", async () => {
  const scenario = {
    initial: { auth: signedIn, settings: completedSettings },
    update: { version: "0.3.0" },
    installFails: true,
  };
  const { page, context } = await openApp(suite.browser, suite.server, { scenario });
  const banner = page.getByTestId("update-banner");
  await banner.getByText("A versão 0.3.0 do Recorder está pronta.").waitFor();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await screenshot(page, `main-update-ready-${size.width}x${size.height}`);
  }
  await page.getByRole("button", { name: "Start recording" }).click();
  await banner
    .getByText("A versão 0.3.0 está pronta. Ela será instalada quando você terminar de gravar.")
    .waitFor();
  assert.equal(await page.getByTestId("update-restart").count(), 0);
  await page.getByRole("button", { name: "Stop recording" }).click();
  await page.getByRole("button", { name: "Start recording" }).waitFor();
  const restart = page.getByTestId("update-restart");
  await restart.click();
  // Installing for 1.5 s: disabled with its spinner; the failure brings the button back.
  assert.equal(await restart.isDisabled(), true);
  await screenshot(page, "main-update-installing-400x600");
  await page.waitForFunction(
    () => !document.querySelector("[data-testid=update-restart]").disabled,
  );
  const installs = await page.evaluate(
    () => window.__FAKE__.native.callsOf("plugin:updater|install").length,
  );
  assert.equal(installs, 1);
  await context.close();
});
