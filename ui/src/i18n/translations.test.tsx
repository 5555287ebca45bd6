import { act, render, renderHook, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { FakeNative } from "../../test/fake-native";
import { LanguageSwitcher } from "../components/language-switcher";
import { en } from "./en";
import { es } from "./es";
import { flatten, LOCALE_STORAGE_KEY, readStoredLocale, translate } from "./locales";
import { ptBr } from "./pt-br";
import { TranslationProvider, useTranslation, useTranslationContext } from "./translation-provider";

const wrapper = ({ children }: { children: React.ReactNode }) => (
  <TranslationProvider>{children}</TranslationProvider>
);

describe("translation tables", () => {
  it("hold the same keys in all three languages, none empty", () => {
    const keys = Object.keys(flatten(en)).sort();
    expect(keys).toHaveLength(105);
    for (const table of [ptBr, es]) {
      const flat = flatten(table);
      expect(Object.keys(flat).sort()).toEqual(keys);
      expect(Object.values(flat).every((v) => v.trim().length > 0)).toBe(true);
    }
  });
});

describe("translate", () => {
  const map = { "a.greet": "Hi {name}, {name}!", "a.money": "Cost: {amount}", "a.empty": "" };
  it.each([
    ["a.greet", { name: "Ana" }, "Hi Ana, {name}!"],
    ["a.greet", undefined, "Hi {name}, {name}!"],
    ["a.greet", { other: "x" }, "Hi {name}, {name}!"],
    ["a.money", { amount: "$& $1 $$" }, "Cost: $& $1 $$"],
    ["a.money", { amount: 5 }, "Cost: 5"],
    ["a.missing", undefined, "a.missing"],
    ["a.empty", undefined, "a.empty"],
  ])("%s with %j gives %s", (key, values, expected) => {
    expect(translate(map, key, values)).toBe(expected);
  });

  it("looks keys up in a namespace and shows the dotted key when missing", () => {
    const { result } = renderHook(() => useTranslation("recording"), { wrapper });
    expect(result.current("idle")).toBe("Pronto para gravar");
    // @ts-expect-error -- a key outside the table, as an older table would lack a new one
    expect(result.current("exploding")).toBe("recording.exploding");
  });
});

describe("language choice", () => {
  it.each([
    [null, "pt-br"],
    ["en", "en"],
    ["es", "es"],
    ["EN", "pt-br"],
    ["en-US", "pt-br"],
  ])("stored %j starts in %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    expect(readStoredLocale()).toBe(expected);
  });

  it("starts in Portuguese when the storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const { result } = renderHook(() => useTranslationContext(), { wrapper });
    expect(result.current.locale).toBe("pt-br");
  });

  it("stores a change, and shows it at once", () => {
    const { result } = renderHook(
      () => ({ ctx: useTranslationContext(), t: useTranslation("login") }),
      { wrapper },
    );
    act(() => result.current.ctx.changeLocale("en"));
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("en");
    expect(result.current.t("connectButton")).toBe("Connect with Ravlin");
  });

  it("falls back to the stored language when the write fails", () => {
    localStorage.setItem(LOCALE_STORAGE_KEY, "es");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const { result } = renderHook(() => useTranslationContext(), { wrapper });
    expect(result.current.locale).toBe("es");
    act(() => result.current.changeLocale("en"));
    expect(result.current.locale).toBe("es");
  });

  it("menu lists the three languages with a check on the current one and switches", async () => {
    new FakeNative().install();
    const user = userEvent.setup();
    render(<LanguageSwitcher />, { wrapper });
    expect(screen.getByTestId("language-switcher")).toHaveTextContent("🇧🇷");
    await user.click(screen.getByTestId("language-switcher"));
    const items = await screen.findAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual(["🇧🇷Português", "🇺🇸English", "🇪🇸Español"]);
    expect(items[0]?.querySelector("[aria-label=current]")).not.toBeNull();
    await user.click(items[1] as HTMLElement);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("en");
    expect(screen.getByTestId("language-switcher")).toHaveTextContent("🇺🇸");
  });
});
