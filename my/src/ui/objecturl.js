// useObjectUrl gives an address for a Blob for as long as the component shows it: made once
// per Blob and revoked when the Blob changes or the component goes, so none is left behind.
import { useEffect, useMemo } from 'preact/hooks';

export function useObjectUrl(blob) {
  const url = useMemo(() => (blob instanceof Blob ? URL.createObjectURL(blob) : ''), [blob]);
  useEffect(() => () => { if (url) URL.revokeObjectURL(url); }, [url]);
  return url;
}
