import type { LucideIcon } from "lucide-react";
import { ChevronDown } from "lucide-react";
import Select, {
  components,
  type DropdownIndicatorProps,
  type GroupBase,
  type SingleValue,
} from "react-select";
import { tv } from "tailwind-variants";
import { cn } from "../../lib/utils";

// Loaded lazily, in its own chunk: react-select is not part of the page's main script.

export interface SelectOption {
  label: string;
  value: string;
  icon?: LucideIcon | React.ReactNode;
}

export interface SelectGroup {
  label: string;
  icon?: LucideIcon | React.ReactNode;
  options: SelectOption[];
}

export interface SelectSingleInternalProps {
  inputId?: string;
  ariaLabel?: string;
  options: Array<SelectOption | SelectGroup>;
  value?: string;
  onChange?: (value: string) => void;
  onBlur?: () => void;
  onMenuScrollToBottom?: () => void;
  onMenuOpen?: () => void;
  placeholder?: string;
  /** The open list's text when it has no options; none: the control's own. */
  noOptionsMessage?: string;
  className?: string;
  size?: "sm" | "md" | "lg";
  isDisabled?: boolean;
  isLoading?: boolean;
  isClearable?: boolean;
}

const look = tv({
  slots: {
    control:
      "w-full rounded-md border border-border bg-background text-foreground shadow-sm hover:border-border/80",
    option: "cursor-pointer text-foreground transition-colors duration-150",
    empty:
      "m-1 rounded-sm border border-dashed border-border bg-muted/50 text-center text-muted-foreground",
  },
  variants: {
    size: {
      sm: {
        control: "min-h-8 px-2.5 py-1 text-sm",
        option: "px-2.5 py-1.5 text-sm",
        empty: "p-2 text-xs",
      },
      md: {
        control: "min-h-9 px-3 py-1.5 text-sm",
        option: "px-3 py-2 text-sm",
        empty: "p-2.5 text-sm",
      },
      lg: {
        control: "min-h-12 px-3 py-1.5 text-base",
        option: "px-3 py-2.5 text-base",
        empty: "p-3 text-sm",
      },
    },
  },
});

function isGroup(entry: SelectOption | SelectGroup): entry is SelectGroup {
  return Array.isArray((entry as SelectGroup).options);
}

function renderIcon(icon: SelectOption["icon"]) {
  if (!icon) return null;
  if (
    typeof icon === "function" ||
    (typeof icon === "object" && icon !== null && "render" in icon)
  ) {
    const Icon = icon as LucideIcon;
    return <Icon className="size-4 shrink-0" aria-hidden />;
  }
  return icon as React.ReactNode;
}

function Indicator(props: DropdownIndicatorProps<SelectOption, false, GroupBase<SelectOption>>) {
  return (
    <components.DropdownIndicator {...props}>
      <ChevronDown className="size-4 text-muted-foreground/70" aria-hidden />
    </components.DropdownIndicator>
  );
}

export default function SelectSingleInternal({
  inputId,
  ariaLabel,
  options,
  value,
  onChange,
  onBlur,
  onMenuScrollToBottom,
  onMenuOpen,
  placeholder,
  noOptionsMessage,
  className,
  size = "md",
  isDisabled,
  isLoading,
  isClearable = false,
}: SelectSingleInternalProps) {
  const slots = look({ size });
  const flat = options.flatMap((entry) => (isGroup(entry) ? entry.options : [entry]));
  // A given value that matches nothing shows the placeholder; no value leaves the pick to the control.
  const selected = value === undefined ? undefined : (flat.find((o) => o.value === value) ?? null);
  const groups = options.map((entry) =>
    isGroup(entry) ? (entry as GroupBase<SelectOption> & SelectGroup) : entry,
  );

  return (
    <Select<SelectOption, false, GroupBase<SelectOption>>
      inputId={inputId}
      instanceId={inputId}
      aria-label={ariaLabel}
      options={groups}
      value={selected}
      onChange={(option: SingleValue<SelectOption>) => onChange?.(option?.value ?? "")}
      onBlur={onBlur}
      onMenuScrollToBottom={onMenuScrollToBottom}
      onMenuOpen={onMenuOpen}
      placeholder={placeholder}
      {...(noOptionsMessage !== undefined && { noOptionsMessage: () => noOptionsMessage })}
      isDisabled={isDisabled}
      isLoading={isLoading}
      isClearable={isClearable}
      isSearchable
      unstyled
      menuPortalTarget={typeof document !== "undefined" ? document.body : undefined}
      menuPosition="fixed"
      className={cn("w-full", className)}
      components={{ DropdownIndicator: Indicator, IndicatorSeparator: null }}
      formatOptionLabel={(option) => (
        <span className="flex min-w-0 items-center gap-2">
          {renderIcon(option.icon)}
          <span className="truncate">{option.label}</span>
        </span>
      )}
      formatGroupLabel={(group) => (
        <span className="flex items-center gap-2">
          {renderIcon((group as SelectGroup).icon)}
          {group.label}
        </span>
      )}
      styles={{ menuPortal: (base) => ({ ...base, zIndex: 99999 }) }}
      classNames={{
        control: (state) =>
          cn(
            slots.control(),
            state.isFocused && "border-ring ring-2 ring-ring/30",
            state.isDisabled &&
              "pointer-events-none cursor-not-allowed border-dashed border-muted-foreground/20 bg-muted/30 opacity-50",
          ),
        placeholder: (state) =>
          cn("text-muted-foreground", state.isDisabled && "text-muted-foreground/40"),
        singleValue: (state) =>
          cn("font-medium text-foreground", state.isDisabled && "text-muted-foreground/50"),
        input: () => "text-foreground",
        dropdownIndicator: (state) =>
          cn("rounded-md p-1", state.isDisabled ? "bg-muted/30" : "hover:bg-accent"),
        loadingIndicator: () => "text-muted-foreground",
        menu: () => "mt-1 overflow-hidden rounded-md border border-border bg-popover shadow-lg",
        option: (state) =>
          cn(
            slots.option(),
            state.isFocused && "bg-foreground/10",
            state.isSelected && "bg-primary/10 font-medium",
          ),
        groupHeading: () =>
          "border-b border-border bg-muted/30 px-3 py-2 text-xs font-semibold tracking-wider text-muted-foreground uppercase",
        noOptionsMessage: () => slots.empty(),
        loadingMessage: () => slots.empty(),
      }}
    />
  );
}
