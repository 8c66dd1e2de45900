// The builder store of one hub address: whether this computer is enrolled
// as a builder, the worker that runs while it is, and the operator's
// switch: enabling enrols this computer and keeps its builder token in the
// key store, disabling revokes it and forgets it.
import type { Requester } from '$lib/hub/client';
import { failed, malformed, ok, type Result } from '$lib/hub/errors';
import { send, sendFor } from '$lib/operations/catalogue';
import { callCommand, type Bridge } from '$lib/shell/capabilities';
import * as commands from './commands';
import type { BuildJob, ReleaseFile, UploadAddress } from './commands';
import { BuilderWorker, type HubPort, type WorkerClock, type WorkerStatus } from './worker';

export const problems = {
	notEnrolled: 'The hub did not enrol this computer.',
	tokenNotSaved: 'Builder token not saved to the key store.',
	notRevoked: 'Not revoked. Revoke it in the list below.',
	notRevokedHere: 'Not revoked here. Revoke it in the list below.',
	tokenNotDeleted: 'Builder token not deleted from the key store. Turn building off again.',
	tokenNotRead: 'Builder token not read from the key store.',
	noPlatform: 'Platform not detected.'
} as const;

export const fallbackName = 'Pelko builder';
export const idKey = (origin: string) => `pelko.builderId.${origin}`;

export interface Storage {
	getItem(key: string): string | null;
	setItem(key: string, value: string): void;
	removeItem(key: string): void;
}

export interface BuilderStoreOptions {
	origin: string;
	bridge: Bridge | null;
	// The operator's client for the hub.
	operator: Requester;
	// A client that sends the builder token.
	builderClient: (token: () => Promise<string | null>) => Requester;
	// The page's local storage (none where it cannot be read).
	storage?: Storage;
	clock: WorkerClock;
	onChange?: (store: BuilderStore) => void;
}

const present = <T>(value: unknown): T | undefined => (value === undefined || value === null ? undefined : (value as T));
const keystoreCodes = ['unavailable', 'denied', 'caller', 'failed'];

// The builder API on a client with the builder token.
export function hubPort(client: Requester): HubPort {
	const inputs = (files: ReleaseFile[]) => files.map((f) => ({ name: f.name, sha256: f.sha256, size: f.size }));
	return {
		claim: async (platform) => {
			const r = await send(client, 'ClaimBuildJob', { platform });
			if (!r.ok) return r;
			const job = r.data.claimBuildJob;
			return ok((job ?? null) as BuildJob | null);
		},
		report: (id, state, lines, failureReason) =>
			send(client, 'ReportBuildJob', { id, state, logLines: lines, failureReason }),
		uploadUrls: (id, files) =>
			sendFor(client, 'BuildUploadUrls', { id, files: inputs(files) }, (data) =>
				Array.isArray(data.buildUploadUrls) ? (data.buildUploadUrls as UploadAddress[]) : undefined
			),
		reportUploaded: (id, files, feed) => send(client, 'ReportBuildUploaded', { id, files: inputs(files), feed })
	};
}

export class BuilderStore {
	enrolled: boolean | null = null;
	problem: string | null = null;
	busy = false;
	status: WorkerStatus = { kind: 'stopped' };
	private worker: BuilderWorker | null = null;
	private builderToken: string | null = null;
	private operatorToken: string | null = null;

	private readonly listeners = new Set<(store: BuilderStore) => void>();

	constructor(private readonly options: BuilderStoreOptions) {}

	private changed() {
		this.options.onChange?.(this);
		for (const listener of this.listeners) listener(this);
	}

	// Svelte's store contract: told at once, then at every change.
	subscribe(listener: (store: BuilderStore) => void): () => void {
		this.listeners.add(listener);
		listener(this);
		return () => this.listeners.delete(listener);
	}

	private startWorker() {
		if (this.worker?.running) return;
		const client = this.options.builderClient(async () => this.builderToken);
		this.worker = new BuilderWorker({
			bridge: this.options.bridge,
			hub: hubPort(client),
			clock: this.options.clock,
			secrets: () => [this.builderToken, this.operatorToken].filter((s): s is string => typeof s === 'string'),
			onStatus: (status) => {
				this.status = status;
				this.changed();
			}
		});
		this.worker.start();
	}

	private async readOperatorToken() {
		const r = await callCommand<string | null>(this.options.bridge, 'access_token_read', { origin: this.options.origin }, keystoreCodes);
		this.operatorToken = r.ok && typeof r.value === 'string' ? r.value : null;
	}

