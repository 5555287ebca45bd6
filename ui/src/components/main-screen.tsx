import { campaignOptions, type CampaignsHook } from "../hooks/use-campaigns";
import type { RecordingHook } from "../hooks/use-recording";
import type { AlertKey, SetupAlerts } from "../hooks/use-setup";
import type { UpdaterHook } from "../hooks/use-updater";
import { useTranslation } from "../i18n/translation-provider";
import type { PartialSettings, Settings } from "../lib/types";
import { LevelMeters } from "./audio-level-meter";
import { Logo } from "./logo";
import { MicrophonePicker } from "./microphone-picker";
import { PostSetupAlerts } from "./post-setup-alerts";
import { RecordingControls } from "./recording-controls";
import { LostSourceAlerts, RecordingProblemAlert } from "./recording-problem-alert";
import { SessionList } from "./session-list";
import { StatusDisplay, systemAudioWarning } from "./status-display";
import { CampaignSelect } from "./campaign-select";
import { UpdateBanner } from "./update-banner";

export interface MainScreenProps {
  recording: RecordingHook;
  settings: Settings | undefined;
  updateSettings: (partial: PartialSettings) => Promise<Settings>;
  campaigns: CampaignsHook;
  alerts: SetupAlerts;
  dismissAlert: (key: AlertKey) => void;
  updater: UpdaterHook;
  campaignChosen: boolean;
  recordingActive: boolean;
  onOpenSettings: () => void;
}

export function MainScreen({
  recording,
  settings,
  updateSettings,
  campaigns,
  alerts,
  dismissAlert,
  updater,
  campaignChosen,
  recordingActive,
  onOpenSettings,
}: MainScreenProps) {
  const t = useTranslation();
  // A failed save is logged by the settings hook and left unhandled here.
  const save = (partial: PartialSettings) => void updateSettings(partial);
  return (
    <div className="flex h-full flex-col bg-background" data-testid="main-screen">
      <header className="flex items-center gap-3 border-b px-4 py-3">
        <div className="relative shrink-0 pb-2">
          <Logo className="h-5" />
          <span className="absolute right-0 -bottom-1 rounded-full bg-primary/15 px-1.5 text-[9px] font-medium text-primary">
            Recorder
          </span>
        </div>
        <CampaignSelect
          className="min-w-0 flex-1"
          size="sm"
          campaigns={campaignOptions(campaigns.campaigns)}
          selectedCampaignId={settings?.account.campaign_id ?? undefined}
          onCampaignChange={(id) => save({ account: { campaign_id: id || null } })}
          placeholder={t("campaign.selectCampaign")}
          isDisabled={recordingActive}
          isLoading={campaigns.isLoading}
          // A failed fetch says so in the open list and is tried again each time it opens.
          noOptionsMessage={campaigns.error !== null ? t("campaign.loadFailed") : undefined}
          onMenuOpen={() => {
            if (campaigns.error !== null && !campaigns.isLoading) void campaigns.refetch();
          }}
        />
      </header>
      <main className="flex flex-1 flex-col gap-4 overflow-y-auto p-4">
        <StatusDisplay
          status={recording.status}
          duration={recording.duration}
          systemAudioWarning={systemAudioWarning(recording.systemAudioStatus, t)}
          problem={recording.recordingError !== null}
        />
        <RecordingProblemAlert message={recording.recordingError} />
        <LostSourceAlerts sources={recording.lostSources} />
        <UpdateBanner
          state={updater.state}
          isRecording={recordingActive}
          onApply={() => void updater.applyUpdate()}
        />
        <PostSetupAlerts alerts={alerts} onDismiss={dismissAlert} />
        <section className="flex flex-col gap-3">
          <h2 className="text-sm font-semibold">{t("main.audioLevels")}</h2>
          <LevelMeters
            levels={recording.audioLevel}
            micLabel={t("main.microphone")}
            systemLabel={t("main.systemAudio")}
          />
        </section>
        <MicrophonePicker
          selectedDeviceId={settings?.audio.mic_device_id}
          onDeviceChange={(id) => save({ audio: { mic_device_id: id } })}
        />
        {recording.sessions.length > 0 && (
          <section className="flex flex-col gap-2">
            <h2 className="text-sm font-semibold">{t("main.sessions")}</h2>
            <SessionList
              sessions={recording.sessions}
              onRetryFailed={() => void recording.retryFailedUploads()}
              onUpdateName={(id, name) => void recording.updateSessionName(id, name)}
              onDeleteSession={(id) => void recording.deleteSession(id)}
            />
          </section>
        )}
      </main>
      <footer className="border-t px-6 py-4">
        <RecordingControls
          status={recording.status}
          isTesting={recording.isTesting}
          onStart={() => void recording.startRecording()}
          onStop={() => void recording.stopRecording()}
          onPause={() => void recording.pauseRecording()}
          onResume={() => void recording.resumeRecording()}
          onStartTest={recording.startTest}
          onStopTest={recording.stopTest}
          onOpenSettings={onOpenSettings}
          testLabel={t("main.testAudio")}
          stopTestLabel={t("main.stopTest")}
          disabled={!campaignChosen}
          disabledReason={t("main.selectCampaignToRecord")}
          busy={recording.busy}
        />
      </footer>
    </div>
  );
}
