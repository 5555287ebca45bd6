import { render, screen } from "@testing-library/react";
import { LOCALE_STORAGE_KEY } from "../i18n/locales";
import { TranslationProvider } from "../i18n/translation-provider";
import { createStore } from "../lib/store";
import type { RecordingStatus } from "../lib/types";
import { LostSourceAlerts, RecordingProblemAlert } from "./recording-problem-alert";
import { StatusDisplay } from "./status-display";

function renderProblem(locale: string, status: RecordingStatus, message: string | null) {
  localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  return render(
    <TranslationProvider>
      <StatusDisplay
        status={status}
        duration={createStore(0)}
        systemAudioWarning={null}
        problem={message !== null}
      />
      <RecordingProblemAlert message={message} />
    </TranslationProvider>,
  );
}

describe("a recording's problem", () => {
  it.each([
    ["en", "Recording", "problem detected", "Something went wrong during the recording"],
    ["pt-br", "Gravando", "problema detectado", "Algo deu errado durante a gravação"],
    ["es", "Grabando", "problema detectado", "Algo salió mal durante la grabación"],
  ])("%s: the status line and a lasting alert say so", (locale, label, problem, alert) => {
    renderProblem(locale, "recording", "Microphone stream failed: Connection terminated");
    expect(screen.getByTestId("status-label")).toHaveTextContent(label);
    expect(screen.getByTestId("status-problem")).toHaveTextContent(problem);
    const shown = screen.getByRole("alert");
    expect(shown).toHaveTextContent(alert);
    expect(shown).toHaveTextContent("Microphone stream failed: Connection terminated");
    expect(shown.querySelector("button")).toBeNull();
  });

  it.each<[RecordingStatus, string | null, boolean, boolean]>([
    ["recording", null, false, false],
    ["paused", "", true, true],
    ["idle", "gone", false, true],
  ])("%s with message %j: status mark %s, alert %s", (status, message, marked, alerted) => {
    renderProblem("en", status, message);
    expect(screen.queryByTestId("status-problem") !== null).toBe(marked);
    expect(screen.queryByRole("alert") !== null).toBe(alerted);
  });
});

describe("a lost source", () => {
  it.each([
    ["en", "The microphone is gone", "The system audio is gone"],
    ["pt-br", "O microfone foi perdido", "O áudio do sistema foi perdido"],
    ["es", "Se perdió el micrófono", "Se perdió el audio del sistema"],
  ])("%s: each lost source has its own alert while it is lost", (locale, mic, system) => {
    localStorage.setItem(LOCALE_STORAGE_KEY, locale);
    const shown = (sources: string[]) => (
      <TranslationProvider>
        <LostSourceAlerts sources={sources} />
      </TranslationProvider>
    );
    const { rerender } = render(shown(["microphone", "system_audio", "other"]));
    const alerts = screen.getAllByRole("alert");
    expect(alerts).toHaveLength(2);
    expect(alerts[0]).toHaveTextContent(mic);
    expect(alerts[1]).toHaveTextContent(system);
    rerender(shown(["system_audio"]));
    expect(screen.getByRole("alert")).toHaveTextContent(system);
    rerender(shown([]));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
