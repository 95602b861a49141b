// Values fixed when the front end is built.

// From installation.json beside the sources, the file the back end reads at run time, so
// both fall back to the same hosted-service address. Its token is never read here.
declare const __WENDREL_BASE_URL__: string;

/** The hosted Wendrel service's base address. */
export const WENDREL_BASE_URL: string = __WENDREL_BASE_URL__;

/** The maker's web site, opened from the settings page's footer. */
export const MAKER_WEBSITE = "https://wendrel.ai";
