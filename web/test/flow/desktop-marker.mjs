// The desktop's main view stood in for in the flows' chromium: the page
// gets the desktop's marker with the capabilities given, and each command it
// calls is answered by the flow's `answer(name, args)`, which gives
// `ok(value)`, `err(code, message)` or, for a command the shell does not
// know, `unknown(name)`. Every call is kept in `calls`. With `hubAddress`
// every page starts with that hub saved, as a desktop that chose it has.
export const ok = (value) => ({ ok: value });
export const err = (code, message) => ({ err: message === undefined ? { code } : { code, message } });
export const unknown = (name) => ({ shell: `command ${name} not found` });

export async function desktopMarker(page, capabilities, answer, { hubAddress = null } = {}) {
	const calls = [];
	await page.exposeFunction('__pelkoCommand', async (name, argsText) => {
		const args = JSON.parse(argsText);
		calls.push({ name, args });
		return JSON.stringify(await answer(name, args));
	});
	await page.addInitScript((served) => {
		const listeners = new Map();
		let next = 1;
		const invoke = (cmd, args) =>
			window.__pelkoCommand(String(cmd), JSON.stringify(args ?? {})).then((reply) => {
				const r = JSON.parse(reply);
				if ('ok' in r) return r.ok;
				if ('err' in r) throw r.err;
				throw r.shell;
			});
		window.__PELKO_DESKTOP__ = Object.freeze({
			version: '0.0.0',
			capabilities: Object.freeze(served),
			invoke,
			listen(event, fn) {
				const id = next++;
				listeners.set(id, { event, fn });
				return Promise.resolve(id);
			},
			unlisten(id) {
				listeners.delete(id);
				return Promise.resolve(null);
			},
			deliver(event, payload) {
				for (const l of listeners.values()) if (l.event === event) l.fn({ event, payload });
			}
		});
	}, capabilities);
	if (hubAddress !== null) await page.addInitScript((origin) => localStorage.setItem('pelko.hubAddress', origin), hubAddress);
	return {
		calls,
		called: (name) => calls.filter((c) => c.name === name),
		deliver: (event, payload) => page.evaluate(([e, p]) => window.__PELKO_DESKTOP__.deliver(e, p), [event, payload])
	};
}
