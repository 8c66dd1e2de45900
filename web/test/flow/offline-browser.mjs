// Chromium's switches for the flows and benchmarks: the browser looks up no
// name but the ones a flow maps itself. Left alone, chromium asks the
// machine's name server for accounts.google.com and others in the
// background, dozens of times a flow, and those questions leave the machine.

const resolverSwitch = '--host-resolver-rules=';

// Every other name fails at once; loopback and the test hosts' addresses
// (198.51.100.0/24, 2001:db8::/32) are taken as written. The rules see an
// address literal too, an IPv6 one without its brackets.
const offlineRules = 'MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ::1, EXCLUDE localhost, EXCLUDE 198.51.100.*, EXCLUDE 2001:db8:*';

// The base switches with `args` after them, the resolver rules `args` give
// coming first in the one rule list chromium reads (it takes the last
// switch of a name only).
export function chromiumArgs(args = []) {
	const own = args.filter((a) => a.startsWith(resolverSwitch)).map((a) => a.slice(resolverSwitch.length));
	const rest = args.filter((a) => !a.startsWith(resolverSwitch));
	return ['--no-sandbox', '--disable-3d-apis', ...rest, `${resolverSwitch}${[...own, offlineRules].join(', ')}`];
}
