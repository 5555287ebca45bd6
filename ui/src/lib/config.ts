// Settings of the page fixed by the web service.
import { serviceOrigin } from "./bridge";

/** The web dashboard (connect page, session pages). */
export const DASHBOARD_ORIGIN = "https://app.ravlin.app";

/** The account endpoint: the same base URL the back end uses for its account requests. */
export const ACCOUNT_ENDPOINT = "https://workers.ravlin.app";

/** Where the page's own account requests go: the service the shell names, else ACCOUNT_ENDPOINT. */
export function accountEndpoint(): string {
  return serviceOrigin() ?? ACCOUNT_ENDPOINT;
}

/** The prefix the service puts in front of its session tokens (four letters and "_"). */
export const SESSION_TOKEN_PREFIX = "msid_";

export const CONNECT_URL = `${DASHBOARD_ORIGIN}/connect?app=recorder`;

export function sessionPageUrl(campaignId: string, noteId: string | null): string {
  const base = `${DASHBOARD_ORIGIN}/campaign/${encodeURIComponent(campaignId)}/sessions`;
  return noteId ? `${base}/${encodeURIComponent(noteId)}` : base;
}
