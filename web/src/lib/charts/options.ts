// uPlot options of one metric chart, built from the pure scale, tick, label
// and style rules of metrics.ts.
import type uPlot from 'uplot';
import { axisSplits, seriesStyle, tickLabel, timeTicks, valueAxis, valueText, type ChartSpec } from './metrics';

export interface Colours {
	text: string;
	line: string;
	threshold: string;
}

export function chartOptions(chart: ChartSpec, start: number, end: number, colours: Colours): Omit<uPlot.Options, 'width'> {
	const axis = valueAxis(chart);
	const time = timeTicks(start, end);
	const threshold = chart.threshold;
	return {
		height: 160,
		legend: { show: false },
		cursor: { y: false, drag: { x: false, y: false } },
		scales: {
			x: { time: true, range: () => [start, end] },
			y: { range: () => [0, axis.top] }
		},
		axes: [
			{
				stroke: colours.text,
				grid: { stroke: colours.line, width: 1 },
				ticks: { show: false },
				splits: () => time.ticks,
				font: '11px var(--font-ui), sans-serif',
				// A narrow chart names every other instant, so that the labels do not run together.
				values: (u: uPlot, splits: number[]) => splits.map((s, i) => (u.width < 360 && splits.length > 4 && i % 2 === 1 ? '' : tickLabel(s, time.step)))
			},
			{
				stroke: colours.text,
				grid: { stroke: colours.line, width: 1 },
				ticks: { show: false },
				size: 72,
				splits: () => axisSplits(axis),
				values: (_u: uPlot, splits: number[]) => splits.map((s) => valueText(chart, s))
			}
		],
		series: [{}, ...chart.series.map((s, i) => ({ label: s.label, width: 1.5, spanGaps: false, points: { show: false }, ...seriesStyle(i) }))],
		hooks:
			threshold === null
				? {}
				: {
						draw: [
							(u: uPlot) => {
								const y = u.valToPos(threshold, 'y', true);
								const ctx = u.ctx;
								ctx.save();
								ctx.strokeStyle = colours.threshold;
								ctx.setLineDash([4, 4]);
								ctx.lineWidth = 1;
								ctx.beginPath();
								ctx.moveTo(u.bbox.left, y);
								ctx.lineTo(u.bbox.left + u.bbox.width, y);
								ctx.stroke();
								ctx.restore();
							}
						]
					}
	};
}
