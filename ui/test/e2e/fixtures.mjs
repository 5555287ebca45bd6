// Shared starting states of the browser tests, built on the unit tests' fixtures.
import { readFileSync } from "node:fs";

const base = JSON.parse(readFileSync(new URL("../fixtures.json", import.meta.url), "utf8"));

export const signedIn = base.signedIn;

/** Settings after the set-up (unless `setupCompleted` is false), with a campaign chosen. */
export function settings({
  setupCompleted = true,
  campaignId = "c1",
  noiseSuppression = true,
} = {}) {
  const { audio, upload, account } = structuredClone(base.settings);
  return {
    audio: { ...audio, noise_suppression_enabled: noiseSuppression },
    upload,
    account: {
      ...account,
      campaign_id: campaignId,
      setup_completed: setupCompleted,
      setup_app_version: setupCompleted ? "0.2.0" : null,
    },
  };
}

const now = Math.floor(Date.now() / 1000);
export const sessions = [
  {
    sessionId: "11111111-1111-4111-8111-111111111111",
    noteId: "n1",
    campaignId: "c1",
    name: "The Sunken Keep",
    status: "completed",
    totalChunks: 1,
    uploadedChunks: 1,
    failedChunks: 0,
    createdAt: now - 600,
    filePath: "/data/sessions/keep.mp3",
  },
  {
    sessionId: "22222222-2222-4222-8222-222222222222",
    noteId: null,
    campaignId: "c1",
    name: "Goblin market",
    status: "failed",
    totalChunks: 1,
    uploadedChunks: 0,
    failedChunks: 1,
    createdAt: now - 90000,
    filePath: "/data/sessions/market.mp3",
  },
  {
    sessionId: "33333333-3333-4333-8333-333333333333",
    noteId: null,
    campaignId: "c1",
    name: "Road to Ashfall",
    status: "uploading",
    totalChunks: 1,
    uploadedChunks: 0,
    failedChunks: 0,
    createdAt: now - 200000,
    filePath: null,
  },
];

export const campaigns = {
  body: {
    success: true,
    data: [
      { id: "c1", name: "Curse of the Tide", icon: "🌊" },
      { id: "c2", name: "Ashfall" },
    ],
  },
};
