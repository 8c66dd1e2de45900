// The device list's query, kept in the page address so a reload or a shared
// address restores it.
import type { DeviceFilter, DeviceSort } from '$lib/operations/devices';
import type { DeviceStatus } from '$lib/operations/types';
import { statuses as allStatuses } from './words';

export interface ListQuery {
	view: 'table' | 'grid';
	name: string;
	statuses: DeviceStatus[];
	tags: string[];
	site: string | null;
	sort: DeviceSort;
}

export const defaultQuery: ListQuery = { view: 'table', name: '', statuses: [], tags: [], site: null, sort: 'STATUS' };
const sorts: DeviceSort[] = ['NAME', 'STATUS', 'UPTIME'];

export function readQuery(params: URLSearchParams): ListQuery {
	const statuses = params.getAll('status').filter((s): s is DeviceStatus => (allStatuses as string[]).includes(s));
	const tags = [...new Set(params.getAll('tag').filter((t) => t !== ''))];
	const sort = params.get('sort');
	return {
		view: params.get('view') === 'grid' ? 'grid' : 'table',
		name: params.get('q') ?? '',
		statuses,
		tags,
		site: params.get('site') || null,
		sort: sorts.includes(sort as DeviceSort) ? (sort as DeviceSort) : 'STATUS'
	};
}

// Written back without the fields that hold their defaults.
export function writeQuery(query: ListQuery): URLSearchParams {
	const params = new URLSearchParams();
	if (query.view !== 'table') params.set('view', query.view);
	if (query.name !== '') params.set('q', query.name);
	for (const status of query.statuses) params.append('status', status);
	for (const tag of query.tags) params.append('tag', tag);
	if (query.site) params.set('site', query.site);
	if (query.sort !== 'STATUS') params.set('sort', query.sort);
	return params;
}

export const hasFilter = (query: ListQuery) => query.name !== '' || query.statuses.length > 0 || query.tags.length > 0 || query.site !== null;

export const clearFilters = (query: ListQuery): ListQuery => ({ ...query, name: '', statuses: [], tags: [], site: null });

export interface ListVariables {
	filter?: DeviceFilter;
	sort: DeviceSort;
	first: number;
}

export function listVariables(query: ListQuery): ListVariables {
	const filter: DeviceFilter = {};
	if (query.name !== '') filter.name = query.name;
	if (query.statuses.length > 0) filter.status = query.statuses;
	if (query.tags.length > 0) filter.tags = query.tags;
	if (query.site) filter.siteId = query.site;
	return Object.keys(filter).length > 0 ? { filter, sort: query.sort, first: 200 } : { sort: query.sort, first: 200 };
}

// Pressing a tally button: that status alone, or no filter when it already is.
export function pressStatus(current: DeviceStatus[], status: DeviceStatus | null): DeviceStatus[] {
	if (status === null) return [];
	return current.length === 1 && current[0] === status ? [] : [status];
}
