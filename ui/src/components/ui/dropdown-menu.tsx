import * as Menu from "@radix-ui/react-dropdown-menu";
import { AnimatePresence, motion } from "motion/react";
import { createContext, useContext, useId, useRef, useState } from "react";
import { tv } from "tailwind-variants";
import { cn } from "../../lib/utils";
import { motionTokens, usePrefersReducedMotion } from "./motion";

interface Highlight {
  /** The highlighted item, or null. */
  id: string | null;
  /** The item that draws the shared layer: the highlighted one, or the last one while it fades. */
  at: string | null;
  /** The layer came from another highlighted item (it glides rather than fades in). */
  moved: boolean;
  /** The layer shows again after fading out. */
  resumed: boolean;
}

const NO_HIGHLIGHT: Highlight = { id: null, at: null, moved: false, resumed: false };

interface MenuState {
  open: boolean;
  highlight: Highlight;
  setHighlighted: (id: string | null) => void;
  layerId: string;
}

const MenuContext = createContext<MenuState | null>(null);

function useMenu(): MenuState {
  const value = useContext(MenuContext);
  if (!value) throw new Error("useContext must be used within DropdownMenu.Root");
  return value;
}

export function DropdownMenu({
  open,
  defaultOpen,
  onOpenChange,
  ...props
}: React.ComponentProps<typeof Menu.Root>) {
  const [ownOpen, setOwnOpen] = useState(defaultOpen ?? false);
  const [highlight, setHighlight] = useState<Highlight>(NO_HIGHLIGHT);
  const layerId = useId();
  const isOpen = open ?? ownOpen;
  const setHighlighted = (id: string | null) =>
    setHighlight((h) =>
      id === null
        ? { ...h, id: null }
        : { id, at: id, moved: h.id !== null, resumed: h.id === null && h.at !== null },
    );
  return (
    <MenuContext.Provider value={{ open: isOpen, highlight, setHighlighted, layerId }}>
      <Menu.Root
        data-slot="dropdown-menu"
        open={isOpen}
        onOpenChange={(next) => {
          setOwnOpen(next);
          if (!next) setHighlight(NO_HIGHLIGHT);
          onOpenChange?.(next);
        }}
        {...props}
      />
    </MenuContext.Provider>
  );
}

export function DropdownMenuTrigger(props: React.ComponentProps<typeof Menu.Trigger>) {
  return <Menu.Trigger data-slot="dropdown-menu-trigger" {...props} />;
}

type ContentProps = React.ComponentProps<typeof Menu.Content>;

export function DropdownMenuContent({
  sideOffset = 4,
  className,
  children,
  onCloseAutoFocus,
  ...props
}: ContentProps) {
  const { open } = useMenu();
  const reduced = usePrefersReducedMotion();
  const ref = useRef<HTMLDivElement>(null);
  const hidden = { opacity: 0, scale: reduced ? 1 : motionTokens.scale.menu };
  return (
    <AnimatePresence>
      {open && (
        <Menu.Portal forceMount>
          <Menu.Content
            forceMount
            asChild
            sideOffset={sideOffset}
            onCloseAutoFocus={(event) => {
              onCloseAutoFocus?.(event);
              // Focus that has already moved elsewhere (a field the chosen item opened) stays there.
              const active = document.activeElement;
              if (active && active !== document.body && !ref.current?.contains(active)) {
                event.preventDefault();
              }
            }}
            {...props}
          >
            <motion.div
              ref={ref}
              data-slot="dropdown-menu-content"
              initial={hidden}
              animate={{ opacity: 1, scale: 1 }}
              exit={{ ...hidden, pointerEvents: "none" }}
              transition={motionTokens.transition.menu}
              style={{ transformOrigin: "var(--radix-dropdown-menu-content-transform-origin)" }}
              className={cn(
                "relative z-50 max-h-(--radix-dropdown-menu-content-available-height) min-w-32 overflow-x-hidden overflow-y-auto rounded-md border border-border bg-muted-bg p-1 text-foreground shadow-md",
                className,
              )}
            >
              {children}
            </motion.div>
          </Menu.Content>
        </Menu.Portal>
      )}
    </AnimatePresence>
  );
}

const itemVariants = tv({
  slots: {
    item: "relative flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-hidden select-none data-disabled:pointer-events-none data-disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0 [&_svg:not([class*='text-'])]:text-muted-foreground",
    layer: "absolute inset-0 -z-10 rounded-sm",
  },
  variants: {
    variant: {
      default: { layer: "bg-foreground/10" },
      destructive: {
        item: "text-destructive [&_svg]:text-destructive!",
        layer: "bg-destructive/20",
      },
    },
    inset: { true: { item: "pl-8" } },
  },
  defaultVariants: { variant: "default" },
});

type ItemProps = React.ComponentProps<typeof Menu.Item> & {
  variant?: "default" | "destructive";
  inset?: boolean;
};

export function DropdownMenuItem({
  variant,
  inset,
  className,
  children,
  onFocus,
  onBlur,
  ...props
}: ItemProps) {
  const menu = useMenu();
  const { highlight } = menu;
  const id = useId();
  const reduced = usePrefersReducedMotion();
  const slots = itemVariants({ variant, inset });
  return (
    <Menu.Item
      data-slot="dropdown-menu-item"
      data-variant={variant ?? "default"}
      className={cn(slots.item(), "isolate", className)}
      onFocus={(event) => {
        menu.setHighlighted(id);
        onFocus?.(event);
      }}
      onBlur={(event) => {
        // Focus going straight to another item moves the highlight; anywhere else ends it.
        const next = event.relatedTarget as Element | null;
        const toItem = next?.closest("[data-slot=dropdown-menu-item]");
        if (
          highlight.id === id &&
          !(toItem && event.currentTarget.parentElement?.contains(toItem))
        ) {
          menu.setHighlighted(null);
        }
        onBlur?.(event);
      }}
      {...props}
    >
      {highlight.at === id && (
        // One shared layer per menu: it glides between items through its layout id, and fades
        // out in place when no item is highlighted any more.
        <motion.span
          aria-hidden
          data-slot="dropdown-menu-highlight"
          layoutId={reduced ? undefined : `menu-highlight-${menu.layerId}`}
          className={slots.layer()}
          initial={highlight.moved ? false : { opacity: 0 }}
          animate={{ opacity: highlight.id === id ? 1 : 0 }}
          transition={{
            ...motionTokens.spring.highlight,
            opacity:
              highlight.resumed && highlight.id === id
                ? motionTokens.transition.fade
                : motionTokens.transition.color,
          }}
        />
      )}
      {children}
    </Menu.Item>
  );
}
