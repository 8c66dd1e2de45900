// Where the desktop's start-up guard sends the operator: nowhere while a
// token is kept for the hub, to sign-in when it cannot be read, to the
// first-run welcome when no hub was ever chosen.
export type GuardTarget = '/sign-in' | '/welcome' | null;

export async function desktopGuard(readToken: () => Promise<string | null>, addressSaved: boolean): Promise<GuardTarget> {
	let token: string | null;
	try {
		token = await readToken();
	} catch {
		return '/sign-in';
	}
	if (token !== null && token !== '') return null;
	return addressSaved ? '/sign-in' : '/welcome';
}
