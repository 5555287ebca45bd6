import { act, renderHook } from "@testing-library/react";
import { defaultSettings } from "../../test/fake-backend";
import { FakeNative } from "../../test/fake-native";
import type { AudioDeviceInfo, PartialSettings, Settings } from "../lib/types";
import { useSetup } from "./use-setup";

let native: FakeNative;
let getUserMedia: ReturnType<typeof vi.fn>;
const stop = vi.fn();

const device = (
  id: string,
  device_type: "input" | "output",
  is_default = false,
): AudioDeviceInfo => ({
  id,
  name: id,
  device_type,
  is_default,
  sample_rate: 48000,
  channels: 1,
});

beforeEach(() => {
  native = new FakeNative().install();
  stop.mockReset();
  getUserMedia = vi.fn(async () => ({ getTracks: () => [{ stop }] }));
  Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getUserMedia } });
  native.answer("check_system_audio", { available: true, silent: false, reason: null });
});

const flush = () => act(async () => {});
const withMic = (id: string | null): Settings => {
  const s = defaultSettings();
  s.audio.mic_device_id = id;
  s.account.setup_completed = true;
  return s;
};

function setup(
  settings: Settings | undefined,
  update = vi.fn(async (p: PartialSettings) => ({ ...defaultSettings(), ...p }) as Settings),
) {
  return {
    ...renderHook(({ s }) => useSetup(s, update), { initialProps: { s: settings } }),
    update,
  };
}

describe("fetchDevices", () => {
  it.each([
    [
      "saved and listed",
      "Headset",
      [device("Studio", "input", true), device("Headset", "input")],
      "Headset",
    ],
    [
      "none saved: the default input",
      null,
      [device("A", "input"), device("B", "input", true)],
      "B",
    ],
    ["no default, none saved", null, [device("A", "input"), device("B", "input")], null],
    ["saved but gone", "Gone", [device("A", "input", true)], "A"],
    ["outputs only", null, [device("Speakers", "output", true)], null],
    ["empty list", null, [], null],
  ])("%s", async (_name, saved, list, expected) => {
    native.answer("get_audio_devices", list);
    const { result } = setup(withMic(saved));
    await act(() => result.current.fetchDevices());
    expect(result.current.selectedDeviceId).toBe(expected);
    expect(result.current.devices.every((d) => d.device_type === "input")).toBe(true);
  });

  it.each([
    ["keeps a picked device", "B", "B"],
    ["preselects the default again after the pick Default Microphone", null, "A"],
  ])("a later listing %s", async (_name, pick, expected) => {
    native.answer("get_audio_devices", [device("A", "input", true), device("B", "input")]);
    const { result } = setup(withMic(null));
    await act(() => result.current.fetchDevices());
    act(() => result.current.selectDevice(pick));
    await act(() => result.current.fetchDevices());
    expect(result.current.selectedDeviceId).toBe(expected);
  });
});

describe("wizard", () => {
  it("grants, stops the probe's tracks and finishes with the chosen microphone", async () => {
    const { result, update } = setup(defaultSettings());
    await act(() => result.current.requestMicPermission());
    expect(result.current.micPermission).toBe("granted");
    expect(stop).toHaveBeenCalled();
    act(() => result.current.goToNextStep());
    act(() => result.current.goToNextStep());
    act(() => result.current.goToNextStep());
    expect(result.current.currentStep).toBe("system-audio");
    act(() => result.current.selectDevice("Headset"));
    await act(() => result.current.completeSetup());
    expect(update).toHaveBeenCalledWith({
      audio: { mic_device_id: "Headset" },
      account: { setup_completed: true },
    });
  });

  it("a refused microphone is denied; a failed probe is unavailable", async () => {
    getUserMedia.mockRejectedValue(new DOMException("denied", "NotAllowedError"));
    native.fail("probe_system_audio", "boom");
    const { result } = setup(defaultSettings());
    await act(() => result.current.requestMicPermission());
    expect(result.current.micPermission).toBe("denied");
    await act(() => result.current.checkSystemAudio());
    expect(result.current.systemAudioStatus).toEqual({
      available: false,
      silent: false,
      reason: "Failed to check system audio",
    });
    expect(result.current.isCheckingSystemAudio).toBe(false);
  });
});

