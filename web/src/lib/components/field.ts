// How a Field labels and describes its control.

export interface ControlProps {
	id: string;
	'aria-describedby'?: string;
	invalid: boolean;
}

let next = 0;
export const fieldId = () => `field-${++next}`;

export function controlProps(id: string, constraint: string | undefined, error: string | undefined): ControlProps {
	const described = [constraint ? `${id}-constraint` : null, error ? `${id}-error` : null].filter((x) => x !== null);
	return {
		id: `${id}-control`,
		...(described.length > 0 ? { 'aria-describedby': described.join(' ') } : {}),
		invalid: Boolean(error)
	};
}
