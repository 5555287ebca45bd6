import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../lib/bridge";
import type { PartialSettings, Settings } from "../lib/types";
import { errorMessage } from "../lib/utils";

export interface SettingsHook {
  settings: Settings | undefined;
  isLoading: boolean;
  error: string | null;
  updateSettings: (partial: PartialSettings) => Promise<Settings>;
  refetch: () => Promise<void>;
}

interface QueuedUpdate {
  signature: string;
  partial: PartialSettings;
  waiters: Array<{ resolve: (s: Settings) => void; reject: (e: unknown) => void }>;
}

/** The changed keys of a change record, e.g. "audio.mic_volume". */
function signatureOf(partial: PartialSettings): string {
  const keys: string[] = [];
  for (const [section, values] of Object.entries(partial)) {
    if (values && typeof values === "object") {
      for (const key of Object.keys(values)) keys.push(`${section}.${key}`);
    } else keys.push(section);
  }
  return keys.sort().join(",");
}

/**
 * The page's one settings copy. Updates go out one at a time in the order they were made, since
 * the back end runs commands concurrently and every answer replaces the whole copy; a queued
 * change of the same keys is replaced by the later one, so a slider drag sends its last value
 * without sending every step behind a slow answer.
 */
export function useSettings(): SettingsHook {
  const [settings, setSettings] = useState<Settings | undefined>(undefined);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const queue = useRef<QueuedUpdate[]>([]);
  const busy = useRef(false);
  const updatesApplied = useRef(0);

  const refetch = useCallback(async () => {
    setIsLoading(true);
    setError(null);
    const seen = updatesApplied.current;
    try {
      const answer = await invoke<Settings>("get_settings");
      // An update answered meanwhile is newer than this read.
      if (seen === updatesApplied.current) setSettings(answer);
    } catch (failure) {
      console.error("Failed to fetch settings:", failure);
      setError(errorMessage(failure, "Failed to fetch settings"));
    } finally {
      setIsLoading(false);
    }
  }, []);

  const pump = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      for (let next = queue.current.shift(); next; next = queue.current.shift()) {
        try {
          const answer = await invoke<Settings>("update_settings", { partial: next.partial });
          updatesApplied.current += 1;
          setSettings(answer);
          next.waiters.forEach((w) => w.resolve(answer));
        } catch (failure) {
          console.error("Failed to update settings:", failure);
          next.waiters.forEach((w) => w.reject(failure));
        }
      }
    } finally {
      busy.current = false;
    }
  }, []);

  const updateSettings = useCallback(
    (partial: PartialSettings) =>
      new Promise<Settings>((resolve, reject) => {
        const signature = signatureOf(partial);
        const queued = queue.current.find((q) => q.signature === signature);
        if (queued) {
          queued.partial = partial;
          queued.waiters.push({ resolve, reject });
        } else {
          queue.current.push({ signature, partial, waiters: [{ resolve, reject }] });
        }
        void pump();
      }),
    [pump],
  );

  useEffect(() => {
    void refetch();
  }, [refetch]);

  return { settings, isLoading, error, updateSettings, refetch };
}
