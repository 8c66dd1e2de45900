// Signing out from settings: the hub ends the sign-in, and in the desktop
// app the kept access token is cleared too.
import type { HubClient } from '$lib/hub/client';
import type { Result } from '$lib/hub/errors';
import { clearToken } from '$lib/hub/tokens';
import { logout } from '$lib/operations/account';
import type { Bridge } from '$lib/shell/capabilities';

export interface SignOutParts {
	logout(): Promise<Result<boolean>>;
	desktop: boolean;
	// Clears the access token kept for the hub address (desktop only).
	clearToken(): Promise<boolean>;
}

export async function signOut(parts: SignOutParts): Promise<{ ok: true } | { ok: false; message: string }> {
	let answer: Result<boolean> | null;
	try {
		answer = await parts.logout();
	} catch {
		answer = null;
	}
	const confirmed = answer !== null && (answer.ok || answer.error.code === 'UNAUTHENTICATED');
	if (!parts.desktop) {
		return confirmed ? { ok: true } : { ok: false, message: 'The hub did not confirm the sign-out, so this browser may still be signed in. Retry.' };
	}
	let cleared = false;
	try {
		cleared = await parts.clearToken();
	} catch {
		cleared = false;
	}
	if (cleared) return { ok: true };
	const succeeded = answer !== null && answer.ok;
	return {
		ok: false,
		message: succeeded ? 'Signed out, but the key store kept the access token.' : 'The hub did not confirm the sign-out, and the key store kept the access token.'
	};
}

// The procedure over the shell's hub client and key store, as Account's
// "Sign out" and Hub's "Change hub" run it.
export function signOutOf(client: HubClient, bridge: Bridge | null, desktop: boolean) {
	return signOut({
		logout: () => logout(client),
		desktop,
		clearToken: async () => {
			await clearToken(bridge, client.address);
			return true;
		}
	});
}
