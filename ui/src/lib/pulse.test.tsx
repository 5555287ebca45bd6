import { act, render } from "@testing-library/react";
import { useRef } from "react";
import { PULSE_STEP_MS, pulseOpacity, pulseStep, usePulse } from "./pulse";

describe("pulseOpacity", () => {
  // The kit's pulse: 1 at the cycle's ends, 0.5 halfway, eased per half.
  it.each([
    [0, 1],
    [1000, 0.5],
    [2000, 1],
    [500, 0.75],
    [1500, 0.75],
    [3000, 0.5],
  ])("at %s ms: %s", (ms, opacity) => {
    expect(pulseOpacity(ms)).toBeCloseTo(opacity, 3);
  });

  it("eases: slow at the ends of each half", () => {
    expect(1 - pulseOpacity(100)).toBeLessThan(0.5 * 0.1);
    expect(pulseOpacity(900) - 0.5).toBeLessThan(0.5 * 0.1);
  });
});

function Dot({ on }: { on: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  usePulse(ref, on);
  return <span ref={ref} data-testid="dot" />;
}

describe("usePulse", () => {
  it("steps on drawn frames, draws its own only after a quiet step, and clears when off", () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    const request = vi
      .spyOn(window, "requestAnimationFrame")
      .mockImplementation((callback) => frames.push(callback));
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => now);
    const { getByTestId, rerender } = render(<Dot on={true} />);
    const dot = getByTestId("dot");
    expect(dot.style.opacity).toBe("1");
    // A meter frame every 50 ms: the pulse follows it and asks for no frame of its own.
    for (let i = 0; i < 10; ++i) {
      now += 50;
      act(() => vi.advanceTimersByTime(50));
      pulseStep(now);
    }
    expect(frames).toHaveLength(0);
    expect(dot.style.opacity).toBe(String(Math.round(pulseOpacity(500) * 100) / 100));
    // No meter frames: one frame of its own per step.
    now += PULSE_STEP_MS;
    act(() => vi.advanceTimersByTime(PULSE_STEP_MS));
    expect(frames).toHaveLength(1);
    act(() => frames.shift()?.(now));
    expect(dot.style.opacity).toBe(String(Math.round(pulseOpacity(600) * 100) / 100));
    rerender(<Dot on={false} />);
    expect(dot.style.opacity).toBe("");
    act(() => vi.advanceTimersByTime(10 * PULSE_STEP_MS));
    expect(frames).toHaveLength(0);
    clock.mockRestore();
    request.mockRestore();
    vi.useRealTimers();
  });
});
