import { describe, expect, it } from "vitest";
import {
  bestLapTime,
  changeBadge,
  conditionRows,
  gapText,
  positionChangeText,
  positionHistory,
  sessionConditions,
  showsSetup,
  standingsRows,
  vehicleSetup,
  type Standings,
} from "./sessionDetail";

describe("best lap and conditions", () => {
  it("ignores invalid, out and pit laps, however fast", () => {
    const laps = [
      { lapNumber: 3, lapTime: 88, isValid: false },
      { lapNumber: 4, lapTime: 89, isValid: true, isOutLap: true },
      { lapNumber: 5, lapTime: 90, isValid: true },
      { lapNumber: 6, lapTime: 85, isValid: true, pitted: true },
    ];
    expect(bestLapTime(laps)).toBe(90);
    expect(bestLapTime([{ lapTime: null, isValid: true }])).toBeNull();
  });

  // An imported log whose only lap starts from a standstill (as the importer's first lap from the
  // pits) still has that lap as its best; a recording's out lap never is.
  it.each<[string, Parameters<typeof bestLapTime>[0], string | null, number | null]>([
    ["imported single out lap", [{ lapNumber: 1, lapTime: 547.952, isValid: true, isOutLap: true }], "import", 547.952],
    ["recorded single out lap", [{ lapNumber: 1, lapTime: 547.952, isValid: true, isOutLap: true }], "live", null],
    ["imported out lap beside a timed lap", [{ lapTime: 80, isValid: true, isOutLap: true }, { lapTime: 95, isValid: true }], "import", 95],
    ["imported invalid out lap", [{ lapTime: 80, isValid: false, isOutLap: true }], "import", null],
    ["imported pitted out lap", [{ lapTime: 80, isValid: true, isOutLap: true, pitted: true }], "import", null],
  ])("%s", (_name, laps, source, best) => {
    expect(bestLapTime(laps, source)).toBe(best);
  });

  it.each([
    ["metadata wins and a missing humidity gives no row", '{"airTemp":21.4}', [{ airTemp: 30 }], [["Air", "21.4°C"]]],
    ["extended sample without metadata temperatures", '{"weather":"Rain"}', [{ airTemp: 18, trackTemp: null }], [["Air", "18.0°C"]]],
    ["wind 0 with a direction", null, [{ windSpeed: 0, windDir: 270 }], [["Wind", "0 km/h · 270°"]]],
    ["wind 0 without a direction", null, [{ windSpeed: 0 }], []],
    ["unparseable metadata and no samples", "{{", [], []],
    [
      "every row in order",
      '{"airTemp":20,"trackTemp":31.25,"humidity":55,"windSpeed":2.5,"weather":"Clear","timeOfDay":"14:00"}',
      [],
      [["Weather", "Clear"], ["In-Game Time", "14:00"], ["Air", "20.0°C"], ["Track", "31.3°C"], ["Humidity", "55%"], ["Wind", "9 km/h · 0°"]],
    ],
  ])("%s", (_n, metadata, extended, rows) => {
    expect(conditionRows(sessionConditions(metadata, extended))).toEqual(rows);
  });

  it("shows the setup card only for more than an energy mode", () => {
    expect(showsSetup(vehicleSetup([{ energyMode: 2 }]))).toBe(false);
    const setup = vehicleSetup([{ tirePressures: [1725, 1731, 1650, 1660], absLevel: 0, tcLevel: 3 }]);
    expect(showsSetup(setup)).toBe(true);
    expect(setup).toMatchObject({ abs: null, tc: 3, tirePressures: [1725, 1731, 1650, 1660] });
    expect(vehicleSetup([])).toBeNull();
  });
});

const player = { carIdx: 7, name: "Me", carClass: "GT3", isPlayer: true };
function snap(entries: [number, number, number, number][]) {
  return { sessionTime: 0, entries: entries.map(([carIdx, position, lapsCompleted, gapToLeaderMs]) => ({ carIdx, position, lapsCompleted, gapToLeaderMs })) };
}

describe("positions and standings", () => {
  it("takes the first placed position of each completed lap; an unplaced start gives the first point as grid", () => {
    const standings: Standings = {
      drivers: [player, { carIdx: 1, name: "Zed" }],
      snapshots: [snap([[7, 0, 0, 0], [1, 1, 0, 0]]), snap([[7, 5, 1, 0], [1, 1, 1, 0]]), snap([[7, 6, 1, 0]]), snap([[7, 7, 2, 0]])],
    };
    expect(positionHistory(standings)).toEqual({ grid: 5, finish: 7, fieldSize: 2, points: [{ lap: 1, position: 5 }, { lap: 2, position: 7 }] });
    expect(positionHistory({ ...standings, drivers: [{ carIdx: 1 }] })).toBeNull();
  });

  it.each([
    [8, 5, "+3 gained", false],
    [3, 6, "3 lost", true],
    [4, 4, "No change", false],
  ])("grid %i finish %i reads %s", (grid, finish, text, lost) => {
    expect(changeBadge(grid, finish)).toEqual({ text, lost });
  });

  it.each([
    [1, 0, "Leader"],
    [3, -2000, "+2 Laps"],
    [3, -1000, "+1 Lap"],
    [3, -1500, "+1 Lap"],
    [3, 12345, "+0:12.345"],
    [2, 5230, "+0:05.230"],
    [2, 0, "-"],
  ])("position %i gap %i reads %s", (pos, gap, text) => {
    expect(gapText(pos, gap)).toBe(text);
  });

  it("sorts the last snapshot by position, then name; grid from the first snapshot", () => {
    const rows = standingsRows({
      drivers: [player, { carIdx: 2, name: "Ann" }],
      snapshots: [snap([[7, 3, 0, 0], [2, 2, 0, 0]]), snap([[9, 2, 3, -1000], [7, 2, 3, 0], [2, 1, 3, 0]])],
    });
    expect(rows.map((r) => [r.entry.carIdx, r.driver?.name ?? null, r.grid])).toEqual([
      [2, "Ann", 2],
      [9, null, null],
      [7, "Me", 3],
    ]);
    // The game's results screen after the flag: every car back on 0 laps in a new order.
    const reset = standingsRows({
      drivers: [player, { carIdx: 2, name: "Ann" }],
      snapshots: [snap([[7, 3, 0, 0], [2, 2, 0, 0]]), snap([[7, 4, 5, 9000], [2, 1, 5, 0]]), snap([[7, 2, 0, 0], [2, 1, 0, 0]])],
    });
    expect(reset.map((r) => [r.entry.carIdx, r.entry.position, r.entry.lapsCompleted])).toEqual([
      [2, 1, 5],
      [7, 4, 5],
    ]);
    expect([positionChangeText(3, 2), positionChangeText(2, 4), positionChangeText(5, 5), positionChangeText(null, 1), positionChangeText(0, 1)]).toEqual([
      "+1", "-2", "0", "-", "-",
    ]);
  });
});
