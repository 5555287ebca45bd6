import { ArrowLeft, Globe, LogOut, RotateCcw } from "lucide-react";
import { useTranslation } from "../i18n/translation-provider";
import type { PartialSettings, Settings } from "../lib/types";
import { LanguageSwitcher } from "./language-switcher";
import { SettingSlider, SettingToggle } from "./setting-controls";
import { Button } from "./ui/button";
import { Spinner } from "./ui/spinner";

const CHUNK_CHOICES = [
  { seconds: 300, key: "duration5m" },
  { seconds: 600, key: "duration10m" },
  { seconds: 900, key: "duration15m" },
] as const;

const accountButton = "h-auto w-full rounded-lg px-4 py-2";

export interface SettingsScreenProps {
  settings: Settings | undefined;
  onUpdateSettings: (partial: PartialSettings) => Promise<Settings>;
  onClose: () => void;
  isLoading: boolean;
  email: string | null;
  onLogout: () => void;
  onResetSetup: () => void;
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section>
      <h2 className="mb-2 text-sm font-semibold tracking-wide text-muted-foreground uppercase">
        {title}
      </h2>
      <div className="flex flex-col gap-4 rounded-lg border border-border p-4">{children}</div>
    </section>
  );
}

export function SettingsScreen({
  settings,
  onUpdateSettings,
  onClose,
  isLoading,
  email,
  onLogout,
  onResetSetup,
}: SettingsScreenProps) {
  const t = useTranslation("settings");
  // A failed save is logged by the settings hook and left unhandled here; the control keeps
  // showing the stored value.
  const save = (partial: PartialSettings) => void onUpdateSettings(partial);

  return (
    <div className="flex h-full flex-col bg-background" data-testid="settings-screen">
      {/* The header and Back stay while the settings cannot be read. */}
      <header className="flex items-center gap-3 border-b px-4 py-3">
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Back"
          onClick={onClose}
          className="rounded-md hover:bg-muted active:bg-muted"
        >
          <ArrowLeft className="size-5" aria-hidden />
        </Button>
        <h1 className="text-lg font-semibold">{t("title")}</h1>
      </header>
      {isLoading || !settings ? (
        <div className="flex flex-1 items-center justify-center">
          <Spinner size="lg" />
        </div>
      ) : (
        <main className="flex flex-1 flex-col gap-6 overflow-y-auto p-4">
          <Section title={t("audioProcessing")}>
            <SettingToggle
              label={t("noiseSuppression")}
              description={t("noiseSuppressionDesc")}
              checked={settings.audio.noise_suppression_enabled}
              onChange={(v) => save({ audio: { noise_suppression_enabled: v } })}
            />
            {settings.audio.noise_suppression_enabled && (
              <SettingSlider
                label={t("suppressionLevel")}
                value={settings.audio.suppression_level * 100}
                onChange={(v) => save({ audio: { suppression_level: v / 100 } })}
              />
            )}
            <SettingToggle
              label={t("voiceIsolation")}
              description={t("voiceIsolationDesc")}
              checked={settings.audio.voice_isolation_enabled}
              onChange={(v) => save({ audio: { voice_isolation_enabled: v } })}
            />
            <SettingToggle
              label={t("musicSuppressionBeta")}
              description={t("musicSuppressionDesc")}
              checked={settings.audio.music_suppression_enabled}
              onChange={(v) => save({ audio: { music_suppression_enabled: v } })}
            />
          </Section>
          <Section title={t("volumeMix")}>
            <SettingSlider
              label={t("systemVolume")}
              value={settings.audio.system_volume * 100}
              onChange={(v) => save({ audio: { system_volume: v / 100 } })}
            />
            <SettingSlider
              label={t("micVolume")}
              value={settings.audio.mic_volume * 100}
              onChange={(v) => save({ audio: { mic_volume: v / 100 } })}
            />
          </Section>
          <Section title={t("upload")}>
            <div className="flex flex-col gap-1.5">
              <label htmlFor="chunk-duration" className="text-sm font-medium">
                {t("chunkDuration")}
              </label>
              <select
                id="chunk-duration"
                value={
                  CHUNK_CHOICES.some((c) => c.seconds === settings.upload.chunk_duration_secs)
                    ? settings.upload.chunk_duration_secs
                    : CHUNK_CHOICES[0].seconds
                }
                onChange={(e) => save({ upload: { chunk_duration_secs: Number(e.target.value) } })}
                className="w-full rounded-lg border border-input bg-background px-3 py-2 text-sm"
              >
                {CHUNK_CHOICES.map((c) => (
                  <option key={c.seconds} value={c.seconds}>
                    {t(c.key)}
                  </option>
                ))}
              </select>
            </div>
            <SettingToggle
              label={t("autoUploadDesc")}
              checked={settings.upload.auto_upload}
              onChange={(v) => save({ upload: { auto_upload: v } })}
            />
            <SettingToggle
              label={t("keepLocalBackupDesc")}
              checked={settings.upload.keep_local_backup}
              onChange={(v) => save({ upload: { keep_local_backup: v } })}
            />
          </Section>
          <Section title={t("account")}>
            <p className="text-sm" data-testid="connected-as">
              {email ? t("connectedAs", { email }) : t("connected")}
            </p>
            <div className="flex items-center justify-between">
              <span className="flex items-center gap-2 text-sm">
                <Globe className="size-4 text-muted-foreground" aria-hidden />
                {t("language")}
              </span>
              <LanguageSwitcher />
            </div>
            <Button
              variant="quiet"
              icon={RotateCcw}
              onClick={onResetSetup}
              className={accountButton}
            >
              {t("resetSetup")}
            </Button>
            <Button
              variant="quiet-danger"
              icon={LogOut}
              onClick={onLogout}
              className={accountButton}
            >
              {t("disconnect")}
            </Button>
          </Section>
        </main>
      )}
    </div>
  );
}
