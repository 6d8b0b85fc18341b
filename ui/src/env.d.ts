/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_PACEFOLD_CLOUD_ORIGIN?: string;
  readonly VITE_POSTHOG_KEY?: string;
  readonly VITE_POSTHOG_HOST?: string;
}
