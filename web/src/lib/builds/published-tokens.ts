// The tokens that code hosts, chat and cloud services mark with a prefix
// they publish (GitHub's ghp_, GitLab's glpat-, Slack's xoxb-, Stripe's
// sk_live_, npm's npm_...), rule for rule as the hub finds them: wherever
// one stands in a line, with the characters and the length its service
// gives it, it becomes the marker.

import { redacted } from './log-text';

// The characters after a prefix: letters and digits, and with them _ (word),
// _ and - (url) or - (dashed).
type Alphabet = 'alnum' | 'word' | 'url' | 'dashed';

// One service's token: its prefix, the characters after it and how many at
// least. A joiner joins two runs of those characters into one token (the
// dots of GitLab's routable tokens); `holds` is a mark every such token
// holds after its prefix; `digit` that every one holds a digit, where the
// characters and length alone would also fit a word or a name.
interface Shape {
	prefix: string;
	alphabet: Alphabet;
	shortest: number;
	joiner?: string;
	holds?: string;
	digit?: boolean;
}

const gitlab = (prefix: string): Shape => ({ prefix, alphabet: 'url', shortest: 20, joiner: '.' });
const slack = (prefix: string): Shape => ({ prefix, alphabet: 'dashed', shortest: 20, digit: true });

// The prefixes each service lists for its tokens. Longer prefixes come
// before the shorter ones they begin with.
const shapes: readonly Shape[] = [
	// age's secret keys: Bech32 in capitals after their prefix.
	{ prefix: 'AGE-SECRET-KEY-1', alphabet: 'alnum', shortest: 58 },
	// GitHub: personal, OAuth, user-to-server, server-to-server and refresh
	// tokens, 36 characters after the prefix; fine-grained personal tokens,
	// 82.
	...['ghp_', 'gho_', 'ghu_', 'ghs_', 'ghr_'].map((prefix): Shape => ({ prefix, alphabet: 'alnum', shortest: 36 })),
	{ prefix: 'github_pat_', alphabet: 'word', shortest: 82 },
	// GitLab's table of token prefixes (personal, project and group access,
	// OAuth application secrets, deploy, runner, CI/CD job, trigger, feed,
	// incoming mail, agent, workspace, SCIM and feature flag tokens), and
	// the runner registration tokens it used to give.
	...['glpat-', 'gloas-', 'gldt-', 'glrtr-', 'glrt-', 'glcbt-', 'glptt-', 'glft-', 'glimt-', 'glagent-', 'glwt-', 'glsoat-', 'glffct-'].map(gitlab),
	{ prefix: 'GR1348941', alphabet: 'url', shortest: 20 },
	// Slack: bot, user, workspace, refresh, legacy, configuration and
	// app-level tokens; their numbered parts always hold digits.
	...['xoxe.', 'xoxa-', 'xoxb-', 'xoxe-', 'xoxo-', 'xoxp-', 'xoxr-', 'xoxs-', 'xapp-'].map(slack),
	// Stripe: secret and restricted keys, live and test.
	...['sk_live_', 'sk_test_', 'rk_live_', 'rk_test_'].map((prefix): Shape => ({ prefix, alphabet: 'alnum', shortest: 24 })),
	// npm access tokens.
	{ prefix: 'npm_', alphabet: 'alnum', shortest: 36 },
	// PyPI API tokens: a macaroon whose first bytes are always the same.
	{ prefix: 'pypi-AgE', alphabet: 'url', shortest: 50 },
	// Google API keys.
	{ prefix: 'AIza', alphabet: 'url', shortest: 35 },
	// Anthropic API keys, then OpenAI's project, service account and admin
	// keys, and its older keys, which hold "OpenAI" in base64.
	...['sk-ant-', 'sk-proj-', 'sk-svcacct-', 'sk-admin-'].map((prefix): Shape => ({ prefix, alphabet: 'url', shortest: 40, digit: true })),
	{ prefix: 'sk-', alphabet: 'alnum', shortest: 40, holds: 'T3BlbkFJ' },
	// HashiCorp Vault: service, batch and recovery tokens.
	...['hvs.', 'hvb.', 'hvr.'].map((prefix): Shape => ({ prefix, alphabet: 'url', shortest: 24, digit: true })),
	// Docker Hub personal access tokens.
	{ prefix: 'dckr_pat_', alphabet: 'url', shortest: 27 },
	// DigitalOcean personal, OAuth and refresh tokens, and Sentry's user
	// tokens: 64 hex digits after the prefix, as a digest after a name is
	// written, which only the prefix tells apart.
	...['dop_v1_', 'doo_v1_', 'dor_v1_', 'sntryu_'].map((prefix): Shape => ({ prefix, alphabet: 'alnum', shortest: 64 })),
	// SendGrid's API keys (two parts joined by a dot), Hugging Face's
	// tokens, Shopify's access, shared secret, custom app and private app
	// tokens, Databricks' personal tokens, Heroku's, Pulumi's and CircleCI's
	// personal tokens, Bitbucket's app passwords, Mailgun's API keys and
	// Twilio's API key ids, each as its service writes it.
	{ prefix: 'SG.', alphabet: 'url', shortest: 60, joiner: '.' },
	{ prefix: 'hf_', alphabet: 'alnum', shortest: 30 },
	...['shpat_', 'shpss_', 'shpca_', 'shppa_'].map((prefix): Shape => ({ prefix, alphabet: 'alnum', shortest: 32 })),
	{ prefix: 'dapi', alphabet: 'alnum', shortest: 32, digit: true },
	{ prefix: 'HRKU-', alphabet: 'url', shortest: 40 },
	{ prefix: 'pul-', alphabet: 'alnum', shortest: 40 },
	{ prefix: 'CCIPAT_', alphabet: 'url', shortest: 40 },
	{ prefix: 'ATBB', alphabet: 'alnum', shortest: 28, digit: true },
	{ prefix: 'key-', alphabet: 'alnum', shortest: 32, digit: true },
	{ prefix: 'SK', alphabet: 'alnum', shortest: 32, digit: true }
];

