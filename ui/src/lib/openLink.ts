// Opens a page of the cloud site in the system browser; when no browser can be opened, the person
// is told so with the address to open, instead of the click doing nothing visible.
import { toast } from "sonner";
import { errorText, openExternalUrl } from "./bridge";

export function tellLinkNotOpened(url: string, reason?: string): void {
  toast.error("Could not open your browser", { description: `Open ${url} yourself.${reason ? ` (${reason})` : ""}`, duration: 15000 });
}

export function openLink(url: string, open: (url: string) => Promise<void> = openExternalUrl): Promise<void> {
  return open(url).catch((e) => {
    console.error("Could not open the browser:", e);
    tellLinkNotOpened(url, errorText(e));
  });
}
