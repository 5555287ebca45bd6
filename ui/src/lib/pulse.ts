import { useLayoutEffect, type RefObject } from "react";

/**
 * The recording pulse: opacity 1 → 0.5 → 1 over 2 s on cubic-bezier(0.4, 0, 0.6, 1) per half, as
 * the kit's animate-pulse, but written in steps. A software-rendered window redraws whole for
 * every frame, so the pulse takes a step on frames that are drawn anyway (pulseStep() from the
 * meters' painter) and draws one of its own only when none came for PULSE_STEP_MS.
 */
export const PULSE_PERIOD_MS = 2000;
export const PULSE_STEP_MS = 100;

/** cubic-bezier(0.4, 0, 0.6, 1) at progress x, solved for the curve's parameter by bisection. */
function ease(x: number): number {
  const at = (a: number, b: number, t: number) =>
    3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 20; i++) {
    const mid = (lo + hi) / 2;
    if (at(0.4, 0.6, mid) < x) lo = mid;
    else hi = mid;
  }
  return at(0, 1, (lo + hi) / 2);
}

/** The pulse's opacity at `ms` into its cycle. */
export function pulseOpacity(ms: number): number {
  const phase = (((ms % PULSE_PERIOD_MS) + PULSE_PERIOD_MS) % PULSE_PERIOD_MS) / PULSE_PERIOD_MS;
  const half = phase < 0.5 ? phase * 2 : (phase - 0.5) * 2;
  const e = ease(half);
  return phase < 0.5 ? 1 - 0.5 * e : 0.5 + 0.5 * e;
}

const pulsing = new Map<HTMLElement, number>();
let fallback: ReturnType<typeof setTimeout> | undefined;
let frame = 0;

function scheduleOwnFrame() {
  clearTimeout(fallback);
  fallback = undefined;
  if (pulsing.size === 0) return;
  fallback = setTimeout(() => {
    fallback = undefined;
    if (!frame) frame = requestAnimationFrame(() => ((frame = 0), pulseStep()));
  }, PULSE_STEP_MS);
}

/** Writes the pulse's current opacity into every pulsing element; call it inside a frame. */
export function pulseStep(now = performance.now()) {
  if (pulsing.size === 0) return;
  for (const [element, startedAt] of pulsing) {
    const opacity = String(Math.round(pulseOpacity(now - startedAt) * 100) / 100);
    if (element.style.opacity !== opacity) element.style.opacity = opacity;
  }
  scheduleOwnFrame();
}

/** Pulses the element behind `ref` while `on`. */
export function usePulse(ref: RefObject<HTMLElement | null>, on: boolean) {
  useLayoutEffect(() => {
    const element = ref.current;
    if (!on || !element) return;
    pulsing.set(element, performance.now());
    pulseStep();
    return () => {
      pulsing.delete(element);
      element.style.opacity = "";
      if (pulsing.size === 0) {
        clearTimeout(fallback);
        fallback = undefined;
        cancelAnimationFrame(frame);
        frame = 0;
      }
    };
  }, [ref, on]);
}
