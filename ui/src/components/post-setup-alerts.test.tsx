import { fireEvent, render, screen } from "@testing-library/react";
import type { SetupAlerts } from "../hooks/use-setup";
import { en } from "../i18n/en";
import { LOCALE_STORAGE_KEY } from "../i18n/locales";
import { TranslationProvider } from "../i18n/translation-provider";
import { PostSetupAlerts } from "./post-setup-alerts";

const all: SetupAlerts = { micRevoked: true, deviceMissing: true, systemAudioDenied: true };

function show(alerts: SetupAlerts, onDismiss = vi.fn()) {
  window.localStorage.setItem(LOCALE_STORAGE_KEY, "en");
  const view = render(
    <TranslationProvider>
      <PostSetupAlerts alerts={alerts} onDismiss={onDismiss} />
    </TranslationProvider>,
  );
  return { ...view, onDismiss };
}

describe("PostSetupAlerts", () => {
  it("shows the raised alerts in order, each with its text and tone", () => {
    show(all);
    const boxes = screen.getAllByRole("alert");
    expect(boxes.map((b) => b.dataset.alert)).toEqual([
      "micRevoked",
      "deviceMissing",
      "systemAudioDenied",
    ]);
    expect(boxes.map((b) => b.textContent)).toEqual([
      en.setup.alert.micRevoked,
      en.setup.alert.deviceMissing,
      en.setup.alert.systemAudioDenied,
    ]);
    expect(boxes[0]).toHaveClass("border-destructive/60", "text-destructive");
    for (const box of boxes.slice(1)) expect(box).toHaveClass("border-warning/40");
  });

  it.each([
    ["micRevoked", { ...all, deviceMissing: false, systemAudioDenied: false }],
    ["deviceMissing", { ...all, micRevoked: false, systemAudioDenied: false }],
    ["systemAudioDenied", { ...all, micRevoked: false, deviceMissing: false }],
  ] as const)("dismissing %s hands its key back", (key, alerts) => {
    const { onDismiss } = show(alerts);
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onDismiss).toHaveBeenCalledExactlyOnceWith(key);
  });

  it("draws nothing when no alert is raised", () => {
    const { container } = show({
      micRevoked: false,
      deviceMissing: false,
      systemAudioDenied: false,
    });
    expect(container).toBeEmptyDOMElement();
  });
});
