import { type InputHTMLAttributes, useState } from "react";

export interface NumberFieldProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "value" | "defaultValue" | "onChange"> {
  /** The number the field stands for; null shows an empty field. */
  value: number | null;
  /** Reads what was typed; null when it gives no number. */
  parse: (entry: string) => number | null;
  /** Every keystroke, with the entry as read. */
  onValueChange: (value: number | null) => void;
}

const format = (value: number | null): string => (value === null ? "" : String(value));

/**
 * A number field whose text, while it has the focus, is exactly what the user typed: the
 * value it reports may come back from the store changed (a fallback for an emptied field),
 * and putting that under the caret would mix it with the next keys. Without the focus it
 * shows `value`, so an entry the store refused or replaced shows what was stored.
 */
export function NumberField({ value, parse, onValueChange, onFocus, onBlur, ...inputProps }: NumberFieldProps) {
  // The text being typed; null while the field is not being edited.
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      {...inputProps}
      type="number"
      value={draft ?? format(value)}
      onFocus={(event) => {
        setDraft(format(value));
        onFocus?.(event);
      }}
      onChange={(event) => {
        setDraft(event.target.value);
        onValueChange(parse(event.target.value));
      }}
      onBlur={(event) => {
        setDraft(null);
        onBlur?.(event);
      }}
    />
  );
}
