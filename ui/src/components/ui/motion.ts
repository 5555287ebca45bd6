import { useEffect, useState } from "react";

const soft = [0.215, 0.61, 0.355, 1] as const;
const colorEase = [0.25, 0.1, 0.25, 1] as const;
const out = [0.23, 1, 0.32, 1] as const;

/** The kit's shared springs, transitions and scales. */
export const motionTokens = {
  spring: {
    pop: { type: "spring", stiffness: 400, damping: 29 },
    highlight: { type: "spring", stiffness: 500, damping: 40 },
    slider: { type: "spring", stiffness: 400, damping: 32 },
  },
  transition: {
    menu: { duration: 0.22, ease: soft },
    color: { duration: 0.2, ease: colorEase },
    fade: { duration: 0.2, ease: out },
  },
  scale: { tooltip: 0.7, menu: 0.9 },
} as const;

const QUERY = "(prefers-reduced-motion: reduce)";

/** The system's reduce-motion preference, followed live. */
export function usePrefersReducedMotion(): boolean {
  const [reduced, setReduced] = useState(
    () => typeof window !== "undefined" && !!window.matchMedia?.(QUERY).matches,
  );
  useEffect(() => {
    const query = window.matchMedia?.(QUERY);
    if (!query) return;
    const update = () => setReduced(query.matches);
    update();
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, []);
  return reduced;
}