	async resume(): Promise<void> {
		const r = await callCommand<string | null>(this.options.bridge, 'builder_token_read', { origin: this.options.origin }, keystoreCodes);
		if (!r.ok) {
			this.problem = problems.tokenNotRead;
			this.enrolled = false;
			this.changed();
			return;
		}
		this.enrolled = typeof r.value === 'string' && r.value !== '';
		if (this.enrolled) {
			this.builderToken = r.value;
			await this.readOperatorToken();
			this.startWorker();
		}
		this.changed();
	}

	private async machineName(): Promise<string> {
		const server = await sendFor(this.options.operator, 'VpnLoginServer', {}, (d) =>
			typeof d.vpnLoginServer === 'string' ? d.vpnLoginServer : undefined
		);
		if (!server.ok) return fallbackName;
		const machine = await callCommand<{ name?: unknown }>(this.options.bridge, 'this_machine_read', { loginServer: server.data });
		return machine.ok && typeof machine.value?.name === 'string' && machine.value.name !== '' ? machine.value.name : fallbackName;
	}

	async enable(): Promise<void> {
		if (this.busy || this.enrolled === true) return;
		this.busy = true;
		this.problem = null;
		this.changed();
		try {
			const check = await commands.toolsCheck(this.options.bridge);
			if (!check.ok) {
				this.problem = problems.noPlatform;
				return;
			}
			const name = await this.machineName();
			const enrolment = await sendFor(
				this.options.operator,
				'EnrolBuilder',
				{ name, platform: { os: check.value.os, arch: check.value.arch } },
				(d) => present<{ builder: { id: string }; token: string }>(d.enrolBuilder)
			);
			if (!enrolment.ok || typeof enrolment.data.token !== 'string' || typeof enrolment.data.builder?.id !== 'string') {
				this.problem = problems.notEnrolled;
				return;
			}
			const { token, builder } = enrolment.data;
			const saved = await callCommand<null>(this.options.bridge, 'builder_token_write', { origin: this.options.origin, token }, keystoreCodes);
			if (!saved.ok) {
				this.problem = problems.tokenNotSaved;
				await send(this.options.operator, 'RevokeBuilder', { id: builder.id });
				return;
			}
			this.options.storage?.setItem(idKey(this.options.origin), builder.id);
			this.builderToken = token;
			await this.readOperatorToken();
			this.enrolled = true;
			this.startWorker();
		} finally {
			this.busy = false;
			this.changed();
		}
	}

	async disable(): Promise<void> {
		if (this.busy) return;
		this.busy = true;
		this.problem = null;
		this.changed();
		try {
			await this.worker?.stop();
			const id = (this.options.storage?.getItem(idKey(this.options.origin)) ?? null);
			if (id === null) {
				this.problem = problems.notRevokedHere;
			} else {
				const revoked = await send(this.options.operator, 'RevokeBuilder', { id });
				if (!revoked.ok && revoked.error.code !== 'NOT_FOUND') this.problem = problems.notRevoked;
			}
			await this.forgetHere();
		} finally {
			this.busy = false;
			this.changed();
		}
	}

	// The list revoked the builder recorded here: the same clean-up.
	async revokedElsewhere(id: string): Promise<void> {
		if ((this.options.storage?.getItem(idKey(this.options.origin)) ?? null) !== id) return;
		await this.forgetHere();
		this.changed();
	}

	private async forgetHere(): Promise<void> {
		await this.worker?.stop();
		const cleared = await callCommand<null>(this.options.bridge, 'builder_token_clear', { origin: this.options.origin }, keystoreCodes);
		if (!cleared.ok) {
			this.problem = problems.tokenNotDeleted;
			return;
		}
		this.options.storage?.removeItem(idKey(this.options.origin));
		this.builderToken = null;
		this.operatorToken = null;
		this.worker = null;
		this.enrolled = false;
		this.status = { kind: 'stopped' };
	}
}

// The hub's builders, for the list of the row.
export interface BuilderRow {
	id: string;
	name: string;
	platform: { os: string; arch: string };
	online: boolean;
}

export async function readBuilders(client: Requester): Promise<Result<BuilderRow[]>> {
	const r = await send(client, 'Builders', {});
	if (!r.ok) return r;
	return Array.isArray(r.data.builders) ? ok(r.data.builders as BuilderRow[]) : failed(malformed());
}
