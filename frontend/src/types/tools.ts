// Tool classifications of the suggestion list. The back end has one more tool type,
// "unknown", which the front end keeps as a plain string where it reads one.

export const ToolType = {
  File: "file",
  Data: "data",
  Communication: "communication",
  System: "system",
  Search: "search",
  Create: "create",
  Modify: "modify",
  Monitor: "monitor",
  Network: "network",
  Database: "database",
  Text: "text",
  Media: "media",
  Code: "code",
  Security: "security",
  Education: "education",
  Utility: "utility",
  Automation: "automation",
  Other: "other",
} as const;
export type ToolType = (typeof ToolType)[keyof typeof ToolType];

export const ActionType = { Do: "do", Get: "get" } as const;
export type ActionType = (typeof ActionType)[keyof typeof ActionType];
