import { act, renderHook } from "@testing-library/react";
import { useState } from "react";
import { runPageScript } from "../../test/page-internals";
import { ACCOUNT_ENDPOINT } from "../lib/config";
import { campaignOptions, useCampaigns } from "./use-campaigns";

const flush = () => act(async () => {});
const reply = (body: unknown, status = 200) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), { status });

/** The campaign hook beside a token source that hands out a fresh token at every call. */
function useHarness(fetchImpl: typeof fetch, fresh = true) {
  const [token, setToken] = useState<string | null>("t0");
  const [tokenCalls] = useState(() => ({ n: 0 }));
  const getValidToken = async () => {
    tokenCalls.n += 1;
    // Fresh tokens up to a bound, so a refetch loop ends and shows up as a count.
    const next = fresh && tokenCalls.n < 10 ? `t${tokenCalls.n}` : token;
    setToken(next);
    return next;
  };
  const campaigns = useCampaigns(token !== null, token, getValidToken, fetchImpl);
  return { campaigns, tokenCalls, setToken };
}

describe("useCampaigns", () => {
  it("fetches with the bearer token and does not loop on the token its own fetch obtained", async () => {
    const fetchImpl = vi.fn(async () =>
      reply({
        success: true,
        data: [
          { id: "c1", name: "Curse", icon: "🐉" },
          { id: "c2", name: "Plain" },
        ],
      }),
    );
    const { result } = renderHook(() => useHarness(fetchImpl));
    for (let i = 0; i < 5; i++) await flush();
    expect(fetchImpl.mock.calls.length).toBeLessThanOrEqual(2);
    expect(result.current.tokenCalls.n).toBeLessThanOrEqual(2);
    expect(fetchImpl).toHaveBeenCalledWith(`${ACCOUNT_ENDPOINT}/api/campaigns`, {
      method: "GET",
      headers: { Authorization: "Bearer t1", "Content-Type": "application/json" },
    });
    expect(campaignOptions(result.current.campaigns.campaigns)).toEqual([
      { label: "🐉 Curse", value: "c1" },
      { label: "Plain", value: "c2" },
    ]);
    // A refresh from elsewhere (the sign-in's timer) brings exactly one more fetch, with the
    // token that fetch obtained.
    const before = fetchImpl.mock.calls.length;
    await act(async () => result.current.setToken("from-timer"));
    for (let i = 0; i < 5; i++) await flush();
    expect(fetchImpl.mock.calls.length).toBe(before + 1);
  });

  it.each([
    ["a 500", reply("oops", 500), "Failed to fetch campaigns: 500"],
    ["a 401", reply({}, 401), "Failed to fetch campaigns: 401"],
    ["a body that is no JSON", reply("<html>"), null],
    [
      "success false with a text",
      reply({ success: false, error: "Account locked" }),
      "Account locked",
    ],
    ["success false without one", reply({ success: false }), "Failed to fetch campaigns"],
    ["success without data", reply({ success: true }), "Failed to fetch campaigns"],
    ["a null body", reply("null"), "Failed to fetch campaigns"],
  ])("%s empties the list with an error", async (_name, response, message) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fetchImpl = vi.fn(async () => response.clone());
    const { result } = renderHook(() => useHarness(fetchImpl, false));
    for (let i = 0; i < 5; i++) await flush();
    expect(result.current.campaigns.campaigns).toEqual([]);
    expect(result.current.campaigns.isLoading).toBe(false);
    if (message) expect(result.current.campaigns.error).toBe(message);
    else expect(result.current.campaigns.error).toEqual(expect.any(String));
    expect(error).toHaveBeenCalledWith("Failed to fetch campaigns:", expect.anything());
  });

  it("an empty data array is an empty list without error; a network failure is an error", async () => {
    const ok = vi.fn(async () => reply({ success: true, data: [] }));
    const { result } = renderHook(() => useHarness(ok, false));
    for (let i = 0; i < 3; i++) await flush();
    expect(result.current.campaigns).toMatchObject({ campaigns: [], error: null });

    vi.spyOn(console, "error").mockImplementation(() => {});
    const down = vi.fn(async () => Promise.reject(new TypeError("Failed to fetch")));
    const second = renderHook(() => useHarness(down, false));
    for (let i = 0; i < 3; i++) await flush();
    expect(second.result.current.campaigns.error).toBe("Failed to fetch");
  });

  it.each([
    [
      "no service named by the shell: the built-in endpoint",
      undefined,
      "https://workers.ravlin.app",
    ],
    ["the shell's service origin", "http://127.0.0.1:40051", "http://127.0.0.1:40051"],
  ])("asks %s", async (_name, serviceOrigin, origin) => {
    const internals = runPageScript({ serviceOrigin });
    Object.defineProperty(window, "__RAVLIN_INTERNALS__", { configurable: true, value: internals });
    const fetchImpl = vi.fn(async () => reply({ success: true, data: [] }));
    renderHook(() => useHarness(fetchImpl, false));
    for (let i = 0; i < 3; i++) await flush();
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    expect(fetchImpl).toHaveBeenCalledWith(`${origin}/api/campaigns`, {
      method: "GET",
      headers: { Authorization: "Bearer t0", "Content-Type": "application/json" },
    });
  });

  it("asks for nothing while signed out", async () => {
    const fetchImpl = vi.fn();
    const getValidToken = vi.fn();
    renderHook(() => useCampaigns(false, null, getValidToken, fetchImpl));
    await flush();
    expect(fetchImpl).not.toHaveBeenCalled();
    expect(getValidToken).not.toHaveBeenCalled();
  });
});
