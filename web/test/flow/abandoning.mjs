// A test host that does not come up leaves nothing behind: what runs in its
// namespace is killed, and the namespace goes with its link and its folder.
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';

const netns = new URL('../../../scripts/netns', import.meta.url).pathname;

// A wrapper for the host's waits: one that fails takes the host down first.
export function abandoning(name, dir) {
	const abandon = () => {
		try {
			execFileSync('sh', ['-c', `ip netns pids ${name} | xargs -r kill -KILL`]);
		} catch {
			// nothing left
		}
		execFileSync(netns, ['down', name]);
		rmSync(dir, { recursive: true, force: true });
	};
	return async (wait) => {
		try {
			return await wait;
		} catch (failure) {
			abandon();
			throw failure;
		}
	};
}
