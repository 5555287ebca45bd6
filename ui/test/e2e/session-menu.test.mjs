// The session menu's trigger in Debian's chromium: hidden until the pointer is over the card or
// the button has the focus, however the focus got there.
import assert from "node:assert/strict";
import { test } from "node:test";
import { sessions, settings, signedIn } from "./fixtures.mjs";
import { browserPerFile, openApp } from "./harness.mjs";

const suite = browserPerFile();

test("the menu trigger shows while it has the focus, also from a pointer press, and hides after", async () => {
  const { page, context, errors } = await openApp(suite.browser, suite.server, {
    scenario: { initial: { auth: signedIn, settings: settings(), sessions } },
  });
  const card = page.getByTestId("session-item").first();
  const trigger = card.getByRole("button", { name: "Session menu" });
  await trigger.waitFor({ state: "attached" });
  const shown = () =>
    trigger.evaluate((el) => ({
      focused: el === document.activeElement,
      keyboardFocus: el.matches(":focus-visible"),
      opacity: getComputedStyle(el).opacity,
    }));
  await page.mouse.move(0, 0);
  assert.deepEqual(await shown(), { focused: false, keyboardFocus: false, opacity: "0" });

  // A pointer press focuses the button (with Ctrl held the menu does not open): a focus that is
  // not a keyboard focus, with the pointer then away from the card.
  await trigger.click({ modifiers: ["Control"] });
  await page.mouse.move(0, 0);
  assert.deepEqual(await shown(), { focused: true, keyboardFocus: false, opacity: "1" });
  assert.equal(await page.getByRole("menu").count(), 0);
  await trigger.evaluate((el) => el.blur());
  assert.equal((await shown()).opacity, "0");
  assert.deepEqual(errors, []);
  await context.close();
});
