import {
  ChevronDown,
  CircleCheckBig,
  CircleX,
  LoaderCircle,
  Mic,
  Monitor,
  TriangleAlert,
  Volume2,
  type LucideIcon,
} from "lucide-react";
import { useEffect } from "react";
import type { SetupHook } from "../hooks/use-setup";
import { useTranslation } from "../i18n/translation-provider";
import { cn } from "../lib/utils";
import { Logo } from "./logo";
import { Button } from "./ui/button";
import { Spinner } from "./ui/spinner";

export function SetupWizard({ setup }: { setup: SetupHook }) {
  const t = useTranslation("setup");
  return (
    <div data-testid="setup-wizard" className="flex h-full flex-col bg-background">
      <header className="flex items-center justify-between border-b px-4 py-3">
        <div className="flex items-center gap-2">
          <Logo className="h-5" />
          <span className="rounded-full bg-primary/15 px-2 py-0.5 text-xs font-medium text-primary">
            Recorder
          </span>
        </div>
        <span className="text-xs text-muted-foreground" data-testid="setup-step">
          {t("stepOf", { current: setup.currentStepIndex + 1, total: setup.totalSteps })}
        </span>
      </header>
      <div className="flex gap-1 px-4 pt-3" aria-hidden>
        {Array.from({ length: setup.totalSteps }, (_, i) => (
          <div
            key={i}
            data-slot="setup-progress"
            className={cn(
              "h-1 flex-1 rounded-full",
              i <= setup.currentStepIndex ? "bg-primary" : "bg-muted",
            )}
          />
        ))}
      </div>
      <main className="flex flex-1 items-center justify-center overflow-y-auto p-6">
        <div className="w-full max-w-sm text-center">
          {setup.currentStepIndex === 0 && (
            <div className="mb-6">
              <h1 className="text-xl font-semibold">{t("title")}</h1>
              <p className="mt-1 text-sm text-muted-foreground">{t("subtitle")}</p>
            </div>
          )}
          {setup.currentStep === "mic-permission" && <MicPermissionStep setup={setup} />}
          {setup.currentStep === "device-selection" && <DeviceSelectionStep setup={setup} />}
          {setup.currentStep === "system-audio" && <SystemAudioStep setup={setup} />}
        </div>
      </main>
    </div>
  );
}

function StepHeading({
  icon: Icon,
  title,
  description,
}: {
  icon: LucideIcon;
  title: string;
  description: string;
}) {
  return (
    <div className="mb-6 flex flex-col items-center">
      <div className="mb-4 flex size-16 items-center justify-center rounded-full bg-primary/15">
        <Icon className="size-8 text-primary" aria-hidden />
      </div>
      <h2 className="text-lg font-semibold">{title}</h2>
      <p className="mt-1 text-sm text-muted-foreground">{description}</p>
    </div>
  );
}

function MicPermissionStep({ setup }: { setup: SetupHook }) {
  const t = useTranslation("setup");
  const m = useTranslation("setup.micPermission");
  return (
    <div data-step="mic-permission">
      <StepHeading icon={Mic} title={m("title")} description={m("description")} />
      {setup.micPermission === "unknown" && (
        <Button className="w-full" onClick={() => void setup.requestMicPermission()}>
          {m("action")}
        </Button>
      )}
      {setup.micPermission === "requesting" && (
        <p className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
          <LoaderCircle className="size-4 animate-spin" aria-hidden />
          {m("requesting")}
        </p>
      )}
      {setup.micPermission === "granted" && (
        <>
          <p className="mb-4 flex items-center justify-center gap-2 text-sm text-success">
            <CircleCheckBig className="size-4" aria-hidden />
            {m("granted")}
          </p>
          <Button className="w-full" onClick={setup.goToNextStep}>
            {t("next")}
          </Button>
        </>
      )}
      {setup.micPermission === "denied" && (
        <>
          <p className="mb-4 flex items-start justify-center gap-2 text-sm text-destructive">
            <CircleX className="mt-0.5 size-4 shrink-0" aria-hidden />
            {m("denied")}
          </p>
          <Button
            variant="outline"
            className="w-full"
            onClick={() => void setup.requestMicPermission()}
          >
            {m("action")}
          </Button>
        </>
      )}
    </div>
  );
}

