/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_KONTORRA_URL?: string;
  readonly VITE_KONTORRA_ANON_KEY?: string;
  readonly VITE_KONTORRA_PREVIEW_VIEWS?: string;
  readonly VITE_KONTORRA_VERSION?: string;
}
declare const __APP_VERSION__: string;
