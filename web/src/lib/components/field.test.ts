import { describe, expect, it } from 'vitest';
import { controlProps } from './field';
import { staggerDelay } from './motion';

describe('field description links', () => {
	it.each([
		[undefined, undefined, { id: 'f-control', invalid: false }],
		['1 to 100.', undefined, { id: 'f-control', 'aria-describedby': 'f-constraint', invalid: false }],
		[undefined, 'Enter a name.', { id: 'f-control', 'aria-describedby': 'f-error', invalid: true }],
		['1 to 100.', 'Too many.', { id: 'f-control', 'aria-describedby': 'f-constraint f-error', invalid: true }]
	])('with constraint %j and error %j', (constraint, error, props) => {
		expect(controlProps('f', constraint, error)).toEqual(props);
	});
});

describe('list staggering', () => {
	it('enters 20 ms apart, at most eight staggered, and at once under reduced motion', () => {
		expect([0, 1, 7, 8, 30].map((i) => staggerDelay(i, false))).toEqual([0, 20, 140, 160, 160]);
		expect(staggerDelay(5, true)).toBe(0);
	});
});
