declare module 'virtual:pelko/catalogue' {
	export const documents: Record<string, { kind: 'query' | 'mutation' | 'subscription'; text: string }>;
	export const pending: string[];
}

declare module 'virtual:pelko/glyphs' {
	export const glyphs: Record<string, { body: string; width: number; height: number }>;
}
