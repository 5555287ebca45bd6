import { act, fireEvent, render, screen } from "@testing-library/react";
import { FakeNative } from "../../test/fake-native";
import { TranslationProvider } from "../i18n/translation-provider";
import { invoke } from "../lib/bridge";
import { CONNECT_URL } from "../lib/config";
import { CONNECT_HOLD_MS, LoginScreen } from "./login-screen";

let native: FakeNative;
beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative().install();
});
afterEach(() => vi.useRealTimers());

const renderLogin = (isLoading = false, props: Partial<Parameters<typeof LoginScreen>[0]> = {}) =>
  render(
    <TranslationProvider>
      <LoginScreen
        isLoading={isLoading}
        startSignIn={() => invoke<void>("start_sign_in")}
        {...props}
      />
    </TranslationProvider>,
  );

describe("LoginScreen", () => {
  it("shows only a spinner while loading", () => {
    renderLogin(true);
    expect(screen.getByRole("status")).toBeInTheDocument();
    expect(screen.queryByTestId("connect-button")).toBeNull();
  });

  it.each([
    ["succeeds", null],
    ["fails", "no browser"],
  ])("stays busy for 2 s after the browser call %s, opening it once", async (_name, failure) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    if (failure) native.fail("plugin:opener|open_url", failure);
    else native.answer("plugin:opener|open_url", null);
    native.answer("start_sign_in", null);
    renderLogin();
    const button = screen.getByTestId("connect-button");
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => {});
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent("Abrindo o navegador...");
    // The sign-in starts before the browser opens, so that its link finds it pending.
    expect(native.calls).toEqual([
      { cmd: "start_sign_in", args: {} },
      { cmd: "plugin:opener|open_url", args: { url: CONNECT_URL } },
    ]);
    if (failure) expect(error).toHaveBeenCalledWith("Failed to open auth URL:", failure);
    await act(() => vi.advanceTimersByTimeAsync(CONNECT_HOLD_MS - 1));
    expect(button).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(button).toBeEnabled();
    expect(button).toHaveTextContent("Conectar com Ravlin");
  });

  it("opens the browser also when the sign-in cannot be recorded", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    native.fail("start_sign_in", "disk full").answer("plugin:opener|open_url", null);
    renderLogin();
    fireEvent.click(screen.getByTestId("connect-button"));
    await act(async () => {});
    expect(error).toHaveBeenCalledWith("Failed to start the sign-in:", "disk full");
    expect(native.callsOf("plugin:opener|open_url")).toHaveLength(1);
  });

  it.each([
    ["unsolicited", "Chegou um link de login que este aplicativo não pediu"],
    ["refused", "O login não foi concluído"],
  ] as const)("shows the %s notice above the button", (notice, text) => {
    renderLogin(false, { notice });
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(screen.getByTestId("sign-in-notice")).toHaveAttribute("data-notice", notice);
  });

  it("shows no notice without one", () => {
    renderLogin();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
