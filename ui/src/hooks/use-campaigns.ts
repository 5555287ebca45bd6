import { useCallback, useEffect, useRef, useState } from "react";
import { accountEndpoint } from "../lib/config";
import type { Campaign } from "../lib/types";
import { errorMessage } from "../lib/utils";

export interface CampaignsHook {
  campaigns: Campaign[];
  isLoading: boolean;
  error: string | null;
  refetch: () => Promise<void>;
}

const defaultFetch: typeof fetch = (...args) => fetch(...args);

interface CampaignReply {
  success?: unknown;
  data?: unknown;
  error?: unknown;
}

/**
 * The account's campaigns, fetched by the page itself. It refetches when the sign-in's token
 * changes, except to a token that its own fetch obtained (that one it has just used), so one
 * sign-in costs at most two campaign requests even when every token call returns a fresh token.
 */
export function useCampaigns(
  isAuthenticated: boolean,
  accessToken: string | null,
  getValidToken: () => Promise<string | null>,
  fetchImpl: typeof fetch = defaultFetch,
): CampaignsHook {
  const [campaigns, setCampaigns] = useState<Campaign[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ownTokens = useRef(new Set<string>());
  const inTokenStep = useRef(false);
  const live = useRef({ isAuthenticated, accessToken });
  live.current = { isAuthenticated, accessToken };

  const refetch = useCallback(async () => {
    if (!live.current.isAuthenticated || !live.current.accessToken) {
      setCampaigns([]);
      return;
    }
    setIsLoading(true);
    setError(null);
    try {
      inTokenStep.current = true;
      let token: string | null;
      try {
        token = await getValidToken();
        if (token) ownTokens.current.add(token);
      } finally {
        inTokenStep.current = false;
      }
      if (!token) {
        setCampaigns([]);
        return;
      }
      const response = await fetchImpl(`${accountEndpoint()}/api/campaigns`, {
        method: "GET",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      });
      if (!response.ok) throw new Error(`Failed to fetch campaigns: ${response.status}`);
      const reply = (await response.json()) as CampaignReply | null;
      if (reply && reply.success === true && Array.isArray(reply.data)) {
        setCampaigns(reply.data.filter(isCampaign));
      } else {
        const text = reply && typeof reply.error === "string" && reply.error ? reply.error : "";
        throw new Error(text || "Failed to fetch campaigns");
      }
    } catch (failure) {
      console.error("Failed to fetch campaigns:", failure);
      setError(errorMessage(failure, "Failed to fetch campaigns"));
      setCampaigns([]);
    } finally {
      setIsLoading(false);
    }
  }, [getValidToken, fetchImpl]);

  useEffect(() => {
    if (!isAuthenticated) {
      ownTokens.current.clear();
      return;
    }
    // A token change caused by this hook's own token step is not a reason to fetch again.
    if (inTokenStep.current || (accessToken && ownTokens.current.has(accessToken))) return;
    void refetch();
  }, [isAuthenticated, accessToken, refetch]);

  return { campaigns, isLoading, error, refetch };
}

function isCampaign(value: unknown): value is Campaign {
  if (typeof value !== "object" || value === null) return false;
  const c = value as Record<string, unknown>;
  return typeof c.id === "string" && typeof c.name === "string";
}

/** The picker's options: icon text, a blank and the name, trimmed; valued by id. */
export function campaignOptions(campaigns: Campaign[]) {
  return campaigns.map((c) => ({
    label: `${typeof c.icon === "string" ? c.icon : ""} ${c.name}`.trim(),
    value: c.id,
  }));
}
