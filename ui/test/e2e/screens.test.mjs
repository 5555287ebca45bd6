// Every screen in Debian's chromium with the fake native layer and a fake microphone.
import assert from "node:assert/strict";
import { test } from "node:test";
import { campaigns, sessions, settings, signedIn } from "./fixtures.mjs";
import { browserPerFile, openApp, screenshot, SIZES } from "./harness.mjs";

const suite = browserPerFile();

async function shootBoth(page, name) {
  const files = [];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    files.push(await screenshot(page, `${name}-${size.width}x${size.height}`));
  }
  await page.setViewportSize(SIZES[0]);
  return files;
}

test("the set-up wizard gets the fake microphone, lists devices and finishes", async () => {
  const scenario = {
    initial: { auth: signedIn, settings: settings({ setupCompleted: false, campaignId: null }) },
    systemAudio: { available: false, silent: false, reason: "no monitor" },
  };
  const { page, context, errors } = await openApp(suite.browser, suite.server, { scenario });
  await page.getByRole("button", { name: "Permitir Microfone" }).waitFor();
  await shootBoth(page, "setup-1-microphone");
  await page.getByRole("button", { name: "Permitir Microfone" }).click();
  await page.getByText("Acesso ao microfone concedido!").waitFor();
  await shootBoth(page, "setup-1-granted");
  await page.getByRole("button", { name: "Próximo" }).click();
  const select = page.locator("#setup-device");
  await page.waitForFunction(() => document.querySelectorAll("#setup-device option").length === 3);
  assert.equal(await select.inputValue(), "Studio Mic");
  await select.selectOption("Headset");
  await shootBoth(page, "setup-2-devices");
  await page.getByRole("button", { name: "Próximo" }).click();
  await page.getByTestId("system-audio-help").waitFor();
  await shootBoth(page, "setup-3-system-audio");
  await page.getByRole("button", { name: "Continuar sem áudio do sistema" }).click();
  await page.getByTestId("main-screen").waitFor();
  const saved = await page.evaluate(() => window.__FAKE__.state.settings);
  assert.equal(saved.audio.mic_device_id, "Headset");
  assert.equal(saved.account.setup_completed, true);
  assert.equal(await page.getByLabel("Microphone").inputValue(), "Headset");
  assert.deepEqual(errors, []);
  await context.close();
});

test("main screen: campaigns, audio test on the fake microphone, recording, sessions", async () => {
  const scenario = {
    initial: { auth: signedIn, settings: settings({ campaignId: null }), sessions },
  };
  const { page, context, errors } = await openApp(suite.browser, suite.server, {
    scenario,
    campaigns,
  });
  await page.getByTestId("main-screen").waitFor();
  const record = page.getByRole("button", { name: "Start recording" });
  assert.equal(await record.isDisabled(), true);
  assert.equal(await record.getAttribute("title"), "Selecione uma campanha para começar a gravar");
  await page.locator("#campaign-select").click();
  await page.getByText("🌊 Curse of the Tide").waitFor();
  await shootBoth(page, "main-campaign-menu");
  await page.getByText("Ashfall", { exact: true }).click();
  await page.waitForFunction(
    () => !document.querySelector("[aria-label='Start recording']").disabled,
  );
  assert.equal(await page.evaluate(() => window.__FAKE__.state.settings.account.campaign_id), "c2");

  // Audio test: the fake microphone's tone moves the meter.
  await page.getByRole("button", { name: "Testar áudio" }).click();
  await page.waitForFunction(
    () => parseInt(document.querySelector("[data-testid=level-percent]").textContent, 10) > 0,
  );
  await shootBoth(page, "main-audio-test");
  await page.getByRole("button", { name: "Parar teste" }).click();
  await page.waitForFunction(
    () => document.querySelector("[data-testid=level-percent]").textContent === "0%",
  );

  await page.getByTestId("session-list").waitFor();
  await shootBoth(page, "main-sessions");

  // Recording with level and warning events from the fake native layer.
  await record.click();
  await page.getByRole("button", { name: "Pause recording" }).waitFor();
  await page.evaluate(() => {
    const r = window.__FAKE__.recorder;
    r.send({ type: "AudioLevel", mic: 0.72, system: 0.31 });
    r.send({ type: "SystemAudioSilent", reason: "silent_data" });
  });
  await page.getByTestId("system-audio-warning").waitFor();
  await page.getByTestId("system-audio-warning").hover();
  await page
    .getByText(/Áudio do sistema indisponível — O áudio do sistema está ativo/)
    .first()
    .waitFor();
  await page.waitForFunction(
    () => document.querySelector("[data-testid=recording-timer]").textContent === "0:01",
  );
  await shootBoth(page, "main-recording");
  await page.getByRole("button", { name: "Pause recording" }).click();
  await page.getByRole("button", { name: "Resume recording" }).waitFor();
  await shootBoth(page, "main-paused");
  await page.getByRole("button", { name: "Stop recording" }).click();
  await page.getByRole("button", { name: "Start recording" }).waitFor();
  assert.equal(await page.getByTestId("recording-timer").textContent(), "0:00");

  // Session menu: rename keeps the focus in the field, then delete.
  const first = page.getByTestId("session-item").first();
  await first.hover();
  await first.getByRole("button", { name: "Session menu" }).click();
  await shootBoth(page, "main-session-menu");
  await page.getByRole("menuitem", { name: "Renomear" }).click();
  const field = first.getByRole("textbox");
  await field.waitFor();
  await page.waitForTimeout(400); // the menu's exit animation
  assert.equal(await field.evaluate((el) => el === document.activeElement), true);
  await field.fill("  Sunken Keep, part 2  ");
  await field.press("Enter");
  await first.getByText("Sunken Keep, part 2").waitFor();
  const renames = await page.evaluate(() =>
    window.__FAKE__.native.callsOf("update_session_name").map((c) => c.args),
  );
  assert.deepEqual(renames, [{ sessionId: sessions[0].sessionId, name: "Sunken Keep, part 2" }]);
  const audio = first.locator("audio");
  assert.match(
    await audio.getAttribute("src"),
    /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/%2Fdata%2Fsessions%2Fkeep\.mp3$/,
  );
  assert.deepEqual(errors, []);
  await context.close();
});

