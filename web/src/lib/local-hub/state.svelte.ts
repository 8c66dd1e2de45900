// The settings page's view of the hub on this computer: the last status,
// starting and stopping it with the listener verdicts forgotten around the
// change, and the wait for a started hub.
import type { VerdictCache } from '$lib/hub/tokens';
import { classify, readyOrigin, type LocalHub, type LocalHubStatus } from './local-hub';

export const statusPollMs = 1_000;

export class LocalHubState {
	status: LocalHubStatus | null = $state(null);
	busy = $state(false);
	problem: string | null = $state(null);
	ended = false;

	constructor(
		private readonly hub: LocalHub,
		private readonly verdicts: VerdictCache | null,
		private readonly wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
	) {}

	get origin(): string | null {
		return readyOrigin(this.status);
	}

	private forget() {
		const origin = this.origin;
		if (origin) this.verdicts?.drop(origin);
	}

	async open() {
		const answer = await this.hub.status();
		if (this.ended) return;
		if (answer.ok) this.status = answer.value;
		else this.problem = answer.message;
	}

	// Reads the status once; true when it was read.
	private async read(): Promise<boolean> {
		const answer = await this.hub.status();
		if (this.ended) return false;
		if (!answer.ok) {
			this.problem = answer.message;
			return false;
		}
		this.status = answer.value;
		return true;
	}

	async change(kind: 'start' | 'stop') {
		if (this.busy) return;
		this.busy = true;
		this.problem = null;
		this.forget();
		const done = kind === 'start' ? await this.hub.start() : await this.hub.stop();
		this.forget();
		if (!done.ok) this.problem = done.message;
		if (kind === 'stop') {
			await this.read();
		} else if (done.ok) {
			while (!this.ended && (await this.read())) {
				const kind = classify(this.status!);
				if (kind === 'ready' || kind === 'blocked') break;
				await this.wait(statusPollMs);
			}
		}
		this.forget();
		this.busy = false;
	}
}
