// Sign-in, language and update banner in Debian's chromium against the built page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, openApp, screenshot, SIZES, startServer } from "./harness.mjs";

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

const completedSettings = {
  audio: {
    mic_device_id: null,
    noise_suppression_enabled: false,
    suppression_level: 0.7,
    mic_volume: 1,
    system_volume: 0.8,
    voice_isolation_enabled: false,
    music_suppression_enabled: false,
  },
  upload: {
    auto_upload: true,
    chunk_duration_secs: 150,
    keep_local_backup: true,
    backup_retention_hours: 24,
  },
  account: {
    campaign_id: "c1",
    session_name_template: "",
    setup_completed: true,
    setup_app_version: "0.2.0",
  },
};
const signedIn = {
  is_authenticated: true,
  access_token: "tok",
  refresh_token: null,
  email: "gm@example.com",
  expires_at: 4102444800,
  machine_session_id: null,
};

test("a deep-link event signs the user in, once", async () => {
  const { page, context, errors } = await openApp(browser, server);
  await page.getByTestId("connect-button").waitFor();
  assert.equal(
    await page.evaluate(() => document.documentElement.classList.contains("dark")),
    true,
  );
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await screenshot(page, `login-${size.width}x${size.height}`);
  }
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
  assert.deepEqual(errors, []);
  await context.close();
});

test("the language choice persists across a reload", async () => {
  const { page, context } = await openApp(browser, server);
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
  const { page, context } = await openApp(browser, server, { scenario });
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
