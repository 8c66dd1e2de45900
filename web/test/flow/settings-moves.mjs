// What the settings sections do after a section link was followed, played
// in the page itself, two frames apart: a section above grows; the chosen
// section's rows and every section below it go away, so the page grows
// shorter under the window and the browser clamps its scroll; they come
// back taller; the section above shrinks again. `placedAsGoing` then tells
// whether the chosen heading stands where following its link afresh would
// put it. Both run in chromium through evaluate and in the desktop's web
// view through its test bridge (as `(${fn})(id)`).
export async function moveSections(id) {
	const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
	const settle = async () => {
		await frame();
		await frame();
	};
	const sections = [...document.querySelectorAll('[data-section]')];
	const at = sections.findIndex((s) => s.dataset.section === id);
	const block = (height) => {
		const d = document.createElement('div');
		d.style.height = `${height}px`;
		return d;
	};
	const above = block(400);
	sections[0].append(above);
	await settle();
	const going = [sections[at].querySelector('.rows'), ...sections.slice(at + 1)].filter(Boolean);
	for (const e of going) e.style.display = 'none';
	await settle();
	for (const e of going) e.style.display = '';
	sections.at(-1).append(block(900));
	await settle();
	above.style.height = '100px';
	await settle();
	return true;
}

export async function placedAsGoing(id) {
	const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
	await frame();
	const heading = document.getElementById(id);
	const top = heading.getBoundingClientRect().top;
	heading.scrollIntoView({ block: 'start' });
	await frame();
	const fresh = heading.getBoundingClientRect().top;
	return { top: Math.round(top), fresh: Math.round(fresh), kept: top >= 0 && Math.abs(top - fresh) <= 2 };
}

// After a section link, the page moved by a script with the layout unchanged
// (as a drag of the scroll bar or a search in the page moves it, with no
// press), then a section below growing: the page must stay where it was
// moved, not go back to the chosen heading.
export async function movedByScript(by) {
	const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
	const settle = async () => {
		await frame();
		await frame();
	};
	const page = document.scrollingElement ?? document.documentElement;
	const from = page.scrollTop;
	page.scrollTo({ top: from - by, behavior: 'instant' });
	await settle();
	const moved = page.scrollTop;
	const grown = document.createElement('div');
	grown.style.height = '600px';
	[...document.querySelectorAll('[data-section]')].at(-1).append(grown);
	await settle();
	const after = page.scrollTop;
	grown.remove();
	await settle();
	return { from: Math.round(from), moved: Math.round(moved), after: Math.round(after), kept: moved < from && Math.abs(after - moved) <= 1 };
}
