import { useId } from "react";
import { cn } from "../lib/utils";
import { Button } from "./ui/button";
import { Slider } from "./ui/slider";

export interface SettingToggleProps {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

/** A switch row; a click anywhere on it sends the opposite of the shown value. */
export function SettingToggle({ label, description, checked, onChange }: SettingToggleProps) {
  const id = useId();
  return (
    <div
      className="flex cursor-pointer items-center justify-between gap-3"
      onClick={() => onChange(!checked)}
      data-testid="setting-toggle"
    >
      <div className="min-w-0">
        <div id={id} className="text-sm font-medium">
          {label}
        </div>
        {description && <div className="text-xs text-muted-foreground">{description}</div>}
      </div>
      <Button
        variant="bare"
        size="content"
        shape="round"
        role="switch"
        aria-checked={checked}
        aria-labelledby={id}
        onClick={(e) => {
          e.stopPropagation();
          onChange(!checked);
        }}
        className={cn("relative h-6 w-11 transition-colors", checked ? "bg-primary" : "bg-muted")}
      >
        <span
          className={cn(
            "absolute top-0.5 left-0.5 size-5 rounded-full bg-white transition-transform",
            checked && "translate-x-5",
          )}
        />
      </Button>
    </div>
  );
}

export interface SettingSliderProps {
  label: string;
  value: number;
  onChange: (value: number) => void;
}

export function SettingSlider({ label, value, onChange }: SettingSliderProps) {
  const id = useId();
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <span id={id} className="text-sm font-medium">
          {label}
        </span>
        <span className="font-mono text-sm text-muted-foreground">{Math.round(value)}%</span>
      </div>
      <Slider
        value={[value]}
        min={0}
        max={100}
        step={1}
        aria-labelledby={id}
        aria-valuetext={`${Math.round(value)}%`}
        onValueChange={(values) => {
          const next = values[0];
          if (next !== undefined) onChange(next);
        }}
      />
    </div>
  );
}
