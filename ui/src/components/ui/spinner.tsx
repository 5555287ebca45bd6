import { LoaderCircle } from "lucide-react";
import { tv, type VariantProps } from "tailwind-variants";
import { cn } from "../../lib/utils";

const spinnerVariants = tv({
  slots: {
    root: "inline-flex items-center gap-2",
    icon: "animate-spin",
    dot: "rounded-full bg-current",
    text: "text-sm text-muted-foreground",
  },
  variants: {
    size: {
      sm: { icon: "size-4", dot: "size-1" },
      md: { icon: "size-6", dot: "size-2" },
      lg: { icon: "size-8", dot: "size-3" },
    },
  },
  defaultVariants: { size: "md" },
});

export type SpinnerProps = VariantProps<typeof spinnerVariants> & {
  variant?: "spinner" | "dots" | "pulse";
  text?: string;
  className?: string;
};

export function Spinner({ size, variant = "spinner", text, className }: SpinnerProps) {
  const slots = spinnerVariants({ size });
  const pulseSize = { sm: "size-4", md: "size-6", lg: "size-8" }[size ?? "md"];
  return (
    <span data-slot="spinner" role="status" className={cn(slots.root(), className)}>
      {variant === "spinner" && <LoaderCircle className={slots.icon()} aria-hidden />}
      {variant === "dots" && (
        <span className="inline-flex gap-1" aria-hidden>
          {[0, 150, 300].map((delay) => (
            <span
              key={delay}
              className={cn(slots.dot(), "animate-pulse")}
              style={{ animationDelay: `${delay}ms` }}
            />
          ))}
        </span>
      )}
      {variant === "pulse" && (
        <span className={cn(slots.dot(), pulseSize, "animate-pulse")} aria-hidden />
      )}
      {text && <span className={slots.text()}>{text}</span>}
    </span>
  );
}
