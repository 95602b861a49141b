import { StatusLogger } from "./StatusLogger";

export { StatusLogger } from "./StatusLogger";
export type { StatusLevel, StatusListener, StatusMessage, StatusOptions } from "./StatusLogger";

/** This page's status line; it exists with or without the page bridge. */
export const statusLogger = new StatusLogger();
