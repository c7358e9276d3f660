/** Origin of the cloud service (scheme, host, optional port), fixed when the pages are built. */
export const cloudOrigin: string = import.meta.env.VITE_CLOUD_ORIGIN
