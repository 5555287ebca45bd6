import { memo, useLayoutEffect, useRef, type Ref } from "react";
import type { Store } from "../lib/store";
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

/** What a meter shows for a level: the fill's class and transform, and the percentage text. */
function meterLook(level: unknown) {
  const value = clampLevel(level);
  return {
    fillClass: cn("h-full w-full origin-left", levelColor(value)),
    // The fill spans the track, scaled: a level change moves no layout, only the fill's pixels.
    transform: `scaleX(${value})`,
    text: `${Math.floor(value * 100 + 0.5)}%`,
  };
}

export function AudioLevelMeter({
  label,
  level,
  ref,
}: {
  label: string;
  level: number;
  ref?: Ref<HTMLDivElement>;
}) {
  const look = meterLook(level);
  return (
    <div data-slot="audio-level-meter" data-label={label} ref={ref}>
      <div className="mb-1 flex items-center justify-between text-sm">
        <span className="text-muted-foreground">{label}</span>
        <span className="font-mono" data-testid="level-percent">
          {look.text}
        </span>
      </div>
      <div className="h-2 w-full overflow-hidden rounded-full bg-muted">
        <div
          data-slot="level-fill"
          className={look.fillClass}
          style={{ transform: look.transform }}
        />
      </div>
    </div>
  );
}

/**
 * Writes a level into a rendered meter, touching only what changed. It writes the same
 * attributes and text node that AudioLevelMeter renders, so a later render stays consistent.
 */
function paintMeter(meter: HTMLElement | null, level: unknown) {
  if (!meter) return;
  const fill = meter.querySelector<HTMLElement>("[data-slot=level-fill]");
  const text = meter.querySelector("[data-testid=level-percent]")?.firstChild;
  const look = meterLook(level);
  if (fill && fill.className !== look.fillClass) fill.className = look.fillClass;
  if (fill && fill.style.transform !== look.transform) fill.style.transform = look.transform;
  if (text instanceof Text && text.data !== look.text) text.data = look.text;
}

/**
 * Both meters, fed by the level store outside React: however many levels arrive, the meters are
 * painted at most once per animation frame with the latest one, and nothing re-renders.
 */
export const LevelMeters = memo(function LevelMeters({
  levels,
  micLabel,
  systemLabel,
}: {
  levels: Store<{ mic: number; system: number }>;
  micLabel: string;
  systemLabel: string;
}) {
  const mic = useRef<HTMLDivElement>(null);
  const system = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    let frame = 0;
    const paint = () => {
      frame = 0;
      const latest = levels.get();
      paintMeter(mic.current, latest.mic);
      paintMeter(system.current, latest.system);
    };
    paint();
    const unsubscribe = levels.subscribe(() => {
      if (!frame) frame = requestAnimationFrame(paint);
    });
    return () => {
      unsubscribe();
      cancelAnimationFrame(frame);
    };
  }, [levels]);
  const shown = levels.get();
  return (
    <>
      <AudioLevelMeter ref={mic} label={micLabel} level={shown.mic} />
      <AudioLevelMeter ref={system} label={systemLabel} level={shown.system} />
    </>
  );
});
