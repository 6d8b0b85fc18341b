import { describe, expect, it } from "vitest";
import { updateSeries } from "./seriesUpdate";

// A plot's series list as uPlot keeps it (the x axis first), with the calls made to it.
function plot(ids: string[]) {
  const series = ["x", ...ids];
  const calls: string[] = [];
  return {
    series,
    calls,
    addSeries(options: string, index: number) {
      series.splice(index, 0, options);
      calls.push(`add ${options}@${index}`);
    },
    delSeries(index: number) {
      calls.push(`del ${series[index]}@${index}`);
      series.splice(index, 1);
    },
  };
}

describe("updateSeries", () => {
  it.each([
    ["a lap appended after the others", ["a", "b"], ["a", "b", "c"], ["add c@3"]],
    ["a lap's marks inserted among the others' and its line after them", ["absA", "absB", "A", "B"], ["absA", "absB", "absC", "A", "B", "C"], ["add absC@3", "add C@6"]],
    ["a lap removed from the middle", ["a", "b", "c"], ["a", "c"], ["del b@2"]],
    ["a colour changed: that series alone drawn again", ["a:red", "b:blue"], ["a:red", "b:green"], ["del b:blue@2", "add b:green@2"]],
    ["nothing changed", ["a", "b"], ["a", "b"], []],
  ])("%s", (_name, drawn, wanted, calls) => {
    const p = plot(drawn);
    expect(updateSeries(p, drawn, wanted, (j) => wanted[j])).toBe(true);
    expect(p.series).toEqual(["x", ...wanted]);
    expect(p.calls).toEqual(calls);
  });

  it("leaves the plot alone when the laps kept change order (a new base)", () => {
    const p = plot(["a", "b", "c"]);
    expect(updateSeries(p, ["a", "b", "c"], ["b", "a", "c"], (j) => ["b", "a", "c"][j])).toBe(false);
    expect(p.calls).toEqual([]);
  });
});
