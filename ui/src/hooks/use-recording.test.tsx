import { act, renderHook } from "@testing-library/react";
import { installBackend } from "../../test/fake-backend";
import { FakeCommandError, FakeNative, type FakeChannelSender } from "../../test/fake-native";
import type { SessionSummary } from "../lib/types";
import { CLOCK_TICK_MS, SESSION_POLL_MS, STOPPING_RECHECK_MS, useRecording } from "./use-recording";

let native: FakeNative;
let state: ReturnType<typeof installBackend>;
let sender: FakeChannelSender | null;

const session = (status: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  sessionId: `s-${status}`,
  noteId: null,
  campaignId: "c1",
  name: "Session",
  status,
  totalChunks: 1,
  uploadedChunks: 0,
  failedChunks: 0,
  createdAt: 1_700_000_000,
  filePath: null,
  ...extra,
});

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"],
  });
  native = new FakeNative().install();
  state = installBackend(native);
  sender = null;
  native.on("start_recording", (args) => {
    sender = native.channel(args.onEvent);
    return null;
  });
  native
    .answer("stop_recording", null)
    .answer("pause_recording", null)
    .answer("resume_recording", null);
});
afterEach(() => vi.useRealTimers());

const flush = () => act(async () => {});
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const sessionReads = () => native.callsOf("get_recording_sessions").length;

async function started() {
  const hook = renderHook(() => useRecording());
  await flush();
  await act(() => hook.result.current.startRecording());
  return hook;
}

describe("recording events", () => {
  it.each([
    [{ type: "StateChanged", state: "paused" }, { status: "paused" }, 1],
    [{ type: "StateChanged", state: "warp" }, { status: "warp" }, 1],
    [{ type: "ChunkReady" }, {}, 1],
    [{ type: "ChunkEncoded", index: 1, path: "/x", size_bytes: 3 }, {}, 1],
    [{ type: "Uploading" }, {}, 1],
    [{ type: "Uploaded" }, {}, 1],
    [{ type: "UploadFailed" }, {}, 1],
    [{ type: "SessionCompleted" }, {}, 1],
    [
      { type: "SystemAudioUnavailable", reason: "denied" },
      { systemAudioStatus: { available: false, silent: false, reason: "denied" } },
      0,
    ],
    [
      { type: "SystemAudioSilent", reason: "silent_data" },
      { systemAudioStatus: { available: false, silent: true, reason: "silent_data" } },
      0,
    ],
    [{ type: "Error", message: "boom" }, {}, 0],
    [{ type: "Teleported" }, {}, 0],
    [{ notype: true }, {}, 0],
    ["not json", {}, 0],
    [null, {}, 0],
  ])("%j changes %j and refreshes the list %i times", async (event, change, refreshes) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await started();
    await flush();
    const before = { ...result.current };
    const reads = sessionReads();
    act(() => sender?.send(event));
    await flush();
    expect(sessionReads() - reads).toBe(refreshes);
    expect({
      status: result.current.status,
      systemAudioStatus: result.current.systemAudioStatus,
    }).toEqual({
      status: before.status,
      systemAudioStatus: before.systemAudioStatus,
      ...change,
    });
  });

  it.each([
    [0.25, 0.5],
    [null, -1],
    [7, Number.NaN],
  ])(
    "a level event (%s, %s) replaces the level store without re-rendering the hook",
    async (mic, system) => {
      let renders = 0;
      const { result } = renderHook(() => {
        renders += 1;
        return useRecording();
      });
      await flush();
      await act(() => result.current.startRecording());
      await flush();
      const before = renders;
      act(() => sender?.send({ type: "AudioLevel", mic, system }));
      expect(result.current.audioLevel.get()).toEqual({
        mic,
        system: system === null ? null : system,
      });
      expect(renders).toBe(before);
    },
  );

  it("holds an Error event's message until the next start or stop, and logs it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await started();
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    expect(result.current.recordingError).toBeNull();
    act(() => sender?.send({ type: "Error", message: "device gone" }));
    expect(error).toHaveBeenCalledWith("Recording error:", "device gone");
    expect(result.current).toMatchObject({ recordingError: "device gone", status: "recording" });
    act(() => sender?.send({ type: "Error", message: 7 }));
    expect(result.current.recordingError).toBe("");

    // A failed stop keeps it; a stop that succeeds clears it; so does the next start.
    native.fail("stop_recording", new FakeCommandError("RECORDING", "busy"));
    state.recordingState = "recording";
    await act(() => result.current.stopRecording());
    await flush();
    expect(result.current.recordingError).toBe("");
    native.answer("stop_recording", null);
    await act(() => result.current.stopRecording());
    expect(result.current.recordingError).toBeNull();
    act(() => sender?.send({ type: "Error", message: "late" }));
    expect(result.current.recordingError).toBe("late");
    await act(() => result.current.startRecording());
    expect(result.current.recordingError).toBeNull();
  });

  it("lists a lost source from its SourceLost event to its SourceBack event, the stop or the start", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { result } = await started();
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    act(() => sender?.send({ type: "SourceLost", source: "microphone", message: "gone" }));
    act(() => sender?.send({ type: "SourceLost", source: "microphone", message: "again" }));
    act(() => sender?.send({ type: "SourceLost", source: "system_audio", message: "gone" }));
    act(() => sender?.send({ type: "SourceLost", message: "no source" }));
    expect(result.current.lostSources).toEqual(["microphone", "system_audio"]);
    expect(result.current.recordingError).toBeNull();
    act(() => sender?.send({ type: "SourceBack", source: "microphone" }));
    expect(result.current.lostSources).toEqual(["system_audio"]);
    await act(() => result.current.stopRecording());
    expect(result.current.lostSources).toEqual([]);
    act(() => sender?.send({ type: "SourceLost", source: "microphone", message: "late" }));
    await act(() => result.current.startRecording());
    expect(result.current.lostSources).toEqual([]);
  });
});

