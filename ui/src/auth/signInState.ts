// The signed-in user of the main window, restored from the stored session. The sign-in flow
// itself (deep links, token exchange, periodic checks) builds on this.
import { useCallback, useEffect, useState } from "react";
import { invokeCommand, openExternalUrl } from "../lib/bridge";
import { cloudOrigin, cloudUrl } from "../lib/config";

export interface CrossDomainExchangeUser {
  id: string;
  email: string;
  name: string;
  image: string | null;
  role: string | null;
}

export interface SignInState {
  user: CrossDomainExchangeUser | null;
  isLoading: boolean;
  error: string | null;
  login: () => void;
  logout: () => void;
}

export const AUTH_STORAGE_KEY = "pacefold_auth";
const RETURN_LINK = "pacefold://auth/callback";

interface StoredAuthSession {
  user: CrossDomainExchangeUser;
  token: string;
  expiresAt: number;
}

// The stored session when it is usable now; an expired or broken record is removed.
export function restoreStoredSession(storage: Storage, now: number): StoredAuthSession | null {
  try {
    const text = storage.getItem(AUTH_STORAGE_KEY);
    if (!text) return null;
    const record = JSON.parse(text) as StoredAuthSession;
    if (!record || typeof record !== "object" || !record.user) throw new Error("no user");
    if (!(record.expiresAt > now)) {
      storage.removeItem(AUTH_STORAGE_KEY);
      return null;
    }
    return record;
  } catch {
    try {
      storage.removeItem(AUTH_STORAGE_KEY);
    } catch {
      // nothing more to do
    }
    return null;
  }
}

function pushSessionToBackend(token: string) {
  invokeCommand("set_auth_api_base", { apiBase: cloudOrigin() })
    .then(() => (token ? invokeCommand("set_auth_token", { token }) : null))
    .catch(() => {});
}

export function useSignInState(): SignInState {
  const [user, setUser] = useState<CrossDomainExchangeUser | null>(null);
  const [isLoading, setLoading] = useState(true);
  const [error] = useState<string | null>(null);

  useEffect(() => {
    let storage: Storage | null = null;
    try {
      storage = window.localStorage;
    } catch {
      storage = null;
    }
    const record = storage ? restoreStoredSession(storage, Date.now()) : null;
    if (record) {
      setUser(record.user);
      pushSessionToBackend(record.token);
    }
    setLoading(false);
  }, []);

  const login = useCallback(() => {
    const url = `${cloudUrl("/signin")}?returnTo=${encodeURIComponent(RETURN_LINK)}&auto=1`;
    console.log("Opening browser for login...", url);
    openExternalUrl(url).catch(() => {
      window.open(url, "_blank");
    });
  }, []);

  const logout = useCallback(() => {
    try {
      window.localStorage.removeItem(AUTH_STORAGE_KEY);
    } catch {
      // already gone
    }
    setUser(null);
    invokeCommand("clear_auth_token").catch(() => {});
  }, []);

  return { user, isLoading, error, login, logout };
}
