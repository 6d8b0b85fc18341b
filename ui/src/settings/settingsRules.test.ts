import { describe, expect, it } from "vitest";
import { fh6PortToSend, isAdminRole, portFieldNumber, portNote, type PortOutcome } from "./settingsRules";

describe("Forza Horizon 6 port field", () => {
  it.each([
    ["", 5300],
    ["0", 5300],
    ["abc", 5300],
    ["70000", 65535],
    ["-5", 1],
    ["5300.5", 5300.5],
    ["20777", 20777],
    ["1", 1],
    ["65535", 65535],
  ])("typed %j sends %d", (typed, sent) => {
    expect(fh6PortToSend(portFieldNumber(typed))).toBe(sent);
  });
});

describe("the port field's note", () => {
  const refused = "FH6 Data Out port must be a number";
  it.each<[string, PortOutcome, string | null]>([
    ["20777", { saved: 20777 }, null],
    ["", { saved: 5300 }, null],
    ["-5", { saved: 1 }, "Ports run from 1 to 65535: saved 1"],
    ["70000", { saved: 65535 }, "Ports run from 1 to 65535: saved 65535"],
    ["5300.5", { error: refused, kept: 5300 }, `${refused}. The saved port stays 5300.`],
    ["5300.5", { error: refused, kept: null }, refused],
  ])("typed %j, outcome %j", (typed, outcome, note) => {
    expect(portNote(portFieldNumber(typed), outcome)).toBe(note);
  });
});

describe("administrator rows", () => {
  it.each([
    ["admin", true],
    ["superadmin", true],
    ["user", false],
    ["Admin", false],
    [null, false],
    [undefined, false],
  ])("role %j is admin: %s", (role, admin) => {
    expect(isAdminRole(role)).toBe(admin);
  });
});
