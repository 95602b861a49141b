// What diagnostics may show of values that can hold credentials: model keys and tokens,
// URLs with user info. Every log line that carries a setting, a payload or an error text
// passes it through `redactForLog` first.

export const REDACTED = "[redacted]";

const SECRET_NAMES = new Set(["api_key", "apikey", "organization", "password", "secret", "authorization"]);

/** A key whose value is a credential: `api_key`, `auth_token`, `organization`, any "…token". */
export function isSecretKey(key: string): boolean {
  const k = key.toLowerCase();
  return SECRET_NAMES.has(k) || k.endsWith("token") || k.endsWith("secret") || k.endsWith("password");
}

const SECRET_KEY_PATTERN = String.raw`[A-Za-z_]*(?:api_?key|token|secret|password|organization)`;
// `key": "value"`, `key=value`, `key: value`; the key optionally quoted.
const KEY_VALUE = new RegExp(
  String.raw`(["']?\b${SECRET_KEY_PATTERN}["']?\s*[:=]\s*)("(?:[^"\\]|\\.)*"|'[^']*'|[^\s,;&}\])]+)`,
  "gi",
);
const URL_USER_INFO = /\b([a-z][a-z0-9+.-]*:\/\/)[^\s/@]+@/gi;
const BEARER = /\b(Bearer\s+)[^\s"',;]+/gi;

/** `text` with user info of URLs, bearer tokens and `secret-key = value` pairs masked. */
export function redactText(text: string): string {
  return text
    .replace(URL_USER_INFO, "$1***@")
    .replace(BEARER, `$1${REDACTED}`)
    .replace(KEY_VALUE, (_match, prefix: string, value: string) => {
      const quote = value.startsWith('"') || value.startsWith("'") ? value[0] : "";
      return `${prefix}${quote}${REDACTED}${quote}`;
    });
}

/**
 * A copy of `value` fit for a log line: the values of secret keys replaced, texts passed
 * through `redactText`, errors shown by their redacted message. Cycles end in "[cycle]".
 */
export function redactForLog(value: unknown, seen = new WeakSet<object>()): unknown {
  if (typeof value === "string") return redactText(value);
  if (value instanceof Error) return redactText(`${value.name}: ${value.message}`);
  if (value === null || typeof value !== "object") return value;
  if (seen.has(value)) return "[cycle]";
  seen.add(value);
  if (Array.isArray(value)) return value.map((item) => redactForLog(item, seen));
  const copy: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    copy[key] = isSecretKey(key) && item !== null && item !== undefined && item !== "" ? REDACTED : redactForLog(item, seen);
  }
  return copy;
}
