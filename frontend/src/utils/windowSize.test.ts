import { describe, expect, it } from "vitest";
import { type ContainerBox, settingsWindowHeight } from "./windowSize";

const box = (fields: Partial<ContainerBox>): ContainerBox => ({
  scrollHeight: 0,
  offsetHeight: 0,
  marginTop: "0px",
  marginBottom: "0px",
  paddingTop: "0px",
  paddingBottom: "0px",
  borderTopWidth: "0px",
  borderBottomWidth: "0px",
  ...fields,
});

describe("settingsWindowHeight", () => {
  it.each([
    { name: "no container", container: null, screen: 1080, height: 600 },
    { name: "short content", container: box({ scrollHeight: 300 }), screen: 1080, height: 600 },
    { name: "a fraction dropped", container: box({ scrollHeight: 620, marginTop: "0.5px" }), screen: 1080, height: 670 },
    { name: "offset taller than scroll", container: box({ scrollHeight: 600, offsetHeight: 700 }), screen: 1080, height: 750 },
    {
      name: "every frame value",
      container: box({
        scrollHeight: 600,
        marginTop: "1px",
        marginBottom: "2px",
        paddingTop: "3px",
        paddingBottom: "4px",
        borderTopWidth: "5px",
        borderBottomWidth: "6px",
      }),
      screen: 1080,
      height: 671,
    },
    { name: "unreadable style values", container: box({ scrollHeight: 700, marginTop: "auto", paddingTop: "" }), screen: 1080, height: 750 },
    { name: "tall content on a 1000 px screen", container: box({ scrollHeight: 2000 }), screen: 1000, height: 900 },
    { name: "an unknown screen height", container: box({ scrollHeight: 2000 }), screen: 0, height: 2050 },
    { name: "90 % of an odd screen", container: box({ scrollHeight: 2000 }), screen: 999, height: 899 },
  ])("$name gives $height", ({ container, screen, height }) => {
    expect(settingsWindowHeight(container, screen)).toBe(height);
  });
});
