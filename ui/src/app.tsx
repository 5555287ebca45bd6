import { useEffect, useState } from "react";
import { LoginScreen } from "./components/login-screen";
import { MainScreen } from "./components/main-screen";
import { SettingsScreen } from "./components/settings-screen";
import { SignInNoticeAlert } from "./components/sign-in-notice";
import { SetupWizard } from "./components/setup-wizard";
import { useAuth } from "./hooks/use-auth";
import { useCampaigns } from "./hooks/use-campaigns";
import { useRecording } from "./hooks/use-recording";
import { useSettings } from "./hooks/use-settings";
import { useSetup } from "./hooks/use-setup";
import { useUpdater } from "./hooks/use-updater";

declare global {
  interface Window {
    /** Render counts of App, read by the browser tests' level-event run. */
    __RAVLIN_RENDERS__?: { app: number };
  }
}

export function App() {
  const probe = (window.__RAVLIN_RENDERS__ ??= { app: 0 });
  probe.app += 1;

  const [settingsOpen, setSettingsOpen] = useState(false);
  const auth = useAuth();
  const { settings, isLoading: settingsLoading, updateSettings } = useSettings();
  const setup = useSetup(settings, updateSettings);
  const campaigns = useCampaigns(
    auth.isAuthenticated,
    auth.auth?.access_token ?? null,
    auth.getValidToken,
  );
  const recording = useRecording();
  const updater = useUpdater();

  useEffect(() => {
    document.documentElement.classList.add("dark");
  }, []);

  const signedIn = auth.isAuthenticated;
  const { needsSetup, silentCheck } = setup;
  const micId = settings?.audio.mic_device_id ?? null;
  useEffect(() => {
    if (signedIn && !needsSetup) void silentCheck();
  }, [signedIn, needsSetup, micId, silentCheck]);

  if (!signedIn) {
    return (
      <LoginScreen
        isLoading={auth.isLoading}
        notice={auth.notice === "signedIn" ? null : auth.notice}
        startSignIn={auth.startSignIn}
      />
    );
  }
  const campaignId = settings?.account.campaign_id;
  let current: React.ReactNode;
  if (needsSetup) {
    current = <SetupWizard setup={setup} />;
  } else if (settingsOpen) {
    current = (
      <SettingsScreen
        settings={settings}
        onUpdateSettings={updateSettings}
        onClose={() => setSettingsOpen(false)}
        isLoading={settingsLoading}
        email={auth.auth?.email ?? null}
        onLogout={() => void auth.logout()}
        onResetSetup={() => {
          void setup.resetSetup();
          setSettingsOpen(false);
        }}
      />
    );
  } else {
    current = (
      <MainScreen
        recording={recording}
        settings={settings}
        updateSettings={updateSettings}
        campaigns={campaigns}
        alerts={setup.alerts}
        dismissAlert={setup.dismissAlert}
        updater={updater}
        campaignChosen={typeof campaignId === "string" && campaignId.length > 0}
        recordingActive={recording.status === "recording" || recording.status === "paused"}
        onOpenSettings={() => setSettingsOpen(true)}
      />
    );
  }
  return (
    <>
      {current}
      {/* Over the screen rather than in it: the screen keeps its layout and its state. */}
      {auth.notice === "signedIn" && (
        <div className="fixed inset-x-4 top-16 z-50 rounded-md bg-background shadow-lg">
          <SignInNoticeAlert
            notice="signedIn"
            email={auth.auth?.email ?? null}
            duringSetup={needsSetup}
            onDismiss={auth.dismissNotice}
          />
        </div>
      )}
    </>
  );
}
