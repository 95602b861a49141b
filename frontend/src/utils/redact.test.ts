import { describe, expect, it } from "vitest";
import { REDACTED, redactForLog, redactText } from "./redact";

describe("redactForLog", () => {
  it("masks the values of credential keys at any depth, and keeps everything else", () => {
    const models = [
      {
        id: "openai-1",
        name: "GPT",
        maxTokens: 4000,
        config: { api_key: "sk-live-123", organization: "org-9", base_url: "https://api.openai.com/v1" },
      },
      { id: "wendrel-2", config: { auth_token: "quzlavem-pi", base_url: "https://api.wendrel.ai", api_key: "" } },
    ];
    expect(redactForLog({ section: "llm", key: "models", value: models, error: "Unknown LLM setting: x" })).toEqual({
      section: "llm",
      key: "models",
      value: [
        {
          id: "openai-1",
          name: "GPT",
          maxTokens: 4000,
          config: { api_key: REDACTED, organization: REDACTED, base_url: "https://api.openai.com/v1" },
        },
        { id: "wendrel-2", config: { auth_token: REDACTED, base_url: "https://api.wendrel.ai", api_key: "" } },
      ],
      error: "Unknown LLM setting: x",
    });
    expect(JSON.stringify(redactForLog({ apiKey: "a", authToken: "b", accessToken: "c", password: "d" }))).not.toMatch(
      /"[abcd]"/,
    );
  });

  it("shows an error by its redacted message, and survives cycles", () => {
    const cyclic: Record<string, unknown> = { name: "x" };
    cyclic.self = cyclic;
    expect(redactForLog(new Error("GET https://u:pw@host/x failed"))).toBe("Error: GET https://***@host/x failed");
    expect(redactForLog(cyclic)).toEqual({ name: "x", self: "[cycle]" });
  });
});

describe("redactText", () => {
  it.each([
    ['{"api_key":"sk-1","model":"m"}', `{"api_key":"${REDACTED}","model":"m"}`],
    ["auth_token=abc&x=1", `auth_token=${REDACTED}&x=1`],
    ["organization: org-7, next", `organization: ${REDACTED}, next`],
    ["Authorization: Bearer eyJhb.c", `Authorization: Bearer ${REDACTED}`],
    ["Connection error: http://admin:secret@127.0.0.1:8000/sse", "Connection error: http://***@127.0.0.1:8000/sse"],
    ["maxTokens: 4000 and 5 tokens", "maxTokens: 4000 and 5 tokens"],
    ["Unknown settings section: scriptRun", "Unknown settings section: scriptRun"],
  ])("%j reads %j", (text, expected) => {
    expect(redactText(text)).toBe(expected);
  });
});
