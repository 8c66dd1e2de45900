// The issues list's words and rules: row texts, the comment box, closing
// and reopening, and the new issue form's limits.
import type { Issue } from '$lib/operations/forge';

export const commentCount = (count: number) => (count === 1 ? '1 comment' : `${count} comments`);

export const commentReady = (text: string, sending: boolean) => !sending && text.trim() !== '';

// Closing says it was done; an issue closed either way can be reopened.
export const openChange = (issue: Issue) => (issue.open ? { label: 'Close as done', open: false } : { label: 'Reopen', open: true });

export const titleLimit = 256;
export const descriptionLimit = 65_536;

// Lengths as the hub counts them: characters, not UTF-16 units.
const characters = (text: string) => [...text].length;

export interface NewIssueCheck {
	title: string | null;
	description: string | null;
}

export function newIssueProblems(title: string, description: string): NewIssueCheck {
	const trimmed = characters(title.trim());
	return {
		title: trimmed === 0 ? 'Give the issue a title.' : trimmed > titleLimit ? 'The title is at most 256 characters.' : null,
		description: characters(description) > descriptionLimit ? 'The description is at most 65,536 characters.' : null
	};
}

export const newIssueReady = (title: string, description: string) => {
	const problems = newIssueProblems(title, description);
	return problems.title === null && problems.description === null;
};

// An empty description is none at all.
export const newIssueInput = (repository: string, title: string, description: string) => ({
	repository,
	title: title.trim(),
	body: description.trim() === '' ? null : description
});
