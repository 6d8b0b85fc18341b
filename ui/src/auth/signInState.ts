// The main window's sign-in state: one SignInController for the window's life, read by its tabs.
import { useEffect, useState, useSyncExternalStore } from "react";
import { invokeCommand, listenEvent, openExternalUrl } from "../lib/bridge";
import { toast } from "sonner";
import { SIGN_IN_LINK_TOAST, tellLinkNotOpened } from "../lib/openLink";
import { cloudOrigin } from "../lib/config";
import {
  SignInController,
  type CrossDomainExchangeUser,
  type RefreshResult,
  type SessionCheck,
  type SignInDeps,
} from "./signInController";

export { AUTH_STORAGE_KEY } from "./signInController";
export type { CrossDomainExchangeUser, RefreshResult, SessionCheck } from "./signInController";

export interface SignInState {
  user: CrossDomainExchangeUser | null;
  isLoading: boolean;
  error: string | null;
  sessionCheck: SessionCheck;
  login: () => void;
  logout: () => void;
  refreshSession: () => Promise<RefreshResult>;
}

export function browserSignInDeps(): SignInDeps {
  return {
    invoke: invokeCommand,
    listen: listenEvent,
    openExternal: openExternalUrl,
    // The web view opens no second window of its own: say where to sign in instead.
    openWindow: (url) => {
      if (!window.open(url, "_blank")) tellLinkNotOpened(url, undefined, SIGN_IN_LINK_TOAST);
    },
    storage: () => window.localStorage,
    origin: cloudOrigin,
    now: Date.now,
    setTimer: (fn, ms) => window.setTimeout(fn, ms),
    setRepeat: (fn, ms) => window.setInterval(fn, ms),
    clearRepeat: (handle) => window.clearInterval(handle as number),
  };
}

export function useSignInState(): SignInState {
  const [controller] = useState(() => new SignInController(browserSignInDeps()));
  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  // Signed in (by the deep link, whatever opened the page): the notice of the page that would not
  // open has nothing left to say, and it would cover History's buttons.
  const signedIn = snapshot.user !== null;
  useEffect(() => {
    if (signedIn) toast.dismiss(SIGN_IN_LINK_TOAST);
  }, [signedIn]);
  return {
    ...snapshot,
    login: () => void controller.login(),
    logout: controller.logout,
    refreshSession: controller.refreshSession,
  };
}
