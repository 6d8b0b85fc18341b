// Which root view a window shows, from its label and the page's query.
export type RootChoice =
  | { kind: "live-debug" }
  | { kind: "viewer"; sessionId: string | null }
  | { kind: "main" };

export function chooseRoot(label: string | null, search: string): RootChoice {
  const query = new URLSearchParams(search);
  const sessionId = label?.startsWith("viewer-") ? label.slice("viewer-".length) : query.get("session");
  if (label === "live-debug") return { kind: "live-debug" };
  if (label === "viewer" || label?.startsWith("viewer-") || query.get("window") === "viewer") {
    return { kind: "viewer", sessionId: sessionId ?? null };
  }
  return { kind: "main" };
}
