// Bundled into the browser tests' init script: installs the fake native layer before the page's
// own script runs and gives the test a handle on it as window.__FAKE__.
import type { SessionSummary } from "../../src/lib/types";
import { installBackend, type FakeBackendState } from "../fake-backend";
import { FakeCommandError, FakeNative, type FakeChannelSender } from "../fake-native";

export interface Scenario {
  initial?: Partial<FakeBackendState>;
  update?: { version: string } | null;
  /** Milliseconds the download of an offered update takes. */
  updateDelayMs?: number;
  installFails?: boolean;
  devices?: unknown[];
  systemAudio?: { available: boolean; silent: boolean; reason: string | null };
  startLinks?: string[] | null;
  /** Milliseconds start_recording takes to answer (the sign-in token renewed over the network). */
  startDelayMs?: number;
}

export interface FakeHandle {
  native: FakeNative;
  state: FakeBackendState;
  recorder: FakeChannelSender | null;
  sendLevels(count: number, perSecond: number): Promise<{ sent: number; ms: number }>;
  setSessions(sessions: SessionSummary[]): void;
}

declare global {
  interface Window {
    __FAKE__: FakeHandle;
    __FAKE_SETUP__: (scenario: Scenario) => void;
  }
}

window.__FAKE_SETUP__ = (scenario: Scenario) => {
  const native = new FakeNative();
  native.port = Number(location.port) || 80;
  const state = installBackend(native, scenario.initial);
  const handle: FakeHandle = {
    native,
    state,
    recorder: null,
    setSessions(sessions) {
      state.sessions = sessions;
    },
    sendLevels(count, perSecond) {
      // Delivered like the shell does: one deliver call per main-loop turn, on a fixed cadence.
      return new Promise((resolve) => {
        const start = performance.now();
        let sent = 0;
        const gap = 1000 / perSecond;
        const tick = () => {
          const due = Math.min(count, Math.floor((performance.now() - start) / gap) + 1);
          const batch: Array<[number, unknown]> = [];
          while (sent < due && handle.recorder) {
            const t = sent / perSecond;
            const level = 0.5 + 0.45 * Math.sin(t * 6.283);
            batch.push([
              handle.recorder.callbackId,
              handle.recorder.packet({ type: "AudioLevel", mic: level, system: 1 - level }),
            ]);
            sent += 1;
          }
          if (batch.length) native.deliver(batch);
          if (sent >= count) resolve({ sent, ms: performance.now() - start });
          else setTimeout(tick, gap / 2);
        };
        tick();
      });
    },
  };
  if (scenario.devices) native.answer("get_audio_devices", scenario.devices);
  if (scenario.systemAudio) {
    native
      .answer("probe_system_audio", scenario.systemAudio)
      .answer("check_system_audio", scenario.systemAudio);
  }
  if (scenario.startLinks) native.answer("plugin:deep-link|get_current", scenario.startLinks);
  if (scenario.update) {
    const offer = {
      rid: 1,
      currentVersion: "0.2.0",
      version: scenario.update.version,
      date: null,
      body: null,
      rawJson: {},
    };
    native.answer("plugin:updater|check", offer);
    native.on(
      "plugin:updater|download",
      () => new Promise((r) => setTimeout(() => r(2), scenario.updateDelayMs ?? 0)),
    );
    native.on(
      "plugin:updater|install",
      () =>
        new Promise((resolve, reject) =>
          setTimeout(
            () => (scenario.installFails ? reject("install failed") : resolve(null)),
            1500,
          ),
        ),
    );
    native.answer("plugin:process|restart", null);
  }
  native.on("start_recording", (args) => {
    const sender = native.channel(args.onEvent);
    // As the back end: one recording at a time; a refused start ends its own channel.
    if (state.recordingState !== "idle") {
      sender.end();
      throw new FakeCommandError(
        "AUDIO_CAPTURE",
        "Audio capture error: Recording is already active",
      );
    }
    handle.recorder = sender;
    state.recordingState = "recording";
    // The answer, and the first event behind it, wait for the token check.
    return new Promise((resolve) =>
      setTimeout(() => {
        resolve(null);
        setTimeout(() => sender.send({ type: "StateChanged", state: "recording" }), 0);
      }, scenario.startDelayMs ?? 0),
    );
  });
  native.on("pause_recording", () => {
    state.recordingState = "paused";
    setTimeout(() => handle.recorder?.send({ type: "StateChanged", state: "paused" }), 0);
    return null;
  });
  native.on("resume_recording", () => {
    state.recordingState = "recording";
    setTimeout(() => handle.recorder?.send({ type: "StateChanged", state: "recording" }), 0);
    return null;
  });
  native.on("stop_recording", () => {
    state.recordingState = "idle";
    const sender = handle.recorder;
    setTimeout(() => {
      sender?.send({ type: "StateChanged", state: "idle" });
      sender?.end();
    }, 0);
    return null;
  });
  native.on("update_session_name", (args) => {
    state.sessions = state.sessions.map((s) =>
      s.sessionId === args.sessionId ? { ...s, name: String(args.name) } : s,
    );
    return null;
  });
  native.on("delete_recording_session", (args) => {
    state.sessions = state.sessions.filter((s) => s.sessionId !== args.sessionId);
    return null;
  });
  native.answer("retry_failed_uploads", 0);
  native.install();
  window.__FAKE__ = handle;
};
