import { Download, LoaderCircle } from "lucide-react";
import type { UpdateState } from "../hooks/use-updater";
import { useTranslation } from "../i18n/translation-provider";
import { Button } from "./ui/button";

export interface UpdateBannerProps {
  state: UpdateState;
  isRecording: boolean;
  onApply: () => void;
}

export function UpdateBanner({ state, isRecording, onApply }: UpdateBannerProps) {
  const t = useTranslation("update");
  if (state.status === "idle") return null;
  const installing = state.status === "installing";
  return (
    <div
      data-testid="update-banner"
      className="flex items-center gap-2 rounded-md border border-primary/30 bg-primary/10 px-3 py-2 text-sm"
    >
      <Download className="size-4 shrink-0 text-primary" aria-hidden />
      <span className="flex-1">
        {t(isRecording ? "readyAfterRecording" : "ready", { version: state.version })}
      </span>
      {!isRecording && (
        <Button
          size="sm"
          variant="primary"
          disabled={installing}
          onClick={onApply}
          testId="update-restart"
        >
          {installing && <LoaderCircle className="size-3.5 animate-spin" aria-hidden />}
          {t("restart")}
        </Button>
      )}
    </div>
  );
}
