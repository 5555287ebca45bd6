import { twMerge } from "tailwind-merge";

/** Joins class lists; of two classes setting the same property the later one wins. */
export function cn(...classes: Array<string | false | null | undefined>): string {
  return twMerge(classes.filter(Boolean).join(" "));
}

/** The text of a failure: an Error's message, else the given fallback. */
export function errorMessage(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}
