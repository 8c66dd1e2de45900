// The navigation's two widths and where a drag of its edge settles.

export const iconWidth = 56;
export const fullWidth = 224;
const projectionMs = 150;

// True when the navigation should end collapsed: the release position
// carried on by the gesture's speed decides which width is nearer.
export function settlesCollapsed(width: number, velocity: number): boolean {
	const projected = width + velocity * projectionMs;
	return projected < (iconWidth + fullWidth) / 2;
}
