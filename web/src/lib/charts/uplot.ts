// The one way a screen draws a chart: a Svelte action that keeps a uPlot
// chart in an element, sized to the element's width, and gives it new data
// or options when the screen does. Scales, ticks, labels and gaps come from
// the callers' pure functions in the options.
import './page-language';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

export interface ChartParameters {
	options: Omit<uPlot.Options, 'width'>;
	data: uPlot.AlignedData;
}

const minWidth = 120;

export function chart(node: HTMLElement, parameters: ChartParameters) {
	let current = parameters;
	let plot: uPlot | null = null;
	const width = () => Math.max(minWidth, Math.floor(node.clientWidth));
	const make = () => {
		plot?.destroy();
		plot = new uPlot({ ...current.options, width: width() } as uPlot.Options, current.data, node);
	};
	make();
	const observer = new ResizeObserver(() => plot?.setSize({ width: width(), height: current.options.height }));
	observer.observe(node);
	return {
		update(next: ChartParameters) {
			const sameShape = next.options === current.options;
			current = next;
			if (sameShape && plot) plot.setData(next.data);
			else make();
		},
		destroy() {
			observer.disconnect();
			plot?.destroy();
			plot = null;
		}
	};
}
