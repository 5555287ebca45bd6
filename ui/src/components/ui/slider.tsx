import * as SliderPrimitive from "@radix-ui/react-slider";
import { animate, motion, type AnimationPlaybackControls } from "motion/react";
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { cn } from "../../lib/utils";
import { motionTokens, usePrefersReducedMotion } from "./motion";

const SliderContext = createContext<{ pressed: boolean; vertical: boolean } | null>(null);

function useSliderContext() {
  const value = useContext(SliderContext);
  if (!value) throw new Error("useContext must be used within Slider.Root");
  return value;
}

const GLIDE_SLOP_PX = 3;

type SliderProps = React.ComponentProps<typeof SliderPrimitive.Root>;

const same = (a: readonly number[], b: readonly number[]) =>
  a.length === b.length && a.every((v, i) => v === b[i]);

/**
 * A press that moves the value while the pointer is still near where it went down glides the
 * thumb and range there with the slider spring; a drag follows the pointer directly. The glide
 * springs the value that the primitive draws, so thumb and range move together.
 */
export function Slider({
  className,
  children,
  value,
  defaultValue,
  min = 0,
  onValueChange,
  onPointerDown,
  onPointerMove,
  "aria-label": ariaLabel,
  "aria-labelledby": ariaLabelledBy,
  "aria-valuetext": ariaValueText,
  ...props
}: SliderProps) {
  const reduced = usePrefersReducedMotion();
  const [pressed, setPressed] = useState(false);
  const [gliding, setGliding] = useState(false);
  const origin = useRef<{ x: number; y: number } | null>(null);
  const controlled = useRef(value !== undefined);
  const [own, setOwn] = useState<number[]>(() => defaultValue ?? [min]);
  const target = value ?? own;
  const [drawn, setDrawn] = useState<number[]>(target);
  const glide = useRef<AnimationPlaybackControls[]>([]);

  useEffect(() => {
    const now = value !== undefined;
    if (now !== controlled.current) {
      const name = (c: boolean) => (c ? "controlled" : "uncontrolled");
      console.warn(
        `Slider is changing from ${name(controlled.current)} to ${name(now)}. Components should not switch from controlled to uncontrolled (or vice versa). Decide between using a controlled or uncontrolled value for the lifetime of the component.`,
      );
      controlled.current = now;
    }
  }, [value]);

  const targetKey = target.join(",");
  const glides = gliding && !reduced;
  useEffect(() => {
    const to = targetKey.split(",").map(Number);
    glide.current.forEach((c) => c.stop());
    glide.current = [];
    if (!glides) {
      setDrawn((from) => (same(from, to) ? from : to));
      return;
    }
    setDrawn((from) => {
      const now = [...from];
      glide.current = to.map((end, i) =>
        animate(from[i] ?? end, end, {
          ...motionTokens.spring.slider,
          onUpdate: (v) => {
            now[i] = v;
            setDrawn([...now]);
          },
        }),
      );
      return from;
    });
  }, [targetKey, glides]);
  useEffect(() => () => glide.current.forEach((c) => c.stop()), []);

  useEffect(() => {
    if (!pressed) return;
    const up = () => {
      setPressed(false);
      setGliding(false);
      origin.current = null;
    };
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, [pressed]);

  return (
    <SliderContext.Provider
      value={{ pressed: pressed && !reduced, vertical: props.orientation === "vertical" }}
    >
      <SliderPrimitive.Root
        data-slot="slider"
        data-gliding={glides ? "" : undefined}
        data-pressed={pressed && !reduced ? "" : undefined}
        min={min}
        value={drawn}
        onValueChange={(next) => {
          if (same(next, target)) return;
          if (value === undefined) setOwn(next);
          onValueChange?.(next);
        }}
        className={cn(
          "group/slider relative flex w-full touch-none items-center select-none data-disabled:pointer-events-none data-disabled:opacity-50 data-[orientation=vertical]:h-full data-[orientation=vertical]:w-auto data-[orientation=vertical]:flex-col",
          className,
        )}
        onPointerDown={(event) => {
          origin.current = { x: event.clientX, y: event.clientY };
          setPressed(true);
          setGliding(true);
          onPointerDown?.(event);
        }}
        onPointerMove={(event) => {
          const start = origin.current;
          if (
            start &&
            Math.hypot(event.clientX - start.x, event.clientY - start.y) > GLIDE_SLOP_PX
          ) {
            setGliding(false);
          }
          onPointerMove?.(event);
        }}
        {...props}
      >
        {children ?? (
          <>
            <SliderTrack>
              <SliderRange />
            </SliderTrack>
            <SliderThumb
              aria-label={ariaLabel}
              aria-labelledby={ariaLabelledBy}
              aria-valuetext={ariaValueText}
            />
          </>
        )}
      </SliderPrimitive.Root>
    </SliderContext.Provider>
  );
}

export function SliderTrack({
  className,
  ...props
}: React.ComponentProps<typeof SliderPrimitive.Track>) {
  useSliderContext();
  return (
    <SliderPrimitive.Track
      data-slot="slider-track"
      className={cn(
        "relative grow overflow-hidden rounded-full border border-border bg-muted data-[orientation=horizontal]:h-2 data-[orientation=horizontal]:w-full data-[orientation=vertical]:h-full data-[orientation=vertical]:w-2",
        className,
      )}
      {...props}
    />
  );
}

export function SliderRange({
  className,
  ...props
}: React.ComponentProps<typeof SliderPrimitive.Range>) {
  useSliderContext();
  return (
    <SliderPrimitive.Range
      data-slot="slider-range"
      className={cn(
        "absolute bg-primary data-[orientation=horizontal]:h-full data-[orientation=vertical]:w-full",
        className,
      )}
      {...props}
    />
  );
}

export function SliderThumb({
  className,
  children,
  onFocus,
  onBlur,
  ...props
}: React.ComponentProps<typeof SliderPrimitive.Thumb>) {
  const { pressed, vertical } = useSliderContext();
  const [focused, setFocused] = useState(false);
  const stretch = pressed && focused ? 19 / 16 : 1;
  return (
    <SliderPrimitive.Thumb
      asChild
      onFocus={(event) => {
        setFocused(true);
        onFocus?.(event);
      }}
      onBlur={(event) => {
        setFocused(false);
        onBlur?.(event);
      }}
      {...props}
    >
      <motion.span
        data-slot="slider-thumb"
        className={cn(
          "block size-5 rounded-full border-2 border-primary bg-background focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background focus-visible:outline-none",
          className,
        )}
        animate={vertical ? { scaleY: stretch } : { scaleX: stretch }}
        transition={motionTokens.spring.slider}
      >
        {children}
      </motion.span>
    </SliderPrimitive.Thumb>
  );
}
