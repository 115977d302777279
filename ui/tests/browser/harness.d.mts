import type { BrowserContext } from 'playwright-core';
export declare const CHROMIUM: string;
export declare const DIST: string;
export declare const ARTEFACTS: string;
export declare const hasChromium: boolean;
export declare function serveDist(): Promise<{ url: string; close: () => Promise<void> }>;
export declare function launch(opts?: { locale?: string; viewport?: { width: number; height: number } }): Promise<{ context: BrowserContext; close: () => Promise<void> }>;
