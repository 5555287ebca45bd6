import { Mic } from "lucide-react";
import { useAudioDevices } from "../hooks/use-audio-devices";
import { Skeleton } from "./ui/skeleton";

export interface MicrophonePickerProps {
  selectedDeviceId?: string | null;
  onDeviceChange: (id: string | null) => void;
}

export function MicrophonePicker({ selectedDeviceId, onDeviceChange }: MicrophonePickerProps) {
  const { devices, isLoading, error } = useAudioDevices();
  if (isLoading) {
    return (
      <div className="flex flex-col gap-2" data-testid="microphone-loading">
        <Skeleton className="h-4 w-24" />
        <Skeleton className="h-10 w-full" />
      </div>
    );
  }
  if (error) {
    return (
      <div>
        <span className="text-sm font-medium">Microphone</span>
        <p className="text-sm text-destructive">Failed to load devices</p>
      </div>
    );
  }
  const inputs = devices.filter((d) => d?.device_type === "input");
  // A saved id that is not listed matches no entry: the list shows its first one.
  const shown = inputs.some((d) => d.id === selectedDeviceId) ? (selectedDeviceId as string) : "";
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor="microphone-picker" className="text-sm font-medium">
        Microphone
      </label>
      <div className="relative">
        <Mic
          className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
          aria-hidden
        />
        <select
          id="microphone-picker"
          value={shown}
          onChange={(e) => onDeviceChange(e.target.value || null)}
          className="w-full appearance-none rounded-lg border border-input bg-background py-2 pr-9 pl-9 text-sm"
        >
          <option value="">Default Microphone</option>
          {/* Friendly names can repeat: the position keeps the keys unique. */}
          {inputs.map((d, index) => (
            <option key={`${index}:${d.id}`} value={d.id}>
              {d.is_default ? `${d.name} (Default)` : d.name}
            </option>
          ))}
        </select>
        <svg
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth={2}
          className="pointer-events-none absolute top-1/2 right-3 size-4 -translate-y-1/2 text-muted-foreground"
          aria-hidden
        >
          <path strokeLinecap="round" strokeLinejoin="round" d="M19 9l-7 7-7-7" />
        </svg>
      </div>
    </div>
  );
}
