import { act, fireEvent, render, screen } from "@testing-library/react";
import { defaultSettings } from "../../test/fake-backend";
import { FakeNative } from "../../test/fake-native";
import { TranslationProvider } from "../i18n/translation-provider";
import type { PartialSettings, Settings } from "../lib/types";
import { SettingsScreen } from "./settings-screen";

beforeEach(() => {
  new FakeNative().install();
});

function renderScreen(
  settings: Settings | undefined,
  isLoading = false,
  save?: (partial: PartialSettings) => Promise<Settings>,
) {
  const onUpdateSettings = vi.fn(async (_p: PartialSettings) => settings as Settings);
  const onClose = vi.fn();
  render(
    <TranslationProvider>
      <SettingsScreen
        settings={settings}
        onUpdateSettings={save ?? onUpdateSettings}
        onClose={onClose}
        isLoading={isLoading}
        email={null}
        onLogout={vi.fn()}
        onResetSetup={vi.fn()}
      />
    </TranslationProvider>,
  );
  return { onUpdateSettings, onClose };
}

describe("SettingsScreen", () => {
  it.each([
    ["loading", undefined, true],
    ["unreadable", undefined, false],
  ])("keeps its header and Back while the settings are %s", (_name, settings, loading) => {
    const { onClose } = renderScreen(settings, loading);
    expect(screen.getByRole("status")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(onClose).toHaveBeenCalled();
    expect(screen.getByText("Configurações")).toBeInTheDocument();
  });

  it("sends one change record per control change, with only the changed key", async () => {
    const s = defaultSettings();
    s.audio.noise_suppression_enabled = true;
    const { onUpdateSettings } = renderScreen(s);
    fireEvent.click(screen.getByText("Supressão de Ruído"));
    fireEvent.click(screen.getByRole("switch", { name: "Isolamento de Voz" }));
    fireEvent.change(screen.getByLabelText("Duração do Chunk"), { target: { value: "600" } });
    const level = screen.getAllByRole("slider")[0] as HTMLElement;
    fireEvent.keyDown(level, { key: "ArrowRight" });
    await act(async () => {});
    expect(onUpdateSettings.mock.calls.map((c) => c[0])).toEqual([
      { audio: { noise_suppression_enabled: false } },
      { audio: { voice_isolation_enabled: true } },
      { upload: { chunk_duration_secs: 600 } },
      { audio: { suppression_level: 0.71 } },
    ]);
  });

  it("shows 150 s as 5 minutes, hides the level slider while suppression is off, reads Connected without e-mail", () => {
    renderScreen(defaultSettings());
    expect(screen.getByLabelText("Duração do Chunk")).toHaveValue("300");
    expect(screen.queryByText("Nível de Supressão")).toBeNull();
    expect(screen.getAllByRole("slider")).toHaveLength(2);
    expect(screen.getByTestId("connected-as")).toHaveTextContent(/^Conectado$/);
  });

  it("leaves a failed save unhandled: the control attaches nothing to the save's promise", () => {
    // The settings hook logs the failure and rejects; the rejection is the page's to report.
    const save = new Promise<Settings>(() => {});
    const attached = vi.spyOn(save, "then");
    // Not a vi.fn: the mock itself would attach to the promise it returns.
    const sent: PartialSettings[] = [];
    renderScreen(defaultSettings(), false, (partial) => (sent.push(partial), save));
    fireEvent.click(screen.getByRole("switch", { name: "Isolamento de Voz" }));
    expect(sent).toEqual([{ audio: { voice_isolation_enabled: true } }]);
    expect(attached).not.toHaveBeenCalled();
  });
});
