// The documents the front end sends, prepared at build time: a use is a
// lookup by name, never a parse.
import { documents, pending } from 'virtual:pelko/catalogue';
import type { HubClient, Requester } from '$lib/hub/client';
import type { Observer } from '$lib/hub/socket';
import { failed, malformed, ok, type ApiError, type Data, type Result } from '$lib/hub/errors';

export type OperationKind = 'query' | 'mutation' | 'subscription';

// Names of documents whose hub area is not served yet.
export const pendingDocuments: ReadonlySet<string> = new Set(pending);

export function documentText(name: string): string {
	const document = documents[name];
	if (!document) throw new Error(`${name} is not in the operation catalogue`);
	return document.text;
}

export function documentKind(name: string): OperationKind | undefined {
	return documents[name]?.kind;
}

export const operationNames = (): string[] => Object.keys(documents);

// The hub's own deadlines for the operations that have it reach a device:
// a connection test (10 s for SSH, 8 s for a desktop), and a wake through the
// site's relay (opening the relay's SSH link 10 s, wakeonlan 10 s, closing
// 1 s), which a session start may run first.
const wakeThroughRelayMs = 21_000;
const forgeReadMs = 60_000;
const forgeChangeMs = 120_000;
export const deviceWorkMs: Readonly<Record<string, number>> = {
	TestConnection: 10_000,
	TestRemoteConnection: 10_000,
	WakeDevice: wakeThroughRelayMs,
	StartSession: wakeThroughRelayMs,
	// A test notice waits at most 8 s for the channel's far side.
	SendTestNotification: 8_000,
	// A live read of GitHub may wait 30 s for the hub's read lane and 20 s
	// for GitHub itself: slow is not the same as out of reach.
	...Object.fromEntries(
		[
			'ForgeCommits',
			'ForgeBranches',
			'ForgeReleases',
			'ForgeCodeDirectory',
			'ForgeCodeFile',
			'ForgeWorkflows',
			'ForgeWorkflowRuns',
			'ForgePullRequests',
			'ForgeIssues',
			'ForgeIssueComments'
		].map((name) => [name, forgeReadMs])
	),
	// A change is answered only after GitHub made it and it was read back (the
	// change lane up to 30 s, the token and the request 20 s each), and the
	// hub finishes it even when nobody waits: a retry after a client's
	// deadline would make it twice. A bulk merge starts turns for up to 90 s.
	...Object.fromEntries(
		[
			'ForgeRerunWorkflowRun',
			'ForgeRerunFailedWorkflowJobs',
			'ForgeCancelWorkflowRun',
			'ForgeDispatchWorkflow',
			'ForgeMergePullRequest',
			'ForgeCreateIssue',
			'ForgeAddIssueComment',
			'ForgeSetIssueOpen'
		].map((name) => [name, forgeChangeMs])
	),
	ForgeMergePullRequests: 180_000,
	// The hub first mints an installation token with the new key (10 s to
	// connect, 20 s for the request).
	ConnectGithubApp: 40_000
};

// Fields of a document that may fail on their own while the rest stands:
// a commit's checks cost GitHub reads of their own, and while GitHub limits
// the hub a page of commits kept from before still shows, without them. A
// pull request's mergeability is one more read of its own as well.
export const nullableFailures: Readonly<Record<string, readonly string[]>> = {
	ForgeCommits: ['checks'],
	ForgePullRequests: ['mergeability', 'checks']
};

export function send(client: Requester, name: string, variables: object = {}): Promise<Result<Data>> {
	const work = deviceWorkMs[name];
	const alone = nullableFailures[name];
	if (work === undefined && alone === undefined) return client.request(documentText(name), variables);
	return client.request(documentText(name), variables, {
		...(work === undefined ? {} : { deviceWorkMs: work }),
		...(alone === undefined ? {} : { nullableFailures: alone })
	});
}

// Sends a document and maps its data to what the screen wants; an answer
// without the expected shape is one the client cannot read.
export async function sendFor<T>(
	client: Requester,
	name: string,
	variables: object,
	pick: (data: Data) => T | undefined
): Promise<Result<T>> {
	const answer = await send(client, name, variables);
	if (!answer.ok) return answer;
	const value = pick(answer.data);
	return value === undefined ? failed(malformed()) : ok(value);
}

export interface TypedObserver<T> {
	next(value: T): void;
	error(error: ApiError): void;
	complete?(): void;
	// As the hub client's Observer: gone out to the hub, and lost with its connection.
	opened?(): void;
	lost?(stopping: boolean): void;
}

export function subscribeFor<T>(
	client: HubClient,
	name: string,
	variables: object,
	pick: (data: Data) => T | undefined,
	observer: TypedObserver<T>
): () => void {
	let stop = () => {};
	const inner: Observer = {
		next(data) {
			const value = pick(data);
			if (value === undefined) {
				stop();
				observer.error(malformed());
			} else observer.next(value);
		},
		error: (error) => observer.error(error),
		complete: () => observer.complete?.(),
		opened: () => observer.opened?.(),
		lost: (stopping) => observer.lost?.(stopping)
	};
	stop = client.subscribe(documentText(name), variables, inner);
	return stop;
}
