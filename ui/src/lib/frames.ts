import { useLayoutEffect, type RefObject } from "react";

/**
 * One frame clock for what the recording screen redraws all the time (the level meters and the
 * pulse of the dot and disc): every painter runs in the same animation frame, so each frame the
 * web view draws carries all their changes at once. Without a GPU every drawn frame costs the
 * web view several milliseconds of CPU; sharing them is what keeps the screen cheap.
 */
type Painter = (now: number) => void;

const painters = new Set<Painter>();
let frame = 0;
let timer: ReturnType<typeof setTimeout> | undefined;

function run(now: number) {
  frame = 0;
  for (const paint of painters) paint(now);
}

/** Asks for the next animation frame, for every painter. */
export function requestFrame(): void {
  if (timer !== undefined) {
    clearTimeout(timer);
    timer = undefined;
  }
  if (!frame) frame = requestAnimationFrame(run);
}

/** Asks for an animation frame no sooner than `ms` from now (sooner when another asks). */
export function requestFrameAfter(ms: number): void {
  if (frame || timer !== undefined) return;
  timer = setTimeout(() => {
    timer = undefined;
    requestFrame();
  }, ms);
}

/** Runs `paint` in every frame of the clock until the returned function is called. */
export function addPainter(paint: Painter): () => void {
  painters.add(paint);
  return () => {
    painters.delete(paint);
    if (painters.size === 0) {
      cancelAnimationFrame(frame);
      frame = 0;
      clearTimeout(timer);
      timer = undefined;
    }
  };
}

/** The pulse: 2 s a cycle, opacity 1 → 0.5 → 1, each half eased by cubic-bezier(0.4, 0, 0.6, 1). */
export const PULSE_MS = 2000;
/** The pulse's frames: 30 a second, smooth on a 2-s fade. */
export const PULSE_FRAME_MS = 1000 / 30;

/** y of the cubic Bézier (0,0) (x1,y1) (x2,y2) (1,1) at x, 0 ≤ x ≤ 1. */
function bezier(x1: number, y1: number, x2: number, y2: number, x: number): number {
  const at = (a: number, b: number, t: number) =>
    3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; ++i) {
    const mid = (lo + hi) / 2;
    if (at(x1, x2, mid) < x) lo = mid;
    else hi = mid;
  }
  return at(y1, y2, (lo + hi) / 2);
}

/** The pulse's opacity `elapsed` ms after it started. */
export function pulseOpacity(elapsed: number): number {
  const phase = (((elapsed % PULSE_MS) + PULSE_MS) % PULSE_MS) / (PULSE_MS / 2);
  const half = phase < 1 ? phase : phase - 1;
  const eased = bezier(0.4, 0, 0.6, 1, half);
  return phase < 1 ? 1 - 0.5 * eased : 0.5 + 0.5 * eased;
}

/**
 * Pulses the element's opacity while `active`, on the frame clock at PULSE_FRAME_MS. Composited,
 * the element sits on a layer of its own (will-change: opacity), so a frame changes no pixels of
 * the page; drawn without compositing, a frame repaints only the element.
 */
export function usePulse(ref: RefObject<HTMLElement | null>, active: boolean): void {
  useLayoutEffect(() => {
    const element = ref.current;
    if (!active || !element) return;
    const start = performance.now();
    // Frames asked for by others (the meters, up to every display refresh) change the pulse only
    // when its own frame is due. Half a 60-Hz refresh early: a frame comes at the first refresh
    // after it is asked for.
    const early = 1000 / 120;
    let last = -Infinity;
    const remove = addPainter((now) => {
      if (now - last >= PULSE_FRAME_MS - early) {
        last = now;
        element.style.opacity = pulseOpacity(now - start).toFixed(3);
      }
      requestFrameAfter(Math.max(0, last + PULSE_FRAME_MS - early - now));
    });
    requestFrame();
    return () => {
      remove();
      element.style.opacity = "";
    };
  }, [ref, active]);
}
