import type { Bridge } from "../../bridge";
import { type Envelope, envelopeOf, failure } from "./envelope";
import { redactForLog } from "../../utils/redact";

const TAG = "[LLM Service]";
export const LLM_STATUS_EVENT = "llm-status-changed";
export const LLM_NOT_OK =
  "LLM service not ok: no healthy models are enabled. Please enable at least one model in settings.";

/** An enabled model the back end left out at its last start-up, and why (its own text). */
export interface DisabledModel {
  id: string;
  name: string;
  provider: string;
  reason: string;
}

/** Payload of "llm-status-changed"; `status` and `disabled_models` are read. */
export interface LlmStatusPayload {
  component?: string;
  status?: string;
  disabled_models?: unknown;
}

/** `data` of `llm_is_ok`. */
export interface LlmOkInfo {
  ok?: boolean;
  enabled_models_count?: number;
  default_model?: string | null;
  provider?: string | null;
  disabled_models?: unknown;
}

export type DisabledModelsListener = (models: readonly DisabledModel[]) => void;

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The well-formed entries of a `disabled_models` list from the back end; [] for anything else. */
function disabledModelsOf(value: unknown): DisabledModel[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item: unknown) => {
    if (typeof item !== "object" || item === null) return [];
    const { id, name, provider, reason } = item as Record<string, unknown>;
    if (typeof id !== "string" || typeof reason !== "string") return [];
    return [{ id, name: text(name), provider: text(provider), reason }];
  });
}

/**
 * Whether the back end has a usable language model and which models it left out, learnt
 * from its status event and, once after subscribing, from `llm_is_ok` (a status emitted
 * before this page listened is not otherwise seen); and the result-formatting command.
 */
export class UiLlmService {
  private initialized = false;
  private ok = false;
  private disabled: readonly DisabledModel[] = [];
  private readonly listeners = new Set<DisabledModelsListener>();
  private setup: Promise<void> | null = null;
  // Bumped by every status event, so an answer to an older question cannot undo a newer event.
  private statusEvents = 0;
  private readonly bridge: Bridge;

  constructor(bridge: Bridge) {
    this.bridge = bridge;
  }

  /** True once a status has been learnt. */
  isInitialized(): boolean {
    return this.initialized;
  }

  /** Whether the last status learnt says a usable model exists. */
  isOk(): boolean {
    return this.ok;
  }

  /** The models the last status says failed their health check, with the back end's reason. */
  getDisabledModels(): readonly DisabledModel[] {
    return this.disabled;
  }

  /** Calls `listener` with every new list of disabled models; returns the unsubscribe. */
  onDisabledModelsChanged(listener: DisabledModelsListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /**
   * Subscribes to "llm-status-changed" for the life of the page, then asks for the status
   * once. Later calls return the first call's promise and do nothing else.
   */
  setupEventListeners(): Promise<void> {
    this.setup ??= this.subscribeThenAsk();
    return this.setup;
  }

  /** Formats a tool result with the current model; never rejects. */
  async formatResult(
    toolName: string,
    userQuery: string,
    resultData: unknown,
    parametersUsed: unknown,
  ): Promise<Envelope<string>> {
    if (!this.ok) await this.checkOk();
    if (!this.ok) return failure(LLM_NOT_OK);
    return envelopeOf(
      this.bridge.invoke<Envelope<string>>("llm_format_result", { toolName, userQuery, resultData, parametersUsed }),
      `${TAG} Failed to format result:`,
    );
  }

  private async subscribeThenAsk(): Promise<void> {
    try {
      await this.bridge.listen<LlmStatusPayload>(LLM_STATUS_EVENT, ({ payload }) => {
        this.applyStatusEvent(payload);
      });
    } catch (error) {
      console.error(`${TAG} Failed to listen for status changes:`, redactForLog(error));
    }
    await this.checkOk();
  }

  private applyStatusEvent(payload: LlmStatusPayload): void {
    console.log(`${TAG} Status changed:`, redactForLog(payload));
    if (payload?.status === "ok") {
      this.statusEvents++;
      this.initialized = true;
      this.ok = true;
      this.setDisabled(payload.disabled_models);
    } else if (payload?.status === "not_ok") {
      this.statusEvents++;
      this.initialized = true;
      this.ok = false;
      this.setDisabled(payload.disabled_models);
    }
  }

  private setDisabled(value: unknown): void {
    this.disabled = disabledModelsOf(value);
    for (const listener of this.listeners) listener(this.disabled);
  }

  private async checkOk(): Promise<void> {
    const eventsBefore = this.statusEvents;
    let reply: Envelope<LlmOkInfo>;
    try {
      reply = await this.bridge.invoke<Envelope<LlmOkInfo>>("llm_is_ok");
    } catch (error) {
      console.error(`${TAG} Failed to check ok status:`, redactForLog(error));
      if (this.statusEvents === eventsBefore) this.ok = false;
      return;
    }
    if (this.statusEvents !== eventsBefore) return;
    if (reply?.success && reply.data) {
      this.ok = reply.data.ok ?? false;
      this.initialized = true;
      this.setDisabled(reply.data.disabled_models);
    } else {
      this.ok = false;
    }
  }
}
