import { useCallback, useRef, useState } from "react";
import { invoke } from "../lib/bridge";
import type { AudioDeviceInfo, PartialSettings, Settings, SystemAudioStatus } from "../lib/types";

export const SETUP_STEPS = ["mic-permission", "device-selection", "system-audio"] as const;
export type SetupStep = (typeof SETUP_STEPS)[number];
export type MicPermission = "unknown" | "requesting" | "granted" | "denied";

export interface SetupAlerts {
  micRevoked: boolean;
  deviceMissing: boolean;
  systemAudioDenied: boolean;
}

export type AlertKey = keyof SetupAlerts;

const NO_ALERTS: SetupAlerts = {
  micRevoked: false,
  deviceMissing: false,
  systemAudioDenied: false,
};

export interface SetupHook {
  needsSetup: boolean;
  currentStep: SetupStep;
  currentStepIndex: number;
  totalSteps: number;
  micPermission: MicPermission;
  devices: AudioDeviceInfo[];
  selectedDeviceId: string | null;
  systemAudioStatus: SystemAudioStatus | null;
  isCheckingSystemAudio: boolean;
  alerts: SetupAlerts;
  requestMicPermission: () => Promise<void>;
  fetchDevices: () => Promise<void>;
  selectDevice: (id: string | null) => void;
  checkSystemAudio: () => Promise<void>;
  goToNextStep: () => void;
  completeSetup: () => Promise<void>;
  resetSetup: () => Promise<void>;
  silentCheck: () => Promise<void>;
  dismissAlert: (key: AlertKey) => void;
}

/** Asks for a microphone stream and lets go of it at once; false when refused or impossible. */
async function probeMicrophone(): Promise<boolean> {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((t) => t.stop());
    return true;
  } catch {
    return false;
  }
}

export function useSetup(
  settings: Settings | undefined,
  updateSettings: (partial: PartialSettings) => Promise<Settings>,
): SetupHook {
  const [currentStepIndex, setIndex] = useState(0);
  const [micPermission, setMicPermission] = useState<MicPermission>("unknown");
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const [selectedDeviceId, setSelectedDeviceId] = useState<string | null>(null);
  const [systemAudioStatus, setSystemAudioStatus] = useState<SystemAudioStatus | null>(null);
  const [isCheckingSystemAudio, setIsChecking] = useState(false);
  const [alerts, setAlerts] = useState<SetupAlerts>(NO_ALERTS);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const latestCheck = useRef(0);

  const requestMicPermission = useCallback(async () => {
    setMicPermission("requesting");
    setMicPermission((await probeMicrophone()) ? "granted" : "denied");
  }, []);

  const fetchDevices = useCallback(async () => {
    let list: AudioDeviceInfo[];
    try {
      list = await invoke<AudioDeviceInfo[]>("get_audio_devices");
    } catch (error) {
      console.error("Failed to fetch devices:", error);
      return;
    }
    const inputs = (Array.isArray(list) ? list : []).filter((d) => d?.device_type === "input");
    setDevices(inputs);
    const saved = settingsRef.current?.audio.mic_device_id;
    if (saved && inputs.some((d) => d.id === saved)) setSelectedDeviceId(saved);
    else setSelectedDeviceId((current) => current ?? inputs.find((d) => d.is_default)?.id ?? null);
  }, []);

  const checkSystemAudio = useCallback(async () => {
    setIsChecking(true);
    try {
      setSystemAudioStatus(await invoke<SystemAudioStatus>("probe_system_audio"));
    } catch {
      setSystemAudioStatus({
        available: false,
        silent: false,
        reason: "Failed to check system audio",
      });
    } finally {
      setIsChecking(false);
    }
  }, []);

  const goToNextStep = useCallback(
    () => setIndex((i) => Math.min(i + 1, SETUP_STEPS.length - 1)),
    [],
  );

  const completeSetup = useCallback(async () => {
    try {
      await updateSettings({
        audio: { mic_device_id: selectedDeviceId },
        account: { setup_completed: true },
      });
    } catch (error) {
      console.error("Failed to complete setup:", error);
    }
  }, [updateSettings, selectedDeviceId]);

  const resetSetup = useCallback(async () => {
    try {
      await updateSettings({ account: { setup_completed: false } });
    } catch (error) {
      console.error("Failed to reset setup:", error);
      return;
    }
    setIndex(0);
    setMicPermission("unknown");
    setDevices([]);
    setSelectedDeviceId(null);
    setSystemAudioStatus(null);
    setAlerts(NO_ALERTS);
  }, [updateSettings]);

  /** The post-set-up check; only the run started last writes its alerts. */
  const silentCheck = useCallback(async () => {
    const run = ++latestCheck.current;
    const next = { ...NO_ALERTS };
    if (!(await probeMicrophone())) next.micRevoked = true;
    const saved = settingsRef.current?.audio.mic_device_id;
    if (saved) {
      try {
        const list = await invoke<AudioDeviceInfo[]>("get_audio_devices");
        const found =
          Array.isArray(list) && list.some((d) => d?.id === saved && d.device_type === "input");
        if (!found) next.deviceMissing = true;
      } catch {
        // A failing listing raises nothing.
      }
    }
    try {
      const status = await invoke<SystemAudioStatus>("check_system_audio");
      if (status?.available === false) next.systemAudioDenied = true;
    } catch {
      // Nothing either.
    }
    if (run === latestCheck.current) setAlerts(next);
  }, []);

  const dismissAlert = useCallback(
    (key: AlertKey) => setAlerts((a) => ({ ...a, [key]: false })),
    [],
  );

  return {
    needsSetup: settings !== undefined && !settings.account.setup_completed,
    currentStep: SETUP_STEPS[currentStepIndex] ?? "mic-permission",
    currentStepIndex,
    totalSteps: SETUP_STEPS.length,
    micPermission,
    devices,
    selectedDeviceId,
    systemAudioStatus,
    isCheckingSystemAudio,
    alerts,
    requestMicPermission,
    fetchDevices,
    selectDevice: setSelectedDeviceId,
    checkSystemAudio,
    goToNextStep,
    completeSetup,
    resetSetup,
    silentCheck,
    dismissAlert,
  };
}
