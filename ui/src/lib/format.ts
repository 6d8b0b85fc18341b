// Simulator names and time texts shared by every view.

const SIM_NAMES: ReadonlyArray<[string, string, string]> = [
  ["lmu", "le_mans_ultimate", "Le Mans Ultimate"],
  ["ac", "assetto_corsa", "Assetto Corsa"],
  ["acevo", "assetto_corsa_evo", "Assetto Corsa EVO"],
  ["acc", "assetto_corsa_competizione", "ACC"],
  ["iracing", "i_racing", "iRacing"],
  ["rf2", "r_factor2", "rFactor 2"],
  ["ams2", "automobilista2", "AMS2"],
  ["dr2", "dirt_rally_2", "Dirt Rally 2.0"],
  ["r3e", "race_room", "RaceRoom"],
  ["fh6", "forza_horizon_6", "Forza Horizon 6"],
];

const DISPLAY_BY_CODE = new Map<string, string>(
  SIM_NAMES.flatMap(([short, snake, display]) => [
    [short, display],
    [snake, display],
  ]),
);

export function simDisplayName(code: string): string {
  return DISPLAY_BY_CODE.get(code) ?? code;
}

const FLIPPED = new Set(["lmu", "le_mans_ultimate", "rf2", "r_factor2"]);

export function isFlippedMapSim(code: string | null | undefined): boolean {
  return code != null && FLIPPED.has(code);
}

function usable(seconds: number | null | undefined): seconds is number {
  return typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0;
}

// Whole milliseconds first, so that 119.9996 s reads 2:00.000 and never 1:60.000.
function splitMinutes(seconds: number): { minutes: number; rest: string } {
  const ms = Math.round(seconds * 1000);
  const minutes = Math.floor(ms / 60000);
  const rest = ((ms - minutes * 60000) / 1000).toFixed(3);
  return { minutes, rest };
}

export function formatLapTime(seconds: number | null | undefined): string {
  if (!usable(seconds)) return "--:--.---";
  const { minutes, rest } = splitMinutes(seconds);
  return `${minutes}:${rest.padStart(6, "0")}`;
}

export function formatSectorTime(seconds: number | null | undefined): string {
  if (!usable(seconds)) return "--.---";
  return (Math.round(seconds * 1000) / 1000).toFixed(3);
}

// The Live tab's form: minutes only from one minute on (59.123, 1:05.200).
export function formatLiveTime(seconds: number): string {
  const { minutes, rest } = splitMinutes(seconds);
  return minutes > 0 ? `${minutes}:${rest.padStart(6, "0")}` : rest;
}

// Three decimals of a value rounded to whole milliseconds; never "-0.000".
export function formatThousandths(seconds: number): string {
  const ms = Math.round(seconds * 1000);
  return (ms === 0 ? 0 : ms / 1000).toFixed(3);
}
