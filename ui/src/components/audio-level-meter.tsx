import { useStore, type Store } from "../lib/store";
import { cn } from "../lib/utils";

/** The level clamped to 0..1; anything that is not a finite number counts as 0. */
export function clampLevel(level: unknown): number {
  if (typeof level !== "number" || !Number.isFinite(level)) return 0;
  return Math.min(1, Math.max(0, level));
}

export function levelColor(value: number): string {
  if (value > 0.8) return "bg-destructive";
  if (value > 0.6) return "bg-yellow-500";
  return "bg-primary";
}

export function AudioLevelMeter({ label, level }: { label: string; level: number }) {
  const value = clampLevel(level);
  const percent = Math.floor(value * 100 + 0.5);
  return (
    <div data-slot="audio-level-meter" data-label={label}>
      <div className="mb-1 flex items-center justify-between text-sm">
        <span className="text-muted-foreground">{label}</span>
        <span className="font-mono" data-testid="level-percent">
          {percent}%
        </span>
      </div>
      <div className="h-2 w-full overflow-hidden rounded-full bg-muted">
        <div
          data-slot="level-fill"
          className={cn("h-full", levelColor(value))}
          style={{ width: `${value * 100}%` }}
        />
      </div>
    </div>
  );
}

/** Both meters, subscribed to the level store: a level event re-renders these and nothing else. */
export function LevelMeters({
  levels,
  micLabel,
  systemLabel,
}: {
  levels: Store<{ mic: number; system: number }>;
  micLabel: string;
  systemLabel: string;
}) {
  const { mic, system } = useStore(levels);
  return (
    <>
      <AudioLevelMeter label={micLabel} level={mic} />
      <AudioLevelMeter label={systemLabel} level={system} />
    </>
  );
}
