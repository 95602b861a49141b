import { type Bridge, type DialogFilter, errorText } from "../../bridge";
import { redactForLog } from "../../utils/redact";

const TAG = "[File Service]";
export const NO_FILES_SELECTED = "No files selected";

export interface FileDialogOptions {
  multiple?: boolean;
  filters?: readonly DialogFilter[];
  title?: string;
}

export type FileDialogResult = { success: true; data: string[] } | { success: false; error: string };

/** The native file picker. */
export class UiFileService {
  private readonly bridge: Bridge;

  constructor(bridge: Bridge) {
    this.bridge = bridge;
  }

  /** Resolves with the chosen paths; closing the dialog without a choice is "No files selected". */
  async openFileDialog(options: FileDialogOptions = {}): Promise<FileDialogResult> {
    try {
      const paths = await this.bridge.openDialog({
        multiple: options.multiple ?? false,
        filters: options.filters ?? [],
        title: options.title ?? "Select File",
      });
      return paths.length > 0 ? { success: true, data: paths } : { success: false, error: NO_FILES_SELECTED };
    } catch (error) {
      console.error(`${TAG} Failed to open file dialog:`, redactForLog(error));
      return { success: false, error: errorText(error) };
    }
  }
}
