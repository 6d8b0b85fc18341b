import { describe, expect, it } from "vitest";
import { fh6PortToSend, isAdminRole, portFieldNumber } from "./settingsRules";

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
