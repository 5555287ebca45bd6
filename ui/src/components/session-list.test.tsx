import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { FakeNative } from "../../test/fake-native";
import { TranslationProvider } from "../i18n/translation-provider";
import { formatSessionTime } from "../lib/format";
import type { SessionSummary } from "../lib/types";
import { SessionList, SessionNameEditor } from "./session-list";

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative().install();
  native.answer("plugin:opener|open_url", null);
});

const wrap = (ui: React.ReactElement) => render(<TranslationProvider>{ui}</TranslationProvider>);

const summary = (extra: Partial<SessionSummary>): SessionSummary => ({
  sessionId: "s1",
  noteId: null,
  campaignId: "c/1",
  name: "Night one",
  status: "completed",
  totalChunks: 1,
  uploadedChunks: 1,
  failedChunks: 0,
  createdAt: Math.floor(Date.now() / 1000),
  filePath: null,
  ...extra,
});

async function openMenu(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: "Session menu" }));
  return (await screen.findAllByRole("menuitem")).map((i) => i.textContent);
}

describe("SessionList", () => {
  it.each([
    ["completed", 0, "Enviado", ["Abrir no Ravlin", "Renomear", "Excluir do gravador"]],
    [
      "failed",
      1,
      "Falha no envio",
      ["Abrir no Ravlin", "Renomear", "Tentar novamente", "Excluir do gravador"],
    ],
    ["failed", 0, "Falha no envio", ["Abrir no Ravlin", "Renomear", "Excluir do gravador"]],
    ["uploading", 1, "Enviando...", ["Abrir no Ravlin", "Renomear", "Excluir do gravador"]],
    ["archived", 0, "Gravando...", ["Abrir no Ravlin", "Renomear", "Excluir do gravador"]],
  ])(
    "status %s with %i failed chunks: text %s, menu %j",
    async (status, failedChunks, text, menu) => {
      const user = userEvent.setup();
      wrap(
        <SessionList
          sessions={[summary({ status, failedChunks })]}
          onRetryFailed={vi.fn()}
          onUpdateName={vi.fn()}
          onDeleteSession={vi.fn()}
        />,
      );
      expect(screen.getByText(text)).toBeInTheDocument();
      expect(await openMenu(user)).toEqual(menu);
    },
  );

  it("offers no menu while recording", () => {
    wrap(<SessionList sessions={[summary({ status: "recording" })]} />);
    expect(screen.queryByRole("button", { name: "Session menu" })).toBeNull();
  });

  it.each([
    ["empty", ""],
    ["long", "x".repeat(500)],
    ["html", '<img src=x onerror="alert(1)"><b>bold</b>'],
    ["right-to-left", "جلسة الليلة ‮evil"],
  ])("draws a %s name as text", (_kind, name) => {
    wrap(<SessionList sessions={[summary({ name })]} />);
    const shown = screen.getByTestId("session-name");
    expect(shown.textContent).toBe(name);
    expect(shown.querySelector("img,b")).toBeNull();
  });

  it("plays a file only when it has a path, through convertFileSrc", () => {
    wrap(
      <SessionList
        sessions={[
          summary({ sessionId: "a", filePath: null }),
          summary({ sessionId: "b", filePath: "/data/s 1.mp3" }),
        ]}
      />,
    );
    const players = screen.getAllByTestId("session-audio");
    expect(players).toHaveLength(1);
    expect(players[0]).toHaveAttribute("src", native.convertFileSrc("/data/s 1.mp3"));
  });

  it.each([
    [null, "https://app.ravlin.app/campaign/c%2F1/sessions"],
    ["n 2", "https://app.ravlin.app/campaign/c%2F1/sessions/n%202"],
  ])("opens the dashboard page for note %j", async (noteId, url) => {
    const user = userEvent.setup();
    wrap(<SessionList sessions={[summary({ noteId })]} />);
    await openMenu(user);
    await user.click(screen.getByRole("menuitem", { name: "Abrir no Ravlin" }));
    expect(native.callsOf("plugin:opener|open_url")[0]?.args).toEqual({ url });
  });

  it("renames through the menu, trimmed, once", async () => {
    const user = userEvent.setup();
    const onUpdateName = vi.fn();
    wrap(<SessionList sessions={[summary({})]} onUpdateName={onUpdateName} />);
    await openMenu(user);
    await user.click(screen.getByRole("menuitem", { name: "Renomear" }));
    const field = await screen.findByRole("textbox");
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(field).toHaveFocus();
    await user.clear(field);
    await user.type(field, "  Night two  {Enter}");
    expect(onUpdateName).toHaveBeenCalledTimes(1);
    expect(onUpdateName).toHaveBeenCalledWith("s1", "Night two");
    expect(screen.queryByRole("textbox")).toBeNull();
  });
});

describe("SessionNameEditor", () => {
  it.each([
    ["Enter", "New", (f: HTMLElement) => fireEvent.keyDown(f, { key: "Enter" }), ["New"]],
    ["blur", "New", (f: HTMLElement) => fireEvent.blur(f), ["New"]],
    [
      "Enter then blur",
      "New",
      (f: HTMLElement) => (fireEvent.keyDown(f, { key: "Enter" }), fireEvent.blur(f)),
      ["New"],
    ],
    [
      "Escape then blur",
      "New",
      (f: HTMLElement) => (fireEvent.keyDown(f, { key: "Escape" }), fireEvent.blur(f)),
      [],
    ],
    ["same name", "Old", (f: HTMLElement) => fireEvent.keyDown(f, { key: "Enter" }), []],
    ["blanks only", "   ", (f: HTMLElement) => fireEvent.keyDown(f, { key: "Enter" }), []],
  ])("%s commits or cancels exactly once", (_name, text, act_, saves) => {
    const onSave = vi.fn();
    const onCancel = vi.fn();
    wrap(<SessionNameEditor name="Old" onSave={onSave} onCancel={onCancel} />);
    const field = screen.getByRole("textbox");
    fireEvent.change(field, { target: { value: text } });
    act_(field);
    expect(onSave.mock.calls.map((c) => c[0])).toEqual(saves);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("formatSessionTime", () => {
  it("shows only the time today, day and month before it otherwise", () => {
    const now = new Date(2026, 11, 16, 14, 5);
    const today = Math.floor(new Date(2026, 11, 16, 9, 7).getTime() / 1000);
    const yesterday = Math.floor(new Date(2026, 11, 15, 9, 7).getTime() / 1000);
    expect(formatSessionTime(today, now)).toMatch(/^09:07/);
    const other = formatSessionTime(yesterday, now);
    expect(other).toMatch(/15/);
    expect(other).toMatch(/12/);
    expect(other.endsWith(formatSessionTime(today, now))).toBe(true);
  });
});
