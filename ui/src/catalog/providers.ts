export type ProviderKey = 'yandex' | 'discord' | 'google' | 'steam';

export interface Provider {
  key: ProviderKey;
  title: string;
  protocol: string;
}

export const PROVIDERS: readonly Provider[] = [
  { key: 'yandex', title: 'Яндекс ID', protocol: 'OAuth 2.0' },
  { key: 'discord', title: 'Discord', protocol: 'OAuth 2.0' },
  { key: 'google', title: 'Google', protocol: 'OAuth 2.0' },
  { key: 'steam', title: 'Steam', protocol: 'OpenID 2.0' },
];

export function providerByKey(key: string): Provider | undefined {
  return PROVIDERS.find((p) => p.key === key);
}