describe("start and stop", () => {
  it("clears the warning at start and passes the channel", async () => {
    const { result } = await started();
    act(() => sender?.send({ type: "SystemAudioSilent", reason: "x" }));
    expect(result.current.systemAudioStatus).not.toBeNull();
    await act(() => result.current.startRecording());
    expect(result.current.systemAudioStatus).toBeNull();
    expect(String(native.callsOf("start_recording")[1]?.args.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
  });

  it("ignores presses while the start is under way; the late recording event then shows it", async () => {
    // The native side answers and sends "recording" only after the sign-in token was renewed.
    let answer: (value: unknown) => void = () => {};
    native.on("start_recording", (args) => {
      sender = native.channel(args.onEvent);
      return new Promise((resolve) => (answer = resolve));
    });
    const { result } = renderHook(() => useRecording());
    await flush();
    act(() => {
      void result.current.startRecording();
      void result.current.startRecording();
    });
    expect(result.current).toMatchObject({ status: "idle", busy: true });
    act(() => void result.current.startRecording());
    await act(() => result.current.stopRecording());
    expect(native.callsOf("start_recording")).toHaveLength(1);
    expect(native.callsOf("stop_recording")).toHaveLength(0);

    await act(async () => answer(null));
    expect(result.current).toMatchObject({ status: "idle", busy: false });
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    expect(result.current.status).toBe("recording");
    act(() => sender?.send({ type: "AudioLevel", mic: 0.5, system: 0.25 }));
    expect(result.current.audioLevel.get()).toEqual({ mic: 0.5, system: 0.25 });
  });

  it("a refused start keeps the running recording's channel and shows the recorder's state", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await started();
    const running = sender as FakeChannelSender;
    state.recordingState = "recording";
    // A press after the first start answered and before its "recording" event arrived: the
    // back end refuses the second start and ends the second channel.
    native.on("start_recording", (args) => {
      native.channel(args.onEvent).end();
      throw new FakeCommandError(
        "AUDIO_CAPTURE",
        "Audio capture error: Recording is already active",
      );
    });
    await act(() => result.current.startRecording());
    await flush();
    expect(native.callsOf("start_recording")).toHaveLength(2);
    expect(result.current).toMatchObject({ status: "recording", busy: false });

    // The first recording's events still arrive, and its stop ends it.
    act(() => running.send({ type: "StateChanged", state: "recording" }));
    act(() => running.send({ type: "AudioLevel", mic: 0.75, system: 0.5 }));
    expect(result.current.audioLevel.get()).toEqual({ mic: 0.75, system: 0.5 });
    await act(() => result.current.stopRecording());
    expect(native.callsOf("stop_recording")).toHaveLength(1);
    act(() => {
      running.send({ type: "StateChanged", state: "idle" });
      running.end();
    });
    expect(result.current.status).toBe("idle");
  });

  it("sets stopping, and ignores a second stop", async () => {
    const { result } = await started();
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    let finish: (v: unknown) => void = () => {};
    native.on("stop_recording", () => new Promise((r) => (finish = r)));
    act(() => {
      void result.current.stopRecording();
      void result.current.stopRecording(); // the same click twice, before a render
    });
    expect(result.current).toMatchObject({ status: "stopping", busy: true });
    act(() => void result.current.stopRecording());
    expect(native.callsOf("stop_recording")).toHaveLength(1);
    await act(async () => finish(null));
    act(() => sender?.send({ type: "StateChanged", state: "idle" }));
    expect(result.current.status).toBe("idle");
  });

  it("a failed stop re-reads the status instead of staying in stopping", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await started();
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    state.recordingState = "recording";
    native.fail("stop_recording", new FakeCommandError("RECORDING", "busy"));
    await act(() => result.current.stopRecording());
    await flush();
    expect(result.current.status).toBe("recording");
  });

  it("a stop with no state event after it (page reloaded mid-recording) re-reads the status", async () => {
    state.recordingState = "recording";
    const { result } = renderHook(() => useRecording());
    await flush();
    expect(result.current.status).toBe("recording");
    state.recordingState = "stopping";
    await act(() => result.current.stopRecording());
    expect(result.current.status).toBe("stopping");
    state.recordingState = "idle";
    await tick(STOPPING_RECHECK_MS);
    expect(result.current.status).toBe("idle");
  });
});