test("settings screen and its controls", async () => {
  const scenario = { initial: { auth: signedIn, settings: settings() } };
  const { page, context } = await openApp(suite.browser, suite.server, { scenario });
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByTestId("settings-screen").waitFor();
  await shootBoth(page, "settings");
  const slider = page.getByRole("slider").nth(2);
  await slider.focus();
  // A step starts from the value the thumb shows, which follows the stored one a render later:
  // each press waits until the one before is stored and shown.
  for (const volume of [0.99, 0.98, 0.97, 0.96, 0.95]) {
    await slider.press("ArrowLeft");
    await page.waitForFunction(
      (v) =>
        window.__FAKE__.state.settings.audio.mic_volume === v &&
        document.activeElement?.getAttribute("aria-valuenow") === String(Math.round(v * 100)),
      volume,
    );
  }
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
  await shootBoth(page, "settings-account");
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByTestId("main-screen").waitFor();
  await context.close();
});

test("200 audio-test start/stop cycles leave no live track and no open audio context", async () => {
  const scenario = { initial: { auth: signedIn, settings: settings() } };
  const { page, context } = await openApp(suite.browser, suite.server, { scenario });
  await page.evaluate(() => {
    const tracks = [];
    const contexts = [];
    const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      const stream = await gum(c);
      tracks.push(...stream.getTracks());
      return stream;
    };
    const Original = window.AudioContext;
    window.AudioContext = class extends Original {
      constructor(...a) {
        super(...a);
        contexts.push(this);
      }
    };
    window.__leaks = () => ({
      tracks: tracks.length,
      live: tracks.filter((t) => t.readyState === "live").length,
      contexts: contexts.length,
      open: contexts.filter((c) => c.state !== "closed").length,
    });
  });
  await page.getByTestId("main-screen").waitFor();
  await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    for (let i = 0; i < 200; i++) {
      document.querySelector("[aria-label='Testar áudio']").click();
      // Every few cycles, let the test get as far as the analyser.
      for (let f = 0; f < (i % 10 === 0 ? 10 : 1); f++) await frame();
      document.querySelector("[aria-label='Parar teste']").click();
      await frame();
    }
  });
  await page.waitForTimeout(500);
  const leaks = await page.evaluate(() => window.__leaks());
  console.log(
    `audio test cycles: 200, streams granted: ${leaks.tracks}, audio contexts: ${leaks.contexts}`,
  );
  assert.equal(leaks.live, 0);
  assert.equal(leaks.open, 0);
  assert.ok(leaks.contexts > 0, "some cycles reached the analyser");
  await context.close();
});
