/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_XBOARD_BASE_URL?: string;
  readonly VITE_XBOARD_BACKUP_URL?: string;
  readonly VITE_XBOARD_BACKUP_URL_2?: string;
}
