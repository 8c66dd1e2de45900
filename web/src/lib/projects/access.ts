// Whether a repository's live tabs can be read, and the sentence when not.
import type { RepositoryAccess } from '$lib/operations/forge';
import type { ProjectRepository } from '$lib/operations/projects';

export const gateSentences: Record<Exclude<RepositoryAccess, 'READY'>, { title: string; line: string }> = {
	NOT_CONNECTED: { title: 'Not connected', line: 'Connect GitHub in Settings, Integrations.' },
	NEEDS_RECONNECT: { title: 'GitHub refused the key', line: 'Reconnect its account in Settings, Integrations.' },
	PAUSED: { title: 'Account paused', line: 'Resume its account in Settings, Integrations.' },
	LEFT_OUT: { title: 'Left out', line: 'Restore it on the Overview tab.' },
	GONE: { title: 'No longer on GitHub', line: 'The connection no longer lists this repository.' }
};

// A repository the hub did not answer for counts as not connected.
export function gateOf(access: Map<string, RepositoryAccess>, repositoryId: string): { title: string; line: string } | null {
	const value = access.get(repositoryId) ?? 'NOT_CONNECTED';
	return value === 'READY' ? null : (gateSentences[value as keyof typeof gateSentences] ?? gateSentences.NOT_CONNECTED);
}

export const liveRepositories = (repositories: ProjectRepository[]) => repositories.filter((r) => !r.leftOut && !r.gone);
