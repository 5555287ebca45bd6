import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { SETUP_STEPS, type SetupHook } from "../hooks/use-setup";
import { en } from "../i18n/en";
import { LOCALE_STORAGE_KEY } from "../i18n/locales";
import { TranslationProvider } from "../i18n/translation-provider";
import type { SystemAudioStatus } from "../lib/types";
import { SetupWizard } from "./setup-wizard";

const mic = en.setup.micPermission;
const sys = en.setup.systemAudio;

function hook(step: number, extra: Partial<SetupHook> = {}): SetupHook {
  return {
    needsSetup: true,
    currentStep: SETUP_STEPS[step] ?? "mic-permission",
    currentStepIndex: step,
    totalSteps: SETUP_STEPS.length,
    micPermission: "unknown",
    devices: [],
    selectedDeviceId: null,
    systemAudioStatus: null,
    isCheckingSystemAudio: false,
    alerts: { micRevoked: false, deviceMissing: false, systemAudioDenied: false },
    requestMicPermission: vi.fn(async () => {}),
    fetchDevices: vi.fn(async () => {}),
    selectDevice: vi.fn(),
    checkSystemAudio: vi.fn(async () => {}),
    goToNextStep: vi.fn(),
    completeSetup: vi.fn(async () => {}),
    resetSetup: vi.fn(async () => {}),
    silentCheck: vi.fn(async () => {}),
    dismissAlert: vi.fn(),
    ...extra,
  };
}

function show(setup: SetupHook) {
  window.localStorage.setItem(LOCALE_STORAGE_KEY, "en");
  render(
    <TranslationProvider>
      <SetupWizard setup={setup} />
    </TranslationProvider>,
  );
  return setup;
}

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("SetupWizard microphone step", () => {
  it.each([
    ["unknown", null, [mic.action], "requestMicPermission"],
    ["requesting", mic.requesting, [], null],
    ["granted", mic.granted, [en.setup.next], "goToNextStep"],
    ["denied", mic.denied, [mic.action], "requestMicPermission"],
  ] as const)("%s: %s, buttons %j", (permission, text, shown, operation) => {
    const setup = show(hook(0, { micPermission: permission }));
    expect(screen.getByTestId("setup-step")).toHaveTextContent("Step 1 of 3");
    if (text) expect(screen.getByText(text)).toBeInTheDocument();
    expect(buttons()).toEqual(shown);
    if (!operation) return;
    fireEvent.click(screen.getByRole("button"));
    expect(setup[operation]).toHaveBeenCalledTimes(1);
  });

  it("shows the granted line in the success colour and the denied one in the destructive colour", () => {
    show(hook(0, { micPermission: "granted" }));
    expect(screen.getByText(mic.granted)).toHaveClass("text-success");
    cleanup();
    show(hook(0, { micPermission: "denied" }));
    expect(screen.getByText(mic.denied)).toHaveClass("text-destructive");
    expect(screen.getByRole("button", { name: mic.action })).toHaveClass("bg-muted-bg");
  });
});

describe("SetupWizard device step", () => {
  const usb = {
    id: "usb",
    name: "USB Mic",
    device_type: "input" as const,
    sample_rate: 48000,
    channels: 1,
  };
  it("lists the devices once shown and passes the choice on", () => {
    const setup = show(
      hook(1, {
        devices: [
          { ...usb, is_default: true },
          { ...usb, is_default: false },
        ],
        selectedDeviceId: "usb",
      }),
    );
    expect(setup.fetchDevices).toHaveBeenCalledTimes(1);
    const select = screen.getByLabelText(en.setup.deviceSelection.title) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      en.devices.defaultMicrophone,
      `USB Mic ${en.devices.defaultSuffix}`,
      "USB Mic",
    ]);
    expect(select).toHaveValue("usb");
    fireEvent.change(select, { target: { value: "" } });
    expect(setup.selectDevice).toHaveBeenCalledWith(null);
  });
});

describe("SetupWizard system-audio step", () => {
  const status = (available: boolean, silent: boolean): SystemAudioStatus => ({
    available,
    silent,
    reason: available ? null : "no_data",
  });

  it.each([
    ["probing", null, false, [sys.checking], false, en.setup.done],
    ["available", status(true, false), false, [sys.available], false, en.setup.done],
    [
      "available but silent",
      status(true, true),
      false,
      [sys.available, sys.silentHint],
      false,
      en.setup.done,
    ],
    ["unavailable", status(false, false), true, [sys.unavailable], true, sys.skipLabel],
    ["unavailable and silent", status(false, true), false, [], false, sys.skipLabel],
  ] as const)("%s", (_name, probed, helpBox, lines, reprobe, finish) => {
    const setup = show(hook(2, { systemAudioStatus: probed }));
    expect(setup.checkSystemAudio).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId("setup-step")).toHaveTextContent("Step 3 of 3");
    for (const line of lines) expect(screen.getByText(line)).toBeInTheDocument();
    expect(screen.queryByText(sys.silentHint) !== null).toBe(
      (lines as readonly string[]).includes(sys.silentHint),
    );
    expect(screen.queryByTestId("system-audio-help") !== null).toBe(helpBox);
    expect(screen.queryByRole("button", { name: sys.requestPermission }) !== null).toBe(reprobe);
    const done = screen.getByTestId("setup-finish");
    expect(done).toHaveTextContent(finish);
    fireEvent.click(done);
    expect(setup.completeSetup).toHaveBeenCalledTimes(1);
  });

  it("probes again from the help box, disabled and Checking... while the probe runs", () => {
    const setup = show(hook(2, { systemAudioStatus: status(false, false) }));
    fireEvent.click(screen.getByRole("button", { name: sys.requestPermission }));
    expect(setup.checkSystemAudio).toHaveBeenCalledTimes(2);

    cleanup();
    show(hook(2, { systemAudioStatus: status(false, false), isCheckingSystemAudio: true }));
    const help = screen.getByTestId("system-audio-help");
    const again = help.querySelector("button") as HTMLButtonElement;
    expect(again).toBeDisabled();
    expect(again).toHaveTextContent(sys.checking);
    expect(screen.getByText(sys.unavailable)).toHaveClass("text-warning");
  });
});
