// The delayed placeholder of a load, for a screen's own if-chain: nothing for
// the load's first 300 ms, then the placeholder for at least 500 ms.
// `waiting` holds while either does, so what the load brings shows only once
// the placeholder has gone, and a fast load never flashes one.
import { placeholders } from '$lib/devices/refetch';

export function delayedPlaceholder(loading: () => boolean) {
	let shown = $state(false);
	const timing = placeholders((on) => (shown = on));
	let was = false;
	$effect(() => {
		const now = loading();
		if (now === was) return;
		was = now;
		if (now) timing.start();
		else timing.finish();
	});
	$effect(() => () => timing.stop());
	return {
		get shown() {
			return shown;
		},
		get waiting() {
			return shown || loading();
		}
	};
}
