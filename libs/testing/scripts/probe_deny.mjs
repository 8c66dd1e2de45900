// The deny list of the hubs the flows start (libs/testing/probe-deny.list):
// every network but the test hosts' (198.51.100.0/24, 2001:db8::/32), as
// PELKO_PROBE_DENY takes them.
import { readFileSync } from 'node:fs';
import { isIPv4 } from 'node:net';

export const probeDeny = readFileSync(new URL('../probe-deny.list', import.meta.url), 'utf8').trim();

const testHosts = ['198.51.100.0/24', '2001:db8::/32'];

const v4Number = (text) => text.split('.').reduce((n, part) => (n << 8n) | BigInt(part), 0n);
const v6Number = (text) => {
	const [head, tail = ''] = text.split('::');
	const groups = (side) => (side ? side.split(':') : []);
	const missing = 8 - groups(head).length - groups(tail).length;
	const all = text.includes('::') ? [...groups(head), ...Array(missing).fill('0'), ...groups(tail)] : groups(head);
	return all.reduce((n, group) => (n << 16n) | BigInt(parseInt(group, 16)), 0n);
};
const v4Text = (n) => [24n, 16n, 8n, 0n].map((s) => String((n >> s) & 255n)).join('.');
// The groups in full, as PELKO_PROBE_DENY takes an address.
const v6Text = (n) => [...Array(8).keys()].map((i) => ((n >> BigInt(16 * (7 - i))) & 0xffffn).toString(16)).join(':');

// The networks of one family, each as [first address, prefix].
function parsed(networks, v4) {
	return networks
		.filter((n) => isIPv4(n.split('/')[0]) === v4)
		.map((n) => {
			const [address, prefix] = n.split('/');
			return [v4 ? v4Number(address) : v6Number(address), BigInt(prefix)];
		});
}

// Every network of the family's `bits` outside `kept`, the fewest that cover it.
function outside(kept, bits) {
	const out = [];
	const walk = (start, prefix) => {
		const size = 1n << (bits - prefix);
		const inside = kept.some(([k, p]) => p <= prefix && start >> (bits - p) === k >> (bits - p));
		if (inside) return;
		const overlaps = kept.some(([k, p]) => p > prefix && k >> (bits - prefix) === start >> (bits - prefix));
		if (!overlaps) {
			out.push([start, prefix]);
			return;
		}
		walk(start, prefix + 1n);
		walk(start + size / 2n, prefix + 1n);
	};
	walk(0n, 0n);
	return out;
}

// The deny list that also leaves `networks` ('100.64.100.6/32', say) to the
// hub: for a flow whose test host has an address of another range too.
export function probeDenyBut(...networks) {
	const kept = [...testHosts, ...networks];
	const v4 = outside(parsed(kept, true), 32n).map(([n, p]) => `${v4Text(n)}/${p}`);
	const v6 = outside(parsed(kept, false), 128n).map(([n, p]) => `${v6Text(n)}/${p}`);
	return [...v4, ...v6].join(',');
}

// The list file is the one the C++ tests read too: it must say what the
// computation says, or every flow stops here.
const keys = (list) => [true, false].flatMap((v4) => parsed(list.split(','), v4).map(([n, p]) => `${v4}:${n}/${p}`)).sort().join(',');
if (keys(probeDeny) !== keys(probeDenyBut())) throw new Error('libs/testing/probe-deny.list is not every network but the test hosts\'');
