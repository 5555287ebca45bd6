import { act, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { FakeNative } from "../../test/fake-native";
import { formatDuration } from "../lib/format";
import { createStore } from "../lib/store";
import type { RecordingStatus } from "../lib/types";
import { AudioLevelMeter, LevelMeters } from "./audio-level-meter";
import { MicrophonePicker } from "./microphone-picker";
import { RecordingControls, type RecordingControlsProps } from "./recording-controls";
import { systemAudioWarning } from "./status-display";

describe("AudioLevelMeter", () => {
  it.each([
    [0.8, "bg-warning", "80%", 0.8],
    [0.81, "bg-destructive", "81%", 0.81],
    [0.6, "bg-primary", "60%", 0.6],
    [0.65, "bg-warning", "65%", 0.65],
    [0.125, "bg-primary", "13%", 0.125],
    [1.7, "bg-destructive", "100%", 1],
    [-0.2, "bg-primary", "0%", 0],
    [null, "bg-primary", "0%", 0],
    [Number.NaN, "bg-primary", "0%", 0],
    [Number.POSITIVE_INFINITY, "bg-primary", "0%", 0],
  ])("level %s: %s, %s", (level, colour, text, scale) => {
    const { container } = render(<AudioLevelMeter label="Mic" level={level as number} />);
    const fill = container.querySelector("[data-slot=level-fill]") as HTMLElement;
    expect(fill).toHaveClass(colour, "w-full", "origin-left");
    expect(fill.style.transform).toBe(`scaleX(${scale})`);
    expect(screen.getByTestId("level-percent")).toHaveTextContent(text);
  });
});

describe("LevelMeters", () => {
  const shown = (container: HTMLElement) =>
    [...container.querySelectorAll("[data-slot=audio-level-meter]")].map((meter) => [
      meter.querySelector("[data-testid=level-percent]")?.textContent,
      (meter.querySelector("[data-slot=level-fill]") as HTMLElement).style.transform,
      meter.querySelector("[data-slot=level-fill]")?.className.includes("bg-destructive"),
    ]);

  it("paints the latest of many levels once per animation frame, without re-rendering", () => {
    const frames: FrameRequestCallback[] = [];
    const request = vi
      .spyOn(window, "requestAnimationFrame")
      .mockImplementation((callback) => frames.push(callback));
    const levels = createStore({ mic: 0.1, system: 0.2 });
    let commits = 0;
    const { container } = render(
      <Profiler id="meters" onRender={() => (commits += 1)}>
        <LevelMeters levels={levels} micLabel="Mic" systemLabel="System" />
      </Profiler>,
    );
    expect(shown(container)).toEqual([
      ["10%", "scaleX(0.1)", false],
      ["20%", "scaleX(0.2)", false],
    ]);
    act(() => {
      for (let i = 1; i <= 100; ++i) levels.set({ mic: i / 200, system: 0.2 });
      levels.set({ mic: 0.9, system: null as unknown as number });
    });
    // Nothing is drawn between frames, and one frame is asked for however many levels came.
    expect(shown(container)[0]).toEqual(["10%", "scaleX(0.1)", false]);
    expect(frames).toHaveLength(1);
    act(() => frames.shift()?.(0));
    expect(shown(container)).toEqual([
      ["90%", "scaleX(0.9)", true],
      ["0%", "scaleX(0)", false],
    ]);
    // A level that shows as the painted one asks for no frame; the next other one does.
    act(() => levels.set({ mic: 0.9, system: 0 }));
    expect(frames).toHaveLength(0);
    act(() => levels.set({ mic: 0.5, system: 0.5 }));
    expect(frames).toHaveLength(1);
    expect(commits).toBe(1);
    request.mockRestore();
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0:00"],
    [59, "0:59"],
    [60, "1:00"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3909, "1:05:09"],
    [36000, "10:00:00"],
  ])("%i gives %s", (s, text) => expect(formatDuration(s)).toBe(text));
});

describe("RecordingControls", () => {
  const handlers = () => ({
    onStart: vi.fn(),
    onStop: vi.fn(),
    onPause: vi.fn(),
    onResume: vi.fn(),
    onStartTest: vi.fn(),
    onStopTest: vi.fn(),
    onOpenSettings: vi.fn(),
  });
  const renderControls = (props: Partial<RecordingControlsProps>) => {
    const h = handlers();
    render(
      <RecordingControls
        status="idle"
        isTesting={false}
        testLabel="Test audio"
        stopTestLabel="Stop test"
        {...h}
        {...props}
      />,
    );
    return h;
  };

  it("without a campaign the record button is disabled with its reason; the others work", () => {
    const h = renderControls({
      disabled: true,
      disabledReason: "Select a campaign to start recording",
    });
    const record = screen.getByRole("button", { name: "Start recording" });
    expect(record).toBeDisabled();
    expect(record).toHaveAttribute("title", "Select a campaign to start recording");
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Test audio" }));
    expect(h.onOpenSettings).toHaveBeenCalled();
    expect(h.onStartTest).toHaveBeenCalled();
  });

  it.each([
    ["recording", "Pause recording", false, true],
    ["paused", "Resume recording", false, false],
    ["stopping", "Pause recording", true, false],
    ["somewhere", "Pause recording", false, false],
  ])("%s: %s, disabled %s, pulsing %s", (status, name, disabled, pulsing) => {
    // "somewhere": a state the page does not know, passed on as the back end sent it.
    renderControls({ status: status as RecordingStatus });
    expect(screen.getByRole("button", { name })).toHaveProperty("disabled", disabled);
    expect(screen.getByRole("button", { name: "Stop recording" })).toHaveProperty(
      "disabled",
      disabled,
    );
    expect(screen.queryByRole("button", { name: "Settings" })).toBeNull();
    const disc = screen.getByTestId("recording-disc");
    expect(disc.hasAttribute("data-pulse")).toBe(pulsing);
    expect(disc.classList.contains("will-change-[opacity]")).toBe(pulsing);
  });
});

describe("MicrophonePicker", () => {
  const device = (id: string, device_type: string, is_default = false) => ({
    id,
    name: id,
    device_type,
    is_default,
    sample_rate: 48000,
    channels: 1,
  });

  it.each([
    ["outputs only", [device("Speakers", "output", true)], null, ["Default Microphone"], ""],
    ["empty list", [], null, ["Default Microphone"], ""],
    ["a saved id not listed", [device("A", "input")], "Gone", ["Default Microphone", "A"], ""],
    [
      "default marked",
      [device("A", "input"), device("B", "input", true)],
      "B",
      ["Default Microphone", "A", "B (Default)"],
      "B",
    ],
  ])("%s", async (_name, list, selected, entries, shown) => {
    new FakeNative().install().answer("get_audio_devices", list);
    const onDeviceChange = vi.fn();
    render(<MicrophonePicker selectedDeviceId={selected} onDeviceChange={onDeviceChange} />);
    const select = await screen.findByLabelText("Microphone");
    expect([...(select as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(entries);
    expect(select).toHaveValue(shown);
    fireEvent.change(select, { target: { value: "" } });
    expect(onDeviceChange).toHaveBeenCalledWith(null);
  });

  it("lists two devices of one friendly name without a repeated key", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    new FakeNative()
      .install()
      .answer("get_audio_devices", [device("USB Mic", "input"), device("USB Mic", "input")]);
    render(<MicrophonePicker onDeviceChange={vi.fn()} />);
    const select = await screen.findByLabelText("Microphone");
    expect((select as HTMLSelectElement).options).toHaveLength(3);
    expect(error).not.toHaveBeenCalled();
  });

  it("shows the failure instead of a list", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    new FakeNative().install().fail("get_audio_devices", { code: "AUDIO_CAPTURE", message: "x" });
    render(<MicrophonePicker onDeviceChange={vi.fn()} />);
    expect(await screen.findByText("Failed to load devices")).toBeInTheDocument();
  });
});

describe("systemAudioWarning", () => {
  const unavailable = (reason: string | null) => ({ available: false, silent: false, reason });
  it.each([
    ["no status", null, null],
    ["available", { available: true, silent: true, reason: "silent_data" }, null],
    ["silent data", unavailable("silent_data"), "main.systemAudioSilentHint"],
    ["no data", unavailable("no_data"), "main.systemAudioNoDataHint"],
    ["another reason", unavailable("Failed to check system audio"), "main.systemAudioHint"],
    ["no reason", unavailable(null), "main.systemAudioHint"],
  ])("%s", (_name, status, hint) => {
    expect(systemAudioWarning(status, (key) => key)).toBe(
      hint && `main.systemAudioUnavailable — ${hint}`,
    );
  });
});
