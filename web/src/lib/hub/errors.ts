// The one failure shape every screen reads: the hub's seven codes and the
// client's own two, each with the sentence shown to the operator.

export const hubCodes = [
	'UNAUTHENTICATED',
	'FORBIDDEN',
	'NOT_FOUND',
	'VALIDATION',
	'CONFLICT',
	'UNAVAILABLE',
	'INTERNAL'
] as const;
export type HubCode = (typeof hubCodes)[number];
export type ClientCode = 'unreachable' | 'malformed';
export type ErrorCode = HubCode | ClientCode;

export interface FieldProblem {
	field: string;
	message: string;
}

export interface ApiError {
	code: ErrorCode;
	message: string;
	fields?: FieldProblem[];
	// The hub's own address, which a refusal of a page elsewhere names.
	origin?: string;
}

export type Data = Record<string, unknown>;
export type Result<T> = { ok: true; data: T } | { ok: false; error: ApiError };

export const sentences = {
	unreachable: 'The hub did not answer. Check the VPN client.',
	unreachableHere: 'The hub did not answer. Check that it is running.',
	malformed: "Can't read the hub's answer.",
	tokenUnreadable: 'The access token could not be read.',
	tokenRefused: 'The hub refused the access token. Log in again.',
	liveFailed: 'The live connection to the hub failed.',
	internal: 'The hub could not run the request.'
} as const;

// A hub on loopback that does not answer is not running; any other may be
// out of reach of this network.
export const unreachable = (onLoopback = false): ApiError => ({
	code: 'unreachable',
	message: onLoopback ? sentences.unreachableHere : sentences.unreachable
});
export const malformed = (message: string = sentences.malformed): ApiError => ({ code: 'malformed', message });
export const tokenUnreadable = (): ApiError => ({ code: 'UNAUTHENTICATED', message: sentences.tokenUnreadable });
export const tokenRefused = (): ApiError => ({ code: 'UNAUTHENTICATED', message: sentences.tokenRefused });

export const ok = <T>(data: T): Result<T> => ({ ok: true, data });
export const failed = <T>(error: ApiError): Result<T> => ({ ok: false, error });
