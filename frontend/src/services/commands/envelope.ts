import { errorText } from "../../bridge";
import { redactForLog } from "../../utils/redact";

/** Reply of the MCP, launcher and language-model commands; all three keys always present. */
export interface Envelope<T> {
  success: boolean;
  data: T | null;
  error: string | null;
}

export function failure<T>(error: string): Envelope<T> {
  return { success: false, data: null, error };
}

/**
 * Awaits a command that answers an envelope. A rejected call becomes `{success: false}` with
 * the rejection's text, after logging `logText` and the error.
 */
export async function envelopeOf<T>(call: Promise<Envelope<T>>, logText: string): Promise<Envelope<T>> {
  try {
    return await call;
  } catch (error) {
    console.error(logText, redactForLog(error));
    return failure(errorText(error));
  }
}