describe("session poll", () => {
  it("polls every 3 s only while recording or while a session records or uploads", async () => {
    const { result } = renderHook(() => useRecording());
    await flush();
    const idleReads = sessionReads();
    await tick(SESSION_POLL_MS * 5);
    expect(sessionReads()).toBe(idleReads);

    native.answer("retry_failed_uploads", 0);
    state.sessions = [session("uploading")];
    await act(() => result.current.retryFailedUploads());
    const uploadingReads = sessionReads();
    await tick(SESSION_POLL_MS * 2);
    expect(sessionReads()).toBe(uploadingReads + 2);

    state.sessions = [
      session("completed"),
      session("failed", { failedChunks: 1 }),
      session("mystery"),
    ];
    await tick(SESSION_POLL_MS);
    const settled = sessionReads();
    await tick(SESSION_POLL_MS * 5);
    expect(sessionReads()).toBe(settled);
  });

  it("a session left recording keeps the poll running while idle", async () => {
    state.sessions = [session("recording")];
    renderHook(() => useRecording());
    await flush();
    const reads = sessionReads();
    await tick(SESSION_POLL_MS * 3);
    expect(sessionReads()).toBe(reads + 3);
  });

  it("ignores a list read that fails or is not a list", async () => {
    state.sessions = [session("completed")];
    const { result } = renderHook(() => useRecording());
    await flush();
    native.answer("retry_failed_uploads", 0);
    native.answer("get_recording_sessions", { not: "a list" });
    await act(() => result.current.retryFailedUploads());
    native.fail("get_recording_sessions", "store closed");
    await act(() => result.current.retryFailedUploads());
    expect(result.current.sessions).toEqual([session("completed")]);
  });
});

