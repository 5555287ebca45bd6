import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import { AnimatePresence, motion } from "motion/react";
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { cn } from "../../lib/utils";
import { motionTokens, usePrefersReducedMotion } from "./motion";

const TooltipContext = createContext<{ open: boolean } | null>(null);

function useTooltipContext() {
  const value = useContext(TooltipContext);
  if (!value) throw new Error("useContext must be used within Tooltip.Root");
  return value;
}

// While one tooltip is open, and for 300 ms after the last one closed, the next one shows
// without its entrance; the grace state is shared by every tooltip of the page.
const WARM_MS = 300;
const warm = { open: 0, lastClosed: -Infinity };
const isWarm = () => warm.open > 0 || performance.now() - warm.lastClosed < WARM_MS;

type TooltipProps = React.ComponentProps<typeof TooltipPrimitive.Root>;

export function Tooltip({
  delayDuration = 0,
  open,
  defaultOpen,
  onOpenChange,
  ...props
}: TooltipProps) {
  const [ownOpen, setOwnOpen] = useState(defaultOpen ?? false);
  const isOpen = open ?? ownOpen;
  return (
    <TooltipPrimitive.Provider delayDuration={delayDuration} skipDelayDuration={WARM_MS}>
      <TooltipContext.Provider value={{ open: isOpen }}>
        <TooltipPrimitive.Root
          data-slot="tooltip"
          open={isOpen}
          onOpenChange={(next) => {
            setOwnOpen(next);
            onOpenChange?.(next);
          }}
          {...props}
        />
      </TooltipContext.Provider>
    </TooltipPrimitive.Provider>
  );
}

export function TooltipTrigger(props: React.ComponentProps<typeof TooltipPrimitive.Trigger>) {
  useTooltipContext();
  return <TooltipPrimitive.Trigger data-slot="tooltip-trigger" {...props} />;
}

type TooltipContentProps = React.ComponentProps<typeof TooltipPrimitive.Content>;

export function TooltipContent({
  side = "top",
  sideOffset = 6,
  className,
  children,
  ...props
}: TooltipContentProps) {
  const { open } = useTooltipContext();
  const reduced = usePrefersReducedMotion();
  return (
    <AnimatePresence>
      {open && (
        <TooltipPrimitive.Portal forceMount>
          <TooltipPrimitive.Content
            forceMount
            side={side}
            sideOffset={sideOffset}
            asChild
            {...props}
          >
            <TooltipBody reduced={reduced} className={className}>
              {children}
            </TooltipBody>
          </TooltipPrimitive.Content>
        </TooltipPrimitive.Portal>
      )}
    </AnimatePresence>
  );
}

function TooltipBody({
  reduced,
  className,
  children,
  ...props
}: { reduced: boolean } & React.ComponentProps<typeof motion.div>) {
  const instant = useRef(isWarm()).current;
  useEffect(() => {
    warm.open += 1;
    return () => {
      warm.open -= 1;
      warm.lastClosed = performance.now();
    };
  }, []);
  const scale = reduced ? 1 : motionTokens.scale.tooltip;
  const hidden = { opacity: 0, scale };
  // Resolved when the exit starts: this tooltip still counts itself among the open ones then,
  // so another one is open when more than one is counted.
  const variants = {
    hidden,
    shown: { opacity: 1, scale: 1 },
    leaving: () => (warm.open > 1 ? { opacity: 0, transition: { duration: 0 } } : hidden),
  };
  return (
    <motion.div
      data-slot="tooltip-content"
      variants={variants}
      initial={instant ? false : "hidden"}
      animate="shown"
      exit="leaving"
      transition={motionTokens.spring.pop}
      style={{ transformOrigin: "var(--radix-tooltip-content-transform-origin)" }}
      className={cn(
        "z-50 w-fit rounded-lg border border-bg-500 bg-bg-950 px-3 py-2 text-sm text-soft-white shadow-md",
        className,
      )}
      {...props}
    >
      {children}
    </motion.div>
  );
}
