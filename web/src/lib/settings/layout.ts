// The settings page's sections: their order, what each needs before it is
// shown, the entries of the section navigation, and which entry is current.
import type { Capabilities } from '$lib/shell/capabilities';
import type { GlyphName } from '$lib/icons/names';

export type SectionId =
	| 'settings-account'
	| 'settings-hub'
	| 'settings-local-hub'
	| 'settings-stay-awake'
	| 'settings-appearance'
	| 'settings-notifications'
	| 'settings-check-defaults'
	| 'settings-retention'
	| 'settings-updates'
	| 'settings-link-devices'
	| 'settings-api-keys'
	| 'settings-extensions'
	| 'settings-integrations'
	| 'settings-mcp'
	| 'settings-vpn';

export interface SectionSpec {
	id: SectionId;
	title: string;
	icon: GlyphName;
	about: string;
	// Listed in the section navigation.
	listed: boolean;
	// The hub documents the section sends: while any of them is pending the
	// section is left out rather than shown broken.
	documents: readonly string[];
	shown(when: Conditions): boolean;
}

export interface Conditions {
	capabilities: Capabilities;
	localHubInstalled: boolean;
	hubListsLinkDevices: boolean;
}

const desktopRows = (c: Capabilities) => c.updates || c.commandLine || c.processLog || c.builds;
const always = () => true;

export const sections: readonly SectionSpec[] = [
	{ id: 'settings-account', title: 'Account', icon: 'carbon:user-avatar', about: 'Who is signed in to this hub.', listed: true, documents: ['Me', 'Logout'], shown: always },
	{ id: 'settings-hub', title: 'Hub', icon: 'carbon:network-enterprise', about: 'The hub this app talks to.', listed: true, documents: ['Me', 'Logout'], shown: (w) => w.capabilities.keyStore },
	{
		id: 'settings-local-hub',
		title: "This computer's hub",
		icon: 'carbon:bare-metal-server',
		about: 'The hub on this computer, its database and link.',
		listed: false,
		documents: [],
		shown: (w) => w.capabilities.localHub && w.localHubInstalled
	},
	{ id: 'settings-stay-awake', title: 'Stay awake', icon: 'carbon:power', about: 'Keeps this computer on for a hub or agent.', listed: true, documents: [], shown: (w) => w.capabilities.stayAwake },
	{ id: 'settings-appearance', title: 'Appearance', icon: 'carbon:color-palette', about: 'How Pelko looks on this device.', listed: true, documents: [], shown: always },
	{
		id: 'settings-notifications',
		title: 'Notifications',
		icon: 'carbon:notification',
		about: 'Where the hub sends alerts.',
		listed: true,
		documents: ['NotificationChannels', 'NotificationSettings', 'CreateNotificationChannel', 'UpdateNotificationChannel', 'DeleteNotificationChannel', 'SendTestNotification', 'SetNotificationSettings'],
		shown: always
	},
	{
		id: 'settings-check-defaults',
		title: 'Default check settings',
		icon: 'carbon:settings-adjust',
		about: 'New checks start with these settings.',
		listed: true,
		documents: ['CheckDefaults', 'SetCheckDefaults'],
		shown: always
	},
	{ id: 'settings-retention', title: 'Data retention', icon: 'carbon:data-backup', about: 'How long the hub keeps records.', listed: true, documents: ['Retention', 'SetRetention'], shown: always },
	{
		id: 'settings-updates',
		title: 'Updates',
		icon: 'carbon:update-now',
		about: 'Version, command line tool, log and release builds.',
		listed: true,
		documents: [],
		shown: (w) => desktopRows(w.capabilities)
	},
	{
		id: 'settings-link-devices',
		title: 'Devices on the link',
		icon: 'carbon:remote-connection',
		about: 'Devices that reach this hub over the link.',
		listed: true,
		documents: ['LinkDevices', 'CreateLinkInvite', 'RevokeLinkDevice'],
		shown: (w) => w.hubListsLinkDevices
	},
	{
		id: 'settings-api-keys',
		title: 'API keys',
		icon: 'carbon:api-key',
		about: "Keys for programs that call the hub's GraphQL API.",
		listed: true,
		documents: ['ApiKeys', 'CreateApiKey', 'RevokeApiKey'],
		shown: always
	},
	{
		id: 'settings-extensions',
		title: 'Extensions',
		icon: 'carbon:grid',
		about: 'Features beyond devices. Off by default; changes save at once.',
		listed: true,
		documents: ['Extensions', 'SetExtension'],
		shown: always
	},
	{
		id: 'settings-integrations',
		title: 'Integrations',
		icon: 'carbon:link',
		about: 'Where Pelko reads records from. Keys stay in the hub.',
		listed: true,
		documents: ['Sources', 'ConnectGithubApp', 'SyncSourceAccount', 'SetSourceAccountPaused', 'RemoveSourceAccount', 'SourceAccountChanged'],
		shown: always
	},
	{ id: 'settings-mcp', title: 'MCP', icon: 'carbon:security', about: 'What coding agents may do through pelko mcp on this computer.', listed: true, documents: [], shown: (w) => w.capabilities.mcpPermissions },
	{ id: 'settings-vpn', title: 'VPN', icon: 'carbon:connect', about: 'How the hub reaches each site, and when each VPN key expires.', listed: true, documents: ['Vpn', 'VpnChanged'], shown: always }
];

// The sections the page draws, in page order: each under its condition,
// with its hub documents served, and with a screen part to draw it.
export function shownSections(when: Conditions, pending: ReadonlySet<string>, drawn: ReadonlySet<SectionId>): SectionSpec[] {
	return sections.filter((s) => drawn.has(s.id) && s.shown(when) && s.documents.every((d) => !pending.has(d)));
}

// The navigation's entries among the shown sections.
export const navigationEntries = (shown: readonly SectionSpec[]) => shown.filter((s) => s.listed);

// The current entry: the last section whose top is within the top tenth of
// the window, or the last one when the page is scrolled to its bottom; the
// first while none has reached that line. At the bottom, a section just
// chosen in the navigation stays current while its top is on screen: the
// sections after it are too short to let it scroll up to the line, and the
// last one is not the one the operator went to.
export function currentEntry(tops: readonly number[], windowHeight: number, atBottom: boolean, chosen = -1): number {
	if (tops.length === 0) return -1;
	let reached = 0;
	tops.forEach((top, index) => {
		if (top <= windowHeight / 10) reached = index;
	});
	if (!atBottom) return reached;
	const top = tops[chosen];
	return top !== undefined && chosen >= reached && top < windowHeight ? chosen : tops.length - 1;
}

// The navigation's current entry among the shown sections, by their tops as
// for `currentEntry`: a section the navigation does not list (this
// computer's hub) marks no entry, since none stands for it.
export function currentListed(shown: readonly SectionSpec[], tops: readonly number[], windowHeight: number, atBottom: boolean, chosen = -1): SectionId | null {
	const section = shown[currentEntry(tops, windowHeight, atBottom, chosen)];
	return section?.listed ? section.id : null;
}
