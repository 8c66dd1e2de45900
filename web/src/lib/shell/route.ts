// How the shell reads the page's route.

// The path without the base, percent-escapes decoded except an escaped
// percent sign; a path that cannot be decoded stays as it is.
export function routeOf(pathname: string, base = ''): string {
	let path = base && pathname.startsWith(base) ? pathname.slice(base.length) : pathname;
	try {
		path = path
			.split(/%25/i)
			.map((part) => decodeURIComponent(part))
			.join('%25');
	} catch {
		// used as it stands
	}
	return path === '' ? '/' : path;
}

const under = (path: string, root: string) => path === root || path.startsWith(`${root}/`);

// Sign-in and the first-run welcome have the bare layout and no guard.
export const isBareRoute = (path: string) => under(path, '/sign-in') || under(path, '/welcome');

// A navigation link is current on its target and below it.
export const isCurrent = (path: string, target: string) => under(path, target);

// The component gallery of a specimen build.
export const isGalleryRoute = (path: string) => under(path, '/specimen');
