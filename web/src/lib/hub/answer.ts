// Reading a GraphQL answer, from an HTTP body or a socket's `next` payload,
// into data or one ApiError. The first error decides.
import { failed, hubCodes, malformed, ok, sentences, type ApiError, type Data, type FieldProblem, type HubCode, type Result } from './errors';

const isObject = (value: unknown): value is Record<string, unknown> =>
	typeof value === 'object' && value !== null && !Array.isArray(value);

function readError(entry: unknown): ApiError {
	if (!isObject(entry) || typeof entry.message !== 'string') return malformed();
	const message = entry.message;
	const extensions = isObject(entry.extensions) ? entry.extensions : {};
	const code = extensions.code;
	if (code === 'VALIDATION') {
		const list = extensions.fields ?? [];
		if (!Array.isArray(list)) return malformed();
		const fields: FieldProblem[] = [];
		for (const item of list) {
			if (!isObject(item) || typeof item.field !== 'string' || typeof item.message !== 'string') return malformed();
			fields.push({ field: item.field, message: item.message });
		}
		return { code: 'VALIDATION', message, fields };
	}
	if (typeof code === 'string' && (hubCodes as readonly string[]).includes(code)) {
		return typeof extensions.origin === 'string' ? { code: code as HubCode, message, origin: extensions.origin } : { code: code as HubCode, message };
	}
	return { code: 'INTERNAL', message: message === '' ? sentences.internal : message };
}

// An error at a field the request lets fail alone (its path ends there).
const failsAlone = (entry: unknown, fields: readonly string[]) =>
	isObject(entry) && Array.isArray(entry.path) && entry.path.length > 0 && fields.includes(entry.path[entry.path.length - 1]);

// A parsed JSON answer; `nullableFailures` names the fields whose errors
// leave the rest of the data standing.
export function readAnswer(body: unknown, nullableFailures: readonly string[] = []): Result<Data> {
	if (!isObject(body)) return failed(malformed());
	const { errors, data } = body;
	if (errors !== undefined) {
		if (!Array.isArray(errors)) return failed(malformed());
		const alone = nullableFailures.length > 0 && isObject(data) && errors.every((e) => failsAlone(e, nullableFailures));
		if (errors.length > 0 && !alone) return failed(readError(errors[0]));
	}
	if (!isObject(data)) return failed(malformed());
	return ok(data);
}

// An answer as text; text that is not JSON cannot be read.
export function readAnswerText(text: string, nullableFailures: readonly string[] = []): Result<Data> {
	let body: unknown;
	try {
		body = JSON.parse(text);
	} catch {
		return failed(malformed());
	}
	return readAnswer(body, nullableFailures);
}
