// Text from the device's clipboard streams: plain text only, and nothing
// past a megabyte of characters.

export const clipboardLimit = 1_048_576;

export function isPlainText(mimetype: string): boolean {
	return mimetype.split(';')[0]!.trim().toLowerCase() === 'text/plain';
}

// One stream's text; too long is given up for good.
export class ClipboardText {
	private text = '';
	private tooLong = false;

	add(part: string) {
		if (this.tooLong) return;
		this.text += part;
		if (this.text.length > clipboardLimit) {
			this.tooLong = true;
			this.text = '';
		}
	}

	// The text at the stream's end, none when it grew too long.
	finished(): string | null {
		return this.tooLong ? null : this.text;
	}
}

export const desktopTexts = {
	pasteOff: 'Paste to the device is off. Nothing sent.',
	copyFailed: 'Could not copy to your clipboard.',
	readFailed: 'Could not read your clipboard. Allow access, or use Paste in the Keys menu.'
} as const;
