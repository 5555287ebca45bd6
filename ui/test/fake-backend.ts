// A small in-memory back end on top of the fake native layer: the state the page reads at start
// and the commands that change it, so App and the browser tests start from a realistic page.
import type { AuthState, PartialSettings, SessionSummary, Settings } from "../src/lib/types";
import { FakeCommandError, type FakeNative } from "./fake-native";
import fixtures from "./fixtures.json";

/** The first-run settings (shared with the browser tests' fixtures). */
export function defaultSettings(): Settings {
  const settings: Settings = fixtures.settings;
  return structuredClone(settings);
}

export function signedIn(email: string | null = "gm@example.com", token = "tok-1"): AuthState {
  const auth: AuthState = fixtures.signedIn;
  return { ...auth, access_token: token, email };
}

export const SIGNED_OUT_STATE: AuthState = {
  is_authenticated: false,
  access_token: null,
  refresh_token: null,
  email: null,
  expires_at: null,
  machine_session_id: null,
};

export function mergeSettings(settings: Settings, partial: PartialSettings): Settings {
  return {
    audio: { ...settings.audio, ...(partial.audio ?? {}) },
    upload: { ...settings.upload, ...(partial.upload ?? {}) },
    account: { ...settings.account, ...(partial.account ?? {}) },
  };
}

export interface FakeBackendState {
  auth: AuthState;
  settings: Settings;
  sessions: SessionSummary[];
  recordingState: string;
  /** A sign-in the user started (the sign-in button) is pending: sign-in links are taken. */
  signInPending: boolean;
}

export function installBackend(
  native: FakeNative,
  initial: Partial<FakeBackendState> = {},
): FakeBackendState {
  const state: FakeBackendState = {
    auth: initial.auth ?? SIGNED_OUT_STATE,
    settings: initial.settings ?? defaultSettings(),
    sessions: initial.sessions ?? [],
    recordingState: initial.recordingState ?? "idle",
    signInPending: initial.signInPending ?? false,
  };
  // As the back end: a link signs in only while a sign-in started here is pending, and ends it.
  const signInByLink = (args: Record<string, unknown>) => {
    if (!state.signInPending || state.auth.is_authenticated) {
      throw new FakeCommandError(
        "SIGN_IN_NOT_STARTED",
        "No sign-in was started in this application; press the sign-in button first",
      );
    }
    state.signInPending = false;
    state.auth = signedIn(typeof args.email === "string" ? args.email : null);
    return null;
  };
  native
    .on("get_auth_status", () => state.auth)
    .on("get_valid_token", () => state.auth)
    .on("start_sign_in", () => {
      state.signInPending = true;
      return null;
    })
    .on("get_sign_in_pending", () => state.signInPending && !state.auth.is_authenticated)
    .on("handle_auth_session", signInByLink)
    .on("handle_auth_code", signInByLink)
    .on("logout", () => {
      state.signInPending = false;
      state.auth = SIGNED_OUT_STATE;
      return null;
    })
    .on("get_settings", () => state.settings)
    .on("update_settings", (args) => {
      state.settings = mergeSettings(state.settings, args.partial as PartialSettings);
      return state.settings;
    })
    .on("get_recording_sessions", () => state.sessions)
    .on("get_recording_status", () => ({ state: state.recordingState }))
    .answer("plugin:deep-link|get_current", null)
    .answer("plugin:updater|check", null)
    .answer("plugin:opener|open_url", null)
    .answer("get_audio_devices", [
      {
        id: "Studio Mic",
        name: "Studio Mic",
        device_type: "input",
        is_default: true,
        sample_rate: 48000,
        channels: 1,
      },
      {
        id: "Headset",
        name: "Headset",
        device_type: "input",
        is_default: false,
        sample_rate: 48000,
        channels: 1,
      },
      {
        id: "Speakers",
        name: "Speakers",
        device_type: "output",
        is_default: true,
        sample_rate: 48000,
        channels: 2,
      },
    ])
    .answer("probe_system_audio", { available: true, silent: false, reason: null })
    .answer("check_system_audio", { available: true, silent: false, reason: null });
  return state;
}
