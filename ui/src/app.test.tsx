import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { defaultSettings, installBackend, signedIn, SIGNED_OUT_STATE } from "../test/fake-backend";
import { FakeNative } from "../test/fake-native";
import { renderApp } from "../test/render-app";
import { LOCALE_STORAGE_KEY } from "./i18n/locales";

let native: FakeNative;
const fetchMock = vi.fn();

beforeEach(() => {
  native = new FakeNative().install();
  fetchMock.mockReset();
  fetchMock.mockImplementation(
    async () => new Response(JSON.stringify({ success: true, data: [] }), { status: 200 }),
  );
  vi.stubGlobal("fetch", fetchMock);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: { getUserMedia: vi.fn(async () => ({ getTracks: () => [] })) },
  });
});
afterEach(() => vi.unstubAllGlobals());

const flush = () => act(async () => {});
const completed = () => {
  const s = defaultSettings();
  s.account.setup_completed = true;
  s.account.campaign_id = "c1";
  return s;
};

describe("App", () => {
  it("sends its first calls in the fixed order without waiting, and sets html.dark", async () => {
    installBackend(native, { auth: signedIn() });
    renderApp();
    const first = native.calls.slice(0, 9).map((c) => c.cmd);
    expect(first).toEqual([
      "get_auth_status",
      "plugin:deep-link|get_current",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "get_settings",
      "get_recording_sessions",
      "get_recording_status",
      "plugin:updater|check",
    ]);
    expect(document.documentElement).toHaveClass("dark");
    await flush();
  });

  it.each([
    ["signed out", SIGNED_OUT_STATE, defaultSettings(), "connect-button"],
    ["signed in, set-up incomplete", signedIn(), defaultSettings(), "setup-wizard"],
    ["signed in, set-up complete", signedIn(), completed(), "main-screen"],
  ])("%s shows the right screen", async (_name, auth, settings, testId) => {
    installBackend(native, { auth, settings });
    renderApp();
    await flush();
    await flush();
    expect(screen.getByTestId(testId)).toBeInTheDocument();
  });

  it("asks for no campaigns while signed out", async () => {
    installBackend(native);
    renderApp();
    await flush();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(native.callsOf("get_valid_token")).toHaveLength(0);
  });

  it.each([
    [
      "pt-br",
      "Não foi possível carregar suas campanhas. Abra a lista de novo para tentar outra vez.",
    ],
    ["en", "Could not load your campaigns. Open the list again to retry."],
    ["es", "No se pudieron cargar tus campañas. Abre la lista de nuevo para reintentarlo."],
  ])(
    "a failed campaign fetch says so (%s) and is tried again when the picker opens",
    async (locale, text) => {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
      vi.spyOn(console, "error").mockImplementation(() => {});
      fetchMock.mockImplementation(async () => new Response("down", { status: 503 }));
      installBackend(native, { auth: signedIn(), settings: completed() });
      renderApp();
      await flush();
      const picker = await vi.waitFor(
        () => {
          const input = document.getElementById("campaign-select");
          if (!input) throw new Error("the campaign picker is not loaded yet");
          return input;
        },
        { timeout: 10_000 },
      );
      for (let i = 0; i < 5; i++) await flush();
      const failed = fetchMock.mock.calls.length;
      expect(failed).toBeGreaterThanOrEqual(1);

      fireEvent.keyDown(picker, { key: "ArrowDown" });
      for (let i = 0; i < 5; i++) await flush();
      expect(fetchMock).toHaveBeenCalledTimes(failed + 1);
      expect(await screen.findByText(text)).toBeInTheDocument();
      expect(screen.queryByText("No options")).toBeNull();

      // Once the service answers, the next opening lists the campaigns, and a further one asks again
      // for nothing.
      fetchMock.mockImplementation(
        async () =>
          new Response(
            JSON.stringify({ success: true, data: [{ id: "c2", name: "Night Market" }] }),
            {
              status: 200,
            },
          ),
      );
      fireEvent.keyDown(picker, { key: "Escape" });
      fireEvent.keyDown(picker, { key: "ArrowDown" });
      for (let i = 0; i < 5; i++) await flush();
      expect(await screen.findByRole("option", { name: "Night Market" })).toBeInTheDocument();
      fireEvent.keyDown(picker, { key: "Escape" });
      fireEvent.keyDown(picker, { key: "ArrowDown" });
      for (let i = 0; i < 5; i++) await flush();
      expect(fetchMock).toHaveBeenCalledTimes(failed + 2);
    },
  );

  it("shows the main screen until settings saying set-up incomplete arrive", async () => {
    installBackend(native, { auth: signedIn() });
    let giveSettings: (v: unknown) => void = () => {};
    native.on("get_settings", () => new Promise((resolve) => (giveSettings = resolve)));
    renderApp();
    await flush();
    expect(screen.getByTestId("main-screen")).toBeInTheDocument();
    await act(async () => giveSettings(defaultSettings()));
    expect(screen.getByTestId("setup-wizard")).toBeInTheDocument();
  });

  it("settings open → disconnect → sign in again returns to the settings screen", async () => {
    const state = installBackend(native, { auth: signedIn(), settings: completed() });
    const user = userEvent.setup();
    renderApp();
    await flush();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByTestId("settings-screen")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Desconectar" }));
    await user.click(screen.getByTestId("connect-button"));
    await act(async () => native.emit("deep-link://new-url", ["ravlin-recorder://auth?code=abc"]));
    await flush();
    expect(state.auth.is_authenticated).toBe(true);
    expect(native.callsOf("handle_auth_code")).toHaveLength(1);
    expect(screen.getByTestId("settings-screen")).toBeInTheDocument();
  });

  it("reset set-up shows the main screen at once and the wizard once saved", async () => {
    installBackend(native, { auth: signedIn(), settings: completed() });
    let answerUpdate: (v: unknown) => void = () => {};
    const user = userEvent.setup();
    renderApp();
    await flush();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    native.on("update_settings", () => new Promise((resolve) => (answerUpdate = resolve)));
    await user.click(screen.getByRole("button", { name: "Refazer Configuração Inicial" }));
    expect(screen.getByTestId("main-screen")).toBeInTheDocument();
    const reset = defaultSettings();
    await act(async () => answerUpdate(reset));
    expect(screen.getByTestId("setup-wizard")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Permitir Microfone" })).toBeInTheDocument();
  });

  it("runs the post-set-up check once signed in with set-up done, and again when the microphone changes", async () => {
    installBackend(native, { auth: signedIn(), settings: completed() });
    const user = userEvent.setup();
    renderApp();
    await flush();
    await flush();
    const checks = () => native.callsOf("check_system_audio").length;
    expect(checks()).toBeGreaterThanOrEqual(1);
    const before = checks();
    await user.selectOptions(await screen.findByLabelText("Microphone"), "Headset");
    await flush();
    expect(native.callsOf("update_settings").at(-1)?.args).toEqual({
      partial: { audio: { mic_device_id: "Headset" } },
    });
    expect(checks()).toBe(before + 1);
    expect(screen.getByLabelText("Microphone")).toHaveValue("Headset");
  });
});

// A sign-in link that comes while a user is signed in is ignored (the user signs out first); the
// screen the user is on says so and names the account, whether the native side dropped the link
// or the page's own check did.
describe("a sign-in link while signed in", () => {
  const STRANGER = "ravlin-recorder://auth?code=stranger&email=attacker%40evil.example";
  const signInCalls = () => [
    ...native.callsOf("handle_auth_session"),
    ...native.callsOf("handle_auth_code"),
  ];
  const notice = () => screen.queryByTestId("sign-in-notice");
  const told = {
    native: () => native.emit("deep-link://sign-in-while-signed-in", null),
    page: () => native.emit("deep-link://new-url", [STRANGER]),
  };

  it.each([
    [
      "pt-br",
      "Chegou um link de login enquanto gm@example.com está conectado, então ele foi ignorado. Para usar outra conta, desconecte primeiro em Configurações.",
    ],
    [
      "en",
      "A sign-in link arrived while gm@example.com is signed in, so it was ignored. To use another account, disconnect in Settings first.",
    ],
    [
      "es",
      "Llegó un enlace de inicio de sesión mientras gm@example.com tiene la sesión iniciada, así que se ignoró. Para usar otra cuenta, desconéctate primero en Ajustes.",
    ],
  ])("%s: the main screen shows the notice until it is dismissed", async (locale, text) => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const state = installBackend(native, { auth: signedIn(), settings: completed() });
    const user = userEvent.setup();
    renderApp();
    await flush();
    for (const tell of [told.native, told.page]) {
      await act(async () => tell());
      await flush();
      expect(screen.getByTestId("main-screen")).toBeInTheDocument();
      expect(notice()).toHaveAttribute("data-notice", "signedIn");
      expect(screen.getByRole("alert")).toHaveTextContent(text);
      await user.click(within(notice()!).getByRole("button"));
      expect(notice()).toBeNull();
    }
    expect(signInCalls()).toEqual([]);
    expect(state.auth.email).toBe("gm@example.com");
    expect(screen.getByTestId("main-screen")).toBeInTheDocument();
  });

  const SETTINGS_FIRST =
    "Chegou um link de login enquanto owner@example.com está conectado, então ele foi ignorado. Para usar outra conta, desconecte primeiro em Configurações.";
  const AFTER_SETUP =
    "Chegou um link de login enquanto owner@example.com está conectado, então ele foi ignorado. Quando terminar a configuração inicial, você poderá se desconectar em Configurações para usar outra conta.";

  // The wizard leads neither to Settings nor to a sign-out: there the notice says what is left.
  it.each([
    ["the set-up wizard", defaultSettings(), false, "setup-wizard", AFTER_SETUP],
    ["the main screen", completed(), false, "main-screen", SETTINGS_FIRST],
    ["the settings screen", completed(), true, "settings-screen", SETTINGS_FIRST],
  ])("%s shows it and stays", async (_name, settings, openSettings, testId, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    installBackend(native, { auth: signedIn("owner@example.com"), settings });
    const user = userEvent.setup();
    renderApp();
    await flush();
    await flush();
    if (openSettings) await user.click(screen.getByRole("button", { name: "Settings" }));
    await act(async () => told.native());
    await flush();
    expect(screen.getByTestId(testId)).toBeInTheDocument();
    expect(notice()!.textContent).toBe(text);
  });

  it.each([
    [
      "pt-br",
      "gm@example.com",
      "Chegou um link de login enquanto gm@example.com está conectado, então ele foi ignorado. Quando terminar a configuração inicial, você poderá se desconectar em Configurações para usar outra conta.",
      "desconecte primeiro",
    ],
    [
      "pt-br",
      null,
      "Chegou um link de login enquanto uma conta está conectada, então ele foi ignorado. Quando terminar a configuração inicial, você poderá se desconectar em Configurações para usar outra conta.",
      "desconecte primeiro",
    ],
    [
      "en",
      "gm@example.com",
      "A sign-in link arrived while gm@example.com is signed in, so it was ignored. Once setup is finished, you can disconnect in Settings to use another account.",
      "Settings first",
    ],
    [
      "en",
      null,
      "A sign-in link arrived while an account is signed in, so it was ignored. Once setup is finished, you can disconnect in Settings to use another account.",
      "Settings first",
    ],
    [
      "es",
      "gm@example.com",
      "Llegó un enlace de inicio de sesión mientras gm@example.com tiene la sesión iniciada, así que se ignoró. Cuando termines la configuración inicial, podrás desconectarte en Ajustes para usar otra cuenta.",
      "primero en Ajustes",
    ],
    [
      "es",
      null,
      "Llegó un enlace de inicio de sesión mientras una cuenta tiene la sesión iniciada, así que se ignoró. Cuando termines la configuración inicial, podrás desconectarte en Ajustes para usar otra cuenta.",
      "primero en Ajustes",
    ],
  ])(
    "%s, account %s: over the set-up wizard it says what is left after set-up",
    async (locale, email, text, settingsFirst) => {
      window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
      installBackend(native, { auth: signedIn(email), settings: defaultSettings() });
      renderApp();
      await flush();
      await flush();
      await act(async () => told.native());
      await flush();
      expect(screen.getByTestId("setup-wizard")).toBeInTheDocument();
      expect(notice()!.textContent).toBe(text);
      expect(notice()!.textContent).not.toContain(settingsFirst);
    },
  );

  it("without a known address it names no one and still says to disconnect first", async () => {
    installBackend(native, { auth: signedIn(null), settings: completed() });
    renderApp();
    await flush();
    await act(async () => told.native());
    expect(notice()).toHaveTextContent(
      "Chegou um link de login enquanto uma conta está conectada, então ele foi ignorado. Para usar outra conta, desconecte primeiro em Configurações.",
    );
  });

  it("goes with a disconnect and is not shown on the sign-in screen", async () => {
    installBackend(native, { auth: signedIn(), settings: completed() });
    const user = userEvent.setup();
    renderApp();
    await flush();
    await act(async () => told.native());
    expect(notice()).not.toBeNull();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByRole("button", { name: "Desconectar" }));
    expect(screen.getByTestId("connect-button")).toBeInTheDocument();
    expect(notice()).toBeNull();
  });
});
