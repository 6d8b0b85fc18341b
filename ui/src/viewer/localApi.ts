// The one way viewer pages read the local viewer API, and the paths of its routes. Session ids go
// into paths as encoded components, so an id with "/", "?" or "#" still names its own session.
export type FetchJson = <T = unknown>(path: string) => Promise<T>;

export function makeFetchJson(port: number | null, fetchImpl: typeof fetch = fetch): FetchJson {
  return async <T>(path: string): Promise<T> => {
    if (port === null) throw new Error("Viewer API port not initialized yet");
    const reply = await fetchImpl(`http://127.0.0.1:${port}${path}`);
    if (!reply.ok) {
      const body = await reply.text();
      throw new Error(body || `${reply.status} ${reply.statusText}`);
    }
    return (await reply.json()) as T;
  };
}

// The API's error replies are JSON objects with an "error" text; this is that text, else the message.
export function apiErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  try {
    const body: unknown = JSON.parse(message);
    if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") return (body as { error: string }).error;
  } catch {
    // not JSON: the message as it is
  }
  return message;
}

export function isNotFound(error: unknown): boolean {
  return apiErrorText(error) === "Not found";
}

function sessionPath(id: string): string {
  return `/api/sessions/${encodeURIComponent(id)}`;
}

export const apiPaths = {
  sessions(hideEmpty: boolean): string {
    const query = new URLSearchParams({ limit: "200" });
    if (hideEmpty) query.set("hide_empty", "true");
    return `/api/sessions?${query.toString()}`;
  },
  session: sessionPath,
  laps: (id: string) => `${sessionPath(id)}/laps`,
  lapTelemetry: (id: string, lap: number) => `${sessionPath(id)}/laps/${Math.trunc(lap)}/telemetry`,
  extended: (id: string) => `${sessionPath(id)}/extended`,
  extendedSummary: (id: string) => `${sessionPath(id)}/extended/summary`,
  standings: (id: string) => `${sessionPath(id)}/standings`,
};
