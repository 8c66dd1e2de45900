// QR code modules as one SVG path: error correction level M, the lowest
// version that fits, the mask the encoder judges best.
import qrcode from 'qrcode-generator';

export interface QrDrawing {
	side: number; // modules plus the quiet zone of 4 on each side
	path: string; // one 1-by-1 square per dark module
}

const quiet = 4;

// Texts go in as UTF-8 bytes (the encoder's own default keeps one byte of
// each UTF-16 unit).
const utf8 = new TextEncoder();
qrcode.stringToBytes = (s: string) => Array.from(utf8.encode(s));

export function qrModules(text: string): QrDrawing | null {
	let count: number;
	let code: ReturnType<typeof qrcode>;
	try {
		code = qrcode(0, 'M');
		code.addData(text, 'Byte');
		code.make();
		count = code.getModuleCount();
	} catch {
		// Too long for any version: nothing is drawn.
		return null;
	}
	const parts: string[] = [];
	for (let row = 0; row < count; row++) {
		for (let col = 0; col < count; col++) {
			if (code.isDark(row, col)) parts.push(`M${col + quiet} ${row + quiet}h1v1h-1z`);
		}
	}
	return { side: count + 2 * quiet, path: parts.join('') };
}
