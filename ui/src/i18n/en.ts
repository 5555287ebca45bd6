export const en = {
  campaign: {
    selectCampaign: "Select a campaign",
    loadFailed: "Could not load your campaigns. Open the list again to retry.",
  },
  login: {
    title: "Recorder",
    description:
      "Record and transcribe your RPG sessions. Connect your Ravlin account to get started.",
    connectButton: "Connect with Ravlin",
    openingBrowser: "Opening browser...",
    helpText: "This will open your browser to authenticate.",
    helpTextRedirect: "You'll be redirected back automatically.",
    unsolicitedLink:
      "A sign-in link arrived that this app did not ask for, so it was ignored. Press the button to sign in.",
    signInRefused:
      "The sign-in did not go through: the link was refused or has already been used. Press the button to try again.",
    signedInLink:
      "A sign-in link arrived while {email} is signed in, so it was ignored. To use another account, disconnect in Settings first.",
    signedInLinkNoEmail:
      "A sign-in link arrived while an account is signed in, so it was ignored. To use another account, disconnect in Settings first.",
    signedInLinkSetup:
      "A sign-in link arrived while {email} is signed in, so it was ignored. Once setup is finished, you can disconnect in Settings to use another account.",
    signedInLinkSetupNoEmail:
      "A sign-in link arrived while an account is signed in, so it was ignored. Once setup is finished, you can disconnect in Settings to use another account.",
    dismissNotice: "Dismiss",
  },
  main: {
    audioLevels: "Audio Levels",
    microphone: "Microphone",
    systemAudio: "System Audio",
    sessions: "Sessions",
    systemAudioUnavailable: "System audio not available",
    systemAudioHint: "System audio capture requires macOS 14.2 or later.",
    systemAudioNoDataHint:
      "System audio permission was granted but no audio data is flowing. Please restart the app to activate the system audio capture.",
    systemAudioSilentHint:
      "System audio is active but producing silence. Check Screen Recording permission in System Settings → Privacy & Security, then restart the app. Developers: make a debug build with the audio entitlements applied to test system audio capture.",
    testAudio: "Test audio",
    stopTest: "Stop test",
    selectCampaignToRecord: "Select a campaign to start recording",
  },
  settings: {
    title: "Settings",
    account: "Account",
    audioProcessing: "Audio Processing",
    noiseSuppression: "Noise Suppression",
    noiseSuppressionDesc: "Reduce background noise",
    voiceIsolation: "Voice Isolation",
    voiceIsolationDesc: "Prioritize human voices",
    musicSuppressionBeta: "Music Suppression (Beta)",
    musicSuppressionDesc: "Filter background music",
    suppressionLevel: "Suppression Level",
    volumeMix: "Volume Mix",
    micVolume: "Microphone Volume",
    systemVolume: "System Volume",
    upload: "Upload",
    autoUploadDesc: "Auto upload when ready",
    chunkDuration: "Chunk Duration",
    keepLocalBackupDesc: "Keep local backup (24h)",
    connectedAs: "Connected as: {email}",
    connected: "Connected",
    language: "Language",
    resetSetup: "Reset Setup Wizard",
    disconnect: "Disconnect",
    duration5m: "5 minutes",
    duration10m: "10 minutes",
    duration15m: "15 minutes",
  },
  recording: {
    idle: "Ready to record",
    recording: "Recording",
    paused: "Paused",
    stopping: "Stopping...",
    problem: "problem detected",
    problemAlert:
      "Something went wrong during the recording: part of the audio may be missing. Stop the recording to keep what was captured.",
    microphoneLost:
      "The microphone is gone. The recording goes on with the system audio and takes the microphone up again as soon as it is back.",
    systemAudioLost:
      "The system audio is gone. The recording goes on with the microphone and takes the system audio up again as soon as it is back.",
  },
  session: {
    recording: "Recording...",
    uploading: "Uploading...",
    completed: "Uploaded",
    failed: "Upload failed",
    retryFailed: "Retry",
    namePlaceholder: "Session name",
    deleteLocal: "Delete from recorder",
    rename: "Rename",
    openInRavlin: "Open in Ravlin",
  },
  devices: { defaultMicrophone: "Default Microphone", defaultSuffix: "(Default)" },
  setup: {
    title: "Welcome to Ravlin Recorder",
    subtitle: "Let's set up your audio before you start recording.",
    stepOf: "Step {current} of {total}",
    next: "Next",
    done: "Start Recording",
    micPermission: {
      title: "Microphone Permission",
      description: "We need access to your microphone to record audio.",
      requesting: "Requesting permission...",
      granted: "Microphone access granted!",
      denied:
        "Microphone access denied. Please allow access in System Settings > Privacy & Security > Microphone.",
      action: "Allow Microphone",
    },
    deviceSelection: {
      title: "Select Your Microphone",
      description: "Choose which microphone you'd like to use for recording.",
    },
    systemAudio: {
      title: "System Audio Capture",
      description: "Capture game sounds and music alongside your microphone.",
      available: "System audio capture is available!",
      unavailable: "Audio Capture permission is required.",
      howTo: "A system dialog will appear asking for Audio Capture permission. If it doesn't:",
      step1: "Open System Settings",
      step2: "Go to Privacy & Security → Audio Recording",
      step3: "Find Ravlin Recorder in the list",
      step4: "Toggle the switch ON and restart the app",
      restartNote: "You may need to restart the app after granting permission.",
      requestPermission: "Grant Permission",
      checking: "Checking...",
      optional: "This step is optional — you can still record with your microphone only.",
      skipLabel: "Continue without system audio",
      silentHint:
        "No system audio detected right now. If system audio is not captured during recording, try removing and re-adding the app in System Settings → Privacy & Security → System Audio Recording.",
    },
    alert: {
      micRevoked:
        "Microphone permission was revoked. Please re-enable it in System Settings to continue recording.",
      deviceMissing:
        "Your selected microphone is no longer available. Please select a different device.",
      systemAudioDenied:
        "System audio capture is not available. Grant Audio Capture permission in System Settings → Privacy & Security.",
      dismiss: "Dismiss",
    },
  },
  update: {
    ready: "Recorder {version} is ready.",
    readyAfterRecording: "Version {version} is ready. It installs once you finish recording.",
    restart: "Restart to update",
  },
};

/** The shape every table has: English's keys, each a text. */
export type Messages = typeof en;
