import * as SliderPrimitive from "@radix-ui/react-slider";
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { cn } from "../../lib/utils";
import { usePrefersReducedMotion } from "./motion";

const SliderContext = createContext<{ pressed: boolean } | null>(null);

function useSliderContext() {
  const value = useContext(SliderContext);
  if (!value) throw new Error("useContext must be used within Slider.Root");
  return value;
}

const GLIDE_SLOP_PX = 3;

type SliderProps = React.ComponentProps<typeof SliderPrimitive.Root>;

/**
 * A press that moves the value while the pointer is still near where it went down glides the
 * thumb and range there; a drag follows the pointer directly.
 */
export function Slider({
  className,
  children,
  value,
  onPointerDown,
  onPointerMove,
  ...props
}: SliderProps) {
  const reduced = usePrefersReducedMotion();
  const [pressed, setPressed] = useState(false);
  const [gliding, setGliding] = useState(false);
  const origin = useRef<{ x: number; y: number } | null>(null);
  const controlled = useRef(value !== undefined);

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
    <SliderContext.Provider value={{ pressed }}>
      <SliderPrimitive.Root
        data-slot="slider"
        data-gliding={gliding && !reduced ? "" : undefined}
        data-pressed={pressed && !reduced ? "" : undefined}
        value={value}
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
            <SliderThumb aria-label={props["aria-label"]} />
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
        "absolute bg-primary group-data-gliding/slider:transition-[left,right,top,bottom] group-data-gliding/slider:duration-200 group-data-gliding/slider:ease-[cubic-bezier(0.3,1.2,0.5,1)] data-[orientation=horizontal]:h-full data-[orientation=vertical]:w-full",
        className,
      )}
      {...props}
    />
  );
}

export function SliderThumb({
  className,
  ...props
}: React.ComponentProps<typeof SliderPrimitive.Thumb>) {
  useSliderContext();
  return (
    <SliderPrimitive.Thumb
      data-slot="slider-thumb"
      className={cn(
        "block size-5 rounded-full border-2 border-primary bg-background transition-transform duration-200 group-data-pressed/slider:focus:scale-x-[1.1875] focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background focus-visible:outline-none data-[orientation=vertical]:group-data-pressed/slider:focus:scale-x-100 data-[orientation=vertical]:group-data-pressed/slider:focus:scale-y-[1.1875]",
        className,
      )}
      {...props}
    />
  );
}