describe("silentCheck", () => {
  it.each([
    [
      "all fine",
      true,
      [device("Mic", "input")],
      { available: true },
      { micRevoked: false, deviceMissing: false, systemAudioDenied: false },
    ],
    [
      "mic refused",
      false,
      [device("Mic", "input")],
      { available: true },
      { micRevoked: true, deviceMissing: false, systemAudioDenied: false },
    ],
    [
      "saved mic only as an output",
      true,
      [device("Mic", "output")],
      { available: false },
      { micRevoked: false, deviceMissing: true, systemAudioDenied: true },
    ],
    [
      "empty device list",
      true,
      [],
      { available: true },
      { micRevoked: false, deviceMissing: true, systemAudioDenied: false },
    ],
  ])("%s", async (_name, micOk, list, system, alerts) => {
    if (!micOk) getUserMedia.mockRejectedValue(new Error("no"));
    native
      .answer("get_audio_devices", list)
      .answer("check_system_audio", { silent: false, reason: null, ...system });
    const { result } = setup(withMic("Mic"));
    await act(() => result.current.silentCheck());
    expect(result.current.alerts).toEqual(alerts);
  });

  it("only the run started last writes the alerts", async () => {
    const answers: Array<(v: unknown) => void> = [];
    native.on("check_system_audio", () => new Promise((r) => answers.push(r)));
    const { result } = setup(withMic(null));
    act(() => void result.current.silentCheck());
    act(() => void result.current.silentCheck());
    await flush();
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]?.({ available: true, silent: false, reason: null }));
    await act(async () => answers[0]?.({ available: false, silent: false, reason: null }));
    expect(result.current.alerts.systemAudioDenied).toBe(false);
  });

  it("skips the device listing with no saved microphone; failing commands raise nothing", async () => {
    native.fail("check_system_audio", "down");
    const { result } = setup(withMic(null));
    await act(() => result.current.silentCheck());
    expect(native.callsOf("get_audio_devices")).toHaveLength(0);
    expect(result.current.alerts).toEqual({
      micRevoked: false,
      deviceMissing: false,
      systemAudioDenied: false,
    });
  });

  it("a saved reset clears every step's state and the alerts", async () => {
    native
      .answer("get_audio_devices", [device("Studio", "input", true)])
      .answer("check_system_audio", { available: false, silent: false, reason: null });
    const { result, update } = setup(withMic("Studio"));
    await act(() => result.current.requestMicPermission());
    await act(() => result.current.fetchDevices());
    act(() => result.current.goToNextStep());
    act(() => result.current.goToNextStep());
    await act(() => result.current.checkSystemAudio());
    await act(() => result.current.silentCheck());
    expect(result.current).toMatchObject({
      currentStepIndex: 2,
      micPermission: "granted",
      selectedDeviceId: "Studio",
      systemAudioStatus: { available: false },
      alerts: { systemAudioDenied: true },
    });
    expect(result.current.devices).toHaveLength(1);

    await act(() => result.current.resetSetup());
    expect(update).toHaveBeenLastCalledWith({ account: { setup_completed: false } });
    expect(result.current).toMatchObject({
      currentStepIndex: 0,
      currentStep: "mic-permission",
      micPermission: "unknown",
      devices: [],
      selectedDeviceId: null,
      systemAudioStatus: null,
      alerts: { micRevoked: false, deviceMissing: false, systemAudioDenied: false },
    });
  });

  it("reset clears the wizard only once saved", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const update = vi.fn(async () => {
      throw "write failed";
    });
    const { result } = setup(withMic(null), update as never);
    await act(() => result.current.requestMicPermission());
    await act(() => result.current.resetSetup());
    expect(result.current.micPermission).toBe("granted");
  });
});
