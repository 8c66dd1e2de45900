// The stores the root layout makes once and hands every screen.
import { getContext, setContext } from 'svelte';
import type { Readable } from 'svelte/store';
import type { HubClient } from '$lib/hub/client';
import type { VerdictCache } from '$lib/hub/tokens';
import type { Bridge, Capabilities } from './capabilities';
import type { ExtensionsStore } from './extensions';
import type { PublishingStore } from './publishing';
import type { UpdateChecker } from '$lib/settings/updates';
import type { BuilderStore } from '$lib/builds/store';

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
	// The origin of the hub this front end talks to; the page's own when
	// absent (a browser served by the hub).
	hubOrigin?: string;
	// Whether the hub publishes releases (read with the `builds` capability).
	publishing?: PublishingStore | null;
	// The update checker the layout starts with the `updates` capability.
	updates?: UpdateChecker | null;
	// The release builder of this computer for the hub (with `builds`).
	builds?: BuilderStore | null;
}

const key = Symbol('pelko.shell');

export const provideShell = (shell: Shell) => setContext(key, shell);
export const useShell = () => getContext<Shell>(key);
