import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Channel, invoke } from "../lib/bridge";
import { createStore, type Store } from "../lib/store";
import type {
  RecordingStatus,
  RecordingStatusAnswer,
  SessionSummary,
  SystemAudioStatus,
} from "../lib/types";

export const SESSION_POLL_MS = 3000;
export const CLOCK_TICK_MS = 1000;
// The audio test reads its analyser this often: the rate at which the recording's levels reach the page.
export const AUDIO_TEST_READ_MS = 50;
export const STOPPING_RECHECK_MS = 3000;

export interface AudioLevel {
  mic: number;
  system: number;
}

export interface RecordingHook {
  status: RecordingStatus;
  isTesting: boolean;
  sessions: SessionSummary[];
  systemAudioStatus: SystemAudioStatus | null;
  /** The last "Error" event's message since the latest start or stop, or null. */
  recordingError: string | null;
  /** The sources ("microphone", "system_audio") that are lost now: from their "SourceLost" event to
   * their "SourceBack" event, the next start or the stop. */
  lostSources: string[];
  /** A start or stop is under way; the controls ignore presses meanwhile. */
  busy: boolean;
  /** Latest levels; read with useStore so that only the meters re-render. */
  audioLevel: Store<AudioLevel>;
  /** Whole seconds recorded; read with useStore so that only the timer re-renders. */
  duration: Store<number>;
  startRecording: () => Promise<void>;
  stopRecording: () => Promise<void>;
  pauseRecording: () => Promise<void>;
  resumeRecording: () => Promise<void>;
  retryFailedUploads: () => Promise<void>;
  updateSessionName: (sessionId: string, name: string) => Promise<void>;
  deleteSession: (sessionId: string) => Promise<void>;
  startTest: () => void;
  stopTest: () => void;
}

const ZERO_LEVEL: AudioLevel = { mic: 0, system: 0 };

const isActive = (status: RecordingStatus) => status === "recording" || status === "paused";

function pollWanted(status: RecordingStatus, sessions: SessionSummary[]): boolean {
  return (
    isActive(status) || sessions.some((s) => s.status === "recording" || s.status === "uploading")
  );
}

/** The monotonic clock of the recording timer (a wall-clock jump does not move it). */
const monotonicNow = () => performance.now();

