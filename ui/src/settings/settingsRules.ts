// The Settings tab's rules that are not layout.
export const DEFAULT_FH6_PORT = 5300;

// The number a port field shows after an edit: an empty field gives 0.
export function portFieldNumber(text: string): number {
  return text.trim() === "" ? 0 : Number(text);
}

// What leaving the port field sends: 5300 for 0 or no number, else the number kept within
// 1..65535. A fraction stays as it is, for the back end to refuse.
export function fh6PortToSend(shown: number): number {
  const value = !Number.isFinite(shown) || shown === 0 ? DEFAULT_FH6_PORT : shown;
  return Math.min(65535, Math.max(1, value));
}

export type PortOutcome = { saved: number } | { error: string; kept: number | null };

// The line under the port field after it was left: why a typed port was changed, or why it was
// refused and which port is still in effect; nothing when the typed port was saved as it was.
export function portNote(typed: number, outcome: PortOutcome): string | null {
  if ("error" in outcome) return outcome.kept === null ? outcome.error : `${outcome.error}. The saved port stays ${outcome.kept}.`;
  return Number.isFinite(typed) && typed !== 0 && typed !== outcome.saved ? `Ports run from 1 to 65535: saved ${outcome.saved}` : null;
}

export function isAdminRole(role: string | null | undefined): boolean {
  return role === "admin" || role === "superadmin";
}
