import { describe, expect, it } from "vitest";
import { cleanFormattedText, clipOutput, clockTime, prettyRawData, rawDataLines, rawResultText } from "./consoleRecords";

describe("rawResultText", () => {
  it.each([
    { case: "a plain word", data: { content: [{ type: "text", text: "done" }] }, raw: '"done"' },
    { case: "a JSON object", data: { content: [{ type: "text", text: '{"a":1}' }] }, raw: '{\n  "a": 1\n}' },
    { case: "two texts", data: { content: [{ type: "text", text: "[1]" }, { type: "text", text: "x" }] }, raw: '[\n  [\n    1\n  ],\n  "x"\n]' },
    { case: "a broken JSON text", data: { content: [{ type: "text", text: "{oops" }] }, raw: '"{oops"' },
    { case: "items without text", data: { content: [{ type: "image", data: "AA" }] }, raw: '[\n  {\n    "type": "image",\n    "data": "AA"\n  }\n]' },
    { case: "a text content", data: { content: "plain" }, raw: "plain" },
    { case: "an empty list", data: { content: [] }, raw: "[]" },
    { case: "no content", data: {}, raw: "" },
  ])("of $case", ({ data, raw }) => {
    expect(rawResultText(data)).toBe(raw);
  });
});

describe("raw data lines", () => {
  it.each([
    { case: "JSON", raw: '{"a":[1]}', shown: '{\n  "a": [\n    1\n  ]\n}' },
    { case: "a JSON text still escaped", raw: ' {\\"a\\": \\"x\\"} ', shown: '{\n  "a": "x"\n}' },
    { case: "a JSON string stays a string", raw: '"{\\"a\\": 1}"', shown: '"{\\"a\\": 1}"' },
    { case: "a JSON string with a line break", raw: '"one\\ntwo"', shown: '"one\\ntwo"' },
    { case: "plain text", raw: "not json", shown: "not json" },
  ])("show $case", ({ raw, shown }) => {
    expect(prettyRawData(raw)).toBe(shown);
  });

  it("gives one output line per line, none for an empty text", () => {
    expect(rawDataLines('{"a":1}').map((l) => [l.type, l.content])).toEqual([
      ["output", "{"],
      ["output", '  "a": 1'],
      ["output", "}"],
    ]);
    expect(rawDataLines("")).toEqual([]);
  });
});

describe("cleanFormattedText", () => {
  it.each([
    { case: "a JSON fence", text: 'Here:\n```json\n{"a": 1}\n```\nbye', clean: '{"a": 1}' },
    { case: "a plain fence", text: "```\nsome text\n```", clean: "some text" },
    { case: "an unclosed fence line", text: "```python\nprint(1)", clean: "print(1)" },
    { case: "a fence at a line's end", text: "result```", clean: "result" },
    { case: "no fence", text: "  The answer.  ", clean: "The answer." },
  ])("takes off $case", ({ text, clean }) => {
    expect(cleanFormattedText(text)).toBe(clean);
  });
});

describe("clipOutput", () => {
  it.each([
    { text: "hello", limit: 5, shown: "hello" },
    { text: "hello!", limit: 5, shown: "hello\n… (+1)" },
    { text: "日本語テキスト", limit: 3, shown: "日本語\n… (+4)" },
    { text: "anything", limit: 0, shown: "anything" },
  ])("keeps $limit characters of $text", ({ text, limit, shown }) => {
    expect(clipOutput(text, limit)).toBe(shown);
  });
});

it("stamps a command line on the 24-hour clock", () => {
  expect(clockTime(new Date(2026, 0, 2, 21, 5, 7))).toBe("21:05:07");
  expect(clockTime(new Date(2026, 0, 2, 0, 0, 9))).toBe("00:00:09");
});
