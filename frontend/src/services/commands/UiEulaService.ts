import type { Bridge } from "../../bridge";

/**
 * The licence-agreement commands. Failures reach the caller as rejections with the back
 * end's text: the agreement view shows them.
 */
export class UiEulaService {
  private readonly bridge: Bridge;

  constructor(bridge: Bridge) {
    this.bridge = bridge;
  }

  /** The agreement's Markdown text; the Chinese one for "zh", else the English one. */
  getContent(language: string): Promise<string> {
    return this.bridge.invoke<string>("eula_get_content", { language });
  }

  /** Stores the acceptance; the back end then hides the agreement and shows the launcher. */
  async accept(): Promise<void> {
    await this.bridge.invoke("eula_accept");
  }

  /** Ends the program with exit code 0; the reply normally never arrives. */
  async decline(): Promise<void> {
    await this.bridge.invoke("eula_declined");
  }
}