function DeviceSelectionStep({ setup }: { setup: SetupHook }) {
  const t = useTranslation("setup");
  const d = useTranslation("setup.deviceSelection");
  const dev = useTranslation("devices");
  const { fetchDevices } = setup;
  useEffect(() => {
    void fetchDevices();
  }, [fetchDevices]);
  return (
    <div data-step="device-selection">
      <StepHeading icon={Volume2} title={d("title")} description={d("description")} />
      <label htmlFor="setup-device" className="sr-only">
        {d("title")}
      </label>
      <div className="relative mb-4">
        <Mic
          className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
          aria-hidden
        />
        <select
          id="setup-device"
          value={setup.selectedDeviceId ?? ""}
          onChange={(e) => setup.selectDevice(e.target.value || null)}
          className="w-full appearance-none rounded-lg border border-input bg-background py-2 pr-9 pl-9 text-sm"
        >
          <option value="">{dev("defaultMicrophone")}</option>
          {/* Friendly names can repeat: the position keeps the keys unique. */}
          {setup.devices.map((device, index) => (
            <option key={`${index}:${device.id}`} value={device.id}>
              {device.is_default ? `${device.name} ${dev("defaultSuffix")}` : device.name}
            </option>
          ))}
        </select>
        <ChevronDown
          className="pointer-events-none absolute top-1/2 right-3 size-4 -translate-y-1/2 text-muted-foreground"
          aria-hidden
        />
      </div>
      <Button className="w-full" onClick={setup.goToNextStep}>
        {t("next")}
      </Button>
    </div>
  );
}

function SystemAudioStep({ setup }: { setup: SetupHook }) {
  const t = useTranslation("setup");
  const s = useTranslation("setup.systemAudio");
  const { checkSystemAudio, systemAudioStatus: status } = setup;
  useEffect(() => {
    void checkSystemAudio();
  }, [checkSystemAudio]);
  return (
    <div data-step="system-audio">
      <StepHeading icon={Monitor} title={s("title")} description={s("description")} />
      {status === null && (
        <p className="mb-4 flex items-center justify-center gap-2 text-sm text-muted-foreground">
          <LoaderCircle className="size-4 animate-spin" aria-hidden />
          {s("checking")}
        </p>
      )}
      {status?.available === true && (
        <div className="mb-4">
          <p className="flex items-center justify-center gap-2 text-sm text-success">
            <CircleCheckBig className="size-4" aria-hidden />
            {s("available")}
          </p>
          {status.silent && (
            <p className="mt-2 text-xs text-muted-foreground italic">{s("silentHint")}</p>
          )}
        </div>
      )}
      {status && !status.available && !status.silent && (
        <div
          data-testid="system-audio-help"
          className="mb-4 rounded-lg border border-warning/50 bg-warning/5 p-3 text-left text-sm"
        >
          <p className="mb-2 flex items-center gap-2 text-warning">
            <TriangleAlert className="size-4 shrink-0" aria-hidden />
            {s("unavailable")}
          </p>
          <p className="mb-1 text-muted-foreground">{s("howTo")}</p>
          <ol className="mb-2 list-decimal pl-5 text-muted-foreground">
            <li>{s("step1")}</li>
            <li>{s("step2")}</li>
            <li>{s("step3")}</li>
            <li>{s("step4")}</li>
          </ol>
          <p className="mb-3 text-xs text-muted-foreground italic">{s("restartNote")}</p>
          <Button
            className="w-full"
            disabled={setup.isCheckingSystemAudio}
            onClick={() => void checkSystemAudio()}
          >
            {setup.isCheckingSystemAudio ? (
              <Spinner size="sm" text={s("checking")} />
            ) : (
              s("requestPermission")
            )}
          </Button>
        </div>
      )}
      <p className="mb-3 text-xs text-muted-foreground italic">{s("optional")}</p>
      <Button className="w-full" onClick={() => void setup.completeSetup()} testId="setup-finish">
        {status && !status.available ? s("skipLabel") : t("done")}
      </Button>
    </div>
  );
}
