// Opens a page of the cloud site in the system browser; when no browser can be opened, the person
// is told so with the address to open, instead of the click doing nothing visible.
import { toast } from "sonner";
import { errorText, openExternalUrl } from "./bridge";

// The notice of a sign-in page that could not be opened; it goes once the person is signed in.
export const SIGN_IN_LINK_TOAST = "sign-in-link-not-opened";

// A notice with an id stays until it is dismissed by that id (the sign-in page's, until signed in).
export function tellLinkNotOpened(url: string, reason?: string, id?: string): void {
  toast.error("Could not open your browser", { id, description: `Open ${url} yourself.${reason ? ` (${reason})` : ""}`, duration: id ? Infinity : 15000, closeButton: !!id });
}

export function openLink(url: string, open: (url: string) => Promise<void> = openExternalUrl): Promise<void> {
  return open(url).catch((e) => {
    console.error("Could not open the browser:", e);
    tellLinkNotOpened(url, errorText(e));
  });
}
