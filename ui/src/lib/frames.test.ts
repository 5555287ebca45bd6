import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addPainter, pulseOpacity, requestFrame, requestFrameAfter, usePulse } from "./frames";

// Animation frames on the fake clock: one every 16 ms, each handed the clock's time.
function fakeFrames() {
  let requested = 0;
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => {
    requested += 1;
    return window.setTimeout(() => callback(performance.now()), 16) as unknown as number;
  });
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => clearTimeout(id));
  return { requested: () => requested };
}

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
afterEach(() => vi.useRealTimers());

describe("pulseOpacity", () => {
  it.each([
    [0, 1],
    [500, 0.75],
    [1000, 0.5],
    [1500, 0.75],
    [2000, 1],
    [4500, 0.75],
    [-500, 0.75],
  ])("%i ms: %f", (ms, opacity) => expect(pulseOpacity(ms)).toBeCloseTo(opacity, 3));

  it("eases in and out: slow at the ends of each half, fastest in its middle", () => {
    const step = (ms: number) => Math.abs(pulseOpacity(ms + 50) - pulseOpacity(ms));
    expect(step(0)).toBeLessThan(step(475) / 3);
    expect(step(950)).toBeLessThan(step(475) / 3);
    expect(pulseOpacity(250)).toBeGreaterThan(0.75);
    expect(pulseOpacity(1250)).toBeLessThan(0.75);
  });
});

describe("frame clock", () => {
  it("runs every painter in one frame however many ask for it", () => {
    const frames = fakeFrames();
    const seen: string[] = [];
    const removeA = addPainter(() => seen.push("a"));
    const removeB = addPainter(() => seen.push("b"));
    requestFrame();
    requestFrame();
    requestFrameAfter(5);
    vi.advanceTimersByTime(20);
    expect(frames.requested()).toBe(1);
    expect(seen).toEqual(["a", "b"]);
    removeA();
    removeB();
  });

  it("a frame asked for now replaces one asked for later; the last painter gone cancels all", () => {
    const frames = fakeFrames();
    const paint = vi.fn();
    const remove = addPainter(paint);
    requestFrameAfter(100);
    requestFrame();
    vi.advanceTimersByTime(200);
    expect(paint).toHaveBeenCalledTimes(1);
    requestFrameAfter(100);
    remove();
    vi.advanceTimersByTime(200);
    expect(paint).toHaveBeenCalledTimes(1);
    expect(frames.requested()).toBe(1);
  });
});

describe("usePulse", () => {
  it("pulses the element about 30 times a second while active, and lets it go after", () => {
    const frames = fakeFrames();
    const element = document.createElement("div");
    const ref = { current: element };
    const { rerender } = renderHook(({ active }) => usePulse(ref, active), {
      initialProps: { active: true },
    });
    const opacities: number[] = [];
    for (let t = 0; t < 2000; t += 10) {
      vi.advanceTimersByTime(10);
      const o = element.style.opacity;
      if (o !== "" && opacities.at(-1) !== Number(o)) opacities.push(Number(o));
    }
    // Two seconds: one whole cycle, at 24 to 31 frames a second.
    expect(frames.requested()).toBeGreaterThanOrEqual(48);
    expect(frames.requested()).toBeLessThanOrEqual(62);
    expect(Math.min(...opacities)).toBeCloseTo(0.5, 1);
    expect(Math.max(...opacities)).toBeCloseTo(1, 1);
    // Frames asked for by others at every refresh change it no more often.
    let changes = 0;
    let seen = element.style.opacity;
    for (let t = 0; t < 1000; t += 16) {
      requestFrame();
      vi.advanceTimersByTime(16);
      if (element.style.opacity !== seen) changes += 1;
      seen = element.style.opacity;
    }
    expect(changes).toBeLessThanOrEqual(31);
    rerender({ active: false });
    expect(element.style.opacity).toBe("");
    const asked = frames.requested();
    vi.advanceTimersByTime(500);
    expect(frames.requested()).toBe(asked);
  });
});
