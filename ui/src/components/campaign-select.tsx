import { lazy, Suspense } from "react";
import { cn } from "../lib/utils";
import type { SelectOption } from "./ui/select-single-internal";

const SelectSingleInternal = lazy(() => import("./ui/select-single-internal"));

export interface CampaignSelectProps {
  campaigns: SelectOption[];
  selectedCampaignId?: string;
  onCampaignChange: (id: string) => void;
  placeholder?: string;
  /** Shown in the open list while there are no campaigns (a failed fetch). */
  noOptionsMessage?: string;
  /** Called each time the list opens. */
  onMenuOpen?: () => void;
  className?: string;
  size?: "sm" | "md" | "lg";
  isDisabled?: boolean;
  isLoading?: boolean;
}

function SelectPlaceholder() {
  return (
    <div
      data-slot="select-placeholder"
      className="relative flex h-10 w-full animate-pulse items-center rounded-md border border-border bg-muted/30"
    >
      <span className="ml-3 h-4 w-24 rounded-sm bg-muted" />
    </div>
  );
}

export function CampaignSelect({
  campaigns,
  selectedCampaignId,
  onCampaignChange,
  placeholder,
  noOptionsMessage,
  onMenuOpen,
  className,
  size,
  isDisabled,
  isLoading,
}: CampaignSelectProps) {
  return (
    <div data-slot="campaign-select" className={cn("w-full", className)}>
      <Suspense fallback={<SelectPlaceholder />}>
        <SelectSingleInternal
          inputId="campaign-select"
          ariaLabel={placeholder}
          options={campaigns}
          value={selectedCampaignId}
          onChange={onCampaignChange}
          placeholder={placeholder}
          noOptionsMessage={noOptionsMessage}
          onMenuOpen={onMenuOpen}
          size={size}
          isDisabled={isDisabled}
          isLoading={isLoading}
          isClearable={false}
          className="w-full"
        />
      </Suspense>
    </div>
  );
}
