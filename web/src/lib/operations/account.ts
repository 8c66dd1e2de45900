// Signing in and out.
import type { Requester } from '$lib/hub/client';
import { sendFor } from './catalogue';

export interface LoginInput {
	username: string;
	password: string;
	totpCode?: string;
	// The desktop's device mark from an earlier sign-in.
	deviceMark?: string;
}

type Answer = Record<string, unknown>;
const field = (data: Answer, name: string) => data[name] as Answer | null | undefined;

// The token, and the device mark to keep beside it.
export const login = (client: Requester, input: LoginInput) =>
	sendFor(client, 'Login', { input }, (data) => {
		const answer = field(data, 'login');
		const token = answer?.token;
		const deviceMark = answer?.deviceMark;
		return typeof token === 'string' ? { token, deviceMark: typeof deviceMark === 'string' ? deviceMark : '' } : undefined;
	})

export const signInBrowser = (client: Requester, input: LoginInput) =>
	sendFor(client, 'SignInBrowser', { input }, (data) => {
		const expiresAt = field(data, 'signInBrowser')?.expiresAt;
		return typeof expiresAt === 'string' ? expiresAt : undefined;
	});

export const logout = (client: Requester) =>
	sendFor(client, 'Logout', {}, (data) => (typeof data.logout === 'boolean' ? data.logout : undefined));

export const me = (client: Requester) =>
	sendFor(client, 'Me', {}, (data) => {
		const username = field(data, 'me')?.username;
		return typeof username === 'string' ? { username } : undefined;
	});
