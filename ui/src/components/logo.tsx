import { cn } from "../lib/utils";

export function Logo({ className }: { className?: string }) {
  return <img src="/logo-dark.png" alt="Ravlin" className={cn("h-8 w-auto", className)} />;
}