const alphabets: Record<Alphabet, RegExp> = {
	alnum: /^[A-Za-z0-9]$/,
	word: /^[A-Za-z0-9_]$/,
	url: /^[A-Za-z0-9_-]$/,
	dashed: /^[A-Za-z0-9-]$/
};

// Where a prefix may begin: not where a word runs on into it.
const prefixAt = new RegExp(`(?<![A-Za-z])(?:${shapes.map((shape) => shape.prefix.replace(/[.]/g, '\\.')).join('|')})`, 'g');

// Where the characters of a token that begins at `at` with the shape's
// prefix end.
function readTo(text: string, at: number, shape: Shape): number {
	const inAlphabet = (c: string | undefined): boolean => c !== undefined && alphabets[shape.alphabet].test(c);
	const from = at + shape.prefix.length;
	let end = from;
	while (end < text.length) {
		if (inAlphabet(text[end])) end++;
		else if (shape.joiner !== undefined && text[end] === shape.joiner && end > from && inAlphabet(text[end + 1])) end++;
		else break;
	}
	return end;
}

// Where the token that begins at `at` with the shape's prefix ends, or `at`
// when none does.
function tokenEnd(text: string, at: number, shape: Shape): number {
	const from = at + shape.prefix.length;
	const end = readTo(text, at, shape);
	const body = text.slice(from, end);
	if (body.length < shape.shortest || (shape.holds !== undefined && !body.includes(shape.holds)) || (shape.digit === true && !/[0-9]/.test(body))) return at;
	return end;
}

export function redactPublishedTokens(text: string): string {
	let out = '';
	let copied = 0;
	// Where the last token of each shape that failed was read to: one that
	// begins before that is a part of it, and fails as it did (shorter, and
	// without the mark or digit it lacked), so each run is read once.
	const failedTo = new Map<Shape, number>();
	prefixAt.lastIndex = 0;
	for (let found = prefixAt.exec(text); found !== null; found = prefixAt.exec(text)) {
		const at = found.index;
		prefixAt.lastIndex = at + 1;
		for (const shape of shapes) {
			if (!text.startsWith(shape.prefix, at) || at + shape.prefix.length <= (failedTo.get(shape) ?? -1)) continue;
			const end = tokenEnd(text, at, shape);
			if (end === at) {
				failedTo.set(shape, readTo(text, at, shape));
				continue;
			}
			out += text.slice(copied, at) + redacted;
			copied = end;
			prefixAt.lastIndex = end;
			break;
		}
	}
	return copied === 0 ? text : out + text.slice(copied);
}
