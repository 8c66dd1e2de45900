// The stores the root layout makes once and hands every screen.
import { getContext, setContext } from 'svelte';
import type { Readable } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import type { VerdictCache } from '$lib/hub/tokens';
import type { Bridge, Capabilities } from './capabilities';
import type { ExtensionsStore } from './extensions';

export interface Shell {
	client: HubClient;
	extensions: ExtensionsStore;
	clock: Readable<number>;
	capabilities: Capabilities;
	desktop: boolean;
	// The desktop's named commands; absent in a browser.
	bridge?: Bridge | null;
	// The listener verdicts of loopback hub addresses (desktop only).
	verdicts?: VerdictCache | null;
}

const key = Symbol('pelko.shell');

export const provideShell = (shell: Shell) => setContext(key, shell);
export const useShell = () => getContext<Shell>(key);