export function useRecording(): RecordingHook {
  const [status, setStatus] = useState<RecordingStatus>("idle");
  const [isTesting, setIsTesting] = useState(false);
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [systemAudioStatus, setSystemAudioStatus] = useState<SystemAudioStatus | null>(null);
  const [recordingError, setRecordingError] = useState<string | null>(null);
  const [lostSources, setLostSources] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const audioLevel = useMemo(() => createStore<AudioLevel>(ZERO_LEVEL), []);
  const duration = useMemo(() => createStore(0), []);
  const channel = useRef<Channel | null>(null);
  const startInFlight = useRef(false);
  const stopInFlight = useRef(false);
  const statusRef = useRef(status);
  statusRef.current = status;

  const refreshSessions = useCallback(async () => {
    try {
      const answer = await invoke<SessionSummary[]>("get_recording_sessions");
      // An unchanged list keeps its identity: the 3-s poll does not re-render the page for nothing.
      if (Array.isArray(answer)) {
        setSessions((current) =>
          JSON.stringify(current) === JSON.stringify(answer) ? current : answer,
        );
      }
    } catch {
      // The list stays as it was.
    }
  }, []);

  const readStatus = useCallback(async (message: string, onlyIfStopping: boolean) => {
    try {
      const answer = await invoke<RecordingStatusAnswer>("get_recording_status");
      if (typeof answer?.state !== "string") return;
      const state = answer.state as RecordingStatus;
      if (onlyIfStopping) setStatus((current) => (current === "stopping" ? state : current));
      else setStatus(state);
    } catch (error) {
      console.error(message, error);
    }
  }, []);

  const handleRecorderEvent = useCallback(
    (raw: unknown) => {
      let event = raw;
      if (typeof raw === "string") {
        try {
          event = JSON.parse(raw);
        } catch {
          return;
        }
      }
      if (typeof event !== "object" || event === null) return;
      const e = event as Record<string, unknown>;
      switch (e.type) {
        case "AudioLevel":
          audioLevel.set({ mic: e.mic as number, system: e.system as number });
          break;
        case "StateChanged":
          if (typeof e.state === "string") setStatus(e.state as RecordingStatus);
          void refreshSessions();
          break;
        case "ChunkReady":
        case "ChunkEncoded":
        case "Uploading":
        case "Uploaded":
        case "UploadFailed":
        case "SessionCompleted":
          void refreshSessions();
          break;
        case "SystemAudioUnavailable":
        case "SystemAudioSilent":
          setSystemAudioStatus({
            available: false,
            silent: e.type === "SystemAudioSilent",
            reason: typeof e.reason === "string" ? e.reason : null,
          });
          break;
        case "Error":
          console.error("Recording error:", e.message);
          setRecordingError(typeof e.message === "string" ? e.message : "");
          break;
        case "SourceLost":
          if (typeof e.source === "string") {
            const source = e.source;
            console.warn("Recording source lost:", source, e.message);
            setLostSources((current) =>
              current.includes(source) ? current : [...current, source],
            );
          }
          break;
        case "SourceBack":
          if (typeof e.source === "string") {
            const source = e.source;
            setLostSources((current) => current.filter((s) => s !== source));
          }
          break;
        default:
          break;
      }
    },
    [audioLevel, refreshSessions],
  );

  // Page start.
  useEffect(() => {
    void refreshSessions();
    void readStatus("Failed to fetch recording status:", false);
  }, [refreshSessions, readStatus]);

  // A press while a start or stop is under way is ignored: the status changes only when the
  // recorder's "recording" event arrives, which may come well after the press (the start renews
  // the sign-in token first), and a second start would be refused anyway.
  const startRecording = useCallback(async () => {
    if (startInFlight.current || stopInFlight.current) return;
    startInFlight.current = true;
    setBusy(true);
    setIsTesting(false);
    // The running recording's channel is kept until this start succeeds: a refused start must
    // not cut the page off from a recording that is still going.
    const next = new Channel(handleRecorderEvent);
    setSystemAudioStatus(null);
    setRecordingError(null);
    setLostSources([]);
    try {
      await invoke("start_recording", { onEvent: next });
    } catch (error) {
      console.error("Failed to start recording:", error);
      next.close();
      startInFlight.current = false;
      setBusy(false);
      // A refused start may mean a recording is already running: show the recorder's own state.
      void readStatus("Failed to fetch recording status:", false);
      return;
    }
    channel.current = next;
    startInFlight.current = false;
    setBusy(false);
    void refreshSessions();
  }, [handleRecorderEvent, readStatus, refreshSessions]);

  const stopRecording = useCallback(async () => {
    const current = statusRef.current;
    if (current === "idle" || current === "stopping") return;
    if (startInFlight.current || stopInFlight.current) return;
    setStatus("stopping");
    stopInFlight.current = true;
    setBusy(true);
    try {
      await invoke("stop_recording");
    } catch (error) {
      console.error("Failed to stop recording:", error);
      stopInFlight.current = false;
      setBusy(false);
      // Not left in "stopping" with the controls disabled: the recorder says where it is.
      void readStatus("Failed to fetch recording status:", true);
      return;
    }
    stopInFlight.current = false;
    setBusy(false);
    setRecordingError(null);
    setLostSources([]);
    channel.current = null;
    void refreshSessions();
  }, [readStatus, refreshSessions]);

  const simple = useCallback(
    (command: string, message: string, refresh: boolean) =>
      async (args?: Record<string, unknown>) => {
        try {
          await invoke(command, args);
        } catch (error) {
          console.error(message, error);
          return;
        }
        if (refresh) void refreshSessions();
      },
    [refreshSessions],
  );

  const pauseRecording = useMemo(() => {
    const run = simple("pause_recording", "Failed to pause recording:", false);
    return () => run();
  }, [simple]);
  const resumeRecording = useMemo(() => {
    const run = simple("resume_recording", "Failed to resume recording:", false);
    return () => run();
  }, [simple]);
  const retryFailedUploads = useMemo(() => {
    const run = simple("retry_failed_uploads", "Failed to retry uploads:", true);
    return () => run();
  }, [simple]);
  const updateSessionName = useMemo(() => {
    const run = simple("update_session_name", "Failed to update session name:", true);
    return (sessionId: string, name: string) => run({ sessionId, name });
  }, [simple]);
  const deleteSession = useMemo(() => {
    const run = simple("delete_recording_session", "Failed to delete session:", true);
    return (sessionId: string) => run({ sessionId });
  }, [simple]);

  // While "stopping" with no stop call under way (a failed stop, or a page reloaded during the
  // recording that has no channel), the recorder's own status is read again.
  useEffect(() => {
    if (status !== "stopping") return;
    const timer = setInterval(() => {
      if (!stopInFlight.current) void readStatus("Failed to fetch recording status:", true);
    }, STOPPING_RECHECK_MS);
    return () => clearInterval(timer);
  }, [status, readStatus]);

  // Session poll: every 3 s while recording or paused, or while a listed session records or uploads.
  const wantPoll = pollWanted(status, sessions);
  useEffect(() => {
    if (!wantPoll) return;
    const timer = setInterval(() => void refreshSessions(), SESSION_POLL_MS);
    return () => clearInterval(timer);
  }, [status, wantPoll, refreshSessions]);

  // Recording clock on the monotonic clock: time recorded = elapsed - time paused. It ticks only
  // while "recording"; time spent "stopping" (a stop that failed and went back) still counts.
  const count = useRef<{ startedAt: number; paused: number; pausedSince: number | null } | null>(
    null,
  );
  useEffect(() => {
    const now = monotonicNow();
    if (status === "idle") {
      count.current = null;
      duration.set(0);
      return;
    }
    const c = count.current;
    if (c && status === "paused") {
      c.pausedSince ??= now;
      return;
    }
    if (c && c.pausedSince !== null) {
      c.paused += now - c.pausedSince;
      c.pausedSince = null;
    }
    if (status !== "recording") return;
    count.current ??= { startedAt: now, paused: 0, pausedSince: null };
    const running = count.current;
    const timer = setInterval(() => {
      const recorded = monotonicNow() - running.startedAt - running.paused;
      duration.set(Math.max(0, Math.floor(recorded / 1000)));
    }, CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [status, duration]);

  // Audio test through the web view's own microphone access and analyser.
  useEffect(() => {
    if (!isTesting) return;
    let ended = false;
    let stream: MediaStream | null = null;
    let context: AudioContext | null = null;
    let timer: ReturnType<typeof setInterval> | undefined;
    void (async () => {
      try {
        const granted = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
        if (ended) {
          granted.getTracks().forEach((t) => t.stop());
          return;
        }
        stream = granted;
        context = new AudioContext();
        const analyser = context.createAnalyser();
        analyser.fftSize = 512;
        analyser.smoothingTimeConstant = 0.4;
        context.createMediaStreamSource(granted).connect(analyser);
        const bins = new Uint8Array(analyser.frequencyBinCount);
        // Read at the rate the recording's levels arrive: each new level costs the window a frame.
        timer = setInterval(() => {
          analyser.getByteFrequencyData(bins);
          let sum = 0;
          for (const b of bins) sum += b;
          audioLevel.set({ mic: sum / bins.length / 255, system: audioLevel.get().system });
        }, AUDIO_TEST_READ_MS);
      } catch (error) {
        console.error("Audio monitoring failed:", error);
      }
    })();
    return () => {
      ended = true;
      clearInterval(timer);
      const closing = context;
      context = null;
      if (closing) void closing.close().catch(() => {});
      stream?.getTracks().forEach((t) => t.stop());
      stream = null;
      audioLevel.set(ZERO_LEVEL);
    };
  }, [isTesting, audioLevel]);

  const startTest = useCallback(() => setIsTesting(true), []);
  const stopTest = useCallback(() => setIsTesting(false), []);

  return {
    status,
    isTesting,
    sessions,
    systemAudioStatus,
    recordingError,
    lostSources,
    busy,
    audioLevel,
    duration,
    startRecording,
    stopRecording,
    pauseRecording,
    resumeRecording,
    retryFailedUploads,
    updateSessionName,
    deleteSession,
    startTest,
    stopTest,
  };
}
