import { memo, useLayoutEffect, useRef, type Ref } from "react";
import type { Store } from "../lib/store";
import { addPainter, requestFrame } from "../lib/frames";
import { cn } from "../lib/utils";

/** The level clamped to 0..1; anything that is not a finite number counts as 0. */
export function clampLevel(level: unknown): number {
  if (typeof level !== "number" || !Number.isFinite(level)) return 0;
  return Math.min(1, Math.max(0, level));
}

export function levelColor(value: number): string {
  if (value > 0.8) return "bg-destructive";
  if (value > 0.6) return "bg-warning";
  return "bg-primary";
}

/**
 * What a meter shows for a level: the fill's class and transform, and the percentage text. With
 * the track's width in device pixels, the scaled fill ends on a whole pixel, as a fill of that
 * width would be drawn.
 */
function meterLook(level: unknown, trackPixels = 0) {
  const value = clampLevel(level);
  const scale = trackPixels > 0 ? Math.round(value * trackPixels) / trackPixels : value;
  return {
    fillClass: cn("h-full w-full origin-left", levelColor(value)),
    // The fill spans the track, scaled: a level change moves no layout, only the fill's pixels.
    transform: `scaleX(${scale})`,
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
        {/* Up to "100%" in a fixed box, its size and layout contained: a new figure lays out
            nothing around it. */}
        <span
          className="inline-block h-5 w-[4ch] text-right font-mono [contain:size_layout]"
          data-testid="level-percent"
        >
          {look.text}
        </span>
      </div>
      <div className="h-2 w-full overflow-hidden rounded-full bg-muted [contain:size_layout]">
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
function paintMeter(meter: HTMLElement | null, level: unknown, trackPixels: number) {
  if (!meter) return;
  const fill = meter.querySelector<HTMLElement>("[data-slot=level-fill]");
  const text = meter.querySelector("[data-testid=level-percent]")?.firstChild;
  const look = meterLook(level, trackPixels);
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
  const repaint = useRef(() => {});
  useLayoutEffect(() => {
    // The tracks' width in device pixels, read once here and then only when the window resizes.
    let trackPixels = 0;
    const paint = () => {
      const latest = levels.get();
      paintMeter(mic.current, latest.mic, trackPixels);
      paintMeter(system.current, latest.system, trackPixels);
    };
    const track = mic.current?.querySelector("[data-slot=level-fill]")?.parentElement;
    const measure = () => {
      trackPixels = (track?.clientWidth ?? 0) * window.devicePixelRatio;
    };
    measure();
    paint();
    repaint.current = paint;
    const resized =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            measure();
            paint();
          });
    if (track) resized?.observe(track);
    // Painted in the frame clock's next frame, with whatever else changes in it; a level that
    // shows as the painted one asks for no frame.
    let painted = "";
    const shows = () => {
      const latest = levels.get();
      const mic = meterLook(latest.mic, trackPixels);
      const system = meterLook(latest.system, trackPixels);
      return [
        mic.fillClass,
        mic.transform,
        mic.text,
        system.fillClass,
        system.transform,
        system.text,
      ].join();
    };
    const removePainter = addPainter(() => {
      painted = shows();
      paint();
    });
    const unsubscribe = levels.subscribe(() => {
      if (shows() !== painted) requestFrame();
    });
    return () => {
      unsubscribe();
      removePainter();
      resized?.disconnect();
    };
  }, [levels]);
  // A render for new labels writes the level unsnapped; the painter puts its own back.
  useLayoutEffect(() => repaint.current());
  const shown = levels.get();
  return (
    <>
      <AudioLevelMeter ref={mic} label={micLabel} level={shown.mic} />
      <AudioLevelMeter ref={system} label={systemLabel} level={shown.system} />
    </>
  );
});
