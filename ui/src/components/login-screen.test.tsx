import { act, fireEvent, render, screen } from "@testing-library/react";
import { FakeNative } from "../../test/fake-native";
import { TranslationProvider } from "../i18n/translation-provider";
import { CONNECT_URL } from "../lib/config";
import { CONNECT_HOLD_MS, LoginScreen } from "./login-screen";

let native: FakeNative;
beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative().install();
});
afterEach(() => vi.useRealTimers());

const renderLogin = (isLoading = false) =>
  render(
    <TranslationProvider>
      <LoginScreen isLoading={isLoading} />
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
    renderLogin();
    const button = screen.getByTestId("connect-button");
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => {});
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent("Abrindo o navegador...");
    expect(native.callsOf("plugin:opener|open_url")).toEqual([
      { cmd: "plugin:opener|open_url", args: { url: CONNECT_URL } },
    ]);
    if (failure) expect(error).toHaveBeenCalledWith("Failed to open auth URL:", failure);
    await act(() => vi.advanceTimersByTimeAsync(CONNECT_HOLD_MS - 1));
    expect(button).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(button).toBeEnabled();
    expect(button).toHaveTextContent("Conectar com Ravlin");
  });
});
