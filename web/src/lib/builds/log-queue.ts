// The job log's queue on the builder: the newest 20,000 cleaned lines wait
// for the next report, which takes at most 1000 of them (the first line
// saying how many were dropped meanwhile); only the batch that reaches the
// end of the queue as it stood when the send began carries the state.

export const queueLimit = 20_000;
export const batchLimit = 1000;

export type SendOutcome = 'sent' | 'lost' | 'unreachable';

export interface Report {
	lines: string[];
	state: string | null;
	failureReason: string | null;
}

export type Sender = (report: Report) => Promise<SendOutcome>;

interface Queued {
	seq: number;
	text: string;
}

export const droppedLine = (n: number) => `[${n} earlier lines were not sent]`;

export class LogQueue {
	private lines: Queued[] = [];
	private head = 0;
	private nextSeq = 0;
	private dropped = 0;

	push(text: string): void {
		this.lines.push({ seq: this.nextSeq++, text });
		if (this.lines.length - this.head > queueLimit) {
			this.head++;
			this.dropped++;
		}
		// Let go of the dropped part now and then.
		if (this.head > queueLimit) {
			this.lines = this.lines.slice(this.head);
			this.head = 0;
		}
	}

	get size(): number {
		return this.lines.length - this.head;
	}

	get droppedCount(): number {
		return this.dropped;
	}

	// Sends batches until the final one is sent, or a send fails.
	async flush(send: Sender, state: string | null = null, failureReason: string | null = null): Promise<SendOutcome> {
		const end = this.nextSeq;
		for (;;) {
			const dropped = this.dropped;
			const batch: string[] = dropped > 0 ? [droppedLine(dropped)] : [];
			let last = -1;
			for (let i = this.head; i < this.lines.length && batch.length < batchLimit; i++) {
				const line = this.lines[i]!;
				if (line.seq >= end) break;
				batch.push(line.text);
				last = line.seq;
			}
			const final = last === -1 ? true : last + 1 >= end;
			const outcome = await send({
				lines: batch,
				state: final ? state : null,
				failureReason: final ? failureReason : null
			});
			if (outcome !== 'sent') return outcome;
			this.dropped -= dropped;
			while (this.head < this.lines.length && this.lines[this.head]!.seq <= last) this.head++;
			if (final) return 'sent';
		}
	}
}
