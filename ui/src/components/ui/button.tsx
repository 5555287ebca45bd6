import type { LucideIcon } from "lucide-react";
import { tv, type VariantProps } from "tailwind-variants";
import { cn } from "../../lib/utils";

const edge =
  "border border-control-edge shadow-control hover:border-control-edge-hover hover:bg-hover hover:text-foreground active:bg-selection active:shadow-control-pressed data-[state=open]:border-ring/50 data-[state=open]:bg-selection";

const info =
  "text-soft-white shadow-[0_2px_4px_rgb(0_0_0/10%),0_1px_2px_rgb(0_0_0/6%)] hover:shadow-[0_3px_6px_rgb(0_0_0/12%),0_2px_4px_rgb(0_0_0/8%)]";

// The `color` variants: the tint (set by tint-*) at 10 % behind, as text, and at 30 % as border.
const tinted =
  "border-tint/30 bg-tint/10 text-tint hover:border-tint/50 hover:bg-tint/20 hover:text-tint-strong";

export const buttonVariants = tv({
  slots: {
    base: [
      "inline-flex shrink-0 cursor-pointer items-center justify-center rounded-sm text-sm font-medium whitespace-nowrap",
      "transition-[color,background-color,border-color,outline-color,opacity,box-shadow,transform,scale] duration-150 ease-out",
      "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring",
      "disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50",
      "motion-reduce:transition-none motion-reduce:hover:scale-100 motion-reduce:active:translate-y-0 motion-reduce:active:scale-100",
    ],
    icon: "shrink-0",
  },
  variants: {
    variant: {
      primary: {
        base: "border border-primary/70 bg-primary text-primary-foreground shadow-control-primary hover:border-primary hover:bg-control-primary-hover active:translate-y-px active:bg-control-primary-pressed active:shadow-control-pressed",
      },
      secondary: { base: `bg-secondary text-secondary-foreground ${edge}` },
      ghost: {
        base: "bg-transparent text-muted-foreground hover:bg-hover hover:text-foreground active:bg-selection data-[state=open]:bg-selection",
      },
      outline: { base: `bg-muted-bg text-foreground ${edge}` },
      selected: {
        base: "border border-primary/30 bg-selection text-selection-foreground shadow-control",
      },
      info: { base: `border border-info/20 bg-info hover:bg-info/90 ${info}` },
      danger: {
        base: `border border-destructive/20 bg-destructive hover:bg-destructive/90 ${info}`,
      },
      warning: { base: `border border-caution/20 bg-caution hover:bg-caution/90 ${info}` },
      dark: { base: `bg-card text-foreground ${edge}` },
      // Bordered with no fill at rest: muted, or in the danger colour.
      quiet: {
        base: "border border-input text-muted-foreground hover:bg-muted active:bg-muted/80",
      },
      "quiet-danger": {
        base: "border border-danger/30 text-danger hover:bg-danger/10 active:bg-danger/20",
      },
      link: {
        base: "h-auto border-0 bg-transparent p-0 text-primary hover:underline hover:opacity-80",
      },
      // The recording screen's round controls: a side control, the same switched on, and record.
      control: {
        base: "border border-border bg-card text-muted-foreground hover:text-foreground",
      },
      "control-on": { base: "border border-primary bg-primary/15 text-primary" },
      // A disabled record button keeps the pointer: its title says why it is disabled.
      record: {
        base: "bg-record shadow-lg shadow-record/30 hover:scale-105 hover:bg-record-hover active:scale-95 disabled:pointer-events-auto disabled:hover:scale-100 disabled:hover:bg-record",
      },
      // No look of its own: an icon or a switch styled by the caller's className.
      bare: { base: "" },
    },
    color: {
      default: {},
      green: { base: `tint-green ${tinted}` },
      red: { base: `tint-red ${tinted}` },
      amber: { base: `tint-amber ${tinted}` },
      gray: { base: `tint-gray ${tinted}` },
    },
    size: {
      xs: { base: "h-6 gap-1 px-2 text-xs", icon: "size-3" },
      sm: { base: "h-8 gap-1.5 px-3 text-sm", icon: "size-3.5" },
      md: { base: "h-9 gap-2 px-3 text-sm", icon: "size-4" },
      lg: { base: "h-11 gap-2 px-6 text-base", icon: "size-5" },
      xl: { base: "h-12 gap-2.5 px-8 text-lg", icon: "size-5" },
      icon: { base: "size-10 p-0", icon: "size-5" },
      "icon-sm": { base: "size-8 p-0", icon: "size-4" },
      "icon-xs": { base: "size-6 p-0", icon: "size-3.5" },
      "icon-lg": { base: "size-12 p-0", icon: "size-5" },
      "icon-xl": { base: "size-16 p-0", icon: "size-5" },
      // Sized by its content and the caller's className.
      content: { base: "", icon: "" },
    },
    shape: { default: {}, round: { base: "rounded-full" } },
    appearance: { default: {}, loading: { base: "cursor-not-allowed opacity-70" } },
  },
  compoundVariants: [
    // A colour over the ghost look: its background and hover win over the ghost ones.
    {
      variant: "ghost",
      color: ["green", "red", "amber", "gray"],
      class: { base: "bg-tint/10 hover:bg-tint/20" },
    },
  ],
  defaultVariants: {
    variant: "primary",
    color: "default",
    size: "md",
    shape: "default",
    appearance: "default",
  },
});

type ButtonVariantProps = VariantProps<typeof buttonVariants>;

export type ButtonProps = Omit<React.ComponentProps<"button">, "color"> &
  ButtonVariantProps & {
    testId?: string;
    icon?: LucideIcon;
    iconRight?: LucideIcon;
  };

export function Button({
  variant,
  color,
  size,
  shape,
  appearance,
  testId,
  icon: Icon,
  iconRight: IconRight,
  className,
  type = "button",
  children,
  ...props
}: ButtonProps) {
  const slots = buttonVariants({ variant, color, size, shape, appearance });
  return (
    <button
      data-slot="button"
      data-testid={testId}
      type={type}
      className={cn(slots.base(), className)}
      {...props}
    >
      {Icon && <Icon data-slot="button-icon" className={slots.icon()} aria-hidden />}
      {children}
      {IconRight && <IconRight data-slot="button-icon" className={slots.icon()} aria-hidden />}
    </button>
  );
}
