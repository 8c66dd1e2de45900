// Invite texts for the tests: one that `pelko-link` made, and others built
// as the agent writes them.

// An invite as `pelko-link` made it, for a hub on its relay at 127.0.0.1:39633.
export const made =
	'pelko-invite.1.Rm0b8ugsftjMCO0OoVEQ1w.tco2FwWCDfSaoAqdGeO5GsYJqa_cgTC3OrlcOS2J_opJnknaYjL2FxWCDdcJ5jIlO9LmkY34Sw_m5mAGDUbo9ZoAI5U_Uy0krNnWFygaFhToGiYWhpMTI3LjAuMC4xYWQZmtE';
export const code = 'Rm0b8ugsftjMCO0OoVEQ1w';

// The address as the agent writes it: the hub's key "p", the pre-shared
// key "q", then the regions "r" of nodes, with the given members.
function head(major: number, n: number): number[] {
	if (n < 24) return [(major << 5) | n];
	if (n < 256) return [(major << 5) | 24, n];
	return [(major << 5) | 25, n >> 8, n & 255];
}
const text = (s: string) => [...head(3, new TextEncoder().encode(s).length), ...new TextEncoder().encode(s)];
const bytes32 = () => [...head(2, 32), ...Array(32).fill(7)];
type Node = Record<string, string | number>;
export function inviteWith(regions: Node[][]): string {
	const out = [...head(5, 3), ...text('p'), ...bytes32(), ...text('q'), ...bytes32(), ...text('r'), ...head(4, regions.length)];
	for (const nodes of regions) {
		out.push(...head(5, 1), ...text('N'), ...head(4, nodes.length));
		for (const node of nodes) {
			const members = Object.entries(node);
			out.push(...head(5, members.length));
			for (const [k, v] of members) out.push(...text(k), ...(typeof v === 'number' ? head(0, v) : text(v)));
		}
	}
	const b64 = btoa(String.fromCharCode(...out)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
	return `pelko-invite.1.${code}.tc${b64}`;
}
