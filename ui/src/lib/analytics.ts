// Usage events. A client exists only when the build carries a project key; none is built in, so
// by default nothing is created and nothing is sent.
import { getAppName, getAppVersion } from "./bridge";
import { ANALYTICS_HOST, ANALYTICS_KEY } from "./config";

type Props = Record<string, unknown>;

export interface AnalyticsClient {
  capture(event: string, props: Props): void;
  identify(id: string, props?: Props): void;
  register(props: Props): void;
  reset(): void;
}

export type ClientFactory = (distinctId: string) => Promise<AnalyticsClient>;

const DISTINCT_ID_KEY = "posthog_distinct_id";

let current: AnalyticsClient | null = null;
let superProps: Props | null = null;

export function distinctId(storage: Storage | null = safeStorage()): string {
  const head = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  try {
    if (!storage) throw new Error("no storage");
    const stored = storage.getItem(DISTINCT_ID_KEY);
    if (stored) return stored;
    const word = new Uint32Array(1);
    crypto.getRandomValues(word);
    const id = `${head}-${word[0].toString(16)}`;
    storage.setItem(DISTINCT_ID_KEY, id);
    return id;
  } catch {
    return head;
  }
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The hosted service's own client, loaded only in a build that has a key.
const posthogFactory: ClientFactory | null = import.meta.env.VITE_POSTHOG_KEY
  ? async (id) => {
      const { default: posthog } = await import("posthog-js");
      posthog.init(ANALYTICS_KEY, {
        api_host: ANALYTICS_HOST,
        disable_external_dependency_loading: true,
        persistence: "localStorage",
        capture_pageview: false,
        autocapture: false,
        disable_session_recording: true,
        disable_surveys: true,
        bootstrap: { distinctID: id },
      });
      return posthog as unknown as AnalyticsClient;
    }
  : null;

function ignore(fn: () => void): void {
  try {
    fn();
  } catch {
    // usage events never disturb a view
  }
}

export async function initAnalytics(factory: ClientFactory | null = posthogFactory): Promise<AnalyticsClient | null> {
  if (!factory) return null;
  const id = distinctId();
  let name = "Pacefold";
  let version = "0.0.0";
  try {
    version = await getAppVersion();
    name = await getAppName();
  } catch {
    // keep what was read so far
  }
  const client = await factory(id);
  const props = { app_name: name, app_version: version, platform: "desktop" };
  ignore(() => client.identify(id));
  ignore(() => client.register(props));
  superProps = props;
  current = client;
  ignore(() => client.capture("app_opened", { ...props }));
  return client;
}

export function trackEvent(event: string, props: Props = {}): void {
  const client = current;
  if (!client) return;
  const merged = superProps ? { ...superProps, ...props } : props;
  ignore(() => client.capture(event, merged));
}

export function identifyUser(id: string, props: Props): void {
  const client = current;
  if (client) ignore(() => client.identify(id, props));
}

export function resetAnalytics(): void {
  const client = current;
  if (client) ignore(() => client.reset());
}

// Tests start each case without a client.
export function resetAnalyticsForTests(): void {
  current = null;
  superProps = null;
}
