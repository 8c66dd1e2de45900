// Desktop features the screens consult before offering them, and the way
// screens call the desktop's named commands.

export interface Capabilities {
	keyStore: boolean;
	webViewTabs: boolean;
	popOut: boolean;
	updates: boolean;
	processLog: boolean;
	thisMachine: boolean;
	systemSettings: boolean;
	builds: boolean;
	mcpPermissions: boolean;
	commandLine: boolean;
	stayAwake: boolean;
	localHub: boolean;
	overlayTitleBar: boolean;
}

const isMac = (userAgent: string) => /Macintosh|Mac OS X/.test(userAgent) && !/iPhone|iPod|iPad/.test(userAgent);

export function capabilities(desktop: boolean, userAgent: string): Capabilities {
	const mac = desktop && isMac(userAgent);
	return {
		keyStore: desktop,
		webViewTabs: desktop,
		popOut: false,
		updates: desktop,
		processLog: desktop,
		thisMachine: desktop,
		systemSettings: mac,
		builds: desktop,
		mcpPermissions: desktop,
		commandLine: desktop,
		stayAwake: desktop,
		localHub: desktop,
		overlayTitleBar: mac
	};
}

export interface CommandError {
	code: string;
	message: string;
}

export type CommandResult<T> = { ok: true; value: T } | { ok: false; error: CommandError };

// The desktop bridge, when the page runs inside the desktop app.
export interface Bridge {
	invoke(name: string, args: object): Promise<unknown>;
	// The shell's events (absent where the shell sends none).
	listen?(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<number>;
	unlisten?(id: number): Promise<unknown>;
}

// Listens to a shell event until the returned function is called; a
// listener set up only after that is taken down at once.
export function listenTo(bridge: Bridge | null, event: string, handler: (payload: unknown) => void): () => void {
	if (!bridge?.listen) return () => {};
	let ended = false;
	let id: number | null = null;
	bridge.listen(event, (message) => {
		if (!ended) handler(message.payload);
	}).then(
		(given) => {
			id = given;
			if (ended) void bridge.unlisten?.(given).catch(() => {});
		},
		() => {}
	);
	return () => {
		if (ended) return;
		ended = true;
		if (id !== null) void bridge.unlisten?.(id).catch(() => {});
	};
}

export const notDesktop: CommandError = { code: 'not-desktop', message: 'This needs the Pelko desktop app.' };

// Calls a named command; outside the desktop it answers "not-desktop" at
// once, and a failure without a known code counts as "failed".
export async function callCommand<T>(bridge: Bridge | null, name: string, args: object, known: readonly string[] = []): Promise<CommandResult<T>> {
	if (!bridge) return { ok: false, error: notDesktop };
	try {
		return { ok: true, value: (await bridge.invoke(name, args)) as T };
	} catch (failure) {
		const code = typeof failure === 'object' && failure !== null ? (failure as { code?: unknown }).code : undefined;
		const message = typeof failure === 'object' && failure !== null ? (failure as { message?: unknown }).message : undefined;
		if (typeof code === 'string' && known.includes(code)) {
			return { ok: false, error: { code, message: typeof message === 'string' ? message : '' } };
		}
		return { ok: false, error: { code: 'failed', message: typeof message === 'string' ? message : 'the command failed' } };
	}
}
