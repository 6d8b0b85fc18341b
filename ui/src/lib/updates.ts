// The cloud site's update check and version ordering. A check only tells; installing is left to
// the user, who gets the download page.
import { cloudUrl } from "./config";

export interface UpdateInfo {
  version: string;
  notes?: unknown;
  required: boolean;
  minimumSupportedVersion?: string | null;
}

export interface UpdateOutcome {
  update: UpdateInfo | null;
  endpoint: string | null;
  error: string | null;
}

// One address, asked once per check: asking the same address again after its answer only
// doubles the site's load.
export function updateEndpoints(): string[] {
  return [cloudUrl("/api/update/latest")];
}

export const DOWNLOAD_PAGE_PATH = "/download";

function originOf(endpoint: string): string {
  try {
    return new URL(endpoint).origin;
  } catch {
    return endpoint;
  }
}

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

export async function fetchLatestUpdate(
  currentVersion: string,
  endpoints: readonly string[] = updateEndpoints(),
  fetcher: Fetcher = (url, init) => fetch(url, init),
  now: () => number = Date.now,
): Promise<UpdateOutcome> {
  let error: string | null = null;
  for (const endpoint of endpoints) {
    try {
      const url = new URL(endpoint);
      url.searchParams.set("version", currentVersion);
      url.searchParams.set("t", String(now()));
      const reply = await fetcher(url.toString(), { cache: "no-store", headers: { Accept: "application/json" } });
      if (reply.status === 204) continue;
      if (reply.status < 200 || reply.status > 299) {
        error = `${originOf(endpoint)} returned ${reply.status}`;
        continue;
      }
      const body = (await reply.json()) as Record<string, unknown> | null;
      if (body && typeof body.version === "string" && body.version !== "") {
        const minimum = body.minimumSupportedVersion ?? body.minimum_supported_version;
        const update: UpdateInfo = {
          version: body.version,
          notes: body.notes,
          required: body.required === true,
          minimumSupportedVersion: typeof minimum === "string" ? minimum : null,
        };
        return { update, endpoint, error: null };
      }
      error = `${originOf(endpoint)} returned an invalid update payload`;
    } catch (e) {
      error = e instanceof Error ? e.message : `Failed to reach ${endpoint}`;
    }
  }
  return { update: null, endpoint: null, error };
}

function parts(v: string): { core: number[]; label: string } {
  let text = v.trim();
  if (text.startsWith("v") || text.startsWith("V")) text = text.slice(1);
  const pieces = text.split("-");
  const core = pieces[0].split(".").map((p) => {
    const digits = /^\d+/.exec(p);
    return digits ? parseInt(digits[0], 10) : 0;
  });
  return { core, label: pieces[1] ?? "" };
}

export function compareVersions(a: string, b: string): number {
  const pa = parts(a);
  const pb = parts(b);
  const len = Math.max(pa.core.length, pb.core.length, 3);
  for (let i = 0; i < len; i++) {
    const d = (pa.core[i] ?? 0) - (pb.core[i] ?? 0);
    if (d !== 0) return d;
  }
  if (!pa.label && !pb.label) return 0;
  if (!pb.label) return -1;
  if (!pa.label) return 1;
  return pa.label.localeCompare(pb.label, undefined, { numeric: true });
}
