export interface ProfileSnapshot {
  path: string;
  exists: boolean;
  sizeBytes: number;
  modifiedAtMs: number;
}

export function asSnapshot(value: unknown): ProfileSnapshot {
  const v = (value ?? {}) as Record<string, unknown>;
  return {
    path: typeof v.path === 'string' ? v.path : '',
    exists: v.exists === true,
    sizeBytes: typeof v.sizeBytes === 'number' ? v.sizeBytes : 0,
    modifiedAtMs: typeof v.modifiedAtMs === 'number' ? v.modifiedAtMs : 0,
  };
}
