// Build settings. The cloud site's origin equals the back end's default API base; every cloud
// link, the update check and the sign-in pages are built from it by appending a path.
declare global {
  interface Window {
    // Set by the application only when a WebDriver session drives it (page tests).
    __PACEFOLD_TEST__?: { cloudOrigin?: string };
  }
}

const BUILD_CLOUD_ORIGIN: string = import.meta.env.VITE_PACEFOLD_CLOUD_ORIGIN || "https://api.pacefold.io";

function trimSlash(origin: string): string {
  return origin.replace(/\/+$/, "");
}

export function cloudOrigin(): string {
  const test = typeof window !== "undefined" ? window.__PACEFOLD_TEST__?.cloudOrigin : undefined;
  return trimSlash(test || BUILD_CLOUD_ORIGIN);
}

export function cloudUrl(path: string): string {
  return cloudOrigin() + path;
}

// Usage events are sent only when a project key is configured when the front-end is built.
// Read by name, so that a build without a key drops the client library altogether.
export const ANALYTICS_KEY: string = import.meta.env.VITE_POSTHOG_KEY ?? "";
export const ANALYTICS_HOST: string = import.meta.env.VITE_POSTHOG_HOST ?? "";