describe("recording clock", () => {
  it("counts recorded seconds over pauses and ignores wall-clock jumps", async () => {
    const { result } = await started();
    const shown = () => result.current.duration.get();
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    await tick(CLOCK_TICK_MS - 1);
    expect(shown()).toBe(0);
    await tick(1);
    expect(shown()).toBe(1);
    vi.setSystemTime(Date.now() + 3_600_000); // the wall clock jumps an hour ahead
    await tick(44 * CLOCK_TICK_MS);
    expect(shown()).toBe(45);
    act(() => sender?.send({ type: "StateChanged", state: "paused" }));
    await tick(60_000);
    expect(shown()).toBe(45);
    vi.setSystemTime(Date.now() - 7_200_000); // and back two hours
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    await tick(CLOCK_TICK_MS);
    expect(shown()).toBe(46);
    state.recordingState = "stopping";
    await act(() => result.current.stopRecording());
    await tick(5 * CLOCK_TICK_MS);
    expect(shown()).toBe(46);
    act(() => sender?.send({ type: "StateChanged", state: "idle" }));
    expect(shown()).toBe(0);
  });

  it("holds through a stop that fails, then counts the time spent stopping", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await started();
    const shown = () => result.current.duration.get();
    act(() => sender?.send({ type: "StateChanged", state: "recording" }));
    await tick(10 * CLOCK_TICK_MS);
    expect(shown()).toBe(10);
    let refuse: (error: unknown) => void = () => {};
    native.on("stop_recording", () => new Promise((_, reject) => (refuse = reject)));
    state.recordingState = "recording";
    act(() => void result.current.stopRecording());
    expect(result.current.status).toBe("stopping");
    await tick(5 * CLOCK_TICK_MS);
    expect(shown()).toBe(10);
    await act(async () => refuse(new FakeCommandError("RECORDING", "busy")));
    await flush();
    expect(result.current.status).toBe("recording");
    await tick(CLOCK_TICK_MS);
    expect(shown()).toBe(16);
  });

  it("starts at 0:00 from the page load for a recording already running", async () => {
    state.recordingState = "recording";
    const { result } = renderHook(() => useRecording());
    await flush();
    expect(result.current.duration.get()).toBe(0);
    await tick(3 * CLOCK_TICK_MS);
    expect(result.current.duration.get()).toBe(3);
  });
});

describe("operations", () => {
  it.each([
    [
      "updateSessionName",
      ["s1", "New"],
      "update_session_name",
      { sessionId: "s1", name: "New" },
      "Failed to update session name:",
      1,
    ],
    [
      "deleteSession",
      ["s1"],
      "delete_recording_session",
      { sessionId: "s1" },
      "Failed to delete session:",
      1,
    ],
    ["retryFailedUploads", [], "retry_failed_uploads", {}, "Failed to retry uploads:", 1],
    ["pauseRecording", [], "pause_recording", {}, "Failed to pause recording:", 0],
    ["resumeRecording", [], "resume_recording", {}, "Failed to resume recording:", 0],
  ] as const)(
    "%s: a success refreshes the list %i time(s) after it, a failure only logs",
    async (op, args, cmd, sent, message, refreshes) => {
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      const { result } = renderHook(() => useRecording());
      await flush();
      native.answer(cmd, null);
      let reads = sessionReads();
      await act(() => (result.current[op] as (...a: unknown[]) => Promise<void>)(...args));
      expect(native.callsOf(cmd).at(-1)?.args).toEqual(sent);
      expect(sessionReads()).toBe(reads + refreshes);
      expect(error).not.toHaveBeenCalled();
      native.fail(cmd, { code: "X", message: "no" });
      reads = sessionReads();
      await act(() => (result.current[op] as (...a: unknown[]) => Promise<void>)(...args));
      expect(sessionReads()).toBe(reads);
      expect(error).toHaveBeenCalledWith(message, { code: "X", message: "no" });
    },
  );

  it("a start ends a running audio test; a refused start is logged and leaves the page idle", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = renderHook(() => useRecording());
    await flush();
    act(() => result.current.startTest());
    expect(result.current.isTesting).toBe(true);
    native.fail("start_recording", { code: "AUTH", message: "Not signed in" });
    await act(() => result.current.startRecording());
    await flush();
    expect(result.current).toMatchObject({ isTesting: false, status: "idle", busy: false });
    expect(error).toHaveBeenCalledWith("Failed to start recording:", {
      code: "AUTH",
      message: "Not signed in",
    });
  });
});
