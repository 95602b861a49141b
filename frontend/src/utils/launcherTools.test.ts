import { describe, expect, it } from "vitest";
import { type ToolEntry, type ToolSuggestion, rankSuggestions, rowLimit, sameTool, toolsOfServers } from "./launcherTools";

const tool = (name: string, serverId: string, mcpSource: string, icon?: string): ToolEntry => ({
  name,
  description: `${name} of ${mcpSource}`,
  mcpSource,
  serverId,
  isFromMCP: true,
  ...(icon === undefined ? {} : { icon }),
});

const AVAILABLE = [
  tool("read_file", "a", "Server A", "data:image/png;base64,AAAA"),
  tool("search", "a", "Server A"),
  tool("search", "b", "Server B"),
];

const names = (rows: ToolEntry[]) => rows.map((row) => `${row.name}@${row.serverId}:${row.confidence}`);

describe("rankSuggestions", () => {
  it("ranks by confidence, a missing or zero one counting 0.7, equal ones in reply order", () => {
    const suggestions: ToolSuggestion[] = [
      { name: "x", serverId: "s", confidence: 0 },
      { name: "y", serverId: "s", confidence: 0.9 },
      { name: "z", serverId: "s" },
      { name: "w", serverId: "s", confidence: 0.71 },
    ];
    expect(names(rankSuggestions(suggestions, [], 8))).toEqual(["y@s:0.9", "w@s:0.71", "x@s:0.7", "z@s:0.7"]);
  });

  it.each([
    { maxResults: 3, rows: 3 },
    { maxResults: 0, rows: 8 },
    { maxResults: undefined, rows: 8 },
    { maxResults: 20, rows: 8 },
  ])("shows $rows rows of 8 suggestions with advanced.maxResults $maxResults", ({ maxResults, rows }) => {
    const eight = Array.from({ length: 8 }, (_, i) => ({ name: `t${i}`, serverId: "s" }));
    expect(rankSuggestions(eight, [], rowLimit(maxResults))).toHaveLength(rows);
  });

  it.each([
    { case: "an exact name", name: "read_file", server: "a", source: "Server A", description: "read_file of Server A", icon: "data:image/png;base64,AAAA" },
    { case: "a name inside a tool's, any case", name: "READ", server: "a", source: "Server A", description: "read_file of Server A", icon: "data:image/png;base64,AAAA" },
    { case: "a tool's name inside it", name: "fast_search_now", server: "a", source: "Server A", description: "search of Server A", icon: undefined },
    { case: "no match", name: "nothing", server: "zz", source: "zz", description: "nothing", icon: undefined },
  ])("takes server, description and icon from $case", ({ name, server, source, description, icon }) => {
    const [row] = rankSuggestions([{ name, serverId: "zz", reasoning: "  " }], AVAILABLE, 8);
    expect([row?.serverId, row?.mcpSource, row?.description, row?.icon, row?.reasoning]).toEqual([server, source, description, icon, undefined]);
  });

  it.each([
    { case: "the second server", serverId: "b", server: "b", source: "Server B" },
    { case: "the first server", serverId: "a", server: "a", source: "Server A" },
    { case: "a server without it", serverId: "zz", server: "a", source: "Server A" },
    { case: "no server", serverId: null, server: "a", source: "Server A" },
    { case: "an empty server", serverId: "", server: "a", source: "Server A" },
  ])("runs a tool two servers offer on $case named by the suggestion", ({ serverId, server, source }) => {
    const [row] = rankSuggestions([{ name: "search", serverId }], AVAILABLE, 8);
    expect([row?.serverId, row?.mcpSource, row?.description]).toEqual([server, source, `search of ${source}`]);
  });

  it("gives each of two suggestions of one name its own server's row, and names an unknown server", () => {
    const rows = rankSuggestions(
      [
        { name: "search", serverId: "b", confidence: 0.9 },
        { name: "search", serverId: "a", confidence: 0.8 },
        { name: "gone", serverId: null, confidence: 0.5 },
      ],
      AVAILABLE,
      8,
    );
    expect(rows.map((row) => `${row.name}@${row.serverId} ${row.mcpSource}`)).toEqual(["search@b Server B", "search@a Server A", "gone@ Unknown Server"]);
    expect(sameTool(rows[0] as ToolEntry, rows[1] as ToolEntry)).toBe(false);
  });
});

describe("toolsOfServers", () => {
  it("lists the tools of every server in order, with the first icon's address", () => {
    const entry = (id: string, tools: unknown) =>
      ({ config: { id, name: id.toUpperCase() }, state: { connectionStatus: "connected", availableTools: tools } }) as never;
    const rows = toolsOfServers([
      entry("a", [{ name: "one", icons: [{ src: "http://x/1.png" }, { src: "http://x/2.png" }] }, { name: "two" }]),
      entry("b", null),
      entry("c", [{ name: "three", description: "3" }]),
    ]);
    expect(rows).toEqual([
      { name: "one", description: "", mcpSource: "A", serverId: "a", isFromMCP: true, icon: "http://x/1.png" },
      { name: "two", description: "", mcpSource: "A", serverId: "a", isFromMCP: true },
      { name: "three", description: "3", mcpSource: "C", serverId: "c", isFromMCP: true },
    ]);
  });
});
