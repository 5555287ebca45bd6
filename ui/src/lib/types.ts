// Shapes of the command results the page reads (keys as the back end writes them).

export interface AuthState {
  is_authenticated: boolean;
  access_token: string | null;
  refresh_token: string | null;
  email: string | null;
  expires_at: number | null;
  machine_session_id?: string | null;
}

export interface AudioSettings {
  mic_device_id: string | null;
  noise_suppression_enabled: boolean;
  suppression_level: number;
  mic_volume: number;
  system_volume: number;
  voice_isolation_enabled: boolean;
  music_suppression_enabled: boolean;
}

export interface UploadSettings {
  auto_upload: boolean;
  chunk_duration_secs: number;
  keep_local_backup: boolean;
  backup_retention_hours: number;
}

export interface AccountSettings {
  campaign_id: string | null;
  session_name_template: string;
  setup_completed: boolean;
  setup_app_version: string | null;
}

export interface Settings {
  audio: AudioSettings;
  upload: UploadSettings;
  account: AccountSettings;
}

export interface PartialSettings {
  audio?: Partial<AudioSettings>;
  upload?: Partial<UploadSettings>;
  account?: Partial<
    Pick<AccountSettings, "campaign_id" | "session_name_template" | "setup_completed">
  >;
}

/**
 * The recorder's state, as get_recording_status and the StateChanged event name it. A state this
 * page does not know is kept as sent (the two reads cast it): it gets the neutral dot and shows
 * its key.
 */
export type RecordingStatus = "idle" | "recording" | "paused" | "stopping";

export interface RecordingStatusAnswer {
  state: string;
}

export interface SessionSummary {
  sessionId: string;
  noteId: string | null;
  campaignId: string;
  name: string;
  status: string;
  totalChunks: number;
  uploadedChunks: number;
  failedChunks: number;
  createdAt: number;
  filePath: string | null;
}

export interface AudioDeviceInfo {
  id: string;
  name: string;
  device_type: "input" | "output";
  is_default: boolean;
  sample_rate: number;
  channels: number;
}

export interface SystemAudioStatus {
  available: boolean;
  silent: boolean;
  reason: string | null;
}

export interface Campaign {
  id: string;
  name: string;
  icon?: string | null;
}
