// Session sockets closed when the page is left. A page the browser keeps in
// its back-forward cache keeps its sockets open but silent, and the hub
// would end each session only once it heard nothing for too long; closed
// here, the hub records the operator's end, as when the browser tab closes.
const open = new Set<() => void>();
let watching = false;

// Closes every session socket still open; what `pagehide` runs.
export function pageLeft() {
	for (const close of [...open]) close();
}

// Has `close` run when the page is left; the returned function forgets it
// (once the socket has ended).
export function closeWhenLeft(close: () => void): () => void {
	if (!watching && typeof addEventListener === 'function') {
		addEventListener('pagehide', pageLeft);
		watching = true;
	}
	open.add(close);
	return () => void open.delete(close);
}
