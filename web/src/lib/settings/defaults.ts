// The default check settings form: four whole numbers edited as text, each
// within its bounds.
import type { CheckDefaults } from '$lib/operations/checks';

export type DefaultsKey = keyof CheckDefaults;

export interface DefaultsField {
	key: DefaultsKey;
	label: string;
	min: number;
	max: number;
	leadIn: string;
}

export const defaultsFields: DefaultsField[] = [
	{ key: 'intervalSeconds', label: 'Interval (seconds)', min: 10, max: 86400, leadIn: 'Enter an interval in seconds' },
	{ key: 'retries', label: 'Retries before Down', min: 0, max: 10, leadIn: 'Enter the retries' },
	{ key: 'retryIntervalSeconds', label: 'Retry interval (seconds)', min: 5, max: 3600, leadIn: 'Enter a retry interval in seconds' },
	{ key: 'degradedThresholdMs', label: 'Degraded threshold (ms)', min: 1, max: 600000, leadIn: 'Enter a threshold in ms' }
];

export const allowedHint = (f: DefaultsField) => `Allowed ${f.min} to ${f.max}.`;
export const outOfBounds = (f: DefaultsField) => `${f.leadIn} from ${f.min} to ${f.max}.`;

// The number a text gives when it is 1 to 10 digits within the bounds.
export function allowedValue(text: string, f: DefaultsField): number | null {
	const trimmed = text.trim();
	if (!/^\d{1,10}$/.test(trimmed)) return null;
	const n = Number(trimmed);
	return n >= f.min && n <= f.max ? n : null;
}

export type DefaultsTexts = Record<DefaultsKey, string>;

export const textsOf = (d: CheckDefaults): DefaultsTexts => ({
	intervalSeconds: String(d.intervalSeconds),
	retries: String(d.retries),
	retryIntervalSeconds: String(d.retryIntervalSeconds),
	degradedThresholdMs: String(d.degradedThresholdMs)
});

// All four at once: the problems by field, or the values to send.
export function checkDefaults(texts: DefaultsTexts): { problems: Partial<Record<DefaultsKey, string>> } | { values: CheckDefaults } {
	const problems: Partial<Record<DefaultsKey, string>> = {};
	const values: Partial<CheckDefaults> = {};
	for (const f of defaultsFields) {
		const n = allowedValue(texts[f.key], f);
		if (n === null) problems[f.key] = outOfBounds(f);
		else values[f.key] = n;
	}
	return Object.keys(problems).length > 0 ? { problems } : { values: values as CheckDefaults };
}
