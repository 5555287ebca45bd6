import { useCallback, useEffect, useState } from "react";
import { invoke } from "../lib/bridge";
import type { AudioDeviceInfo } from "../lib/types";
import { errorMessage } from "../lib/utils";

export function useAudioDevices() {
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const refetch = useCallback(async () => {
    setIsLoading(true);
    setError(null);
    try {
      const list = await invoke<AudioDeviceInfo[]>("get_audio_devices");
      setDevices(Array.isArray(list) ? list : []);
    } catch (failure) {
      console.error("Failed to fetch devices:", failure);
      setError(errorMessage(failure, "Failed to fetch devices"));
    } finally {
      setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    void refetch();
  }, [refetch]);

  return { devices, isLoading, error, refetch };
}
