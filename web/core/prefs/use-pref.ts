import { useCallback, useSyncExternalStore } from 'react';
import { prefs, type Validator } from './store';

export function usePref<T>(key: string, def: T, valid?: Validator): [T, (v: T | ((cur: T | undefined) => T)) => void] {
  useSyncExternalStore(
    (l) => prefs.subscribe(l),
    () => prefs.version,
  );
  const value = prefs.read(key, def, valid);
  const set = useCallback((v: T | ((cur: T | undefined) => T)) => prefs.write<T>(key, v), [key]);
  return [value, set];
}
